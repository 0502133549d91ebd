/* pool-async.cpp: the pool's async calls. A read runs as a job of the
 * pool's own on a reader's worker (counted, so that the checkpoint knows
 * which reads are under way, and held while a checkpoint needs the
 * readers idle): the connection's query or execute body with the pool's
 * bookkeeping around it. Any other call is relayed to the writer's own
 * async call and completed from its callback. */

#include "morvek-sqlite-pool-private.h"
#include "morvek-sqlite-worker-private.h"

/* ------------------------------------------------------ reads on readers */

typedef enum {
  MORVEK_SQLITE_POOL_READ_QUERY,
  MORVEK_SQLITE_POOL_READ_EXECUTE,
} MorvekSqlitePoolReadOp;

typedef struct {
  MorvekSqlitePool *pool;
  gchar *sql;
  GVariant *params;
  MorvekSqlitePoolReadOp op;
  /* The reader the read is queued on, once it is; -1 before. */
  gint reader;
  gboolean ended;
} MorvekSqlitePoolReadData;

/* A read that never ran (cancelled before it started, or cut off by a
 * close) ends here, when its task goes. */
static void
morvek_sqlite_pool_read_data_free (gpointer data)
{
  auto *read = static_cast<MorvekSqlitePoolReadData *> (data);

  /* The task may go on any thread, after its job used the data. */
  MORVEK_SQLITE_TAKE_OVER (read);
  if (read->reader >= 0 && !read->ended)
    _morvek_sqlite_pool_read_ended (read->pool, (guint) read->reader, FALSE);
  g_free (read->sql);
  g_clear_pointer (&read->params, g_variant_unref);
  g_free (read);
}

/* The connection's own query or execute body, over the reader worker's
 * statements, with the pool's bookkeeping around it. */
static void
morvek_sqlite_pool_read_job (GTask *task, MorvekSqliteDatabase *db, sqlite3 *handle)
{
  auto *read = static_cast<MorvekSqlitePoolReadData *> (g_task_get_task_data (task));
  MorvekSqliteStatementCache **cache = _morvek_sqlite_worker_get_cache ();
  GError *error = NULL;
  MorvekSqliteRowBatch *batch = NULL;
  gint64 changes = -1;

  (void) handle;
  if (read->op == MORVEK_SQLITE_POOL_READ_QUERY)
    batch = _morvek_sqlite_database_run_query (db, cache, read->sql, read->params, 0, &error);
  else
    changes = _morvek_sqlite_database_run_execute (db, cache, read->sql, read->params, &error);

  /* The statement is back in the cache, reset, before the read counts as
   * ended: a checkpoint that starts then finds no snapshot of this reader
   * in its way. The caller has its rows before that checkpoint runs.
   * Nothing of the task is touched once it is returned. */
  read->ended = TRUE;
  MorvekSqlitePool *pool = read->pool;
  guint index = (guint) read->reader;
  MorvekSqlitePoolReadOp op = read->op;
  MORVEK_SQLITE_HAND_OVER (read);
  _morvek_sqlite_pool_closed_instead (pool, &error);
  if (op == MORVEK_SQLITE_POOL_READ_QUERY)
    _morvek_sqlite_job_return_pointer (task, batch, g_object_unref, error);
  else
    _morvek_sqlite_job_return_int (task, changes, error);
  _morvek_sqlite_pool_read_ended (pool, index, FALSE);
}

static gboolean
morvek_sqlite_pool_return_closed_cb (gpointer data)
{
  GTask *task = G_TASK (data);

  g_task_return_error (task, _morvek_sqlite_pool_closed_error ());
  return G_SOURCE_REMOVE;
}

/* Returned from the task's own context, in a later iteration, as a
 * connection returns the jobs its close cut off. */
void
_morvek_sqlite_pool_return_closed_later (GTask *task)
{
  _morvek_sqlite_idle_on (g_task_get_context (task), G_PRIORITY_DEFAULT_IDLE, morvek_sqlite_pool_return_closed_cb,
                          g_object_ref (task), g_object_unref, NULL);
}

