"""execute, query and query_row one call at a time, through the overrides'
native module where it is built and through introspection alone: the
same values, the same errors, the same statements kept.
MORVEK_SQLITE_NATIVE_FUNCTIONS=1 says that the native module is to be
in use."""

import gc
import os
import tempfile
import threading
import unittest

import gi

import build_tree_overrides  # noqa: E402,F401 (before MorvekSqlite's import)

gi.require_version('MorvekSqlite', '1.0')
from gi.repository import GLib, MorvekSqlite  # noqa: E402

import gi.overrides.MorvekSqlite as overrides  # noqa: E402

ResultCode = MorvekSqlite.ResultCode
QUARK = MorvekSqlite.sqlite_error_quark()


def open_memory():
    return MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, False)


class Calls(unittest.TestCase):
    def assertSqliteError(self, call, code, message):
        with self.assertRaises(GLib.Error) as caught:
            call()
        error = caught.exception
        self.assertTrue(error.matches(QUARK, code), (error.code, error.message))
        self.assertEqual(error.message, message)

    def test_the_path_expected_is_the_one_in_use(self):
        native = os.environ.get('MORVEK_SQLITE_NATIVE_FUNCTIONS') == '1'
        self.assertEqual(overrides._morveksqlite is not None, native)
        for name in ('execute', 'query', 'query_row'):
            with self.subTest(name=name):
                self.assertEqual(type(getattr(MorvekSqlite.Database, name)).__name__,
                                 'method_descriptor' if native else 'function')

    def test_values_come_back_as_they_went_in(self):
        db = open_memory()
        db.execute('CREATE TABLE v (x)')
        values = [
            None, 0, 1, -1, 2**31, 2**63 - 1, -2**63, True, False,
            0.0, -2.5, 1e300, float('inf'),
            '', 'plain', 'grüße ✓', '\U0001f600 astral', 'a\x00b', '\x00',
            b'', b'\x00\xff', bytearray(b'ab'), memoryview(b'cd'), memoryview(b'abcdef')[::2],
        ]
        expected = {bytearray: bytes, memoryview: bytes, bool: int}
        for value in values:
            with self.subTest(value=value):
                db.execute('DELETE FROM v')
                self.assertEqual(db.execute('INSERT INTO v VALUES (?)', value), 1)
                back = expected.get(type(value), type(value))(value) if value is not None else None
                self.assertEqual(db.query_row('SELECT x FROM v')[0], back)
                self.assertIs(type(db.query('SELECT x FROM v')[0][0]), type(back))
                self.assertEqual(db.query_row('SELECT ?', value)[0], back)
                self.assertEqual(db.query('SELECT x IS ? FROM v', (value,)), [(1,)])

    def test_a_large_result_reads_every_row_and_class(self):
        db = open_memory()
        db.exec('CREATE TABLE big (i INTEGER, m, t TEXT, b BLOB)')
        kinds = [7, 2.5, 'seven', b'\x07', None, 2**62]
        rows = [(k, kinds[k % len(kinds)], None if k % 5 == 0 else 't%d\x00é' % k, bytes([k % 256]) * (k % 3))
                for k in range(10000)]
        db.executemany('INSERT INTO big VALUES (?, ?, ?, ?)', rows)
        for count in (0, 1, 8, 9, 4096 + 8, 4096 * 2 + 8, 10000):
            with self.subTest(count=count):
                self.assertEqual(db.query('SELECT * FROM big WHERE i < ? ORDER BY i', count), rows[:count])
        db.execute("UPDATE big SET t = CAST(x'ff' AS TEXT) WHERE i = 5000")
        with self.assertRaises(UnicodeDecodeError) as caught:
            db.query('SELECT i, t FROM big ORDER BY i')
        self.assertIn('column 1 (t)', str(caught.exception))
        self.assertEqual(db.query_row('SELECT count(*) FROM big'), (10000,), 'the statement read is reset')

    def test_bad_values_are_named_by_position_and_by_name(self):
        db = open_memory()
        db.execute('CREATE TABLE b (x, y)')
        cases = [
            ((1, object()), "parameter 2: cannot bind a value of type 'object'"),
            ((2**63, 1), "parameter 1: the value 9223372036854775808 of type 't' does not fit a 64-bit signed integer"),
            ((1, -2**63 - 1), 'parameter 2: the value -9223372036854775809 does not fit a 64-bit signed integer'),
            ((1, 2**64), 'parameter 2: the value 18446744073709551616 does not fit a 64-bit signed integer'),
            ((float('nan'), 1), 'parameter 1: NaN is not a value SQLite stores'),
            ((1, '\udc80'), 'parameter 2: the text is not valid UTF-8 (surrogates not allowed at 0)'),
            ((1, {1, 2}), "parameter 2: cannot bind a value of type 'set'"),
        ]
        for call in (db.execute, db.query, db.query_row):
            for params, message in cases:
                with self.subTest(call=call.__name__, params=params):
                    self.assertSqliteError(lambda: call('INSERT INTO b VALUES (?, ?)', *params),
                                           ResultCode.MISMATCH, message)
                    self.assertSqliteError(lambda: call('INSERT INTO b VALUES (?, ?)', list(params)),
                                           ResultCode.MISMATCH, message)
                    self.assertSqliteError(lambda: call('INSERT INTO b VALUES (:x, :y)', dict(zip('xy', params))),
                                           ResultCode.MISMATCH, message.replace('1:', '1 (:x):').replace('2:', '2 (:y):'))
        self.assertEqual(db.query('SELECT count(*) FROM b'), [(0,)], 'nothing is half-written')
        self.assertSqliteError(lambda: db.execute('INSERT INTO b VALUES (?, ?)', 1), ResultCode.RANGE,
                               '1 values for a statement of 2 parameters')
        # A refused value leaves nothing bound in the statement kept.
        kept = overrides._connection(db).statements['INSERT INTO b VALUES (?, ?)'][0]
        self.assertEqual(kept.get_expanded_sql(), 'INSERT INTO b VALUES (NULL, NULL)')

    def test_a_statement_is_kept_and_reused_across_calls(self):
        db = open_memory()
        db.exec('CREATE TABLE r (k INTEGER PRIMARY KEY, v TEXT)')
        for k in range(50):
            db.execute('INSERT INTO r VALUES (?, ?)', k, 'v%d' % k)
        for k in range(50):
            self.assertEqual(db.query_row('SELECT v FROM r WHERE k = ?', k)['v'], 'v%d' % k)
            self.assertEqual(db.query('SELECT v FROM r WHERE k = ?', (k,)), [('v%d' % k,)])
        statements = overrides._connection(db).statements
        self.assertEqual(sorted(statements), ['INSERT INTO r VALUES (?, ?)', 'SELECT v FROM r WHERE k = ?'])
        # A schema change gives the kept statement other columns.
        db.execute('ALTER TABLE r ADD COLUMN w DEFAULT 7')
        row = db.query_row('SELECT * FROM r WHERE k = ?', 3)
        self.assertEqual((row.keys(), tuple(row)), (['k', 'v', 'w'], (3, 'v3', 7)))
        # The cache keeps the statements used last.
        for k in range(overrides._CACHED_STATEMENTS + 5):
            db.query_row('SELECT %d' % k)
        self.assertEqual(len(statements), overrides._CACHED_STATEMENTS)
        self.assertIn('SELECT %d' % (overrides._CACHED_STATEMENTS + 4), statements)
        self.assertNotIn('SELECT 0', statements)

    def test_a_call_from_inside_a_call_compiles_its_own_statement(self):
        db = open_memory()
        sql = 'SELECT depth(?)'

        def depth(k):
            return 0 if k == 0 else db.query_row(sql, k - 1)[0] + 1

        db.create_function('depth', 1, depth)
        self.assertEqual(db.query_row(sql, 4), (4,))
        self.assertEqual(db.query(sql, 3), [(3,)])

    def test_errors_are_the_library_s_own(self):
        db = open_memory()
        db.execute('CREATE TABLE u (x UNIQUE)')
        db.execute('INSERT INTO u VALUES (1)')
        self.assertSqliteError(lambda: db.execute('INSERT INTO u VALUES (?)', 1), ResultCode.CONSTRAINT_UNIQUE,
                               'UNIQUE constraint failed: u.x')
        self.assertSqliteError(lambda: db.query_row('SELECT * FROM absent'), ResultCode.ERROR, 'no such table: absent')
        self.assertSqliteError(lambda: db.query("SELECT CASE WHEN x = 1 THEN raise(ABORT, 'stop') END FROM u"),
                               ResultCode.ERROR, 'RAISE() may only be used within a trigger-program')
        self.assertSqliteError(lambda: db.execute('SELECT 1'), ResultCode.MISUSE,
                               'execute() runs a statement for its changes and this one returns rows: '
                               'read them with query() or query_row()')
        with self.assertRaises(UnicodeDecodeError) as caught:
            db.query_row("SELECT 1, CAST(x'ff' AS TEXT) AS bad")
        self.assertIn('(column 1 (bad)): read it as a blob', str(caught.exception))
        self.assertEqual(db.query_row('SELECT x FROM u'), (1,), 'a failed call leaves its statement reset')
        self.assertEqual((db.lastrowid, db.rowcount), (1, 1))
        self.assertEqual(db.execute('UPDATE u SET x = 2 WHERE x = 5'), 0)
        self.assertEqual((db.lastrowid, db.rowcount), (1, 0))

    def test_the_connection_closed_under_an_iterator_and_between_calls(self):
        with tempfile.TemporaryDirectory() as tmp:
            db = MorvekSqlite.Database.open(os.path.join(tmp, 'c.db'), MorvekSqlite.OpenMode.READWRITE_CREATE, False)
            db.execute('CREATE TABLE c (x)')
            db.executemany('INSERT INTO c VALUES (?)', [(i,) for i in range(10)])
            rows = iter(db.prepare('SELECT x FROM c ORDER BY x'))
            self.assertEqual(next(rows), (0,))
            db.query_row('SELECT x FROM c')
            db.close()
            # The rows read ahead are there; then the closed connection says so.
            self.assertEqual(list(rows), [(i,) for i in range(1, 10)])
            for call in (db.execute, db.query, db.query_row):
                with self.subTest(call=call.__name__):
                    self.assertSqliteError(lambda: call('SELECT x FROM c WHERE x = ?', 1), ResultCode.MISUSE,
                                           'database is not open')

    def test_threads_share_one_connection_while_a_sql_function_runs(self):
        with tempfile.TemporaryDirectory() as tmp:
            db = MorvekSqlite.Database.open(os.path.join(tmp, 't.db'), MorvekSqlite.OpenMode.READWRITE_CREATE, False)
            db.execute('CREATE TABLE t (k INTEGER PRIMARY KEY, v)')
            db.executemany('INSERT INTO t VALUES (?, ?)', [(k, k * 2) for k in range(200)])
            # A function written in Python takes the GIL while the
            # connection is held: a caller that kept the GIL while waiting
            # for the connection would never get it.
            db.create_function('twice', 1, lambda v: v * 2)
            failures = []
            # Made before and dropped after the threads: a statement
            # finalized while its wrapper goes (with the GIL) waits for
            # the connection.
            statements = [db.prepare('SELECT twice(v) FROM t') for _ in range(4)]

            def work(offset):
                stmt = statements[offset // 50]
                try:
                    for k in range(200):
                        key = (k + offset) % 200
                        if db.query_row('SELECT twice(v) FROM t WHERE k = ?', key) != (key * 4,):
                            failures.append(key)
                        db.execute('UPDATE t SET v = ? WHERE k = ?', key * 2, key)
                        if len(db.query('SELECT twice(v) FROM t WHERE k < ?', 3)) != 3:
                            failures.append(key)
                        # Through introspection, which holds the
                        # connection without the GIL.
                        if key % 20 == 0:
                            stmt.reset()
                            if len(list(stmt)) != 200:
                                failures.append(key)
                except Exception as error:  # noqa: BLE001 (reported below)
                    failures.append(error)

            threads = [threading.Thread(target=work, args=(i * 50,)) for i in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(20)
                self.assertFalse(thread.is_alive(), 'a thread is stuck')
            self.assertEqual(failures, [])
            db.close()

    def test_rows_by_name_and_row_factory(self):
        db = open_memory()
        db.execute('CREATE TABLE n (id INTEGER, Name TEXT)')
        db.execute('INSERT INTO n VALUES (?, ?)', 1, 'one')
        row = db.query_row('SELECT id, Name FROM n')
        self.assertEqual((row['id'], row['name'], row[1:], row), (1, 'one', ('one',), (1, 'one')))
        self.assertIsInstance(row, MorvekSqlite.NamedRow)
        self.assertIs(type(db.query('SELECT id FROM n')[0]), tuple)
        db.row_factory = MorvekSqlite.NamedRow
        self.assertEqual(db.query('SELECT id, Name FROM n')[0]['Name'], 'one')
        db.row_factory = lambda values: dict(zip(('a', 'b'), values))
        self.assertEqual(db.query('SELECT id, Name FROM n'), [{'a': 1, 'b': 'one'}])
        self.assertEqual(db.query('SELECT id FROM n WHERE 0'), [])

    def test_nothing_is_kept_from_call_to_call(self):
        db = open_memory()
        db.execute('CREATE TABLE m (x, y)')
        payload = 'x' * 3000
        gc.collect()
        before = len(gc.get_objects())
        for k in range(2000):
            db.execute('INSERT INTO m VALUES (?, ?)', k, payload)
            db.query_row('SELECT x, y FROM m WHERE rowid = ?', k + 1)
            db.query('SELECT x FROM m WHERE rowid = ?', (k + 1,))
        gc.collect()
        self.assertLess(len(gc.get_objects()) - before, 50)


if __name__ == '__main__':
    unittest.main(verbosity=2)
