// Plain JavaScript values in and out of MorvekSqlite, and promises from its
// async calls. Importing this module once changes the classes for the whole
// process, as gjs's own overrides do; it exports the namespace itself.
//
// The module is compiled into the library as a resource, so that it is
// there wherever the library is, for an application and a GNOME Shell
// extension alike. gjs loads a library only when one of its types is first
// asked for, and the resource with it; hence the import comes after that:
//
//   import GObject from 'gi://GObject';
//   import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';
//   GObject.type_ensure(MorvekSqlite.Database.$gtype);
//   await import('resource:///org/morvek/sqlite/js/morvek-sqlite.js');
//
// SPDX-License-Identifier: LGPL-2.1-or-later

import GLib from 'gi://GLib';
import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';

const {ColumnType, Database, Statement, RowBatch, Row, QueryModel, Backup, ResultCode} = MorvekSqlite;

// Rows per batch when a statement is iterated: large enough that the calls
// per batch do not count, small enough that a batch stays in the cache.
const FETCH_ROWS = 4096;

const DOMAIN = MorvekSqlite.sqlite_error_quark();
const UNIT = GLib.Variant.new_tuple([]);
const BYTESTRING = new GLib.VariantType('ay');
const ENTRY = new GLib.VariantType('{sv}');
const INT64_MIN = -(2n ** 63n);
const INT64_MAX = 2n ** 63n - 1n;
const INT64_RANGE = 2 ** 63;

function sqliteError(code, message) {
    return new GLib.Error(DOMAIN, code, message);
}

// ------------------------------------------------------------ parameters

function typeName(value) {
    if (value === null || (typeof value !== 'object' && typeof value !== 'function'))
        return typeof value;
    if (typeof value === 'function')
        return 'function';
    return value.constructor?.name ?? 'object';
}

// One JavaScript value as the GVariant the C API binds; every refusal is
// thrown before anything is bound.
function toVariant(value, parameter) {
    switch (typeof value) {
    case 'string':
        return GLib.Variant.new_string(value);
    case 'number':
        if (Number.isSafeInteger(value))
            return GLib.Variant.new_int64(value);
        // An integral Number past 2^53 within the int64 range may stand for
        // an integer it no longer holds exactly; past that range it can
        // only be a real.
        if (!Number.isInteger(value) || Math.abs(value) >= INT64_RANGE)
            return GLib.Variant.new_double(value);
        throw sqliteError(ResultCode.MISMATCH,
            `${parameter}: the number ${value} is past 2^53, where a Number is no longer exact: ` +
            'pass a BigInt for an integer, a GLib.Variant double for a real');
    case 'bigint':
        if (value < INT64_MIN || value > INT64_MAX) {
            throw sqliteError(ResultCode.MISMATCH,
                `${parameter}: the value ${value} does not fit a 64-bit signed integer`);
        }
        return GLib.Variant.new_int64(value);
    case 'boolean':
        return GLib.Variant.new_boolean(value);
    case 'object':
        if (value === null)
            return UNIT;
        if (value instanceof Uint8Array)
            return GLib.Variant.new_from_bytes(BYTESTRING, new GLib.Bytes(value), true);
        if (value instanceof GLib.Bytes)
            return GLib.Variant.new_from_bytes(BYTESTRING, value, true);
        if (value instanceof GLib.Variant)
            return value;
        break;
    }
    throw sqliteError(ResultCode.MISMATCH, `${parameter}: cannot bind a value of type '${typeName(value)}'`);
}

function isPlainObject(value) {
    const prototype = Object.getPrototypeOf(value);
    return prototype === Object.prototype || prototype === null;
}

/**
 * The parameter set of a call: values by position in an array, values by
 * name in a plain object (`{':id': 1}` or `{id: 1}`), or a GLib.Variant set
 * (a tuple or an a{sv}) as it is; null or undefined for none.
 *
 * @param {Array|object|GLib.Variant|null} params the parameters
 * @returns {GLib.Variant|null} the set the C API takes
 */
export function toParams(params) {
    if (params === null || params === undefined || params instanceof GLib.Variant)
        return params ?? null;
    if (Array.isArray(params))
        return GLib.Variant.new_tuple(params.map((value, i) => toVariant(value, `parameter ${i + 1}`)));
    if (typeof params === 'object' && isPlainObject(params)) {
        const entries = Object.keys(params).map(name => GLib.Variant.new_dict_entry(GLib.Variant.new_string(name),
            GLib.Variant.new_variant(toVariant(params[name], `parameter '${name}'`))));
        return GLib.Variant.new_array(ENTRY, entries);
    }
    throw sqliteError(ResultCode.MISMATCH,
        `parameters are an array or an object of names, not a value of type '${typeName(params)}'`);
}

