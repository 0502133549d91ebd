"""SQL functions: a Python scalar function over 1,000,000 rows against the
same function through Python's stdlib sqlite3, the memory of 1,000,000
calls, and the native natural collation sorting 1,000,000 names against
SQLite's BINARY. Prints one table; run by `make bench` (bench-functions).

    python3 bench/functions.py [ROWS]
"""

import random
import sqlite3
import sys
import time

import gi

gi.require_version('MorvekSqlite', '1.0')
from gi.repository import MorvekSqlite  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
ROUNDS = 3
FILL = ('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < %d) '
        'INSERT INTO t SELECT x FROM c' % ROWS)
CALLS = 'SELECT sum(twice(x)) FROM t'


def twice(x):
    return x * 2


def best(run):
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def rss_kib():
    with open('/proc/self/status') as status:
        for line in status:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return 0


def scalar():
    stdlib = sqlite3.connect(':memory:')
    stdlib.execute('CREATE TABLE t (x INTEGER)')
    stdlib.execute(FILL)
    stdlib.create_function('twice', 1, twice, deterministic=True)

    db = MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, False)
    db.exec('CREATE TABLE t (x INTEGER)')
    db.exec(FILL)
    db.create_function('twice', 1, twice, deterministic=True)

    expected = ROWS * (ROWS + 1)
    assert stdlib.execute(CALLS).fetchone()[0] == expected
    assert db.query_row(CALLS).get_value(0) == expected
    theirs = best(lambda: stdlib.execute(CALLS).fetchone())
    before = rss_kib()
    ours = best(lambda: db.query_row(CALLS))
    after = rss_kib()
    db.close()
    return theirs, ours, before, after


class Moving:
    def __init__(self):
        self.total = 0

    def step(self, value):
        self.total += value

    def inverse(self, value):
        self.total -= value

    def value(self):
        return self.total

    def finalize(self):
        return self.total


def window():
    """The memory across ROWS calls of a window function's step, inverse
    and value, after a first round."""
    db = MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, False)
    db.exec('CREATE TABLE t (x INTEGER)')
    db.exec(FILL)
    db.create_window_function('moving', 1, Moving)
    sql = 'SELECT sum(m) FROM (SELECT moving(x) OVER (ORDER BY x ROWS 2 PRECEDING) m FROM t)'
    db.query_row(sql)
    before = rss_kib()
    start = time.perf_counter()
    db.query_row(sql)
    elapsed = time.perf_counter() - start
    after = rss_kib()
    db.close()
    return elapsed, after - before


def names(count):
    random.seed(7)
    stems = ['file', 'File', 'photo', 'IMG_', 'report-', 'track ', 'Zeta', 'alpha']
    return [(random.choice(stems) + str(random.randrange(100000)) + random.choice(['', '.png', 'b', ' (2)']),)
            for _ in range(count)]


def collation():
    db = MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, False)
    db.add_native_functions()
    db.exec('CREATE TABLE n (name TEXT)')
    db.executemany('INSERT INTO n VALUES (?)', names(ROWS))
    # The last row of the whole sorted list: SQLite sorts every row.
    sort = 'SELECT name FROM n ORDER BY name COLLATE %%s LIMIT 1 OFFSET %d' % (ROWS - 1)
    binary = best(lambda: db.query_row(sort % 'BINARY'))
    natural = best(lambda: db.query_row(sort % 'NATURAL_ORDER'))
    start = time.perf_counter()
    db.exec('CREATE INDEX n_natural ON n (name COLLATE NATURAL_ORDER)')
    index = time.perf_counter() - start
    db.close()
    return binary, natural, index


def main():
    theirs, ours, before, after = scalar()
    moving, growth = window()
    binary, natural, index = collation()
    print('| SQL functions, %d rows (best of %d) | this library | reference | ratio |' % (ROWS, ROUNDS))
    print('|---|---|---|---|')
    print('| Python scalar function, `SELECT sum(twice(x))` (stdlib `create_function`) | %.3f s (%.2f us/call) '
          '| %.3f s (%.2f us/call) | %.2fx |' % (ours, ours / ROWS * 1e6, theirs, theirs / ROWS * 1e6, ours / theirs))
    print('| RSS across %d x %d Python calls | %+d KiB | | |' % (ROUNDS, ROWS, after - before))
    print('| Python window function over %d rows (step, inverse, value each row) | %.3f s, RSS %+d KiB | | |'
          % (ROWS, moving, growth))
    print('| `ORDER BY name COLLATE NATURAL_ORDER` (BINARY) | %.3f s | %.3f s | %.2fx |'
          % (natural, binary, natural / binary))
    print('| `CREATE INDEX … (name COLLATE NATURAL_ORDER)` | %.3f s | | |' % index)


if __name__ == '__main__':
    main()
