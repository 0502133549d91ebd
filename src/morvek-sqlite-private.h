/* morvek-sqlite-private.h: what the library's modules share; never
 * installed. Include it before any other header. */

#ifndef MORVEK_SQLITE_PRIVATE_H
#define MORVEK_SQLITE_PRIVATE_H

#include "morvek-sqlite.h"

#include <gio/gio.h>

/* Under a GNU C++ compiler GLib's G_STRFUNC is __PRETTY_FUNCTION__, which
 * would put the whole C++ signature into every failed-assertion critical.
 * The bare name reads as a C build of the library prints it. */
#undef G_STRFUNC
#define G_STRFUNC ((const char *) (__func__))

/* The body of every type getter: registers the type on the first call, from
 * whichever thread makes it, and answers the stored id from then on. */
static inline GType
morvek_sqlite_type_id_once (gsize *type_id__once, GType (*get_type_once) (void))
{
  if (g_once_init_enter (type_id__once))
    g_once_init_leave (type_id__once, get_type_once ());
  return *type_id__once;
}

/* The open SQLite handle of @self, or NULL once it is closed. Borrowed:
 * valid only until the connection closes. */
G_GNUC_INTERNAL sqlite3 *_morvek_sqlite_database_get_handle (MorvekSqliteDatabase *self);

/* Releases every blob handle open on @self: its blob streams fail from
 * then on, and no new one opens. The connection's close calls it before
 * closing the SQLite handle, which an open blob would keep busy. */
G_GNUC_INTERNAL void _morvek_sqlite_database_release_blobs (MorvekSqliteDatabase *self);

/* Runs on the connection's worker thread. @handle is the open connection.
 * Reads its input with g_task_get_task_data (task) and its cancellable with
 * g_task_get_cancellable (task); must return @task exactly once with a
 * g_task_return_* call, and must reset or finalise every statement it stepped
 * before returning. */
typedef void (*MorvekSqliteJobFunc) (GTask *task, MorvekSqliteDatabase *db, sqlite3 *handle);

/* Queues @func for @task on @self's worker, starting the worker on first use.
 * Takes its own reference on @task. When the job cannot be queued (connection
 * closed or closing, SQLite built without threads) @task is returned at once
 * with the error (G_IO_ERROR_CLOSED, or MORVEK_SQLITE_SQLITE_ERROR 21 for a
 * build without threads) and @func never runs. A job whose cancellable is
 * cancelled before it starts never runs: the worker returns it with
 * G_IO_ERROR_CANCELLED. While @func runs, a progress handler installed by the
 * worker (and only on the worker's own SQLite calls) interrupts SQLite when the
 * job's cancellable is cancelled; @func reports that as G_IO_ERROR_CANCELLED. */
G_GNUC_INTERNAL void _morvek_sqlite_database_queue_job (MorvekSqliteDatabase *self,
                                                        GTask *task,
                                                        MorvekSqliteJobFunc func);

/* TRUE when @error is SQLite's interrupt caused by the running job's cancel:
 * helps @func turn SQLITE_INTERRUPT into G_IO_ERROR_CANCELLED. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_worker_job_cancelled (GTask *task);

#endif /* MORVEK_SQLITE_PRIVATE_H */
