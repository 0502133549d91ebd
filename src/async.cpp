/* async.cpp: the connection's async calls. Each makes its task and queues
 * its job in morvek_sqlite_queue(); each job runs the body of the
 * synchronous call, with the worker's own statements, and ends its task
 * with one _morvek_sqlite_job_return_*() call. */

#include "morvek-sqlite-database-private.h"
#include "morvek-sqlite-row-batch-private.h"
#include "morvek-sqlite-statement-cache-private.h"
#include "morvek-sqlite-statement-private.h"
#include "morvek-sqlite-values-private.h"
#include "morvek-sqlite-worker-private.h"

#include <memory>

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

/* The body of every async call: a task made on the caller's thread, with
 * @source as its source object, tagged with the async function that made
 * it, given @data (freed with @free_data) for its job, and queued with
 * @flags on the worker of @self. The queue takes its own reference on the
 * task; the caller's goes when this returns. */
static void
morvek_sqlite_queue (MorvekSqliteDatabase *self,
                     gpointer source,
                     gpointer source_tag,
                     gpointer data,
                     GDestroyNotify free_data,
                     MorvekSqliteJobFunc func,
                     MorvekSqliteJobFlags flags,
                     GCancellable *cancellable,
                     GAsyncReadyCallback callback,
                     gpointer user_data)
{
  g_autoptr (GTask) task = g_task_new (source, cancellable, callback, user_data);

  g_task_set_source_tag (task, source_tag);
  g_task_set_task_data (task, data, free_data);
  _morvek_sqlite_database_queue_job (self, task, func, flags);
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
  /* From here on the connection alone owns the handle. */
  if (opened != NULL)
    _morvek_sqlite_worker_adopt (db, opened);
  _morvek_sqlite_job_return_pointer (task, opened != NULL ? g_object_ref (db) : NULL, g_object_unref, error);
}

