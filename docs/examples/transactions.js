// transactions.js: the same program in JavaScript, run with gjs -m.

import GLib from 'gi://GLib';
import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';

const {OpenMode, TransactionMode} = MorvekSqlite;

function apples(db) {
    const query = db.prepare("SELECT stock FROM fruit WHERE name = 'apple'");
    query.step();
    const stock = query.column_int64(0);
    query.reset(); // a statement left on its row keeps its read snapshot
    return stock;
}

function takeApple(db) {
    db.exec("UPDATE fruit SET stock = stock - 1 WHERE name = 'apple'");
    return true;
}

const dir = GLib.dir_make_tmp('transactions-XXXXXX');
const path = GLib.build_filenamev([dir, 'shop.db']);

// sample-begin: migrate
const db = MorvekSqlite.Database.open(path, OpenMode.READWRITE_CREATE, false);
db.exec('PRAGMA journal_mode = WAL');
db.set_busy_timeout(5000);
const version = db.migrate([
    'CREATE TABLE fruit (name TEXT UNIQUE, stock INTEGER)',
    "INSERT INTO fruit VALUES ('apple', 5)",
]);
print(`migrated to version ${version}`);
// sample-end: migrate

// sample-begin: transaction
db.transaction(TransactionMode.IMMEDIATE, d => {
    takeApple(d);
    // Inside an open transaction this is a savepoint: its rollback undoes
    // only its own changes.
    d.begin(TransactionMode.IMMEDIATE);
    try {
        d.exec("INSERT INTO fruit VALUES ('apple', 1)");
        d.commit();
    } catch (error) {
        d.rollback();
        print(`nested level rolled back: ${error.message}`);
    }
    return true; // commit; throwing or returning false rolls back
});
// sample-end: transaction
print(`apples: ${apples(db)}`);

const other = MorvekSqlite.Database.open(path, OpenMode.READWRITE, false);

// sample-begin: trap
// A DEFERRED transaction reads first...
db.begin(TransactionMode.DEFERRED);
print(`deferred reader sees ${apples(db)} apples`);
// ...another connection commits meanwhile...
other.exec('UPDATE fruit SET stock = stock + 5');
// ...and its write fails at once, whatever the busy timeout.
try {
    takeApple(db);
} catch (error) {
    print(`deferred writer: ${error.code} ${error.message}`);
    db.rollback();
}

// IMMEDIATE takes the write lock before it reads: it waits its turn and
// never gets 517.
if (db.transaction(TransactionMode.IMMEDIATE, takeApple))
    print('immediate writer: committed');
// sample-end: trap
print(`apples: ${apples(db)}`);

other.close();
db.close();
GLib.unlink(path);
GLib.rmdir(dir);
