# getting-started.py: the same program in Python, through PyGObject.

import gi
gi.require_version('MorvekSqlite', '1.0')
from gi.repository import GLib, MorvekSqlite  # noqa: E402

db = MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, False)
db.exec('CREATE TABLE fruit (name TEXT UNIQUE, price REAL)')

insert = db.prepare('INSERT INTO fruit VALUES (?1, ?2)')
for name, price in [('apple', 0.5), ('cherry', 3.75), ('apple', 0.75)]:
    insert.reset()
    insert.bind_text(1, name)
    insert.bind_double(2, price)
    try:
        insert.step()
    except GLib.Error as error:
        if not error.matches(MorvekSqlite.sqlite_error_quark(), MorvekSqlite.ResultCode.CONSTRAINT_UNIQUE):
            raise
        print(f'{name} is there already: {error.message}')

query = db.prepare('SELECT name, price FROM fruit ORDER BY price')
while query.step() == MorvekSqlite.StepResult.ROW:
    print(f'{query.column_text(0)} costs {query.column_double(1):.2f}')
db.close()
