/* statement-bind.cpp: the binders of a statement's parameters, by number
 * and by name. */

#include "morvek-sqlite-statement-class-private.h"

#include <string.h>

/* The largest length the int length argument of sqlite3_bind_blob carries. */
static const gsize MORVEK_SQLITE_MAX_BLOB_SIZE = G_MAXINT;

/* SQLite's own refusal of a bind on a running statement, which it reports
 * without touching the connection's error state. */
static G_GNUC_NO_INLINE MORVEK_SQLITE_COLD void
morvek_sqlite_statement_report_running (GError **error)
{
  g_propagate_error (error, morvek_sqlite_sqlite_error (SQLITE_MISUSE, sqlite3_errstr (SQLITE_MISUSE)));
}

/* A refused bind carries the code SQLite returned with its text: it sets
 * nothing else on the connection, whose error another thread may have
 * replaced since. */
static G_GNUC_NO_INLINE MORVEK_SQLITE_COLD void
morvek_sqlite_statement_report_bind_failure (MorvekSqliteStatement *self, gint code, GError **error)
{
  _morvek_sqlite_report_bind_refused (self->priv->owner, code, error);
}

static inline void
morvek_sqlite_statement_check_bind (MorvekSqliteStatement *self, gint code, GError **error)
{
  g_return_if_fail (self != NULL);

  if (G_UNLIKELY (code != SQLITE_OK))
    {
      morvek_sqlite_statement_report_bind_failure (self, code, error);
      return;
    }
  /* SQLite takes a bind only on a rewound statement: one that a fetch left
   * at its end, which starts a run with the values bound now. */
  self->priv->at_end = FALSE;
}

/**
 * morvek_sqlite_statement_bind_null:
 * @self: a #MorvekSqliteStatement
 * @index: the parameter number, from 1
 * @error: return location for a #GError, or %NULL
 *
 * Binds SQL NULL to parameter @index.
 */
