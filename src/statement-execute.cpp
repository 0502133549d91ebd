/* statement-execute.cpp: a bound statement run in as few calls as a caller
 * that pays for every call can make (the bindings, row by row): to its end
 * in one call, or a row at a time with the storage classes of its cells. */

#include "morvek-sqlite-statement-private.h"

/**
 * morvek_sqlite_statement_execute:
 * @self: a #MorvekSqliteStatement
 * @last_insert_rowid: (out) (optional): the connection's last inserted
 *   rowid once the statement ran, or %NULL
 * @error: return location for a #GError, or %NULL
 *
 * Runs the statement with its current bindings to its end, discarding any
 * rows, and resets it, keeping the bindings for the next run: what
 * morvek_sqlite_database_execute() does with a statement of the caller's.
 * The run, its count and @last_insert_rowid are read under the
 * connection's mutex, so a job of the worker that runs meanwhile changes
 * neither. A failed run is reset as well.
 *
 * ```c
 * morvek_sqlite_statement_bind_int64 (insert, 1, 7, &error);
 * gint64 rowid;
 * gint64 changed = morvek_sqlite_statement_execute (insert, &rowid, &error);
 * ```
 *
 * Returns: the number of rows the run changed (0 for a statement that
 *   changes nothing, a SELECT among them), or -1 with @error set
 */
gint64
morvek_sqlite_statement_execute (MorvekSqliteStatement *self, gint64 *last_insert_rowid, GError **error)
{
  if (last_insert_rowid != NULL)
    *last_insert_rowid = 0;
  g_return_val_if_fail (self != NULL, -1);

  sqlite3_stmt *stmt = _morvek_sqlite_statement_require_handle (self, error);
  if (stmt == NULL)
    return -1;

  sqlite3 *handle = sqlite3_db_handle (stmt);
  MorvekSqliteConnectionLock lock (handle);
  /* A statement left stepped by its caller runs afresh. */
  sqlite3_reset (stmt);
  sqlite3_int64 total_before = sqlite3_total_changes64 (handle);
  int rc;
  while ((rc = sqlite3_step (stmt)) == SQLITE_ROW)
    ;
  if (rc != SQLITE_DONE)
    {
      g_propagate_error (error, morvek_sqlite_database_make_error (_morvek_sqlite_statement_get_owner (self), rc, NULL));
      sqlite3_reset (stmt);
      return -1;
    }
  gint64 changes = _morvek_sqlite_changes_since (handle, total_before);
  if (last_insert_rowid != NULL)
    *last_insert_rowid = sqlite3_last_insert_rowid (handle);
  sqlite3_reset (stmt);
  return changes;
}

/**
 * morvek_sqlite_statement_next_types:
 * @self: a #MorvekSqliteStatement
 * @n_columns: (out): the number of columns of the row, 0 at the end
 * @error: return location for a #GError, or %NULL
 *
 * Steps to the next result row, as morvek_sqlite_statement_next() does,
 * and gives the storage class of each of its cells: a caller then reads
 * each cell with the reader of its class, one call per cell, without a
 * call for the count and one per cell for its type.
 *
 * ```c
 * gsize n;
 * g_autofree guint8 *types = morvek_sqlite_statement_next_types (stmt, &n, &error);
 * if (types != NULL && types[0] == MORVEK_SQLITE_COLUMN_TYPE_INTEGER)
 *   id = morvek_sqlite_statement_column_int64 (stmt, 0, &error);
 * ```
 *
 * Returns: (array length=n_columns) (transfer full) (nullable): a
 *   #MorvekSqliteColumnType per cell of the new row, or %NULL at the end
 *   and with @error set on failure
 */
guint8 *
morvek_sqlite_statement_next_types (MorvekSqliteStatement *self, gsize *n_columns, GError **error)
{
  if (n_columns != NULL)
    *n_columns = 0;
  g_return_val_if_fail (self != NULL, NULL);

  sqlite3_stmt *stmt = _morvek_sqlite_statement_require_handle (self, error);
  if (stmt == NULL)
    return NULL;

  sqlite3 *handle = sqlite3_db_handle (stmt);
  MorvekSqliteConnectionLock lock (handle);
  int rc = sqlite3_step (stmt);
  if (rc != SQLITE_ROW)
    {
      if (rc != SQLITE_DONE)
        g_propagate_error (error,
                           morvek_sqlite_database_make_error (_morvek_sqlite_statement_get_owner (self), rc, NULL));
      return NULL;
    }

  /* SQLite's classes are 1 to 5 in the order of MorvekSqliteColumnType's,
   * which counts from 0. */
  G_STATIC_ASSERT (MORVEK_SQLITE_COLUMN_TYPE_INTEGER == SQLITE_INTEGER - 1);
  G_STATIC_ASSERT (MORVEK_SQLITE_COLUMN_TYPE_NULL == SQLITE_NULL - 1);
  int n = sqlite3_data_count (stmt);
  auto *types = static_cast<guint8 *> (g_malloc (MAX (n, 1)));
  for (int i = 0; i < n; i++)
    types[i] = (guint8) (sqlite3_column_type (stmt, i) - 1);
  if (n_columns != NULL)
    *n_columns = (gsize) n;
  return types;
}
