/* database.c: the shell's calls into the library for reading rows, busy
 * handling, transactions and backup, each kept small so that it follows
 * the library's API in one place. Rows come in batches of FETCH_ROWS. */

#include <string.h>

#include "shell.h"

enum {
  /* Rows per fetch: enough to cross into the library seldom, few enough
   * that the first rows of a slow query show soon. */
  FETCH_ROWS = 256,
};

/* The arrays of one column of the current batch, borrowed from it. */
typedef struct {
  const guint8 *types;
  const gint64 *ints;
  const gdouble *reals;
  const gchar *const *texts;
  const gsize *text_lengths;
  const guint8 *blob_data;
  const gsize *blob_offsets;
} BatchColumn;

struct _Rows {
  MorvekSqliteStatement *stmt;
  gint columns;
  Cell *cells;
  MorvekSqliteRowBatch *batch;
  BatchColumn *arrays;
  guint row;
  guint n_rows;
  /* A batch shorter than FETCH_ROWS is the last. */
  gboolean finished;
};

Rows *
rows_new (MorvekSqliteStatement *stmt, gint columns)
{
  Rows *rows = g_new0 (Rows, 1);

  rows->stmt = g_object_ref (stmt);
  rows->columns = columns;
  rows->cells = g_new0 (Cell, columns);
  rows->arrays = g_new0 (BatchColumn, columns);
  return rows;
}

/* The readers pass no error: on a batch of the statement, with a column
 * number below its column count, they cannot fail. */
static void
borrow_column (MorvekSqliteRowBatch *batch, guint column, BatchColumn *arrays)
{
  guint n;
  gsize size;

  arrays->types = morvek_sqlite_row_batch_get_cell_types (batch, column, &n, NULL);
  arrays->ints = morvek_sqlite_row_batch_get_int64_column (batch, column, &n, NULL);
  arrays->reals = morvek_sqlite_row_batch_get_double_column (batch, column, &n, NULL);
  arrays->texts = morvek_sqlite_row_batch_get_text_column (batch, column, &n, NULL);
  arrays->text_lengths = morvek_sqlite_row_batch_get_text_lengths (batch, column, &n, NULL);
  arrays->blob_data = morvek_sqlite_row_batch_get_blob_column (batch, column, &size, NULL);
  arrays->blob_offsets = morvek_sqlite_row_batch_get_blob_offsets (batch, column, &n, NULL);
}

static gboolean
fetch (Rows *rows, GError **error)
{
  g_clear_object (&rows->batch);
  rows->batch = morvek_sqlite_statement_fetch (rows->stmt, FETCH_ROWS, error);
  if (rows->batch == NULL)
    return FALSE;
  rows->row = 0;
  rows->n_rows = morvek_sqlite_row_batch_get_n_rows (rows->batch);
  rows->finished = rows->n_rows < FETCH_ROWS;
  for (gint i = 0; i < rows->columns; i++)
    borrow_column (rows->batch, i, &rows->arrays[i]);
  return TRUE;
}

static void
read_cell (const BatchColumn *arrays, guint row, Cell *cell)
{
  cell->type = (MorvekSqliteColumnType) arrays->types[row];
  switch (cell->type)
    {
    case MORVEK_SQLITE_COLUMN_TYPE_INTEGER:
      cell->integer = arrays->ints[row];
      break;
    case MORVEK_SQLITE_COLUMN_TYPE_FLOAT:
      cell->real = arrays->reals[row];
      break;
    case MORVEK_SQLITE_COLUMN_TYPE_TEXT:
      /* By its length: a text may hold NUL bytes. */
      cell->data = arrays->texts[row];
      cell->size = arrays->text_lengths[row];
      break;
    case MORVEK_SQLITE_COLUMN_TYPE_BLOB:
      /* A column of empty blobs may have no bytes at all. */
      cell->data = arrays->blob_data != NULL ? (const gchar *) arrays->blob_data + arrays->blob_offsets[row] : "";
      cell->size = arrays->blob_offsets[row + 1] - arrays->blob_offsets[row];
      break;
    case MORVEK_SQLITE_COLUMN_TYPE_NULL:
    default:
      break;
    }
}

/* Moves to the next row: TRUE when one is current, FALSE at the end or on
 * failure, with @error set. A failed fetch drops the rows it read. */
gboolean
rows_next (Rows *rows, GError **error)
{
  while (rows->row >= rows->n_rows)
    if (rows->finished || !fetch (rows, error))
      return FALSE;
  for (gint i = 0; i < rows->columns; i++)
    read_cell (&rows->arrays[i], rows->row, &rows->cells[i]);
  rows->row++;
  return TRUE;
}

