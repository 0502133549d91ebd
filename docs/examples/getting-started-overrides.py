# getting-started-overrides.py: the same program with the Python overrides
# (installed with the bindings): plain Python values, rows as tuples.

import gi
gi.require_version('MorvekSqlite', '1.0')
from gi.repository import GLib, MorvekSqlite  # noqa: E402

# sample-begin: overrides
with MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, False) as db:
    db.exec('CREATE TABLE fruit (name TEXT UNIQUE, price REAL)')
    db.executemany('INSERT INTO fruit VALUES (?, ?)', [('apple', 0.5), ('cherry', 3.75)])
    try:
        db.execute('INSERT INTO fruit VALUES (?, ?)', 'apple', 0.75)
    except GLib.Error as error:
        if not error.matches(MorvekSqlite.sqlite_error_quark(), MorvekSqlite.ResultCode.CONSTRAINT_UNIQUE):
            raise
        print(f'apple is there already: {error.message}')

    for name, price in db.prepare('SELECT name, price FROM fruit ORDER BY price'):
        print(f'{name} costs {price:.2f}')
# sample-end: overrides
