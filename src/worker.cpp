/* worker.cpp: the connection's worker, one thread and one FIFO queue of
 * jobs per connection, started by the first async call; and the helpers
 * jobs run SQLite with. */

#include "morvek-sqlite-database-private.h"
#include "morvek-sqlite-private.h"
#include "morvek-sqlite-statement-cache-private.h"
#include "morvek-sqlite-wait-private.h"

struct _MorvekSqliteWorker {
  GThread *thread;
  GAsyncQueue *queue;
  /* Pushed as the worker's thread-default context, so that nothing a job
   * does can dispatch on the caller's context from the worker. */
  GMainContext *context;
  /* Set, atomically, when a close stops the worker: the running job is
   * interrupted and jobs taken afterwards end at once. */
  gint stopping;
  /* The running job's cancellable; only the worker's thread touches it. */
  GCancellable *running;
  /* The jobs' compiled statements; only the worker's thread touches it,
   * and it goes before the connection closes. */
  MorvekSqliteStatementCache *cache;
};

typedef struct {
  GTask *task;
  MorvekSqliteDatabase *db;
  MorvekSqliteJobFunc func;
  MorvekSqliteJobFlags flags;
} MorvekSqliteJob;

/* SQLite calls the progress handler every this many virtual machine
 * instructions: a few microseconds of work between two looks at the
 * cancellable. */
static const int MORVEK_SQLITE_PROGRESS_PERIOD = 1000;

/* Queued last by a shutdown: the worker ends when it takes it. */
static MorvekSqliteJob morvek_sqlite_worker_sentinel;

/* The worker whose thread this is; NULL on every other thread. */
static thread_local MorvekSqliteWorker *morvek_sqlite_current_worker = NULL;

/* Interrupts SQLite when the running job is to stop. The handler is the
 * connection's, so it is called on whichever thread steps a statement:
 * only a call on this connection's own worker is ever stopped, never a
 * synchronous call of the caller's. */
static int
morvek_sqlite_worker_progress (void *data)
{
  MorvekSqliteWorker *worker = morvek_sqlite_current_worker;

  if (worker != data)
    return 0;
  return g_atomic_int_get (&worker->stopping) || g_cancellable_is_cancelled (worker->running);
}

static void
morvek_sqlite_worker_watch (MorvekSqliteWorker *worker, sqlite3 *handle)
{
  sqlite3_progress_handler (handle, MORVEK_SQLITE_PROGRESS_PERIOD, morvek_sqlite_worker_progress, worker);
}

static MorvekSqliteJob *
morvek_sqlite_job_new (GTask *task, MorvekSqliteDatabase *db, MorvekSqliteJobFunc func, MorvekSqliteJobFlags flags)
{
  MorvekSqliteJob *job = g_new0 (MorvekSqliteJob, 1);

  job->task = static_cast<GTask *> (g_object_ref (task));
  job->db = static_cast<MorvekSqliteDatabase *> (g_object_ref (db));
  job->func = func;
  job->flags = flags;
  return job;
}

/* The task's reference goes first: whichever reference is the last on the
 * connection may finalise it, on this thread. */
static void
morvek_sqlite_job_free (gpointer data)
{
  auto *job = static_cast<MorvekSqliteJob *> (data);

  g_object_unref (job->task);
  g_object_unref (job->db);
  g_free (job);
}

static GError *
morvek_sqlite_closed_error (void)
{
  return g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CLOSED, "the connection is closed");
}

/* Ends a job that a close overtook. A close queued earlier has nothing left
 * to do: the connection is closed as it asked. */
static void
morvek_sqlite_job_return_closed (MorvekSqliteJob *job)
{
  MORVEK_SQLITE_HAND_OVER (job->task);
  if (job->flags & MORVEK_SQLITE_JOB_CLOSES)
    g_task_return_boolean (job->task, TRUE);
  else
    g_task_return_error (job->task, morvek_sqlite_closed_error ());
}

static gboolean
morvek_sqlite_job_return_closed_cb (gpointer data)
{
  morvek_sqlite_job_return_closed (static_cast<MorvekSqliteJob *> (data));
  return G_SOURCE_REMOVE;
}

