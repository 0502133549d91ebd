# live-models.py: a live model following what another process writes with
# Python's stdlib sqlite3.

import os
import subprocess
import sys
import tempfile

import gi
gi.require_version('MorvekSqlite', '1.0')
from gi.repository import GLib, MorvekSqlite  # noqa: E402

directory = tempfile.TemporaryDirectory()
path = os.path.join(directory.name, 'fruit.db')
db = MorvekSqlite.Database.open(path, MorvekSqlite.OpenMode.READWRITE_CREATE, False)
db.exec("PRAGMA journal_mode = WAL;"
        "CREATE TABLE fruit (name TEXT, price REAL);"
        "INSERT INTO fruit VALUES ('apple', 0.5), ('pear', 0.75)")
loop = GLib.MainLoop()

# sample-begin: live
model = MorvekSqlite.QueryModel.new(db, 'SELECT name, price FROM fruit ORDER BY rowid', None)
model.props.live = True


def on_items_changed(model, position, removed, added):
    for i in range(position, position + added):
        print(f'row {i} is new: {model[i].get_text(0)}')
    loop.quit()


def on_loaded(model, _):
    if model.props.loading:
        return
    print(f'{model.get_n_items()} rows loaded')
    model.connect('items-changed', on_items_changed)
    # Another process writes the same file, with Python's own sqlite3.
    subprocess.run([sys.executable, '-c',
                    'import sqlite3, sys\n'
                    'with sqlite3.connect(sys.argv[1]) as writer:\n'
                    '    writer.execute("INSERT INTO fruit VALUES (\'cherry\', 3.75)")\n',
                    path], check=True)


model.connect('notify::loading', on_loaded)
# sample-end: live

GLib.timeout_add_seconds(30, lambda: sys.exit('no change arrived'))
loop.run()
print(', '.join(row.get_text(0) for row in model))
db.close()
