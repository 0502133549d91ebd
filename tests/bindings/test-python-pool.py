"""The pool through PyGObject: its calls, a read block and a transaction
written in Python, and async reads beside a write on a GLib.MainLoop."""

import os
import tempfile
import unittest

import gi

gi.require_version('MorvekSqlite', '1.0')
import build_tree_overrides  # noqa: E402,F401 (before MorvekSqlite's import)
from gi.repository import GLib, MorvekSqlite  # noqa: E402

OpenMode = MorvekSqlite.OpenMode


class Pool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.pool = MorvekSqlite.Pool.open(os.path.join(self.dir.name, 'p.db'), OpenMode.READWRITE_CREATE, 0)
        self.pool.exec('CREATE TABLE t (x INTEGER)')

    def tearDown(self):
        self.pool.close()
        self.dir.cleanup()

    def count(self):
        return self.pool.query_row('SELECT count(*) FROM t', None).get_int64(0)

    def test_calls_and_where_they_run(self):
        self.assertEqual(self.pool.props.n_readers, MorvekSqlite.POOL_DEFAULT_READERS)
        self.assertEqual(self.pool.execute('INSERT INTO t VALUES (?)', GLib.Variant('(x)', (5,))), 1)
        self.assertEqual(self.count(), 1)
        self.assertEqual(self.pool.query_row('PRAGMA query_only', None).get_int64(0), 1)
        with self.assertRaises(GLib.Error) as caught:
            self.pool.query('SELECT * FROM missing', None)
        self.assertEqual(caught.exception.message, 'no such table: missing')

    def test_read_block_and_transaction(self):
        seen = []

        def read(db):
            seen.append(db.query_row('SELECT count(*) FROM t').get_int64(0))
            self.pool.execute('INSERT INTO t VALUES (1)', None)
            seen.append(db.query_row('SELECT count(*) FROM t').get_int64(0))
            return True

        self.assertTrue(self.pool.read(read))
        self.assertEqual(seen, [0, 0])
        self.assertEqual(self.count(), 1)

        def write(db):
            db.execute('INSERT INTO t VALUES (2)')
            return True

        self.assertTrue(self.pool.transaction(write))
        self.assertEqual(self.count(), 2)

    def test_async_read_after_write_sees_it(self):
        loop = GLib.MainLoop()
        counts = []

        def read_done(pool, result):
            rows = pool.query_finish(result)
            counts.append(rows.get_row(0).get_int64(0))
            loop.quit()

        def written(pool, result):
            self.assertEqual(pool.execute_finish(result), 1)
            pool.query_async('SELECT count(*) FROM t', None, None, read_done)

        self.pool.execute_async('INSERT INTO t VALUES (3)', None, None, written)
        guard = GLib.timeout_add_seconds(20, loop.quit)
        loop.run()
        GLib.source_remove(guard)
        self.assertEqual(counts, [1])


if __name__ == '__main__':
    unittest.main()