// ------------------------------------------------------------------ rows

// The typed column reads of the C API, kept before the checked ones below
// replace them: the readers here ask for each class only where it is.
const raw = {};
for (const method of ['get_int64_column', 'get_int64_column_bytes', 'get_double_column', 'get_text_column',
    'get_blob_column', 'get_blob_offsets'])
    raw[method] = RowBatch.prototype[method];

function blobCells(batch, c, nRows) {
    const data = raw.get_blob_column.call(batch, c);
    const offsets = raw.get_blob_offsets.call(batch, c);
    const cells = new Array(nRows);
    for (let i = 0; i < nRows; i++)
        cells[i] = data.subarray(offsets[i], offsets[i + 1]);
    return cells;
}

// The integers of a column as Numbers, and as BigInts exactly where a
// Number would not hold them.
//
// Each value is read as two 32-bit words, which make no BigInt; only a
// value whose high word puts it past 2^53 is read as one.
const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
const [LOW, HIGH] = LITTLE_ENDIAN ? [0, 1] : [1, 0];
const HIGH_LIMIT = 2 ** 21;

function intCells(batch, c) {
    const {buffer} = raw.get_int64_column_bytes.call(batch, c).toArray();
    const words = new Int32Array(buffer);
    const cells = new Array(words.length / 2);
    let exact = null;
    for (let i = 0; i < cells.length; i++) {
        const high = words[2 * i + HIGH];
        if (high >= -HIGH_LIMIT && high < HIGH_LIMIT) {
            cells[i] = high * 4294967296 + (words[2 * i + LOW] >>> 0);
        } else {
            exact ??= new BigInt64Array(buffer);
            cells[i] = exact[i];
        }
    }
    return cells;
}

function withNulls(values, nulls) {
    if (!nulls.includes(1))
        return values;
    return Array.from(values, (value, i) => nulls[i] ? null : value);
}

function mixedCells(batch, c, nRows) {
    const kinds = batch.get_cell_types(c);
    const has = kind => kinds.includes(kind);
    const ints = has(ColumnType.INTEGER) ? intCells(batch, c) : null;
    const reals = has(ColumnType.FLOAT) ? raw.get_double_column.call(batch, c) : null;
    const texts = has(ColumnType.TEXT) ? raw.get_text_column.call(batch, c) : null;
    const blobs = has(ColumnType.BLOB) ? blobCells(batch, c, nRows) : null;
    const byKind = {
        [ColumnType.INTEGER]: ints, [ColumnType.FLOAT]: reals,
        [ColumnType.TEXT]: texts, [ColumnType.BLOB]: blobs,
    };
    return Array.from(kinds, (kind, i) => kind === ColumnType.NULL ? null : byKind[kind][i]);
}

// One column of a batch as JavaScript values, each cell by its own class:
// integers as Numbers (BigInts past 2^53), reals as Numbers, text as
// strings, blobs as Uint8Arrays, NULL as null.
function columnCells(batch, c, nRows) {
    if (batch.get_column_is_mixed(c))
        return mixedCells(batch, c, nRows);
    switch (batch.get_column_type(c)) {
    case ColumnType.INTEGER:
        return withNulls(intCells(batch, c), batch.get_null_mask(c));
    case ColumnType.FLOAT:
        return withNulls(raw.get_double_column.call(batch, c), batch.get_null_mask(c));
    case ColumnType.TEXT:
        return raw.get_text_column.call(batch, c);
    case ColumnType.BLOB:
        return withNulls(blobCells(batch, c, nRows), batch.get_null_mask(c));
    default:
        return new Array(nRows).fill(null);
    }
}

// A maker of row arrays for a number of columns, compiled once: a literal
// `[c[0][i], ...]` keeps every access site to one shape, which the JIT
// handles far faster than a loop over the columns.
const makers = new Map();
function rowMaker(nColumns) {
    let maker = makers.get(nColumns);
    if (maker === undefined) {
        const cells = Array.from({length: nColumns}, (_, c) => `c[${c}][i]`);
        // eslint-disable-next-line no-new-func
        maker = new Function('c', 'i', `return [${cells.join(', ')}];`);
        makers.set(nColumns, maker);
    }
    return maker;
}

