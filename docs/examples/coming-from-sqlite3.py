# coming-from-sqlite3.py: the habits of Python's sqlite3 module, as the
# Python overrides spell them.

import datetime

import gi
gi.require_version('MorvekSqlite', '1.0')
from gi.repository import GLib, MorvekSqlite  # noqa: E402

# sample-begin: open
db = MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, False)
db.exec('CREATE TABLE fruit (id INTEGER PRIMARY KEY, name TEXT UNIQUE, price REAL, picked TEXT)')
# sample-end: open

# sample-begin: execute
db.execute('INSERT INTO fruit (name, price) VALUES (?, ?)', 'apple', 0.5)
print('apple is row', db.lastrowid)
db.execute('INSERT INTO fruit (name, price) VALUES (:name, :price)', {'name': 'pear', 'price': 0.75})
changed = db.execute('UPDATE fruit SET price = price * 2 WHERE price < ?', 1)
print(changed, 'prices doubled; rowcount is', db.rowcount)
# sample-end: execute

# sample-begin: executemany
db.executemany('INSERT INTO fruit (name, price) VALUES (:name, :price)',
               [{'name': 'fig', 'price': 2.25}, {'name': 'kiwi', 'price': None}])
# sample-end: executemany

# sample-begin: read
price = db.query_row('SELECT price FROM fruit WHERE name = ?', 'fig')[0]
print('a fig costs', price)
print(db.query('SELECT name FROM fruit WHERE price > ? ORDER BY name', 1))
for name, price in db.prepare('SELECT name, price FROM fruit ORDER BY id'):
    print(name, price)
# sample-end: read

# sample-begin: rows-by-name
row = db.query_row('SELECT name, price FROM fruit WHERE id = ?', 1)
print(row['name'], row['PRICE'], row.keys(), row == ('apple', 1.0))
db.row_factory = MorvekSqlite.NamedRow
print([fruit['name'] for fruit in db.query('SELECT name FROM fruit ORDER BY id LIMIT 2')])
db.row_factory = None
print(db.columns('SELECT name, price * 2 FROM fruit'))
# sample-end: rows-by-name

# sample-begin: transactions
with db.transaction():
    db.execute('UPDATE fruit SET price = 0 WHERE name = ?', 'kiwi')
try:
    with db.transaction():
        db.execute('DELETE FROM fruit')
        raise RuntimeError('changed my mind')
except RuntimeError:
    pass
print(db.query_row('SELECT count(*) FROM fruit')[0], 'fruit left')
# sample-end: transactions

# sample-begin: dates
db.execute('UPDATE fruit SET picked = ? WHERE name = ?', datetime.date(2026, 12, 29), 'fig')
print(db.query_row("SELECT picked, date(picked, '+1 month') FROM fruit WHERE name = 'fig'"))
# sample-end: dates

# sample-begin: errors
try:
    db.execute('INSERT INTO fruit (name) VALUES (?)', 'apple')
except GLib.Error as error:
    if error.matches(MorvekSqlite.sqlite_error_quark(), MorvekSqlite.ResultCode.CONSTRAINT_UNIQUE):
        print('refused:', error.message)
try:
    db.execute('SELECT name FROM fruit')
except GLib.Error as error:
    print(MorvekSqlite.ResultCode.get_name(error.code) + ':', error.message)
# sample-end: errors

# sample-begin: close
with db:
    db.execute('DELETE FROM fruit WHERE price IS NULL')
print('open after the block:', db.props.is_open)
# sample-end: close
