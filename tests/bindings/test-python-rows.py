"""Rows, values and result codes through PyGObject with the library's
Python overrides, as a Python program uses them."""

import datetime
import enum
import gc
import os
import tempfile
import unittest

import gi

import build_tree_overrides  # noqa: E402,F401 (before MorvekSqlite's import)

gi.require_version('MorvekSqlite', '1.0')
from gi.repository import GLib, MorvekSqlite  # noqa: E402

ResultCode = MorvekSqlite.ResultCode
QUARK = MorvekSqlite.sqlite_error_quark()
BIG = 2**53 + 1
ROWS = [
    (1, 'apple', 0.5, None, b'\x00\x01'),
    (BIG, 'grüße ✓', -2.25, 'note', b''),
    (-2**63, '', 1e300, None, bytes(range(256))),
]


def open_memory():
    return MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, False)


def filled():
    db = open_memory()
    db.exec('CREATE TABLE t (i INTEGER, s TEXT UNIQUE, r REAL, n TEXT, b BLOB)')
    db.executemany('INSERT INTO t VALUES (?, ?, ?, ?, ?)', ROWS)
    return db


def statement_first_value(db, sql):
    stmt = db.prepare(sql)
    stmt.next()
    return stmt.column_value(0)


class Overrides(unittest.TestCase):
    def assertSqliteError(self, call, code, message):
        with self.assertRaises(GLib.Error) as caught:
            call()
        error = caught.exception
        self.assertTrue(error.matches(QUARK, code), (error.code, error.message))
        self.assertEqual(error.message, message)

    def test_the_overrides_are_the_ones_in_this_tree(self):
        self.assertEqual(MorvekSqlite.Database.__module__, 'gi.overrides.MorvekSqlite')
        self.assertTrue(hasattr(MorvekSqlite.Database, 'executemany'))

    def test_rows_come_back_as_tuples_exactly(self):
        db = filled()
        self.assertEqual(db.query('SELECT * FROM t ORDER BY rowid'), ROWS)
        stmt = db.prepare('SELECT * FROM t ORDER BY rowid')
        self.assertEqual(list(stmt), ROWS)
        self.assertEqual(list(stmt), [], 'a statement run to its end stays there')
        stmt.reset()
        self.assertEqual(list(stmt), ROWS, 'until it is reset')
        self.assertEqual(db.query('SELECT * FROM t WHERE 0'), [])

    def test_iteration_crosses_batch_boundaries(self):
        db = open_memory()
        db.exec('CREATE TABLE seq (x INTEGER, label TEXT)')
        count = MorvekSqlite.__dict__.get('FETCH_ROWS', 4096) * 2 + 3
        db.executemany('INSERT INTO seq VALUES (?, ?)', ((i, str(i)) for i in range(count)))
        rows = list(db.prepare('SELECT x, label FROM seq ORDER BY x'))
        self.assertEqual(len(rows), count)
        self.assertEqual(rows[-1], (count - 1, str(count - 1)))

    def test_mixed_columns_read_value_by_value(self):
        db = open_memory()
        rows = [(7,), (2.5,), ('seven',), (b'\x07',), (None,), (BIG,)]
        db.exec('CREATE TABLE m (v)')
        self.assertEqual(db.executemany('INSERT INTO m VALUES (?)', rows), 6)
        self.assertEqual(db.query('SELECT v FROM m ORDER BY rowid'), rows)
        self.assertEqual(db.query('SELECT typeof(v) FROM m ORDER BY rowid'),
                         [('integer',), ('real',), ('text',), ('blob',), ('null',), ('integer',)])

    def test_parameters_by_position_by_name_and_as_a_tuple(self):
        db = filled()
        self.assertEqual(db.query('SELECT s FROM t WHERE i = ?', BIG), [('grüße ✓',)])
        self.assertEqual(db.query('SELECT s FROM t WHERE i = ? AND r < ?', (1, 1.0)), [('apple',)])
        self.assertEqual(db.query('SELECT s FROM t WHERE i = :i', {'i': -2**63}), [('',)])
        self.assertEqual(db.query('SELECT :b = b FROM t WHERE i = 1', {':b': b'\x00\x01'}), [(1,)])
        self.assertEqual(db.query('SELECT ? IS NULL, ?, ?', None, True, bytearray(b'z')), [(1, 1, b'z')])
        self.assertEqual(db.execute('UPDATE t SET n = ? WHERE n IS NULL', 'filled'), 2)

    def test_subclasses_of_int_float_and_str_bind_as_their_values(self):
        class Colour(str, enum.Enum):
            RED = 'red'

        class Level(enum.IntEnum):
            HIGH = 3

        class Ratio(float):
            pass

        db = open_memory()
        self.assertEqual(db.query('SELECT ?, ?, ?, ?', ResultCode.CONSTRAINT, Level.HIGH, Colour.RED, Ratio(0.5)),
                         [(19, 3, 'red', 0.5)])
        self.assertEqual(db.query_row('SELECT :level, :colour', {'level': Level.HIGH, 'colour': Colour.RED}),
                         db.query_row('SELECT 3 AS ":level", \'red\' AS ":colour"'))

    def test_query_row_is_indexed_by_number_and_name(self):
        db = filled()
        row = db.query_row('SELECT i AS id, s, b FROM t WHERE i = ?', BIG)
        self.assertEqual((row[0], row['s'], row[-1], len(row)), (BIG, 'grüße ✓', b'', 3))
        self.assertEqual(row.keys(), ['id', 's', 'b'])
        self.assertEqual(tuple(row), (BIG, 'grüße ✓', b''))
        self.assertEqual(row.get_blob(2), b'')
        self.assertIsNone(db.query_row('SELECT 1 WHERE 0'))
        with self.assertRaises(IndexError):
            row['absent']

    def test_bad_parameters_name_the_parameter_and_the_type(self):
        db = filled()
        cases = [
            (((['a'],),), ResultCode.MISMATCH, "parameter 1: cannot bind a value of type 'list'"),
            ((2**63,), ResultCode.MISMATCH,
             "parameter 1: the value 9223372036854775808 of type 't' does not fit a 64-bit signed integer"),
            ((2**64,), ResultCode.MISMATCH, 'parameter 1: the value 18446744073709551616 does not fit a 64-bit signed integer'),
            ((1, 2), ResultCode.RANGE, '2 values for a statement of 1 parameters'),
            ((), ResultCode.RANGE, '0 values for a statement of 1 parameters'),
            (({'x': 1},), ResultCode.RANGE, "no parameter is named 'x'"),
        ]
        for params, code, message in cases:
            with self.subTest(params=params):
                self.assertSqliteError(lambda: db.query('SELECT ?', *params), code, message)
        self.assertSqliteError(lambda: db.execute('SELECT :a, :b', {'a': 1}), ResultCode.RANGE,
                               'parameter 2 (:b) has no value')
        self.assertSqliteError(lambda: db.execute('SELECT ?', GLib.Variant('(a{ss})', ({'k': 'v'},))),
                               ResultCode.MISMATCH, "parameter 1: cannot bind a value of type 'a{ss}'")

    def test_a_unique_violation_matches_by_name_and_undoes_the_batch(self):
        db = filled()
        with self.assertRaises(GLib.Error) as caught:
            db.executemany('INSERT INTO t (s) VALUES (?)', [('new',), ('apple',)])
        self.assertTrue(caught.exception.matches(MorvekSqlite.sqlite_error_quark(), ResultCode.CONSTRAINT_UNIQUE))
        self.assertEqual(ResultCode.get_name(caught.exception.code), 'SQLITE_CONSTRAINT_UNIQUE')
        self.assertEqual(ResultCode.get_primary(caught.exception.code), ResultCode.CONSTRAINT)
        self.assertEqual(db.query("SELECT count(*) FROM t WHERE s = 'new'"), [(0,)])
        # Mixed columns take the row-by-row path, all or nothing as well.
        with self.assertRaises(GLib.Error):
            db.executemany('INSERT INTO t (s, i) VALUES (?, ?)', [('x', 1), ('apple', 'two')])
        self.assertEqual(db.query("SELECT count(*) FROM t WHERE s = 'x'"), [(0,)])

    def test_executemany_takes_every_row_shape_in_every_path(self):
        db = open_memory()
        db.exec('CREATE TABLE p (name, score)')
        # Rows of one class per column go as one batch; a column that mixes
        # classes goes row by row. Each case: SQL, rows, what is stored.
        cases = {
            'tuples': ('(?, ?)', [('a', 1), ('b', 2)], [('a', 1), ('b', 2)]),
            'lists, mixed': ('(?, ?)', [['a', 1], ['b', 2.5]], [('a', 1), ('b', 2.5)]),
            'mappings': ('(:name, :score)', [{'name': 'a', 'score': 1}, {'score': 2, ':name': 'b'}],
                         [('a', 1), ('b', 2)]),
            'mappings, mixed': ('(@name, $score)', [{'name': 'a', 'score': 1}, {'$score': 'two', 'name': 'b'}],
                                [('a', 1), ('b', 'two')]),
            'mappings and tuples': ('(:name, :score)', [{'score': 1, 'name': 'a'}, ('b', 2)], [('a', 1), ('b', 2)]),
            'parameter sets': ('(:name, :score)',
                               [GLib.Variant('(sx)', ('a', 1)),
                                GLib.Variant('a{sv}', {'name': GLib.Variant('s', 'b'), 'score': GLib.Variant('d', 2.5)})],
                               [('a', 1), ('b', 2.5)]),
        }
        runs = {
            'db.executemany': lambda sql, rows: db.executemany(sql, iter(rows)),
            'execute_batch': lambda sql, rows: db.prepare(sql).execute_batch(rows),
        }
        for shape, (values, rows, stored) in cases.items():
            for run_name, run in runs.items():
                with self.subTest(shape=shape, run=run_name):
                    db.exec('DELETE FROM p')
                    self.assertEqual(run('INSERT INTO p VALUES ' + values, rows), 2)
                    self.assertEqual(db.query('SELECT * FROM p ORDER BY rowid'), stored)

    def test_executemany_refuses_a_row_before_anything_is_written(self):
        db = open_memory()
        db.exec('CREATE TABLE p (name, score)')
        sql = 'INSERT INTO p VALUES (:name, :score)'
        cases = [
            ([{'name': 'a', 'score': 1}, {'name': 'b'}], ResultCode.RANGE, 'row 2: parameter 2 (:score) has no value'),
            ([{'name': 'a', 'score': 1}, {'name': 'b', 'score': 2.5, 'extra': 0}], ResultCode.RANGE,
             "row 2: no parameter is named 'extra'"),
            ([('a', 1), ('b',)], ResultCode.RANGE, 'row 2: 1 values for a statement of 2 parameters'),
            ([('a', 1), 7], ResultCode.MISMATCH,
             "row 2: parameters are a tuple, a list or a mapping, not a value of type 'int'"),
            ([('a', 1), ('b', ['x'])], ResultCode.MISMATCH, "parameter 2 (:score): cannot bind a value of type 'list'"),
        ]
        for rows, code, message in cases:
            for run in (lambda: db.executemany(sql, rows), lambda: db.prepare(sql).execute_batch(rows)):
                with self.subTest(rows=rows):
                    self.assertSqliteError(run, code, message)
                    self.assertEqual(db.query('SELECT count(*) FROM p'), [(0,)])

    def test_rows_bound_one_by_one_report_their_own_error_and_changes(self):
        db = open_memory()
        db.exec('CREATE TABLE u (x UNIQUE ON CONFLICT ROLLBACK, y)')
        self.assertEqual(db.executemany('INSERT INTO u VALUES (?, ?)', [(1, 'one'), (2, 2.5), (3, b'3')]), 3)
        with self.assertRaises(GLib.Error) as caught:
            db.executemany('INSERT INTO u VALUES (?, ?)', [(4, 'four'), (1, 1.5)])
        self.assertEqual((caught.exception.code, caught.exception.message),
                         (ResultCode.CONSTRAINT_UNIQUE, 'UNIQUE constraint failed: u.x'))
        self.assertEqual(db.query('SELECT count(*) FROM u'), [(3,)])
        self.assertFalse(db.props.in_transaction)
        # A statement that changes nothing counts nothing, whatever ran before.
        self.assertEqual(db.executemany('SELECT ?', [(1,), ('a',)]), 0)
        self.assertEqual(db.executemany('UPDATE u SET y = ? WHERE x = ?', [(0, 1), ('z', 9), (b'', 2)]), 2)

    def test_readers_of_one_statement_share_one_position(self):
        db = open_memory()
        sql = 'WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 5) SELECT v FROM n'
        stmt = db.prepare(sql)
        self.assertEqual(next(iter(stmt)), (1,))
        self.assertEqual(stmt.fetchall(), [(2,), (3,), (4,), (5,)])
        self.assertEqual(stmt.fetchall(), [])
        self.assertEqual(stmt.fetch(2).get_n_rows(), 0, 'the end stays the end')
        self.assertFalse(stmt.next())
        stmt.reset()
        rows = iter(stmt)
        self.assertEqual([next(rows), next(rows)], [(1,), (2,)])
        self.assertTrue(stmt.next())
        self.assertEqual((stmt.column_value(0), stmt.column_int64(0), stmt.get_row()[0]), (3, 3, 3))
        self.assertEqual(stmt.fetch(1).rows(), [(4,)])
        self.assertEqual(stmt.fetchone(), (5,))
        self.assertIsNone(stmt.fetchone())
        self.assertEqual(list(rows), [])
        stmt.reset()
        self.assertTrue(stmt.next())
        self.assertEqual(list(stmt), [(2,), (3,), (4,), (5,)])
        # Batch by batch, a loop that waits for an empty batch ends.
        stmt.reset()
        sizes = []
        while True:
            batch = stmt.fetch(2)
            sizes.append(batch.get_n_rows())
            if not sizes[-1] or len(sizes) > 5:
                break
        self.assertEqual(sizes, [2, 2, 1, 0])
        with_parameter = db.prepare('SELECT ? + 1')
        with_parameter.bind_values(1)
        self.assertEqual(list(with_parameter), [(2,)])
        with_parameter.bind_values(2)
        self.assertEqual(list(with_parameter), [(3,)], 'new bindings run it again')

    def test_text_that_is_not_utf8_raises_in_every_reader(self):
        db = open_memory()
        db.exec("CREATE TABLE bad (t TEXT); INSERT INTO bad VALUES ('fine'), (CAST(x'c328' AS TEXT))")
        sql = 'SELECT t AS word FROM bad ORDER BY rowid'

        def statement_value():
            stmt = db.prepare(sql + ' DESC')
            stmt.next()
            return stmt.column_value(0)

        readers = {
            'db.query': lambda: db.query(sql),
            'iteration': lambda: list(db.prepare(sql)),
            'query_row': lambda: db.query_row(sql + ' DESC')[0],
            'get_text_column': lambda: db.prepare(sql).fetch(0).get_text_column(0),
            'column_value': statement_value,
            'mixed column': lambda: db.query("SELECT 1 UNION ALL SELECT CAST(x'c328' AS TEXT)"),
        }
        for name, read in readers.items():
            with self.subTest(reader=name):
                with self.assertRaises(UnicodeDecodeError) as caught:
                    read()
                self.assertIn('column 0', str(caught.exception))
        self.assertEqual(db.query('SELECT CAST(t AS BLOB) FROM bad ORDER BY rowid'), [(b'fine',), (b'\xc3(',)])

    def test_text_keeps_its_nul_bytes_both_ways(self):
        db = open_memory()
        db.exec('CREATE TABLE z (t TEXT, n INTEGER)')
        text = 'a\x00b ✓'
        db.execute('INSERT INTO z VALUES (?, 1)', text)
        db.execute('INSERT INTO z VALUES (:t, 2)', {'t': text})
        db.executemany('INSERT INTO z VALUES (?, ?)', [(text, 3), (None, 4)])
        db.executemany('INSERT INTO z VALUES (?, ?)', [(text, 5), (b'x', 6)])
        stmt = db.prepare('INSERT INTO z VALUES (?, 7)')
        stmt.bind_values(text)
        stmt.step()
        expected = 'a' + '\x00' + 'b ✓'
        self.assertEqual(db.query("SELECT n FROM z WHERE hex(t) = hex(CAST(? AS BLOB)) ORDER BY n",
                                  expected.encode()), [(1,), (2,), (3,), (5,), (7,)])
        read = "SELECT 'a' || char(0) || 'b ✓', 'x' UNION ALL SELECT NULL, 1"
        self.assertEqual(db.query(read), [(expected, 'x'), (None, 1)])
        self.assertEqual(list(db.prepare(read)), [(expected, 'x'), (None, 1)])
        self.assertEqual(db.prepare(read).fetch(0).get_text_column(0), [expected, None])
        self.assertEqual(statement_first_value(db, read), expected)
        # A fetched batch binds its texts whole.
        fetched = db.prepare('SELECT t FROM z WHERE n = 1').fetch(0)
        self.assertEqual(db.prepare('INSERT INTO z VALUES (?, 8)').execute_batch(fetched), 1)
        self.assertEqual(db.query('SELECT n FROM z WHERE t = ? AND n IN (1, 8)', expected), [(1,), (8,)])

    def test_rows_by_name_from_every_reader(self):
        db = filled()
        row = db.query_row('SELECT i AS id, s AS Name, b FROM t WHERE i = 1')
        self.assertIsInstance(row, MorvekSqlite.NamedRow)
        self.assertEqual((row[0], row[-1], row[1:], row['Name'], row['name'], row['id']),
                         (1, b'\x00\x01', ('apple', b'\x00\x01'), 'apple', 'apple', 1))
        self.assertEqual(row, (1, 'apple', b'\x00\x01'))
        self.assertEqual(row.keys(), ['id', 'Name', 'b'])
        self.assertEqual(repr(row), "<MorvekSqlite.NamedRow (1, 'apple', b'\\x00\\x01')>")
        with self.assertRaises(IndexError):
            row['absent']
        sql = 'SELECT i AS id, s FROM t ORDER BY rowid LIMIT 2'
        self.assertIs(type(db.query(sql)[0]), tuple, 'tuples unless told otherwise')
        db.row_factory = MorvekSqlite.NamedRow
        readers = {
            'query': lambda: db.query(sql),
            'iteration': lambda: list(db.prepare(sql)),
            'fetchall': lambda: db.prepare(sql).fetchall(),
            'query of many rows': lambda: db.query('SELECT value AS id, 0 AS s FROM json_each(?)', str(list(range(20)))),
        }
        for name, read in readers.items():
            with self.subTest(reader=name):
                rows = read()
                self.assertEqual([(r['id'], r.keys()) for r in rows][:1], [(rows[0][0], ['id', 's'])])
                self.assertIsInstance(rows[-1], MorvekSqlite.NamedRow)

    def test_the_columns_of_a_result(self):
        db = filled()
        self.assertEqual(db.columns('SELECT i, s AS name, i + 1 FROM t'),
                         [('i', 'INTEGER'), ('name', 'TEXT'), ('i + 1', None)])
        self.assertEqual(db.prepare('SELECT b FROM t').columns(), [('b', 'BLOB')])

    def test_lastrowid_and_rowcount_come_from_the_call_that_made_them(self):
        db = filled()
        self.assertEqual((db.lastrowid, db.rowcount), (None, 3), 'executemany counted its rows')
        self.assertEqual(db.execute('INSERT INTO t (s) VALUES (?)', 'new'), 1)
        self.assertEqual((db.lastrowid, db.rowcount), (4, 1))
        self.assertEqual(db.execute('UPDATE t SET n = ? WHERE i < ?', 'small', 10), 2)
        self.assertEqual((db.lastrowid, db.rowcount), (4, 2))
        # Changes made outside these calls do not touch them.
        db.exec("INSERT INTO t (s) VALUES ('elsewhere')")
        self.assertEqual((db.lastrowid, db.props.last_insert_rowid), (4, 5))

    def test_dates_bind_as_iso_8601_text(self):
        db = open_memory()
        day = datetime.date(2026, 12, 29)
        moment = datetime.datetime(2026, 12, 29, 23, 5, 7, 250000)
        zoned = datetime.datetime(2026, 12, 29, 23, 5, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))
        self.assertEqual(db.query_row('SELECT ?, ?, ?', day, moment, zoned),
                         ('2026-12-29', '2026-12-29 23:05:07.250000', '2026-12-29 23:05:00+02:00'))
        self.assertEqual(db.query_row("SELECT date(?, '+3 days'), strftime('%H:%M:%f', ?), datetime(?)",
                                      day, moment, zoned),
                         ('2027-01-01', '23:05:07.250', '2026-12-29 21:05:00'))
        db.exec('CREATE TABLE d (at TEXT)')
        self.assertEqual(db.executemany('INSERT INTO d VALUES (?)', [(day,), (None,), (moment,)]), 3)
        self.assertEqual(db.executemany('INSERT INTO d VALUES (?)', [(day,), (1,)]), 2)
        self.assertEqual(db.query('SELECT at FROM d ORDER BY rowid'),
                         [('2026-12-29',), (None,), ('2026-12-29 23:05:07.250000',), ('2026-12-29',), ('1',)],
                         'no conversion back: text, as stored')

    def test_bad_input_is_refused_naming_the_parameter_and_nothing_is_written(self):
        class Blob(bytes):
            pass

        db = open_memory()
        db.exec('CREATE TABLE v (a, b)')
        refused = [
            ((2**64, 1), ResultCode.MISMATCH, 'parameter 1: the value 18446744073709551616 does not fit a 64-bit '
                                              'signed integer'),
            ((-2**63 - 1, 1), ResultCode.MISMATCH, 'parameter 1: the value -9223372036854775809 does not fit a 64-bit '
                                                   'signed integer'),
            ((1, float('nan')), ResultCode.MISMATCH, 'parameter 2: NaN is not a value SQLite stores'),
            ((1, object()), ResultCode.MISMATCH, "parameter 2: cannot bind a value of type 'object'"),
            ((1, '\udc80'), ResultCode.MISMATCH,
             'parameter 2: the text is not valid UTF-8 (surrogates not allowed at 0)'),
            ((1, (x for x in ())), ResultCode.MISMATCH, "parameter 2: cannot bind a value of type 'generator'"),
            ((1,), ResultCode.RANGE, '1 values for a statement of 2 parameters'),
        ]
        for values, code, message in refused:
            with self.subTest(values=values):
                self.assertSqliteError(lambda: db.execute('INSERT INTO v VALUES (?, ?)', *values), code, message)
                self.assertSqliteError(lambda: db.executemany('INSERT INTO v VALUES (?, ?)', [(0, 0), values]),
                                       code, message if code != ResultCode.RANGE else 'row 2: ' + message)
                self.assertEqual(db.query('SELECT count(*) FROM v'), [(0,)], 'nothing half-written')
        self.assertSqliteError(lambda: db.query('SELECT ?', (x for x in [1])), ResultCode.MISMATCH,
                               "parameter 1: cannot bind a value of type 'generator'")
        # None wherever a value may be; subclasses bind as their values.
        self.assertEqual(db.execute('INSERT INTO v VALUES (?, ?)', None, Blob(b'z')), 1)
        self.assertEqual(db.execute('INSERT INTO v VALUES (:a, :b)', {'a': None, 'b': None}), 1)
        self.assertEqual(db.executemany('INSERT INTO v VALUES (?, ?)', [(None, None), (True, Blob(b''))]), 2)
        self.assertEqual(db.query('SELECT a, b FROM v ORDER BY rowid'),
                         [(None, b'z'), (None, None), (None, None), (1, b'')])

    def test_execute_refuses_a_select_whose_rows_it_would_lose(self):
        db = filled()
        message = 'execute() runs a statement for its changes and this one returns rows: read them with query() or ' \
            'query_row()'
        for sql in ('SELECT s FROM t', '  select 1', 'VALUES (1)'):
            with self.subTest(sql=sql):
                self.assertSqliteError(lambda: db.execute(sql), ResultCode.MISUSE, message)
        self.assertEqual(db.execute('PRAGMA user_version = 3'), 0)
        self.assertEqual(db.execute("INSERT INTO t (s) VALUES ('r') RETURNING rowid"), 1)
        self.assertEqual(db.execute('WITH x(v) AS (SELECT 9) INSERT INTO t (i) SELECT v FROM x'), 1)

    def test_batches_read_column_by_column(self):
        db = filled()
        batch = db.prepare('SELECT i, s, n, b FROM t ORDER BY rowid').fetch(10)
        self.assertEqual(batch.get_column_names(), ['i', 's', 'n', 'b'])
        self.assertEqual(batch.get_int64_column(0), [1, BIG, -2**63])
        self.assertEqual(batch.get_text_column(2), [None, 'note', None])
        self.assertEqual(batch.get_null_mask(2), b'\x01\x00\x01')
        self.assertEqual(batch.get_blob_offsets(3), [0, 2, 2, 258])
        exact = batch.get_int64_column_bytes(0).get_data()
        self.assertEqual(int.from_bytes(exact[8:16], 'little', signed=True), BIG)
        self.assertEqual(batch.rows(), [r[:2] + r[3:] for r in ROWS])
        self.assertSqliteError(lambda: batch.get_int64_column(4), ResultCode.RANGE,
                               'column 4 is out of range: there are 4 columns')
        self.assertSqliteError(lambda: batch.get_row(3), ResultCode.RANGE, 'row 3 is out of range: there are 3 rows')
        built = MorvekSqlite.RowBatch.from_rows([(1, 'a'), (None, None)])
        self.assertEqual(built.rows(), [(1, 'a'), (None, None)])

    def test_statement_values_and_blobs_are_plain_python(self):
        db = filled()
        stmt = db.prepare('SELECT ?1, ?2, ?3')
        stmt.bind_values(b'\xff', None, 'x')
        self.assertTrue(stmt.next())
        self.assertEqual([stmt.column_value(i) for i in range(3)], [b'\xff', None, 'x'])
        self.assertEqual(stmt.column_index('?3'), 2)
        self.assertEqual(stmt.get_row()[0], b'\xff')
        self.assertFalse(stmt.next())
        stmt.reset()
        stmt.bind_blob(1, b'ab')
        self.assertTrue(stmt.next())
        self.assertEqual(stmt.column_blob(0), b'ab')
        self.assertSqliteError(lambda: stmt.column_value(3), ResultCode.RANGE,
                               'column 3 is out of range: there are 3 columns')
        stmt.close()
        self.assertSqliteError(stmt.next, ResultCode.MISUSE, 'statement is finalized')

    def test_a_connection_dropped_without_close_goes_at_once(self):
        gc.disable()
        try:
            db = open_memory()
            finalized = []
            db.weak_ref(lambda *args: finalized.append(True))
            db.execute('CREATE TABLE k (x)')
            db.query_row('SELECT 1')
            db.row_factory = MorvekSqlite.NamedRow
            self.assertEqual(db.query('SELECT x FROM k'), [])
            del db
            self.assertEqual(finalized, [True], 'the statements the overrides keep do not keep it')
        finally:
            gc.enable()

    def test_with_closes_the_connection_and_its_cache(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, 'w.db')
            with MorvekSqlite.Database.open(path, MorvekSqlite.OpenMode.READWRITE_CREATE, False) as db:
                db.execute('CREATE TABLE w (x)')
                db.execute('INSERT INTO w VALUES (?)', 1)
            self.assertFalse(db.props.is_open)
            self.assertSqliteError(lambda: db.execute('SELECT 1'), ResultCode.MISUSE, 'database is not open')
            with MorvekSqlite.Database.open(path, MorvekSqlite.OpenMode.READONLY, False) as again:
                self.assertEqual(again.query('SELECT x FROM w'), [(1,)])


if __name__ == '__main__':
    unittest.main(verbosity=2)