function batchArrays(batch) {
    const nRows = batch.get_n_rows();
    if (nRows === 0)
        return [];
    const names = batch.get_column_names();
    const columns = names.map((_, c) => columnCells(batch, c, nRows));
    const make = rowMaker(names.length);
    const rows = new Array(nRows);
    for (let i = 0; i < nRows; i++)
        rows[i] = make(columns, i);
    return rows;
}

// The cells of a batch's columns as JavaScript values, each column made
// when one of its cells is first read; a blob column makes each cell's
// Uint8Array only when it is read, a view of the batch's bytes.
class BatchCells {
    constructor(batch, nRows) {
        this.batch = batch;
        this.nRows = nRows;
        this.columns = new Array(batch.get_n_columns()).fill(null);
    }

    column(c) {
        const {batch, nRows} = this;
        if (!batch.get_column_is_mixed(c) && batch.get_column_type(c) === ColumnType.BLOB) {
            const data = raw.get_blob_column.call(batch, c);
            this.columns[c] = {
                data, offsets: raw.get_blob_offsets.call(batch, c), nulls: batch.get_null_mask(c),
                cell(i) {
                    return this.nulls[i] ? null
                        : new Uint8Array(this.data.buffer, this.data.byteOffset + this.offsets[i],
                            this.offsets[i + 1] - this.offsets[i]);
                },
            };
        } else {
            const cells = columnCells(batch, c, nRows);
            this.columns[c] = {cells, cell: i => cells[i]};
        }
        return this.columns[c];
    }

    cell(c, i) {
        return (this.columns[c] ?? this.column(c)).cell(i);
    }
}

const CELLS = Symbol('cells');
const INDEX = Symbol('index');

// One class of row objects per list of column names: a row holds its
// batch's cells and its index, and reads a column through a getter of the
// shared prototype, so that making a row copies nothing. The getters are
// enumerable (for...in sees them) and toJSON() gives the plain object.
const rowClasses = new Map();
function rowClass(names) {
    const key = names.join('\0');
    let RowObject = rowClasses.get(key);
    if (RowObject === undefined) {
        RowObject = class {
            constructor(cells, index) {
                this[CELLS] = cells;
                this[INDEX] = index;
            }

            /**
             * The row as a plain object keyed by column name.
             *
             * @returns {object} the row
             */
            toObject() {
                const object = {};
                names.forEach((name, c) => {
                    object[name] = this[CELLS].cell(c, this[INDEX]);
                });
                return object;
            }

            toJSON() {
                return this.toObject();
            }
        };
        // Of two columns with one name the last is kept, as in an object.
        names.forEach((name, c) => Object.defineProperty(RowObject.prototype, name, {
            get() {
                return this[CELLS].cell(c, this[INDEX]);
            },
            enumerable: true,
            configurable: true,
        }));
        if (rowClasses.size > 256)
            rowClasses.clear();
        rowClasses.set(key, RowObject);
    }
    return RowObject;
}

function batchRows(batch) {
    const nRows = batch.get_n_rows();
    if (nRows === 0)
        return [];
    const RowObject = rowClass(batch.get_column_names());
    const cells = new BatchCells(batch, nRows);
    const rows = new Array(nRows);
    for (let i = 0; i < nRows; i++)
        rows[i] = new RowObject(cells, i);
    return rows;
}

function columnNumber(batch, column) {
    if (typeof column !== 'string')
        return column;
    const c = batch.get_column_names().indexOf(column);
    if (c < 0)
        throw sqliteError(ResultCode.RANGE, `no column is named '${column}'`);
    return c;
}

// Which classes of cell a typed column read gives by SQLite's rules; a
// column holding any other is refused, not read as zeros or nulls.
const READS = {
    get_int64_column: [ColumnType.INTEGER, ColumnType.FLOAT],
    get_int64_column_bytes: [ColumnType.INTEGER, ColumnType.FLOAT],
    get_double_column: [ColumnType.FLOAT, ColumnType.INTEGER],
    get_text_column: [ColumnType.TEXT],
    get_text_lengths: [ColumnType.TEXT],
    get_blob_column: [ColumnType.BLOB],
    get_blob_offsets: [ColumnType.BLOB],
};
const CLASS_NAMES = {
    [ColumnType.INTEGER]: 'integers', [ColumnType.FLOAT]: 'reals',
    [ColumnType.TEXT]: 'text', [ColumnType.BLOB]: 'blobs',
};

