"""morvek-browse under Xvfb: each case makes a database, opens it in the
program's self-test mode and checks the verdict it reports from inside the
window. The 'scenario' case drives the window by a script of steps, as a
person would use it (see self-script.c), in a locale with thousands
separators when one can be built. The screenshots stay in the build
directory. The 'options' case needs no display.

    test-browse.py MORVEK_BROWSE XVFB_RUN OUTPUT_DIR CASE
"""

import os
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import zlib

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
    # The error names the file and says what to do.
    'missing-file': (None, ['--expect-error', 'Cannot open “{path}”: unable to open database file.\n'
                            'There is no such file.'], None),
}


def make_png(width, height, rgb):
    raw = b''.join(b'\x00' + bytes(rgb) * width for _ in range(height))

    def chunk(kind, data):
        return (struct.pack('>I', len(data)) + kind + data
                + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff))
    header = struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header)
            + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))


PHOTO = make_png(32, 24, (200, 60, 40))


def make_people(path):
    """1,200 people with dates, e-mail addresses, reals, the text 'NULL'
    beside SQL NULL, a picture and a blob; an index, a view, a trigger and
    a table with quotes in its name."""
    db = sqlite3.connect(path)
    db.executescript('''
        CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, email TEXT, joined TEXT,
                             score REAL, note TEXT, photo BLOB);
        CREATE INDEX people_email ON people (email);
        CREATE VIEW "a view" AS SELECT name, score FROM people WHERE score > 100;
        CREATE TABLE "odd ""quoted"" name" ("x ""y""" INTEGER, z TEXT);
        INSERT INTO "odd ""quoted"" name" VALUES (1, 'one'), (2, 'two');
        CREATE TRIGGER people_touch AFTER UPDATE ON people BEGIN SELECT 1; END;
    ''')
    rows = [(i, 'Person %04d' % i, 'person.number.%04d@example.org' % i,
             '2024-%02d-%02d 12:00:00' % (i % 12 + 1, i % 28 + 1), i * 1.5,
             (None, 'NULL', 'a note')[i % 3], None) for i in range(1, 1201)]
    rows[0] = (1, 'Ada Lovelace', 'ada@example.org', '2024-01-01 09:30:00', 919.0, 'NULL', PHOTO)
    rows[1] = (2, 'Zoë Ünicode', 'zoe@example.org', '2024-02-02 10:00:00', 0.1, None, b'\x00\x01\x02binary')
    db.executemany('INSERT INTO people VALUES (?, ?, ?, ?, ?, ?, ?)', rows)
    db.commit()
    db.close()


def grouped(number, separator):
    return f'{number:,}'.replace(',', separator)


# Adds a row to the file named, through Python's own sqlite3.
WRITER = '''import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute('INSERT INTO "odd ""quoted"" name" VALUES (3, ?)', ('three',))
db.commit()
db.close()
'''


