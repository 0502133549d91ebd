// async.js: the async calls as a GNOME Shell extension uses them, with
// Gio._promisify and await on a running main loop. Run with gjs -m.

import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';

// sample-begin: promisify
// Once, at the top of the module: each _async/_finish pair returns a
// Promise when it is called without a callback.
Gio._promisify(MorvekSqlite.Database, 'open_async', 'open_finish');
for (const name of ['migrate', 'query', 'close'])
    Gio._promisify(MorvekSqlite.Database.prototype, `${name}_async`, `${name}_finish`);
// sample-end: promisify

// sample-begin: notes
// What an extension keeps while it is enabled: the connection and one
// cancellable for all its calls, cancelled when it is disabled.
class Notes {
    constructor(path) {
        this._path = path;
        this._cancellable = null;
        this._db = null;
    }

    async enable() {
        this._cancellable = new Gio.Cancellable();
        this._db = await MorvekSqlite.Database.open_async(this._path,
            MorvekSqlite.OpenMode.READWRITE_CREATE, false, this._cancellable);
        return this._db.migrate_async([
            'CREATE TABLE note (id INTEGER PRIMARY KEY, body TEXT NOT NULL)',
        ], this._cancellable);
    }

    async add(body) {
        // RETURNING gives the new id with the job's own result.
        const rows = await this._db.query_async('INSERT INTO note (body) VALUES (?) RETURNING id',
            new GLib.Variant('(s)', [body]), this._cancellable);
        return rows.get_int64_column(0)[0];
    }

    async bodies() {
        // One batch of every row: a few crossings of the binding for the
        // whole result, read column by column.
        const rows = await this._db.query_async('SELECT body FROM note ORDER BY id',
            null, this._cancellable);
        return rows.get_text_column(0);
    }

    async disable() {
        // Whatever is still queued or running ends with CANCELLED; the
        // close runs after it.
        this._cancellable.cancel();
        this._cancellable = null;
        await this._db.close_async(null);
        this._db = null;
    }
}
// sample-end: notes

// sample-begin: cancel
// A query that never ends, stopped from the main loop after 100 ms.
async function countForever(db) {
    const cancellable = new Gio.Cancellable();
    GLib.timeout_add(GLib.PRIORITY_DEFAULT, 100, () => {
        cancellable.cancel();
        return GLib.SOURCE_REMOVE;
    });
    try {
        await db.query_async('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ' +
            'SELECT count(*) FROM c', null, cancellable);
    } catch (e) {
        if (!e.matches(Gio.IOErrorEnum, Gio.IOErrorEnum.CANCELLED))
            throw e;
        print('the endless count was cancelled');
    }
}
// sample-end: cancel

async function main(path) {
    const notes = new Notes(path);
    print(`opened at version ${await notes.enable()}`);
    for (const body of ['buy apples', 'call home'])
        print(`added note ${await notes.add(body)}`);
    print(`notes: ${(await notes.bodies()).join(', ')}`);
    await countForever(notes._db);
    await notes.disable();
    print('closed');
}

const loop = new GLib.MainLoop(null, false);
const dir = GLib.dir_make_tmp('async-XXXXXX');
const path = GLib.build_filenamev([dir, 'notes.db']);
let failed = false;
main(path).catch(e => {
    logError(e);
    failed = true;
}).finally(() => loop.quit());
loop.run();
GLib.unlink(path);
GLib.rmdir(dir);
if (failed)
    throw new Error('async.js failed');
