/* statement-text.cpp: a statement's text by its length, for callers whose
 * strings hold NUL bytes (Python's, JavaScript's) or that check the UTF-8
 * of what they read themselves. */

#include "morvek-sqlite-statement-private.h"

/**
 * morvek_sqlite_statement_bind_text_len:
 * @self: a #MorvekSqliteStatement
 * @index: the parameter number, from 1
 * @value: (array length=length) (element-type guint8): UTF-8 text, NUL
 *   bytes inside it included
 * @length: the number of bytes of @value
 * @error: return location for a #GError, or %NULL
 *
 * Binds a copy of the @length bytes of @value to parameter @index as text,
 * as morvek_sqlite_statement_bind_text() does a string up to its first
 * NUL. A text past the connection's length limit fails with
 * %SQLITE_TOOBIG.
 */
void
morvek_sqlite_statement_bind_text_len (MorvekSqliteStatement *self,
                                       gint index,
                                       const guint8 *value,
                                       gsize length,
                                       GError **error)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (value != NULL || length == 0);

  sqlite3_stmt *stmt = _morvek_sqlite_statement_require_handle (self, error);
  if (stmt == NULL)
    return;
  _morvek_sqlite_marked (stmt, [=] {
    /* An empty text is text, not NULL: SQLite binds NULL for a null pointer. */
    const char *text = value != NULL ? reinterpret_cast<const char *> (value) : "";
    int rc = sqlite3_bind_text64 (stmt, index, text, length, SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK)
      _morvek_sqlite_report_bind_refused (_morvek_sqlite_statement_get_owner (self), rc, error);
  });
}

/**
 * morvek_sqlite_statement_column_text_len:
 * @self: a #MorvekSqliteStatement
 * @index: the column number, from 0
 * @length: (out): the number of bytes
 * @error: return location for a #GError, or %NULL
 *
 * Reads a column of the current row as text with its length, NUL bytes
 * inside it included, without a copy. The bytes are SQLite's as stored: a
 * text that is not valid UTF-8 comes back as it is, for the caller to
 * check. A number is converted to its text, as by
 * morvek_sqlite_statement_column_text().
 *
 * Returns: (array length=length) (transfer none) (element-type guint8)
 *   (nullable): the bytes, valid until the statement steps, resets or is
 *   closed; %NULL for SQL NULL and a column out of range
 */
const guint8 *
morvek_sqlite_statement_column_text_len (MorvekSqliteStatement *self, gint index, gsize *length, GError **error)
{
  if (length != NULL)
    *length = 0;
  g_return_val_if_fail (self != NULL, NULL);

  sqlite3_stmt *stmt = _morvek_sqlite_statement_require_handle (self, error);
  if (stmt == NULL)
    return NULL;
  return _morvek_sqlite_marked (stmt, [=] () -> const guint8 * {
    /* sqlite3_column_bytes after sqlite3_column_text: the size of the text
     * the conversion made. */
    const unsigned char *text = sqlite3_column_text (stmt, index);
    if (text != NULL && length != NULL)
      *length = (gsize) sqlite3_column_bytes (stmt, index);
    return text;
  });
}