static void
morvek_sqlite_exec_job (GTask *task, MorvekSqliteDatabase *db, sqlite3 *handle)
{
  GError *error = NULL;
  gboolean done = _morvek_sqlite_database_run_script (
    db, handle, static_cast<const gchar *> (g_task_get_task_data (task)), task, &error);

  _morvek_sqlite_job_return_boolean (task, done, error);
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

typedef struct {
  gchar *sql;
  GVariant *params;
} MorvekSqliteStatementData;

static void
morvek_sqlite_statement_data_free (gpointer data)
{
  auto *statement = static_cast<MorvekSqliteStatementData *> (data);

  g_free (statement->sql);
  g_clear_pointer (&statement->params, g_variant_unref);
  g_free (statement);
}

/* Like the synchronous calls, a floating @params is consumed. */
static MorvekSqliteStatementData *
morvek_sqlite_statement_data_new (const gchar *sql, GVariant *params)
{
  MorvekSqliteStatementData *statement = g_new0 (MorvekSqliteStatementData, 1);

  statement->sql = g_strdup (sql);
  statement->params = params != NULL ? g_variant_ref_sink (params) : NULL;
  return statement;
}

typedef struct {
  gchar *sql;
  MorvekSqliteRowBatch *params;
} MorvekSqliteBatchData;

static void
morvek_sqlite_batch_data_free (gpointer data)
{
  auto *batch = static_cast<MorvekSqliteBatchData *> (data);

  g_free (batch->sql);
  g_clear_object (&batch->params);
  g_free (batch);
}

static void
morvek_sqlite_execute_job (GTask *task, MorvekSqliteDatabase *db, sqlite3 *handle)
{
  auto *data = static_cast<MorvekSqliteStatementData *> (g_task_get_task_data (task));
  GError *error = NULL;

  (void) handle;
  gint64 changes =
    _morvek_sqlite_database_run_execute (db, _morvek_sqlite_worker_get_cache (), data->sql, data->params, &error);
  _morvek_sqlite_job_return_int (task, changes, error);
}

/* The fetch holds the connection's mutex while it reads the rows, as a
 * synchronous fetch does: a call the caller makes on the connection
 * meanwhile waits for the last row. Letting it in between rows would take
 * more than giving the mutex up now and then: SQLite's mutex is not fair,
 * and a thread that waits for it is not let in by a brief release. */
static void
morvek_sqlite_query_job (GTask *task, MorvekSqliteDatabase *db, sqlite3 *handle)
{
  auto *data = static_cast<MorvekSqliteStatementData *> (g_task_get_task_data (task));
  GError *error = NULL;

  (void) handle;
  MorvekSqliteRowBatch *batch =
    _morvek_sqlite_database_run_query (db, _morvek_sqlite_worker_get_cache (), data->sql, data->params, 0, &error);
  _morvek_sqlite_job_return_pointer (task, batch, g_object_unref, error);
}

/* BEGIN IMMEDIATE first: the write lock is taken (or waited for, within
 * the busy timeout) before the first row, and the batch is kept or undone
 * whole. */
static gint64
morvek_sqlite_run_batch (MorvekSqliteDatabase *db, MorvekSqliteBatchData *data, GError **error)
{
  if (!_morvek_sqlite_database_try_exec (db, "BEGIN IMMEDIATE", error))
    return -1;

  MorvekSqliteStatementCache **cache = _morvek_sqlite_worker_get_cache ();
  GError *failure = NULL;
  sqlite3_stmt *stmt = _morvek_sqlite_statement_cache_take (cache, db, data->sql, &failure);
  gint64 changes = stmt != NULL ? _morvek_sqlite_row_batch_execute (db, stmt, data->params, &failure) : -1;
  if (stmt != NULL)
    _morvek_sqlite_statement_cache_give (*cache, data->sql, stmt);

  if (changes >= 0 && _morvek_sqlite_database_try_exec (db, "COMMIT", &failure))
    return changes;

  if (morvek_sqlite_database_get_in_transaction (db))
    _morvek_sqlite_database_try_exec (db, "ROLLBACK", NULL);
  g_propagate_error (error, failure);
  return -1;
}

/* A job that holds a transaction holds the connection's mutex throughout,
 * so that no call of the caller's lands inside its transaction, to be
 * committed or rolled back with it. */
static void
morvek_sqlite_execute_batch_job (GTask *task, MorvekSqliteDatabase *db, sqlite3 *handle)
{
  GError *error = NULL;
  gint64 changes;
  {
    MorvekSqliteConnectionLock lock (handle);
    changes = morvek_sqlite_run_batch (db, static_cast<MorvekSqliteBatchData *> (g_task_get_task_data (task)), &error);
  }
  _morvek_sqlite_job_return_int (task, changes, error);
}

static void
morvek_sqlite_migrate_job (GTask *task, MorvekSqliteDatabase *db, sqlite3 *handle)
{
  GError *error = NULL;
  gint version;
  {
    MorvekSqliteConnectionLock lock (handle);
    version =
      morvek_sqlite_database_migrate (db, static_cast<const gchar *const *> (g_task_get_task_data (task)), &error);
  }
  _morvek_sqlite_job_return_int (task, version, error);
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
 *
 * ```c
 * morvek_sqlite_database_open_async ("notes.db", MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, cancellable,
 *                                    on_opened, self);
 * ```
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

  g_autoptr (MorvekSqliteDatabase) db = morvek_sqlite_database_new ();
  morvek_sqlite_queue (db, NULL, (gpointer) morvek_sqlite_database_open_async, open, morvek_sqlite_open_data_free,
                       morvek_sqlite_open_job, MORVEK_SQLITE_JOB_OPENS, cancellable, callback, user_data);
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

  morvek_sqlite_queue (self, self, (gpointer) morvek_sqlite_database_exec_async, g_strdup (sql), g_free,
                       morvek_sqlite_exec_job, MORVEK_SQLITE_JOB_DEFAULT, cancellable, callback, user_data);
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

  /* No cancellable: a close always completes. */
  morvek_sqlite_queue (self, self, (gpointer) morvek_sqlite_database_close_async, NULL, NULL, morvek_sqlite_close_job,
                       MORVEK_SQLITE_JOB_CLOSES, NULL, callback, user_data);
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
 * morvek_sqlite_database_execute_async:
 * @self: a #MorvekSqliteDatabase
 * @sql: one SQL statement
 * @params: (nullable): its parameters, as morvek_sqlite_statement_bind_values()
 *   takes them, or %NULL for none; a floating reference is consumed
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the statement has run or failed
 * @user_data: (closure): data for @callback
 *
 * Runs one statement with @params to its end on the connection's worker,
 * as morvek_sqlite_database_execute() does, discarding any rows; @callback
 * runs on the thread-default main context of the calling thread and calls
 * morvek_sqlite_database_execute_finish(). A cancel stops the statement,
 * which SQLite undoes.
 */
void
morvek_sqlite_database_execute_async (MorvekSqliteDatabase *self,
                                      const gchar *sql,
                                      GVariant *params,
                                      GCancellable *cancellable,
                                      GAsyncReadyCallback callback,
                                      gpointer user_data)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (sql != NULL);
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));

  morvek_sqlite_queue (self, self, (gpointer) morvek_sqlite_database_execute_async,
                       morvek_sqlite_statement_data_new (sql, params), morvek_sqlite_statement_data_free,
                       morvek_sqlite_execute_job, MORVEK_SQLITE_JOB_DEFAULT, cancellable, callback, user_data);
}

