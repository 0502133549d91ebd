"""MorvekSqlite.ChangeMonitor through PyGObject: the tables as a list, or,
for a commit the library cannot name (Python's own sqlite3), the empty
list PyGObject makes of the signal's NULL."""

import os
import sqlite3
import tempfile
import unittest

import gi

import build_tree_overrides  # noqa: E402,F401 (before MorvekSqlite's import)

gi.require_version('MorvekSqlite', '1.0')
from gi.repository import GLib, MorvekSqlite  # noqa: E402


class ChangeMonitorTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.directory.name, 'changes.db')
        mode = MorvekSqlite.OpenMode.READWRITE_CREATE
        self.writer = MorvekSqlite.Database.open(self.path, mode, False)
        self.writer.exec('PRAGMA journal_mode = WAL; CREATE TABLE t (v); CREATE TABLE u (v)')
        self.reader = MorvekSqlite.Database.open(self.path, mode, False)
        self.emissions = []
        self.loop = GLib.MainLoop()

    def tearDown(self):
        self.writer.close()
        self.reader.close()
        self.directory.cleanup()

    def on_changed(self, monitor, tables):
        self.emissions.append(tables)
        self.loop.quit()

    def wait(self, n):
        guard = GLib.timeout_add_seconds(30, self.loop.quit)
        while len(self.emissions) < n:
            self.loop.run()
        GLib.source_remove(guard)

    def test_tables_then_none(self):
        monitor = MorvekSqlite.ChangeMonitor.new(self.reader, ['u'])
        monitor.connect('changed', self.on_changed)

        self.writer.exec("INSERT INTO t VALUES ('unwatched')")
        self.writer.exec("INSERT INTO u VALUES ('watched')")
        self.wait(1)
        self.assertEqual(self.emissions, [['u']])

        with sqlite3.connect(self.path) as foreign:
            foreign.execute("INSERT INTO t VALUES ('foreign')")
        self.wait(2)
        self.assertEqual(self.emissions[1], [])

        monitor.cancel()
        self.assertTrue(monitor.props.cancelled)


if __name__ == '__main__':
    unittest.main()