/* Returned from the task's own context, in a later iteration: a callback
 * never runs from inside the close that cut its job off. */
static void
morvek_sqlite_job_return_closed_later (MorvekSqliteJob *job)
{
  GSource *idle = g_idle_source_new ();

  g_source_set_callback (idle, morvek_sqlite_job_return_closed_cb, job, morvek_sqlite_job_free);
  g_source_attach (idle, g_task_get_context (job->task));
  g_source_unref (idle);
}

static void
morvek_sqlite_worker_run (MorvekSqliteWorker *worker, MorvekSqliteJob *job)
{
  GTask *task = job->task;

  if (g_atomic_int_get (&worker->stopping))
    {
      morvek_sqlite_job_return_closed (job);
    }
  else if (MORVEK_SQLITE_HAND_OVER (task), !g_task_return_error_if_cancelled (task))
    {
      worker->running = g_task_get_cancellable (task);
      job->func (task, job->db, _morvek_sqlite_database_get_handle (job->db));
      worker->running = NULL;
    }

  morvek_sqlite_job_free (job);
}

/* The worker frees itself when it ends: whoever stopped it may be gone by
 * then (a worker stopped from its own thread is never joined). */
static gpointer
morvek_sqlite_worker_main (gpointer data)
{
  auto *worker = static_cast<MorvekSqliteWorker *> (data);

  g_main_context_push_thread_default (worker->context);
  morvek_sqlite_current_worker = worker;

  for (gpointer job; (job = g_async_queue_pop (worker->queue)) != &morvek_sqlite_worker_sentinel;)
    {
      MORVEK_SQLITE_TAKE_OVER (job);
      morvek_sqlite_worker_run (worker, static_cast<MorvekSqliteJob *> (job));
    }
  MORVEK_SQLITE_TAKE_OVER (&morvek_sqlite_worker_sentinel);

  g_clear_pointer (&worker->cache, _morvek_sqlite_statement_cache_free);
  morvek_sqlite_current_worker = NULL;
  g_main_context_pop_thread_default (worker->context);
  g_main_context_unref (worker->context);
  g_async_queue_unref (worker->queue);
  g_free (worker);
  return NULL;
}

static MorvekSqliteWorker *
morvek_sqlite_worker_start (sqlite3 *handle, GError **error)
{
  MorvekSqliteWorker *worker = g_new0 (MorvekSqliteWorker, 1);

  worker->queue = g_async_queue_new ();
  worker->context = g_main_context_new ();
  worker->thread = g_thread_try_new ("morvek-sqlite", morvek_sqlite_worker_main, worker, error);
  if (worker->thread == NULL)
    {
      g_main_context_unref (worker->context);
      g_async_queue_unref (worker->queue);
      g_free (worker);
      return NULL;
    }

  if (handle != NULL)
    morvek_sqlite_worker_watch (worker, handle);
  return worker;
}

/* Whether a job of @flags may be queued on @self now; starts the worker
 * when it is the first. Runs under the slot's lock. */
static gboolean
morvek_sqlite_worker_accept (MorvekSqliteDatabase *self,
                             MorvekSqliteWorkerSlot *slot,
                             MorvekSqliteJobFlags flags,
                             GError **error)
{
  sqlite3 *handle = _morvek_sqlite_database_get_handle (self);
  gboolean closed = handle == NULL && !(flags & MORVEK_SQLITE_JOB_OPENS);

  /* A second close may queue behind the first, as long as the worker
   * that runs them is still there. */
  if (closed || (slot->closing && (!(flags & MORVEK_SQLITE_JOB_CLOSES) || slot->worker == NULL)))
    {
      g_propagate_error (error, morvek_sqlite_closed_error ());
      return FALSE;
    }

  if (sqlite3_threadsafe () == 0)
    {
      g_propagate_error (error, morvek_sqlite_sqlite_error (SQLITE_MISUSE, "sqlite was built without thread support"));
      return FALSE;
    }

  /* Without its mutex, SQLite would let the worker and the caller into the
   * connection at the same time. */
  if (handle != NULL && sqlite3_db_mutex (handle) == NULL)
    {
      g_propagate_error (
        error, morvek_sqlite_sqlite_error (SQLITE_MISUSE, "the connection is not in serialized threading mode"));
      return FALSE;
    }

  if (slot->worker == NULL)
    slot->worker = morvek_sqlite_worker_start (handle, error);
  return slot->worker != NULL;
}

