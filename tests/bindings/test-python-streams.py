"""Blob streams and online backup through PyGObject, as a Python program uses them."""

import os
import resource
import tempfile
import unittest

import gi

import build_tree_overrides  # noqa: E402,F401 (before MorvekSqlite's import)

gi.require_version('MorvekSqlite', '1.0')
from gi.repository import Gio, GLib, MorvekSqlite  # noqa: E402

DOMAIN = 'morvek-sqlite-sqlite-error-quark'
SQLITE_ABORT = 4

OpenMode = MorvekSqlite.OpenMode


def open_path(path):
    return MorvekSqlite.Database.open(path, OpenMode.READWRITE_CREATE, False)


def run_until_called(start):
    """Runs a main loop until the callback handed to start(callback) is
    called; returns what it was called with. Fails after 60 seconds."""
    loop = GLib.MainLoop()
    called = []

    def callback(*args):
        called.append(args)
        loop.quit()

    start(callback)
    guard = GLib.timeout_add_seconds(60, loop.quit)
    loop.run()
    if not called:
        raise AssertionError('the callback never came')
    GLib.source_remove(guard)
    return called[0]


class BlobStreams(unittest.TestCase):
    def setUp(self):
        self.db = MorvekSqlite.Database.open(':memory:', OpenMode.READWRITE_CREATE, False)
        self.db.exec('CREATE TABLE b (id INTEGER PRIMARY KEY, data BLOB, note TEXT);'
                     'INSERT INTO b VALUES (1, zeroblob(10), NULL)')

    def test_bytes_in_glib_bytes_out_and_seeks(self):
        out = self.db.open_blob_output_stream(None, 'b', 'data', 1)
        self.assertIsInstance(out, Gio.Seekable)
        self.assertEqual(out.get_size(), 10)
        self.assertEqual(out.write(b'hello'), 5)
        self.assertEqual(out.write_bytes(GLib.Bytes.new(b'world!')), 5)
        with self.assertRaises(GLib.Error) as caught:
            out.write(b'!')
        self.assertTrue(caught.exception.matches(Gio.io_error_quark(), Gio.IOErrorEnum.NO_SPACE))
        self.assertFalse(out.can_truncate())
        out.close()

        stream = self.db.open_blob_input_stream('main', 'b', 'data', 1)
        self.assertEqual(stream.read_bytes(4).get_data(), b'hell')
        self.assertEqual(stream.tell(), 4)
        stream.seek(-3, GLib.SeekType.END)
        self.assertEqual(stream.read_bytes(100).get_data(), b'rld')
        self.assertEqual(stream.read_bytes(100).get_size(), 0)
        with self.assertRaises(GLib.Error):
            stream.seek(11, GLib.SeekType.SET)
        stream.close()

    def test_a_changed_row_aborts_the_next_read(self):
        stream = self.db.open_blob_input_stream(None, 'b', 'data', 1)
        self.assertEqual(stream.read_bytes(2).get_size(), 2)
        self.db.exec("UPDATE b SET note = 'changed'")
        with self.assertRaises(GLib.Error) as caught:
            stream.read_bytes(2)
        error = caught.exception
        self.assertEqual((error.domain, error.code, error.message), (DOMAIN, SQLITE_ABORT, 'query aborted'))

    def test_async_read_and_closed_connection(self):
        stream = self.db.open_blob_input_stream(None, 'b', 'data', 1)
        source, result = run_until_called(
            lambda done: stream.read_bytes_async(8, GLib.PRIORITY_DEFAULT, None, done))
        self.assertEqual(source.read_bytes_finish(result).get_data(), bytes(8))

        self.db.close()
        with self.assertRaises(GLib.Error) as caught:
            stream.read_bytes(1)
        self.assertTrue(caught.exception.matches(Gio.io_error_quark(), Gio.IOErrorEnum.CLOSED))
        stream.close()

    def test_64_mib_in_64_kib_pieces_in_constant_memory(self):
        size, piece = 64 << 20, 64 << 10
        with tempfile.TemporaryDirectory() as tmp:
            db = open_path(os.path.join(tmp, 'big.db'))
            db.exec(f'CREATE TABLE b (data BLOB); INSERT INTO b VALUES (zeroblob({size}))')
            start = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

            out = db.open_blob_output_stream(None, 'b', 'data', 1)
            for k in range(size // piece):
                self.assertEqual(out.write_bytes(GLib.Bytes.new(bytes([k % 251]) * piece)), piece)
            out.close()

            stream = db.open_blob_input_stream(None, 'b', 'data', 1)
            total = 0
            while True:
                chunk = stream.read_bytes(piece).get_data()
                if not chunk:
                    break
                self.assertEqual((chunk[0], chunk[-1]), (total // piece % 251,) * 2)
                total += len(chunk)
            stream.close()
            db.close()
            self.assertEqual(total, size)
            grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - start
            self.assertLess(grown_kib, 24 * 1024)


class Backups(unittest.TestCase):
    def test_progress_through_notify_and_a_consistent_copy(self):
        with tempfile.TemporaryDirectory() as tmp:
            source = open_path(os.path.join(tmp, 'source.db'))
            source.exec('CREATE TABLE t (id INTEGER PRIMARY KEY, data BLOB);'
                        'WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000)'
                        ' INSERT INTO t SELECT i, randomblob(1000) FROM c')
            copy_path = os.path.join(tmp, 'copy.db')
            backup = MorvekSqlite.Backup.new(source, copy_path, 25)
            seen = []
            backup.connect('notify::remaining-pages',
                           lambda b, pspec: seen.append((b.props.total_pages, b.props.remaining_pages)))

            source_object, result = run_until_called(lambda done: backup.run_async(None, done))
            self.assertTrue(source_object.run_finish(result))
            total = seen[0][0]
            self.assertGreater(total, 250)
            self.assertEqual([remaining for _, remaining in seen], list(range(total - 25, 0, -25)) + [0])

            copy = MorvekSqlite.Database.open(copy_path, OpenMode.READONLY, False)
            check = copy.prepare('PRAGMA integrity_check')
            check.step()
            self.assertEqual(check.column_text(0), 'ok')
            count = copy.prepare('SELECT count(*) FROM t')
            count.step()
            self.assertEqual(count.column_int64(0), 1000)

    def test_cancelled_backup_leaves_nothing(self):
        with tempfile.TemporaryDirectory() as tmp:
            source = open_path(os.path.join(tmp, 'source.db'))
            source.exec('CREATE TABLE t (x)')
            backup = MorvekSqlite.Backup.new(source, os.path.join(tmp, 'copy.db'), 1)
            cancellable = Gio.Cancellable()
            cancellable.cancel()
            source_object, result = run_until_called(lambda done: backup.run_async(cancellable, done))
            with self.assertRaises(GLib.Error) as caught:
                source_object.run_finish(result)
            self.assertTrue(caught.exception.matches(Gio.io_error_quark(), Gio.IOErrorEnum.CANCELLED))
            self.assertEqual(os.listdir(tmp), ['source.db'])


if __name__ == '__main__':
    unittest.main(verbosity=2)