const Cell *
rows_cells (Rows *rows)
{
  return rows->cells;
}

void
rows_free (Rows *rows)
{
  g_clear_object (&rows->batch);
  g_free (rows->arrays);
  g_free (rows->cells);
  g_object_unref (rows->stmt);
  g_free (rows);
}

/* Opens @path with a busy timeout of @busy_timeout ms and, when @native,
 * the library's native functions and collations. SQLite reads the
 * file only when a statement needs it; reading the schema first reports a
 * file that is no database before any statement runs, even one such as
 * SELECT 1 that reads nothing. It also keeps a first statement that fails
 * to compile from reporting 17 (schema changed) instead of its own error,
 * as it does while the schema is not yet loaded. */
MorvekSqliteDatabase *
database_open (const gchar *path, gboolean readonly, gboolean uri, gint busy_timeout, gboolean native,
               GError **error)
{
  MorvekSqliteOpenMode mode = readonly ? MORVEK_SQLITE_OPEN_MODE_READONLY : MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE;
  g_autoptr (MorvekSqliteDatabase) db = morvek_sqlite_database_open (path, mode, uri, error);
  GError *failure = NULL;

  if (db == NULL || !morvek_sqlite_database_set_busy_timeout (db, busy_timeout, error))
    return NULL;
  if (native && !morvek_sqlite_database_add_native_functions (db, error))
    {
      morvek_sqlite_database_close (db);
      return NULL;
    }
  morvek_sqlite_database_exec (db, "SELECT count(*) FROM sqlite_schema", &failure);
  if (failure != NULL)
    {
      g_propagate_error (error, failure);
      morvek_sqlite_database_close (db);
      return NULL;
    }
  return g_steal_pointer (&db);
}

/* IMMEDIATE: a writer takes the lock before its first row, so a second
 * writer waits (busy timeout) rather than failing halfway. Inside the
 * user's own transaction this is a savepoint. */
gboolean
database_begin (MorvekSqliteDatabase *db, GError **error)
{
  return morvek_sqlite_database_begin (db, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, error);
}

gboolean
database_commit (MorvekSqliteDatabase *db, GError **error)
{
  return morvek_sqlite_database_commit (db, error);
}

/* Undoes what database_begin() began; after a failure SQLite may have
 * rolled the whole transaction back itself already. */
void
database_rollback (MorvekSqliteDatabase *db)
{
  if (morvek_sqlite_database_get_in_transaction (db))
    morvek_sqlite_database_rollback (db, NULL);
}

/* Pages per step of .backup: a Ctrl-C is seen between steps, so a step
 * is short, and long enough that a copy crosses to the worker seldom. */
enum {
  BACKUP_PAGES_PER_STEP = 256,
};

static void
backup_done (GObject *source, GAsyncResult *result, gpointer data)
{
  GAsyncResult **slot = data;

  (void) source;
  *slot = g_object_ref (result);
}

/* A copy stopped by Ctrl-C fails as an interrupted statement does. */
static void
propagate_backup_error (GError *failure, GError **error)
{
  if (!g_error_matches (failure, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    {
      g_propagate_error (error, failure);
      return;
    }
  g_error_free (failure);
  g_set_error_literal (error, MORVEK_SQLITE_SQLITE_ERROR, SQLITE_INTERRUPT, sqlite3_errstr (SQLITE_INTERRUPT));
}

/* A consistent copy of the main database, written beside @path and
 * renamed over it once complete. The copy runs on the connection's worker;
 * its callback, and the progress before it, come on a context of this
 * call's own, so nothing else of the shell's runs meanwhile. */
gboolean
database_backup (MorvekSqliteDatabase *db, const gchar *path, GError **error)
{
  g_autoptr (MorvekSqliteBackup) backup = morvek_sqlite_backup_new (db, path, BACKUP_PAGES_PER_STEP);
  g_autoptr (GCancellable) cancellable = g_cancellable_new ();
  g_autoptr (GMainContext) context = g_main_context_new ();
  g_autoptr (GAsyncResult) result = NULL;
  GError *failure = NULL;

  g_main_context_push_thread_default (context);
  terminal_set_cancellable (cancellable);
  morvek_sqlite_backup_run_async (backup, cancellable, backup_done, &result);
  while (result == NULL)
    g_main_context_iteration (context, TRUE);
  terminal_set_cancellable (NULL);
  g_main_context_pop_thread_default (context);

  if (morvek_sqlite_backup_run_finish (backup, result, &failure))
    return TRUE;
  propagate_backup_error (failure, error);
  return FALSE;
}
