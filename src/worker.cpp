/* worker.cpp: the connection's worker, one thread and one FIFO queue of
 * jobs per connection, started by the first async call; where a job is
 * decided to stop, and where its task is returned. */

#include "morvek-sqlite-database-private.h"
#include "morvek-sqlite-statement-cache-private.h"
#include "morvek-sqlite-wait-private.h"
#include "morvek-sqlite-worker-private.h"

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
  /* Whether the progress handler is on the connection; only the worker's
   * thread touches it. */
  gboolean watching;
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

/* Why a job is to stop. */
typedef enum {
  MORVEK_SQLITE_JOB_GOES_ON,
  MORVEK_SQLITE_JOB_CANCELLED,
  MORVEK_SQLITE_JOB_CUT_OFF,
} MorvekSqliteJobStop;

/* The one place that decides whether a job is to stop, and why: a close
 * that stops @worker (NULL off a worker's thread) cuts it off, else a
 * cancel of @cancellable cancels it. The worker asks before a job starts,
 * the progress handler while SQLite runs it, a job between two of its
 * SQLite calls, a wait for a lock while it waits, and the end of a job
 * that SQLite interrupted, for the error it ends with. */
static inline MorvekSqliteJobStop
morvek_sqlite_job_stop (MorvekSqliteWorker *worker, GCancellable *cancellable)
{
  if (worker != NULL && g_atomic_int_get (&worker->stopping))
    return MORVEK_SQLITE_JOB_CUT_OFF;
  if (g_cancellable_is_cancelled (cancellable))
    return MORVEK_SQLITE_JOB_CANCELLED;
  return MORVEK_SQLITE_JOB_GOES_ON;
}

static GError *
morvek_sqlite_closed_error (void)
{
  return g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CLOSED, "the connection is closed");
}

/* The error a job stopped for @stop ends with; GIO's own text for a
 * cancel. */
static GError *
morvek_sqlite_job_stop_error (MorvekSqliteJobStop stop, GCancellable *cancellable)
{
  GError *error = NULL;

  if (stop == MORVEK_SQLITE_JOB_CUT_OFF)
    return morvek_sqlite_closed_error ();
  g_cancellable_set_error_if_cancelled (cancellable, &error);
  return error;
}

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
  return morvek_sqlite_job_stop (worker, worker->running) != MORVEK_SQLITE_JOB_GOES_ON;
}

/* On the worker's thread, before its first job on @handle: setting the
 * handler waits for the connection's mutex, which the caller that queued
 * the job must not wait for while another thread is inside the
 * connection. */
static void
morvek_sqlite_worker_watch (MorvekSqliteWorker *worker, sqlite3 *handle)
{
  MorvekSqliteHandedOverLock lock (handle);

  sqlite3_progress_handler (handle, MORVEK_SQLITE_PROGRESS_PERIOD, morvek_sqlite_worker_progress, worker);
  worker->watching = TRUE;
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

/* Ends the task of a job that never ran: refused when queued, cut off by
 * a close, or cancelled before it started. A close has nothing left to do
 * when the connection is closed, or closing, already. */
static void
morvek_sqlite_job_end_unrun (GTask *task, MorvekSqliteJobFlags flags, GError *error)
{
  MORVEK_SQLITE_HAND_OVER (task);
  if ((flags & MORVEK_SQLITE_JOB_CLOSES) && g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CLOSED))
    {
      g_error_free (error);
      g_task_return_boolean (task, TRUE);
    }
  else
    {
      g_task_return_error (task, error);
    }
}

static gboolean
morvek_sqlite_job_return_closed_cb (gpointer data)
{
  auto *job = static_cast<MorvekSqliteJob *> (data);

  morvek_sqlite_job_end_unrun (job->task, job->flags, morvek_sqlite_closed_error ());
  return G_SOURCE_REMOVE;
}

/* Returned from the task's own context, in a later iteration: a callback
 * never runs from inside the close that cut its job off. */
static void
morvek_sqlite_job_return_closed_later (MorvekSqliteJob *job)
{
  _morvek_sqlite_idle_on (g_task_get_context (job->task), G_PRIORITY_DEFAULT_IDLE, morvek_sqlite_job_return_closed_cb,
                          job, morvek_sqlite_job_free, NULL);
}

