"""Transactions, the busy timeout and migrations through PyGObject and the
overrides: `with db.transaction():` and `db.migrate([...])`."""

import os
import tempfile
import unittest

import gi

import build_tree_overrides  # noqa: E402,F401 (before MorvekSqlite's import)

gi.require_version('MorvekSqlite', '1.0')
from gi.repository import GLib, MorvekSqlite  # noqa: E402

DOMAIN = 'morvek-sqlite-sqlite-error-quark'
SQLITE_ERROR = 1
SQLITE_BUSY = 5
SQLITE_MISUSE = 21
SQLITE_BUSY_SNAPSHOT = 517
SQLITE_CONSTRAINT_FOREIGNKEY = 787
SQLITE_CONSTRAINT_UNIQUE = 2067

OpenMode = MorvekSqlite.OpenMode
TransactionMode = MorvekSqlite.TransactionMode

STEPS = [
    'CREATE TABLE fruit (name TEXT UNIQUE)',
    "INSERT INTO fruit VALUES ('apple')",
]


class Transactions(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, 'shop.db')
        self.db = self.open()
        self.db.exec('PRAGMA journal_mode = WAL')
        self.assertEqual(self.db.migrate(STEPS), 2)

    def tearDown(self):
        self.db.close()
        self.dir.cleanup()

    def open(self):
        return MorvekSqlite.Database.open(self.path, OpenMode.READWRITE_CREATE, False)

    def rows(self, db=None):
        query = (db or self.db).prepare("SELECT coalesce(group_concat(name, ','), '') FROM fruit")
        query.step()
        text = query.column_text(0)
        query.reset()
        return text

    def insert(self, name, db=None):
        (db or self.db).exec("INSERT INTO fruit VALUES ('%s')" % name)

    def assertSqliteError(self, caught, code, message):
        error = caught.exception
        self.assertEqual((error.domain, error.code, error.message), (DOMAIN, code, message))

    def test_block_commits_and_an_exception_rolls_back(self):
        with self.db.transaction() as db:
            self.assertIs(db, self.db)
            self.insert('fig')
            self.assertTrue(self.db.props.in_transaction)
        self.assertFalse(self.db.props.in_transaction)

        with self.assertRaises(KeyError):
            with self.db.transaction():
                self.insert('kiwi')
                raise KeyError('kiwi')
        self.assertFalse(self.db.props.in_transaction)
        self.assertEqual(self.rows(), 'apple,fig')

    def test_nested_blocks_are_savepoints(self):
        with self.db.transaction():
            self.insert('fig')
            with self.assertRaises(GLib.Error) as caught:
                with self.db.transaction():
                    self.insert('kiwi')
                    self.insert('fig')
            self.assertSqliteError(caught, SQLITE_CONSTRAINT_UNIQUE, 'UNIQUE constraint failed: fruit.name')
            with self.db.transaction(TransactionMode.DEFERRED):
                self.insert('lime')
            self.assertTrue(self.db.props.in_transaction)
        self.assertEqual(self.rows(), 'apple,fig,lime')

        # The outer level decides for the inner ones it holds.
        with self.assertRaises(ZeroDivisionError):
            with self.db.transaction():
                with self.db.transaction():
                    self.insert('plum')
                1 / 0
        self.assertEqual(self.rows(), 'apple,fig,lime')

    def test_block_begins_immediate_unless_told_otherwise(self):
        other = self.open()
        for mode, other_can_write in [(None, False), (TransactionMode.DEFERRED, True)]:
            with self.subTest(mode=mode):
                block = self.db.transaction() if mode is None else self.db.transaction(mode)
                with block:
                    if other_can_write:
                        other.begin(TransactionMode.IMMEDIATE)
                        other.rollback()
                    else:
                        with self.assertRaises(GLib.Error) as caught:
                            other.begin(TransactionMode.IMMEDIATE)
                        self.assertSqliteError(caught, SQLITE_BUSY, 'database is locked')
        other.close()

    def test_failed_commit_is_raised_and_rolled_back(self):
        self.db.exec('PRAGMA foreign_keys = ON; CREATE TABLE parent (id INTEGER PRIMARY KEY);'
                     'CREATE TABLE child (p REFERENCES parent DEFERRABLE INITIALLY DEFERRED)')
        with self.assertRaises(GLib.Error) as caught:
            with self.db.transaction():
                self.db.exec('INSERT INTO child VALUES (1)')
        self.assertSqliteError(caught, SQLITE_CONSTRAINT_FOREIGNKEY, 'FOREIGN KEY constraint failed')
        self.assertFalse(self.db.props.in_transaction)

    def test_block_that_closes_the_connection(self):
        other = self.open()
        with self.assertRaises(RuntimeError):
            with other.transaction():
                self.insert('plum', other)
                other.close()
                raise RuntimeError('closed')
        self.assertEqual(self.rows(), 'apple')

    def test_commit_or_rollback_without_a_transaction(self):
        for call, message in [(self.db.commit, 'cannot commit - no transaction is active'),
                              (self.db.rollback, 'cannot rollback - no transaction is active')]:
            with self.assertRaises(GLib.Error) as caught:
                call()
            self.assertSqliteError(caught, SQLITE_ERROR, message)
        self.assertEqual(self.rows(), 'apple')

    def test_function_form_commits_on_true(self):
        self.assertTrue(self.db.transaction(TransactionMode.IMMEDIATE, lambda db, name: self.insert(name) or True,
                                            'fig'))
        with self.assertRaises(ValueError):
            self.db.transaction(TransactionMode.IMMEDIATE, lambda db: self.insert('kiwi') or int('kiwi'))
        with self.assertRaises(GLib.Error) as caught:
            self.db.transaction(TransactionMode.IMMEDIATE, lambda db: self.insert('kiwi'))
        self.assertSqliteError(caught, 4, 'the transaction was rolled back: its function returned FALSE without an error')
        self.assertEqual(self.rows(), 'apple,fig')

    def test_busy_timeout_and_the_deferred_trap(self):
        self.assertEqual(self.db.get_busy_timeout(), 0)
        holder = self.open()
        reader = self.open()
        reader.set_busy_timeout(60000)
        self.assertEqual(reader.get_busy_timeout(), 60000)

        holder.begin(TransactionMode.IMMEDIATE)
        self.insert('fig', holder)
        with self.assertRaises(GLib.Error) as caught:
            self.db.begin(TransactionMode.IMMEDIATE)
        self.assertSqliteError(caught, SQLITE_BUSY, 'database is locked')

        started = GLib.get_monotonic_time()
        with self.assertRaises(GLib.Error) as caught:
            with reader.transaction(TransactionMode.DEFERRED):
                self.assertEqual(self.rows(reader), 'apple')
                self.insert('kiwi', reader)
        self.assertSqliteError(caught, SQLITE_BUSY, 'database is locked')

        with self.assertRaises(GLib.Error) as caught:
            with reader.transaction(TransactionMode.DEFERRED):
                self.assertEqual(self.rows(reader), 'apple')
                holder.commit()
                self.insert('kiwi', reader)
        self.assertSqliteError(caught, SQLITE_BUSY_SNAPSHOT, 'database is locked')
        self.assertLess(GLib.get_monotonic_time() - started, 30 * 1000000)

        with reader.transaction():
            self.insert('kiwi', reader)
        self.assertEqual(self.rows(), 'apple,fig,kiwi')
        holder.close()
        reader.close()


