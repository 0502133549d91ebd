/* async.cpp: the connection's async calls, run as jobs on its worker. */

#include "morvek-sqlite-private.h"

#include <memory>

namespace {

struct SqliteStatementFinalizer {
  void operator() (sqlite3_stmt *stmt) const { sqlite3_finalize (stmt); }
};

using OwnedStatement = std::unique_ptr<sqlite3_stmt, SqliteStatementFinalizer>;

} // namespace

typedef struct {
  gchar *path;
  int mode_bits;
  gboolean uri;
} MorvekSqliteOpenData;

static void
morvek_sqlite_open_data_free (gpointer data)
{
  auto *open = static_cast<MorvekSqliteOpenData *> (data);

  g_free (open->path);
  g_free (open);
}

/* A task made on the caller's thread, tagged with the async function that
 * made it; @data (freed with @free_data) is what its job reads. */
static GTask *
morvek_sqlite_task_new (gpointer source,
                        gpointer source_tag,
                        gpointer data,
                        GDestroyNotify free_data,
                        GCancellable *cancellable,
                        GAsyncReadyCallback callback,
                        gpointer user_data)
{
  GTask *task = g_task_new (source, cancellable, callback, user_data);

  g_task_set_source_tag (task, source_tag);
  g_task_set_task_data (task, data, free_data);
  return task;
}

/* Queues @func on @self's worker for a new task of @source_tag over
 * @data: the body of every async call on an open connection. */
static void
morvek_sqlite_queue (MorvekSqliteDatabase *self,
                     gpointer source_tag,
                     gpointer data,
                     GDestroyNotify free_data,
                     MorvekSqliteJobFunc func,
                     GCancellable *cancellable,
                     GAsyncReadyCallback callback,
                     gpointer user_data)
{
  g_autoptr (GTask) task = morvek_sqlite_task_new (self, source_tag, data, free_data, cancellable, callback, user_data);

  _morvek_sqlite_database_queue_job (self, task, func);
}

/* Opened in serialized mode whatever SQLite's default: the worker and the
 * caller reach the connection from two threads. */
static void
morvek_sqlite_open_job (GTask *task, MorvekSqliteDatabase *db, sqlite3 *handle)
{
  auto *open = static_cast<MorvekSqliteOpenData *> (g_task_get_task_data (task));
  GError *error = NULL;

  (void) handle;
  sqlite3 *opened =
    _morvek_sqlite_database_open_handle (open->path, open->mode_bits, open->uri, SQLITE_OPEN_FULLMUTEX, &error);
  if (opened == NULL)
    {
      _morvek_sqlite_worker_return_error (task, error);
      return;
    }

  _morvek_sqlite_worker_adopt (db, opened);
  MORVEK_SQLITE_HAND_OVER (task);
  g_task_return_pointer (task, g_object_ref (db), g_object_unref);
}

/* Runs every statement of @sql in turn, as sqlite3_exec() would, but one
 * step at a time so that a cancel stops it between two statements too. */
static gboolean
morvek_sqlite_run_script (GTask *task, MorvekSqliteDatabase *db, sqlite3 *handle, const gchar *sql, GError **error)
{
  for (const gchar *tail = sql; *tail != '\0';)
    {
      if (_morvek_sqlite_job_check_cancelled (task, error))
        return FALSE;

      GError *failure = NULL;
      OwnedStatement stmt (_morvek_sqlite_job_prepare (db, handle, tail, &tail, &failure));
      if (failure != NULL)
        {
          g_propagate_error (error, failure);
          return FALSE;
        }
      if (stmt == nullptr)
        continue;

      int rc;
      while ((rc = _morvek_sqlite_job_step (db, handle, stmt.get (), error)) == SQLITE_ROW)
        ;
      if (rc != SQLITE_DONE)
        return FALSE;
    }
  return TRUE;
}

static void
morvek_sqlite_exec_job (GTask *task, MorvekSqliteDatabase *db, sqlite3 *handle)
{
  GError *error = NULL;

  if (morvek_sqlite_run_script (task, db, handle, static_cast<const gchar *> (g_task_get_task_data (task)), &error))
    {
      MORVEK_SQLITE_HAND_OVER (task);
      g_task_return_boolean (task, TRUE);
    }
  else
    _morvek_sqlite_worker_return_error (task, error);
}

/* The statements are the caller's, so the close itself runs on the
 * caller's thread, once every job queued before it has run. */
