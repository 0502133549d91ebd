// SQL functions, aggregates and collations written in JavaScript. A
// JavaScript function runs only on its own thread: called by a statement
// on the connection's worker (an async query, a list model), it is carried
// to the main context and the worker waits; a call that would deadlock
// fails at once. Run with -m.

import GLib from 'gi://GLib';
import GObject from 'gi://GObject';
import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';
import {check, failures} from './check.js';

const {FunctionFlags, ResultCode} = MorvekSqlite;

// The module checks the results of JavaScript functions; imported once the
// library is loaded, and awaited inside the main loop.
GObject.type_ensure(MorvekSqlite.Database.$gtype);
const ready = import('resource:///org/morvek/sqlite/js/morvek-sqlite.js');

function open() {
    return MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, false);
}

function value(db, sql) {
    return db.query_row(sql, null).get_value(0);
}

function failure(db, sql) {
    try {
        db.query_row(sql, null);
        return 'no error';
    } catch (e) {
        return [e.matches(MorvekSqlite.sqlite_error_quark(), e.code) ? e.code : `${e}`, e.message];
    }
}

function series(n) {
    return `WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < ${n}) SELECT i FROM s`;
}

// On the thread of the main context, which the main loop holds.
const onMainThread = () => GLib.MainContext.default().is_owner();

function scalars() {
    const db = open();
    db.create_function('twice', 1, FunctionFlags.DETERMINISTIC, ([x]) => x * 2);
    db.create_function('greet', 1, FunctionFlags.NONE, ([name]) => `hello, ${name}`);
    db.create_function('kind', 1, FunctionFlags.NONE, ([x]) => x === null ? 'null' : x instanceof GLib.Bytes
        ? `bytes ${x.get_size()}` : typeof x);
    db.create_function('blob', 0, FunctionFlags.NONE, () => new GLib.Bytes(new Uint8Array([1, 2, 255])));
    db.create_function('none', 0, FunctionFlags.NONE, () => null);
    check('integer', value(db, 'SELECT twice(21)'), 42);
    check('real', value(db, 'SELECT twice(1.25)'), 2.5);
    check('text', value(db, "SELECT greet('zürich')"), 'hello, zürich');
    check('arguments', [value(db, 'SELECT kind(1)'), value(db, "SELECT kind('a')"), value(db, "SELECT kind(x'0102')"),
        value(db, 'SELECT kind(NULL)')], ['number', 'string', 'bytes 2', 'null']);
    check('blob result', value(db, 'SELECT hex(blob())'), '0102FF');
    check('null result', value(db, 'SELECT typeof(none())'), 'null');
    check('deterministic function in an index', (() => {
        db.exec('CREATE TABLE t(x); CREATE INDEX t_twice ON t(twice(x)); INSERT INTO t VALUES (1), (2)');
        return value(db, 'SELECT x FROM t WHERE twice(x) = 4');
    })(), 2);
    db.close();
}

function errors() {
    const db = open();
    db.create_function('boom', 0, FunctionFlags.NONE, () => {
        throw new TypeError('the rate is not a number');
    });
    db.create_function('own', 0, FunctionFlags.NONE, () => {
        throw new GLib.Error(MorvekSqlite.sqlite_error_quark(), ResultCode.CONSTRAINT, 'the price must be positive');
    });
    db.create_function('object', 0, FunctionFlags.NONE, () => ({rate: 1}));
    const refused = [
        ['array', [1, 2], 'Array'],
        ['func', () => 1, 'function'],
        ['unset', undefined, 'undefined'],
        ['symbol', Symbol('rate'), 'symbol'],
        ['date', new Date(0), 'Date'],
    ];
    for (const [name, result] of refused)
        db.create_function(name, 0, FunctionFlags.NONE, () => result);
    db.create_function('bytes', 0, FunctionFlags.NONE, () => new Uint8Array([1, 255]));
    check('an exception is named', failure(db, 'SELECT boom()'),
        [ResultCode.ERROR, 'boom: TypeError: the rate is not a number']);
    check('an error of the library keeps its code', failure(db, 'SELECT own()'),
        [ResultCode.CONSTRAINT, 'the price must be positive']);
    check('an object is refused, naming the function and the type', failure(db, 'SELECT object()'),
        [ResultCode.MISMATCH, "object: cannot return a value of type 'JSObject'"]);
    // Values gjs cannot place in a GValue, refused by the module before
    // gjs sees them.
    check('an array, a function, undefined, a Symbol, a Date are refused, naming the function and the type',
        refused.map(([name]) => failure(db, `SELECT ${name}()`)),
        refused.map(([name, , type]) => [ResultCode.MISMATCH, `${name}: cannot return a value of type '${type}'`]));
    check('a Uint8Array is a blob', value(db, 'SELECT hex(bytes())'), '01FF');
    db.create_aggregate('listed', 1, FunctionFlags.NONE, () => {}, () => [1]);
    db.create_window_function('listedw', 1, FunctionFlags.NONE, () => {}, () => ({}));
    check("an aggregate's and a window function's value are checked",
        [failure(db, 'SELECT listed(1)'), failure(db, 'SELECT listedw(1) OVER ()')],
        [[ResultCode.MISMATCH, "listed: cannot return a value of type 'Array'"],
            [ResultCode.MISMATCH, "listedw: cannot return a value of type 'JSObject'"]]);
    let bad;
    try {
        db.create_function('f', 200, FunctionFlags.NONE, () => 1);
    } catch (e) {
        bad = [e.code, e.message];
    }
    check('a bad argument count', bad, [ResultCode.MISUSE, 'bad parameter or other API misuse']);
    db.close();
}

