"""morvek-browse under Xvfb: each case makes a database, opens it in the
program's self-test mode and checks the verdict it reports from inside the
window. The screenshots stay in the build directory.

    test-browse.py MORVEK_BROWSE XVFB_RUN OUTPUT_DIR CASE
"""

import os
import sqlite3
import subprocess
import sys
import tempfile

BIG_ROWS = 1000000


def make_big(path):
    """One million rows of an integer, a 12-character text, a real and a
    NULL, and an empty table beside them."""
    db = sqlite3.connect(path)
    db.execute('CREATE TABLE big (id INTEGER, name TEXT, score REAL, note TEXT)')
    db.executemany('INSERT INTO big VALUES (?, ?, ?, NULL)',
                   ((i, 'name-%07d' % i, i * 0.5) for i in range(1, BIG_ROWS + 1)))
    db.execute('CREATE TABLE "empty table" (a INTEGER, "b ""quoted""" TEXT)')
    db.commit()
    db.close()


def make_junk(path):
    with open(path, 'wb') as junk:
        junk.write(b'this is not an SQLite database\n' * 64)


# name: (make the file, options, what the screenshot is called or None)
CASES = {
    'big-table': (make_big, ['--table', 'big', '--expect-rows', str(BIG_ROWS),
                             '--expect-cell', '1', '--expect-cell', 'name-0000001',
                             '--expect-cell', '0.5', '--expect-cell', 'NULL'], 'morvek-browse-big-table.png'),
    'empty-table': (make_big, ['--table', 'empty table', '--expect-rows', '0'], None),
    'no-such-table': (make_big, ['--table', 'nosuch', '--expect-error', 'no table named “nosuch”'], None),
    'not-a-database': (make_junk, ['--expect-error', 'file is not a database'],
                       'morvek-browse-not-a-database.png'),
    'missing-file': (None, ['--expect-error', 'unable to open database file'], None),
}


def main():
    browse, xvfb_run, output_dir, case = sys.argv[1:]
    make, options, screenshot = CASES[case]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, 'test.db')
        if make is not None:
            make(path)
        command = [xvfb_run, '-a', '-s', '-screen 0 1280x1024x24', browse, '--self-test', '--timeout', '120']
        command += options
        if screenshot is not None:
            command += ['--screenshot', os.path.join(output_dir, screenshot)]
        command.append(path)
        env = dict(os.environ, GTK_A11Y='none', GDK_BACKEND='x11')
        result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)

    sys.stdout.write(result.stdout)
    sys.stderr.write(result.stderr)
    if result.returncode != 0:
        print(f'morvek-browse exited with {result.returncode}')
        return 1
    if screenshot is not None and not os.path.getsize(os.path.join(output_dir, screenshot)):
        print('the screenshot is empty')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