static gboolean
morvek_sqlite_close_in_caller (gpointer data)
{
  GTask *task = G_TASK (data);

  morvek_sqlite_database_close (MORVEK_SQLITE_DATABASE (g_task_get_source_object (task)));
  g_task_return_boolean (task, TRUE);
  return G_SOURCE_REMOVE;
}

/* The worker pushed a context of its own, so the invocation always goes
 * through the caller's context, never runs here. */
static void
morvek_sqlite_close_job (GTask *task, MorvekSqliteDatabase *db, sqlite3 *handle)
{
  (void) db;
  (void) handle;
  g_main_context_invoke_full (g_task_get_context (task), g_task_get_priority (task), morvek_sqlite_close_in_caller,
                              g_object_ref (task), g_object_unref);
}

/* A job that holds a transaction holds the connection's mutex throughout,
 * so that no call of the caller's lands inside its transaction, to be
 * committed or rolled back with it. */
static void
morvek_sqlite_migrate_job (GTask *task, MorvekSqliteDatabase *db, sqlite3 *handle)
{
  sqlite3_mutex *mutex = sqlite3_db_mutex (handle);
  GError *error = NULL;

  sqlite3_mutex_enter (mutex);
  gint version =
    morvek_sqlite_database_migrate (db, static_cast<const gchar *const *> (g_task_get_task_data (task)), &error);
  sqlite3_mutex_leave (mutex);

  if (version < 0)
    {
      _morvek_sqlite_worker_return_error (task, error);
      return;
    }
  MORVEK_SQLITE_HAND_OVER (task);
  g_task_return_int (task, version);
}

/**
 * morvek_sqlite_database_open_async:
 * @path: a file name, ":memory:", or with @uri an SQLite URI file name
 * @mode: how to open the database
 * @uri: whether @path is interpreted as a URI file name
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the connection is open or the open
 *   failed
 * @user_data: (closure): data for @callback
 *
 * Opens a connection as morvek_sqlite_database_open() does, on the new
 * connection's worker thread, so that a slow disk or a locked file never
 * blocks the caller. @callback runs on the thread-default main context of
 * the calling thread; it calls morvek_sqlite_database_open_finish(). A
 * cancel before the open starts gives %G_IO_ERROR_CANCELLED; an open that
 * has started runs to its end.
 */
void
morvek_sqlite_database_open_async (const gchar *path,
                                   MorvekSqliteOpenMode mode,
                                   gboolean uri,
                                   GCancellable *cancellable,
                                   GAsyncReadyCallback callback,
                                   gpointer user_data)
{
  g_return_if_fail (path != NULL);
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));

  MorvekSqliteOpenData *open = g_new0 (MorvekSqliteOpenData, 1);
  open->path = g_strdup (path);
  open->mode_bits = _morvek_sqlite_open_mode_bits (&mode);
  open->uri = uri;

  g_autoptr (GTask) task = morvek_sqlite_task_new (NULL, (gpointer) morvek_sqlite_database_open_async, open,
                                                   morvek_sqlite_open_data_free, cancellable, callback, user_data);
  g_autoptr (MorvekSqliteDatabase) db = morvek_sqlite_database_new ();
  _morvek_sqlite_worker_queue (db, task, morvek_sqlite_open_job, MORVEK_SQLITE_JOB_OPENS);
}

/**
 * morvek_sqlite_database_open_finish:
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes morvek_sqlite_database_open_async().
 *
 * Returns: (transfer full): a new open connection, or %NULL with @error set
 */
MorvekSqliteDatabase *
morvek_sqlite_database_open_finish (GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (g_task_is_valid (result, NULL), NULL);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == morvek_sqlite_database_open_async, NULL);

  MORVEK_SQLITE_TAKE_OVER (result);
  return static_cast<MorvekSqliteDatabase *> (g_task_propagate_pointer (G_TASK (result), error));
}

/**
 * morvek_sqlite_database_exec_async:
 * @self: a #MorvekSqliteDatabase
 * @sql: one or more SQL statements
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the statements have run or one
 *   failed
 * @user_data: (closure): data for @callback
 *
 * Runs every statement of @sql in order on the connection's worker,
 * discarding any rows, as morvek_sqlite_database_exec() does; @callback
 * runs on the thread-default main context of the calling thread and calls
 * morvek_sqlite_database_exec_finish().
 *
 * A cancel stops the script at the statement running then, which SQLite
 * undoes; statements before it stay done, as they would after a failure.
 * Put the script in a transaction to have it all or nothing.
 */