def scenario_script(path, sep, writer):
    """The steps, with the counts as the locale writes them."""
    # writer: a Python program that adds a row to the file, as another
    # process would
    blob_dump = '00000000  ' + '00 01 02 62 69 6e 61 72  79 ' + '   ' * 7 + ' ...binary\\n'
    row_3 = '3\\tPerson 0003\\tperson.number.0003@example.org\\t2024-04-04 12:00:00\\t4.5\\t\\t\\n'
    return f'''
animate on
idle 300
screenshot browse-1-empty
# the idle window, for the frame gaps of the steps below
idle 500
animate off
open {path}
expect-title test.db
# the first table opens by default, also with quotes in its name
expect-shown 'odd "quoted" name'
expect-sidebar people {grouped(1200, sep)}
expect-sidebar 'a view' ''
# indexes and triggers start collapsed
expect-sidebar people_email -
expect-sidebar people_touch -
select people
expect-cell 0 4 919.0
expect-look 0 0 right value
expect-cell 0 5 NULL
expect-look 0 5 left value
expect-cell 1 5 NULL
expect-look 1 5 left null
expect-cell 1 6 '(9 bytes)'
expect-fits 2
expect-fits 3
expect-status '{grouped(1200, sep)} rows'
screenshot browse-2-opened
# the columns fit, each as wide as its content, the spare width at the
# right; a drag of a header's edge resizes its column, and the rows
# follow
expect-spare
expect-width 2 natural
drag-header-edge 2 -120
expect-width 2 natural-120
expect-cut 2 2 yes
expect-cut 2 3 no
screenshot browse-2-resized
# clicks further apart than a double click
click-header 1
expect-cell 0 1 'Ada Lovelace'
idle 600
click-header 1
expect-cell 0 1 'Zoë Ünicode'
expect-cell 1 1 'Person 1200'
screenshot browse-3-sorted
idle 600
click-header 1
expect-cell 0 0 1
expect-cell 1 0 2
# a sort by the indexed column is read from its index, the others sort
click-header 2
expect-cell 0 2 ada@example.org
expect-plan 'USING INDEX people_email'
idle 600
click-header 1
expect-plan 'USE TEMP B-TREE FOR ORDER BY'
idle 600
click-header 1
idle 600
click-header 1
expect-cell 0 0 1
filter person.number.01
expect-status '100 of {grouped(1200, sep)} rows'
expect-cell 0 2 person.number.0100@example.org
screenshot browse-4-filtered
filter ''
expect-status '{grouped(1200, sep)} rows'
click-cell 0 5
expect-detail NULL
expect-detail-info 'Text, 4 characters'
click-cell 1 5
expect-detail-info NULL
key Left
expect-detail-info Real
expect-detail 0.1
click-cell 1 6
expect-detail-info 'Blob, 9 bytes'
expect-detail '{blob_dump}'
click-cell 0 6
expect-detail-info 'Image, 32 × 24, {len(PHOTO)} bytes'
key F9
idle 400
screenshot browse-5-detail
click-cell 0 2
key c control
read-clipboard
expect-clipboard ada@example.org
click-cell 1 1
copy cell
expect-clipboard 'Zoë Ünicode'
click-cell 2 0
copy row
expect-clipboard '{row_3}'
click-cell 3 1 menu
expect-menu shown
key Escape
expect-menu hidden
page schema
expect-schema 'CREATE TABLE people'
expect-schema 'CREATE INDEX people_email'
expect-schema 'CREATE TRIGGER people_touch'
expect-schema-columns 7
screenshot browse-6-schema
page rows
sql 'SELECT name, score FROM people WHERE score > 1700 ORDER BY score DESC'
expect-cell 0 0 'Person 1200'
expect-cell 0 1 1800.0
expect-status '67 rows'
screenshot browse-7-sql
expect-live yes
# a statement that writes is run once, never again after each commit
sql 'DELETE FROM people WHERE 0'
expect-live no
sql 'SELECT nosuch FROM people'
expect-error 'no such column: nosuch'
select 'odd "quoted" name'
expect-no-error
click-header 0
idle 600
click-header 0
expect-cell 0 0 2
filter two
expect-cell 0 1 two
expect-rows 1
# the file dropped from Files opens afresh, at its first table
select people
drop {path}
expect-shown 'odd "quoted" name'
expect-status '2 rows'
# another process adds a row, which a descending sort puts first: it
# shows, and the selection and the detail move with the row they are on
click-header 0
idle 600
click-header 0
expect-cell 0 1 two
click-cell 1 1
expect-detail one
write {sys.executable} {writer} {path}
wait-rows 3
expect-selected 2
expect-cell 0 1 three
expect-cell 2 1 one
expect-detail one
expect-sidebar 'odd "quoted" name' 3
screenshot browse-8-live
'''


BIG_WRITER = '''import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO big VALUES (1000001, 'name-1000001', 0.5, NULL)")
db.commit()
db.close()
'''


def big_live_script(path, writer):
    """The million-row table, shown after a query's one row and after a
    filter's hundred, then following a commit of another process: too
    many rows for a live model, it is loaded again, sorted as shown."""
    return f'''
open {path}
expect-shown big
expect-rows {BIG_ROWS}
expect-live no
# a view of one row, then of a hundred, is told of all the rows again
sql 'SELECT 1'
expect-rows 1
select big
expect-rows {BIG_ROWS}
expect-cell 0 1 name-0000001
filter name-00012
expect-rows 100
filter ''
expect-rows {BIG_ROWS}
expect-cell 0 1 name-0000001
click-header 0
idle 600
click-header 0
expect-cell 0 0 {BIG_ROWS}
# measured on ids 1 to 100, the column widens for the ids sorted first
expect-fits 0
write {sys.executable} {writer} {path}
wait-rows {BIG_ROWS + 1} 120
expect-cell 0 0 {BIG_ROWS + 1}
expect-cell 0 1 name-{BIG_ROWS + 1:07d}
expect-fits 0
expect-sidebar big {BIG_ROWS + 1}
screenshot browse-9-big-live
'''


