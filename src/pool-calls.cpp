/* pool-calls.cpp: the pool's synchronous calls, each on the writer or on a
 * reader taken for it, counted so that the pool's close closes no
 * connection under one of them. */

#include "morvek-sqlite-pool-private.h"

namespace {

/* One synchronous call on a connection of the pool, for the scope it is
 * declared in: from a successful take_reader() or take_writer() on, the
 * pool's close leaves that connection open until the call ends. It also
 * marks the call on this thread, so that a close from inside it (from a
 * read block's or a transaction's function) does not wait for the very
 * call it is made from. */
class PoolUse {
public:
  explicit PoolUse (MorvekSqlitePool *pool) : pool_ (pool) {}
  ~PoolUse ()
  {
    if (db_ == NULL)
      return;
    innermost_ = outer_;
    _morvek_sqlite_pool_sync_ended (pool_, index_);
    g_object_unref (db_);
  }
  PoolUse (const PoolUse &) = delete;
  PoolUse &operator= (const PoolUse &) = delete;

  /* A reader no other synchronous call is using; FALSE, with @error set,
   * when the pool is closed or no reader opens. */
  gboolean take_reader (GError **error)
  {
    guint index;
    db_ = _morvek_sqlite_pool_take_sync_reader (pool_, &index, error);
    if (db_ == NULL)
      return FALSE;
    index_ = (gint) index;
    enter ();
    return TRUE;
  }

  /* The writer; FALSE, with @error set, when the pool is closed. */
  gboolean take_writer (GError **error)
  {
    MorvekSqlitePoolPrivate *priv = pool_->priv;

    _morvek_sqlite_mutex_lock (&priv->lock);
    gboolean closed = priv->closed;
    if (!closed)
      {
        priv->writer_users++;
        priv->sync_users++;
      }
    _morvek_sqlite_mutex_unlock (&priv->lock);
    if (closed)
      {
        g_propagate_error (error, _morvek_sqlite_pool_closed_error ());
        return FALSE;
      }
    /* Counted before the wait, so that a close stops the call holding
     * the writer; one that began while this waited ends this one. */
    g_rec_mutex_lock (&priv->writer_lock);
    MORVEK_SQLITE_TAKE_OVER (&priv->writer_lock);
    db_ = static_cast<MorvekSqliteDatabase *> (g_object_ref (priv->writer));
    index_ = -1;
    enter ();
    if (_morvek_sqlite_pool_is_closed (pool_))
      {
        g_propagate_error (error, _morvek_sqlite_pool_closed_error ());
        return FALSE;
      }
    return TRUE;
  }

  MorvekSqliteDatabase *db () const { return db_; }

  /* The calls of @pool under way on this thread. */
  static guint on_this_thread (MorvekSqlitePool *pool)
  {
    guint n = 0;
    for (const PoolUse *use = innermost_; use != NULL; use = use->outer_)
      n += use->pool_ == pool;
    return n;
  }

private:
  void enter ()
  {
    outer_ = innermost_;
    innermost_ = this;
  }

  MorvekSqlitePool *pool_;
  MorvekSqliteDatabase *db_ = NULL;
  gint index_ = -1;
  PoolUse *outer_ = NULL;
  static thread_local PoolUse *innermost_;
};

thread_local PoolUse *PoolUse::innermost_ = NULL;

} // namespace

guint
_morvek_sqlite_pool_calls_on_this_thread (MorvekSqlitePool *self)
{
  return PoolUse::on_this_thread (self);
}

/* Runs @call on the writer, or on a reader taken for the call and handed
 * back after it, as @kind says. @failed is the result when no connection
 * can be had; one the close interrupted fails with the pool's closed
 * error. */
template <typename Result, typename Call>
static Result
morvek_sqlite_pool_run_on (MorvekSqlitePool *self, MorvekSqlitePoolKind kind, Result failed, GError **error, Call call)
{
  PoolUse use (self);
  if (!(kind == MORVEK_SQLITE_POOL_KIND_WRITE ? use.take_writer (error) : use.take_reader (error)))
    return failed;
  GError *failure = NULL;
  Result result = call (use.db (), &failure);
  if (failure != NULL)
    {
      _morvek_sqlite_pool_closed_instead (self, &failure);
      g_propagate_error (error, failure);
    }
  return result;
}

