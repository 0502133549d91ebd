"""Rows, values and result codes through PyGObject with the library's
Python overrides, as a Python program uses them."""

import enum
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
        self.assertEqual(list(stmt), ROWS, 'a statement run to its end runs again')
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