/* Queues the read of @task on a reader, or holds it while a checkpoint
 * waits or runs. */
void
_morvek_sqlite_pool_dispatch_read (MorvekSqlitePool *self, GTask *task)
{
  MorvekSqlitePoolPrivate *priv = self->priv;
  auto *read = static_cast<MorvekSqlitePoolReadData *> (g_task_get_task_data (task));
  GError *error = NULL;

  _morvek_sqlite_mutex_lock (&priv->lock);
  if (priv->closed)
    {
      _morvek_sqlite_mutex_unlock (&priv->lock);
      _morvek_sqlite_pool_return_closed_later (task);
      return;
    }
  if (priv->checkpoint_wanted)
    {
      g_queue_push_tail (&priv->held, g_object_ref (task));
      _morvek_sqlite_mutex_unlock (&priv->lock);
      return;
    }
  gint index = _morvek_sqlite_pool_pick_reader_locked (self, FALSE, &error);
  g_autoptr (MorvekSqliteDatabase) reader = NULL;
  if (index >= 0)
    {
      priv->readers[index].queued++;
      read->reader = index;
      reader = static_cast<MorvekSqliteDatabase *> (g_object_ref (priv->readers[index].db));
    }
  _morvek_sqlite_mutex_unlock (&priv->lock);

  if (reader == NULL)
    g_task_return_error (task, error);
  else
    _morvek_sqlite_database_queue_job (reader, task, morvek_sqlite_pool_read_job);
}

/* ------------------------------------------------- writes on the writer */

/* A pool call handed on to the writer's own async call: @task is the
 * pool's, completed from the writer's callback on the same context. */
typedef void (*MorvekSqlitePoolFinishFunc) (MorvekSqliteDatabase *writer, GAsyncResult *result, GTask *task);

typedef struct {
  GTask *task;
  MorvekSqlitePoolFinishFunc finish;
} MorvekSqlitePoolRelay;

static void
morvek_sqlite_pool_relay_cb (GObject *source, GAsyncResult *result, gpointer data)
{
  auto *relay = static_cast<MorvekSqlitePoolRelay *> (data);

  relay->finish (MORVEK_SQLITE_DATABASE (source), result, relay->task);
  g_object_unref (relay->task);
  g_free (relay);
}

/* The writer's failure as the pool's: a job its close cut off or
 * interrupted ends with the pool's closed error. */
static void
morvek_sqlite_pool_return_error (GTask *task, GError *error)
{
  _morvek_sqlite_pool_closed_instead (MORVEK_SQLITE_POOL (g_task_get_source_object (task)), &error);
  g_task_return_error (task, error);
}

static void
morvek_sqlite_pool_finish_execute (MorvekSqliteDatabase *writer, GAsyncResult *result, GTask *task)
{
  GError *error = NULL;
  gint64 changes = morvek_sqlite_database_execute_finish (writer, result, &error);

  if (changes < 0)
    morvek_sqlite_pool_return_error (task, error);
  else
    g_task_return_int (task, changes);
}

static void
morvek_sqlite_pool_finish_query (MorvekSqliteDatabase *writer, GAsyncResult *result, GTask *task)
{
  GError *error = NULL;
  MorvekSqliteRowBatch *batch = morvek_sqlite_database_query_finish (writer, result, &error);

  if (batch == NULL)
    morvek_sqlite_pool_return_error (task, error);
  else
    g_task_return_pointer (task, batch, g_object_unref);
}

static void
morvek_sqlite_pool_finish_exec (MorvekSqliteDatabase *writer, GAsyncResult *result, GTask *task)
{
  GError *error = NULL;

  if (morvek_sqlite_database_exec_finish (writer, result, &error))
    g_task_return_boolean (task, TRUE);
  else
    morvek_sqlite_pool_return_error (task, error);
}

static void
morvek_sqlite_pool_finish_execute_batch (MorvekSqliteDatabase *writer, GAsyncResult *result, GTask *task)
{
  GError *error = NULL;
  gint64 changes = morvek_sqlite_database_execute_batch_finish (writer, result, &error);

  if (changes < 0)
    morvek_sqlite_pool_return_error (task, error);
  else
    g_task_return_int (task, changes);
}

