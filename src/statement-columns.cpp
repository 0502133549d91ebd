/* statement-columns.cpp: the readers of a statement's result columns in
 * its current row, and their names and declared types. */

#include "morvek-sqlite-statement-class-private.h"

/* A text or blob reader got NULL from SQLite: SQL NULL, or a value SQLite
 * had no memory to convert. SQLite turns a value it failed to convert into
 * NULL, so the type no longer tells; the connection's error code does.
 * Returns whether the failure was reported. */
static G_GNUC_NO_INLINE MORVEK_SQLITE_COLD gboolean
morvek_sqlite_statement_check_null_answer (MorvekSqliteStatement *self, GError **error)
{
  if (sqlite3_errcode (sqlite3_db_handle (self->priv->stmt)) != SQLITE_NOMEM)
    return FALSE;

  _morvek_sqlite_statement_report_failure (self, SQLITE_NOMEM, error);
  return TRUE;
}

static MorvekSqliteColumnType
morvek_sqlite_column_type_from_sqlite (int type)
{
  switch (type)
    {
    case SQLITE_INTEGER:
      return MORVEK_SQLITE_COLUMN_TYPE_INTEGER;
    case SQLITE_FLOAT:
      return MORVEK_SQLITE_COLUMN_TYPE_FLOAT;
    case SQLITE_TEXT:
      return MORVEK_SQLITE_COLUMN_TYPE_TEXT;
    case SQLITE_BLOB:
      return MORVEK_SQLITE_COLUMN_TYPE_BLOB;
    default:
      return MORVEK_SQLITE_COLUMN_TYPE_NULL;
    }
}

/* The blob reader's answer when SQLite gives no bytes: an empty #GBytes
 * for SQL NULL and for a zero-length value, NULL when SQLite failed. A
 * zero-length BLOB or TEXT value keeps its type; one that SQLite failed to
 * convert reads as NULL afterwards. */
static G_GNUC_NO_INLINE MORVEK_SQLITE_COLD GBytes *
morvek_sqlite_statement_empty_blob (MorvekSqliteStatement *self, int index, GError **error)
{
  MorvekSqliteCallerMark mark (self->priv->stmt);

  if (sqlite3_column_type (self->priv->stmt, index) == SQLITE_NULL
      && morvek_sqlite_statement_check_null_answer (self, error))
    return NULL;

  return g_bytes_new (NULL, 0);
}

/**
 * morvek_sqlite_statement_column_name:
 * @self: a #MorvekSqliteStatement
 * @index: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Gives the name of a result column: its alias where the query gives one
 * (`SELECT count(*) AS n`), else a name SQLite chooses.
 *
 * Returns: (transfer full) (nullable): a copy of the column's name, or
 *   %NULL for a column out of range or with @error set when the statement
 *   is released
 */
gchar *
morvek_sqlite_statement_column_name (MorvekSqliteStatement *self, gint index, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return NULL;
  return _morvek_sqlite_marked (stmt, [=] { return g_strdup (sqlite3_column_name (stmt, index)); });
}

/**
 * morvek_sqlite_statement_column_decltype:
 * @self: a #MorvekSqliteStatement
 * @index: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Gives the type a result column was declared with in its table, such as
 * "TEXT" or "INTEGER". SQLite stores each value in its own storage class,
 * whatever the declaration: morvek_sqlite_statement_column_type() tells the
 * class of the current row's value.
 *
 * Returns: (transfer full) (nullable): a copy of the column's declared
 *   type, or %NULL for an expression, a column out of range or with @error
 *   set when the statement is released
 */
gchar *
morvek_sqlite_statement_column_decltype (MorvekSqliteStatement *self, gint index, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return NULL;
  return _morvek_sqlite_marked (stmt, [=] { return g_strdup (sqlite3_column_decltype (stmt, index)); });
}

/**
 * morvek_sqlite_statement_column_type:
 * @self: a #MorvekSqliteStatement
 * @index: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Tells the storage class of a column's value in the current row, for
 * instance to tell SQL NULL from an empty text or a 0.
 *
 * ```c
 * if (morvek_sqlite_statement_column_type (stmt, 2, &error) == MORVEK_SQLITE_COLUMN_TYPE_NULL)
 *   printf ("no price\n");
 * ```
 *
 * Call it before any other reader of the column: a reader may convert the
 * value and so change its class. A column out of range reads as NULL.
 *
 * Returns: the storage class of the column's value in the current row;
 *   %MORVEK_SQLITE_COLUMN_TYPE_INTEGER with @error set when the statement
 *   is released
 */
MorvekSqliteColumnType
morvek_sqlite_statement_column_type (MorvekSqliteStatement *self, gint index, GError **error)
{
  g_return_val_if_fail (self != NULL, MORVEK_SQLITE_COLUMN_TYPE_INTEGER);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return MORVEK_SQLITE_COLUMN_TYPE_INTEGER;
  return MORVEK_SQLITE_MARKED (stmt, morvek_sqlite_column_type_from_sqlite (sqlite3_column_type (stmt, index)));
}

