/* enums.cpp: the library's error domain and the enumerations of the
 * connection's header (open modes, step results, column types). */

#include "morvek-sqlite-basics-private.h"

static const GEnumValue morvek_sqlite_sqlite_error_values[] = {
  { MORVEK_SQLITE_SQLITE_ERROR_FAILED, "MORVEK_SQLITE_SQLITE_ERROR_FAILED", "failed" },
  { 0, NULL, NULL },
};

static const GEnumValue morvek_sqlite_open_mode_values[] = {
  { MORVEK_SQLITE_OPEN_MODE_READONLY, "MORVEK_SQLITE_OPEN_MODE_READONLY", "readonly" },
  { MORVEK_SQLITE_OPEN_MODE_READWRITE, "MORVEK_SQLITE_OPEN_MODE_READWRITE", "readwrite" },
  { MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, "MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE", "readwrite-create" },
  { 0, NULL, NULL },
};

static const GEnumValue morvek_sqlite_step_result_values[] = {
  { MORVEK_SQLITE_STEP_RESULT_ROW, "MORVEK_SQLITE_STEP_RESULT_ROW", "row" },
  { MORVEK_SQLITE_STEP_RESULT_DONE, "MORVEK_SQLITE_STEP_RESULT_DONE", "done" },
  { 0, NULL, NULL },
};

static const GEnumValue morvek_sqlite_column_type_values[] = {
  { MORVEK_SQLITE_COLUMN_TYPE_INTEGER, "MORVEK_SQLITE_COLUMN_TYPE_INTEGER", "integer" },
  { MORVEK_SQLITE_COLUMN_TYPE_FLOAT, "MORVEK_SQLITE_COLUMN_TYPE_FLOAT", "float" },
  { MORVEK_SQLITE_COLUMN_TYPE_TEXT, "MORVEK_SQLITE_COLUMN_TYPE_TEXT", "text" },
  { MORVEK_SQLITE_COLUMN_TYPE_BLOB, "MORVEK_SQLITE_COLUMN_TYPE_BLOB", "blob" },
  { MORVEK_SQLITE_COLUMN_TYPE_NULL, "MORVEK_SQLITE_COLUMN_TYPE_NULL", "null" },
  { 0, NULL, NULL },
};

static gsize morvek_sqlite_sqlite_error_type_id__once = 0;

static gsize morvek_sqlite_open_mode_type_id__once = 0;

static gsize morvek_sqlite_step_result_type_id__once = 0;

static gsize morvek_sqlite_column_type_type_id__once = 0;

static GType
morvek_sqlite_sqlite_error_get_type_once (void)
{
  return g_enum_register_static ("MorvekSqliteSqliteError", morvek_sqlite_sqlite_error_values);
}

static GType
morvek_sqlite_open_mode_get_type_once (void)
{
  return g_enum_register_static ("MorvekSqliteOpenMode", morvek_sqlite_open_mode_values);
}

static GType
morvek_sqlite_step_result_get_type_once (void)
{
  return g_enum_register_static ("MorvekSqliteStepResult", morvek_sqlite_step_result_values);
}

static GType
morvek_sqlite_column_type_get_type_once (void)
{
  return g_enum_register_static ("MorvekSqliteColumnType", morvek_sqlite_column_type_values);
}

/**
 * morvek_sqlite_sqlite_error_quark:
 *
 * Gives the error domain of every error SQLite reports through this
 * library, `MORVEK_SQLITE_SQLITE_ERROR` in C. An error's code in this
 * domain is SQLite's result code, extended where SQLite has one
 * (#MorvekSqliteResultCode names them all).
 *
 * ```c
 * if (g_error_matches (error, MORVEK_SQLITE_SQLITE_ERROR, SQLITE_CONSTRAINT_UNIQUE))
 *   printf ("there already: %s\n", error->message);
 * ```
 *
 * Returns: the quark of "morvek-sqlite-sqlite-error-quark"
 */
GQuark
morvek_sqlite_sqlite_error_quark (void)
{
  return g_quark_from_static_string ("morvek-sqlite-sqlite-error-quark");
}

/**
 * morvek_sqlite_sqlite_error_get_type:
 *
 * Registers #MorvekSqliteSqliteError on the first call.
 *
 * Returns: the #GType of #MorvekSqliteSqliteError
 */
GType
morvek_sqlite_sqlite_error_get_type (void)
{
  return morvek_sqlite_type_id_once (&morvek_sqlite_sqlite_error_type_id__once,
                                     morvek_sqlite_sqlite_error_get_type_once);
}

/**
 * morvek_sqlite_sqlite_error:
 * @code: an SQLite result code, primary or extended
 * @message: the error's message, copied verbatim
 *
 * Makes an error of the `MORVEK_SQLITE_SQLITE_ERROR` domain
 * ([error@MorvekSqlite.SqliteError]) carrying exactly @code and @message,
 * for instance for a function given to morvek_sqlite_database_transaction()
 * that refuses to commit.
 *
 * ```c
 * g_set_error_literal (error, MORVEK_SQLITE_SQLITE_ERROR, SQLITE_CONSTRAINT, "out of stock");
 * // or, with a code held in a variable:
 * g_propagate_error (error, morvek_sqlite_sqlite_error (code, "out of stock"));
 * ```
 *
 * Returns: (transfer full): a new #GError
 */
GError *
morvek_sqlite_sqlite_error (gint code, const gchar *message)
{
  g_return_val_if_fail (message != NULL, NULL);

  /* "%s" keeps a '%' in SQLite's text from being read as a conversion. */
  GError *error = g_error_new (MORVEK_SQLITE_SQLITE_ERROR, 0, "%s", message);
  error->code = code;
  return error;
}

/**
 * morvek_sqlite_open_mode_get_type:
 *
 * Registers #MorvekSqliteOpenMode on the first call.
 *
 * Returns: the #GType of #MorvekSqliteOpenMode
 */
GType
morvek_sqlite_open_mode_get_type (void)
{
  return morvek_sqlite_type_id_once (&morvek_sqlite_open_mode_type_id__once, morvek_sqlite_open_mode_get_type_once);
}

/**
 * morvek_sqlite_step_result_get_type:
 *
 * Registers #MorvekSqliteStepResult on the first call.
 *
 * Returns: the #GType of #MorvekSqliteStepResult
 */
GType
morvek_sqlite_step_result_get_type (void)
{
  return morvek_sqlite_type_id_once (&morvek_sqlite_step_result_type_id__once, morvek_sqlite_step_result_get_type_once);
}

/**
 * morvek_sqlite_column_type_get_type:
 *
 * Registers #MorvekSqliteColumnType on the first call.
 *
 * Returns: the #GType of #MorvekSqliteColumnType
 */
GType
morvek_sqlite_column_type_get_type (void)
{
  return morvek_sqlite_type_id_once (&morvek_sqlite_column_type_type_id__once, morvek_sqlite_column_type_get_type_once);
}
