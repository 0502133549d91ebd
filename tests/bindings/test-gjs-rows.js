// Rows, values and result codes through gjs, which has no third-party
// overrides: the plain API as a JavaScript program uses it. Run with -m.

import GLib from 'gi://GLib';
import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';
import {check, failures} from './check.js';

const {OpenMode, ResultCode, ColumnType} = MorvekSqlite;
const QUARK = MorvekSqlite.sqlite_error_quark();

// [code, message, matched by its enumeration name] of a thrown GLib.Error.
function caught(call, name) {
    try {
        call();
    } catch (e) {
        if (e instanceof GLib.Error)
            return [e.code, e.message, e.matches(QUARK, ResultCode[name])];
        return [e.name, e.message];
    }
    return 'no exception';
}

// The rows of a batch as arrays, column by column: one call per column,
// then plain JavaScript. Integers come exact through BigInt64Array.
function rowsOf(batch) {
    const nRows = batch.get_n_rows();
    const columns = [];
    for (let c = 0; c < batch.get_n_columns(); c++) {
        const nulls = batch.get_null_mask(c);
        let values;
        switch (batch.get_column_type(c)) {
        case ColumnType.INTEGER:
            values = new BigInt64Array(batch.get_int64_column_bytes(c).toArray().buffer);
            break;
        case ColumnType.FLOAT:
            values = batch.get_double_column(c);
            break;
        case ColumnType.BLOB: {
            const data = batch.get_blob_column(c);
            const offsets = batch.get_blob_offsets(c);
            // A slice's offsets are its parent's: its bytes start at offsets[0].
            values = Array.from({length: nRows},
                (_, i) => Array.from(data.subarray(offsets[i] - offsets[0], offsets[i + 1] - offsets[0])));
            break;
        }
        default:
            values = batch.get_text_column(c);
        }
        columns.push(Array.from({length: nRows}, (_, i) => nulls[i] ? null : values[i]));
    }
    return Array.from({length: nRows}, (_, i) => columns.map(column => column[i]));
}

const BIG = 9007199254740993n;
const db = MorvekSqlite.Database.open(':memory:', OpenMode.READWRITE_CREATE, false);
db.exec('CREATE TABLE t (i INTEGER, s TEXT UNIQUE, r REAL, n TEXT, b BLOB)');

// The bulk path: a batch built column by column, NULLs through masks.
const input = MorvekSqlite.RowBatch.new(3);
input.add_int64_column([1, 2 ** 53, -5], null);
input.add_text_column(['apple', 'grüße ✓', ''], null);
input.add_double_column([0.5, -2.25, 0], new Uint8Array([0, 0, 1]));
input.add_text_column(['', 'note', ''], new Uint8Array([1, 0, 1]));
input.add_blob_column(new Uint8Array([0, 1, 255]), [0, 2, 2, 3], null);
const insert = db.prepare('INSERT INTO t VALUES (?, ?, ?, ?, ?)');
check('execute_batch counts its changes', insert.execute_batch(input), 3);
check('a parameter set past 2^53 through a GVariant', db.execute('UPDATE t SET i = ? WHERE i = ?',
    new GLib.Variant('(xx)', [BIG, 2 ** 53])), 1);

const batch = db.prepare('SELECT * FROM t ORDER BY rowid').fetch(4096);
check('batch shape', [batch.get_n_rows(), batch.get_column_names()], [3, ['i', 's', 'r', 'n', 'b']]);
check('rows with exact integers, NULLs, text and blobs', rowsOf(batch), [
    [1n, 'apple', 0.5, null, [0, 1]],
    [BIG, 'grüße ✓', -2.25, 'note', []],
    [-5n, '', null, null, [255]],
]);
check('a text column has null elements', batch.get_text_column(3), [null, 'note', null]);
check('a slice reads its rows of the batch, clamped at the end', [rowsOf(batch.get_slice(1, 5)),
    batch.get_slice(1, 5).get_slice(1, 1).get_text_column(1), batch.get_slice(1, 1).get_row(0).get_text(1)], [
    [[BIG, 'grüße ✓', -2.25, 'note', []], [-5n, '', null, null, [255]]],
    [''],
    'grüße ✓',
]);
check('a slice past the last row', caught(() => batch.get_slice(4, 1), 'RANGE'),
    [25, 'row 4 is out of range: there are 3 rows', true]);
check('gint64 arrays round past 2^53, the bytes do not', [batch.get_int64_column(0)[1],
    new BigInt64Array(batch.get_int64_column_bytes(0).toArray().buffer)[1]], [2 ** 53, BIG]);