/**
 * morvek_sqlite_database_execute_finish:
 * @self: a #MorvekSqliteDatabase
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes morvek_sqlite_database_execute_async().
 *
 * Returns: the number of rows the statement changed (0 for one that
 *   changes nothing), or -1 with @error set
 */
gint64
morvek_sqlite_database_execute_finish (MorvekSqliteDatabase *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (self != NULL, -1);
  g_return_val_if_fail (g_task_is_valid (result, self), -1);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == morvek_sqlite_database_execute_async, -1);

  MORVEK_SQLITE_TAKE_OVER (result);
  return g_task_propagate_int (G_TASK (result), error);
}

/**
 * morvek_sqlite_database_query_async:
 * @self: a #MorvekSqliteDatabase
 * @sql: one SQL statement
 * @params: (nullable): its parameters, as morvek_sqlite_statement_bind_values()
 *   takes them, or %NULL for none; a floating reference is consumed
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when every row is read or the query
 *   failed
 * @user_data: (closure): data for @callback
 *
 * Runs one statement with @params on the connection's worker and reads all
 * its rows into one batch, as morvek_sqlite_database_query() does: the
 * caller's thread only receives the finished batch. @callback runs on the
 * thread-default main context of the calling thread and calls
 * morvek_sqlite_database_query_finish().
 *
 * ```c
 * static void
 * on_rows (GObject *source, GAsyncResult *result, gpointer user_data)
 * {
 *   g_autoptr (GError) error = NULL;
 *   g_autoptr (MorvekSqliteRowBatch) rows =
 *     morvek_sqlite_database_query_finish (MORVEK_SQLITE_DATABASE (source), result, &error);
 *   if (rows == NULL && !g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
 *     g_warning ("%s", error->message);
 * }
 *
 * morvek_sqlite_database_query_async (db, "SELECT id, body FROM note", NULL, cancellable, on_rows, NULL);
 * ```
 */
void
morvek_sqlite_database_query_async (MorvekSqliteDatabase *self,
                                    const gchar *sql,
                                    GVariant *params,
                                    GCancellable *cancellable,
                                    GAsyncReadyCallback callback,
                                    gpointer user_data)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (sql != NULL);
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));

  morvek_sqlite_queue (self, self, (gpointer) morvek_sqlite_database_query_async,
                       morvek_sqlite_statement_data_new (sql, params), morvek_sqlite_statement_data_free,
                       morvek_sqlite_query_job, MORVEK_SQLITE_JOB_DEFAULT, cancellable, callback, user_data);
}

