# blobs-backup.py: a live database copied to a file, its progress drawn as
# the copy goes.

import os
import tempfile

import gi
gi.require_version('MorvekSqlite', '1.0')
from gi.repository import GLib, MorvekSqlite  # noqa: E402

tmp = tempfile.mkdtemp()
db = MorvekSqlite.Database.open(os.path.join(tmp, 'shop.db'), MorvekSqlite.OpenMode.READWRITE_CREATE, False)
db.exec('CREATE TABLE photo (id INTEGER PRIMARY KEY, data BLOB);'
        'WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000)'
        ' INSERT INTO photo SELECT i, zeroblob(4000) FROM c')

# sample-begin: backup
backup = MorvekSqlite.Backup.new(db, os.path.join(tmp, 'shop-backup.db'), 256)
loop = GLib.MainLoop()


def progress(backup, pspec):
    total = backup.props.total_pages
    done = total - backup.props.remaining_pages
    print(f'[{"#" * (20 * done // total):20}] {100 * done // total:3}%')


def finished(backup, result):
    try:
        backup.run_finish(result)
        print('copied')
    except GLib.Error as error:
        print(f'no copy, and no file: {error.message}')
    loop.quit()


backup.connect('notify::remaining-pages', progress)
backup.run_async(None, finished)
loop.run()
# sample-end: backup

db.close()
for name in os.listdir(tmp):
    os.remove(os.path.join(tmp, name))
os.rmdir(tmp)
