# Compressed data are never written to or read from a terminal; plain data
# may go to one (-dc, vocat).
import os
import pty
import shutil
import subprocess

from clitest import CORPUS, VO, VOCAT, check, read

shutil.copy(os.path.join(CORPUS, 'monkey'), 'm')
subprocess.run([VO, '-kc', 'm'], stdout=open('m.vo2', 'wb'), check=True)
master, slave = pty.openpty()


def run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL):
    p = subprocess.run(args, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, timeout=20)
    return p.returncode, p.stderr.decode()


def refusal(name, what):
    return ('%s: I won\'t %s a terminal.\n%s: For help, type: `%s --help\'.\n'
            % (name, what, name, name))


WRITE = 'write compressed data to'
READ = 'read compressed data from'
for args, stdin, stdout, what in [
        ([VO], open('m', 'rb'), slave, WRITE),
        ([VO, '-c', 'm'], subprocess.DEVNULL, slave, WRITE),
        ([VO, '-d'], slave, subprocess.DEVNULL, READ),
        ([VO, '-t'], slave, subprocess.DEVNULL, READ),
        ([VOCAT], slave, subprocess.DEVNULL, READ)]:
    rc, err = run(args, stdin, stdout)
    name = os.path.basename(args[0])
    check(rc == 1 and err == refusal(name, what), '%s: %s %r' % (args, rc, err))

for args in ([VO, '-dc', 'm.vo2'], [VOCAT, 'm.vo2']):
    rc, err = run(args, stdout=slave)
    check(rc == 0 and err == '', '%s to a terminal: %s %r' % (args, rc, err))
    shown = b''
    while len(shown) < 843:
        shown += os.read(master, 4096).replace(b'\r\n', b'\n')
    check(shown == read('m'), 'terminal output differs')

check(sorted(os.listdir('.')) == ['m', 'm.vo2'], 'files changed: %s' % os.listdir('.'))
