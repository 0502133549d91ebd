"""The async calls through PyGObject: callbacks on a GLib.MainLoop."""

import os
import tempfile
import time
import unittest

import gi

import build_tree_overrides  # noqa: E402,F401 (before MorvekSqlite's import)

gi.require_version('MorvekSqlite', '1.0')
from gi.repository import Gio, GLib, MorvekSqlite  # noqa: E402

DOMAIN = 'morvek-sqlite-sqlite-error-quark'
OpenMode = MorvekSqlite.OpenMode
ENDLESS_ROWS = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c'


def count(db, sql):
    stmt = db.prepare(sql)
    stmt.step()
    return stmt.column_int64(0)


class Async(unittest.TestCase):
    def setUp(self):
        self.loop = GLib.MainLoop()
        self.calls = []
        self.done = lambda: False

    def run_until(self, done, seconds=20):
        """Runs the main loop until done() holds, failing after seconds."""
        timed_out = []

        def give_up():
            timed_out.append(True)
            self.loop.quit()
            return GLib.SOURCE_REMOVE

        self.done = done
        guard = GLib.timeout_add_seconds(seconds, give_up)
        if not done():
            self.loop.run()
        if not timed_out:
            GLib.source_remove(guard)
        self.assertFalse(timed_out, 'gave up waiting')

    def callback(self, name):
        def record(source, result):
            self.calls.append((name, source, result))
            if self.done():
                self.loop.quit()
        return record

    def finished(self, name):
        return [c for c in self.calls if c[0] == name]

    def test_open_exec_close_call_back_once_each(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, 'fruit.db')
            MorvekSqlite.Database.open_async(path, OpenMode.READWRITE_CREATE, False, None, self.callback('open'))
            self.run_until(lambda: self.finished('open'))
            db = MorvekSqlite.Database.open_finish(self.finished('open')[0][2])
            self.assertTrue(db.props.is_open)

            db.exec_async("CREATE TABLE fruit (name TEXT); INSERT INTO fruit VALUES ('apple'), ('pear')",
                          None, self.callback('exec'))
            self.assertEqual(self.finished('exec'), [], 'the callback waits for the main loop')
            self.run_until(lambda: self.finished('exec'))
            (_, source, result), = self.finished('exec')
            self.assertIs(source, db)
            self.assertTrue(db.exec_finish(result))
            self.assertEqual(count(db, 'SELECT count(*) FROM fruit'), 2)

            db.close_async(None, self.callback('close'))
            self.run_until(lambda: self.finished('close'))
            self.assertTrue(db.close_finish(self.finished('close')[0][2]))
            self.assertFalse(db.props.is_open)
            self.assertEqual([c[0] for c in self.calls], ['open', 'exec', 'close'])

    def test_failure_is_the_sqlite_error(self):
        db = MorvekSqlite.Database.open(':memory:', OpenMode.READWRITE_CREATE, False)
        db.exec_async('SELECT * FROM missing', None, self.callback('exec'))
        self.run_until(lambda: self.finished('exec'))
        with self.assertRaises(GLib.Error) as caught:
            db.exec_finish(self.finished('exec')[0][2])
        error = caught.exception
        self.assertEqual((error.domain, error.code, error.message), (DOMAIN, 1, 'no such table: missing'))

    def test_cancel_stops_a_long_query_while_the_loop_runs(self):
        db = MorvekSqlite.Database.open(':memory:', OpenMode.READWRITE_CREATE, False)
        cancellable = Gio.Cancellable()
        ticks = []
        running_at_the_cancel = []

        # The cancel comes at the fifth turn of the loop, however long the
        # turns take.
        def tick():
            ticks.append(time.monotonic())
            if len(ticks) == 5:
                running_at_the_cancel.append(not self.finished('endless'))
                cancellable.cancel()
            return True

        timer = GLib.timeout_add(10, tick)
        db.exec_async(ENDLESS_ROWS, cancellable, self.callback('endless'))
        try:
            self.run_until(lambda: self.finished('endless'))
        finally:
            GLib.source_remove(timer)

        with self.assertRaises(GLib.Error) as caught:
            db.exec_finish(self.finished('endless')[0][2])
        self.assertTrue(caught.exception.matches(Gio.io_error_quark(), Gio.IOErrorEnum.CANCELLED))
        self.assertEqual(running_at_the_cancel, [True], 'the timer kept firing while the query ran')

    def test_close_ends_pending_jobs_with_closed(self):
        db = MorvekSqlite.Database.open(':memory:', OpenMode.READWRITE_CREATE, False)
        db.exec_async(ENDLESS_ROWS, None, self.callback('running'))
        db.exec_async('SELECT 1', None, self.callback('queued'))
        db.close()
        self.run_until(lambda: self.finished('running') and self.finished('queued'))
        for name in ('running', 'queued'):
            (_, _, result), = self.finished(name)
            with self.assertRaises(GLib.Error) as caught:
                db.exec_finish(result)
            self.assertTrue(caught.exception.matches(Gio.io_error_quark(), Gio.IOErrorEnum.CLOSED), name)

    def test_execute_query_batch_and_migrate(self):
        db = MorvekSqlite.Database.open(':memory:', OpenMode.READWRITE_CREATE, False)
        db.migrate_async(['CREATE TABLE fruit (id INTEGER PRIMARY KEY, name TEXT UNIQUE)'], None,
                         self.callback('migrate'))
        self.run_until(lambda: self.finished('migrate'))
        self.assertEqual(db.migrate_finish(self.finished('migrate')[0][2]), 1)

        db.execute_async('INSERT INTO fruit (name) VALUES (?)', GLib.Variant('(s)', ('apple',)), None,
                         self.callback('execute'))
        self.run_until(lambda: self.finished('execute'))
        self.assertEqual(db.execute_finish(self.finished('execute')[0][2]), 1)

        batch = MorvekSqlite.RowBatch.new(3)
        batch.add_text_column(['pear', 'plum', 'apple'], None)
        db.execute_batch_async('INSERT INTO fruit (name) VALUES (?)', batch, None, self.callback('batch'))
        self.run_until(lambda: self.finished('batch'))
        with self.assertRaises(GLib.Error) as caught:
            db.execute_batch_finish(self.finished('batch')[0][2])
        self.assertEqual((caught.exception.code, caught.exception.message),
                         (2067, 'UNIQUE constraint failed: fruit.name'))

        db.query_async('SELECT id, name FROM fruit ORDER BY id', None, None, self.callback('query'))
        self.run_until(lambda: self.finished('query'))
        rows = db.query_finish(self.finished('query')[0][2])
        self.assertEqual(rows.get_n_rows(), 1, 'the refused batch left nothing')
        self.assertEqual(list(rows.get_text_column(1)), ['apple'])



if __name__ == '__main__':
    unittest.main()
