// functions.js: an SQL function written in JavaScript, called from a
// synchronous query and from an async one, and the native collations.
// Run with: gjs -m functions.js

import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';

Gio._promisify(MorvekSqlite.Database.prototype, 'query_async', 'query_finish');
const {FunctionFlags, ResultCode} = MorvekSqlite;

const db = MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, false);

// sample-begin: native
db.add_native_functions();
db.exec(`CREATE TABLE file (name TEXT);
    CREATE INDEX file_by_name ON file (name COLLATE NATURAL_ORDER);
    INSERT INTO file VALUES ('file10'), ('file2'), ('File1')`);
print(db.query_row("SELECT group_concat(name, ' ') FROM (SELECT name FROM file ORDER BY name COLLATE NATURAL_ORDER)",
    null).get_value(0));
// sample-end: native

// sample-begin: function
// No ANY_THREAD flag: the function runs only on this thread. A statement on
// the connection's worker carries each call to this thread's main context.
db.create_function('discount', 2, FunctionFlags.DETERMINISTIC, ([price, rate]) => {
    if (rate < 0 || rate > 1) {
        // An error of the library's domain keeps its code; an exception
        // fails the statement as "discount: TypeError: ...".
        throw new GLib.Error(MorvekSqlite.sqlite_error_quark(), ResultCode.CONSTRAINT,
            'the rate must be between 0 and 1');
    }
    return price * (1 - rate);
});
print(db.query_row('SELECT discount(25.0, 0.5)', null).get_value(0));
try {
    db.query_row('SELECT discount(25.0, 2.0)', null);
} catch (e) {
    print(`${ResultCode.get_name(e.code)} (${e.code}): ${e.message}`);
}
// sample-end: function

// sample-begin: async
const loop = new GLib.MainLoop(null, false);
db.query_async('SELECT discount(50.0, 0.25)', null, null).then(batch => {
    print(`on the worker, called on the main thread: ${batch.get_row(0).get_value(0)}`);
}).catch(logError).finally(() => loop.quit());
loop.run();
// sample-end: async
