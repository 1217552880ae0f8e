# Interrupts while writing files: the catcher reports, deletes the partial
# output while the input exists (and keeps it, with a warning, when the input
# has gone), and exits 1.  Quit, broken pipe and the processor-time and
# file-size limits clean up the same way and then take their default action.  With -c there is no catcher.  A signal the program
# was started with ignored stays ignored.  Crash signals get their report and
# status 3 (compressing) or 2 (decompressing).
#
# Most cases feed the input through a FIFO, so the program is certainly still
# at work when the signal arrives; one interrupts a large regular file.
import os
import resource
import signal
import subprocess
import time
import random

from clitest import VO, check, fail, read, write

CAUGHT = b'\nvorp2: Control-C or similar caught, quitting.\n'
chunk = random.Random(7).randbytes(300000)


def wait_for(path, proc, timeout=20.0):
    end = time.time() + timeout
    while not os.path.exists(path):
        if proc.poll() is not None:
            fail('%s never appeared; program ended with %s: %r'
                 % (path, proc.returncode, proc.stderr.read()))
        if time.time() > end:
            proc.kill()
            fail('%s never appeared' % path)
        time.sleep(0.001)


REraised = (signal.SIGQUIT, signal.SIGPIPE, signal.SIGXCPU, signal.SIGXFSZ)


