# async.py: the async calls from Python, with callbacks on a GLib.MainLoop.

import os
import sys
import tempfile

import gi
gi.require_version('MorvekSqlite', '1.0')
from gi.repository import Gio, GLib, MorvekSqlite  # noqa: E402

ENDLESS_COUNT = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c'

loop = GLib.MainLoop()
cancellable = Gio.Cancellable()


# sample-begin: callbacks
def on_open(source, result):
    db = MorvekSqlite.Database.open_finish(result)
    # The jobs of one connection run in the order they were queued: each
    # one is queued now, and each callback runs in turn on this thread.
    db.migrate_async(['CREATE TABLE note (id INTEGER PRIMARY KEY, body TEXT NOT NULL)'],
                     cancellable, on_migrated)
    for body in ['buy apples', 'call home']:
        db.query_async('INSERT INTO note (body) VALUES (?) RETURNING id',
                       GLib.Variant('(s)', (body,)), cancellable, on_added)
    db.query_async('SELECT body FROM note ORDER BY id', None, cancellable, on_bodies)

    # A query that never ends, stopped from the main loop after 100 ms.
    slow = Gio.Cancellable()

    def stop():
        slow.cancel()
        return GLib.SOURCE_REMOVE
    GLib.timeout_add(100, stop)
    db.query_async(ENDLESS_COUNT, None, slow, on_count)
    db.close_async(None, on_closed)


def on_migrated(db, result):
    print(f'opened at version {db.migrate_finish(result)}')


def on_added(db, result):
    print(f'added note {db.query_finish(result).get_int64_column(0)[0]}')


def on_bodies(db, result):
    print(f"notes: {', '.join(db.query_finish(result).get_text_column(0))}")


def on_count(db, result):
    try:
        db.query_finish(result)
    except GLib.Error as error:
        if not error.matches(Gio.io_error_quark(), Gio.IOErrorEnum.CANCELLED):
            raise
        print('the endless count was cancelled')


def on_closed(db, result):
    db.close_finish(result)
    print('closed')
    loop.quit()
# sample-end: callbacks


with tempfile.TemporaryDirectory() as tmp:
    MorvekSqlite.Database.open_async(os.path.join(tmp, 'notes.db'), MorvekSqlite.OpenMode.READWRITE_CREATE,
                                     False, cancellable, on_open)
    # A failed callback leaves the loop running: give up after a while.
    timed_out = []

    def give_up():
        timed_out.append(True)
        loop.quit()
        return GLib.SOURCE_REMOVE
    GLib.timeout_add_seconds(20, give_up)
    loop.run()
sys.exit('gave up waiting' if timed_out else 0)