function aggregates() {
    const db = open();
    const sums = new Map();
    const step = (group, inverse, [x]) => {
        sums.set(group, (sums.get(group) ?? 0) + (inverse ? -x : x));
    };
    const result = (group, final) => {
        const sum = sums.get(group) ?? 0;
        if (final)
            sums.delete(group);
        return sum;
    };
    db.create_aggregate('total', 1, FunctionFlags.NONE, step, result);
    db.create_window_function('moving', 1, FunctionFlags.NONE, step, result);
    db.exec('CREATE TABLE t(g, x); INSERT INTO t VALUES (1, 1), (1, 2), (2, 10), (2, 20), (2, 30)');
    check('aggregate per group', value(db,
        'SELECT group_concat(s) FROM (SELECT total(x) s FROM t GROUP BY g ORDER BY g)'), '3,60');
    check('aggregate of no rows', value(db, 'SELECT total(x) FROM t WHERE 0'), 0);
    check('window', value(db,
        'SELECT group_concat(s) FROM (SELECT moving(x) OVER (ORDER BY g, x ROWS 1 PRECEDING) s FROM t)'),
    '1,3,12,30,50');
    check('every group ended', sums.size, 0);

    db.create_collation('reverse', FunctionFlags.NONE, (a, b) => a < b ? 1 : a > b ? -1 : 0);
    check('collation', value(db,
        "SELECT group_concat(x, '') FROM (SELECT x FROM (SELECT 'b' x UNION SELECT 'a' UNION SELECT 'c') " +
        'ORDER BY x COLLATE reverse)'), 'cba');
    db.create_collation('reverse', FunctionFlags.NONE, null);
    check('collation removed', failure(db, "SELECT 'a' ORDER BY 1 COLLATE reverse"),
        [257, 'no such collation sequence: reverse']);
    db.close();
}

function nativeSet() {
    const db = open();
    db.add_native_functions();
    check('natural order', value(db, "SELECT group_concat(n, ' ') FROM (SELECT n FROM (SELECT 'file10' n " +
        "UNION SELECT 'file2' UNION SELECT 'File1') ORDER BY n COLLATE natural_order)"), 'File1 file2 file10');
    check('regexp', value(db, "SELECT 'report-2024.pdf' REGEXP '^report-\\d+'"), 1);
    db.close();
}

function queryAsync(db, sql) {
    return new Promise((resolve, reject) => {
        db.query_async(sql, null, null, (_db, result) => {
            try {
                resolve(db.query_finish(result));
            } catch (e) {
                reject(e);
            }
        });
    });
}

async function fromTheWorker() {
    const db = open();
    let calls = 0, wrongThread = 0;
    db.create_function('twice', 1, FunctionFlags.NONE, ([x]) => {
        calls++;
        if (!onMainThread())
            wrongThread++;
        return x * 2;
    });
    const batch = await queryAsync(db, `SELECT sum(twice(i)) FROM (${series(1000)})`);
    check('query_async: the result', batch.get_row(0).get_int64(0), 1001000);
    check('query_async: every call on the main thread', [calls, wrongThread], [1000, 0]);

    calls = 0;
    const model = MorvekSqlite.QueryModel.new(db, `SELECT twice(i) AS d FROM (${series(5000)})`, null);
    await new Promise((resolve, reject) => {
        const guard = GLib.timeout_add_seconds(GLib.PRIORITY_DEFAULT, 30, () => {
            reject(new Error('the model timed out'));
            return GLib.SOURCE_REMOVE;
        });
        const done = () => {
            if (model.loading)
                return;
            GLib.source_remove(guard);
            resolve();
        };
        model.connect('notify::loading', done);
        done();
    });
    check('list model: no error', model.error, null);
    check('list model: rows', model.n_items, 5000);
    check('list model: values', [model.get_item(0).get_int64(0), model.get_item(4999).get_int64(0)], [2, 10000]);
    check('list model: every call on the main thread', [calls, wrongThread], [5000, 0]);

    // The deadlock case: the function, carried to the main thread, makes a
    // synchronous call on the same connection, which the worker holds.
    let inner = null;
    db.create_function('nested', 1, FunctionFlags.NONE, ([x]) => {
        inner = value(db, 'SELECT 40 + 2');
        return x;
    });
    let error = null;
    try {
        await queryAsync(db, 'SELECT nested(1)');
    } catch (e) {
        error = [e.code, e.message];
    }
    check('deadlock: the statement fails at once', error, [ResultCode.MISUSE,
        'nested: the function belongs to a thread that is itself waiting for this connection, so it cannot be ' +
        'called from another thread now (call it from its own thread, or wait for the connection asynchronously)']);
    check('deadlock: the blocked call went on', inner, 42);
    check('the same function synchronously', value(db, 'SELECT nested(7)'), 7);
    db.close();
}

const loop = new GLib.MainLoop(null, false);
let crashed = null;
// From inside the loop, so that a failure of the synchronous part still
// ends it.
GLib.idle_add(GLib.PRIORITY_DEFAULT, () => {
    run();
    return GLib.SOURCE_REMOVE;
});
const run = async () => {
    try {
        await ready;
        scalars();
        errors();
        aggregates();
        nativeSet();
        await fromTheWorker();
    } catch (e) {
        crashed = e;
    }
    loop.quit();
};
loop.run();

if (crashed !== null)
    throw crashed;
if (failures > 0)
    throw new Error(`${failures} checks failed`);
