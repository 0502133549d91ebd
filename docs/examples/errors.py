# errors.py: SQLite's failures as GLib.Error, matched by the names of
# MorvekSqlite.ResultCode.

import gi
gi.require_version('MorvekSqlite', '1.0')
from gi.repository import GLib, MorvekSqlite  # noqa: E402

ResultCode = MorvekSqlite.ResultCode
DOMAIN = MorvekSqlite.sqlite_error_quark()

db = MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, False)
db.exec('CREATE TABLE fruit (name TEXT UNIQUE, price REAL CHECK (price >= 0))')
db.execute('INSERT INTO fruit VALUES (?, ?)', GLib.Variant('(sd)', ('apple', 0.5)))

# sample-begin: match
for name, price in [('apple', 0.75), ('pear', -1.0)]:
    try:
        db.execute('INSERT INTO fruit VALUES (?, ?)', GLib.Variant('(sd)', (name, price)))
    except GLib.Error as error:
        if error.matches(DOMAIN, ResultCode.CONSTRAINT_UNIQUE):
            print(f'{name} is there already')
        # Every constraint's code has SQLITE_CONSTRAINT as its primary code.
        elif ResultCode.get_primary(error.code) == ResultCode.CONSTRAINT:
            print(f'{name} refused: {error.message}')
        else:
            raise
        print(f'  {ResultCode.get_name(error.code)} ({error.code})')
# sample-end: match

# sample-begin: parameters
for params in [GLib.Variant('(sas)', ('fig', ['a', 'b'])),
               GLib.Variant('a{sv}', {':colour': GLib.Variant('s', 'green')})]:
    try:
        db.execute('INSERT INTO fruit VALUES (:name, :price)', params)
    except GLib.Error as error:
        print(f'{ResultCode.get_name(error.code)}: {error.message}')
# sample-end: parameters
db.close()
