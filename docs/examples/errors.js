// errors.js: SQLite's failures as GLib.Error, matched by the names of
// MorvekSqlite.ResultCode. Run with gjs -m.

import GLib from 'gi://GLib';
import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';

const {ResultCode} = MorvekSqlite;

const db = MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, false);
db.exec('CREATE TABLE fruit (name TEXT UNIQUE, price REAL CHECK (price >= 0))');
db.execute('INSERT INTO fruit VALUES (?, ?)', new GLib.Variant('(sd)', ['apple', 0.5]));

// sample-begin: match
for (const [name, price] of [['apple', 0.75], ['pear', -1.0]]) {
    try {
        db.execute('INSERT INTO fruit VALUES (?, ?)', new GLib.Variant('(sd)', [name, price]));
    } catch (error) {
        if (error.matches(MorvekSqlite.SqliteError, ResultCode.CONSTRAINT_UNIQUE))
            print(`${name} is there already`);
        // Every constraint's code has SQLITE_CONSTRAINT as its primary code.
        else if (error instanceof MorvekSqlite.SqliteError && ResultCode.get_primary(error.code) === ResultCode.CONSTRAINT)
            print(`${name} refused: ${error.message}`);
        else
            throw error;
        print(`  ${ResultCode.get_name(error.code)} (${error.code})`);
    }
}
// sample-end: match

// sample-begin: parameters
for (const params of [new GLib.Variant('(sas)', ['fig', ['a', 'b']]),
    new GLib.Variant('a{sv}', {':colour': new GLib.Variant('s', 'green')})]) {
    try {
        db.execute('INSERT INTO fruit VALUES (:name, :price)', params);
    } catch (error) {
        print(`${ResultCode.get_name(error.code)}: ${error.message}`);
    }
}
// sample-end: parameters
db.close();
