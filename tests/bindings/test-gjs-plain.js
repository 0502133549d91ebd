// The JavaScript module compiled into the library: plain values as
// parameters of every call that takes them, rows as objects and arrays,
// promises from every async call. Run with -m, with G_DEBUG=fatal-criticals:
// nothing a script passes may reach the library as a critical.

import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import GObject from 'gi://GObject';
import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';

// Promisified by hand before the module: the module still converts the
// parameters of the call underneath.
Gio._promisify(MorvekSqlite.Database.prototype, 'execute_async', 'execute_finish');

// The library is loaded, and its resource with it, when a type of it is
// first asked for; the module is imported after that, and settles once the
// main loop runs (a top-level await would leave the loop below running
// inside a job, where gjs runs no other job).
GObject.type_ensure(MorvekSqlite.Database.$gtype);
const ready = import('resource:///org/morvek/sqlite/js/morvek-sqlite.js');

const {Database, OpenMode, ResultCode, QueryModel} = MorvekSqlite;
const DOMAIN = 'morvek-sqlite-sqlite-error-quark';

let failures = 0;

// BigInts and byte arrays as JSON can compare.
function plain(value) {
    return JSON.stringify(value, (_, v) => {
        if (typeof v === 'bigint')
            return `${v}n`;
        if (v instanceof Uint8Array)
            return {bytes: Array.from(v)};
        return v;
    });
}

function check(what, actual, expected) {
    const same = plain(actual) === plain(expected);
    print(`${same ? 'ok  ' : 'FAIL'} ${what}: ${plain(actual)}`);
    if (!same) {
        print(`     expected ${plain(expected)}`);
        failures++;
    }
}

function error(e) {
    if (e instanceof GLib.Error)
        return [GLib.quark_to_string(e.domain), e.code, e.message];
    return [e.name, e.message];
}

function failure(call) {
    try {
        call();
    } catch (e) {
        return error(e);
    }
    return 'no exception';
}

async function asyncFailure(promise) {
    try {
        await promise;
    } catch (e) {
        return error(e);
    }
    return 'no exception';
}

// Every call that takes parameters, each giving back the values bound to
// `SELECT ?1, ?2, ...` (or the named ones) as one row's array.
const callers = {
    query: (db, sql, params) => db.query(sql, params).arrays()[0],
    query_row: (db, sql, params) => db.query_row(sql, params).toArray(),
    // Distinct names, or the object keeps one of them.
    queryObject: (db, sql, params) => Object.values(db.queryObject(sql.replace('?, ?, ?', '? a, ? b, ? c'), params)),
    bind_values: (db, sql, params) => {
        const stmt = db.prepare(sql);
        stmt.bind_values(params);
        return stmt.fetch(0).arrays()[0];
    },
    'QueryModel.new': async (db, sql, params) => {
        const model = QueryModel.new(db, sql, params);
        if (model.loading)
            await new Promise(resolve => model.connect('notify::loading', resolve));
        return model.get_item(0)?.toArray() ?? model.error?.message;
    },
    execute: (db, sql, params) => {
        db.execute(`INSERT INTO kept ${sql}`, params);
        return db.query('SELECT * FROM kept WHERE rowid = last_insert_rowid()').arrays()[0];
    },
};
const asyncCallers = {
    query_async: async (db, sql, params) => (await db.query_async(sql, params)).arrays()[0],
    execute_async: async (db, sql, params) => {
        await db.execute_async(`INSERT INTO kept ${sql}`, params);
        return db.query('SELECT * FROM kept WHERE rowid = last_insert_rowid()').arrays()[0];
    },
};

const BIG = 2n ** 62n + 1n;
const valueCases = [
    ['integers as integers', [42, -7, 0], [42, -7, 0]],
    ['integers to 2^53 as Numbers', [2 ** 53 - 1, -(2 ** 53 - 1), -1], [2 ** 53 - 1, -(2 ** 53 - 1), -1]],
    ['reals as reals', [2.5, -0.125, 1e300], [2.5, -0.125, 1e300]],
    ['reals at the ends', [Number.MAX_VALUE, -Infinity, 5e-324], [Number.MAX_VALUE, -Infinity, 5e-324]],
    ['text', ['x', 'été ✓', ''], ['x', 'été ✓', '']],
    ['text past the BMP', ['😀', 'a😀b🎉', '𝄞x'], ['😀', 'a😀b🎉', '𝄞x']],
    ['null as NULL', [null, 1, null], [null, 1, null]],
    ['booleans as 0 and 1', [true, false, true], [1, 0, 1]],
    ['BigInt exactly', [BIG, -(2n ** 63n), 2n ** 63n - 1n], [BIG, -(2n ** 63n), 2n ** 63n - 1n]],
    ['Uint8Array and GLib.Bytes as blobs', [new Uint8Array([1, 0, 2]), new GLib.Bytes(new Uint8Array([9])),
        new Uint8Array()], [new Uint8Array([1, 0, 2]), new Uint8Array([9]), new Uint8Array()]],
    ['a GLib.Variant value as it is', [GLib.Variant.new_double(3), GLib.Variant.new_string('v'), 5], [3, 'v', 5]],
];