function checkColumnClass(batch, c, method) {
    const allowed = READS[method];
    const kinds = batch.get_column_is_mixed(c) ? new Set(batch.get_cell_types(c)) : new Set([batch.get_column_type(c)]);
    for (const kind of kinds) {
        if (kind !== ColumnType.NULL && !allowed.includes(kind)) {
            throw sqliteError(ResultCode.MISMATCH,
                `column ${c} (${batch.get_column_names()[c]}) holds ${CLASS_NAMES[kind]}: ${method} cannot read them`);
        }
    }
}

// ------------------------------------------------------- point lookups

// A few statements per connection for queryObject(), with what it reads of
// them once: each crossing into the library costs more from gjs than SQLite
// takes for the lookup itself, and a new GObject per call more again. A
// lookup is the binds, step_values() and a reset.
const CACHED_STATEMENTS = 32;
const lookups = new WeakMap();

function lookupStatement(db, sql) {
    let cache = lookups.get(db);
    if (cache === undefined) {
        cache = new Map();
        lookups.set(db, cache);
    }
    let entry = cache.get(sql);
    if (entry === undefined) {
        const stmt = db.prepare(sql);
        const names = Array.from({length: stmt.get_column_count()}, (_, c) => stmt.column_name(c));
        // eslint-disable-next-line no-new-func
        const make = new Function('v', `return {${names.map((name, c) => `${JSON.stringify(name)}: v[${c}]`).join(', ')}};`);
        entry = {stmt, nParams: stmt.get_bind_parameter_count(), make, values: new Array(names.length)};
        if (cache.size >= CACHED_STATEMENTS) {
            const [oldest] = cache.keys();
            cache.get(oldest).stmt.close();
            cache.delete(oldest);
        }
        cache.set(sql, entry);
    }
    return entry;
}

// The typed bind of one plain value, checked as toVariant() checks it;
// null for a value only a GLib.Variant set binds.
function bindCall(value, parameter) {
    switch (typeof value) {
    case 'number':
        if (Number.isSafeInteger(value))
            return Statement.prototype.bind_int64;
        toVariant(value, parameter);
        return Statement.prototype.bind_double;
    case 'bigint':
        toVariant(value, parameter);
        return Statement.prototype.bind_int64;
    case 'string':
        return Statement.prototype.bind_text;
    case 'boolean':
        return bindBoolean;
    case 'object':
        if (value === null)
            return bindNull;
        if (value instanceof Uint8Array)
            return bindBytes;
        if (value instanceof GLib.Bytes)
            return Statement.prototype.bind_blob;
        if (value instanceof GLib.Variant)
            return null;
    }
    return toVariant(value, parameter);
}

function bindBoolean(index, value) {
    this.bind_int64(index, value ? 1 : 0);
}

function bindNull(index) {
    this.bind_null(index);
}

function bindBytes(index, value) {
    this.bind_blob(index, new GLib.Bytes(value));
}

function bindLookup(entry, params) {
    const {stmt, nParams} = entry;
    if (!Array.isArray(params) || params.some(value => value instanceof GLib.Variant)) {
        stmt.bind_values(toParams(params));
        return;
    }
    if (params.length !== nParams)
        throw sqliteError(ResultCode.RANGE, `${params.length} values for a statement of ${nParams} parameters`);
    // Every value is checked before the first is bound.
    const calls = params.map((value, i) => bindCall(value, `parameter ${i + 1}`));
    for (let i = 0; i < nParams; i++)
        calls[i].call(stmt, i + 1, params[i]);
}

// A value of step_values() as the row object holds it; the row is still
// current, so that an integer past 2^53 is read again exactly.
function lookupCell(stmt, c, value) {
    if (value === null || typeof value === 'string')
        return value;
    if (typeof value === 'number') {
        return Number.isSafeInteger(value) || Number.isNaN(value) || stmt.column_type(c) !== ColumnType.INTEGER
            ? value : BigInt(stmt.column_text(c));
    }
    if (value instanceof GLib.Bytes)
        return value.toArray();
    // SQL NULL comes as a GVariant holding nothing.
    return null;
}

