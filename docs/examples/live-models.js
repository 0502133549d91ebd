// live-models.js: a live model following what another process writes with
// Python's stdlib sqlite3. Run with gjs -m.

import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';

const directory = GLib.dir_make_tmp('live-models-XXXXXX');
const path = GLib.build_filenamev([directory, 'fruit.db']);
const db = MorvekSqlite.Database.open(path, MorvekSqlite.OpenMode.READWRITE_CREATE, false);
db.exec("PRAGMA journal_mode = WAL;" +
    'CREATE TABLE fruit (name TEXT, price REAL);' +
    "INSERT INTO fruit VALUES ('apple', 0.5), ('pear', 0.75)");
const loop = new GLib.MainLoop(null, false);

// sample-begin: live
const model = MorvekSqlite.QueryModel.new(db, 'SELECT name, price FROM fruit ORDER BY rowid', null);
model.live = true;

model.connect('notify::loading', () => {
    if (model.loading)
        return;
    print(`${model.get_n_items()} rows loaded`);
    model.connect('items-changed', (_, position, removed, added) => {
        for (let i = position; i < position + added; i++)
            print(`row ${i} is new: ${model.get_item(i).get_text(0)}`);
        loop.quit();
    });
    // Another process writes the same file, with Python's own sqlite3.
    const writer = Gio.Subprocess.new(['python3', '-c',
        'import sqlite3, sys\n' +
        'with sqlite3.connect(sys.argv[1]) as writer:\n' +
        '    writer.execute("INSERT INTO fruit VALUES (\'cherry\', 3.75)")\n',
        path], Gio.SubprocessFlags.NONE);
    writer.wait_check(null);
});
// sample-end: live

GLib.timeout_add_seconds(GLib.PRIORITY_DEFAULT, 30, () => {
    printerr('no change arrived');
    loop.quit();
    return GLib.SOURCE_REMOVE;
});
loop.run();
const names = [];
for (let i = 0; i < model.get_n_items(); i++)
    names.push(model.get_item(i).get_text(0));
print(names.join(', '));
db.close();
for (const name of ['fruit.db', 'fruit.db-wal', 'fruit.db-shm'])
    GLib.unlink(GLib.build_filenamev([directory, name]));
GLib.rmdir(directory);
