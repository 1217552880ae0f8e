# --synchronous: the output file and then the folder that names it are
# flushed to stable storage (fsync) before the input is deleted; without the
# flag nothing is flushed.  Watched with strace where it is at hand.
import os
import re
import shutil
import subprocess

from clitest import CORPUS, VO, check, skip

if shutil.which('strace') is None:
    skip('strace is not installed')
os.mkdir('d')
shutil.copy(os.path.join(CORPUS, 'alice29.txt'), 'd/a')
probe = subprocess.run(['strace', '-o', os.devnull, 'true'], capture_output=True)
if probe.returncode != 0:
    skip('strace cannot trace here: %s' % probe.stderr.decode().strip())


# A sanitizer build's leak check cannot run under a tracer.
TRACED_ENV = dict(os.environ, ASAN_OPTIONS=os.environ.get('ASAN_OPTIONS', '') + ':detect_leaks=0')


def calls(args):
    """The file calls of one run, as (name, first argument, result)."""
    subprocess.run(['strace', '-f', '-o', 'trace', '-e', 'trace=openat,fsync,fdatasync,unlink,'
                    'unlinkat', VO] + args, check=True, env=TRACED_ENV)
    found = []
    for line in open('trace'):
        m = re.search(r'(\w+)\(([^,)]*)(?:, ([^,)]*))?.*= (-?\d+)', line)
        if m:
            name, first, second, result = m.groups()
            found.append((name, second if name in ('openat', 'unlinkat') else first, result))
    os.remove('trace')
    return found


for args, inp, out in [(['--synchronous', 'd/a'], 'd/a', 'd/a.vo2'),
                       (['-d', '--synchronous', 'd/a.vo2'], 'd/a.vo2', 'd/a')]:
    seen = calls(args)
    fd_of = {path.strip('"'): result for name, path, result in seen if name == 'openat'}
    order = [(name, arg.strip('"')) for name, arg, _ in seen if name != 'openat']
    check(order == [('fsync', fd_of[out]), ('fsync', fd_of['d']), ('unlink', inp)],
          '%s: %s' % (args, seen))

seen = calls(['d/a'])
check([c for c in seen if c[0] in ('fsync', 'fdatasync')] == [], 'flushed unasked: %s' % seen)