/**
 * morvek_sqlite_database_query_finish:
 * @self: a #MorvekSqliteDatabase
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes morvek_sqlite_database_query_async().
 *
 * Returns: (transfer full): a new batch of every row, empty when there is
 *   none, or %NULL with @error set
 */
MorvekSqliteRowBatch *
morvek_sqlite_database_query_finish (MorvekSqliteDatabase *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);
  g_return_val_if_fail (g_task_is_valid (result, self), NULL);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == morvek_sqlite_database_query_async, NULL);

  MORVEK_SQLITE_TAKE_OVER (result);
  return static_cast<MorvekSqliteRowBatch *> (g_task_propagate_pointer (G_TASK (result), error));
}

/**
 * morvek_sqlite_database_execute_batch_async:
 * @self: a #MorvekSqliteDatabase
 * @sql: one SQL statement
 * @params: the parameter sets, as morvek_sqlite_statement_execute_batch()
 *   takes them: column 0 binds parameter 1, one run per row. From this
 *   call on the batch takes no more columns.
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when every row has run or the batch
 *   was rolled back
 * @user_data: (closure): data for @callback
 *
 * Runs @sql once for each row of @params on the connection's worker, all in
 * one transaction begun %MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE: it is
 * committed when every run succeeded, and rolled back whole on the first
 * failure or on a cancel. No transaction may be open on the connection
 * when the job starts. While it runs, the caller's calls on the connection
 * wait for its end rather than land inside its transaction. @callback runs
 * on the thread-default main context of the calling thread and calls
 * morvek_sqlite_database_execute_batch_finish().
 */
void
morvek_sqlite_database_execute_batch_async (MorvekSqliteDatabase *self,
                                            const gchar *sql,
                                            MorvekSqliteRowBatch *params,
                                            GCancellable *cancellable,
                                            GAsyncReadyCallback callback,
                                            gpointer user_data)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (sql != NULL);
  g_return_if_fail (params != NULL);
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));

  /* The worker reads the batch: from now on it must not change. */
  _morvek_sqlite_row_batch_freeze (params);

  MorvekSqliteBatchData *data = g_new0 (MorvekSqliteBatchData, 1);
  data->sql = g_strdup (sql);
  data->params = static_cast<MorvekSqliteRowBatch *> (g_object_ref (params));
  morvek_sqlite_queue (self, self, (gpointer) morvek_sqlite_database_execute_batch_async, data,
                       morvek_sqlite_batch_data_free, morvek_sqlite_execute_batch_job, MORVEK_SQLITE_JOB_DEFAULT,
                       cancellable, callback, user_data);
}

/**
 * morvek_sqlite_database_execute_batch_finish:
 * @self: a #MorvekSqliteDatabase
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes morvek_sqlite_database_execute_batch_async().
 *
 * Returns: the number of rows all the runs changed together, or -1 with
 *   @error set (nothing of the batch was kept)
 */
gint64
morvek_sqlite_database_execute_batch_finish (MorvekSqliteDatabase *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (self != NULL, -1);
  g_return_val_if_fail (g_task_is_valid (result, self), -1);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == morvek_sqlite_database_execute_batch_async, -1);

  MORVEK_SQLITE_TAKE_OVER (result);
  return g_task_propagate_int (G_TASK (result), error);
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

  morvek_sqlite_queue (self, self, (gpointer) morvek_sqlite_database_migrate_async, g_strdupv ((gchar **) steps),
                       (GDestroyNotify) g_strfreev, morvek_sqlite_migrate_job, MORVEK_SQLITE_JOB_DEFAULT, cancellable,
                       callback, user_data);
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
