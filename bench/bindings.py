"""The library through its bindings against Python's own sqlite3, on the
same file in the same run: reading 100,000 rows as tuples from Python and
as arrays from gjs, bulk inserting them from Python, and the resident
memory over ten repeated reads. Prints one table with the targets.

usage: bindings.py GJS BINDINGS_JS [ROWS]
(with GI_TYPELIB_PATH, LD_LIBRARY_PATH and PYTHONPATH set to the build's
typelib, library and the overrides; `make bench` does that)."""

import argparse
import gc
import json
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version('MorvekSqlite', '1.0')
from gi.repository import MorvekSqlite  # noqa: E402

RUNS = 7
SELECT = 'SELECT i, s, r, n, b FROM t'
INSERT = 'INSERT INTO {} (i, s, r, n, b) VALUES (?, ?, ?, ?, ?)'
SCHEMA = 'CREATE TABLE {} (i INTEGER, s TEXT, r REAL, n TEXT, b BLOB)'
PRAGMAS = 'PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;'


def make_rows(count):
    """int, text, real, nullable text (a third NULL) and an 8-byte blob."""
    return [(i * 7919 - 2**40, 'name-%d' % i, i * 0.25, None if i % 3 == 0 else 'note %d ✓' % i,
             (i * 2654435761).to_bytes(8, 'little'))
            for i in range(count)]


def resident_bytes():
    with open('/proc/self/statm') as statm:
        return int(statm.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def interleaved(candidates, runs=RUNS, before=None):
    """Median seconds of each named call, the runs in random order so that
    a slow phase of the machine hits every candidate alike."""
    order = [name for name in candidates for _ in range(runs)]
    random.Random(1).shuffle(order)
    seconds = {name: [] for name in candidates}
    results = {}
    for name in order:
        if before is not None:
            before(name)
        gc.collect()
        elapsed, results[name] = timed(candidates[name])
        seconds[name].append(elapsed)
    return {name: statistics.median(values) for name, values in seconds.items()}, results


def main():
    parser = argparse.ArgumentParser(prog='bindings.py', description=__doc__.split('\n')[0])
    parser.add_argument('gjs', metavar='GJS', help='the gjs program')
    parser.add_argument('bindings_js', metavar='BINDINGS_JS', help='bench/bindings.js')
    parser.add_argument('count', metavar='ROWS', type=int, nargs='?', default=100_000,
                        help='rows of each workload (default: 100,000)')
    args = parser.parse_args()
    gjs, bindings_js, count = args.gjs, args.bindings_js, args.count
    rows = make_rows(count)

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, 'bench.db')
        stdlib = sqlite3.connect(path)
        stdlib.executescript(PRAGMAS + SCHEMA.format('t') + ';' + SCHEMA.format('stdlib_insert') + ';')
        stdlib.executemany(INSERT.format('t'), rows)
        stdlib.commit()
        stdlib.execute(SCHEMA.format('library_insert'))
        stdlib.commit()

        db = MorvekSqlite.Database.open(path, MorvekSqlite.OpenMode.READWRITE, False)
        db.exec(PRAGMAS)

        # Reading every row as tuples.
        read, results = interleaved({
            'stdlib fetchall': lambda: stdlib.execute(SELECT).fetchall(),
            'db.query': lambda: db.query(SELECT),
            'iterate statement': lambda: list(db.prepare(SELECT)),
        })
        if not results['db.query'] == results['iterate statement'] == results['stdlib fetchall'] == rows:
            sys.exit('the libraries read different rows')

        # Inserting them in one go.
        def empty(name):
            if name.startswith('stdlib'):
                stdlib.execute('DELETE FROM stdlib_insert')
                stdlib.commit()
            else:
                db.execute('DELETE FROM library_insert')

        def stdlib_insert():
            stdlib.executemany(INSERT.format('stdlib_insert'), rows)
            stdlib.commit()

        insert, _ = interleaved({
            'stdlib executemany': stdlib_insert,
            'db.executemany': lambda: db.executemany(INSERT.format('library_insert'), rows),
        }, before=empty)
        if db.query('SELECT * FROM library_insert ORDER BY rowid') != rows:
            sys.exit('the bulk insert stored different rows')

        # Resident memory over ten reads of the whole table.
        resident = []
        for _ in range(10):
            db.query(SELECT)
            gc.collect()
            resident.append(resident_bytes())
        db.close()
        stdlib.close()

        gjs_run = subprocess.run([gjs, '-m', bindings_js, path, str(RUNS)], check=True, capture_output=True,
                                 text=True)
        gjs_report = json.loads(gjs_run.stdout.strip().splitlines()[-1])

    base = read['stdlib fetchall']
    print()
    print('Bindings against Python\'s sqlite3: %d rows (int, text, real, nullable text, 8-byte blob), '
          'median of %d interleaved runs' % (count, RUNS))
    print()
    print('| Measure | This library | Python sqlite3 | Ratio | Target |')
    print('|---|---|---|---|---|')

    def rate(seconds):
        return '%.0fk rows/s' % (count / seconds / 1000)

    def line(what, seconds, reference, target, limit):
        ratio = seconds / reference
        verdict = 'met' if ratio <= limit else 'MISSED'
        print('| %s | %.1f ms (%s) | %.1f ms (%s) | %.2fx | %s (%s) |'
              % (what, seconds * 1e3, rate(seconds), reference * 1e3, rate(reference), ratio, target, verdict))

    line('Python read, db.query', read['db.query'], base, '<= 1.0x', 1.0)
    line('Python read, iterating a statement', read['iterate statement'], base, '<= 1.0x', 1.0)
    line('Python bulk insert, db.executemany', insert['db.executemany'], insert['stdlib executemany'],
         '<= 1.3x', 1.3)
    for name, what in (('numbers', 'gjs read, integers as Number'), ('exact', 'gjs read, integers as BigInt')):
        seconds = gjs_report[name]['seconds']
        verdict = 'met' if count / seconds >= 700_000 else 'MISSED'
        print('| %s | %.1f ms (%s) | %.1f ms (%s) | %.2fx | >= 700k rows/s (%s) |'
              % (what, seconds * 1e3, rate(seconds), base * 1e3, rate(base), seconds / base, verdict))

    print()
    print('Resident memory after each of 10 reads of every row (MiB):')
    for name, values in (('Python', resident), ('gjs', gjs_report['resident'])):
        mib = [v / 2**20 for v in values]
        growth = mib[-1] - mib[1]
        print('  %-6s %s  (growth from read 2 to 10: %+.1f MiB)' % (name, ' '.join('%.0f' % v for v in mib), growth))


if __name__ == '__main__':
    main()
