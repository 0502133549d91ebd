/* statement-fetch.cpp: a statement's rows read into a batch: the fetch of
 * many rows, the current row as a row object, and the copy of each cell
 * into the batch's columns. */

#include "morvek-sqlite-row-batch-storage-private.h"
#include "morvek-sqlite-statement-private.h"

static const guint MORVEK_SQLITE_FIRST_CAPACITY = 64;
/* Room a bounded fetch reserves at once; past it the batch grows. */
static const guint MORVEK_SQLITE_LARGEST_RESERVE = 8192;

static void
morvek_sqlite_row_batch_reserve_row (MorvekSqliteRowBatchPrivate *priv)
{
  if (priv->n_rows < priv->capacity)
    return;
  _morvek_sqlite_row_batch_reserve (priv, priv->capacity == 0 ? MORVEK_SQLITE_FIRST_CAPACITY : priv->capacity * 2);
}

/* Stores cell @row of @column from @value, a column of the current row. */
static void
morvek_sqlite_batch_column_append (MorvekSqliteBatchColumn *column, guint capacity, guint row, sqlite3_value *value)
{
  int type = sqlite3_value_type (value);
  auto column_type = (MorvekSqliteColumnType) (type - 1);

  column->types[row] = (guint8) column_type;
  column->classes |= 1u << column_type;

  if (type == SQLITE_INTEGER)
    {
      morvek_sqlite_batch_column_need_numbers (column, capacity);
      gint64 number = sqlite3_value_int64 (value);
      morvek_sqlite_batch_column_set_number (column, row, &number);
    }
  else if (type == SQLITE_FLOAT)
    {
      morvek_sqlite_batch_column_need_numbers (column, capacity);
      gdouble number = sqlite3_value_double (value);
      morvek_sqlite_batch_column_set_number (column, row, &number);
    }
  else if (column->numbers != NULL)
    {
      static const gint64 zero = 0;
      morvek_sqlite_batch_column_set_number (column, row, &zero);
    }

  if (type == SQLITE_TEXT)
    {
      morvek_sqlite_batch_column_need_text (column, capacity);
      /* sqlite3_value_bytes after sqlite3_value_text: the size of the text
       * itself. */
      const char *text = (const char *) sqlite3_value_text (value);
      morvek_sqlite_batch_column_append_text (column, capacity, row, text, (gsize) sqlite3_value_bytes (value));
    }
  else if (column->text_offsets != NULL)
    {
      morvek_sqlite_batch_column_end_text (column, row);
    }

  if (type == SQLITE_BLOB)
    {
      morvek_sqlite_batch_column_need_blobs (column, capacity);
      const void *data = sqlite3_value_blob (value);
      morvek_sqlite_batch_column_append_blob (column, row, data, (gsize) sqlite3_value_bytes (value));
    }
  else if (column->blob_offsets != NULL)
    {
      column->blob_offsets[row + 1] = column->blob_size;
    }
}

/* The caller holds the connection's mutex, which makes the column values
 * protected: they are read through sqlite3_value_*, without the lock each
 * sqlite3_column_* call would take again. */
static void
morvek_sqlite_row_batch_append_row (MorvekSqliteRowBatch *self, sqlite3_stmt *stmt)
{
  MorvekSqliteRowBatchPrivate *priv = self->priv;

  morvek_sqlite_row_batch_reserve_row (priv);
  for (guint c = 0; c < priv->n_columns; c++)
    morvek_sqlite_batch_column_append (&priv->columns[c], priv->capacity, priv->n_rows,
                                       sqlite3_column_value (stmt, (int) c));
  priv->n_rows++;
}

/* Stores the row of @stmt's step that gave @rc and steps on, until
 * @max_rows (0: no limit) or the end; the final step's result code, with
 * @error set on failure. The caller holds the connection's mutex. */
static int
morvek_sqlite_row_batch_fill (
  MorvekSqliteRowBatch *self, MorvekSqliteDatabase *db, sqlite3_stmt *stmt, int rc, guint max_rows, GError **error)
{
  while (rc == SQLITE_ROW)
    {
      morvek_sqlite_row_batch_append_row (self, stmt);
      if (max_rows > 0 && self->priv->n_rows >= max_rows)
        break;
      rc = sqlite3_step (stmt);
    }
  /* Made under the lock, before anything else may change the message. */
  if (rc != SQLITE_ROW && rc != SQLITE_DONE)
    g_propagate_error (error, morvek_sqlite_database_make_error (db, rc, NULL));
  return rc;
}

/* ------------------------------------------------------------- internals */

/* The rows of _morvek_sqlite_row_batch_fetch(), with the final step's
 * result code in *@rc; @stmt is not reset. */
static MorvekSqliteRowBatch *
morvek_sqlite_row_batch_fetch_rows (MorvekSqliteDatabase *db,
                                    sqlite3_stmt *stmt,
                                    MorvekSqliteColumnNames **names_slot,
                                    guint max_rows,
                                    int *rc,
                                    GError **error)
{
  g_autoptr (MorvekSqliteRowBatch) batch = NULL;
  {
    MorvekSqliteConnectionLock lock (sqlite3_db_handle (stmt));
    /* The first step compiles an expired statement again (after a schema
     * change, here or on another connection), and only then does it have
     * the columns of its rows. */
    *rc = sqlite3_step (stmt);
    batch = _morvek_sqlite_row_batch_new_for_names (_morvek_sqlite_column_names_for (stmt, names_slot));
    /* A bounded batch is sized once; an unbounded one grows as it fills. */
    if (max_rows > 0)
      _morvek_sqlite_row_batch_reserve (batch->priv, MIN (max_rows, MORVEK_SQLITE_LARGEST_RESERVE));
    *rc = morvek_sqlite_row_batch_fill (batch, db, stmt, *rc, max_rows, error);
  }
  if (*rc != SQLITE_ROW && *rc != SQLITE_DONE)
    return NULL;

  _morvek_sqlite_row_batch_seal (batch);
  return static_cast<MorvekSqliteRowBatch *> (g_steal_pointer (&batch));
}

