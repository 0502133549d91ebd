/* query.cpp: the connection's one-call queries, execute, query and
 * query_row, over a statement cache: the connection's for the caller's
 * calls, the worker's for the jobs of their async forms, which run the
 * same bodies. */

#include "morvek-sqlite-database-private.h"
#include "morvek-sqlite-row-batch-private.h"
#include "morvek-sqlite-statement-cache-private.h"
#include "morvek-sqlite-statement-private.h"
#include "morvek-sqlite-values-private.h"
#include "morvek-sqlite-worker-private.h"

/* A statement for @sql from *@cache with @params bound, or NULL with
 * @error set. The caller owns it until it gives it back to the cache. */
static sqlite3_stmt *
morvek_sqlite_database_take_bound (
  MorvekSqliteDatabase *self, MorvekSqliteStatementCache **cache, const gchar *sql, GVariant *params, GError **error)
{
  /* Like GLib's own calls that take a GVariant, a floating one is consumed,
   * on failure too. */
  g_autoptr (GVariant) owned = params != NULL ? g_variant_ref_sink (params) : NULL;
  sqlite3_stmt *stmt = _morvek_sqlite_statement_cache_take (cache, self, sql, error);

  if (stmt == NULL)
    return NULL;
  if (_morvek_sqlite_bind_params (self, stmt, owned, error))
    return stmt;
  _morvek_sqlite_statement_cache_give (*cache, sql, stmt);
  return NULL;
}

/* SQLite counts the rows of INSERT, UPDATE and DELETE alone, and any other
 * statement (CREATE, DROP, a PRAGMA that writes) leaves the last count as
 * it was: a run that added nothing to the connection's total changed no
 * row, whatever the last count says. */
gint64
_morvek_sqlite_changes_since (sqlite3 *handle, sqlite3_int64 total_before)
{
  return sqlite3_total_changes64 (handle) == total_before ? 0 : sqlite3_changes64 (handle);
}

/* Steps @stmt to its end; FALSE with @error set on failure. */
static gboolean
morvek_sqlite_run_to_end (MorvekSqliteDatabase *self, sqlite3_stmt *stmt, GError **error)
{
  int rc;

  while ((rc = sqlite3_step (stmt)) == SQLITE_ROW)
    ;
  if (rc == SQLITE_DONE)
    return TRUE;
  g_propagate_error (error, morvek_sqlite_database_make_error (self, rc, NULL));
  return FALSE;
}

gint64
_morvek_sqlite_database_run_execute (
  MorvekSqliteDatabase *self, MorvekSqliteStatementCache **cache, const gchar *sql, GVariant *params, GError **error)
{
  sqlite3_stmt *stmt = morvek_sqlite_database_take_bound (self, cache, sql, params, error);
  if (stmt == NULL)
    return -1;

  /* The whole run under the connection's mutex: a call on the other
   * thread that ended in between would leave its own count, or its own
   * error message, to be read as this statement's. */
  sqlite3 *handle = _morvek_sqlite_database_get_handle (self);
  gboolean done;
  gint64 changes;
  {
    MorvekSqliteConnectionLock lock (handle);
    sqlite3_int64 total_before = sqlite3_total_changes64 (handle);
    done = morvek_sqlite_run_to_end (self, stmt, error);
    changes = _morvek_sqlite_changes_since (handle, total_before);
  }
  _morvek_sqlite_statement_cache_give (*cache, sql, stmt);
  return done ? changes : -1;
}

MorvekSqliteRowBatch *
_morvek_sqlite_database_run_query (MorvekSqliteDatabase *self,
                                   MorvekSqliteStatementCache **cache,
                                   const gchar *sql,
                                   GVariant *params,
                                   guint max_rows,
                                   GError **error)
{
  sqlite3_stmt *stmt = morvek_sqlite_database_take_bound (self, cache, sql, params, error);
  if (stmt == NULL)
    return NULL;

  MorvekSqliteRowBatch *batch = _morvek_sqlite_row_batch_fetch (self, stmt, NULL, max_rows, error);
  _morvek_sqlite_statement_cache_give (*cache, sql, stmt);
  return batch;
}