void
morvek_sqlite_statement_bind_null (MorvekSqliteStatement *self, gint index, GError **error)
{
  g_return_if_fail (self != NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return;
  MORVEK_SQLITE_MARKED (stmt, morvek_sqlite_statement_check_bind (self, sqlite3_bind_null (stmt, index), error));
}

/**
 * morvek_sqlite_statement_bind_int64:
 * @self: a #MorvekSqliteStatement
 * @index: the parameter number, from 1
 * @value: the integer
 * @error: return location for a #GError, or %NULL
 *
 * Binds a 64-bit integer to parameter @index.
 */
void
morvek_sqlite_statement_bind_int64 (MorvekSqliteStatement *self, gint index, gint64 value, GError **error)
{
  g_return_if_fail (self != NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return;
  MORVEK_SQLITE_MARKED (stmt, morvek_sqlite_statement_check_bind (self, sqlite3_bind_int64 (stmt, index, value), error));
}

/**
 * morvek_sqlite_statement_bind_double:
 * @self: a #MorvekSqliteStatement
 * @index: the parameter number, from 1
 * @value: the real
 * @error: return location for a #GError, or %NULL
 *
 * Binds a double to parameter @index.
 */
void
morvek_sqlite_statement_bind_double (MorvekSqliteStatement *self, gint index, gdouble value, GError **error)
{
  g_return_if_fail (self != NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return;
  MORVEK_SQLITE_MARKED (stmt, morvek_sqlite_statement_check_bind (self, sqlite3_bind_double (stmt, index, value), error));
}

/**
 * morvek_sqlite_statement_bind_text:
 * @self: a #MorvekSqliteStatement
 * @index: the parameter number, from 1
 * @value: UTF-8 text, bound up to its first NUL
 * @error: return location for a #GError, or %NULL
 *
 * Binds a copy of @value to parameter @index; @value may be freed or
 * changed as soon as the call returns.
 */
void
morvek_sqlite_statement_bind_text (MorvekSqliteStatement *self, gint index, const gchar *value, GError **error)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (value != NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return;
  /* SQLite owns the copy from the call on and frees it, on failure too. */
  MORVEK_SQLITE_MARKED (
    stmt, morvek_sqlite_statement_check_bind (self, sqlite3_bind_text (stmt, index, g_strdup (value), -1, g_free), error));
}

/**
 * morvek_sqlite_statement_bind_blob:
 * @self: a #MorvekSqliteStatement
 * @index: the parameter number, from 1
 * @value: the bytes; an empty #GBytes binds a zero-length BLOB, not NULL
 * @error: return location for a #GError, or %NULL
 *
 * Binds a copy of @value to parameter @index; @value may be released as
 * soon as the call returns. More than %G_MAXINT bytes fail with
 * %SQLITE_TOOBIG, leaving the previous binding in place.
 */
void
morvek_sqlite_statement_bind_blob (MorvekSqliteStatement *self, gint index, GBytes *value, GError **error)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (value != NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return;
  _morvek_sqlite_marked (stmt, [=] {
    gsize size = g_bytes_get_size (value);
    int rc;

    if (size > MORVEK_SQLITE_MAX_BLOB_SIZE)
      {
        g_propagate_error (error,
                           morvek_sqlite_sqlite_error (SQLITE_TOOBIG, "blob exceeds the maximum size sqlite can bind"));
        return;
      }

    if (size == 0)
      {
        rc = sqlite3_bind_zeroblob (stmt, index, 0);
      }
    else
      {
        gpointer copy = g_malloc (size);

        memcpy (copy, g_bytes_get_data (value, NULL), size);
        /* SQLite owns the copy from the call on and frees it, on failure too. */
        rc = sqlite3_bind_blob (stmt, index, copy, (int) size, g_free);
      }

    morvek_sqlite_statement_check_bind (self, rc, error);
  });
}

/**
 * morvek_sqlite_statement_bind_parameter_index:
 * @self: a #MorvekSqliteStatement
 * @name: the parameter's name with its prefix, as in ":id" or "$name"
 * @error: return location for a #GError, or %NULL
 *
 * Looks up the number of a named parameter, for the `bind_*` calls.
 *
 * ```c
 * gint id = morvek_sqlite_statement_bind_parameter_index (stmt, ":id", &error);
 * if (id > 0)
 *   morvek_sqlite_statement_bind_int64 (stmt, id, 42, &error);
 * ```
 *
 * The name is compared exactly, prefix included: ":id" does not find
 * `$id`. To bind by name without looking numbers up, see
 * morvek_sqlite_statement_bind_values().
 *
 * Returns: the number of the parameter called @name, or 0 when there is
 *   none; -1 with @error set when the statement is released
 */
gint
morvek_sqlite_statement_bind_parameter_index (MorvekSqliteStatement *self, const gchar *name, GError **error)
{
  g_return_val_if_fail (self != NULL, -1);
  g_return_val_if_fail (name != NULL, -1);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return -1;

  return sqlite3_bind_parameter_index (stmt, name);
}

/**
 * morvek_sqlite_statement_bind_parameter_name:
 * @self: a #MorvekSqliteStatement
 * @index: the parameter number, from 1
 * @error: return location for a #GError, or %NULL
 *
 * Gives the name of a parameter, prefix included (":id", "@id", "$id" or
 * "?5" for a numbered one). A plain `?` has no name.
 *
 * Returns: (transfer full) (nullable): a copy of the name of parameter
 *   @index with its prefix, or %NULL when it has none or does not exist
 */
gchar *
morvek_sqlite_statement_bind_parameter_name (MorvekSqliteStatement *self, gint index, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return NULL;

  return g_strdup (sqlite3_bind_parameter_name (stmt, index));
}

/**
 * morvek_sqlite_statement_clear_bindings:
 * @self: a #MorvekSqliteStatement
 * @error: return location for a #GError, or %NULL
 *
 * Sets every parameter back to NULL. A running statement, one stepped and
 * neither reset nor run to its end, keeps its bindings and fails with
 * %SQLITE_MISUSE, as a bind does.
 */
void
morvek_sqlite_statement_clear_bindings (MorvekSqliteStatement *self, GError **error)
{
  g_return_if_fail (self != NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return;
  _morvek_sqlite_marked (stmt, [=] {
    /* SQLite frees the values it clears, and the current row may still point
     * into them; unlike a bind it does not refuse a running statement. */
    if (sqlite3_stmt_busy (stmt))
      {
        morvek_sqlite_statement_report_running (error);
        return;
      }

    morvek_sqlite_statement_check (self, sqlite3_clear_bindings (stmt), error);
  });
}

/**
 * morvek_sqlite_statement_bind_zeroblob:
 * @self: a #MorvekSqliteStatement
 * @index: the parameter number, from 1
 * @size: the blob's size in bytes
 * @error: return location for a #GError, or %NULL
 *
 * Binds a blob of @size zero bytes, to be written in place later. A size
 * past the connection's length limit fails with %SQLITE_TOOBIG. A
 * statement at its end is reset first: the new value starts a new run.
 */
void
morvek_sqlite_statement_bind_zeroblob (MorvekSqliteStatement *self, gint index, guint64 size, GError **error)
{
  g_return_if_fail (self != NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return;
  _morvek_sqlite_marked (stmt, [=] {
    _morvek_sqlite_statement_ready_to_bind (self);
    morvek_sqlite_statement_check_bind (self, sqlite3_bind_zeroblob64 (stmt, index, size), error);
  });
}