MorvekSqliteRowBatch *
_morvek_sqlite_row_batch_fetch (
  MorvekSqliteDatabase *db, sqlite3_stmt *stmt, MorvekSqliteColumnNames **names_slot, guint max_rows, GError **error)
{
  int rc;
  MorvekSqliteRowBatch *batch = morvek_sqlite_row_batch_fetch_rows (db, stmt, names_slot, max_rows, &rc, error);

  if (rc != SQLITE_ROW)
    sqlite3_reset (stmt);
  return batch;
}

/* ----------------------------------------------- exported: on statements */

/**
 * morvek_sqlite_statement_fetch:
 * @self: a #MorvekSqliteStatement
 * @max_rows: the most rows to read, or 0 for all; about 4096 reads fastest
 * @error: return location for a #GError, or %NULL
 *
 * Steps the statement on for up to @max_rows rows and returns them stored
 * column by column. A batch with fewer than @max_rows rows, empty among
 * them, is the last: the statement ran to completion and is rewound, and
 * from then on every fetch gives an empty batch and
 * morvek_sqlite_statement_next() no row, until
 * morvek_sqlite_statement_reset(), a new value through any bind call or
 * morvek_sqlite_statement_step() starts it again. A failed step resets the statement and discards the
 * rows of this call: a further fetch runs it again. The batches of one
 * statement share their column names, which
 * are those of the rows: after a schema change they are the new
 * columns.
 *
 * ```c
 * for (;;)
 *   {
 *     g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_statement_fetch (stmt, 4096, &error);
 *     if (batch == NULL)
 *       break; // error is set
 *     guint n_rows;
 *     const gint64 *ids = morvek_sqlite_row_batch_get_int64_column (batch, 0, &n_rows, NULL);
 *     for (guint i = 0; i < n_rows; i++)
 *       sum += ids[i];
 *     if (n_rows < 4096)
 *       break; // the last batch
 *   }
 * ```
 *
 * Returns: (transfer full): a new batch, or %NULL with @error set
 */
MorvekSqliteRowBatch *
morvek_sqlite_statement_fetch (MorvekSqliteStatement *self, guint max_rows, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  sqlite3_stmt *stmt = _morvek_sqlite_statement_require_handle (self, error);
  if (stmt == NULL)
    return NULL;
  return _morvek_sqlite_stepped (stmt, [=] () -> MorvekSqliteRowBatch * {
    MorvekSqliteColumnNames **names_slot = _morvek_sqlite_statement_get_names_slot (self);
    /* Past the end SQLite would start the statement again. */
    if (_morvek_sqlite_statement_get_at_end (self))
      {
        MorvekSqliteRowBatch *empty =
          _morvek_sqlite_row_batch_new_for_names (_morvek_sqlite_column_names_for (stmt, names_slot));
        _morvek_sqlite_row_batch_seal (empty);
        return empty;
      }

    int rc;
    MorvekSqliteRowBatch *batch = morvek_sqlite_row_batch_fetch_rows (_morvek_sqlite_statement_get_owner (self), stmt,
                                                                      names_slot, max_rows, &rc, error);
    /* A fetch that reaches the end rewinds the statement, as it always has,
     * so that the plain binds take the next run's values; the readers stay
     * at the end until a bind or a reset. */
    if (rc == SQLITE_DONE)
      _morvek_sqlite_statement_set_at_end (self, TRUE);
    if (rc != SQLITE_ROW)
      sqlite3_reset (stmt);
    return batch;
  });
}

/**
 * morvek_sqlite_statement_get_row:
 * @self: a #MorvekSqliteStatement
 * @error: return location for a #GError, or %NULL
 *
 * Copies the current row into a row object that outlives it. Without a
 * current row (before the first step, after the last) it fails with
 * %SQLITE_MISUSE.
 *
 * Returns: (transfer full): a new row, or %NULL with @error set
 */
MorvekSqliteRow *
morvek_sqlite_statement_get_row (MorvekSqliteStatement *self, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  sqlite3_stmt *stmt = _morvek_sqlite_statement_require_handle (self, error);
  if (stmt == NULL)
    return NULL;
  return _morvek_sqlite_marked (stmt, [=] () -> MorvekSqliteRow * {
    if (sqlite3_data_count (stmt) == 0)
      {
        _morvek_sqlite_set_error (error, SQLITE_MISUSE, "no row is current");
        return NULL;
      }

    g_autoptr (MorvekSqliteRowBatch) batch = _morvek_sqlite_row_batch_new_for_names (
      _morvek_sqlite_column_names_for (stmt, _morvek_sqlite_statement_get_names_slot (self)));
    {
      MorvekSqliteConnectionLock lock (sqlite3_db_handle (stmt));
      morvek_sqlite_row_batch_append_row (batch, stmt);
    }
    _morvek_sqlite_row_batch_seal (batch);
    return _morvek_sqlite_row_new (batch, 0);
  });
}
