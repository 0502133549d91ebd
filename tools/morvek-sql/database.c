/* database.c: the calls into the library that newer parts of its API
 * replace, each kept small so that it switches in one place. */

#include <string.h>

#include "shell.h"

struct _Rows {
  MorvekSqliteStatement *stmt;
  gint columns;
  Cell *cells;
  /* What the current row's text and blob cells point into. */
  gpointer *owned;
};

Rows *
rows_new (MorvekSqliteStatement *stmt, gint columns)
{
  Rows *rows = g_new0 (Rows, 1);

  rows->stmt = g_object_ref (stmt);
  rows->columns = columns;
  rows->cells = g_new0 (Cell, columns);
  rows->owned = g_new0 (gpointer, columns);
  return rows;
}

static void
rows_release (Rows *rows)
{
  for (gint i = 0; i < rows->columns; i++)
    {
      if (rows->cells[i].type == MORVEK_SQLITE_COLUMN_TYPE_BLOB)
        g_clear_pointer (&rows->owned[i], g_bytes_unref);
      else
        g_clear_pointer (&rows->owned[i], g_free);
    }
}

/* The readers pass no error: on a live statement, at a row, with a column
 * number below the column count, they cannot fail. */
static void
read_cell (MorvekSqliteStatement *stmt, gint column, Cell *cell, gpointer *owned)
{
  cell->type = morvek_sqlite_statement_column_type (stmt, column, NULL);
  switch (cell->type)
    {
    case MORVEK_SQLITE_COLUMN_TYPE_INTEGER:
      cell->integer = morvek_sqlite_statement_column_int64 (stmt, column, NULL);
      break;
    case MORVEK_SQLITE_COLUMN_TYPE_FLOAT:
      cell->real = morvek_sqlite_statement_column_double (stmt, column, NULL);
      break;
    case MORVEK_SQLITE_COLUMN_TYPE_TEXT:
      {
        gchar *text = morvek_sqlite_statement_column_text (stmt, column, NULL);
        *owned = text;
        cell->data = text != NULL ? text : "";
        cell->size = strlen (cell->data);
        break;
      }
    case MORVEK_SQLITE_COLUMN_TYPE_BLOB:
      {
        GBytes *bytes = morvek_sqlite_statement_column_blob (stmt, column, NULL);
        *owned = bytes;
        cell->data = g_bytes_get_data (bytes, &cell->size);
        break;
      }
    case MORVEK_SQLITE_COLUMN_TYPE_NULL:
    default:
      break;
    }
}

/* Moves to the next row: TRUE when one is current, FALSE at the end or on
 * failure, with @error set. */
gboolean
rows_next (Rows *rows, GError **error)
{
  GError *failure = NULL;

  rows_release (rows);
  if (morvek_sqlite_statement_step (rows->stmt, &failure) != MORVEK_SQLITE_STEP_RESULT_ROW || failure != NULL)
    {
      if (failure != NULL)
        g_propagate_error (error, failure);
      return FALSE;
    }
  for (gint i = 0; i < rows->columns; i++)
    read_cell (rows->stmt, i, &rows->cells[i], &rows->owned[i]);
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
  rows_release (rows);
  g_free (rows->owned);
  g_free (rows->cells);
  g_object_unref (rows->stmt);
  g_free (rows);
}

gboolean
database_set_busy_timeout (MorvekSqliteDatabase *db, gint ms, GError **error)
{
  return morvek_sqlite_database_set_busy_timeout (db, ms, error);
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

/* A consistent copy of the main database into a new file. */
gboolean
database_backup (MorvekSqliteDatabase *db, const gchar *path, GError **error)
{
  g_autoptr (MorvekSqliteStatement) stmt = morvek_sqlite_database_prepare (db, "VACUUM INTO ?1", error);
  GError *failure = NULL;

  if (stmt == NULL)
    return FALSE;
  morvek_sqlite_statement_bind_text (stmt, 1, path, &failure);
  if (failure == NULL)
    morvek_sqlite_statement_step (stmt, &failure);
  if (failure != NULL)
    g_propagate_error (error, failure);
  return failure == NULL;
}