const badCases = [
    ['an object in the array', [1, {a: 1}, 3], 'parameter 2: cannot bind a value of type \'Object\''],
    ['an array in the array', [1, 2, [3]], 'parameter 3: cannot bind a value of type \'Array\''],
    ['a function', [() => 1, 2, 3], 'parameter 1: cannot bind a value of type \'function\''],
    ['a Symbol', [1, Symbol('s'), 3], 'parameter 2: cannot bind a value of type \'symbol\''],
    ['undefined', [1, 2, undefined], 'parameter 3: cannot bind a value of type \'undefined\''],
    ['a Number past 2^53', [2 ** 53, 2, 3], 'parameter 1: the number 9007199254740992 is past 2^53, where a ' +
        'Number is no longer exact: pass a BigInt for an integer, a GLib.Variant double for a real'],
    ['a BigInt past 64 bits', [1, 2n ** 63n, 3],
        'parameter 2: the value 9223372036854775808 does not fit a 64-bit signed integer'],
    ['a named object value', {a: 1, b: new Date(0), c: 3}, 'parameter \'b\': cannot bind a value of type \'Date\''],
];

async function main() {
    check('the module gives the namespace', (await ready).default === MorvekSqlite, true);
    // And promisified after it: a no-op.
    Gio._promisify(MorvekSqlite.Database.prototype, 'query_async', 'query_finish');

    const db = Database.open(':memory:', OpenMode.READWRITE_CREATE, false);
    db.exec('CREATE TABLE kept (a, b, c)');
    const allCallers = {...callers, ...asyncCallers};

    for (const [name, call] of Object.entries(allCallers)) {
        const sql = name.startsWith('execute') ? 'VALUES (?, ?, ?)' : 'SELECT ?, ?, ?';
        for (const [what, values, expected] of valueCases) {
            // A Row reads integers as Numbers only: exact ones come in batches.
            if (name.match(/query_row|QueryModel/) && what.startsWith('BigInt'))
                continue;
            check(`${name}: ${what}`, await call(db, sql, values), expected);
        }
        const namedSql = name.startsWith('execute') ? 'VALUES (:a, @b, $c)' : 'SELECT :a, @b, $c';
        check(`${name}: names with and without their prefix`,
            await call(db, namedSql, {':a': 1, b: 'two', c: null}), [1, 'two', null]);
        check(`${name}: a GLib.Variant set as it is`,
            await call(db, sql, new GLib.Variant('(xsmx)', [1, 's', null])), [1, 's', null]);

        for (const [what, params, message] of badCases) {
            const target = Array.isArray(params) ? sql : namedSql;
            const expected = [DOMAIN, ResultCode.MISMATCH, message];
            let got;
            if (name in asyncCallers || name === 'QueryModel.new')
                got = await asyncFailure(call(db, target, params));
            else
                got = failure(() => call(db, target, params));
            // The query model reports through its error property.
            if (name === 'QueryModel.new' && typeof got === 'string')
                got = [DOMAIN, ResultCode.MISMATCH, got];
            check(`${name}: ${what} is refused`, got, expected);
        }
    }
    check('nothing half-bound is ever inserted', db.query('SELECT count(*) FROM kept').column(0),
        [2 * (valueCases.length + 2)]);

    // A refused set leaves the statement's bindings as they were.
    const stmt = db.prepare('SELECT ?, ?');
    stmt.bind_values([7, 8]);
    check('a refused set binds nothing', [failure(() => stmt.bind_values([1, {}]))[1], stmt.fetch(0).arrays()],
        [ResultCode.MISMATCH, [[7, 8]]]);
    check('queryObject: no row', db.queryObject('SELECT 1 WHERE 0'), null);
    db.exec(`CREATE TABLE stored (i, r, t, b);
        INSERT INTO stored VALUES (9007199254740993, -0.5, 'ünï 😀', x'00ff10'), (-9007199254740993, NULL, '', x'')`);
    check('queryObject: stored cells, past 2^53 as BigInt', [1, 2].map(k => db.queryObject('SELECT * FROM stored WHERE rowid = ?', [k])),
        [{i: 9007199254740993n, r: -0.5, t: 'ünï 😀', b: new Uint8Array([0, 255, 16])},
            {i: -9007199254740993n, r: null, t: '', b: new Uint8Array()}]);
    check('queryObject: a text holding a NUL is bound as the binders bind it', db.queryObject('SELECT ? AS t', ['a\0b']),
        {t: 'a'});
    check('queryObject: a text with a NUL comes up to it', db.queryObject("SELECT 'a' || char(0) || 'b' AS t"), {t: 'a'});
    const packed = db.prepare('SELECT ?1 AS a, ?2 AS b');
    const one = 'i1' + '0'.repeat(10);
    const packedFailures = [
        ['an unknown kind', 'x', [ResultCode.MISMATCH, 'parameter 1: no kind of value is \'x\'']],
        ['a number cut short', `${one}i12`, [ResultCode.MISMATCH, 'parameter 2: a number is cut short']],
        ['a text cut short', `${one}s300000ab`, [ResultCode.MISMATCH, 'parameter 2: a text is cut short']],
        ['a blob longer than the string', `${one}boooooo00`, [ResultCode.MISMATCH, 'parameter 2: a blob is cut short']],
        ['a text longer than the string', `${one}soooooo`, [ResultCode.MISMATCH, 'parameter 2: a text is cut short']],
        ['a blob not in hexadecimal', `${one}b200000zz00`, [ResultCode.MISMATCH, 'parameter 2: a blob\'s bytes are not hexadecimal']],
        ['too few values', one, [ResultCode.RANGE, '1 values for a statement of 2 parameters']],
        ['too many values', `${one}nn`, [ResultCode.RANGE, '3 values for a statement of 2 parameters']],
    ];
    for (const [what, params, expected] of packedFailures)
        check(`lookup_packed: ${what}`, failure(() => packed.lookup_packed(params)).slice(1), expected);
    check('lookup_packed: a refused set leaves what was bound', [packed.lookup_packed(`${one}n`),
        failure(() => packed.lookup_packed(`${one}b200000zz00`))[1], packed.lookup_packed(null)],
    [`${one}n`, ResultCode.MISMATCH, `${one}n`]);
    check('queryObject: named parameters', db.queryObject('SELECT :x + 1 AS y', {x: 41}), {y: 42});
    check('queryObject: too few values', failure(() => db.queryObject('SELECT ?, ?', [1])),
        [DOMAIN, ResultCode.RANGE, '1 values for a statement of 2 parameters']);
    check('queryObject: after a failure the statement runs again', db.queryObject('SELECT ? AS x', [3]), {x: 3});
    check('parameters of the wrong shape',
        failure(() => db.query('SELECT ?', 42)), [DOMAIN, ResultCode.MISMATCH,
            'parameters are an array or an object of names, not a value of type \'number\'']);
    check('too few values: the library\'s own error', failure(() => db.query('SELECT ?, ?', [1]))[1],
        ResultCode.RANGE);

    // Rows.
    db.exec(`CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT, price REAL, photo BLOB, any);
        INSERT INTO item VALUES (1, 'one', 0.5, x'0102', 1), (2, 'two', NULL, NULL, 'two'),
            (3, NULL, 2, x'', 9007199254740993), (4, 'four', 4.25, x'ff', x'00')`);
    const batch = db.query('SELECT id, name, price, photo, any FROM item ORDER BY id');
    check('rows as objects', batch.rows()[0], {id: 1, name: 'one', price: 0.5, photo: new Uint8Array([1, 2]), any: 1});
    check('rows as arrays', batch.arrays()[1], [2, 'two', null, null, 'two']);
    const first = batch.rows()[0];
    const keys = [];
    for (const key in first)
        keys.push(key);
    check('a row object: its columns for...in, toObject() plain, a blob cell its own bytes',
        [keys, Object.getPrototypeOf(first.toObject()) === Object.prototype, first.photo.length,
            batch.rows()[2].photo.length, batch.rows()[3].photo],
        [['id', 'name', 'price', 'photo', 'any'], true, 2, 0, new Uint8Array([255])]);
    check('a mixed column cell by cell, past 2^53 as BigInt', batch.column('any'),
        [1, 'two', 9007199254740993n, new Uint8Array([0])]);
    check('a column by name with its NULLs', batch.column('price'), [0.5, null, 2, 4.25]);
    check('for...of a batch', [...batch].map(row => row.id), [1, 2, 3, 4]);
    const ids = [];
    for (const row of db.prepare('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000) SELECT x FROM c'))
        ids.push(row.x);
    check('for...of a statement, over several batches', [ids.length, ids[0], ids[9999]], [10000, 1, 10000]);
    check('an empty result', [db.query('SELECT 1 WHERE 0').rows(), [...db.prepare('SELECT 1 WHERE 0')]], [[], []]);
    check('get_int64_column of a text column is refused', failure(() => batch.get_int64_column(1)),
        [DOMAIN, ResultCode.MISMATCH, 'column 1 (name) holds text: get_int64_column cannot read them']);
    check('get_text_column of a mixed column is refused', failure(() => batch.get_text_column('any'))[1],
        ResultCode.MISMATCH);
    check('get_double_column of an integer column converts', batch.get_double_column('id'), [1, 2, 3, 4]);
    check('get_int64_column of a real column converts', batch.get_int64_column(2), [0, 0, 2, 4]);
    const row = db.query_row('SELECT id, name FROM item WHERE id = ?', [1]);
    check('a row by name', [row.get('name'), row.toObject()], ['one', {id: 1, name: 'one'}]);
    check('Row.get_int64 of a text cell is refused', failure(() => row.get_int64(1)),
        [DOMAIN, ResultCode.MISMATCH, 'column 1 (name) holds text: get_int64 cannot read it']);
    check('an unknown column name', failure(() => batch.column('nowhere')),
        [DOMAIN, ResultCode.RANGE, 'no column is named \'nowhere\'']);

    // Promises from every async call, the cancellable optional; a callback
    // still gets the C call as it is.
    const path = GLib.build_filenamev([GLib.get_tmp_dir(), `morvek-gjs-plain-${GLib.random_int()}.db`]);
    const file = await Database.open_async(path, OpenMode.READWRITE_CREATE, false);
    check('migrate_async', await file.migrate_async(['CREATE TABLE t (x)']), 1);
    check('exec_async', await file.exec_async('INSERT INTO t VALUES (1)'), true);
    check('execute_async', await file.execute_async('INSERT INTO t VALUES (?)', [2n]), 1);
    const params = MorvekSqlite.RowBatch.new(1);
    params.add_int64_column([3], null);
    check('execute_batch_async', await file.execute_batch_async('INSERT INTO t VALUES (?)', params), 1);
    check('query_async', (await file.query_async('SELECT x FROM t ORDER BY x')).column(0), [1, 2, 3]);
    const viaCallback = await new Promise(resolve => file.query_async('SELECT ?', [5], null,
        (source, result) => resolve(source.query_finish(result).column(0))));
    check('a callback as before', viaCallback, [5]);
    check('a null callback asks for a promise', (await file.query_async('SELECT ?', [6], null, null)).column(0), [6]);
    // Many promises at once on two connections, each settled with its own
    // query's rows or failure.
    const other = Database.open(':memory:', OpenMode.READWRITE_CREATE, false);
    const queries = Array.from({length: 40}, (_, k) => {
        const db = k % 2 ? other : file;
        return k % 5 === 4 ? asyncFailure(db.query_async('SELECT nowhere')) : db.query_async('SELECT ?', [k]);
    });
    const settled = await Promise.all(queries);
    check('each promise of many gets its own rows', settled.map(r => Array.isArray(r) ? r : r.column(0)[0]),
        Array.from({length: 40}, (_, k) => k % 5 === 4 ? [DOMAIN, ResultCode.ERROR, 'no such column: nowhere'] : k));
    other.close();
    check('a closed connection rejects', await asyncFailure(other.query_async('SELECT 1')),
        ['g-io-error-quark', Gio.IOErrorEnum.CLOSED, 'the connection is closed']);
    // Connections that awaited queries, dropped and collected, take their
    // reply functions with them.
    for (let k = 0; k < 3; k++) {
        const dropped = Database.open(':memory:', OpenMode.READWRITE_CREATE, false);
        // eslint-disable-next-line no-await-in-loop
        await dropped.query_async('SELECT 1');
    }
    imports.system.gc();
    imports.system.gc();
    check('after collected connections', (await file.query_async('SELECT ?', [7])).column(0), [7]);
    const refused = file.query_async('SELECT ?', [{}]);
    check('a refused parameter rejects the promise', [refused instanceof Promise, (await asyncFailure(refused))[1]],
        [true, ResultCode.MISMATCH]);
    const copy = Database.open(':memory:', OpenMode.READWRITE_CREATE, false);
    check('Backup.run_async', await MorvekSqlite.Backup.new_to_database(file, copy, 16).run_async(), true);
    const cancellable = new Gio.Cancellable();
    const endless = file.query_async('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c',
        null, cancellable);
    cancellable.cancel();
    check('a cancel rejects', (await asyncFailure(endless)).slice(0, 2), ['g-io-error-quark', Gio.IOErrorEnum.CANCELLED]);
    check('close_async', await file.close_async(), true);
    GLib.unlink(path);
}

const loop = new GLib.MainLoop(null, false);
let crashed = null;
const guard = GLib.timeout_add_seconds(GLib.PRIORITY_DEFAULT, 60, () => {
    crashed = 'timed out';
    loop.quit();
    return GLib.SOURCE_REMOVE;
});
main().catch(e => {
    crashed = `${e}\n${e.stack}`;
}).finally(() => {
    GLib.source_remove(guard);
    loop.quit();
});
loop.run();
if (crashed !== null)
    print(`FAIL ${crashed}`);
imports.system.exit(crashed !== null || failures > 0 ? 1 : 0);
