"""Python call by call against Python's own sqlite3, on the same file in
the same run: a point lookup, a one-row insert, a one-row update and a
one-row query, each CALLS times; a text-heavy read (rows of two 1 KB
texts) and a wide read (30 columns); rounds interleaved at random, the
median of each. With --instructions, the instructions of one call of
each point pattern as well, counted by callgrind over two run lengths
(the difference per extra call, so the setup does not count).

usage: percall.py [--calls N] [--instructions] [--memory]
(with GI_TYPELIB_PATH, LD_LIBRARY_PATH and PYTHONPATH set as for
bindings.py; `make bench` runs it through bindings.py)."""

import argparse
import gc
import os
import random
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version('MorvekSqlite', '1.0')
from gi.repository import MorvekSqlite  # noqa: E402

ROUNDS = 7
TEXT_ROWS = 20_000
WIDE_ROWS = 20_000
WIDE_COLUMNS = 30
LOOKUP = 'SELECT s FROM t WHERE id = ?'
INSERT = 'INSERT INTO {} (x, y) VALUES (?, ?)'
UPDATE = 'UPDATE t SET a = ? WHERE id = ?'
TEXTS = 'SELECT p, q FROM texts'
WIDE = 'SELECT * FROM wide'


def build(path, count):
    con = sqlite3.connect(path, isolation_level=None)
    con.executescript('PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;'
                      'CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT);'
                      'CREATE TABLE ours (x, y); CREATE TABLE theirs (x, y);'
                      'CREATE TABLE texts (p TEXT, q TEXT);'
                      'CREATE TABLE wide (%s);' % ', '.join('c%d' % i for i in range(WIDE_COLUMNS)))
    con.execute('BEGIN')
    con.executemany('INSERT INTO t VALUES (?, ?, ?)', ((i, i * 3, 'name %d' % i) for i in range(count)))
    con.executemany('INSERT INTO texts VALUES (?, ?)',
                    [(('%05d' % i * 205)[:1024], ('é%04d' % i * 205)[:1024]) for i in range(TEXT_ROWS)])
    con.executemany('INSERT INTO wide VALUES (%s)' % ', '.join('?' * WIDE_COLUMNS),
                    (tuple(i * c if c % 3 else 'v%d' % (i + c) for c in range(WIDE_COLUMNS))
                     for i in range(WIDE_ROWS)))
    con.execute('COMMIT')
    return con


def candidates(db, con, keys):
    def lookup_ours():
        for k in keys:
            db.query_row(LOOKUP, k)[0]

    def lookup_theirs():
        for k in keys:
            con.execute(LOOKUP, (k,)).fetchone()[0]

    def query_ours():
        for k in keys:
            db.query(LOOKUP, k)[0][0]

    def query_theirs():
        for k in keys:
            con.execute(LOOKUP, (k,)).fetchall()[0][0]

    def insert_ours():
        db.exec('BEGIN')
        for k in keys:
            db.execute(INSERT.format('ours'), k, 'value')
        db.exec('ROLLBACK')

    def insert_theirs():
        con.execute('BEGIN')
        for k in keys:
            con.execute(INSERT.format('theirs'), (k, 'value'))
        con.execute('ROLLBACK')

    def update_ours():
        db.exec('BEGIN')
        for k in keys:
            db.execute(UPDATE, k, k)
        db.exec('ROLLBACK')

    def update_theirs():
        con.execute('BEGIN')
        for k in keys:
            con.execute(UPDATE, (k, k))
        con.execute('ROLLBACK')

    return {
        'point lookup': (lookup_ours, lookup_theirs, 'db.query_row(sql, k)[0]', 'execute(sql, (k,)).fetchone()[0]'),
        'one-row insert': (insert_ours, insert_theirs, 'db.execute(sql, a, b)', 'execute(sql, (a, b))'),
        'one-row update': (update_ours, update_theirs, 'db.execute(sql, a, k)', 'execute(sql, (a, k))'),
        'one-row query': (query_ours, query_theirs, 'db.query(sql, k)[0][0]', 'execute(sql, (k,)).fetchall()[0][0]'),
        'text-heavy read': (lambda: db.query(TEXTS), lambda: con.execute(TEXTS).fetchall(),
                            'db.query(sql)', 'execute(sql).fetchall()'),
        'wide read': (lambda: db.query(WIDE), lambda: con.execute(WIDE).fetchall(),
                      'db.query(sql)', 'execute(sql).fetchall()'),
    }