class Migrations(unittest.TestCase):
    def setUp(self):
        self.db = MorvekSqlite.Database.open(':memory:', OpenMode.READWRITE_CREATE, False)

    def version(self):
        query = self.db.prepare('PRAGMA user_version')
        query.step()
        return query.column_int64(0)

    def test_steps_run_once_from_any_sequence(self):
        self.assertEqual(self.db.migrate(iter(STEPS[:1])), 1)
        self.assertEqual(self.db.migrate(tuple(STEPS)), 2)
        self.assertEqual(self.db.migrate(STEPS), 2)
        count = self.db.prepare('SELECT count(*) FROM fruit')
        count.step()
        self.assertEqual(count.column_int64(0), 1)

    def test_failing_step_stops_at_the_last_good_version(self):
        with self.assertRaises(GLib.Error) as caught:
            self.db.migrate(STEPS + ["CREATE TABLE pear (x); INSERT INTO fruit VALUES ('apple')"])
        error = caught.exception
        self.assertEqual((error.code, error.message), (SQLITE_CONSTRAINT_UNIQUE, 'UNIQUE constraint failed: fruit.name'))
        self.assertEqual(self.version(), 2)
        with self.assertRaises(GLib.Error):
            self.db.exec('SELECT * FROM pear')

    def test_newer_database_is_refused(self):
        self.db.exec('PRAGMA user_version = 7')
        with self.assertRaises(GLib.Error) as caught:
            self.db.migrate(STEPS)
        error = caught.exception
        self.assertEqual((error.code, error.message),
                         (SQLITE_ERROR, 'the database is at version 7; the migration steps reach versions 0 to 2'))
        self.assertEqual(self.version(), 7)

    def test_migrate_inside_a_transaction_is_refused(self):
        with self.assertRaises(GLib.Error) as caught:
            with self.db.transaction():
                self.db.migrate(STEPS)
        self.assertEqual(caught.exception.message, 'cannot start a transaction within a transaction')
        self.assertEqual(self.version(), 0)


if __name__ == '__main__':
    unittest.main(verbosity=2)
