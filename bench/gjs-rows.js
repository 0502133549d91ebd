// gjs reading 100,000 rows: through query_async (the rows read on the
// connection's worker, one batch handed to JavaScript), read in slices of
// 4096 rows and as one whole batch, against the synchronous fetch loop, in
// the same run. Every value of every row is touched on every side. Run
// with -m; prints rows/s and the ratios.
//
//   gjs -m bench/gjs-rows.js [ROWS] [ROUNDS]

import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';
import System from 'system';

Gio._promisify(MorvekSqlite.Database.prototype, 'query_async', 'query_finish');

const [rows = 100000, rounds = 15] = System.programArgs.map(Number);
const SQL = 'SELECT id, name, price, note, photo FROM item';

function fill(db) {
    db.exec(`CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT, price REAL, note TEXT, photo BLOB);
        INSERT INTO item WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ${rows})
        SELECT x, 'item ' || x, x * 0.25, CASE WHEN x % 3 = 0 THEN NULL ELSE 'note ' || x END,
               randomblob(16) FROM c`);
}

// What a reader does with a batch: every cell of every column.
function touch(batch) {
    const ids = batch.get_int64_column(0);
    const names = batch.get_text_column(1);
    const prices = batch.get_double_column(2);
    const notes = batch.get_text_column(3);
    const photos = batch.get_blob_column(4);
    let sum = 0;
    for (let k = 0; k < ids.length; k++)
        sum += ids[k] + names[k].length + prices[k] + (notes[k] === null ? 0 : notes[k].length);
    return [ids.length, sum + photos.length];
}

function readSync(db) {
    const stmt = db.prepare(SQL);
    let total = 0, sum = 0;
    // A batch shorter than asked for is the last: the statement has run to
    // its end (and been reset).
    for (let n = 4096; n === 4096;) {
        const batch = stmt.fetch(4096);
        let s;
        [n, s] = batch === null ? [0, 0] : touch(batch);
        total += n;
        sum += s;
    }
    stmt.close();
    return [total, sum];
}

// The same shape as query_async's result: every row in one batch.
function readSyncWhole(db) {
    const stmt = db.prepare(SQL);
    const result = touch(stmt.fetch(0));
    stmt.close();
    return result;
}

async function readAsync(db) {
    return touch(await db.query_async(SQL, null, null));
}

// gjs turns a 100,000-element array into values much slower per element
// than a few thousand at a time: the same batch, read a slice at a time.
async function readAsyncSliced(db) {
    const batch = await db.query_async(SQL, null, null);
    let total = 0, sum = 0;
    for (let first = 0; first < batch.get_n_rows(); first += 4096) {
        const [n, s] = touch(batch.get_slice(first, 4096));
        total += n;
        sum += s;
    }
    return [total, sum];
}

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
}

// The fastest round: what the code costs when nothing else on the machine
// gets in its way, and so the steadier figure on a shared machine.
function fastest(values) {
    return Math.max(...values);
}

async function main() {
    const db = MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, false);
    fill(db);
    const syncRates = [], wholeRates = [], asyncRates = [], slicedRates = [];
    const rate = async (rates, read) => {
        const start = GLib.get_monotonic_time();
        const [n, sum] = await read(db);
        rates.push(n / ((GLib.get_monotonic_time() - start) / 1e6));
        if (n !== rows)
            throw new Error(`wrong answer: ${n} rows`);
        return sum;
    };
    for (let round = 0; round < rounds; round++) {
        // A full collection between rounds: gjs 1.74 refuses to run any
        // callback (a GLib timeout's as well as an AsyncReadyCallback)
        // while an incremental sweep is under way, and the promise waiting
        // for it never settles. The rounds make garbage enough to start one.
        System.gc();
        const sums = [await rate(syncRates, readSync), await rate(wholeRates, readSyncWhole),
            await rate(asyncRates, readAsync), await rate(slicedRates, readAsyncSliced)];
        if (sums.some(sum => sum !== sums[0]))
            throw new Error(`checksums differ: ${sums}`);
    }
    const report = summary => {
        const sync = summary(syncRates), whole = summary(wholeRates);
        const asyncWhole = summary(asyncRates), sliced = summary(slicedRates);
        return `query_async read in 4096-row slices ${Math.round(sliced)} rows/s, against the synchronous ` +
            `fetch of 4096-row batches ${Math.round(sync)} rows/s: ratio ${(sliced / sync).toFixed(2)}x ` +
            `(target >= 0.9x); query_async read whole ${Math.round(asyncWhole)} rows/s, ratio ` +
            `${(asyncWhole / sync).toFixed(2)}x against 4096-row batches, ${(asyncWhole / whole).toFixed(2)}x against ` +
            `the synchronous fetch of one batch (${Math.round(whole)} rows/s)`;
    };
    print(`gjs, ${rows} rows, median of ${rounds} rounds: ${report(median)}`);
    print(`gjs, ${rows} rows, fastest of ${rounds} rounds: ${report(fastest)}`);
    db.close();
}

const loop = new GLib.MainLoop(null, false);
let failed = false;
main().catch(e => {
    printerr(`gjs-rows: ${e}\n${e.stack}`);
    failed = true;
}).finally(() => loop.quit());
loop.run();
if (failed)
    System.exit(1);
