/* worker-standin.cpp: a stand-in for the connection's worker, to be
 * replaced by worker.cpp. It keeps the worker's contract as far as a
 * thread pool can: a job runs off the caller's thread with the open
 * handle, a job cancelled before it starts or queued on a closed
 * connection never runs, and a thread-default context of its own keeps
 * g_main_context_invoke from running a caller's function on the pool
 * thread. It does not keep the jobs of one connection in order, and a
 * close does not wait for a running job. */

#include "morvek-sqlite-private.h"

struct MorvekSqliteStandinJob {
  GTask *task;
  MorvekSqliteJobFunc func;
};

static void
morvek_sqlite_standin_job_free (gpointer data)
{
  auto *job = static_cast<MorvekSqliteStandinJob *> (data);

  g_object_unref (job->task);
  g_free (job);
}

static void
morvek_sqlite_standin_run (GTask *carrier, gpointer source_object, gpointer task_data, GCancellable *cancellable)
{
  auto *job = static_cast<MorvekSqliteStandinJob *> (task_data);
  auto *db = static_cast<MorvekSqliteDatabase *> (source_object);
  GMainContext *context = g_main_context_new ();
  GError *error = NULL;

  (void) cancellable;
  g_main_context_push_thread_default (context);
  sqlite3 *handle = _morvek_sqlite_database_get_handle (db);
  if (g_cancellable_set_error_if_cancelled (g_task_get_cancellable (job->task), &error))
    g_task_return_error (job->task, error);
  else if (handle == NULL)
    g_task_return_new_error (job->task, G_IO_ERROR, G_IO_ERROR_CLOSED, "the database connection is closed");
  else
    job->func (job->task, db, handle);
  g_main_context_pop_thread_default (context);
  g_main_context_unref (context);
  g_task_return_boolean (carrier, TRUE);
}

void
_morvek_sqlite_database_queue_job (MorvekSqliteDatabase *self, GTask *task, MorvekSqliteJobFunc func)
{
  if (_morvek_sqlite_database_get_handle (self) == NULL)
    {
      g_task_return_new_error (task, G_IO_ERROR, G_IO_ERROR_CLOSED, "the database connection is closed");
      return;
    }

  MorvekSqliteStandinJob *job = g_new (MorvekSqliteStandinJob, 1);
  job->task = G_TASK (g_object_ref (task));
  job->func = func;

  GTask *carrier = g_task_new (self, NULL, NULL, NULL);
  g_task_set_task_data (carrier, job, morvek_sqlite_standin_job_free);
  g_task_run_in_thread (carrier, morvek_sqlite_standin_run);
  g_object_unref (carrier);
}

gboolean
_morvek_sqlite_worker_job_cancelled (GTask *task)
{
  return g_cancellable_is_cancelled (g_task_get_cancellable (task));
}