def median_seconds(calls, rounds):
    order = [(name, side) for name in calls for side in (0, 1) for _ in range(rounds)]
    random.Random(3).shuffle(order)
    seconds = {key: [] for key in order}
    for name, side in order:
        gc.collect()
        start = time.perf_counter()
        calls[name][side]()
        seconds[(name, side)].append(time.perf_counter() - start)
    return {key: statistics.median(values) for key, values in seconds.items()}


def open_both(path):
    con = sqlite3.connect(path, isolation_level=None)
    db = MorvekSqlite.Database.open(path, MorvekSqlite.OpenMode.READWRITE, False)
    db.exec('PRAGMA synchronous=OFF')
    con.execute('PRAGMA synchronous=OFF')
    return db, con


def instructions(path, patterns, calls):
    """Instructions of one call of each (pattern, side): callgrind's totals
    for 2 * calls less those for calls, over the same program; the runs in
    parallel."""
    with tempfile.TemporaryDirectory() as out:
        runs = {}
        for name in patterns:
            for side in (0, 1):
                for n in (calls, 2 * calls):
                    report = os.path.join(out, '%s-%d-%d' % (name.replace(' ', '_'), side, n))
                    # A file of its own: the runs write side by side.
                    copy = report + '.db'
                    shutil.copyfile(path, copy)
                    runs[(name, side, n)] = (report, subprocess.Popen(
                        ['valgrind', '--tool=callgrind', '--callgrind-out-file=' + report, sys.executable, __file__,
                         '--run', copy, name, str(side), str(n)],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        totals = {}
        for key, (report, process) in runs.items():
            if process.wait() != 0:
                sys.exit('callgrind failed for %s' % (key,))
            with open(report) as data:
                totals[key] = int(re.search(r'^summary: (\d+)', data.read(), re.M).group(1))
    return {name: [(totals[(name, side, 2 * calls)] - totals[(name, side, calls)]) / calls for side in (0, 1)]
            for name in patterns}


def run_one(path, name, side, n):
    db, con = open_both(path)
    keys = list(range(n))
    candidates(db, con, keys)[name][side]()


def resident_kib():
    with open('/proc/self/statm') as statm:
        return int(statm.read().split()[1]) * os.sysconf('SC_PAGE_SIZE') // 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--calls', type=int, default=100_000)
    parser.add_argument('--instructions', action='store_true')
    parser.add_argument('--memory', action='store_true')
    parser.add_argument('--run', nargs=4)
    args = parser.parse_args()
    if args.run:
        path, name, side, n = args.run
        return run_one(path, name, int(side), int(n))

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, 'percall.db')
        build(path, args.calls).close()
        db, con = open_both(path)
        keys = list(range(args.calls))
        random.Random(1).shuffle(keys)
        calls = candidates(db, con, keys)
        if db.query(TEXTS) != con.execute(TEXTS).fetchall() or db.query(WIDE) != con.execute(WIDE).fetchall():
            sys.exit('the libraries read different rows')
        seconds = median_seconds(calls, ROUNDS)
        counted = {}
        if args.instructions:
            counted = instructions(path, ('point lookup', 'one-row insert', 'one-row update', 'one-row query'), 2000)
        memory = {}
        if args.memory:
            many = list(range(args.calls)) * (200_000 // args.calls or 1)
            for name, (ours, _, _, _) in candidates(db, con, many).items():
                if name.endswith('read'):
                    continue
                before = resident_kib()
                ours()
                memory[name] = resident_kib() - before

    print()
    print('Python call by call against its sqlite3: %d calls (reads: %d rows of 2 x 1 KB text, '
          '%d rows of %d columns), median of %d interleaved rounds' % (args.calls, TEXT_ROWS, WIDE_ROWS,
                                                                      WIDE_COLUMNS, ROUNDS))
    print()
    print('| Pattern | This library | Python sqlite3 | Ratio | Instructions a call (ours / stdlib) |')
    print('|---|---|---|---|---|')
    for name, (_, _, ours, theirs) in calls.items():
        mine, reference = seconds[(name, 0)], seconds[(name, 1)]
        per_call = not name.endswith('read')
        unit = (lambda s: '%.2f us' % (s / args.calls * 1e6)) if per_call else (lambda s: '%.1f ms' % (s * 1e3))
        counts = counted.get(name)
        counts = '%.1fk / %.1fk' % (counts[0] / 1e3, counts[1] / 1e3) if counts else ''
        print('| %s: `%s` / `%s` | %s | %s | %.2fx | %s |' % (name, ours, theirs, unit(mine), unit(reference),
                                                             mine / reference, counts))
    if memory:
        print()
        print('Resident memory growth over 200,000 calls (KiB): '
              + ', '.join('%s %+d' % item for item in memory.items()))


if __name__ == '__main__':
    main()
