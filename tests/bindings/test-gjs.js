// The library through gjs, as a JavaScript program sees it. Run with -m.

import GLib from 'gi://GLib';
import GObject from 'gi://GObject';
import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';
import {check, failures} from './check.js';

const {OpenMode, StepResult, ColumnType} = MorvekSqlite;
const DOMAIN = 'morvek-sqlite-sqlite-error-quark';

// get_property by name, the way C reads it: into a GValue of the type.
function property(object, name, type, read) {
    const value = new GObject.Value();
    value.init(type);
    object.get_property(name, value);
    return read(value);
}

function caught(call) {
    try {
        call();
    } catch (e) {
        if (e instanceof GLib.Error)
            return [GLib.quark_to_string(e.domain), e.code, e.message, e.matches(MorvekSqlite.SqliteError, e.code)];
        return [e.name, e.message];
    }
    return 'no exception';
}

const dir = GLib.dir_make_tmp('morvek-gjs-XXXXXX');
const path = GLib.build_filenamev([dir, 'fruit.db']);

const file = MorvekSqlite.Database.open(path, OpenMode.READWRITE_CREATE, false);
file.exec("CREATE TABLE fruit (name TEXT UNIQUE, price REAL, photo BLOB, big INTEGER, note TEXT);");
check('file database is open', file.is_open, true);

const insert = file.prepare('INSERT INTO fruit VALUES (?1, ?2, ?3, ?4, ?5)');
insert.bind_text(1, 'apple');
insert.bind_double(2, 0.5);
insert.bind_blob(3, new GLib.Bytes(new Uint8Array([0, 255, 7])));
insert.bind_int64(4, 2 ** 53);
insert.bind_null(5);
check('insert steps to DONE', insert.step(), StepResult.DONE);
check('properties as attributes', [file.last_insert_rowid, file.changes, file.inTransaction], [1, 1, false]);
check('properties by name', [property(file, 'last-insert-rowid', GObject.TYPE_INT64, v => v.get_int64()),
    property(insert, 'bind-parameter-count', GObject.TYPE_INT, v => v.get_int())], [1, 5]);

insert.reset();
check('unique violation', caught(() => insert.step()), [DOMAIN, 2067, 'UNIQUE constraint failed: fruit.name', true]);
file.close();

const db = MorvekSqlite.Database.open(path, OpenMode.READONLY, false);
const query = db.prepare('SELECT name, price, photo, big, note, 9007199254740993 FROM fruit');
check('query has a row', query.step(), StepResult.ROW);
check('column types', [0, 1, 2, 3, 4].map(i => query.column_type(i)),
    [ColumnType.TEXT, ColumnType.FLOAT, ColumnType.BLOB, ColumnType.INTEGER, ColumnType.NULL]);
check('columns', [query.column_text(0), query.column_double(1), Array.from(query.column_blob(2).toArray()),
    query.column_int64(3), query.column_text(4)], ['apple', 0.5, [0, 255, 7], 2 ** 53, null]);
// A JS Number holds integers exactly only up to 2^53; the text is exact.
check('gint64 past 2^53 rounds', [query.column_int64(5), query.column_text(5)],
    [9007199254740992, '9007199254740993']);
check('query steps to DONE', query.step(), StepResult.DONE);

check('null for a required argument', caught(() => db.prepare(null)), ['Error', 'Argument sql may not be null']);
db.close();
check('released statement', [query.is_valid, query.sql, caught(() => query.step())],
    [false, null, [DOMAIN, 21, 'statement is finalized', true]]);
check('closed connection', caught(() => db.exec('SELECT 1')), [DOMAIN, 21, 'database is not open', true]);

// Plumbing only C code can use correctly stays out of the bindings.
check('plumbing hidden', ['new', 'construct', 'register', 'unregister', 'make_error']
    .filter(name => Object.hasOwn(MorvekSqlite.Database, name) || Object.hasOwn(MorvekSqlite.Database.prototype, name))
    .concat(['new', 'construct'].filter(name => Object.hasOwn(MorvekSqlite.Statement, name))), []);

GLib.unlink(path);
GLib.rmdir(dir);
if (failures > 0)
    throw new Error(`${failures} checks failed`);
