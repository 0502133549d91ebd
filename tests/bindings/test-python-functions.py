"""SQL functions, aggregates, window functions and collations written in
Python, spelled as Python's sqlite3 spells them, through the overrides."""

import os
import tempfile
import threading
import unittest

import gi

import build_tree_overrides  # noqa: E402,F401 (before MorvekSqlite's import)

gi.require_version('MorvekSqlite', '1.0')
from gi.repository import GLib, MorvekSqlite  # noqa: E402

DOMAIN = 'morvek-sqlite-sqlite-error-quark'
ResultCode = MorvekSqlite.ResultCode


def series(n):
    return 'WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < %d) SELECT i FROM s' % n


class Sum:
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


class Functions(unittest.TestCase):
    def setUp(self):
        self.db = MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, False)

    def tearDown(self):
        self.db.close()

    def value(self, sql):
        return self.db.query_row(sql).get_value(0)

    def failure(self, sql):
        with self.assertRaises(GLib.Error) as raised:
            self.db.query_row(sql)
        self.assertEqual(raised.exception.domain, DOMAIN)
        return raised.exception.code, raised.exception.message

    def test_values_in_and_out(self):
        self.db.create_function('echo', 1, lambda value: value, deterministic=True)
        self.db.create_function('kind', 1, lambda value: type(value).__name__)
        cases = [
            ('9007199254740993', 9007199254740993, 'int'),
            ('-2.5', -2.5, 'float'),
            ("'zürich'", 'zürich', 'str'),
            ("x'00ff'", b'\x00\xff', 'bytes'),
            ('NULL', None, 'NoneType'),
        ]
        for sql, expected, kind in cases:
            with self.subTest(sql=sql):
                result = self.value('SELECT echo(%s)' % sql)
                if isinstance(result, GLib.Bytes):
                    result = result.get_data()
                self.assertEqual(result, expected)
                self.assertEqual(self.value('SELECT kind(%s)' % sql), kind)

    def test_results_python_gives(self):
        cases = [
            (lambda: True, 'integer 1'),
            (lambda: 2**40, 'integer 1099511627776'),
            (lambda: -2**63, 'integer -9223372036854775808'),
            (lambda: bytearray(b'ab'), 'blob ab'),
            (lambda: memoryview(b'cd'), 'blob cd'),
            (lambda: None, None),
        ]
        for number, (func, expected) in enumerate(cases):
            with self.subTest(expected=expected):
                name = 'f%d' % number
                self.db.create_function(name, 0, func)
                self.assertEqual(self.value("SELECT typeof(%s()) || ' ' || CAST(%s() AS TEXT)" % (name, name)),
                                 expected)

    def test_unsupported_results_name_the_function_and_the_type(self):
        cases = [('as_dict', {}, 'dict'), ('as_list', [1], 'list'), ('as_func', len, 'builtin_function_or_method'),
                 ('as_set', {1}, 'set')]
        for name, result, type_name in cases:
            with self.subTest(type_name=type_name):
                self.db.create_function(name, 0, lambda result=result: result)
                self.assertEqual(self.failure('SELECT %s()' % name),
                                 (ResultCode.MISMATCH, "%s: cannot return a value of type '%s'" % (name, type_name)))
        self.db.create_function('huge', 0, lambda: 2**64)
        self.assertEqual(self.failure('SELECT huge()'),
                         (ResultCode.MISMATCH, 'huge: the value 18446744073709551616 does not fit a 64-bit signed '
                                               'integer'))

    def test_an_exception_is_named_in_the_statements_error(self):
        def rate(value):
            raise ValueError('no rate for %r' % value)

        def checked(value):
            raise GLib.Error('the price must be positive', DOMAIN, ResultCode.CONSTRAINT)

        self.db.create_function('rate', 1, rate)
        self.db.create_function('checked', 1, checked)
        self.assertEqual(self.failure("SELECT rate('eur')"), (ResultCode.ERROR, "rate: ValueError: no rate for 'eur'"))
        self.assertEqual(self.failure('SELECT checked(1)'), (ResultCode.CONSTRAINT, 'the price must be positive'))

        class Broken(Sum):
            def finalize(self):
                raise KeyError('total')

        self.db.create_aggregate('broken', 1, Broken)
        self.assertEqual(self.failure('SELECT broken(1)'), (ResultCode.ERROR, "broken: KeyError: 'total'"))

    def test_bad_registrations_fail_with_sqlites_code(self):
        for name, narg in [('f' * 256, 1), ('f', 128), ('f', -2)]:
            with self.subTest(narg=narg):
                with self.assertRaises(GLib.Error) as raised:
                    self.db.create_function(name, narg, len)
                self.assertEqual((raised.exception.code, raised.exception.message),
                                 (ResultCode.MISUSE, 'bad parameter or other API misuse'))

    def test_aggregates_and_window_functions(self):
        self.db.create_aggregate('mytotal', 1, Sum)
        self.db.create_window_function('moving', 1, Sum)
        self.db.exec('CREATE TABLE t (g, x); INSERT INTO t VALUES (1, 1), (1, 2), (2, 10), (2, 20), (2, 30)')
        self.assertEqual(self.value('SELECT group_concat(s) FROM (SELECT mytotal(x) s FROM t GROUP BY g ORDER BY g)'),
                         '3,60')
        self.assertEqual(self.value('SELECT mytotal(x) FROM t WHERE 0'), 0)
        self.assertEqual(self.value('SELECT group_concat(s) FROM (SELECT moving(x) OVER (ORDER BY g, x ROWS 1 '
                                    'PRECEDING) s FROM t)'), '1,3,12,30,50')
        self.db.create_aggregate('mytotal', 1, None)
        self.assertEqual(self.failure('SELECT mytotal(1)'), (ResultCode.ERROR, 'no such function: mytotal'))

    def test_collations(self):
        self.db.create_collation('reverse', lambda a, b: (a < b) - (a > b))
        self.db.exec("CREATE TABLE n (s); INSERT INTO n VALUES ('b'), ('a'), ('c')")
        self.assertEqual(self.value("SELECT group_concat(s, '') FROM (SELECT s FROM n ORDER BY s COLLATE reverse)"),
                         'cba')
        # An exception or a comparison with no order sorts, never crashes.
        self.db.create_collation('broken', lambda a, b: 1 // 0)
        self.assertEqual(self.value('SELECT count(*) FROM (SELECT s FROM n ORDER BY s COLLATE broken)'), 3)
        self.db.create_collation('reverse', None)
        self.assertEqual(self.failure('SELECT s FROM n ORDER BY s COLLATE reverse'),
                         (ResultCode.ERROR_MISSING_COLLSEQ, 'no such collation sequence: reverse'))

    def test_removing_a_function_a_running_statement_uses(self):
        self.db.create_function('echo', 1, lambda value: value)
        statement = self.db.prepare('SELECT echo(i) FROM (%s)' % series(3))
        statement.step()
        with self.assertRaises(GLib.Error) as raised:
            self.db.create_function('echo', 1, None)
        self.assertEqual(raised.exception.code, ResultCode.BUSY)
        statement.step()
        self.assertEqual(statement.column_int64(0), 2)
        statement.reset()
        self.db.create_function('echo', 1, None)
        statement.close()

    def test_the_native_set(self):
        self.db.add_native_functions()
        self.db.exec("CREATE TABLE f (name); INSERT INTO f VALUES ('file10'), ('file2'), ('File1'); "
                     'CREATE INDEX f_natural ON f (name COLLATE natural_order)')
        self.assertEqual(self.value("SELECT group_concat(name, ' ') FROM (SELECT name FROM f ORDER BY name "
                                    'COLLATE natural_order)'), 'File1 file2 file10')
        self.assertEqual(self.value("SELECT 'ÄPFEL' = 'äpfel' COLLATE casefold"), 1)
        self.assertEqual(self.value("SELECT 'report-2024.pdf' REGEXP '^report-\\d+\\.pdf$'"), 1)


class Paths(unittest.TestCase):
    def test_the_path_the_build_gives(self):
        import gi.overrides.MorvekSqlite as overrides
        native = os.environ.get('MORVEK_SQLITE_NATIVE_FUNCTIONS') == '1'
        self.assertEqual(overrides._morveksqlite is not None, native)


class Threads(unittest.TestCase):
    """A Python function runs wherever SQLite calls it, the worker
    included: PyGObject takes the GIL."""

    def test_a_function_runs_on_the_worker_for_an_async_query(self):
        with tempfile.TemporaryDirectory() as directory:
            db = MorvekSqlite.Database.open(os.path.join(directory, 'threads.db'),
                                            MorvekSqlite.OpenMode.READWRITE_CREATE, False)
            threads = set()

            def twice(value):
                threads.add(threading.get_ident())
                return value * 2

            db.create_function('twice', 1, twice)
            loop = GLib.MainLoop()
            outcome = []

            def done(db, result):
                try:
                    outcome.append(db.query_finish(result))
                except GLib.Error as error:
                    outcome.append(error)
                loop.quit()

            def give_up():
                outcome.append('timed out')
                loop.quit()
                return GLib.SOURCE_REMOVE

            db.query_async('SELECT sum(twice(i)) FROM (%s)' % series(1000), None, None, done)
            guard = GLib.timeout_add_seconds(20, give_up)
            loop.run()
            GLib.source_remove(guard)
            batch = outcome[0]
            self.assertIsInstance(batch, MorvekSqlite.RowBatch)
            self.assertEqual(list(batch.get_int64_column(0)), [1001000])
            self.assertEqual(len(threads), 1)
            self.assertNotIn(threading.get_ident(), threads)
            db.close()


if __name__ == '__main__':
    unittest.main()
