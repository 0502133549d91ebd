// gjs.js: the JavaScript module compiled into the library, as a GNOME Shell
// extension uses it: plain values as parameters, rows as objects, await on
// every async call, a cancel on disable. Run with gjs -m; the end of the
// file plays the shell.

// sample-begin: import
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import GObject from 'gi://GObject';
import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';

// gjs loads the library, and the resources in it, when one of its types is
// first asked for: the module is imported after that.
GObject.type_ensure(MorvekSqlite.Database.$gtype);
const ready = import('resource:///org/morvek/sqlite/js/morvek-sqlite.js');
// sample-end: import

const {OpenMode, ResultCode} = MorvekSqlite;

// sample-begin: extension
// What an extension keeps while it is enabled: the connection and one
// cancellable for every call, cancelled when it is disabled.
class NotesExtension {
    constructor(path) {
        this._path = path;
    }

    enable() {
        this._cancellable = new Gio.Cancellable();
        return this._start(this._cancellable);
    }

    async _start(cancellable) {
        await ready;
        this._db = await MorvekSqlite.Database.open_async(this._path, OpenMode.READWRITE_CREATE, false, cancellable);
        await this._db.migrate_async([
            'CREATE TABLE note (id INTEGER PRIMARY KEY, body TEXT NOT NULL UNIQUE, pinned, added, icon BLOB)',
        ], cancellable);
        // Values as they are: true binds 1, a BigInt is exact, a Uint8Array
        // is a blob, null is NULL.
        await this._db.execute_async('INSERT OR IGNORE INTO note (body, pinned, added, icon) VALUES (?, ?, ?, ?)',
            ['buy milk', true, 1767052800123456789n, new Uint8Array([0x89, 0x50])], cancellable);
        await this._db.execute_async('INSERT OR IGNORE INTO note (body, pinned, added, icon) VALUES (:body, :pinned, :added, NULL)',
            {body: 'call home', pinned: false, added: null}, cancellable);
        const notes = await this._db.query_async('SELECT id, body, pinned, added, icon FROM note ORDER BY id',
            null, cancellable);
        for (const note of notes)
            print(`${note.id}: ${note.body}, pinned ${note.pinned}, added ${note.added}, icon ${note.icon?.length ?? 'none'}`);
    }

    disable() {
        // Every call still running or queued rejects with
        // Gio.IOErrorEnum.CANCELLED; close_async waits for them.
        this._cancellable.cancel();
        const closing = this._db?.close_async(null);
        this._db = null;
        return closing;
    }
}
// sample-end: extension

async function main(dir) {
    const extension = new NotesExtension(GLib.build_filenamev([dir, 'notes.db']));
    await extension.enable();

    const db = MorvekSqlite.Database.open(GLib.build_filenamev([dir, 'notes.db']), OpenMode.READWRITE, false);
    // sample-begin: lookup
    // One row as an object, or null: the statement stays prepared.
    const note = db.queryObject('SELECT body, added FROM note WHERE id = ?', [1]);
    print(`${note.body} (${typeof note.added})`);
    print(db.queryObject('SELECT body FROM note WHERE id = ?', [99]));
    // sample-end: lookup

    // sample-begin: errors
    for (const params of [['buy milk'], [{text: 'buy milk'}], [2 ** 60]]) {
        try {
            db.execute('INSERT INTO note (body) VALUES (?)', params);
        } catch (error) {
            if (error.matches(MorvekSqlite.SqliteError, ResultCode.CONSTRAINT_UNIQUE))
                print('there already');
            else if (error.matches(MorvekSqlite.SqliteError, ResultCode.MISMATCH))
                print(`${ResultCode.get_name(error.code)}: ${error.message}`);
            else
                throw error;
        }
    }
    // sample-end: errors

    // sample-begin: rows
    const batch = db.query('SELECT id, body FROM note WHERE pinned = ?', [false]);
    print(JSON.stringify(batch.rows()), JSON.stringify(batch.arrays()), JSON.stringify(batch.column('body')));
    try {
        batch.get_int64_column('body');
    } catch (error) {
        print(error.message);
    }
    // sample-end: rows
    db.close();

    // The shell disables the extension while a query of it still runs.
    await extension.enable();
    const running = extension._db.query_async(
        'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c', null,
        extension._cancellable);
    const closed = extension.disable();
    try {
        await running;
    } catch (error) {
        print(`disabled: ${error.matches(Gio.IOErrorEnum, Gio.IOErrorEnum.CANCELLED) ? 'cancelled' : error.message}`);
    }
    print(`closed: ${await closed}`);
}

const loop = new GLib.MainLoop(null, false);
const dir = GLib.dir_make_tmp('morvek-gjs-sample-XXXXXX');
let status = 0;
main(dir).catch(e => {
    printerr(`${e}\n${e.stack}`);
    status = 1;
}).finally(() => loop.quit());
loop.run();
for (const name of ['notes.db', 'notes.db-journal', 'notes.db-wal', 'notes.db-shm'])
    GLib.unlink(GLib.build_filenamev([dir, name]));
GLib.rmdir(dir);
imports.system.exit(status);
