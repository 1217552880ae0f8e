# The progress line: on a terminal with -v (and on any standard error with
# --progress) it appears while slow work goes on and is erased, so that
# what the terminal finally shows is the plain -v text.  Written to a file
# without --progress, standard error holds no progress text at all.
import os
import pty
import subprocess
import threading
import time

from clitest import VO, check, pseudo_random_text, read, write

DATA = pseudo_random_text(600000)
write('p', DATA)


def slow_feed(pipe, data):
    """Hands data over in pieces for about a second and a half."""
    step = len(data) // 12
    for i in range(0, len(data), step):
        pipe.write(data[i:i + step])
        pipe.flush()
        time.sleep(0.12)
    pipe.close()


def run_slowly(args, data, on_terminal):
    """Runs vorp2 on data fed slowly; returns status, output, standard error."""
    if on_terminal:
        master, slave = pty.openpty()
        err = slave
    else:
        err = open('err', 'wb')
    p = subprocess.Popen([VO] + args, stdin=subprocess.PIPE, stdout=open('out', 'wb'), stderr=err)
    err.close() if not on_terminal else os.close(slave)
    feeder = threading.Thread(target=slow_feed, args=(p.stdin, data))
    feeder.start()
    shown = b''
    if on_terminal:
        while True:
            try:
                piece = os.read(master, 4096)
            except OSError:
                break
            if not piece:
                break
            shown += piece
        os.close(master)
    else:
        p.wait(timeout=60)
        shown = read('err')
    feeder.join()
    return p.wait(timeout=60), read('out'), shown.decode()


def rendered(text):
    """What a terminal shows after text: carriage returns rewrite the line."""
    lines, line, col = [], [], 0
    for ch in text:
        if ch == '\r':
            col = 0
        elif ch == '\n':
            lines.append(''.join(line).rstrip())
            line, col = [], 0
        else:
            line[col:col + 1] = [ch]
            col += 1
    if line:
        lines.append(''.join(line).rstrip())
    return '\n'.join(lines)


compressed = subprocess.run([VO, '-c', 'p'], capture_output=True, check=True).stdout
for args, data, today in [
        (['-v'], DATA, None),
        (['-dv', '--threads=3'], compressed, '  (stdin): done\n')]:
    # Standard error to a file: exactly the text of today, nothing more.
    rc, out, err = run_slowly(args, data, False)
    check(rc == 0 and '\r' not in err and (today is None or err == today), '%s: %r' % (args, err))
    today = err
    check(out == (compressed if '-dv' not in args else DATA), '%s: output differs' % args)
    # On a terminal: a progress line that ends erased.
    rc, out, shown = run_slowly(args, data, True)
    check(rc == 0 and ' MB/s' in shown, '%s: no progress shown: %r' % (args, shown))
    check(rendered(shown) == today.rstrip('\n'), '%s: terminal shows %r' % (args, rendered(shown)))
    check(out == (compressed if '-dv' not in args else DATA), '%s: output differs' % args)

# Asked for, progress goes into a file too, and is erased there as well.
rc, out, err = run_slowly(['--progress'], DATA, False)
check(rc == 0 and '\r  (stdin): ' in err and ' MB in ' in err and rendered(err) == '',
      '--progress: %r' % err)