void
_morvek_sqlite_worker_queue (MorvekSqliteDatabase *self,
                             GTask *task,
                             MorvekSqliteJobFunc func,
                             MorvekSqliteJobFlags flags)
{
  MorvekSqliteWorkerSlot *slot = _morvek_sqlite_database_get_worker_slot (self);
  GError *error = NULL;

  g_task_set_check_cancellable (task, FALSE);

  _morvek_sqlite_mutex_lock (&slot->lock);
  if (morvek_sqlite_worker_accept (self, slot, flags, &error))
    {
      MorvekSqliteJob *job = morvek_sqlite_job_new (task, self, func, flags);
      MORVEK_SQLITE_HAND_OVER (job);
      g_async_queue_push (slot->worker->queue, job);
      if (flags & MORVEK_SQLITE_JOB_CLOSES)
        slot->closing = TRUE;
    }
  _morvek_sqlite_mutex_unlock (&slot->lock);

  /* A close asked of a closed connection has nothing to do. */
  if (error != NULL && (flags & MORVEK_SQLITE_JOB_CLOSES) && g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CLOSED))
    {
      g_clear_error (&error);
      g_task_return_boolean (task, TRUE);
    }
  else if (error != NULL)
    {
      g_task_return_error (task, error);
    }
}

void
_morvek_sqlite_database_queue_job (MorvekSqliteDatabase *self, GTask *task, MorvekSqliteJobFunc func)
{
  _morvek_sqlite_worker_queue (self, task, func, MORVEK_SQLITE_JOB_DEFAULT);
}

void
_morvek_sqlite_worker_adopt (MorvekSqliteDatabase *self, sqlite3 *handle)
{
  morvek_sqlite_worker_watch (morvek_sqlite_current_worker, handle);
  _morvek_sqlite_database_take_handle (self, handle);
}

MorvekSqliteStatementCache **
_morvek_sqlite_worker_get_cache (void)
{
  return &morvek_sqlite_current_worker->cache;
}

gboolean
_morvek_sqlite_worker_stop_requested (void)
{
  MorvekSqliteWorker *worker = morvek_sqlite_current_worker;

  return worker != NULL && (g_atomic_int_get (&worker->stopping) || g_cancellable_is_cancelled (worker->running));
}

GCancellable *
_morvek_sqlite_worker_running_cancellable (void)
{
  MorvekSqliteWorker *worker = morvek_sqlite_current_worker;

  return worker != NULL ? worker->running : NULL;
}

gboolean
_morvek_sqlite_worker_job_cancelled (GTask *task)
{
  MorvekSqliteWorker *worker = morvek_sqlite_current_worker;

  return (worker != NULL && g_atomic_int_get (&worker->stopping))
         || g_cancellable_is_cancelled (g_task_get_cancellable (task));
}

void
_morvek_sqlite_worker_return_error (GTask *task, GError *error)
{
  MorvekSqliteWorker *worker = morvek_sqlite_current_worker;
  gboolean interrupted = error->domain == MORVEK_SQLITE_SQLITE_ERROR && (error->code & 0xff) == SQLITE_INTERRUPT;

  MORVEK_SQLITE_HAND_OVER (task);
  if (interrupted && worker != NULL && g_atomic_int_get (&worker->stopping))
    {
      g_error_free (error);
      g_task_return_error (task, morvek_sqlite_closed_error ());
      return;
    }

  /* GIO's own text, as for a job cancelled before it started. */
  if (interrupted && g_cancellable_is_cancelled (g_task_get_cancellable (task)))
    {
      g_clear_error (&error);
      g_cancellable_set_error_if_cancelled (g_task_get_cancellable (task), &error);
    }

  g_task_return_error (task, error);
}