// A point lookup crosses into the library once, with its parameters and
// its row each packed in one ASCII string, apart from the texts
// themselves (Statement.lookup_packed() tells the format): gjs converts
// such a string far more cheaply than the arguments and results of a call
// per value. Numbers travel as 6-bit pieces, each the character '0' plus
// the piece; blobs in hexadecimal.
const PIECE = 48;
const [INTEGER_KIND, REAL_KIND, TEXT_KIND, BLOB_KIND] = ['i', 'd', 's', 'b'].map(k => k.charCodeAt(0));
const REAL = new Float64Array(1);
const REAL_WORDS = new Uint32Array(REAL.buffer);
const HEX = Array.from({length: 256}, (_, byte) => byte.toString(16).padStart(2, '0'));
const HEX_VALUES = new Uint8Array(128);
for (let digit = 0; digit < 16; digit++)
    HEX_VALUES[digit.toString(16).charCodeAt(0)] = digit;

function packWords(kind, low, high) {
    return kind + String.fromCharCode(PIECE + (low & 63), PIECE + ((low >>> 6) & 63), PIECE + ((low >>> 12) & 63),
        PIECE + ((low >>> 18) & 63), PIECE + ((low >>> 24) & 63), PIECE + ((low >>> 30) | ((high & 15) << 2)),
        PIECE + ((high >>> 4) & 63), PIECE + ((high >>> 10) & 63), PIECE + ((high >>> 16) & 63),
        PIECE + ((high >>> 22) & 63), PIECE + (high >>> 28));
}

function packLength(kind, length) {
    return kind + String.fromCharCode(PIECE + (length & 63), PIECE + ((length >>> 6) & 63),
        PIECE + ((length >>> 12) & 63), PIECE + ((length >>> 18) & 63), PIECE + ((length >>> 24) & 63),
        PIECE + (Math.floor(length / 2 ** 30) & 63));
}

function packBytes(bytes) {
    const digits = new Array(bytes.length);
    for (let i = 0; i < bytes.length; i++)
        digits[i] = HEX[bytes[i]];
    return packLength('b', bytes.length) + digits.join('');
}

// One plain value packed, checked as toVariant() checks it; null for a
// value the packed form does not carry (a GLib.Variant, a text holding a
// NUL), which the statement's binders take instead.
function packValue(value, parameter) {
    switch (typeof value) {
    case 'number':
        if (Number.isSafeInteger(value)) {
            const high = Math.floor(value / 4294967296);
            return packWords('i', value - high * 4294967296, high);
        }
        toVariant(value, parameter);
        REAL[0] = value;
        return packWords('d', REAL_WORDS[LOW], REAL_WORDS[HIGH]);
    case 'bigint':
        toVariant(value, parameter);
        return packWords('i', Number(BigInt.asUintN(32, value)), Number(BigInt.asUintN(32, value >> 32n)));
    case 'string':
        return value.includes('\0') ? null : packLength('s', value.length) + value;
    case 'boolean':
        return value ? packWords('i', 1, 0) : packWords('i', 0, 0);
    case 'object':
        if (value === null)
            return 'n';
        if (value instanceof Uint8Array)
            return packBytes(value);
        if (value instanceof GLib.Bytes)
            return packBytes(value.toArray());
        if (value instanceof GLib.Variant)
            return null;
    }
    return toVariant(value, parameter);
}

