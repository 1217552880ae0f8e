#!/usr/bin/env python3
"""Runs one command-line case in a fresh temporary folder and checks it.

A case is a bash script (cases/NAME.sh) or a Python script (cases/NAME.py).
Beside it may lie:
  NAME.sh.exit          the expected exit status (default 0)
  NAME.sh.stderr        the exact expected standard error
  NAME.sh.stderr.glob   the same, where '*' in a line matches any text and a
                        line holding only '...' matches any number of lines
Without a stderr file the case must print nothing on standard error.  Exit
status 77 means the case cannot run here and is reported as skipped.

The programs are handed to the case in $VO, $UNVO and $VOCAT, the corpus
folder in $CORPUS, the helper files in $CLI_DIR.  $VORP2 and $VORP are
removed from the environment, since the programs read flags from them.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def line_matches(pattern, line):
    regex = '.*'.join(re.escape(part) for part in pattern.split('*'))
    return re.fullmatch(regex, line, re.S) is not None


def glob_matches(patterns, lines):
    """True when lines match patterns ('...' spans any number of lines)."""
    if not patterns:
        return not lines
    head, rest = patterns[0], patterns[1:]
    if head == '...':
        return any(glob_matches(rest, lines[i:]) for i in range(len(lines) + 1))
    return bool(lines) and line_matches(head, lines[0]) and glob_matches(rest, lines[1:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--vorp2', required=True)
    ap.add_argument('--unvorp2', required=True)
    ap.add_argument('--vocat', required=True)
    ap.add_argument('--corpus', required=True)
    ap.add_argument('--timeout', type=int, default=110,
                    help='seconds a case may take (sanitizer builds run several times slower)')
    ap.add_argument('case')
    args = ap.parse_args()

    case = os.path.abspath(args.case)
    env = dict(os.environ)
    for name in ('VORP2', 'VORP'):
        env.pop(name, None)
    env.update({
        'VO': os.path.abspath(args.vorp2),
        'UNVO': os.path.abspath(args.unvorp2),
        'VOCAT': os.path.abspath(args.vocat),
        'CORPUS': os.path.abspath(args.corpus),
        'CLI_DIR': HERE,
        'LC_ALL': 'C',
        'LANG': 'C',
    })

    work = tempfile.mkdtemp(prefix='vo2cli.')
    os.chmod(work, 0o755)  # a case may run a program as another user inside
    if case.endswith('.py'):
        cmd = [sys.executable, case]
        env['PYTHONPATH'] = HERE + os.pathsep + env.get('PYTHONPATH', '')
    else:
        cmd = ['bash', case]
    try:
        proc = subprocess.run(cmd, cwd=work, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=args.timeout)
    finally:
        if os.environ.get('VO2_CLI_KEEP'):
            print('kept', work)
        else:
            shutil.rmtree(work, ignore_errors=True)

    out = proc.stdout.decode('utf-8', 'replace')
    err = proc.stderr.decode('utf-8', 'replace')
    if proc.returncode == 77:
        print('skipped:', (out + err).strip())
        return 77

    failures = []
    want_exit = 0
    if os.path.exists(case + '.exit'):
        want_exit = int(open(case + '.exit').read().strip())
    if proc.returncode != want_exit:
        failures.append('exit status %d, expected %d' % (proc.returncode, want_exit))

    if os.path.exists(case + '.stderr'):
        want = open(case + '.stderr', encoding='utf-8').read()
        if err != want:
            failures.append('standard error differs from %s.stderr' % os.path.basename(case))
    elif os.path.exists(case + '.stderr.glob'):
        want = open(case + '.stderr.glob', encoding='utf-8').read().splitlines()
        if not glob_matches(want, err.splitlines()):
            failures.append('standard error does not match %s.stderr.glob'
                            % os.path.basename(case))
    elif err:
        failures.append('unexpected standard error')

    if failures:
        print('FAILED:', '; '.join(failures))
        print('---- standard output ----')
        print(out, end='')
        print('---- standard error ----')
        print(err, end='')
        return 1
    print('passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