void
_morvek_sqlite_worker_shutdown (MorvekSqliteDatabase *self)
{
  MorvekSqliteWorkerSlot *slot = _morvek_sqlite_database_get_worker_slot (self);

  _morvek_sqlite_mutex_lock (&slot->lock);
  slot->closing = TRUE;
  MorvekSqliteWorker *worker = g_steal_pointer (&slot->worker);
  _morvek_sqlite_mutex_unlock (&slot->lock);

  if (worker == NULL)
    return;

  /* The running job may be waiting for a call carried to this thread. */
  MorvekSqliteCallerMark mark (_morvek_sqlite_database_get_handle (self));
  g_atomic_int_set (&worker->stopping, TRUE);
  _morvek_sqlite_wait_wake ();

  GQueue drained = G_QUEUE_INIT;
  for (gpointer job; (job = g_async_queue_try_pop (worker->queue)) != NULL;)
    {
      MORVEK_SQLITE_TAKE_OVER (job);
      g_queue_push_tail (&drained, job);
    }

  /* After the sentinel the worker may free itself at any moment. The last
   * reference to a connection may drop on its own worker, in a job's
   * cleanup: that thread cannot join itself, and ends once this returns. */
  GThread *thread = worker->thread;
  GAsyncQueue *queue = worker->queue;
  gboolean on_worker = thread == g_thread_self ();
  /* Its statements must go before the connection closes, which happens
   * as soon as this returns. */
  if (on_worker)
    g_clear_pointer (&worker->cache, _morvek_sqlite_statement_cache_free);
  MORVEK_SQLITE_HAND_OVER (&morvek_sqlite_worker_sentinel);
  g_async_queue_push (queue, &morvek_sqlite_worker_sentinel);
  if (on_worker)
    g_thread_unref (thread);
  else
    g_thread_join (thread);

  sqlite3 *handle = _morvek_sqlite_database_get_handle (self);
  if (handle != NULL)
    sqlite3_progress_handler (handle, 0, NULL, NULL);

  /* After the join, so that the interrupted job's callback comes first and
   * the callbacks keep the order of the queue. */
  for (gpointer job; (job = g_queue_pop_head (&drained)) != NULL;)
    morvek_sqlite_job_return_closed_later (static_cast<MorvekSqliteJob *> (job));
}

/* ------------------------------------------------------- SQLite in a job
 * A failure's error is read while the connection's mutex is held, so that
 * a call on another thread cannot replace SQLite's message in between. */

sqlite3_stmt *
_morvek_sqlite_job_prepare (MorvekSqliteDatabase *db,
                            sqlite3 *handle,
                            const gchar *sql,
                            unsigned int prepare_flags,
                            const gchar **tail,
                            GError **error)
{
  MorvekSqliteConnectionLock lock (handle);
  sqlite3_stmt *stmt = NULL;

  int rc = sqlite3_prepare_v3 (handle, sql, -1, prepare_flags, &stmt, tail);
  if (rc != SQLITE_OK)
    g_propagate_error (error, morvek_sqlite_database_make_error (db, rc, NULL));
  return stmt;
}

int
_morvek_sqlite_job_step (MorvekSqliteDatabase *db, sqlite3 *handle, sqlite3_stmt *stmt, GError **error)
{
  MorvekSqliteConnectionLock lock (handle);

  int rc = sqlite3_step (stmt);
  if (G_UNLIKELY (rc != SQLITE_ROW && rc != SQLITE_DONE))
    g_propagate_error (error, morvek_sqlite_database_make_error (db, rc, NULL));
  return rc;
}

gboolean
_morvek_sqlite_job_check_cancelled (GTask *task, GError **error)
{
  if (!_morvek_sqlite_worker_job_cancelled (task))
    return FALSE;
  g_propagate_error (error, morvek_sqlite_sqlite_error (SQLITE_INTERRUPT, sqlite3_errstr (SQLITE_INTERRUPT)));
  return TRUE;
}
