"""MorvekSqlite.QueryModel through PyGObject: a Gio.ListModel of rows."""

import unittest

import gi

import build_tree_overrides  # noqa: E402,F401 (before MorvekSqlite's import)

gi.require_version('MorvekSqlite', '1.0')
from gi.repository import Gio, GLib, MorvekSqlite  # noqa: E402

DOMAIN = 'morvek-sqlite-sqlite-error-quark'
FIRST_PAGE = 256


def series(n, value='i'):
    return (f'WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < {n} - 1) '
            f"SELECT {value} AS i, printf('row-%06d', i) AS name, i * 0.5 AS half, NULL AS empty FROM s")


class Watch:
    """Records a model's changes; runs the main loop until its load ends."""

    def __init__(self, model):
        self.model = model
        self.changes = []
        self.loading_notifications = 0
        self.loop = GLib.MainLoop()
        model.connect('items-changed', self.on_items_changed)
        model.connect('notify::loading', self.on_loading)

    def on_items_changed(self, model, position, removed, added):
        self.changes.append((position, removed, added))
        if self.stop_at_first_page:
            self.loop.quit()

    def on_loading(self, model, pspec):
        self.loading_notifications += 1
        self.loop.quit()

    def run(self, stop_at_first_page=False):
        self.stop_at_first_page = stop_at_first_page
        timed_out = []

        def give_up():
            timed_out.append(True)
            self.loop.quit()
            return GLib.SOURCE_REMOVE

        guard = GLib.timeout_add_seconds(30, give_up)
        self.loop.run()
        if not timed_out:
            GLib.source_remove(guard)
        return not timed_out

    def wait_loaded(self):
        while self.model.props.loading:
            if not self.run():
                return False
        return True

    def wait_first_page(self):
        return self.run(stop_at_first_page=True) and bool(self.changes)


def tiles(changes, total):
    """Whether @changes are appends that tile [0, total)."""
    expected = 0
    for position, removed, added in changes:
        if position != expected or removed != 0 or added == 0:
            return False
        expected += added
    return expected == total


class QueryModel(unittest.TestCase):
    def setUp(self):
        self.db = MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, False)

    def tearDown(self):
        self.db.close()

    def test_pages_arrive_in_order_and_every_value_is_exact(self):
        model = MorvekSqlite.QueryModel.new(self.db, series(5000), None)
        self.assertIsInstance(model, Gio.ListModel)
        watch = Watch(model)
        self.assertTrue(watch.wait_loaded())

        self.assertIsNone(model.props.error)
        self.assertEqual(watch.loading_notifications, 1)
        self.assertEqual(watch.changes[0], (0, 0, FIRST_PAGE))
        self.assertTrue(tiles(watch.changes, 5000))
        self.assertEqual(model.props.n_items, 5000)
        self.assertEqual(len(model), 5000)
        self.assertEqual(model.props.column_names, ['i', 'name', 'half', 'empty'])
        self.assertEqual(model.get_item_type(), MorvekSqlite.Row.__gtype__)

        rows = [(row.get_int64(0), row.get_text(1), row.get_double(2), row.get_column_type(3)) for row in model]
        self.assertEqual(rows, [(i, 'row-%06d' % i, i * 0.5, MorvekSqlite.ColumnType.NULL) for i in range(5000)])
        self.assertIs(model.get_item(4999), model.get_item(4999))
        self.assertIsNone(model.get_item(5000))

    def test_parameters_bind(self):
        params = GLib.Variant('(xs)', (7, 'row-000003'))
        model = MorvekSqlite.QueryModel.new(self.db, f'SELECT i FROM ({series(100)}) WHERE i < ?1 AND name <> ?2',
                                            params)
        watch = Watch(model)
        self.assertTrue(watch.wait_loaded())
        self.assertEqual([row.get_int64(0) for row in model], [0, 1, 2, 4, 5, 6])

    def test_a_failing_query_ends_with_error_set_and_loading_false(self):
        model = MorvekSqlite.QueryModel.new(self.db, 'SELECT * FROM nosuch', None)
        watch = Watch(model)
        self.assertTrue(watch.wait_loaded())
        self.assertFalse(model.props.loading)
        error = model.props.error
        self.assertEqual((error.domain, error.code, error.message), (DOMAIN, 1, 'no such table: nosuch'))
        self.assertEqual(len(model), 0)

    def test_reload_cancels_the_running_load(self):
        model = MorvekSqlite.QueryModel.new(self.db, series(100000), None)
        watch = Watch(model)
        self.assertTrue(watch.wait_first_page())
        self.assertTrue(model.props.loading)
        before = len(model)
        watch.changes.clear()
        model.reload()
        self.assertEqual(watch.changes, [(0, before, 0)])
        self.assertEqual(len(model), 0)

        self.assertTrue(watch.wait_loaded())
        self.assertTrue(tiles(watch.changes[1:], 100000))
        self.assertEqual(model.get_item(99999).get_int64(0), 99999)

    def test_a_connection_closed_mid_load_ends_the_load(self):
        model = MorvekSqlite.QueryModel.new(self.db, series(1000000), None)
        watch = Watch(model)
        self.assertTrue(watch.wait_first_page())
        self.db.close()
        self.assertTrue(watch.wait_loaded())

        self.assertTrue(model.props.error.matches(Gio.io_error_quark(), Gio.IOErrorEnum.CLOSED))
        self.assertGreaterEqual(len(model), FIRST_PAGE)
        self.assertLess(len(model), 1000000)
        self.assertTrue(tiles(watch.changes, len(model)))
        self.assertEqual(model.get_item(FIRST_PAGE - 1).get_int64(0), FIRST_PAGE - 1)


if __name__ == '__main__':
    unittest.main(verbosity=2)
