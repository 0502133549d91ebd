/* morvek-sqlite-private.h: the connection's worker and the jobs it runs;
 * never installed. Each other private surface has a header of its own
 * (morvek-sqlite-*-private.h); the basics every module shares are in
 * morvek-sqlite-basics-private.h. */

#ifndef MORVEK_SQLITE_PRIVATE_H
#define MORVEK_SQLITE_PRIVATE_H

#include "morvek-sqlite-basics-private.h"

/* ------------------------------------------------ the connection's worker
 * One thread and one FIFO queue per connection, started by the first async
 * call (worker.cpp). */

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
 * g_task_get_cancellable (task); must return @task exactly once with a
 * g_task_return_* call, and must reset or finalise every statement it stepped
 * before returning. */
typedef void (*MorvekSqliteJobFunc) (GTask *task, MorvekSqliteDatabase *db, sqlite3 *handle);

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
G_GNUC_INTERNAL void
_morvek_sqlite_database_queue_job (MorvekSqliteDatabase *self, GTask *task, MorvekSqliteJobFunc func);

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

/* _morvek_sqlite_database_queue_job() with @flags. */
G_GNUC_INTERNAL void _morvek_sqlite_worker_queue (MorvekSqliteDatabase *self,
                                                  GTask *task,
                                                  MorvekSqliteJobFunc func,
                                                  MorvekSqliteJobFlags flags);

/* From a job of MORVEK_SQLITE_JOB_OPENS: gives @self the @handle it
 * opened and watches it for the worker's cancels. */
G_GNUC_INTERNAL void _morvek_sqlite_worker_adopt (MorvekSqliteDatabase *self, sqlite3 *handle);

/* TRUE when the running job has been asked to stop: its cancellable is
 * cancelled or its connection is closing. Helps @func tell SQLite's
 * SQLITE_INTERRUPT from its own cancel. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_worker_job_cancelled (GTask *task);

/* Returns @task with @error (taken), unless @error is SQLite's interrupt
 * of a stopped job: then with G_IO_ERROR_CANCELLED for a cancel, or
 * G_IO_ERROR_CLOSED when a close stopped it. */
G_GNUC_INTERNAL void _morvek_sqlite_worker_return_error (GTask *task, GError *error);

/* SQLite calls for a job, or for the statement cache, which both threads
 * compile through. Each reports a failure as @db's error, read under the
 * connection's mutex so that a call on the other thread in between cannot
 * replace SQLite's message. _morvek_sqlite_job_prepare: the first
 * statement of @sql, compiled with sqlite3_prepare_v3()'s @prepare_flags,
 * or NULL (with @error set on failure; without, when @sql holds no
 * statement), *@tail set past it. _morvek_sqlite_job_step: SQLite's
 * result code. */
G_GNUC_INTERNAL sqlite3_stmt *_morvek_sqlite_job_prepare (MorvekSqliteDatabase *db,
                                                          sqlite3 *handle,
                                                          const gchar *sql,
                                                          unsigned int prepare_flags,
                                                          const gchar **tail,
                                                          GError **error);
G_GNUC_INTERNAL int
_morvek_sqlite_job_step (MorvekSqliteDatabase *db, sqlite3 *handle, sqlite3_stmt *stmt, GError **error);

/* Between two SQLite calls of a job: TRUE, with SQLite's interrupt error
 * set (which _morvek_sqlite_worker_return_error() reports as the cancel or
 * close it is), when the job has been asked to stop. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_job_check_cancelled (GTask *task, GError **error);

/* Stops the worker of @self, if it has one, before the connection closes:
 * no job is accepted any more, queued jobs end with G_IO_ERROR_CLOSED, the
 * running one is interrupted, and the thread is joined (or, when this runs
 * on the worker itself, left to end on its own). Safe to call again. */
G_GNUC_INTERNAL void _morvek_sqlite_worker_shutdown (MorvekSqliteDatabase *self);

/* ------------------------------------------- what the async jobs share */

typedef struct _MorvekSqliteStatementCache MorvekSqliteStatementCache;

/* The statement cache of the worker this runs on: the worker's jobs keep
 * their compiled statements there, apart from the caller's. Only on a
 * worker's thread. */
G_GNUC_INTERNAL MorvekSqliteStatementCache **_morvek_sqlite_worker_get_cache (void);

#endif /* MORVEK_SQLITE_PRIVATE_H */
