# --threads=N: the same files, messages and exit statuses as without it, for
# compression, decompression and testing, also for damaged and concatenated
# input; the flag works from VORP2 too; bad values are bad flags.  An
# interrupt while worker threads run still reaches the catcher: the partial
# output goes, the input stays, status 1.
import os
import signal
import subprocess
import time

from clitest import VO, CORPUS, check, fail, pseudo_random_text, read, write


def run(args, data=None, env=None):
    e = dict(os.environ)
    e.update(env or {})
    p = subprocess.run([VO] + args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=e)
    return p.returncode, p.stdout, p.stderr


def folder():
    return sorted(os.listdir('.'))


# Level 1 blocks, so that a few hundred kB make several of them.
plain = pseudo_random_text(350000, seed=5) + bytes(100000) + read(CORPUS + '/alice29.txt')
write('plain', plain)
rc, ref, err = run(['-1c', 'plain'])
check(rc == 0 and err == b'', 'reference: %s %r' % (rc, err))

for n in ('0', '2', '8'):
    rc, out, err = run(['-1c', '--threads=' + n, 'plain'])
    check(rc == 0 and err == b'' and out == ref, 'compress --threads=%s: %s %r' % (n, rc, err))
    rc, out, err = run(['-dc', '--threads=' + n], data=ref)
    check(rc == 0 and err == b'' and out == plain, 'decompress --threads=%s: %s %r' % (n, rc, err))

# Files to files, with the flag from the environment; the input goes as usual.
rc, _, err = run(['-1', 'plain'], env={'VORP2': '--threads=3'})
check(rc == 0 and err == b'' and folder() == ['plain.vo2'], 'VORP2: %s %r %s' % (rc, err, folder()))
check(read('plain.vo2') == ref, 'VORP2: other bytes')
rc, _, err = run(['-d', '--threads=4', 'plain.vo2'])
check(rc == 0 and err == b'' and read('plain') == plain, 'decompress files: %s %r' % (rc, err))
os.unlink('plain')

# Same messages with and without threads: verbose runs, tests, damaged,
# truncated and concatenated input, trailing garbage.
damaged = bytearray(ref)
damaged[len(ref) // 2] ^= 0x10
cases = {
    'good': ref,
    'damaged': bytes(damaged),
    'cut': ref[:len(ref) * 2 // 3],
    'two': ref + ref,
    'garbage': ref + b'garbage',
}
for name, data in cases.items():
    for args in (['-t'], ['-tvv'], ['-d'], ['-dvv'], ['-dqf']):
        results = []
        for flags in ([], ['--threads=2'], ['--threads=8']):
            write(name + '.vo2', data)
            rc, out, err = run(args + flags + [name + '.vo2'])
            left = {f: read(f) for f in folder()}
            for f in left:
                os.unlink(f)
            results.append((rc, out, err, left))
        check(results[1] == results[0] and results[2] == results[0],
              '%s %s: %r differs from %r' % (name, args, results[1][:3], results[0][:3]))

# Verbose compression: per-block lines in block order, as without threads.
write('plain', plain)
_, _, err1 = run(['-1cvv', 'plain'])
_, _, err8 = run(['-1cvv', '--threads=8', 'plain'])
check(err8 == err1 and err1.count(b'block ') > 3, 'verbose compression: %r' % err8[:300])

# Bad values are bad flags: message, help, status 1, nothing touched.
for word in ('--threads=', '--threads=x', '--threads=-1', '--threads=2x', '--threads=1025',
             '--threads', '--threads=99999999999999999999'):
    rc, _, err = run([word, 'plain'])
    check(rc == 1 and err.startswith(b"vorp2: Bad flag `" + word.encode() + b"'\n"),
          '%s: %s %r' % (word, rc, err[:100]))
    check(folder() == ['plain'], '%s: files touched' % word)


# An interrupt while the workers compress a large file.
def default_signals():
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)


# The signal goes once the first block is out, so the workers are running;
# a machine fast enough to finish first gets a larger file.
for size in (30 << 20, 60 << 20, 120 << 20):
    big = pseudo_random_text(size, seed=9)
    write('big', big)
    proc = subprocess.Popen([VO, '--threads=4', 'big'], stderr=subprocess.PIPE,
                            preexec_fn=default_signals)
    end = time.time() + 30
    while not os.path.exists('big.vo2') or os.path.getsize('big.vo2') == 0:
        if proc.poll() is not None or time.time() > end:
            proc.kill()
            fail('big.vo2 never appeared')
        time.sleep(0.001)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    if b'Deleting output file' not in err and os.path.exists('big.vo2'):
        os.unlink('big.vo2')  # finished before the signal came
        continue
    break
check(proc.returncode == 1, 'interrupted: status %s' % proc.returncode)
check(err == b'\nvorp2: Control-C or similar caught, quitting.\n'
      b'vorp2: Deleting output file big.vo2, if it exists.\n', repr(err))
check(not os.path.exists('big.vo2'), 'partial output left behind')
check(read('big') == big, 'input changed')
