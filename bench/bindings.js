// The gjs half of bench/bindings.py: reads every row of the benchmark file
// as arrays, batch by batch, and prints its timings as one JSON line.
// usage: gjs -m bindings.js FILE RUNS

import GLib from 'gi://GLib';
import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';

const {ColumnType} = MorvekSqlite;
const [path, runsText] = ARGV;
const runs = Number(runsText);
const SQL = 'SELECT i, s, r, n, b FROM t';
const BATCH_ROWS = 4096;

// One column of a batch as JavaScript values, by the column's class; with
// exact, integers come as BigInt through the int64 column's bytes.
function columnValues(batch, c, nRows, exact) {
    if (batch.get_column_is_mixed(c))
        throw new Error('the benchmark data has no mixed column');
    let values;
    switch (batch.get_column_type(c)) {
    case ColumnType.INTEGER:
        values = exact ? new BigInt64Array(batch.get_int64_column_bytes(c).toArray().buffer)
            : batch.get_int64_column(c);
        break;
    case ColumnType.FLOAT:
        values = batch.get_double_column(c);
        break;
    case ColumnType.TEXT:
        return batch.get_text_column(c);
    case ColumnType.BLOB: {
        const data = batch.get_blob_column(c);
        const offsets = batch.get_blob_offsets(c);
        values = new Array(nRows);
        for (let i = 0; i < nRows; i++)
            values[i] = data.subarray(offsets[i], offsets[i + 1]);
        break;
    }
    default:
        return new Array(nRows).fill(null);
    }
    const nulls = batch.get_null_mask(c);
    if (!nulls.includes(1))
        return values;
    return Array.from(values, (v, i) => nulls[i] ? null : v);
}

// A row maker for a column count, made once: `[c[0][i], c[1][i], ...]`
// keeps every column's access site to one kind of array, which the JIT
// handles far faster than a loop over the columns.
const rowMakers = new Map();
function rowMaker(nColumns) {
    if (!rowMakers.has(nColumns)) {
        const cells = Array.from({length: nColumns}, (_, c) => `c[${c}][i]`).join(', ');
        // eslint-disable-next-line no-new-func
        rowMakers.set(nColumns, new Function('c', 'i', `return [${cells}];`));
    }
    return rowMakers.get(nColumns);
}

function readAll(db, exact) {
    const stmt = db.prepare(SQL);
    const rows = [];
    for (;;) {
        const batch = stmt.fetch(BATCH_ROWS);
        const nRows = batch.get_n_rows();
        const nColumns = batch.get_n_columns();
        const columns = [];
        for (let c = 0; c < nColumns; c++)
            columns.push(columnValues(batch, c, nRows, exact));
        const makeRow = rowMaker(nColumns);
        for (let i = 0; i < nRows; i++)
            rows.push(makeRow(columns, i));
        if (nRows < BATCH_ROWS)
            break;
    }
    stmt.close();
    return rows;
}

function residentBytes() {
    const [, contents] = GLib.file_get_contents('/proc/self/statm');
    return Number(new TextDecoder().decode(contents).split(' ')[1]) * 4096;
}

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
}

function time(call) {
    const start = GLib.get_monotonic_time();
    const result = call();
    return [(GLib.get_monotonic_time() - start) / 1e6, result];
}

const db = MorvekSqlite.Database.open(path, MorvekSqlite.OpenMode.READONLY, false);
// One read of each kind first, so that the JIT has compiled both; then the
// runs alternate, each after a full collection, as the Python side's do.
const modes = [['numbers', false], ['exact', true]];
const seconds = {numbers: [], exact: []};
const last = {};
for (const [, exact] of modes)
    readAll(db, exact);
for (let run = 0; run < runs; run++) {
    for (const [name, exact] of modes) {
        imports.system.gc();
        const [elapsed, rows] = time(() => readAll(db, exact));
        seconds[name].push(elapsed);
        last[name] = {rows: rows.length, last: String(rows[rows.length - 1][0])};
    }
}
const report = {};
for (const [name] of modes)
    report[name] = {seconds: median(seconds[name]), ...last[name]};

const resident = [];
for (let round = 0; round < 10; round++) {
    readAll(db, false);
    imports.system.gc();
    resident.push(residentBytes());
}
report.resident = resident;
db.close();
print(JSON.stringify(report));
