// A JavaScript SQL function called from query_async: the statement runs
// on the connection's worker and every call is carried to the main
// context. Prints the cost per call, the same calls from a synchronous
// query on the main thread, the main loop's worst stall while the async
// query runs (a 1 ms timer's longest gap), and the memory over 1,000,000
// calls. Run with -m; `make bench` runs it (bench-functions).
//
//   gjs -m bench/functions.js [ROWS] [CALLS]

import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';
import System from 'system';

Gio._promisify(MorvekSqlite.Database.prototype, 'query_async', 'query_finish');

const [rows = 100000, calls = 1000000] = System.programArgs.map(Number);
const series = n => `WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < ${n}) ` +
    'SELECT sum(twice(i)) FROM s';

function rssKiB() {
    const [, contents] = GLib.file_get_contents('/proc/self/status');
    return Number(new TextDecoder().decode(contents).match(/VmRSS:\s+(\d+)/)[1]);
}

async function main() {
    const db = MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, false);
    db.create_function('twice', 1, MorvekSqlite.FunctionFlags.DETERMINISTIC, ([x]) => x * 2);
    const expected = rows * (rows + 1);

    let start = GLib.get_monotonic_time();
    const sync = db.query_row(series(rows), null).get_int64(0);
    const syncTime = GLib.get_monotonic_time() - start;

    let last = GLib.get_monotonic_time(), worst = 0, ticks = 0;
    const timer = GLib.timeout_add(GLib.PRIORITY_DEFAULT, 1, () => {
        const now = GLib.get_monotonic_time();
        worst = Math.max(worst, now - last);
        last = now;
        ticks++;
        return GLib.SOURCE_CONTINUE;
    });
    start = GLib.get_monotonic_time();
    last = start;
    const batch = await db.query_async(series(rows), null, null);
    const asyncTime = GLib.get_monotonic_time() - start;
    GLib.source_remove(timer);
    const value = batch.get_row(0).get_int64(0);
    if (sync !== expected || value !== expected)
        throw new Error(`wrong sum: ${sync}, ${value}, expected ${expected}`);

    // Memory: the calls run synchronously, a garbage collection between
    // rounds; the first round warms up.
    const rounds = 5, per = Math.ceil(calls / rounds);
    db.query_row(series(per), null);
    System.gc();
    const before = rssKiB();
    for (let r = 0; r < rounds; r++) {
        db.query_row(series(per), null);
        System.gc();
    }
    const after = rssKiB();
    db.close();

    print(`| JavaScript function, ${rows} rows | per call | total | worst main-loop stall |`);
    print('|---|---|---|---|');
    print(`| from query_async (carried to the main context) | ${(asyncTime / rows).toFixed(2)} us | ` +
        `${(asyncTime / 1000).toFixed(0)} ms | ${(worst / 1000).toFixed(1)} ms (${ticks} ticks of a 1 ms timer) |`);
    print(`| from a synchronous query on the main thread | ${(syncTime / rows).toFixed(2)} us | ` +
        `${(syncTime / 1000).toFixed(0)} ms | the whole query |`);
    print(`| RSS across ${rounds * per} synchronous calls | ${after - before >= 0 ? '+' : ''}${after - before} KiB | | |`);
}

const loop = new GLib.MainLoop(null, false);
let failure = null;
GLib.idle_add(GLib.PRIORITY_DEFAULT, () => {
    main().catch(e => {
        failure = e;
    }).finally(() => loop.quit());
    return GLib.SOURCE_REMOVE;
});
loop.run();
if (failure !== null)
    throw failure;