def default_signals():
    """The test may itself run with these ignored (a background job): the
    program must start with their default actions to show its own.  No core
    files from the signals that dump one."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP) + REraised:
        signal.signal(sig, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def feed_and_signal(args, fifo, output, sig, data=chunk, before_signal=None, **popen):
    """Starts args reading fifo, feeds data, waits for output, sends sig."""
    os.mkfifo(fifo)
    proc = subprocess.Popen(args, stdout=popen.pop('stdout', subprocess.DEVNULL),
                            stderr=subprocess.PIPE, preexec_fn=default_signals, **popen)
    with open(fifo, 'wb') as w:
        w.write(data)
        w.flush()
        wait_for(output, proc)
        if before_signal:
            before_signal()
        proc.send_signal(sig)
        _, err = proc.communicate(timeout=20)
    return proc.returncode, err


# Interrupting compression deletes the partial output and keeps the input.
for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    rc, err = feed_and_signal([VO, '-f', 'p'], 'p', 'p.vo2', sig)
    check(rc == 1, 'status %s after signal %d' % (rc, sig))
    check(err == CAUGHT + b'vorp2: Deleting output file p.vo2, if it exists.\n', repr(err))
    check(not os.path.exists('p.vo2'), 'partial output left behind')
    check(os.path.exists('p'), 'input removed')
    os.unlink('p')

for sig in REraised:
    rc, err = feed_and_signal([VO, '-f', 'p'], 'p', 'p.vo2', sig)
    check(rc == -sig, 'status %s after signal %d' % (rc, sig))
    check(err == CAUGHT + b'vorp2: Deleting output file p.vo2, if it exists.\n', repr(err))
    check(not os.path.exists('p.vo2') and os.path.exists('p'), 'signal %d: files' % sig)
    os.unlink('p')


# A real file-size limit, compressing and decompressing.
def small_file_limit():
    default_signals()
    resource.setrlimit(resource.RLIMIT_FSIZE, (50000, 50000))


write('r', chunk)
for args, out in (([VO, '-1', 'r'], 'r.vo2'), ([VO, '-d', 'r2.vo2'], 'r2')):
    if out == 'r2':
        subprocess.run([VO, '-c', 'r'], stdout=open('r2.vo2', 'wb'), check=True)
    proc = subprocess.run(args, stderr=subprocess.PIPE, preexec_fn=small_file_limit)
    check(proc.returncode == -signal.SIGXFSZ, 'file-size limit: status %s' % proc.returncode)
    check(not os.path.exists(out), 'file-size limit: partial output %s left' % out)
check(read('r') == chunk and os.path.exists('r2.vo2'), 'file-size limit: input lost')
os.unlink('r')
os.unlink('r2.vo2')

# Quietly, the deletion is silent, and the files not reached are not named.
rc, err = feed_and_signal([VO, '-qf', 'p', 'other'], 'p', 'p.vo2', signal.SIGINT)
check(rc == 1 and err == CAUGHT and not os.path.exists('p.vo2'), 'quiet: %s %r' % (rc, err))
os.unlink('p')

# Noisily, they are.
write('other', b'data')
rc, err = feed_and_signal([VO, '-f', 'p', 'other'], 'p', 'p.vo2', signal.SIGINT)
check(rc == 1 and err == CAUGHT + b'vorp2: Deleting output file p.vo2, if it exists.\n'
      b'vorp2: WARNING: some files have not been processed:\n'
      b'vorp2:    2 specified on command line, 1 not processed yet.\n\n', repr(err))
check(read('other') == b'data' and not os.path.exists('other.vo2'), 'second file touched')
os.unlink('p')

# Decompression too: the partial plain output goes.
compressed = subprocess.run([VO, '-1c'], input=chunk * 3, stdout=subprocess.PIPE,
                            check=True).stdout
rc, err = feed_and_signal([VO, '-df', 'q.vo2'], 'q.vo2', 'q', signal.SIGINT,
                          data=compressed[:len(compressed) // 2])
check(rc == 1 and not os.path.exists('q'), 'decompression: %s %r' % (rc, err))
os.unlink('q.vo2')

# When the input has gone, the output is kept, with a warning even when quiet.
rc, err = feed_and_signal([VO, '-qf', 'p'], 'p', 'p.vo2', signal.SIGINT,
                          before_signal=lambda: os.unlink('p'))
check(rc == 1, 'status %s' % rc)
check(err == CAUGHT + b'vorp2: WARNING: deletion of output file suppressed\n'
      b'vorp2:    since input file no longer exists.  Output file\n'
      b'vorp2:    `p.vo2\' may be incomplete.\n'
      b'vorp2:    I suggest doing an integrity test (vorp2 -tv) of it.\n', repr(err))
check(os.path.exists('p.vo2'), 'output of a vanished input deleted')
os.unlink('p.vo2')

# With -c no catcher is installed: the signal's default action ends it.
rc, err = feed_and_signal([VO, '-c', 'p'], 'p', 'p', signal.SIGINT,
                          stdout=open('out', 'wb'))
check(rc == -signal.SIGINT and err == b'', '-c: %s %r' % (rc, err))
os.unlink('p')


# A hang-up the program was started with ignored (as under nohup) does not
# stop it.
def ignore_hup():
    default_signals()
    signal.signal(signal.SIGHUP, signal.SIG_IGN)


os.mkfifo('p')
proc = subprocess.Popen([VO, '-f', 'p'], stderr=subprocess.PIPE, preexec_fn=ignore_hup)
with open('p', 'wb') as w:
    w.write(chunk)
    w.flush()
    wait_for('p.vo2', proc)
    proc.send_signal(signal.SIGHUP)
    time.sleep(0.05)
    w.write(chunk)
_, err = proc.communicate(timeout=60)
check(proc.returncode == 0 and err == b'', 'ignored hang-up: %s %r' % (proc.returncode, err))
check(subprocess.run([VO, '-dc', 'p.vo2'], stdout=subprocess.PIPE).stdout == chunk * 2,
      'data after an ignored hang-up')
os.unlink('p.vo2')
os.unlink('p')  # a FIFO input is never deleted

# A large regular file: interrupted as soon as its output exists.
big = random.Random(3).randbytes(24 << 20)
write('big', big)
proc = subprocess.Popen([VO, 'big'], stderr=subprocess.PIPE, preexec_fn=default_signals)
wait_for('big.vo2', proc)
proc.send_signal(signal.SIGINT)
_, err = proc.communicate(timeout=60)
check(proc.returncode == 1, 'large file: status %s' % proc.returncode)
check(err == CAUGHT + b'vorp2: Deleting output file big.vo2, if it exists.\n', repr(err))
check(not os.path.exists('big.vo2'), 'large file: partial output left')
check(read('big') == big, 'large file: input changed')
os.unlink('big')

# Crash signals.
SEGV_HEAD = b'\nvorp2: Caught a SIGSEGV or SIGBUS whilst %s.\n'
rc, err = feed_and_signal([VO, '-f', 'p'], 'p', 'p.vo2', signal.SIGSEGV)
check(rc == 3, 'SIGSEGV compressing: status %s' % rc)
check(err.startswith(SEGV_HEAD % b'compressing'), repr(err[:200]))
check(b'\tInput file = p, output file = p.vo2\n' in err, 'file names missing')
check(err.endswith(b'vorp2: Deleting output file p.vo2, if it exists.\n'), repr(err[-200:]))
check(not os.path.exists('p.vo2'), 'SIGSEGV: partial output left')
os.unlink('p')
rc, err = feed_and_signal([VO, '-df', 'q.vo2'], 'q.vo2', 'q', signal.SIGBUS,
                          data=compressed[:len(compressed) // 2])
check(rc == 2, 'SIGBUS decompressing: status %s' % rc)
check(err.startswith(SEGV_HEAD % b'decompressing'), repr(err[:200]))
check(b'You can use the -tvv option' in err, 'advice missing')
check(not os.path.exists('q'), 'SIGBUS: partial output left')
