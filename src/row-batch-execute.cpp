/* row-batch-execute.cpp: the bulk path: a statement run once for each row
 * of a batch, the row's cells bound as its parameters, inside one
 * savepoint. */

#include "morvek-sqlite-row-batch-storage-private.h"
#include "morvek-sqlite-statement-private.h"

/* Binds cell @row of every column to the parameters, first column to
 * parameter 1. The batch outlives the bindings, so nothing is copied. */
static int
morvek_sqlite_row_batch_bind_row (MorvekSqliteRowBatch *self, sqlite3_stmt *stmt, guint row)
{
  MorvekSqliteRowBatchPrivate *priv = self->priv;
  int rc = SQLITE_OK;

  for (guint c = 0; c < priv->n_columns && rc == SQLITE_OK; c++)
    {
      const MorvekSqliteBatchColumn *column = &priv->columns[c];
      int index = (int) c + 1;

      switch (column->types[row])
        {
        case MORVEK_SQLITE_COLUMN_TYPE_INTEGER:
          rc = sqlite3_bind_int64 (stmt, index, morvek_sqlite_batch_column_int64 (column, row));
          break;
        case MORVEK_SQLITE_COLUMN_TYPE_FLOAT:
          rc = sqlite3_bind_double (stmt, index, morvek_sqlite_batch_column_double (column, row));
          break;
          case MORVEK_SQLITE_COLUMN_TYPE_TEXT: {
            /* By its length, which keeps a NUL inside the text; the cell's
             * span holds the NUL after it too. */
            gsize start = morvek_sqlite_batch_column_text_offset (column, row);
            gsize size = morvek_sqlite_batch_column_text_offset (column, row + 1) - start - 1;
            rc = sqlite3_bind_text64 (stmt, index, column->text_data + start, size, SQLITE_STATIC, SQLITE_UTF8);
          }
          break;
          case MORVEK_SQLITE_COLUMN_TYPE_BLOB: {
            gsize start = column->blob_offsets[row];
            gsize size = column->blob_offsets[row + 1] - start;
            rc = size == 0 ? sqlite3_bind_zeroblob (stmt, index, 0)
                           : sqlite3_bind_blob64 (stmt, index, column->blob_data + start, size, SQLITE_STATIC);
          }
          break;
        default:
          rc = sqlite3_bind_null (stmt, index);
          break;
        }
    }
  return rc;
}

static gboolean
morvek_sqlite_savepoint (sqlite3 *handle, const char *sql, MorvekSqliteDatabase *db, GError **error)
{
  int rc = sqlite3_exec (handle, sql, NULL, NULL, NULL);

  if (rc == SQLITE_OK)
    return TRUE;
  g_propagate_error (error, morvek_sqlite_database_make_error (db, rc, NULL));
  return FALSE;
}

/* Steps @stmt once per row; the change count, or -1 with @error set. */
static gint64
morvek_sqlite_row_batch_run_rows (MorvekSqliteRowBatch *self,
                                  MorvekSqliteDatabase *db,
                                  sqlite3_stmt *stmt,
                                  GError **error)
{
  sqlite3 *handle = sqlite3_db_handle (stmt);
  gint64 changes = 0;

  for (guint row = 0; row < self->priv->n_rows; row++)
    {
      int rc = morvek_sqlite_row_batch_bind_row (self, stmt, self->priv->first_row + row);
      if (rc != SQLITE_OK)
        {
          _morvek_sqlite_report_bind_refused (db, rc, error);
          return -1;
        }

      sqlite3_int64 total_before = sqlite3_total_changes64 (handle);
      while ((rc = sqlite3_step (stmt)) == SQLITE_ROW)
        ;
      if (rc != SQLITE_DONE)
        {
          g_propagate_error (error, morvek_sqlite_database_make_error (db, rc, NULL));
          return -1;
        }
      changes += _morvek_sqlite_changes_since (handle, total_before);
      sqlite3_reset (stmt);
    }
  return changes;
}

