// Transactions, the busy timeout and migrations through gjs, as a
// JavaScript program sees them. Run with -m.

import GLib from 'gi://GLib';
import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';
import {check, failures} from './check.js';

const {OpenMode, TransactionMode} = MorvekSqlite;
const SQLITE_ERROR = 1, SQLITE_ABORT = 4, SQLITE_BUSY = 5, SQLITE_RANGE = 25, SQLITE_BUSY_SNAPSHOT = 517;

function caught(call) {
    try {
        call();
    } catch (e) {
        if (e instanceof GLib.Error)
            return [e.code, e.message];
        return [e.name, e.message];
    }
    return 'no exception';
}

const dir = GLib.dir_make_tmp('morvek-gjs-transaction-XXXXXX');
const path = GLib.build_filenamev([dir, 'shop.db']);

function open() {
    return MorvekSqlite.Database.open(path, OpenMode.READWRITE_CREATE, false);
}

// The statement is reset before it is dropped: a statement left on its row
// would hold its read snapshot until it is collected.
function rows(db) {
    const query = db.prepare("SELECT coalesce(group_concat(name, ','), '') FROM fruit");
    query.step();
    const text = query.column_text(0);
    query.reset();
    return text;
}

const db = open();
db.exec('PRAGMA journal_mode = WAL');

check('busy timeout starts at 0', db.get_busy_timeout(), 0);
db.set_busy_timeout(1500);
check('busy timeout set', db.get_busy_timeout(), 1500);
check('negative busy timeout', caught(() => db.set_busy_timeout(-5)),
    [SQLITE_RANGE, 'the busy timeout must be 0 or more milliseconds, not -5']);

check('migrate a new database', db.migrate([
    'CREATE TABLE fruit (name TEXT UNIQUE)',
    "INSERT INTO fruit VALUES ('apple')",
]), 2);
check('a failing step', caught(() => db.migrate([
    'CREATE TABLE fruit (name TEXT UNIQUE)',
    "INSERT INTO fruit VALUES ('apple')",
    "CREATE TABLE pear (x); INSERT INTO fruit VALUES ('apple')",
])), [2067, 'UNIQUE constraint failed: fruit.name']);
check('newer database refused', caught(() => db.migrate(['CREATE TABLE fruit (name TEXT UNIQUE)'])),
    [SQLITE_ERROR, 'the database is at version 2; the migration steps reach versions 0 to 1']);
db.exec('DELETE FROM fruit');

db.begin(TransactionMode.IMMEDIATE);
db.exec("INSERT INTO fruit VALUES ('fig')");
db.begin(TransactionMode.DEFERRED);
db.exec("INSERT INTO fruit VALUES ('kiwi')");
db.rollback();
check('inner rollback keeps the outer level open', [db.in_transaction, rows(db)], [true, 'fig']);
db.commit();
check('outer commit', [db.in_transaction, rows(db)], [false, 'fig']);
check('commit without a transaction', caught(() => db.commit()),
    [SQLITE_ERROR, 'cannot commit - no transaction is active']);

check('function returns true: committed',
    db.transaction(TransactionMode.IMMEDIATE, d => {
        d.exec("INSERT INTO fruit VALUES ('lime')");
        return true;
    }), true);
check('function fails in SQL: rolled back, its error reported', caught(() =>
    db.transaction(TransactionMode.IMMEDIATE, d => {
        d.exec("INSERT INTO fruit VALUES ('plum')");
        d.exec("INSERT INTO fruit VALUES ('lime')");
        return true;
    })), [2067, 'UNIQUE constraint failed: fruit.name']);
check('function throws a GLib.Error', caught(() =>
    db.transaction(TransactionMode.IMMEDIATE, d => {
        d.exec("INSERT INTO fruit VALUES ('plum')");
        throw new GLib.Error(GLib.quark_from_string('shop'), 3, 'out of plums');
    })), [3, 'out of plums']);
check('function throws a JavaScript exception', caught(() =>
    db.transaction(TransactionMode.IMMEDIATE, d => {
        d.exec("INSERT INTO fruit VALUES ('plum')");
        throw new TypeError('not a fruit');
    })), ['TypeError', 'not a fruit']);
check('function returns false', caught(() =>
    db.transaction(TransactionMode.IMMEDIATE, d => {
        d.exec("INSERT INTO fruit VALUES ('plum')");
        return false;
    })), [SQLITE_ABORT, 'the transaction was rolled back: its function returned FALSE without an error']);
// gjs 1.74 frees the callback of a (scope call) argument twice when the
// same function is called again from inside it (Gio.ListStore.sort does
// the same): inside a transaction's function, nest with begin().
check('nested: the inner level rolls back, the outer commits',
    db.transaction(TransactionMode.IMMEDIATE, d => {
        d.exec("INSERT INTO fruit VALUES ('pear')");
        d.begin(TransactionMode.DEFERRED);
        d.exec("INSERT INTO fruit VALUES ('plum')");
        d.rollback();
        return true;
    }), true);
check('rows after the functions', [db.in_transaction, rows(db)], [false, 'fig,lime,pear']);
check('function closes the connection', caught(() => {
    const other = open();
    other.transaction(TransactionMode.IMMEDIATE, d => {
        d.exec("INSERT INTO fruit VALUES ('plum')");
        d.close();
        return true;
    });
}), [21, 'the database was closed inside the transaction, which was rolled back']);

check('gjs refuses an unknown mode itself', caught(() => db.begin(77)),
    ['Error', '77 is not a valid value for enum argument mode']);

// Two connections on the WAL file: the second finds the write lock taken.
const holder = open();
const reader = open();
reader.set_busy_timeout(60000);
holder.begin(TransactionMode.IMMEDIATE);
holder.exec("INSERT INTO fruit VALUES ('quince')");
db.set_busy_timeout(0);
check('no busy timeout: fails at once', caught(() => db.begin(TransactionMode.IMMEDIATE)),
    [SQLITE_BUSY, 'database is locked']);

// A DEFERRED reader that turns writer does not wait, whatever its timeout.
reader.begin(TransactionMode.DEFERRED);
check('deferred reader reads', rows(reader), 'fig,lime,pear');
const before = GLib.get_monotonic_time();
check('deferred reader writes while the lock is held', caught(() =>
    reader.exec("INSERT INTO fruit VALUES ('date')")), [SQLITE_BUSY, 'database is locked']);
holder.commit();
check('deferred reader writes after the other committed', caught(() =>
    reader.exec("INSERT INTO fruit VALUES ('date')")), [SQLITE_BUSY_SNAPSHOT, 'database is locked']);
check('neither waited for the 60 s timeout', (GLib.get_monotonic_time() - before) < 30e6, true);
reader.rollback();
check('the same write begun IMMEDIATE succeeds',
    reader.transaction(TransactionMode.IMMEDIATE, d => {
        d.exec("INSERT INTO fruit VALUES ('date')");
        return true;
    }), true);
check('rows at the end', rows(db), 'fig,lime,pear,quince,date');

for (const connection of [db, holder, reader])
    connection.close();
for (const name of ['shop.db', 'shop.db-wal', 'shop.db-shm'])
    GLib.unlink(GLib.build_filenamev([dir, name]));
GLib.rmdir(dir);
if (failures > 0)
    throw new Error(`${failures} checks failed`);