static void
morvek_sqlite_pool_finish_migrate (MorvekSqliteDatabase *writer, GAsyncResult *result, GTask *task)
{
  GError *error = NULL;
  gint version = morvek_sqlite_database_migrate_finish (writer, result, &error);

  if (version < 0)
    morvek_sqlite_pool_return_error (task, error);
  else
    g_task_return_int (task, version);
}

/* A new task of the pool's, tagged with the call that made it. Its
 * cancellable goes to the job that does the work, which alone decides
 * whether a cancel stopped it: one that comes after the work is done must
 * not turn its result into a cancel. */
GTask *
_morvek_sqlite_pool_task_new (MorvekSqlitePool *self,
                              gpointer source_tag,
                              GCancellable *cancellable,
                              GAsyncReadyCallback callback,
                              gpointer user_data)
{
  GTask *task = g_task_new (self, cancellable, callback, user_data);

  g_task_set_source_tag (task, source_tag);
  g_task_set_check_cancellable (task, FALSE);
  return task;
}

/* The relay of a new task of the pool's to the writer, for the writer's
 * async call to take as its callback's data; NULL, with the task
 * returned with the pool's closed error in a later iteration, once the
 * pool is closed or closing. */
static MorvekSqlitePoolRelay *
morvek_sqlite_pool_relay_start (MorvekSqlitePool *self,
                                gpointer source_tag,
                                MorvekSqlitePoolFinishFunc finish,
                                GCancellable *cancellable,
                                GAsyncReadyCallback callback,
                                gpointer user_data)
{
  GTask *task = _morvek_sqlite_pool_task_new (self, source_tag, cancellable, callback, user_data);

  if (_morvek_sqlite_pool_is_closed (self))
    {
      _morvek_sqlite_pool_return_closed_later (task);
      g_object_unref (task);
      return NULL;
    }
  MorvekSqlitePoolRelay *relay = g_new0 (MorvekSqlitePoolRelay, 1);
  relay->task = task;
  relay->finish = finish;
  return relay;
}

/* The body of the pool's execute and query: @sql read on a reader when
 * SQLite calls it read-only, else relayed to the writer. A floating
 * @params is consumed whichever way the call goes, a refusal too. */
static void
morvek_sqlite_pool_statement_async (MorvekSqlitePool *self,
                                    MorvekSqlitePoolReadOp op,
                                    const gchar *sql,
                                    GVariant *params,
                                    GCancellable *cancellable,
                                    GAsyncReadyCallback callback,
                                    gpointer user_data)
{
  gboolean query = op == MORVEK_SQLITE_POOL_READ_QUERY;
  gpointer source_tag = query ? (gpointer) morvek_sqlite_pool_query_async : (gpointer) morvek_sqlite_pool_execute_async;
  g_autoptr (GVariant) owned = params != NULL ? g_variant_ref_sink (params) : NULL;

  if (_morvek_sqlite_pool_classify (self, sql) == MORVEK_SQLITE_POOL_KIND_READ)
    {
      g_autoptr (GTask) task = _morvek_sqlite_pool_task_new (self, source_tag, cancellable, callback, user_data);
      MorvekSqlitePoolReadData *read = g_new0 (MorvekSqlitePoolReadData, 1);
      read->pool = self;
      read->sql = g_strdup (sql);
      read->params = static_cast<GVariant *> (g_steal_pointer (&owned));
      read->op = op;
      read->reader = -1;
      g_task_set_task_data (task, read, morvek_sqlite_pool_read_data_free);
      _morvek_sqlite_pool_dispatch_read (self, task);
      return;
    }

  MorvekSqlitePoolRelay *relay = morvek_sqlite_pool_relay_start (
    self, source_tag, query ? morvek_sqlite_pool_finish_query : morvek_sqlite_pool_finish_execute, cancellable,
    callback, user_data);
  if (relay == NULL)
    return;
  if (query)
    morvek_sqlite_database_query_async (self->priv->writer, sql, owned, cancellable, morvek_sqlite_pool_relay_cb,
                                        g_steal_pointer (&relay));
  else
    morvek_sqlite_database_execute_async (self->priv->writer, sql, owned, cancellable, morvek_sqlite_pool_relay_cb,
                                          g_steal_pointer (&relay));
}