void
morvek_sqlite_database_exec_async (MorvekSqliteDatabase *self,
                                   const gchar *sql,
                                   GCancellable *cancellable,
                                   GAsyncReadyCallback callback,
                                   gpointer user_data)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (sql != NULL);
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));

  morvek_sqlite_queue (self, (gpointer) morvek_sqlite_database_exec_async, g_strdup (sql), g_free,
                       morvek_sqlite_exec_job, cancellable, callback, user_data);
}

/**
 * morvek_sqlite_database_exec_finish:
 * @self: a #MorvekSqliteDatabase
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes morvek_sqlite_database_exec_async().
 *
 * Returns: %TRUE when every statement ran, %FALSE with @error set
 */
gboolean
morvek_sqlite_database_exec_finish (MorvekSqliteDatabase *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);
  g_return_val_if_fail (g_task_is_valid (result, self), FALSE);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == morvek_sqlite_database_exec_async, FALSE);

  MORVEK_SQLITE_TAKE_OVER (result);
  return g_task_propagate_boolean (G_TASK (result), error);
}

/**
 * morvek_sqlite_database_close_async:
 * @self: a #MorvekSqliteDatabase
 * @cancellable: (nullable): not used: a close always completes; accepted
 *   for the usual form of an async call
 * @callback: (scope async): called when the connection is closed
 * @user_data: (closure): data for @callback
 *
 * Closes the connection as morvek_sqlite_database_close() does, once every
 * job queued before this call has run; async calls made after it fail with
 * %G_IO_ERROR_CLOSED. The caller's statements are released on the caller's
 * thread, just before @callback runs on the thread-default main context of
 * the calling thread; it calls morvek_sqlite_database_close_finish().
 * Closing a closed connection succeeds and does nothing.
 */
void
morvek_sqlite_database_close_async (MorvekSqliteDatabase *self,
                                    GCancellable *cancellable,
                                    GAsyncReadyCallback callback,
                                    gpointer user_data)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));

  g_autoptr (GTask) task = g_task_new (self, NULL, callback, user_data);
  g_task_set_source_tag (task, (gpointer) morvek_sqlite_database_close_async);
  _morvek_sqlite_worker_queue (self, task, morvek_sqlite_close_job, MORVEK_SQLITE_JOB_CLOSES);
}

/**
 * morvek_sqlite_database_close_finish:
 * @self: a #MorvekSqliteDatabase
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes morvek_sqlite_database_close_async().
 *
 * Returns: %TRUE when the connection is closed, %FALSE with @error set
 */
gboolean
morvek_sqlite_database_close_finish (MorvekSqliteDatabase *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);
  g_return_val_if_fail (g_task_is_valid (result, self), FALSE);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == morvek_sqlite_database_close_async, FALSE);

  MORVEK_SQLITE_TAKE_OVER (result);
  return g_task_propagate_boolean (G_TASK (result), error);
}
/**
 * morvek_sqlite_database_migrate_async:
 * @self: a #MorvekSqliteDatabase
 * @steps: (array zero-terminated=1): the migration steps, each an SQL
 *   script; copied
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the database is up to date or a
 *   step failed
 * @user_data: (closure): data for @callback
 *
 * Brings the database's schema up to date on the connection's worker, as
 * morvek_sqlite_database_migrate() does: each step in a transaction of its
 * own, during which the caller's calls on the connection wait. A cancel
 * rolls back the running step; the steps before it stay applied, as
 * `PRAGMA user_version` records. @callback runs on the thread-default main
 * context of the calling thread and calls
 * morvek_sqlite_database_migrate_finish().
 */
void
morvek_sqlite_database_migrate_async (MorvekSqliteDatabase *self,
                                      const gchar *const *steps,
                                      GCancellable *cancellable,
                                      GAsyncReadyCallback callback,
                                      gpointer user_data)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (steps != NULL);
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));

  morvek_sqlite_queue (self, (gpointer) morvek_sqlite_database_migrate_async, g_strdupv ((gchar **) steps),
                       (GDestroyNotify) g_strfreev, morvek_sqlite_migrate_job, cancellable, callback, user_data);
}

/**
 * morvek_sqlite_database_migrate_finish:
 * @self: a #MorvekSqliteDatabase
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes morvek_sqlite_database_migrate_async().
 *
 * Returns: the version the database is at: the number of steps, or -1
 *   with @error set
 */
gint
morvek_sqlite_database_migrate_finish (MorvekSqliteDatabase *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (self != NULL, -1);
  g_return_val_if_fail (g_task_is_valid (result, self), -1);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == morvek_sqlite_database_migrate_async, -1);

  MORVEK_SQLITE_TAKE_OVER (result);
  return (gint) g_task_propagate_int (G_TASK (result), error);
}