static void
morvek_sqlite_worker_run (MorvekSqliteWorker *worker, MorvekSqliteJob *job)
{
  GTask *task = job->task;

  worker->running = g_task_get_cancellable (task);
  MorvekSqliteJobStop stop = morvek_sqlite_job_stop (worker, worker->running);
  sqlite3 *handle = _morvek_sqlite_database_get_handle (job->db);
  if (stop == MORVEK_SQLITE_JOB_GOES_ON && handle != NULL && !worker->watching)
    morvek_sqlite_worker_watch (worker, handle);
  if (stop == MORVEK_SQLITE_JOB_GOES_ON)
    job->func (task, job->db, handle);
  else
    morvek_sqlite_job_end_unrun (task, job->flags, morvek_sqlite_job_stop_error (stop, worker->running));
  worker->running = NULL;
  /* The worker held the connection for the job, maybe while a statement
   * that went on another thread could not have it. */
  _morvek_sqlite_database_finalize_handed (job->db);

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
morvek_sqlite_worker_start (GError **error)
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
    slot->worker = morvek_sqlite_worker_start (error);
  return slot->worker != NULL;
}

void
_morvek_sqlite_database_queue_job (MorvekSqliteDatabase *self,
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
      /* The job holds its own references from here on; the worker takes
       * it from the queue, or a close drains it. */
      MorvekSqliteJob *job = morvek_sqlite_job_new (task, self, func, flags);
      MORVEK_SQLITE_HAND_OVER (job);
      g_async_queue_push (slot->worker->queue, job);
      if (flags & MORVEK_SQLITE_JOB_CLOSES)
        slot->closing = TRUE;
    }
  _morvek_sqlite_mutex_unlock (&slot->lock);

  if (error != NULL)
    morvek_sqlite_job_end_unrun (task, flags, error);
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

  return worker != NULL && morvek_sqlite_job_stop (worker, worker->running) != MORVEK_SQLITE_JOB_GOES_ON;
}

GCancellable *
_morvek_sqlite_worker_running_cancellable (void)
{
  MorvekSqliteWorker *worker = morvek_sqlite_current_worker;

  return worker != NULL ? worker->running : NULL;
}

void
_morvek_sqlite_worker_return_error (GTask *task, GError *error)
{
  gboolean interrupted = error->domain == MORVEK_SQLITE_SQLITE_ERROR && (error->code & 0xff) == SQLITE_INTERRUPT;
  GCancellable *cancellable = g_task_get_cancellable (task);
  MorvekSqliteJobStop stop =
    interrupted ? morvek_sqlite_job_stop (morvek_sqlite_current_worker, cancellable) : MORVEK_SQLITE_JOB_GOES_ON;

  /* SQLite's interrupt of a stopped job is the stop it is. */
  if (stop != MORVEK_SQLITE_JOB_GOES_ON)
    {
      g_error_free (error);
      error = morvek_sqlite_job_stop_error (stop, cancellable);
    }

  /* The task goes to the caller's thread, and what the job wrote with it. */
  MORVEK_SQLITE_HAND_OVER (task);
  g_task_return_error (task, error);
}

void
_morvek_sqlite_job_return_pointer (GTask *task, gpointer result, GDestroyNotify free_result, GError *error)
{
  if (result == NULL)
    {
      _morvek_sqlite_worker_return_error (task, error);
      return;
    }
  /* The task goes to the caller's thread, and its result with it. */
  MORVEK_SQLITE_HAND_OVER (task);
  g_task_return_pointer (task, result, free_result);
}

void
_morvek_sqlite_job_return_int (GTask *task, gint64 result, GError *error)
{
  if (result < 0)
    {
      _morvek_sqlite_worker_return_error (task, error);
      return;
    }
  MORVEK_SQLITE_HAND_OVER (task);
  g_task_return_int (task, result);
}

void
_morvek_sqlite_job_return_boolean (GTask *task, gboolean result, GError *error)
{
  if (!result)
    {
      _morvek_sqlite_worker_return_error (task, error);
      return;
    }
  MORVEK_SQLITE_HAND_OVER (task);
  g_task_return_boolean (task, TRUE);
}

gboolean
_morvek_sqlite_job_check_cancelled (GTask *task, GError **error)
{
  if (morvek_sqlite_job_stop (morvek_sqlite_current_worker, g_task_get_cancellable (task)) == MORVEK_SQLITE_JOB_GOES_ON)
    return FALSE;
  g_propagate_error (error, morvek_sqlite_sqlite_error (SQLITE_INTERRUPT, sqlite3_errstr (SQLITE_INTERRUPT)));
  return TRUE;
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