/**
 * morvek_sqlite_pool_execute_async:
 * @self: a #MorvekSqlitePool
 * @sql: one SQL statement
 * @params: (nullable): its parameters, or %NULL for none; a floating
 *   reference is consumed
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the statement has run or failed
 * @user_data: (closure): data for @callback
 *
 * morvek_sqlite_database_execute_async() on a free reader when SQLite
 * calls @sql read-only, else on the writer; @callback runs on the
 * thread-default main context of the calling thread and calls
 * morvek_sqlite_pool_execute_finish().
 */
void
morvek_sqlite_pool_execute_async (MorvekSqlitePool *self,
                                  const gchar *sql,
                                  GVariant *params,
                                  GCancellable *cancellable,
                                  GAsyncReadyCallback callback,
                                  gpointer user_data)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (sql != NULL);
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));

  morvek_sqlite_pool_statement_async (self, MORVEK_SQLITE_POOL_READ_EXECUTE, sql, params, cancellable, callback,
                                      user_data);
}

/**
 * morvek_sqlite_pool_execute_finish:
 * @self: a #MorvekSqlitePool
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes morvek_sqlite_pool_execute_async().
 *
 * Returns: the number of rows the statement changed, or -1 with @error set
 */
gint64
morvek_sqlite_pool_execute_finish (MorvekSqlitePool *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (g_task_is_valid (result, self), -1);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == morvek_sqlite_pool_execute_async, -1);

  MORVEK_SQLITE_TAKE_OVER (result);
  return g_task_propagate_int (G_TASK (result), error);
}

/**
 * morvek_sqlite_pool_query_async:
 * @self: a #MorvekSqlitePool
 * @sql: one SQL statement
 * @params: (nullable): its parameters, or %NULL for none; a floating
 *   reference is consumed
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the rows are read or the query
 *   failed
 * @user_data: (closure): data for @callback
 *
 * morvek_sqlite_database_query_async() on a free reader when SQLite calls
 * @sql read-only, else on the writer: a read never waits behind a write.
 * It sees every write that completed before it was issued. @callback runs
 * on the thread-default main context of the calling thread and calls
 * morvek_sqlite_pool_query_finish().
 */
void
morvek_sqlite_pool_query_async (MorvekSqlitePool *self,
                                const gchar *sql,
                                GVariant *params,
                                GCancellable *cancellable,
                                GAsyncReadyCallback callback,
                                gpointer user_data)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (sql != NULL);
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));

  morvek_sqlite_pool_statement_async (self, MORVEK_SQLITE_POOL_READ_QUERY, sql, params, cancellable, callback,
                                      user_data);
}

/**
 * morvek_sqlite_pool_query_finish:
 * @self: a #MorvekSqlitePool
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes morvek_sqlite_pool_query_async().
 *
 * Returns: (transfer full): a new batch of every row, or %NULL with @error
 *   set
 */
MorvekSqliteRowBatch *
morvek_sqlite_pool_query_finish (MorvekSqlitePool *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (g_task_is_valid (result, self), NULL);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == morvek_sqlite_pool_query_async, NULL);

  MORVEK_SQLITE_TAKE_OVER (result);
  return static_cast<MorvekSqliteRowBatch *> (g_task_propagate_pointer (G_TASK (result), error));
}

/**
 * morvek_sqlite_pool_exec_async:
 * @self: a #MorvekSqlitePool
 * @sql: one or more SQL statements
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the statements have run or one
 *   failed
 * @user_data: (closure): data for @callback
 *
 * morvek_sqlite_database_exec_async() on the writer; @callback calls
 * morvek_sqlite_pool_exec_finish().
 */
