// The async calls from gjs, written as a GNOME Shell extension writes them:
// Gio._promisify once, then await, with the main loop running. Run with -m.

import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';

const {Database, OpenMode} = MorvekSqlite;

Gio._promisify(Database, 'open_async', 'open_finish');
Gio._promisify(Database.prototype, 'exec_async', 'exec_finish');
Gio._promisify(Database.prototype, 'close_async', 'close_finish');
Gio._promisify(Database.prototype, 'migrate_async', 'migrate_finish');
Gio._promisify(Database.prototype, 'execute_async', 'execute_finish');
Gio._promisify(Database.prototype, 'query_async', 'query_finish');
Gio._promisify(Database.prototype, 'execute_batch_async', 'execute_batch_finish');

const ENDLESS_ROWS = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c';

let failures = 0;

function check(what, actual, expected) {
    const same = JSON.stringify(actual) === JSON.stringify(expected);
    print(`${same ? 'ok  ' : 'FAIL'} ${what}: ${JSON.stringify(actual)}`);
    if (!same) {
        print(`     expected ${JSON.stringify(expected)}`);
        failures++;
    }
}

async function failure(promise) {
    try {
        await promise;
    } catch (e) {
        if (e instanceof GLib.Error)
            return [GLib.quark_to_string(e.domain), e.code, e.message];
        return [e.name, e.message];
    }
    return 'no exception';
}

function count(db, sql) {
    const stmt = db.prepare(sql);
    stmt.step();
    return stmt.column_int64(0);
}

async function main(dir) {
    const path = GLib.build_filenamev([dir, 'notes.db']);

    // What an extension's enable() does: open without freezing the shell.
    const db = await Database.open_async(path, OpenMode.READWRITE_CREATE, false, null);
    check('opened', db.is_open, true);
    check('migrated', await db.migrate_async(['CREATE TABLE note (body TEXT)'], null), 1);
    await db.exec_async('INSERT INTO note VALUES (\'hello\')', null);
    check('inserted', count(db, 'SELECT count(*) FROM note'), 1);

    // The calls an extension reads and writes its data with.
    await db.exec_async('CREATE TABLE tag (id INTEGER PRIMARY KEY, label TEXT UNIQUE)', null);
    check('execute', await db.execute_async('INSERT INTO tag (label) VALUES (?)',
        new GLib.Variant('(s)', ['work']), null), 1);
    const labels = MorvekSqlite.RowBatch.new(2);
    labels.add_text_column(['home', 'later'], null);
    check('execute_batch', await db.execute_batch_async('INSERT INTO tag (label) VALUES (?)', labels, null), 2);
    const rows = await db.query_async('SELECT id, label FROM tag WHERE id > ? ORDER BY id',
        new GLib.Variant('(x)', [0]), null);
    check('query', [rows.get_n_rows(), rows.get_text_column(1)], [3, ['work', 'home', 'later']]);

    // A large result read a slice at a time, as the API reference shows.
    const many = await db.query_async(`WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c
        WHERE x < 10000) SELECT x, 'item ' || x FROM c`, null, null);
    const sizes = [];
    let ids = 0, names = true;
    for (let first = 0; first < many.get_n_rows(); first += 4096) {
        const slice = many.get_slice(first, 4096);
        const [id, name] = [slice.get_int64_column(0), slice.get_text_column(1)];
        sizes.push(id.length);
        for (let k = 0; k < id.length; k++) {
            ids += id[k];
            names = names && name[k] === `item ${first + k + 1}`;
        }
    }
    check('query_async read in slices', [sizes, ids, names], [[4096, 4096, 1808], 50005000, true]);

    check('a failure rejects with the SQLite error',
        await failure(db.exec_async('INSERT INTO nowhere VALUES (1)', null)),
        ['morvek-sqlite-sqlite-error-quark', 1, 'no such table: nowhere']);

    // A long query runs on the worker: the timer keeps firing, and the
    // cancel, at its fifth tick however long the ticks take, stops it.
    const cancellable = new Gio.Cancellable();
    let ticks = 0;
    let settled = false;
    let runningAtTheCancel = null;
    const timer = GLib.timeout_add(GLib.PRIORITY_DEFAULT, 10, () => {
        ticks++;
        if (ticks === 5) {
            runningAtTheCancel = !settled;
            cancellable.cancel();
        }
        return GLib.SOURCE_CONTINUE;
    });
    const cancelled = await failure(db.exec_async(ENDLESS_ROWS, cancellable));
    settled = true;
    GLib.source_remove(timer);
    check('a cancel rejects with G_IO_ERROR_CANCELLED', cancelled.slice(0, 2),
        ['g-io-error-quark', Gio.IOErrorEnum.CANCELLED]);
    check('the main loop kept running while the query ran', runningAtTheCancel, true);

    // A synchronous close stops the running job and ends the queued ones.
    const other = await Database.open_async(':memory:', OpenMode.READWRITE_CREATE, false, null);
    const running = failure(other.exec_async(ENDLESS_ROWS, null));
    const queued = failure(other.exec_async('SELECT 1', null));
    other.close();
    check('the running job ends with G_IO_ERROR_CLOSED', (await running).slice(0, 2),
        ['g-io-error-quark', Gio.IOErrorEnum.CLOSED]);
    check('a queued job ends with G_IO_ERROR_CLOSED', (await queued).slice(0, 2),
        ['g-io-error-quark', Gio.IOErrorEnum.CLOSED]);

    // disable(): close_async waits for what was queued before it.
    const last = db.exec_async('INSERT INTO note VALUES (\'bye\')', null);
    const closing = db.close_async(null);
    const late = failure(db.exec_async('SELECT 1', null));
    check('a job queued before close_async runs', await last, true);
    check('close_async resolves', await closing, true);
    check('a job after it ends with G_IO_ERROR_CLOSED', (await late).slice(0, 2),
        ['g-io-error-quark', Gio.IOErrorEnum.CLOSED]);
    check('closed', db.is_open, false);
}

const loop = new GLib.MainLoop(null, false);
const dir = GLib.dir_make_tmp('morvek-gjs-async-XXXXXX');
const guard = GLib.timeout_add_seconds(GLib.PRIORITY_DEFAULT, 30, () => {
    print('FAIL gave up waiting');
    failures++;
    loop.quit();
    return GLib.SOURCE_REMOVE;
});
main(dir).catch(e => {
    print(`FAIL ${e}\n${e.stack}`);
    failures++;
}).finally(() => {
    GLib.source_remove(guard);
    loop.quit();
});
loop.run();

GLib.unlink(GLib.build_filenamev([dir, 'notes.db']));
GLib.rmdir(dir);
if (failures > 0)
    throw new Error(`${failures} checks failed`);
