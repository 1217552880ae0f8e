# -l lists each compressed input on standard output: streams, blocks,
# levels, compressed and plain size; -v adds a line per block and per stream
# end, whose sizes and CRCs are checked here against the plain data.  A
# damaged input is listed up to the damage and reported as -t reports it,
# with status 2.  Listing writes and deletes nothing.
import os
import shutil
import subprocess

from clitest import CORPUS, VO, check, read, write

HINT = ('\nYou can use the `vorp2recover\' program to attempt to recover\n'
        'data from undamaged sections of corrupted files.\n\n')
HEADINGS = (' streams   blocks  level     compressed          plain     ratio  name\n')


def run(args, stdin=subprocess.DEVNULL):
    p = subprocess.run([VO] + args, stdin=stdin, capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def crc_table():
    table = []
    for i in range(256):
        c = i << 24
        for _ in range(8):
            c = (c << 1) ^ 0x04C11DB7 if c & 0x80000000 else c << 1
        table.append(c & 0xFFFFFFFF)
    return table


TABLE = crc_table()


def block_crc(data):
    c = 0xFFFFFFFF
    for b in data:
        c = ((c << 8) & 0xFFFFFFFF) ^ TABLE[(c >> 24) ^ b]
    return c ^ 0xFFFFFFFF


shutil.copy(os.path.join(CORPUS, 'alice29.txt'), 'notes')
shutil.copy(os.path.join(CORPUS, 'html'), 'h')
subprocess.run([VO, '-kc', 'notes'], stdout=open('notes.vo2', 'wb'), check=True)
subprocess.run([VO, '-1kc', 'h'], stdout=open('h.vo2', 'wb'), check=True)
write('two.vo2', read('notes.vo2') + read('h.vo2'))
plain = [read('notes'), read('h')]
sizes = [len(read('notes.vo2')), len(read('h.vo2'))]

# One stream: the example of the manual page.
got = run(['-l', 'notes.vo2'])
check(got == (0, HEADINGS + '       1        1      9          43202         152089   3.520:1'
                            '  notes.vo2\n', ''), 'one stream: %r' % (got,))

# Several streams, from standard input, with the blocks: every block's plain
# size and CRC match its share of the plain data, the stream ends carry the
# combined CRC, and the coded sizes add up to each stream's bytes.
rc, out, err = run(['-lv'], stdin=open('two.vo2', 'rb'))
check(rc == 0 and err == '', 'two streams: %r %r' % (rc, err))
lines = out.splitlines()
check(lines[0] + '\n' == HEADINGS and lines[1].split() == ['stream', 'block', 'coded', 'bits',
                                                           'CRC', 'plain'], out)
check(lines[-1].split() == ['2', '3', '1,9', str(sum(sizes)), str(sum(map(len, plain))),
                            '%.3f:1' % (sum(map(len, plain)) / sum(sizes)), '(stdin)'], out)
rows = [line.split() for line in lines[2:-1]]
check([r[:2] for r in rows] == [['1', '1'], ['1', 'end'], ['2', '1'], ['2', '2'], ['2', 'end']],
      'rows: %s' % out)
for stream in (1, 2):
    at, bits, combined = 0, 32, 0
    for r in rows:
        if r[0] != str(stream):
            continue
        bits += int(r[2])
        if r[1] == 'end':
            check(int(r[3], 16) == combined and int(r[4]) == len(plain[stream - 1]),
                  'stream %d end: %s' % (stream, r))
            continue
        piece = plain[stream - 1][at:at + int(r[4])]
        at += int(r[4])
        crc = block_crc(piece)
        check(int(r[3], 16) == crc, 'block CRC: %s' % r)
        combined = (((combined << 1) | (combined >> 31)) & 0xFFFFFFFF) ^ crc
    check(at == len(plain[stream - 1]), 'stream %d plain sizes' % stream)
    check((bits + 7) // 8 == sizes[stream - 1], 'stream %d coded bits: %d' % (stream, bits))

# Several files: a line of totals.
rc, out, err = run(['-l', 'notes.vo2', 'two.vo2'])
check(rc == 0 and err == '' and out.splitlines()[-1].split() ==
      ['3', '4', '1,9', str(sizes[0] + sum(sizes)), str(len(plain[0]) * 2 + len(plain[1])),
       '%.3f:1' % ((len(plain[0]) * 2 + len(plain[1])) / (sizes[0] + sum(sizes))), '(totals)'],
      'totals: %r' % out)

# Damage in the second block of the second stream: the blocks before it are
# listed, then the fault as -t reports it; the next file is still listed.
data = bytearray(read('two.vo2'))
data[sizes[0] + 12376 + 300] ^= 0x10
write('bad.vo2', bytes(data))
rc, out, err = run(['-lv', 'bad.vo2', 'notes.vo2'])
rows = [line.split() for line in out.splitlines()]
check(rc == 2 and err == 'vorp2: bad.vo2: data integrity (CRC) error in data\n' + HINT,
      'damaged: %r %r' % (rc, err))
# Rows: headings, the three intact blocks and ends, then bad.vo2's line with
# 2 streams and 2 blocks; then notes.vo2 and the totals.
check([r[:2] for r in rows[2:5]] == [['1', '1'], ['1', 'end'], ['2', '1']] and
      rows[5][:2] + rows[5][-1:] == ['2', '2', 'bad.vo2'] and rows[-2][-1] == 'notes.vo2',
      'damaged: %s' % out)
check(run(['-t', 'bad.vo2'])[0] == 2, 'damaged under -t')

# Truncated, not compressed, trailing garbage: the -t reports and statuses.
write('cut.vo2', read('two.vo2')[:sizes[0] + 100])
write('junk.vo2', read('notes.vo2') + b'not a stream')
for name, status, report in [('cut.vo2', 2, 'file ends unexpectedly\n' + HINT),
                             ('notes', 2, 'bad magic number (file not created by vorp2)\n' + HINT),
                             ('junk.vo2', 0, 'trailing garbage after EOF ignored\n')]:
    rc, out, err = run(['-l', name])
    check((rc, err) == (status, 'vorp2: %s: %s' % (name, report)), '%s: %r %r' % (name, rc, err))
check(run(['-lq', 'junk.vo2'])[::2] == (0, ''), 'garbage under -q')

check(sorted(os.listdir('.')) == ['bad.vo2', 'cut.vo2', 'h', 'h.vo2', 'junk.vo2', 'notes',
                                  'notes.vo2', 'two.vo2'], 'files changed: %s' % os.listdir('.'))