def separator_locale(tmp):
    """A locale that groups thousands, built into @tmp when the machine
    has the definitions (Debian's locales package), with its separator;
    else C.UTF-8, which has none."""
    env = {'LC_ALL': 'C.UTF-8'}
    if shutil.which('localedef') and os.path.exists('/usr/share/i18n/locales/en_US'):
        target = os.path.join(tmp, 'locales')
        os.mkdir(target)
        built = subprocess.run(['localedef', '-i', 'en_US', '-f', 'UTF-8', os.path.join(target, 'en_US.UTF-8')],
                               capture_output=True)
        if os.path.isdir(os.path.join(target, 'en_US.UTF-8')):
            return {'LOCPATH': target, 'LC_ALL': 'en_US.UTF-8'}, ','
        print('localedef failed, the counts are checked without separators:', built.stderr.decode().strip())
    return env, ''


def run_options(browse):
    """--help, --version and unknown options, in an empty directory that
    they must leave empty."""
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        def run(*args):
            return subprocess.run([os.path.abspath(browse), *args], cwd=tmp, capture_output=True, text=True, timeout=60,
                                  env=dict(os.environ, DISPLAY='', WAYLAND_DISPLAY=''))
        cases = [
            (('--help',), 0, 'Usage:', ''),
            (('--version',), 0, 'morvek-browse ', ''),
            (('--bogus', 'new.db'), 2, '', 'Unknown option --bogus'),
            (('--table',), 2, '', 'Missing argument for --table'),
            (('one.db', 'two.db'), 2, '', 'at most one database FILE'),
        ]
        for args, status, out, err in cases:
            result = run(*args)
            if result.returncode != status or out not in result.stdout or err not in result.stderr:
                failures.append(f'{args}: exit {result.returncode}, out {result.stdout!r}, err {result.stderr!r}')
        version = run('--version').stdout
        if '(SQLite 3.' not in version:
            failures.append(f'--version names no SQLite: {version!r}')
        if os.listdir(tmp):
            failures.append(f'files left: {os.listdir(tmp)}')
    for failure in failures:
        print(failure)
    return 1 if failures else 0


def run_scenario(browse, xvfb_run, output_dir):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, 'test.db')
        make_people(path)
        locale_env, sep = separator_locale(tmp)
        script = os.path.join(tmp, 'steps')
        writer = os.path.join(tmp, 'writer.py')
        with open(writer, 'w') as program:
            program.write(WRITER)
        with open(script, 'w') as steps:
            steps.write(scenario_script(path, sep, writer))
        # Recent files go to a data directory of the test's own.
        env = dict(os.environ, GTK_A11Y='none', GDK_BACKEND='x11', XDG_DATA_HOME=os.path.join(tmp, 'data'),
                   **locale_env)
        # Guards only: the scenario takes a minute on an idle machine and
        # several on two busy cores.
        command = [xvfb_run, '-a', '-s', '-screen 0 1280x1024x24', browse, '--self-test', '--timeout', '600',
                   '--script', script, '--screenshot-dir', output_dir]
        result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=660)
        recent = os.path.join(tmp, 'data', 'recently-used.xbel')
        recorded = os.path.exists(recent) and 'test.db' in open(recent).read()
    sys.stdout.write(result.stdout)
    sys.stderr.write(result.stderr)
    if result.returncode != 0:
        print(f'morvek-browse exited with {result.returncode}')
        return 1
    if not recorded:
        print('the file opened is not among the recent files')
        return 1
    return 0


def run_big_live(browse, xvfb_run, output_dir):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, 'test.db')
        make_big(path)
        script = os.path.join(tmp, 'steps')
        writer = os.path.join(tmp, 'writer.py')
        with open(writer, 'w') as program:
            program.write(BIG_WRITER)
        with open(script, 'w') as steps:
            steps.write(big_live_script(path, writer))
        env = dict(os.environ, GTK_A11Y='none', GDK_BACKEND='x11', XDG_DATA_HOME=os.path.join(tmp, 'data'))
        command = [xvfb_run, '-a', '-s', '-screen 0 1280x1024x24', browse, '--self-test', '--timeout', '240',
                   '--script', script, '--screenshot-dir', output_dir]
        result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
    sys.stdout.write(result.stdout)
    sys.stderr.write(result.stderr)
    if result.returncode != 0:
        print(f'morvek-browse exited with {result.returncode}')
        return 1
    return 0


def main():
    browse, xvfb_run, output_dir, case = sys.argv[1:]
    if case == 'options':
        return run_options(browse)
    if case == 'big-live':
        return run_big_live(browse, xvfb_run, output_dir)
    if case == 'scenario':
        return run_scenario(browse, xvfb_run, output_dir)
    make, options, screenshot = CASES[case]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, 'test.db')
        if make is not None:
            make(path)
        command = [xvfb_run, '-a', '-s', '-screen 0 1280x1024x24', browse, '--self-test', '--timeout', '120']
        command += [option.replace('{path}', path) for option in options]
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