const mixed = db.query("SELECT 7 UNION ALL SELECT 'seven' UNION ALL SELECT NULL", null);
check('a mixed column reads cell by cell', [mixed.get_column_is_mixed(0), Array.from(mixed.get_cell_types(0)),
    mixed.get_int64_column(0)[0], mixed.get_text_column(0)[1]], [true, [0, 2, 4], 7, 'seven']);

const row = db.query_row('SELECT i, s, b FROM t WHERE s = :s', new GLib.Variant('a{sv}', {
    s: new GLib.Variant('s', 'grüße ✓'),
}));
check('query_row by name', [row.get_n_columns(), row.get_column_name(1), row.get_text(1), row.get_value(1),
    row.get_column_index('b'), row.get_blob(0).get_size()], [3, 's', 'grüße ✓', 'grüße ✓', 2, 0]);
check('query_row of nothing is null', db.query_row('SELECT 1 WHERE 0', null), null);
check('column out of range', caught(() => row.get_int64(3), 'RANGE'),
    [25, 'column 3 is out of range: there are 3 columns', true]);

check('unique violation by name', caught(() => db.execute('INSERT INTO t (s) VALUES (?)',
    new GLib.Variant('(s)', ['apple'])), 'CONSTRAINT_UNIQUE'), [2067, 'UNIQUE constraint failed: t.s', true]);
check('result code names', [ResultCode.get_name(ResultCode.CONSTRAINT_UNIQUE),
    ResultCode.get_primary(ResultCode.CONSTRAINT_UNIQUE)], ['SQLITE_CONSTRAINT_UNIQUE', ResultCode.CONSTRAINT]);

const bad = [
    ['an array', new GLib.Variant('(as)', [['a']]), 'MISMATCH', "parameter 1: cannot bind a value of type 'as'"],
    ['a dict', new GLib.Variant('(a{ss})', [{k: 'v'}]), 'MISMATCH', "parameter 1: cannot bind a value of type 'a{ss}'"],
    ['t past G_MAXINT64', new GLib.Variant('(t)', [2n ** 63n]), 'MISMATCH',
        "parameter 1: the value 9223372036854775808 of type 't' does not fit a 64-bit signed integer"],
    ['too many', new GLib.Variant('(ii)', [1, 2]), 'RANGE', '2 values for a statement of 1 parameters'],
    ['too few', new GLib.Variant('()', []), 'RANGE', '0 values for a statement of 1 parameters'],
    ['an unknown name', new GLib.Variant('a{sv}', {x: new GLib.Variant('i', 1)}), 'RANGE',
        "no parameter is named 'x'"],
];
for (const [what, params, name, message] of bad) {
    check(`bad input: ${what}`, caught(() => db.query('SELECT ?', params), name),
        [ResultCode[name], message, true]);
}

const each = db.prepare("SELECT json(x) FROM (SELECT '1' AS x UNION ALL SELECT '{')");
let seen = 0;
const failure = caught(() => {
    while (each.next())
        seen++;
}, 'ERROR');
check('next ends on a failure with the error', [seen, failure], [1, [1, 'malformed JSON', true]]);
each.close();
check('next on a released statement', caught(() => each.next(), 'MISUSE'), [21, 'statement is finalized', true]);

// Text that is not UTF-8 throws from every reader of a string, never
// crashes; its bytes and a text's NUL bytes come whole by its length.
const odd = "SELECT CAST(x'c328' AS TEXT) AS t UNION ALL SELECT 'a' || char(0) || 'b'";
const malformed = ['TypeError', 'malformed UTF-8 character sequence at offset 0'];
check('invalid UTF-8: get_text_column', caught(() => db.prepare(odd).fetch(0).get_text_column(0)), malformed);
check('invalid UTF-8: query_row', caught(() => db.query_row(odd, null).get_text(0)), malformed);
const oddStatement = db.prepare(odd);
oddStatement.next();
check('invalid UTF-8: column_text', caught(() => oddStatement.column_text(0)), malformed);
check('invalid UTF-8: the bytes as stored', Array.from(oddStatement.column_text_len(0)), [0xc3, 0x28]);
oddStatement.close();
const oddBatch = db.prepare(odd).fetch(0);
check('text data and offsets', [Array.from(oddBatch.get_text_data(0)), oddBatch.get_text_offsets(0)],
    [[0xc3, 0x28, 0, 0x61, 0, 0x62, 0], [0, 3, 7]]);

db.close();
check('the cache closed with the connection', caught(() => db.query('SELECT 1', null), 'MISUSE'),
    [21, 'database is not open', true]);

if (failures > 0)
    throw new Error(`${failures} checks failed`);
