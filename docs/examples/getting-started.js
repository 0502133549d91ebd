// getting-started.js: the same program in JavaScript, run with gjs -m.

import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';

const db = MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, false);
db.exec('CREATE TABLE fruit (name TEXT UNIQUE, price REAL)');

const insert = db.prepare('INSERT INTO fruit VALUES (?1, ?2)');
for (const [name, price] of [['apple', 0.5], ['cherry', 3.75], ['apple', 0.75]]) {
    insert.reset();
    insert.bind_text(1, name);
    insert.bind_double(2, price);
    try {
        insert.step();
    } catch (error) {
        if (!error.matches(MorvekSqlite.SqliteError, MorvekSqlite.ResultCode.CONSTRAINT_UNIQUE))
            throw error;
        print(`${name} is there already: ${error.message}`);
    }
}

const query = db.prepare('SELECT name, price FROM fruit ORDER BY price');
while (query.step() === MorvekSqlite.StepResult.ROW)
    print(`${query.column_text(0)} costs ${query.column_double(1).toFixed(2)}`);
db.close();