// The packed row into @values, one per column.
function unpackRow(packed, values) {
    let at = 0;
    for (let c = 0; c < values.length; c++) {
        const kind = packed.charCodeAt(at++);
        if (kind === INTEGER_KIND || kind === REAL_KIND) {
            const p5 = packed.charCodeAt(at + 5) - PIECE;
            const low = ((packed.charCodeAt(at) - PIECE) | ((packed.charCodeAt(at + 1) - PIECE) << 6) |
                ((packed.charCodeAt(at + 2) - PIECE) << 12) | ((packed.charCodeAt(at + 3) - PIECE) << 18) |
                ((packed.charCodeAt(at + 4) - PIECE) << 24) | (p5 << 30)) >>> 0;
            const high = (p5 >>> 2) | ((packed.charCodeAt(at + 6) - PIECE) << 4) |
                ((packed.charCodeAt(at + 7) - PIECE) << 10) | ((packed.charCodeAt(at + 8) - PIECE) << 16) |
                ((packed.charCodeAt(at + 9) - PIECE) << 22) | ((packed.charCodeAt(at + 10) - PIECE) << 28);
            at += 11;
            if (kind === REAL_KIND) {
                REAL_WORDS[LOW] = low;
                REAL_WORDS[HIGH] = high;
                values[c] = REAL[0];
            } else if (high >= -HIGH_LIMIT && high < HIGH_LIMIT) {
                values[c] = high * 4294967296 + low;
            } else {
                values[c] = (BigInt(high) << 32n) | BigInt(low);
            }
        } else if (kind === TEXT_KIND || kind === BLOB_KIND) {
            const length = ((packed.charCodeAt(at) - PIECE) | ((packed.charCodeAt(at + 1) - PIECE) << 6) |
                ((packed.charCodeAt(at + 2) - PIECE) << 12) | ((packed.charCodeAt(at + 3) - PIECE) << 18) |
                ((packed.charCodeAt(at + 4) - PIECE) << 24)) + (packed.charCodeAt(at + 5) - PIECE) * 2 ** 30;
            at += 6;
            if (kind === TEXT_KIND) {
                values[c] = packed.slice(at, at + length);
                at += length;
            } else {
                const bytes = new Uint8Array(length);
                for (let k = 0; k < length; k++, at += 2)
                    bytes[k] = (HEX_VALUES[packed.charCodeAt(at)] << 4) | HEX_VALUES[packed.charCodeAt(at + 1)];
                values[c] = bytes;
            }
        } else {
            values[c] = null;
        }
    }
}

// The parameters of a lookup packed, or null where they are bound through
// the statement's binders instead.
function packLookup(entry, params) {
    if (params === null || params === undefined)
        return entry.nParams === 0 ? '' : null;
    if (!Array.isArray(params))
        return null;
    if (params.length !== entry.nParams)
        throw sqliteError(ResultCode.RANGE, `${params.length} values for a statement of ${entry.nParams} parameters`);
    // Every value is checked before the first is bound.
    let packed = '';
    for (let i = 0; i < params.length; i++) {
        const value = packValue(params[i], `parameter ${i + 1}`);
        if (value === null)
            return null;
        packed += value;
    }
    return packed;
}

/**
 * The first row of a query as a plain object keyed by column name, or null
 * when there is none: a point lookup. The statement is kept prepared for
 * the next call with the same SQL.
 *
 * @param {string} sql one statement
 * @param {Array|object|GLib.Variant|null} params its parameters
 * @returns {object|null} the row
 */
Database.prototype.queryObject = function (sql, params = null) {
    const entry = lookupStatement(this, sql);
    const packed = packLookup(entry, params);
    if (packed !== null) {
        const row = entry.stmt.lookup_packed(packed);
        if (row === null)
            return null;
        unpackRow(row, entry.values);
        return entry.make(entry.values);
    }
    // Parameters by name, GLib.Variants and texts holding a NUL go through
    // the binders and step_values().
    const {stmt, values} = entry;
    try {
        bindLookup(entry, params);
        // No row comes as an empty array (gjs gives one for a NULL array).
        const row = stmt.step_values();
        if (row === null || row.length === 0)
            return null;
        for (let c = 0; c < values.length; c++)
            values[c] = lookupCell(stmt, c, row[c]);
        return entry.make(values);
    } finally {
        stmt.reset();
    }
};

// --------------------------------------------------------- async calls

// `name` gives a promise when no callback is passed, and takes the
// cancellable as optional; with a callback it is the C call as it is. It
// always hands the C call a callback of its own, or makes its promise
// through `request`, so a gjs that makes promises by itself changes
// nothing here.
//
// Gio._promisify keeps the call it wrapped as `_original_NAME` and leaves a
// call that has one alone: wrapped before this module, the C call is taken
// from there; promisified after it, nothing changes.
function promising(owner, name, finish, convert = args => args, request = null) {
    if (owner[`_morvek_sqlite_plain_${name}`] !== undefined)
        return;
    const call = owner[`_original_${name}`] ?? owner[name];
    const nArgs = call.length - 1;
    owner[`_morvek_sqlite_plain_${name}`] = call;
    owner[`_original_${name}`] = call;
    owner[name] = function (...args) {
        const callback = typeof args[args.length - 1] === 'function' ? args.pop() : null;
        // What is left out (or given as undefined) is null, and an explicit
        // null callback asks for a promise.
        args.length = nArgs;
        for (let i = 0; i < nArgs; i++)
            args[i] ??= null;
        if (callback !== null)
            return call.call(this, ...convert(args, this), callback);
        if (request !== null)
            return request(this, args);
        // A parameter refused rejects the promise, as a failure of the job
        // would.
        return new Promise((resolve, reject) => {
            call.call(this, ...convert(args, this), (source, result) => {
                try {
                    resolve(source !== null ? source[finish](result) : owner[finish](result));
                } catch (e) {
                    reject(e);
                }
            });
        });
    };
}

