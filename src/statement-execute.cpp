/* statement-execute.cpp: running a bound statement to its end in one call,
 * for callers that pay for every call (the bindings, row by row). */

#include "morvek-sqlite-private.h"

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