/**
 * morvek_sqlite_statement_column_int64:
 * @self: a #MorvekSqliteStatement
 * @index: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Reads a column of the current row as a 64-bit integer.
 *
 * ```c
 * while (morvek_sqlite_statement_step (stmt, &error) == MORVEK_SQLITE_STEP_RESULT_ROW && error == NULL)
 *   total += morvek_sqlite_statement_column_int64 (stmt, 0, NULL);
 * ```
 *
 * A real is truncated towards zero, a text is read as far as it is a
 * number, SQL NULL and a column out of range read as 0.
 *
 * Returns: the column's value as an integer, converted by SQLite's rules;
 *   -1 with @error set when the statement is released
 */
gint64
morvek_sqlite_statement_column_int64 (MorvekSqliteStatement *self, gint index, GError **error)
{
  g_return_val_if_fail (self != NULL, -1);

  sqlite3_stmt *stmt = self->priv->stmt;
  if (G_UNLIKELY (stmt == NULL))
    return morvek_sqlite_statement_finalized_value<gint64> (error, -1);
  return MORVEK_SQLITE_MARKED (stmt, sqlite3_column_int64 (stmt, index));
}

/**
 * morvek_sqlite_statement_column_double:
 * @self: a #MorvekSqliteStatement
 * @index: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Reads a column of the current row as a double.
 *
 * An integer is converted, a text is read as far as it is a number, SQL
 * NULL and a column out of range read as 0.0.
 *
 * Returns: the column's value as a double, converted by SQLite's rules;
 *   -1.0 with @error set when the statement is released
 */
gdouble
morvek_sqlite_statement_column_double (MorvekSqliteStatement *self, gint index, GError **error)
{
  g_return_val_if_fail (self != NULL, -1.0);

  sqlite3_stmt *stmt = self->priv->stmt;
  if (G_UNLIKELY (stmt == NULL))
    return morvek_sqlite_statement_finalized_value<gdouble> (error, -1.0);
  return MORVEK_SQLITE_MARKED (stmt, sqlite3_column_double (stmt, index));
}

/**
 * morvek_sqlite_statement_column_text:
 * @self: a #MorvekSqliteStatement
 * @index: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Reads a column of the current row as UTF-8 text, a copy that outlives
 * the row.
 *
 * ```c
 * g_autofree gchar *name = morvek_sqlite_statement_column_text (stmt, 0, &error);
 * printf ("%s\n", name != NULL ? name : "(null)");
 * ```
 *
 * A number is converted to its text. SQL NULL and a column out of range
 * read as %NULL without an error; morvek_sqlite_statement_column_type()
 * tells them from a failure.
 *
 * Returns: (transfer full) (nullable): a copy of the column's value as
 *   text, up to its first NUL, or %NULL for SQL NULL; %NULL with @error
 *   set when SQLite has no memory to convert the value
 */
gchar *
morvek_sqlite_statement_column_text (MorvekSqliteStatement *self, gint index, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return NULL;
  /* Only the read is marked: what follows takes the connection lock, if
   * anything, which marks the caller itself. */
  const unsigned char *text = MORVEK_SQLITE_MARKED (stmt, sqlite3_column_text (stmt, index));
  if (G_UNLIKELY (text == NULL))
    {
      morvek_sqlite_statement_check_null_answer (self, error);
      return NULL;
    }

  return g_strdup ((const gchar *) text);
}

/**
 * morvek_sqlite_statement_column_blob:
 * @self: a #MorvekSqliteStatement
 * @index: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Copies the column's value as bytes. SQL NULL and a zero-length blob both
 * give an empty #GBytes. The copy outlives the current row. When SQLite has
 * no memory to convert the value, the reader fails with %SQLITE_NOMEM.
 *
 * Returns: (transfer full): a new #GBytes, or %NULL with @error set
 */
GBytes *
morvek_sqlite_statement_column_blob (MorvekSqliteStatement *self, gint index, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return NULL;
  /* SQLite answers NULL for every value without bytes, and bytes only
   * with a length of at least one. */
  const void *data = MORVEK_SQLITE_MARKED (stmt, sqlite3_column_blob (stmt, index));
  if (G_UNLIKELY (data == NULL))
    return morvek_sqlite_statement_empty_blob (self, index, error);

  /* sqlite3_column_bytes after sqlite3_column_blob: it then counts the
   * bytes of the value as a blob, not as converted text. */
  int n = MORVEK_SQLITE_MARKED (stmt, sqlite3_column_bytes (stmt, index));

  return g_bytes_new (data, n);
}

/**
 * morvek_sqlite_statement_column_index:
 * @self: a #MorvekSqliteStatement
 * @name: a column name (its alias where the query gives one), compared
 *   exactly
 * @error: return location for a #GError, or %NULL
 *
 * Looks up a result column by name, for the column readers.
 *
 * ```c
 * gint price = morvek_sqlite_statement_column_index (stmt, "price", &error);
 * ```
 *
 * Returns: the number of the first result column called @name, or -1 when
 *   there is none or with @error set when the statement is released
 */
gint
morvek_sqlite_statement_column_index (MorvekSqliteStatement *self, const gchar *name, GError **error)
{
  g_return_val_if_fail (self != NULL, -1);
  g_return_val_if_fail (name != NULL, -1);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return -1;
  return _morvek_sqlite_marked (stmt, [=] () -> gint {
    int n_columns = sqlite3_column_count (stmt);
    for (int i = 0; i < n_columns; i++)
      if (g_strcmp0 (sqlite3_column_name (stmt, i), name) == 0)
        return i;
    return -1;
  });
}