/**
 * morvek_sqlite_database_execute:
 * @self: a #MorvekSqliteDatabase
 * @sql: one SQL statement
 * @params: (nullable): its parameters, as morvek_sqlite_statement_bind_values()
 *   takes them, or %NULL for none; a floating reference is consumed
 * @error: return location for a #GError, or %NULL
 *
 * Runs one statement with @params to its end, discarding any rows. The
 * compiled statement is kept for the next call with the same text, until
 * the connection closes. A text of several statements fails with
 * %SQLITE_ERROR (morvek_sqlite_database_exec() runs scripts).
 *
 * ```c
 * gint64 changed = morvek_sqlite_database_execute (db, "UPDATE note SET body = :body WHERE id = :id",
 *                                                  g_variant_new_parsed ("{':id': <int64 7>, ':body': <'done'>}"),
 *                                                  &error);
 * ```
 *
 * Returns: the number of rows the statement changed (0 for one that
 *   changes nothing), or -1 with @error set
 */
gint64
morvek_sqlite_database_execute (MorvekSqliteDatabase *self, const gchar *sql, GVariant *params, GError **error)
{
  g_return_val_if_fail (self != NULL, -1);
  g_return_val_if_fail (sql != NULL, -1);

  return _morvek_sqlite_database_run_execute (self, _morvek_sqlite_database_get_cache_slot (self), sql, params, error);
}

/**
 * morvek_sqlite_database_query:
 * @self: a #MorvekSqliteDatabase
 * @sql: one SQL statement
 * @params: (nullable): its parameters, as morvek_sqlite_statement_bind_values()
 *   takes them, or %NULL for none; a floating reference is consumed
 * @error: return location for a #GError, or %NULL
 *
 * Runs one statement with @params and returns all its rows, over the
 * statement cache as morvek_sqlite_database_execute() does.
 *
 * ```c
 * g_autoptr (MorvekSqliteRowBatch) rows =
 *   morvek_sqlite_database_query (db, "SELECT id, body FROM note WHERE id > ?", g_variant_new ("(x)", 10), &error);
 * guint n_rows;
 * const gchar *const *bodies = rows != NULL ? morvek_sqlite_row_batch_get_text_column (rows, 1, &n_rows, NULL) : NULL;
 * ```
 *
 * Returns: (transfer full): a new batch of every row, empty when there is
 *   none, or %NULL with @error set
 */
MorvekSqliteRowBatch *
morvek_sqlite_database_query (MorvekSqliteDatabase *self, const gchar *sql, GVariant *params, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);
  g_return_val_if_fail (sql != NULL, NULL);

  return _morvek_sqlite_database_run_query (self, _morvek_sqlite_database_get_cache_slot (self), sql, params, 0, error);
}

/**
 * morvek_sqlite_database_query_row:
 * @self: a #MorvekSqliteDatabase
 * @sql: one SQL statement
 * @params: (nullable): its parameters, as morvek_sqlite_statement_bind_values()
 *   takes them, or %NULL for none; a floating reference is consumed
 * @error: return location for a #GError, or %NULL
 *
 * Runs one statement with @params up to its first row, over the statement
 * cache as morvek_sqlite_database_execute() does.
 *
 * ```c
 * g_autoptr (MorvekSqliteRow) row =
 *   morvek_sqlite_database_query_row (db, "SELECT count(*) FROM note", NULL, &error);
 * gint64 count = row != NULL ? morvek_sqlite_row_get_int64 (row, 0, NULL) : 0;
 * ```
 *
 * Returns: (transfer full) (nullable): the first row, or %NULL when there
 *   is none or with @error set
 */
MorvekSqliteRow *
morvek_sqlite_database_query_row (MorvekSqliteDatabase *self, const gchar *sql, GVariant *params, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);
  g_return_val_if_fail (sql != NULL, NULL);

  g_autoptr (MorvekSqliteRowBatch) batch =
    _morvek_sqlite_database_run_query (self, _morvek_sqlite_database_get_cache_slot (self), sql, params, 1, error);
  if (batch == NULL || morvek_sqlite_row_batch_get_n_rows (batch) == 0)
    return NULL;
  return morvek_sqlite_row_batch_get_row (batch, 0, error);
}
