"""The library through PyGObject, as a Python program sees it."""

import os
import tempfile
import unittest

import gi

import build_tree_overrides  # noqa: E402,F401 (before MorvekSqlite's import)

gi.require_version('MorvekSqlite', '1.0')
from gi.repository import GLib, MorvekSqlite  # noqa: E402

DOMAIN = 'morvek-sqlite-sqlite-error-quark'
SQLITE_MISUSE = 21
SQLITE_READONLY = 8
SQLITE_CONSTRAINT_UNIQUE = 2067

OpenMode = MorvekSqlite.OpenMode
StepResult = MorvekSqlite.StepResult
ColumnType = MorvekSqlite.ColumnType


def open_memory():
    return MorvekSqlite.Database.open(':memory:', OpenMode.READWRITE_CREATE, False)


class Bindings(unittest.TestCase):
    def assertSqliteError(self, call, code, message):
        with self.assertRaises(GLib.Error) as caught:
            call()
        error = caught.exception
        self.assertEqual((error.domain, error.code, error.message), (DOMAIN, code, message))
        self.assertTrue(error.matches(MorvekSqlite.SqliteError.quark(), code))

    def test_file_database_outlives_its_connection(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, 'fruit.db')
            db = MorvekSqlite.Database.open(path, OpenMode.READWRITE_CREATE, False)
            db.exec('CREATE TABLE fruit (name TEXT); INSERT INTO fruit VALUES (\'apple\'), (\'pear\');')
            db.close()
            self.assertFalse(db.props.is_open)

            reader = MorvekSqlite.Database.open(path, OpenMode.READONLY, False)
            count = reader.prepare('SELECT count(*) FROM fruit')
            self.assertEqual(count.step(), StepResult.ROW)
            self.assertEqual(count.column_int64(0), 2)
            self.assertSqliteError(lambda: reader.exec("INSERT INTO fruit VALUES ('fig')"),
                                   SQLITE_READONLY, 'attempt to write a readonly database')

    def test_every_kind_binds_and_reads_back(self):
        db = open_memory()
        db.exec('CREATE TABLE v (n ANY, i INTEGER, f REAL, t TEXT, b BLOB)')
        insert = db.prepare('INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5)')
        insert.bind_null(1)
        insert.bind_int64(2, 2**62 + 1)
        insert.bind_double(3, 0.25)
        insert.bind_text(4, 'grüße')
        insert.bind_blob(5, GLib.Bytes.new(b'\x00\xffab'))
        self.assertEqual(insert.step(), StepResult.DONE)
        self.assertEqual(db.props.last_insert_rowid, 1)
        self.assertEqual(db.get_property('changes'), 1)

        query = db.prepare('SELECT * FROM v')
        self.assertEqual(query.step(), StepResult.ROW)
        self.assertEqual([query.column_name(i) for i in range(5)], ['n', 'i', 'f', 't', 'b'])
        self.assertEqual([query.column_decltype(i) for i in range(5)], ['ANY', 'INTEGER', 'REAL', 'TEXT', 'BLOB'])
        self.assertEqual([query.column_type(i) for i in range(5)],
                         [ColumnType.NULL, ColumnType.INTEGER, ColumnType.FLOAT, ColumnType.TEXT, ColumnType.BLOB])
        self.assertIsNone(query.column_text(0))
        self.assertEqual(query.column_blob(0).get_data(), b'')
        self.assertEqual(query.column_int64(1), 2**62 + 1)
        self.assertEqual(query.column_double(2), 0.25)
        self.assertEqual(query.column_text(3), 'grüße')
        self.assertEqual(query.column_blob(4).get_data(), b'\x00\xffab')
        self.assertEqual(query.step(), StepResult.DONE)

    def test_unique_violation_is_a_glib_error_and_leaves_the_objects_usable(self):
        db = open_memory()
        db.exec("CREATE TABLE u (name TEXT UNIQUE); INSERT INTO u VALUES ('a')")
        insert = db.prepare('INSERT INTO u VALUES (?1)')
        insert.bind_text(1, 'a')
        self.assertSqliteError(insert.step, SQLITE_CONSTRAINT_UNIQUE, 'UNIQUE constraint failed: u.name')

        insert.reset()
        insert.bind_text(1, 'b')
        self.assertEqual(insert.step(), StepResult.DONE)
        self.assertEqual(db.props.last_insert_rowid, 2)

    def test_plumbing_for_c_callers_is_hidden(self):
        # Registry, error and construction helpers that only C code can use
        # correctly; a connection comes from open() alone.
        hidden = {
            MorvekSqlite.Database: ['new', 'construct', 'register', 'unregister', 'make_error'],
            MorvekSqlite.Statement: ['new', 'construct'],
        }
        for cls, names in hidden.items():
            for name in names:
                self.assertNotIn(name, vars(cls), f'{cls.__name__}.{name}')
        self.assertTrue(callable(MorvekSqlite.Database.open))

    def test_properties_read_by_name_and_as_attributes(self):
        db = open_memory()
        stmt = db.prepare('SELECT :a + ?2 AS total')
        stmt.bind_int64(1, 40)
        stmt.bind_int64(2, 2)
        cases = [
            (stmt, 'is-valid', True),
            (stmt, 'column-count', 1),
            (stmt, 'bind-parameter-count', 2),
            (stmt, 'sql', 'SELECT :a + ?2 AS total'),
            (stmt, 'expanded-sql', 'SELECT 40 + 2 AS total'),
            (db, 'is-open', True),
            (db, 'in-transaction', False),
            (db, 'changes', 0),
            (db, 'last-insert-rowid', 0),
        ]
        for obj, name, expected in cases:
            with self.subTest(name=name):
                self.assertEqual(obj.get_property(name), expected)
                self.assertEqual(getattr(obj.props, name.replace('-', '_')), expected)
        self.assertEqual((stmt.bind_parameter_name(1), stmt.bind_parameter_index(':a')), (':a', 1))
        self.assertEqual(stmt.step(), StepResult.ROW)
        self.assertEqual((stmt.column_name(0), stmt.column_int64(0)), ('total', 42))
        db.exec('BEGIN')
        self.assertTrue(db.props.in_transaction)

    def test_closing_the_connection_releases_its_statements(self):
        db = open_memory()
        stmt = db.prepare('SELECT 1')
        db.close()
        self.assertEqual((stmt.props.is_valid, stmt.props.column_count, stmt.props.sql), (False, 0, None))
        for call in (stmt.step, lambda: stmt.bind_int64(1, 1), lambda: stmt.column_int64(0)):
            self.assertSqliteError(call, SQLITE_MISUSE, 'statement is finalized')
        self.assertSqliteError(lambda: db.prepare('SELECT 1'), SQLITE_MISUSE, 'database is not open')

    def test_clearing_the_bindings_of_a_running_statement_is_refused(self):
        db = open_memory()
        stmt = db.prepare('SELECT ?1')
        stmt.bind_blob(1, GLib.Bytes.new(b'secret'))
        self.assertEqual(stmt.step(), StepResult.ROW)
        self.assertSqliteError(stmt.clear_bindings, SQLITE_MISUSE, 'bad parameter or other API misuse')
        self.assertEqual(stmt.column_blob(0).get_data(), b'secret')

        stmt.reset()
        stmt.clear_bindings()
        self.assertEqual(stmt.step(), StepResult.ROW)
        self.assertEqual(stmt.column_type(0), ColumnType.NULL)

    def test_binding_refuses_none_and_bytes_before_the_library_runs(self):
        db = open_memory()
        stmt = db.prepare('SELECT ?1')
        calls = [
            ('open', lambda: MorvekSqlite.Database.open(None, OpenMode.READWRITE_CREATE, False)),
            ('exec', lambda: db.exec(None)),
            ('prepare', lambda: db.prepare(None)),
            ('bind_text', lambda: stmt.bind_text(1, None)),
            ('bind_blob', lambda: stmt.bind_blob(1, None)),
            ('bind_blob with bytes', lambda: stmt.bind_blob(1, b'ab')),
            ('bind_parameter_index', lambda: stmt.bind_parameter_index(None)),
        ]
        for name, call in calls:
            with self.subTest(call=name):
                self.assertRaises(TypeError, call)
        self.assertEqual(stmt.step(), StepResult.ROW)
        self.assertEqual(stmt.column_type(0), ColumnType.NULL)


if __name__ == '__main__':
    unittest.main(verbosity=2)
