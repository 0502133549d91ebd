// MorvekSqlite.QueryModel through gjs, as a GNOME Shell extension or a GTK
// program would use it. Run with -m.

import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';
import {check, failures} from './check.js';

const FIRST_PAGE = 256;

function series(n, value = 'i') {
    return `WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < ${n} - 1) ` +
        `SELECT ${value} AS i, printf('row-%06d', i) AS name, i * 0.5 AS half, NULL AS empty FROM s`;
}

// Records the model's changes; resolves when the first page is in or the
// load has ended, and rejects after 30 s.
function watch(model) {
    const changes = [];
    model.connect('items-changed', (_m, position, removed, added) => changes.push([position, removed, added]));
    const until = done => new Promise((resolve, reject) => {
        if (done()) {
            resolve();
            return;
        }
        const ids = [
            model.connect('items-changed', () => finish()),
            model.connect('notify::loading', () => finish()),
        ];
        const guard = GLib.timeout_add_seconds(GLib.PRIORITY_DEFAULT, 30, () => {
            ids.forEach(id => model.disconnect(id));
            reject(new Error('timed out'));
            return GLib.SOURCE_REMOVE;
        });
        function finish() {
            if (!done())
                return;
            ids.forEach(id => model.disconnect(id));
            GLib.source_remove(guard);
            resolve();
        }
    });
    return {
        changes,
        loaded: () => until(() => !model.loading),
        firstPage: () => until(() => changes.length > 0 || !model.loading),
    };
}

function tiles(changes, total) {
    let expected = 0;
    for (const [position, removed, added] of changes) {
        if (position !== expected || removed !== 0 || added === 0)
            return false;
        expected += added;
    }
    return expected === total;
}

function open() {
    return MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, false);
}

async function pagesInOrder() {
    const db = open();
    const model = MorvekSqlite.QueryModel.new(db, series(5000), null);
    const w = watch(model);
    await w.loaded();
    check('is a Gio.ListModel', model instanceof Gio.ListModel, true);
    check('no error', model.error, null);
    check('first page', w.changes[0], [0, 0, FIRST_PAGE]);
    check('pages tile the result in order', tiles(w.changes, 5000), true);
    check('n-items', [model.n_items, model.get_n_items()], [5000, 5000]);
    check('column names', model.column_names, ['i', 'name', 'half', 'empty']);
    let exact = true;
    for (let i = 0; i < 5000; i++) {
        const row = model.get_item(i);
        exact &&= row.get_int64(0) === i && row.get_text(1) === `row-${String(i).padStart(6, '0')}` &&
            row.get_double(2) === i * 0.5 && row.get_column_type(3) === MorvekSqlite.ColumnType.NULL;
    }
    check('every value exact', exact, true);
    check('same row for the same position', model.get_item(10) === model.get_item(10), true);
    check('nothing past the end', model.get_item(5000), null);
    db.close();
}

async function failingQuery() {
    const db = open();
    const model = MorvekSqlite.QueryModel.new(db, 'SELECT * FROM nosuch', null);
    await watch(model).loaded();
    const e = model.error;
    check('failing query: loading', model.loading, false);
    check('failing query: error', [e.matches(MorvekSqlite.sqlite_error_quark(), MorvekSqlite.ResultCode.ERROR),
        e.message], [true, 'no such table: nosuch']);
    check('failing query: rows', model.n_items, 0);
    db.close();
}

async function reloadMidLoad() {
    const db = open();
    const model = MorvekSqlite.QueryModel.new(db, series(100000), null);
    const w = watch(model);
    await w.firstPage();
    check('reload: still loading at the first page', model.loading, true);
    const before = model.n_items;
    w.changes.length = 0;
    model.reload();
    check('reload: everything removed at once', w.changes, [[0, before, 0]]);
    await w.loaded();
    check('reload: the new load tiles the result', tiles(w.changes.slice(1), 100000), true);
    check('reload: last row', model.get_item(99999).get_int64(0), 99999);
    db.close();
}

async function closedMidLoad() {
    const db = open();
    const model = MorvekSqlite.QueryModel.new(db, series(1000000), null);
    const w = watch(model);
    await w.firstPage();
    db.close();
    await w.loaded();
    check('closed: error', model.error?.matches(Gio.IOErrorEnum, Gio.IOErrorEnum.CLOSED), true);
    check('closed: the rows that arrived stay', model.n_items >= FIRST_PAGE && model.n_items < 1000000, true);
    check('closed: they tile the start', tiles(w.changes, model.n_items), true);
}

const loop = new GLib.MainLoop(null, false);
let crashed = null;
(async () => {
    try {
        await pagesInOrder();
        await failingQuery();
        await reloadMidLoad();
        await closedMidLoad();
    } catch (e) {
        crashed = e;
    }
    loop.quit();
})();
loop.run();

if (crashed !== null)
    throw crashed;
if (failures > 0)
    throw new Error(`${failures} checks failed`);