void
morvek_sqlite_pool_exec_async (
  MorvekSqlitePool *self, const gchar *sql, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (sql != NULL);
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));

  MorvekSqlitePoolRelay *relay = morvek_sqlite_pool_relay_start (
    self, (gpointer) morvek_sqlite_pool_exec_async, morvek_sqlite_pool_finish_exec, cancellable, callback, user_data);
  if (relay != NULL)
    morvek_sqlite_database_exec_async (self->priv->writer, sql, cancellable, morvek_sqlite_pool_relay_cb,
                                       g_steal_pointer (&relay));
}

/**
 * morvek_sqlite_pool_exec_finish:
 * @self: a #MorvekSqlitePool
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes morvek_sqlite_pool_exec_async().
 *
 * Returns: %TRUE, or %FALSE with @error set
 */
gboolean
morvek_sqlite_pool_exec_finish (MorvekSqlitePool *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (g_task_is_valid (result, self), FALSE);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == morvek_sqlite_pool_exec_async, FALSE);

  return g_task_propagate_boolean (G_TASK (result), error);
}

/**
 * morvek_sqlite_pool_execute_batch_async:
 * @self: a #MorvekSqlitePool
 * @sql: one SQL statement
 * @params: a batch of parameter rows, as
 *   morvek_sqlite_database_execute_batch_async() takes it
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when every row has run or one failed
 * @user_data: (closure): data for @callback
 *
 * morvek_sqlite_database_execute_batch_async() on the writer, in one
 * transaction begun IMMEDIATE; reads on the pool go on beside it.
 * @callback calls morvek_sqlite_pool_execute_batch_finish().
 */
void
morvek_sqlite_pool_execute_batch_async (MorvekSqlitePool *self,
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

  MorvekSqlitePoolRelay *relay =
    morvek_sqlite_pool_relay_start (self, (gpointer) morvek_sqlite_pool_execute_batch_async,
                                    morvek_sqlite_pool_finish_execute_batch, cancellable, callback, user_data);
  if (relay != NULL)
    morvek_sqlite_database_execute_batch_async (self->priv->writer, sql, params, cancellable,
                                                morvek_sqlite_pool_relay_cb, g_steal_pointer (&relay));
}

/**
 * morvek_sqlite_pool_execute_batch_finish:
 * @self: a #MorvekSqlitePool
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes morvek_sqlite_pool_execute_batch_async().
 *
 * Returns: the total number of rows changed, or -1 with @error set
 */
gint64
morvek_sqlite_pool_execute_batch_finish (MorvekSqlitePool *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (g_task_is_valid (result, self), -1);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == morvek_sqlite_pool_execute_batch_async, -1);

  return g_task_propagate_int (G_TASK (result), error);
}

/**
 * morvek_sqlite_pool_migrate_async:
 * @self: a #MorvekSqlitePool
 * @steps: (array zero-terminated=1): the migration steps
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the migration has run or failed
 * @user_data: (closure): data for @callback
 *
 * morvek_sqlite_database_migrate_async() on the writer; @callback calls
 * morvek_sqlite_pool_migrate_finish().
 */
void
morvek_sqlite_pool_migrate_async (MorvekSqlitePool *self,
                                  const gchar *const *steps,
                                  GCancellable *cancellable,
                                  GAsyncReadyCallback callback,
                                  gpointer user_data)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (steps != NULL);
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));

  MorvekSqlitePoolRelay *relay =
    morvek_sqlite_pool_relay_start (self, (gpointer) morvek_sqlite_pool_migrate_async,
                                    morvek_sqlite_pool_finish_migrate, cancellable, callback, user_data);
  if (relay != NULL)
    morvek_sqlite_database_migrate_async (self->priv->writer, steps, cancellable, morvek_sqlite_pool_relay_cb,
                                          g_steal_pointer (&relay));
}

/**
 * morvek_sqlite_pool_migrate_finish:
 * @self: a #MorvekSqlitePool
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes morvek_sqlite_pool_migrate_async().
 *
 * Returns: the schema version reached, or -1 with @error set
 */
gint
morvek_sqlite_pool_migrate_finish (MorvekSqlitePool *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (g_task_is_valid (result, self), -1);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == morvek_sqlite_pool_migrate_async, -1);

  return (gint) g_task_propagate_int (G_TASK (result), error);
}
