# functions.py: an SQL function written in Python, and the native
# collations, through the overrides.

import gi
gi.require_version('MorvekSqlite', '1.0')
from gi.repository import GLib, MorvekSqlite  # noqa: E402

ResultCode = MorvekSqlite.ResultCode

db = MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, False)

# sample-begin: native
db.add_native_functions()
db.exec("CREATE TABLE file (name TEXT);"
        "CREATE INDEX file_by_name ON file (name COLLATE NATURAL_ORDER);"
        "INSERT INTO file VALUES ('file10'), ('file2'), ('File1')")
print(db.query_row("SELECT group_concat(name, ' ') FROM (SELECT name FROM file ORDER BY name COLLATE NATURAL_ORDER)")
      .get_value(0))
# sample-end: native


# sample-begin: function
def discount(price, rate):
    if not 0 <= rate <= 1:
        # A GLib.Error of the library's domain keeps its code; any other
        # exception fails the statement as "discount: ValueError: ...".
        raise GLib.Error('the rate must be between 0 and 1', 'morvek-sqlite-sqlite-error-quark',
                         ResultCode.CONSTRAINT)
    return price * (1 - rate)


# As Python's sqlite3 spells it; it may run on any thread, the worker's
# included.
db.create_function('discount', 2, discount, deterministic=True)
print('%g' % db.query_row('SELECT discount(25.0, 0.5)').get_value(0))
try:
    db.query_row('SELECT discount(25.0, 2.0)')
except GLib.Error as error:
    print('%s (%d): %s' % (ResultCode.get_name(error.code), error.code, error.message))
# sample-end: function
