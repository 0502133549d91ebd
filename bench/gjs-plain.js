// The JavaScript module (js/morvek-sqlite.js) from gjs, beside Python's own
// sqlite3 in the same run: a point lookup with plain parameters against
// Python's fetchone, 100,000 rows read as row objects, and the async round
// trip against the synchronous call (and the same with a callback made for
// each call). Prints one table with the targets.
//
//   gjs -m bench/gjs-plain.js PYTHON [ROUNDS]

import GLib from 'gi://GLib';
import GObject from 'gi://GObject';
import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';
import System from 'system';

GObject.type_ensure(MorvekSqlite.Database.$gtype);
const ready = import('resource:///org/morvek/sqlite/js/morvek-sqlite.js');

const [python = 'python3', roundsText = '7'] = System.programArgs;
const rounds = Number(roundsText);
const ROWS = 100000;
const LOOKUPS = 20000;
const ROUND_TRIPS = 5000;
const SCHEMA = 'CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT, price REAL, note TEXT, photo BLOB)';
const FILL = `INSERT INTO item WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ${ROWS})
    SELECT x, 'item ' || x, x * 0.25, CASE WHEN x % 3 = 0 THEN NULL ELSE 'note ' || x END, randomblob(16) FROM c`;
const LOOKUP = 'SELECT id, name, price, note, photo FROM item WHERE id = ?';
const ALL = 'SELECT id, name, price, note, photo FROM item';

// Python's fetchone on the same file, timed the same way (the fastest of
// the rounds, microseconds per lookup).
const PYTHON_LOOKUP = `
import sqlite3, sys, time
conn = sqlite3.connect(sys.argv[1])
sql = ${JSON.stringify(LOOKUP)}
best = None
for _ in range(${rounds}):
    start = time.perf_counter()
    for k in range(${LOOKUPS}):
        row = conn.execute(sql, (k % ${ROWS} + 1,)).fetchone()
    elapsed = (time.perf_counter() - start) / ${LOOKUPS} * 1e6
    best = elapsed if best is None else min(best, elapsed)
print(best)
`;

function microseconds(call, n) {
    const start = GLib.get_monotonic_time();
    for (let k = 0; k < n; k++)
        call(k % ROWS + 1);
    return (GLib.get_monotonic_time() - start) / n;
}

function fastest(times) {
    return Math.min(...times);
}

