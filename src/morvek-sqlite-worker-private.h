/* morvek-sqlite-worker-private.h: the connection's worker, its queue of
 * jobs and what a job runs (worker.cpp); never installed. Included by the
 * modules that queue jobs.
 *
 * The life of an async call: its _async function makes the task on the
 * caller's thread and queues a job for it (_morvek_sqlite_database_queue_job);
 * the worker runs the job, which calls the body of the synchronous call
 * with the worker's own statements, and returns the task once
 * (_morvek_sqlite_job_return_*); GIO calls the callback on the caller's
 * context, which calls the _finish function. Whether a job is to stop is
 * decided in worker.cpp alone. */

#ifndef MORVEK_SQLITE_WORKER_PRIVATE_H
#define MORVEK_SQLITE_WORKER_PRIVATE_H

#include "morvek-sqlite-database-private.h"
#include "morvek-sqlite-statement-cache-private.h"

/* One thread and one FIFO queue per connection, started by the first
 * async call. */
typedef struct _MorvekSqliteWorker MorvekSqliteWorker;

/* What the connection keeps of its worker. @lock guards the other fields;
 * @closing is set once no job may be queued any more (a close is under
 * way or done). */
typedef struct {
  GMutex lock;
  MorvekSqliteWorker *worker;
  gboolean closing;
} MorvekSqliteWorkerSlot;

G_GNUC_INTERNAL MorvekSqliteWorkerSlot *_morvek_sqlite_database_get_worker_slot (MorvekSqliteDatabase *self);

/* Runs on the connection's worker thread. @handle is the open connection.
 * Reads its input with g_task_get_task_data (task) and its cancellable with
 * g_task_get_cancellable (task); must return @task exactly once, with
 * _morvek_sqlite_job_return_*() or a g_task_return_* call, and must reset
 * or finalise every statement it stepped before returning. */
typedef void (*MorvekSqliteJobFunc) (GTask *task, MorvekSqliteDatabase *db, sqlite3 *handle);

/* How the worker treats a job beyond running it in its turn. */
typedef enum {
  MORVEK_SQLITE_JOB_DEFAULT = 0,
  /* The job opens the connection: it is accepted while the connection is
   * still closed. */
  MORVEK_SQLITE_JOB_OPENS = 1 << 0,
  /* The job closes the connection: no job is accepted after it, and a
   * close that overtakes it completes it with TRUE. */
  MORVEK_SQLITE_JOB_CLOSES = 1 << 1,
} MorvekSqliteJobFlags;

/* Queues @func for @task on @self's worker, starting the worker on first use.
 * Takes its own reference on @task (and one on @self until the job is done)
 * and turns the task's check-cancellable off: a job that completed reports
 * what it did even when a cancel came too late to stop it. When the job
 * cannot be queued (connection closed or closing, SQLite built without
 * threads or the connection not in serialized mode) @task is returned at
 * once with the error (G_IO_ERROR_CLOSED, or MORVEK_SQLITE_SQLITE_ERROR 21)
 * and @func never runs. A job whose cancellable is cancelled before it
 * starts never runs: the worker returns it with G_IO_ERROR_CANCELLED. A job
 * still queued when the connection closes never runs: it ends with
 * G_IO_ERROR_CLOSED. While @func runs, a progress handler installed by the
 * worker (and only on the worker's own SQLite calls) interrupts SQLite when
 * the job's cancellable is cancelled or the connection is being closed;
 * @func reports that with _morvek_sqlite_worker_return_error(). */
G_GNUC_INTERNAL void _morvek_sqlite_database_queue_job (MorvekSqliteDatabase *self,
                                                        GTask *task,
                                                        MorvekSqliteJobFunc func,
                                                        MorvekSqliteJobFlags flags = MORVEK_SQLITE_JOB_DEFAULT);

/* From a job of MORVEK_SQLITE_JOB_OPENS: gives @self the @handle it
 * opened and watches it for the worker's cancels. */
G_GNUC_INTERNAL void _morvek_sqlite_worker_adopt (MorvekSqliteDatabase *self, sqlite3 *handle);

/* The statement cache of the worker this runs on: the worker's jobs keep
 * their compiled statements there, apart from the caller's. Only on a
 * worker's thread. */
G_GNUC_INTERNAL MorvekSqliteStatementCache **_morvek_sqlite_worker_get_cache (void);

/* Returns @task with @error (taken), unless @error is SQLite's interrupt
 * of a stopped job: then with G_IO_ERROR_CANCELLED for a cancel, or
 * G_IO_ERROR_CLOSED when a close stopped it. */
G_GNUC_INTERNAL void _morvek_sqlite_worker_return_error (GTask *task, GError *error);

/* The end of a job that ran: returns @task with its result, or, when the
 * result is the failure mark (NULL, a negative count, FALSE), with @error
 * as _morvek_sqlite_worker_return_error() does. The result is taken. */
G_GNUC_INTERNAL void
_morvek_sqlite_job_return_pointer (GTask *task, gpointer result, GDestroyNotify free_result, GError *error);
G_GNUC_INTERNAL void _morvek_sqlite_job_return_int (GTask *task, gint64 result, GError *error);
G_GNUC_INTERNAL void _morvek_sqlite_job_return_boolean (GTask *task, gboolean result, GError *error);

/* Between two SQLite calls of the job of @task: TRUE, with SQLite's
 * interrupt error set (which _morvek_sqlite_worker_return_error() reports
 * as the cancel or close it is), when the job has been asked to stop. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_job_check_cancelled (GTask *task, GError **error);

/* Stops the worker of @self, if it has one, before the connection closes:
 * no job is accepted any more, queued jobs end with G_IO_ERROR_CLOSED, the
 * running one is interrupted, and the thread is joined (or, when this runs
 * on the worker itself, left to end on its own). Safe to call again. */
G_GNUC_INTERNAL void _morvek_sqlite_worker_shutdown (MorvekSqliteDatabase *self);

/* ------------------------------------------------ what a job runs
 * The bodies of the synchronous calls, which their jobs run too: over the
 * statement cache *@cache, the connection's for a call of the caller's,
 * the worker's (_morvek_sqlite_worker_get_cache()) for a job. A floating
 * @params is consumed. */

/* morvek_sqlite_database_execute(): the rows changed, or -1 with @error set. */
G_GNUC_INTERNAL gint64 _morvek_sqlite_database_run_execute (
  MorvekSqliteDatabase *self, MorvekSqliteStatementCache **cache, const gchar *sql, GVariant *params, GError **error);

/* morvek_sqlite_database_query() for @max_rows 0, the first row's batch of
 * morvek_sqlite_database_query_row() for 1; NULL with @error set. */
G_GNUC_INTERNAL MorvekSqliteRowBatch *_morvek_sqlite_database_run_query (MorvekSqliteDatabase *self,
                                                                         MorvekSqliteStatementCache **cache,
                                                                         const gchar *sql,
                                                                         GVariant *params,
                                                                         guint max_rows,
                                                                         GError **error);

/* morvek_sqlite_database_exec() without its hold on the connection's
 * mutex: every statement of @sql in turn, one step at a time, so that a
 * cancel of @job (NULL for none) stops it between two statements too.
 * TRUE, or FALSE with @error set. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_database_run_script (
  MorvekSqliteDatabase *self, sqlite3 *handle, const gchar *sql, GTask *job, GError **error);

#endif /* MORVEK_SQLITE_WORKER_PRIVATE_H */