// The promises of query_async, made through the connection's numbered
// requests: one reply function, set once per connection, settles every
// promise by its request's number. gjs would otherwise make a callback,
// then a wrapper of the task and a finish call for each query, which cost
// it on the main thread about half what the whole synchronous query does.
// A reply function set by the script itself takes the place of this one.
const waiting = new Map();
const replying = new WeakSet();
let lastRequest = 0;

function takeReply(db, request, rows, error) {
    const {resolve, reject} = waiting.get(request);
    waiting.delete(request);
    if (rows !== null)
        resolve(rows);
    else
        reject(error);
}

function requestRows(db, [sql, params, cancellable]) {
    return new Promise((resolve, reject) => {
        const converted = toParams(params);
        if (!replying.has(db)) {
            db.set_reply_func(takeReply);
            replying.add(db);
        }
        // The numbers wrap at 32 bits, far beyond any number of queries
        // waiting at once.
        lastRequest = lastRequest >= 0xffffffff ? 1 : lastRequest + 1;
        const request = lastRequest;
        waiting.set(request, {resolve, reject});
        try {
            db.query_request(request, sql, converted, cancellable);
        } catch (e) {
            waiting.delete(request);
            throw e;
        }
    });
}

// The parameters of a call at position `at`, converted.
function paramsAt(at) {
    return args => {
        args[at] = toParams(args[at]);
        return args;
    };
}

function plainParams(owner, name, at) {
    const call = owner[name];
    if (owner[`_morvek_sqlite_plain_${name}`] !== undefined)
        return;
    owner[`_morvek_sqlite_plain_${name}`] = call;
    owner[name] = function (...args) {
        args[at] = toParams(args[at]);
        return call.apply(this, args);
    };
}

// ------------------------------------------------------ SQL functions

// A function's result as gjs can hand it to the library. gjs turns a
// value it cannot place in a GValue (undefined, a Symbol, a function, an
// array, a Date...) into an error that names neither the function nor the
// type; those are refused here in the words the library uses for a value
// it cannot store. A plain object and a GObject or boxed value go on, and
// the library names their type; a Uint8Array is a blob, as a parameter.
function resultOf(name, value) {
    switch (typeof value) {
    case 'string':
    case 'number':
    case 'bigint':
    case 'boolean':
        return value;
    case 'object':
        if (value === null || isPlainObject(value) || value.constructor?.$gtype !== undefined)
            return value;
        if (value instanceof Uint8Array)
            return new GLib.Bytes(value);
        break;
    }
    throw sqliteError(ResultCode.MISMATCH, `${name}: cannot return a value of type '${typeName(value)}'`);
}

// Wraps the callback at @at of the registration @method, which returns the
// function's result; null (no callback) stays null.
function checkedResults(method, at) {
    const call = Database.prototype[method];
    if (Database.prototype[`_morvek_sqlite_checked_${method}`] !== undefined)
        return;
    Database.prototype[`_morvek_sqlite_checked_${method}`] = call;
    Database.prototype[method] = function (...args) {
        const name = args[0];
        const func = args[at];
        if (typeof func === 'function')
            args[at] = (...callArgs) => resultOf(name, func(...callArgs));
        return call.apply(this, args);
    };
}

// ------------------------------------------------------ the overrides

// Results of SQL functions checked, naming the function and the type.
checkedResults('create_function', 3);
checkedResults('create_aggregate', 4);
checkedResults('create_window_function', 4);

// Parameters as plain values, for every call that takes a set.
plainParams(Database.prototype, 'execute', 1);
plainParams(Database.prototype, 'query', 1);
plainParams(Database.prototype, 'query_row', 1);
plainParams(Statement.prototype, 'bind_values', 0);
plainParams(QueryModel, 'new', 2);