async function main() {
    await ready;
    const dir = GLib.dir_make_tmp('morvek-gjs-plain-XXXXXX');
    const path = GLib.build_filenamev([dir, 'bench.db']);
    const db = MorvekSqlite.Database.open(path, MorvekSqlite.OpenMode.READWRITE_CREATE, false);
    db.exec(`PRAGMA journal_mode=WAL; ${SCHEMA}; ${FILL}`);

    const lookups = {
        'queryObject(sql, [id])': id => db.queryObject(LOOKUP, [id]),
        'query_row(sql, [id]).toObject()': id => db.query_row(LOOKUP, [id]).toObject(),
        'query(sql, [id]).rows()[0]': id => db.query(LOOKUP, [id]).rows()[0],
    };
    const lookupTimes = Object.fromEntries(Object.keys(lookups).map(name => [name, []]));
    const objectRates = [], readRates = [], iterateRates = [], arrayRates = [];
    const syncTimes = [], asyncTimes = [], callbackTimes = [];
    for (let round = 0; round < rounds; round++) {
        System.gc();
        for (const [name, call] of Object.entries(lookups))
            lookupTimes[name].push(microseconds(call, LOOKUPS));

        System.gc();
        let start = GLib.get_monotonic_time();
        let rows = db.query(ALL, null).rows();
        objectRates.push(rows.length / ((GLib.get_monotonic_time() - start) / 1e6));
        if (rows.length !== ROWS || rows[ROWS - 1].name !== `item ${ROWS}`)
            throw new Error('wrong rows');

        // The same with every cell of every row read, as Python's fetchall
        // makes them all.
        System.gc();
        start = GLib.get_monotonic_time();
        rows = db.query(ALL, null).rows();
        let cells = 0;
        for (const row of rows) {
            cells += (row.id > 0) + (row.name !== null) + (row.price > 0) + (row.note !== undefined) +
                (row.photo.length === 16);
        }
        readRates.push(rows.length / ((GLib.get_monotonic_time() - start) / 1e6));
        if (cells !== 5 * ROWS)
            throw new Error('wrong cells');

        System.gc();
        start = GLib.get_monotonic_time();
        let n = 0;
        for (const row of db.prepare(ALL))
            n += row.id > 0;
        iterateRates.push(n / ((GLib.get_monotonic_time() - start) / 1e6));

        System.gc();
        start = GLib.get_monotonic_time();
        rows = db.query(ALL, null).arrays();
        arrayRates.push(rows.length / ((GLib.get_monotonic_time() - start) / 1e6));

        // The round trip: the same one-row query, awaited one after the
        // other on the main loop, against the synchronous call.
        System.gc();
        syncTimes.push(microseconds(id => db.query(LOOKUP, [id]), ROUND_TRIPS));
        System.gc();
        start = GLib.get_monotonic_time();
        for (let k = 0; k < ROUND_TRIPS; k++)
            // eslint-disable-next-line no-await-in-loop
            await db.query_async(LOOKUP, [k % ROWS + 1]);
        asyncTimes.push((GLib.get_monotonic_time() - start) / ROUND_TRIPS);
        // The same promise made from a callback of its own for each call,
        // with the task's finish call: how the module made it before.
        System.gc();
        start = GLib.get_monotonic_time();
        for (let k = 0; k < ROUND_TRIPS; k++) {
            // eslint-disable-next-line no-await-in-loop
            await new Promise((resolve, reject) => db.query_async(LOOKUP, [k % ROWS + 1], null, (source, result) => {
                try {
                    resolve(source.query_finish(result));
                } catch (e) {
                    reject(e);
                }
            }));
        }
        callbackTimes.push((GLib.get_monotonic_time() - start) / ROUND_TRIPS);
    }
    db.close();

    const [, out] = GLib.spawn_sync(null, [python, '-c', PYTHON_LOOKUP, path], null,
        GLib.SpawnFlags.SEARCH_PATH, null);
    const pythonLookup = Number(new TextDecoder().decode(out));
    GLib.unlink(`${path}-wal`);
    GLib.unlink(`${path}-shm`);
    GLib.unlink(path);
    GLib.rmdir(dir);

    print(`gjs with the module, fastest of ${rounds} rounds (Python's sqlite3 in the same run):`);
    print('| Measure | gjs | Python | Ratio | Target |');
    print('|---|---|---|---|---|');
    for (const [name, times] of Object.entries(lookupTimes)) {
        const t = fastest(times);
        print(`| point lookup, ${name} | ${t.toFixed(1)} µs | ${pythonLookup.toFixed(1)} µs (fetchone) | ` +
            `${(t / pythonLookup).toFixed(2)}x | <= 1.5x |`);
    }
    const rate = rates => `${Math.round(Math.max(...rates) / 1000)}k rows/s`;
    print(`| ${ROWS} rows, query(sql).rows() as objects | ${rate(objectRates)} | | | >= 700k rows/s |`);
    print(`| ${ROWS} rows, query(sql).rows(), every cell read | ${rate(readRates)} | | | >= 700k rows/s |`);
    print(`| ${ROWS} rows, for...of a statement | ${rate(iterateRates)} | | | >= 700k rows/s |`);
    print(`| ${ROWS} rows, query(sql).arrays() | ${rate(arrayRates)} | | | |`);
    const sync = fastest(syncTimes), asyncTime = fastest(asyncTimes), callbackTime = fastest(callbackTimes);
    print(`| round trip, await query_async over query | ${(asyncTime - sync).toFixed(1)} µs ` +
        `(${asyncTime.toFixed(1)} against ${sync.toFixed(1)}) | | | <= 40 µs |`);
    print(`| round trip, a callback per call over query | ${(callbackTime - sync).toFixed(1)} µs ` +
        `(${callbackTime.toFixed(1)} against ${sync.toFixed(1)}) | | | |`);
}

const loop = new GLib.MainLoop(null, false);
let failed = false;
main().catch(e => {
    printerr(`gjs-plain: ${e}\n${e.stack}`);
    failed = true;
}).finally(() => loop.quit());
loop.run();
if (failed)
    System.exit(1);