/* morvek_sqlite_pool_run_on() the connection SQLite's own reading of @sql
 * picks. */
template <typename Result, typename Call>
static Result
morvek_sqlite_pool_run_routed (MorvekSqlitePool *self, const gchar *sql, Result failed, GError **error, Call call)
{
  return morvek_sqlite_pool_run_on<Result> (self, _morvek_sqlite_pool_classify (self, sql), failed, error, call);
}

/**
 * morvek_sqlite_pool_execute:
 * @self: a #MorvekSqlitePool
 * @sql: one SQL statement
 * @params: (nullable): its parameters, or %NULL for none; a floating
 *   reference is consumed
 * @error: return location for a #GError, or %NULL
 *
 * morvek_sqlite_database_execute() on a reader when SQLite calls @sql
 * read-only, else on the writer.
 *
 * Returns: the number of rows the statement changed, or -1 with @error set
 */
gint64
morvek_sqlite_pool_execute (MorvekSqlitePool *self, const gchar *sql, GVariant *params, GError **error)
{
  g_return_val_if_fail (self != NULL, -1);
  g_return_val_if_fail (sql != NULL, -1);

  g_autoptr (GVariant) owned = params != NULL ? g_variant_ref_sink (params) : NULL;
  return morvek_sqlite_pool_run_routed<gint64> (self, sql, (gint64) -1, error,
                                                [&] (MorvekSqliteDatabase *db, GError **failure) {
                                                  return morvek_sqlite_database_execute (db, sql, owned, failure);
                                                });
}

/**
 * morvek_sqlite_pool_query:
 * @self: a #MorvekSqlitePool
 * @sql: one SQL statement
 * @params: (nullable): its parameters, or %NULL for none; a floating
 *   reference is consumed
 * @error: return location for a #GError, or %NULL
 *
 * morvek_sqlite_database_query() on a reader when SQLite calls @sql
 * read-only, else on the writer. The read sees every write that completed
 * before it was issued.
 *
 * Returns: (transfer full): a new batch of every row, or %NULL with @error
 *   set
 */
MorvekSqliteRowBatch *
morvek_sqlite_pool_query (MorvekSqlitePool *self, const gchar *sql, GVariant *params, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);
  g_return_val_if_fail (sql != NULL, NULL);

  g_autoptr (GVariant) owned = params != NULL ? g_variant_ref_sink (params) : NULL;
  return morvek_sqlite_pool_run_routed<MorvekSqliteRowBatch *> (
    self, sql, nullptr, error, [&] (MorvekSqliteDatabase *db, GError **failure) {
      return morvek_sqlite_database_query (db, sql, owned, failure);
    });
}

/**
 * morvek_sqlite_pool_query_row:
 * @self: a #MorvekSqlitePool
 * @sql: one SQL statement
 * @params: (nullable): its parameters, or %NULL for none; a floating
 *   reference is consumed
 * @error: return location for a #GError, or %NULL
 *
 * morvek_sqlite_database_query_row() on a reader when SQLite calls @sql
 * read-only, else on the writer.
 *
 * Returns: (transfer full) (nullable): the first row, or %NULL when there
 *   is none or with @error set
 */
MorvekSqliteRow *
morvek_sqlite_pool_query_row (MorvekSqlitePool *self, const gchar *sql, GVariant *params, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);
  g_return_val_if_fail (sql != NULL, NULL);

  g_autoptr (GVariant) owned = params != NULL ? g_variant_ref_sink (params) : NULL;
  return morvek_sqlite_pool_run_routed<MorvekSqliteRow *> (
    self, sql, nullptr, error, [&] (MorvekSqliteDatabase *db, GError **failure) {
      return morvek_sqlite_database_query_row (db, sql, owned, failure);
    });
}

/**
 * morvek_sqlite_pool_exec:
 * @self: a #MorvekSqlitePool
 * @sql: one or more SQL statements
 * @error: return location for a #GError, or %NULL
 *
 * morvek_sqlite_database_exec() on the writer: a script may write
 * anywhere in it.
 */
