// Blob streams and online backup through gjs, with promises. Run with -m.

import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';

import {check, failures} from './check.js';

Gio._promisify(Gio.InputStream.prototype, 'read_bytes_async', 'read_bytes_finish');
Gio._promisify(Gio.OutputStream.prototype, 'write_bytes_async', 'write_bytes_finish');
Gio._promisify(MorvekSqlite.Backup.prototype, 'run_async', 'run_finish');

const {OpenMode} = MorvekSqlite;
const DOMAIN = 'morvek-sqlite-sqlite-error-quark';

async function caught(call) {
    try {
        await call();
    } catch (e) {
        if (e instanceof GLib.Error)
            return [GLib.quark_to_string(e.domain), e.code, e.message];
        return [e.name, e.message];
    }
    return 'no exception';
}

const dir = GLib.dir_make_tmp('morvek-gjs-streams-XXXXXX');
const path = name => GLib.build_filenamev([dir, name]);

async function streams() {
    const db = MorvekSqlite.Database.open(':memory:', OpenMode.READWRITE_CREATE, false);
    db.exec('CREATE TABLE b (id INTEGER PRIMARY KEY, data BLOB); INSERT INTO b VALUES (1, zeroblob(6))');

    const out = db.open_blob_output_stream(null, 'b', 'data', 1);
    check('output is seekable', out instanceof Gio.Seekable, true);
    check('async write', await out.write_bytes_async(new GLib.Bytes(new Uint8Array([1, 2, 3, 4, 5, 6, 7])),
        GLib.PRIORITY_DEFAULT, null), 6);
    check('a write at the end', await caught(() => out.write_bytes_async(new GLib.Bytes(new Uint8Array([8])),
        GLib.PRIORITY_DEFAULT, null)), ['g-io-error-quark', Gio.IOErrorEnum.NO_SPACE,
        'no space left in the blob of 6 bytes']);
    out.close(null);

    const input = db.open_blob_input_stream('main', 'b', 'data', 1);
    input.seek(2, GLib.SeekType.SET, null);
    const bytes = await input.read_bytes_async(10, GLib.PRIORITY_DEFAULT, null);
    check('async read after a seek', Array.from(bytes.toArray()), [3, 4, 5, 6]);
    db.exec('DELETE FROM b');
    check('a deleted row aborts', await caught(() => input.read_bytes_async(1, GLib.PRIORITY_DEFAULT, null)),
        [DOMAIN, 4, 'query aborted']);
    db.close();
}

// Draws the copy's progress as a bar with its percentage.
function bar(backup) {
    const total = backup.total_pages;
    const percent = total > 0 ? Math.floor(100 * (total - backup.remaining_pages) / total) : 0;
    const filled = Math.floor(percent / 5);
    return `[${'#'.repeat(filled)}${' '.repeat(20 - filled)}] ${percent}%`;
}

async function backups() {
    const source = MorvekSqlite.Database.open(path('source.db'), OpenMode.READWRITE_CREATE, false);
    source.exec(`CREATE TABLE t (id INTEGER PRIMARY KEY, data BLOB);
        WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000)
        INSERT INTO t SELECT i, randomblob(1000) FROM c`);
    const backup = MorvekSqlite.Backup.new(source, path('copy.db'), 64);
    const drawn = [];
    backup.connect('notify::remaining-pages', () => {
        drawn.push(bar(backup));
        print(`     ${drawn.at(-1)}`);
    });
    check('backup completes', await backup.run_async(null), true);
    check('progress rises to 100%', [drawn.length > 3, drawn.at(-1)], [true, `[${'#'.repeat(20)}] 100%`]);

    const copy = MorvekSqlite.Database.open(path('copy.db'), OpenMode.READONLY, false);
    const count = copy.prepare('SELECT count(*) FROM t');
    count.step();
    check('the copy has every row', count.column_int64(0), 1000);
    copy.close();

    const cancellable = new Gio.Cancellable();
    cancellable.cancel();
    const again = MorvekSqlite.Backup.new(source, path('cancelled.db'), 64);
    check('a cancelled backup', (await caught(() => again.run_async(cancellable))).slice(0, 2),
        ['g-io-error-quark', Gio.IOErrorEnum.CANCELLED]);
    check('leaves no file', GLib.file_test(path('cancelled.db'), GLib.FileTest.EXISTS), false);
    source.close();
    for (const name of ['source.db', 'copy.db'])
        GLib.unlink(path(name));
    GLib.rmdir(dir);
}

const loop = new GLib.MainLoop(null, false);
let crashed = null;
streams().then(backups).catch(e => {
    crashed = e;
}).finally(() => loop.quit());
GLib.timeout_add_seconds(GLib.PRIORITY_DEFAULT, 60, () => {
    crashed = new Error('timed out');
    loop.quit();
    return GLib.SOURCE_REMOVE;
});
loop.run();
if (crashed !== null)
    throw crashed;
if (failures > 0)
    throw new Error(`${failures} checks failed`);