promising(Database, 'open_async', 'open_finish');
promising(Database.prototype, 'exec_async', 'exec_finish');
// A closed connection drops its cached lookups; the close finalises them.
const close = Database.prototype.close;
Database.prototype.close = function () {
    lookups.delete(this);
    close.call(this);
};
promising(Database.prototype, 'close_async', 'close_finish', (args, db) => {
    lookups.delete(db);
    return args;
});
promising(Database.prototype, 'execute_async', 'execute_finish', paramsAt(1));
promising(Database.prototype, 'query_async', 'query_finish', paramsAt(1), requestRows);
promising(Database.prototype, 'execute_batch_async', 'execute_batch_finish');
promising(Database.prototype, 'migrate_async', 'migrate_finish');
promising(Backup.prototype, 'run_async', 'run_finish');

// Typed column reads that refuse a column of another class.
for (const method of Object.keys(READS)) {
    const read = RowBatch.prototype[method];
    RowBatch.prototype[method] = function (column) {
        const c = columnNumber(this, column);
        checkColumnClass(this, c, method);
        return read.call(this, c);
    };
}

Object.assign(RowBatch.prototype, {
    /**
     * Every row as an object keyed by column name (of columns with the same
     * name, the last). A row reads its cells from the batch's columns when
     * they are asked for; `toObject()` and `JSON.stringify()` give it as a
     * plain object.
     *
     * @returns {object[]} the rows
     */
    rows() {
        return batchRows(this);
    },

    /**
     * Every row as an array of its values, in column order.
     *
     * @returns {Array[]} the rows
     */
    arrays() {
        return batchArrays(this);
    },

    /**
     * One column's values, by number or by name, each cell by its class.
     *
     * @param {number|string} column the column
     * @returns {Array} one value per row
     */
    column(column) {
        const c = columnNumber(this, column);
        if (c < 0 || c >= this.get_n_columns())
            throw sqliteError(ResultCode.RANGE, `column ${c} is out of range: there are ${this.get_n_columns()} columns`);
        return columnCells(this, c, this.get_n_rows());
    },

    *[Symbol.iterator]() {
        yield* batchRows(this);
    },
});

// A statement iterated gives its rows as objects, fetched a batch at a time.
Statement.prototype[Symbol.iterator] = function* () {
    for (;;) {
        const batch = this.fetch(FETCH_ROWS);
        if (batch === null)
            return;
        yield* batchRows(batch);
        if (batch.get_n_rows() < FETCH_ROWS)
            return;
    }
};

function rowCell(row, c) {
    switch (row.get_column_type(c)) {
    case ColumnType.INTEGER:
        return row.get_int64(c);
    case ColumnType.FLOAT:
        return row.get_double(c);
    case ColumnType.TEXT:
        return row.get_text(c);
    case ColumnType.BLOB:
        return row.get_blob(c).toArray();
    default:
        return null;
    }
}

// The row's typed getters refuse a cell of another class in the same way.
const ROW_READS = {
    get_int64: READS.get_int64_column,
    get_double: READS.get_double_column,
    get_text: READS.get_text_column,
    get_blob: READS.get_blob_column,
};
for (const [method, allowed] of Object.entries(ROW_READS)) {
    const read = Row.prototype[method];
    Row.prototype[method] = function (column) {
        const c = typeof column === 'string' ? this.get_column_index(column) : column;
        if (c < 0)
            throw sqliteError(ResultCode.RANGE, `no column is named '${column}'`);
        const kind = this.get_column_type(c);
        if (kind !== ColumnType.NULL && !allowed.includes(kind)) {
            throw sqliteError(ResultCode.MISMATCH,
                `column ${c} (${this.get_column_name(c)}) holds ${CLASS_NAMES[kind]}: ${method} cannot read it`);
        }
        return read.call(this, c);
    };
}

Object.assign(Row.prototype, {
    /**
     * The row as a plain object keyed by column name.
     *
     * @returns {object} the row
     */
    toObject() {
        const object = {};
        for (let c = 0; c < this.get_n_columns(); c++)
            object[this.get_column_name(c)] = rowCell(this, c);
        return object;
    },

    /**
     * The row's values in column order.
     *
     * @returns {Array} the values
     */
    toArray() {
        return Array.from({length: this.get_n_columns()}, (_, c) => rowCell(this, c));
    },

    /**
     * One value by column number or name.
     *
     * @param {number|string} column the column
     * @returns {*} the value
     */
    get(column) {
        const c = typeof column === 'string' ? this.get_column_index(column) : column;
        if (c < 0)
            throw sqliteError(ResultCode.RANGE, `no column is named '${column}'`);
        return rowCell(this, c);
    },
});

export {toVariant};
export default MorvekSqlite;