void
morvek_sqlite_pool_exec (MorvekSqlitePool *self, const gchar *sql, GError **error)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (sql != NULL);

  morvek_sqlite_pool_run_on<gboolean> (
    self, MORVEK_SQLITE_POOL_KIND_WRITE, FALSE, error,
    [&] (MorvekSqliteDatabase *db, GError **failure) { return _morvek_sqlite_database_try_exec (db, sql, failure); });
}

/**
 * morvek_sqlite_pool_transaction:
 * @self: a #MorvekSqlitePool
 * @func: (scope call): the work; it gets the writer
 * @user_data: (closure): data for @func
 * @error: return location for a #GError, or %NULL
 *
 * morvek_sqlite_database_transaction() on the writer, begun IMMEDIATE: the
 * write lock is taken before @func runs, so no write inside it fails with
 * %SQLITE_BUSY for a lock another connection took meanwhile.
 *
 * Returns: %TRUE when @func returned %TRUE and the commit succeeded
 */
gboolean
morvek_sqlite_pool_transaction (MorvekSqlitePool *self,
                                MorvekSqliteTransactionFunc func,
                                gpointer user_data,
                                GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);
  g_return_val_if_fail (func != NULL, FALSE);

  return morvek_sqlite_pool_run_on<gboolean> (
    self, MORVEK_SQLITE_POOL_KIND_WRITE, FALSE, error, [&] (MorvekSqliteDatabase *db, GError **failure) {
      return morvek_sqlite_database_transaction (db, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, func, user_data,
                                                 failure);
    });
}

/**
 * morvek_sqlite_pool_read:
 * @self: a #MorvekSqlitePool
 * @func: (scope call): the reads; it gets a reader with a read transaction
 *   open
 * @user_data: (closure): data for @func
 * @error: return location for a #GError, or %NULL
 *
 * A read block: runs @func on one reader inside one read transaction, so
 * that every query of @func sees one snapshot of the database, taken at its
 * first read, whatever the writer commits meanwhile. The reader refuses
 * writes. A checkpoint waits for the block to end: keep it short.
 *
 * Returns: %TRUE when @func returned %TRUE; else %FALSE with @error set
 */
gboolean
morvek_sqlite_pool_read (MorvekSqlitePool *self, MorvekSqliteTransactionFunc func, gpointer user_data, GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);
  g_return_val_if_fail (func != NULL, FALSE);

  return morvek_sqlite_pool_run_on<gboolean> (
    self, MORVEK_SQLITE_POOL_KIND_READ, FALSE, error, [&] (MorvekSqliteDatabase *reader, GError **failure) {
      if (!_morvek_sqlite_database_try_exec (reader, "BEGIN DEFERRED", failure))
        return FALSE;
      gboolean done = func (reader, user_data, failure);
      if (!done && *failure == NULL)
        _morvek_sqlite_set_error (failure, SQLITE_ERROR, "the read block failed without saying why");
      /* A read transaction has nothing to keep: its end only lets the
       * snapshot go. */
      if (morvek_sqlite_database_get_in_transaction (reader))
        _morvek_sqlite_database_try_exec (reader, "ROLLBACK", NULL);
      return done;
    });
}

/**
 * morvek_sqlite_pool_migrate:
 * @self: a #MorvekSqlitePool
 * @steps: (array zero-terminated=1): the migration steps, as
 *   morvek_sqlite_database_migrate() takes them
 * @error: return location for a #GError, or %NULL
 *
 * morvek_sqlite_database_migrate() on the writer.
 *
 * Returns: the schema version reached, or -1 with @error set
 */
gint
morvek_sqlite_pool_migrate (MorvekSqlitePool *self, const gchar *const *steps, GError **error)
{
  g_return_val_if_fail (self != NULL, -1);
  g_return_val_if_fail (steps != NULL, -1);

  return morvek_sqlite_pool_run_on<gint> (
    self, MORVEK_SQLITE_POOL_KIND_WRITE, -1, error,
    [&] (MorvekSqliteDatabase *db, GError **failure) { return morvek_sqlite_database_migrate (db, steps, failure); });
}
