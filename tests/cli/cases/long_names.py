# Names up to 1024 characters work, with room for any suffix; a longer name
# ends the run with status 1 before anything is written for it, and files
# before it have been processed.  Of the program path only the base name
# counts, however long the path.
import os
import shutil
import subprocess

from clitest import CORPUS, VO, check, read

shutil.copy(os.path.join(CORPUS, 'monkey'), 'm')
data = read('m')


def run(args, **kw):
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30, **kw)
    return p.returncode, p.stderr.decode()


def too_long(name):
    return ('vorp2: file name\n`%s\'\nis suspiciously (more than 1024 chars) long.\n'
            'Try using a reasonable file name instead.  Sorry! :-)\n' % name)


# A path of exactly 1024 characters, through folders of 250.
folder = '/'.join(['d' * 250] * 4)
os.makedirs(folder)
path = folder + '/' + 'f' * (1024 - len(folder) - 1)
check(len(path) == 1024, 'length %d' % len(path))
shutil.copy('m', path)
rc, err = run([VO, path])
check(rc == 0 and err == '' and read(path + '.vo2') != data, 'compress 1024: %s %r' % (rc, err))
os.rename(path + '.vo2', path + '.tvo')
rc, err = run([VO, '-d', path + '.tvo'])
check(rc == 1 and 'suspiciously' in err, '1028 characters accepted: %s' % rc)
os.rename(path + '.tvo', path)
rc, err = run([VO, '-d', path])
check(rc == 0 and read(path + '.out') == data, 'decompress to .out: %s %r' % (rc, err))

# 1025 characters: refused, later files untouched, earlier ones done.
long_name = 'x' * 1025
shutil.copy('m', 'later')
rc, err = run([VO, '-k', 'm', long_name, 'later'])
check(rc == 1, 'status %s' % rc)
check(err == too_long(long_name), repr(err[-200:]))
check(os.path.exists('m.vo2') and not os.path.exists('later.vo2'), 'files before/after')

# The program path itself.
rc, err = run(['d/' * 1100 + 'unvorp2', '-c', 'm.vo2'], executable=VO)
check(rc == 0 and err == '', 'long program path: %s %r' % (rc, err))
rc, err = run(['/' * 1019 + 'vorp2', '-c', 'm'], executable=VO)
check(rc == 0 and err == '', 'program path of 1024: %s %r' % (rc, err))
