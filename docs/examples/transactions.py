# transactions.py: the same program in Python, through PyGObject.

import os
import tempfile

import gi
gi.require_version('MorvekSqlite', '1.0')
from gi.repository import GLib, MorvekSqlite  # noqa: E402

TransactionMode = MorvekSqlite.TransactionMode


def apples(db):
    query = db.prepare("SELECT stock FROM fruit WHERE name = 'apple'")
    query.step()
    return query.column_int64(0)


with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, 'shop.db')
    # sample-begin: migrate
    db = MorvekSqlite.Database.open(path, MorvekSqlite.OpenMode.READWRITE_CREATE, False)
    db.exec('PRAGMA journal_mode = WAL')
    db.set_busy_timeout(5000)
    version = db.migrate([
        'CREATE TABLE fruit (name TEXT UNIQUE, stock INTEGER)',
        "INSERT INTO fruit VALUES ('apple', 5)",
    ])
    print(f'migrated to version {version}')
    # sample-end: migrate

    # sample-begin: transaction
    db.begin(TransactionMode.IMMEDIATE)
    try:
        db.exec("UPDATE fruit SET stock = stock - 1 WHERE name = 'apple'")
        # Inside an open transaction this is a savepoint: its rollback
        # undoes only its own changes.
        db.begin(TransactionMode.IMMEDIATE)
        try:
            db.exec("INSERT INTO fruit VALUES ('apple', 1)")
            db.commit()
        except GLib.Error as error:
            db.rollback()
            print(f'nested level rolled back: {error.message}')
        db.commit()
    except BaseException:
        db.rollback()
        raise
    # sample-end: transaction
    print(f'apples: {apples(db)}')

    other = MorvekSqlite.Database.open(path, MorvekSqlite.OpenMode.READWRITE, False)

    # sample-begin: trap
    # A DEFERRED transaction reads first...
    db.begin(TransactionMode.DEFERRED)
    print(f'deferred reader sees {apples(db)} apples')
    # ...another connection commits meanwhile...
    other.exec('UPDATE fruit SET stock = stock + 5')
    # ...and its write fails at once, whatever the busy timeout.
    try:
        db.exec("UPDATE fruit SET stock = stock - 1 WHERE name = 'apple'")
    except GLib.Error as error:
        print(f'deferred writer: {error.code} {error.message}')
        db.rollback()

    # IMMEDIATE takes the write lock before it reads: it waits its turn
    # and never gets 517.
    db.begin(TransactionMode.IMMEDIATE)
    db.exec("UPDATE fruit SET stock = stock - 1 WHERE name = 'apple'")
    db.commit()
    print('immediate writer: committed')
    # sample-end: trap
    print(f'apples: {apples(db)}')

    other.close()
    db.close()