/* The savepoint and its rows; the caller holds the connection's mutex. */
static gint64
morvek_sqlite_row_batch_execute_locked (MorvekSqliteDatabase *db,
                                        sqlite3_stmt *stmt,
                                        MorvekSqliteRowBatch *batch,
                                        GError **error)
{
  /* A statement left stepped by its caller starts afresh. */
  sqlite3_reset (stmt);
  sqlite3 *handle = sqlite3_db_handle (stmt);
  if (!morvek_sqlite_savepoint (handle, "SAVEPOINT morvek_sqlite_batch", db, error))
    return -1;

  morvek_sqlite_row_batch_close_to_columns (batch->priv);
  gint64 changes = morvek_sqlite_row_batch_run_rows (batch, db, stmt, error);

  /* The bindings point into the batch: none may outlive the call. */
  sqlite3_reset (stmt);
  sqlite3_clear_bindings (stmt);
  if (changes >= 0 && morvek_sqlite_savepoint (handle, "RELEASE morvek_sqlite_batch", db, error))
    return changes;

  sqlite3_exec (handle, "ROLLBACK TO morvek_sqlite_batch; RELEASE morvek_sqlite_batch", NULL, NULL, NULL);
  return -1;
}

/* Under the connection's mutex throughout, as execute runs: a call from
 * another thread (the worker's jobs, or the caller's beside a job) lands
 * neither inside the savepoint nor between a row's step and its count. */
gint64
_morvek_sqlite_row_batch_execute (MorvekSqliteDatabase *db,
                                  sqlite3_stmt *stmt,
                                  MorvekSqliteRowBatch *batch,
                                  GError **error)
{
  MorvekSqliteRowBatchPrivate *priv = batch->priv;
  int n_parameters = sqlite3_bind_parameter_count (stmt);

  if ((guint) n_parameters != priv->n_columns)
    {
      _morvek_sqlite_set_error (error, SQLITE_RANGE, "the batch has %u columns for a statement of %d parameters",
                                priv->n_columns, n_parameters);
      return -1;
    }

  MorvekSqliteConnectionLock lock (sqlite3_db_handle (stmt));
  return morvek_sqlite_row_batch_execute_locked (db, stmt, batch, error);
}

/**
 * morvek_sqlite_statement_execute_batch:
 * @self: a #MorvekSqliteStatement
 * @batch: the parameter sets: column 0 binds parameter 1, one run per row
 * @error: return location for a #GError, or %NULL
 *
 * Runs the statement once for each row of @batch, the bulk path for
 * inserts: the mirror of morvek_sqlite_statement_fetch(). All runs happen
 * inside one savepoint (a transaction of their own outside one), so a
 * failure undoes every run of the call. The batch must have one column per
 * parameter, else %SQLITE_RANGE. The statement is left reset with its
 * bindings cleared.
 *
 * ```c
 * const gint64 ids[] = { 1, 2, 3 };
 * const gchar *const names[] = { "apple", "pear", "fig" };
 * g_autoptr (MorvekSqliteRowBatch) rows = morvek_sqlite_row_batch_new (G_N_ELEMENTS (ids));
 * morvek_sqlite_row_batch_add_int64_column (rows, ids, G_N_ELEMENTS (ids), NULL, 0, &error);
 * morvek_sqlite_row_batch_add_text_column (rows, names, G_N_ELEMENTS (names), NULL, 0, &error);
 * gint64 inserted = morvek_sqlite_statement_execute_batch (insert, rows, &error);
 * ```
 *
 * Returns: the total number of rows changed, or -1 with @error set
 */
gint64
morvek_sqlite_statement_execute_batch (MorvekSqliteStatement *self, MorvekSqliteRowBatch *batch, GError **error)
{
  g_return_val_if_fail (self != NULL, -1);
  g_return_val_if_fail (batch != NULL, -1);

  sqlite3_stmt *stmt = _morvek_sqlite_statement_require_handle (self, error);
  if (stmt == NULL)
    return -1;
  return _morvek_sqlite_stepped (stmt, [=] () -> gint64 {
    /* Whatever the outcome, the statement is left reset. */
    _morvek_sqlite_statement_set_at_end (self, FALSE);
    return _morvek_sqlite_row_batch_execute (_morvek_sqlite_statement_get_owner (self), stmt, batch, error);
  });
}
