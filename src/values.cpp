/* values.cpp: values between SQLite and GLib: binding a GValue or a
 * parameter set in a GVariant, reading a column into a GValue. */

#include "morvek-sqlite-statement-private.h"
#include "morvek-sqlite-values-private.h"

#include <stdarg.h>
#include <string.h>

namespace {

/* One value checked and ready to bind. Text and blob point into the value
 * it came from, which outlives the binding; SQLite copies them. */
struct Binding {
  MorvekSqliteColumnType type;
  gint64 int64_value;
  gdouble double_value;
  const void *data;
  gsize size;
};

} // namespace

/* How an error names parameter @index: "parameter 2", or with its name
 * "parameter 2 (:id)". */
static gchar *
morvek_sqlite_describe_parameter (sqlite3_stmt *stmt, int index)
{
  const char *name = sqlite3_bind_parameter_name (stmt, index);

  if (name == NULL)
    return g_strdup_printf ("parameter %d", index);
  return g_strdup_printf ("parameter %d (%s)", index, name);
}

static void
morvek_sqlite_report_type (sqlite3_stmt *stmt, int index, const gchar *type_name, GError **error)
{
  g_autofree gchar *parameter = morvek_sqlite_describe_parameter (stmt, index);

  _morvek_sqlite_set_error (error, SQLITE_MISMATCH, "%s: cannot bind a value of type '%s'", parameter, type_name);
}

static void
morvek_sqlite_report_unsigned (sqlite3_stmt *stmt, int index, const gchar *type_name, guint64 value, GError **error)
{
  g_autofree gchar *parameter = morvek_sqlite_describe_parameter (stmt, index);

  _morvek_sqlite_set_error (error, SQLITE_MISMATCH,
                            "%s: the value %" G_GUINT64_FORMAT " of type '%s' does not fit a 64-bit signed integer",
                            parameter, value, type_name);
}

static gboolean
morvek_sqlite_binding_from_unsigned (
  sqlite3_stmt *stmt, int index, const gchar *type_name, guint64 value, Binding *binding, GError **error)
{
  if (value > (guint64) G_MAXINT64)
    {
      morvek_sqlite_report_unsigned (stmt, index, type_name, value, error);
      return FALSE;
    }
  binding->type = MORVEK_SQLITE_COLUMN_TYPE_INTEGER;
  binding->int64_value = (gint64) value;
  return TRUE;
}

static void
morvek_sqlite_binding_set_int64 (Binding *binding, gint64 value)
{
  binding->type = MORVEK_SQLITE_COLUMN_TYPE_INTEGER;
  binding->int64_value = value;
}

/* The binding of a basic variant, or FALSE when @value is no basic type
 * that binds. */
static gboolean
morvek_sqlite_binding_from_basic_variant (GVariant *value, Binding *binding)
{
  switch (g_variant_classify (value))
    {
    case G_VARIANT_CLASS_BOOLEAN:
      morvek_sqlite_binding_set_int64 (binding, g_variant_get_boolean (value) ? 1 : 0);
      return TRUE;
    case G_VARIANT_CLASS_BYTE:
      morvek_sqlite_binding_set_int64 (binding, g_variant_get_byte (value));
      return TRUE;
    case G_VARIANT_CLASS_INT16:
      morvek_sqlite_binding_set_int64 (binding, g_variant_get_int16 (value));
      return TRUE;
    case G_VARIANT_CLASS_UINT16:
      morvek_sqlite_binding_set_int64 (binding, g_variant_get_uint16 (value));
      return TRUE;
    case G_VARIANT_CLASS_INT32:
      morvek_sqlite_binding_set_int64 (binding, g_variant_get_int32 (value));
      return TRUE;
    case G_VARIANT_CLASS_UINT32:
      morvek_sqlite_binding_set_int64 (binding, g_variant_get_uint32 (value));
      return TRUE;
    case G_VARIANT_CLASS_HANDLE:
      morvek_sqlite_binding_set_int64 (binding, g_variant_get_handle (value));
      return TRUE;
    case G_VARIANT_CLASS_INT64:
      morvek_sqlite_binding_set_int64 (binding, g_variant_get_int64 (value));
      return TRUE;
    case G_VARIANT_CLASS_DOUBLE:
      binding->type = MORVEK_SQLITE_COLUMN_TYPE_FLOAT;
      binding->double_value = g_variant_get_double (value);
      return TRUE;
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE:
      binding->type = MORVEK_SQLITE_COLUMN_TYPE_TEXT;
      binding->data = g_variant_get_string (value, &binding->size);
      return TRUE;
    default:
      return FALSE;
    }
}

/* A variant's binding by the documented rules: variants and maybes are
 * looked through, "()" and Nothing are NULL, "ay" is a blob. */
static gboolean
morvek_sqlite_binding_from_variant (sqlite3_stmt *stmt, int index, GVariant *value, Binding *binding, GError **error)
{
  memset (binding, 0, sizeof *binding);
  binding->type = MORVEK_SQLITE_COLUMN_TYPE_NULL;
  if (value == NULL)
    return TRUE;

  g_autoptr (GVariant) inner = g_variant_ref (value);
  while (g_variant_is_of_type (inner, G_VARIANT_TYPE_VARIANT) || g_variant_is_of_type (inner, G_VARIANT_TYPE_MAYBE))
    {
      GVariant *child = g_variant_is_of_type (inner, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant (inner)
                                                                               : g_variant_get_maybe (inner);
      g_variant_unref (inner);
      inner = child;
      if (inner == NULL)
        return TRUE;
    }

  /* The blob's bytes live in @value, which holds @inner. */
  if (g_variant_is_of_type (inner, G_VARIANT_TYPE_BYTESTRING))
    {
      binding->type = MORVEK_SQLITE_COLUMN_TYPE_BLOB;
      binding->data = g_variant_get_fixed_array (inner, &binding->size, 1);
      return TRUE;
    }
  if (g_variant_is_of_type (inner, G_VARIANT_TYPE_UNIT))
    return TRUE;
  if (g_variant_is_of_type (inner, G_VARIANT_TYPE_UINT64))
    return morvek_sqlite_binding_from_unsigned (stmt, index, "t", g_variant_get_uint64 (inner), binding, error);
  if (morvek_sqlite_binding_from_basic_variant (inner, binding))
    return TRUE;

  morvek_sqlite_report_type (stmt, index, g_variant_get_type_string (inner), error);
  return FALSE;
}

/* A GValue's binding: integers of every width, booleans, enums and flags
 * as integers; floats; strings; GBytes; GVariants by their own rules; an
 * unset GValue, or a NULL string, bytes or variant, as NULL. */
static gboolean
morvek_sqlite_binding_from_value (sqlite3_stmt *stmt, int index, const GValue *value, Binding *binding, GError **error)
{
  memset (binding, 0, sizeof *binding);
  binding->type = MORVEK_SQLITE_COLUMN_TYPE_NULL;
  if (value == NULL || G_VALUE_TYPE (value) == G_TYPE_INVALID)
    return TRUE;

  switch (G_TYPE_FUNDAMENTAL (G_VALUE_TYPE (value)))
    {
    case G_TYPE_BOOLEAN:
      morvek_sqlite_binding_set_int64 (binding, g_value_get_boolean (value) ? 1 : 0);
      return TRUE;
    case G_TYPE_CHAR:
      morvek_sqlite_binding_set_int64 (binding, g_value_get_schar (value));
      return TRUE;
    case G_TYPE_UCHAR:
      morvek_sqlite_binding_set_int64 (binding, g_value_get_uchar (value));
      return TRUE;
    case G_TYPE_INT:
      morvek_sqlite_binding_set_int64 (binding, g_value_get_int (value));
      return TRUE;
    case G_TYPE_UINT:
      morvek_sqlite_binding_set_int64 (binding, g_value_get_uint (value));
      return TRUE;
    case G_TYPE_LONG:
      morvek_sqlite_binding_set_int64 (binding, g_value_get_long (value));
      return TRUE;
    case G_TYPE_ULONG:
      return morvek_sqlite_binding_from_unsigned (stmt, index, "gulong", g_value_get_ulong (value), binding, error);
    case G_TYPE_INT64:
      morvek_sqlite_binding_set_int64 (binding, g_value_get_int64 (value));
      return TRUE;
    case G_TYPE_UINT64:
      return morvek_sqlite_binding_from_unsigned (stmt, index, "guint64", g_value_get_uint64 (value), binding, error);
    case G_TYPE_ENUM:
      morvek_sqlite_binding_set_int64 (binding, g_value_get_enum (value));
      return TRUE;
    case G_TYPE_FLAGS:
      morvek_sqlite_binding_set_int64 (binding, g_value_get_flags (value));
      return TRUE;
    case G_TYPE_FLOAT:
      binding->type = MORVEK_SQLITE_COLUMN_TYPE_FLOAT;
      binding->double_value = g_value_get_float (value);
      return TRUE;
    case G_TYPE_DOUBLE:
      binding->type = MORVEK_SQLITE_COLUMN_TYPE_FLOAT;
      binding->double_value = g_value_get_double (value);
      return TRUE;
    case G_TYPE_STRING:
      if (g_value_get_string (value) == NULL)
        return TRUE;
      binding->type = MORVEK_SQLITE_COLUMN_TYPE_TEXT;
      binding->data = g_value_get_string (value);
      binding->size = strlen (g_value_get_string (value));
      return TRUE;
    case G_TYPE_VARIANT:
      return morvek_sqlite_binding_from_variant (stmt, index, g_value_get_variant (value), binding, error);
    default:
      break;
    }

  if (G_VALUE_HOLDS (value, G_TYPE_BYTES))
    {
      GBytes *bytes = static_cast<GBytes *> (g_value_get_boxed (value));
      if (bytes == NULL)
        return TRUE;
      binding->type = MORVEK_SQLITE_COLUMN_TYPE_BLOB;
      binding->data = g_bytes_get_data (bytes, &binding->size);
      return TRUE;
    }

  morvek_sqlite_report_type (stmt, index, G_VALUE_TYPE_NAME (value), error);
  return FALSE;
}

static int
morvek_sqlite_binding_apply (const Binding *binding, sqlite3_stmt *stmt, int index)
{
  switch (binding->type)
    {
    case MORVEK_SQLITE_COLUMN_TYPE_INTEGER:
      return sqlite3_bind_int64 (stmt, index, binding->int64_value);
    case MORVEK_SQLITE_COLUMN_TYPE_FLOAT:
      return sqlite3_bind_double (stmt, index, binding->double_value);
    case MORVEK_SQLITE_COLUMN_TYPE_TEXT:
      return sqlite3_bind_text64 (stmt, index, static_cast<const char *> (binding->data), binding->size,
                                  SQLITE_TRANSIENT, SQLITE_UTF8);
    case MORVEK_SQLITE_COLUMN_TYPE_BLOB:
      /* A zero-length blob, never NULL, as the core binds an empty GBytes. */
      if (binding->size == 0)
        return sqlite3_bind_zeroblob (stmt, index, 0);
      return sqlite3_bind_blob64 (stmt, index, binding->data, binding->size, SQLITE_TRANSIENT);
    default:
      return sqlite3_bind_null (stmt, index);
    }
}

/* The tuple's children in parameter order: exactly one per parameter. */
static gboolean
morvek_sqlite_collect_positional (sqlite3_stmt *stmt, GVariant *params, Binding *bindings, GError **error)
{
  int n_parameters = sqlite3_bind_parameter_count (stmt);
  gsize n_values = params != NULL ? g_variant_n_children (params) : 0;

  if (n_values != (gsize) n_parameters)
    {
      _morvek_sqlite_set_error (error, SQLITE_RANGE, "%" G_GSIZE_FORMAT " values for a statement of %d parameters",
                                n_values, n_parameters);
      return FALSE;
    }

  for (int i = 0; i < n_parameters; i++)
    {
      g_autoptr (GVariant) child = g_variant_get_child_value (params, (gsize) i);
      if (!morvek_sqlite_binding_from_variant (stmt, i + 1, child, &bindings[i], error))
        return FALSE;
    }
  return TRUE;
}

/* The parameter @key names: as written when it has its prefix, else the
 * first of ":key", "@key" and "$key" the statement has; 0 for none. */
static int
morvek_sqlite_named_parameter_index (sqlite3_stmt *stmt, const gchar *key)
{
  if (key[0] == ':' || key[0] == '@' || key[0] == '$' || key[0] == '?')
    return sqlite3_bind_parameter_index (stmt, key);

  static const char *const prefixes[] = { ":", "@", "$" };

  for (const char *prefix : prefixes)
    {
      g_autofree gchar *name = g_strconcat (prefix, key, NULL);
      int index = sqlite3_bind_parameter_index (stmt, name);
      if (index > 0)
        return index;
    }
  return 0;
}

/* The dictionary's values by name: each name once, every parameter named. */
static gboolean
morvek_sqlite_collect_named (sqlite3_stmt *stmt, GVariant *params, Binding *bindings, gboolean *given, GError **error)
{
  GVariantIter iter;
  const gchar *key;
  GVariant *child;

  g_variant_iter_init (&iter, params);
  while (g_variant_iter_loop (&iter, "{&sv}", &key, &child))
    {
      int index = morvek_sqlite_named_parameter_index (stmt, key);
      if (index == 0)
        {
          _morvek_sqlite_set_error (error, SQLITE_RANGE, "no parameter is named '%s'", key);
          /* g_variant_iter_loop frees what it gave only when it goes on. */
          g_variant_unref (child);
          return FALSE;
        }
      if (given[index - 1])
        {
          g_autofree gchar *parameter = morvek_sqlite_describe_parameter (stmt, index);
          _morvek_sqlite_set_error (error, SQLITE_RANGE, "%s is given twice", parameter);
          g_variant_unref (child);
          return FALSE;
        }
      given[index - 1] = TRUE;
      if (!morvek_sqlite_binding_from_variant (stmt, index, child, &bindings[index - 1], error))
        {
          g_variant_unref (child);
          return FALSE;
        }
    }

  for (int i = 0; i < sqlite3_bind_parameter_count (stmt); i++)
    if (!given[i])
      {
        g_autofree gchar *parameter = morvek_sqlite_describe_parameter (stmt, i + 1);
        _morvek_sqlite_set_error (error, SQLITE_RANGE, "%s has no value", parameter);
        return FALSE;
      }
  return TRUE;
}

/* Binds every checked value; a refusal by SQLite clears every binding so
 * that no part of the set stays bound. A running statement refuses its
 * first value, so nothing of the set is bound, and keeps its bindings:
 * SQLite frees the values it clears, and the current row may still point
 * into them. */
static gboolean
morvek_sqlite_apply_bindings (
  MorvekSqliteDatabase *db, sqlite3_stmt *stmt, const Binding *bindings, int n_bindings, GError **error)
{
  for (int i = 0; i < n_bindings; i++)
    {
      int rc = morvek_sqlite_binding_apply (&bindings[i], stmt, i + 1);
      if (rc != SQLITE_OK)
        {
          _morvek_sqlite_report_bind_refused (db, rc, error);
          if (!sqlite3_stmt_busy (stmt))
            sqlite3_clear_bindings (stmt);
          return FALSE;
        }
    }
  return TRUE;
}

/* A refused bind does not always set the connection's message (too big a
 * value leaves "not an error"): SQLite's text for the code says it. The
 * code a bind returns is already its whole code; the connection's, which
 * a call on another thread may have replaced since, is not read. */
void
_morvek_sqlite_report_bind_refused (MorvekSqliteDatabase *db, int rc, GError **error)
{
  (void) db;
  g_propagate_error (error, morvek_sqlite_sqlite_error (rc, sqlite3_errstr (rc)));
}

void
_morvek_sqlite_set_error (GError **error, gint code, const gchar *format, ...)
{
  va_list args;

  if (error == NULL)
    return;
  va_start (args, format);
  g_autofree gchar *message = g_strdup_vprintf (format, args);
  va_end (args);
  g_propagate_error (error, morvek_sqlite_sqlite_error (code, message));
}

gboolean
_morvek_sqlite_bind_params (MorvekSqliteDatabase *db, sqlite3_stmt *stmt, GVariant *params, GError **error)
{
  gboolean named = params != NULL && g_variant_is_of_type (params, G_VARIANT_TYPE_VARDICT);

  if (params != NULL && !named && !g_variant_is_of_type (params, G_VARIANT_TYPE_TUPLE))
    {
      _morvek_sqlite_set_error (error, SQLITE_MISMATCH, "parameters are a tuple or an a{sv}, not a value of type '%s'",
                                g_variant_get_type_string (params));
      return FALSE;
    }

  int n_parameters = sqlite3_bind_parameter_count (stmt);
  g_autofree Binding *bindings = g_new0 (Binding, MAX (n_parameters, 1));
  g_autofree gboolean *given = g_new0 (gboolean, MAX (n_parameters, 1));
  gboolean collected = named ? morvek_sqlite_collect_named (stmt, params, bindings, given, error)
                             : morvek_sqlite_collect_positional (stmt, params, bindings, error);

  return collected && morvek_sqlite_apply_bindings (db, stmt, bindings, n_parameters, error);
}

void
_morvek_sqlite_cell_to_value (const MorvekSqliteCell *cell, GValue *value)
{
  switch (cell->type)
    {
    case MORVEK_SQLITE_COLUMN_TYPE_INTEGER:
      g_value_init (value, G_TYPE_INT64);
      g_value_set_int64 (value, cell->int64_value);
      break;
    case MORVEK_SQLITE_COLUMN_TYPE_FLOAT:
      g_value_init (value, G_TYPE_DOUBLE);
      g_value_set_double (value, cell->double_value);
      break;
    case MORVEK_SQLITE_COLUMN_TYPE_TEXT:
      g_value_init (value, G_TYPE_STRING);
      g_value_set_string (value, cell->text);
      break;
    case MORVEK_SQLITE_COLUMN_TYPE_BLOB:
      g_value_init (value, G_TYPE_BYTES);
      /* A batch's blob is shared with the batch; a statement's is copied,
       * since the row it lives in moves on. */
      if (cell->owner != NULL)
        g_value_take_boxed (value, g_bytes_new_with_free_func (cell->blob, cell->blob_size, g_object_unref,
                                                               g_object_ref (cell->owner)));
      else
        g_value_take_boxed (value, g_bytes_new (cell->blob, cell->blob_size));
      break;
    default:
      g_value_init (value, G_TYPE_VARIANT);
      break;
    }
}

/**
 * morvek_sqlite_statement_bind_value:
 * @self: a #MorvekSqliteStatement
 * @index: the parameter number, from 1
 * @value: (nullable): the value, or %NULL for SQL NULL
 * @error: return location for a #GError, or %NULL
 *
 * Binds @value by its type: booleans, integers of every width, enums and
 * flags as an integer; floats and doubles as a real; a string as text;
 * #GBytes as a blob; a #GVariant by the rules of
 * morvek_sqlite_statement_bind_values(); an unset value, or a %NULL
 * string, #GBytes or #GVariant, as NULL. Any other type, or an unsigned
 * value above %G_MAXINT64, fails with %SQLITE_MISMATCH, naming the
 * parameter and the type, and binds nothing. A statement at its end is
 * reset first: the new value starts a new run.
 */
void
morvek_sqlite_statement_bind_value (MorvekSqliteStatement *self, gint index, const GValue *value, GError **error)
{
  g_return_if_fail (self != NULL);

  sqlite3_stmt *stmt = _morvek_sqlite_statement_require_handle (self, error);
  if (stmt == NULL)
    return;
  _morvek_sqlite_marked (stmt, [=] {
    Binding binding;
    if (!morvek_sqlite_binding_from_value (stmt, index, value, &binding, error))
      return;

    _morvek_sqlite_statement_ready_to_bind (self);
    int rc = morvek_sqlite_binding_apply (&binding, stmt, index);
    if (rc != SQLITE_OK)
      _morvek_sqlite_report_bind_refused (_morvek_sqlite_statement_get_owner (self), rc, error);
  });
}

/**
 * morvek_sqlite_statement_bind_values:
 * @self: a #MorvekSqliteStatement
 * @params: (nullable): a tuple, binding its values from parameter 1 on, or
 *   an `a{sv}` binding by name (with or without the ":", "@" or "$"); %NULL
 *   for a statement without parameters. A floating reference is consumed.
 * @error: return location for a #GError, or %NULL
 *
 * Binds every parameter in one call. Booleans and integer types bind as
 * integers, "d" as a real, strings as text, "ay" as a blob, "()" and a
 * maybe that is Nothing as NULL; variants and maybes are looked through.
 *
 * Every value is checked before any is bound: another type, or a "t" above
 * %G_MAXINT64, fails with %SQLITE_MISMATCH; too many or too few values, an
 * unknown name or a parameter named twice with %SQLITE_RANGE. The message
 * names the parameter and the type, and nothing is bound. Should SQLite
 * itself refuse a value, every binding is cleared; a running statement,
 * one stepped and neither reset nor run to its end, fails with
 * %SQLITE_MISUSE and keeps its bindings, as a bind does. A statement at
 * its end is reset first: the new values start a new run.
 *
 * ```c
 * // By position, from parameter 1:
 * morvek_sqlite_statement_bind_values (insert, g_variant_new ("(sd)", "apple", 0.5), &error);
 * // By name, with or without the prefix:
 * morvek_sqlite_statement_bind_values (update, g_variant_new_parsed ("{'price': <0.75>, 'name': <'apple'>}"), &error);
 * ```
 */
void
morvek_sqlite_statement_bind_values (MorvekSqliteStatement *self, GVariant *params, GError **error)
{
  g_return_if_fail (self != NULL);

  g_autoptr (GVariant) owned = params != NULL ? g_variant_ref_sink (params) : NULL;
  sqlite3_stmt *stmt = _morvek_sqlite_statement_require_handle (self, error);
  if (stmt == NULL)
    return;
  _morvek_sqlite_marked (stmt, [=] {
    _morvek_sqlite_statement_ready_to_bind (self);
    _morvek_sqlite_bind_params (_morvek_sqlite_statement_get_owner (self), stmt, owned, error);
  });
}

/**
 * morvek_sqlite_statement_column_value:
 * @self: a #MorvekSqliteStatement
 * @index: the column number, from 0
 * @value: (out caller-allocates): an unset #GValue to receive the value
 * @error: return location for a #GError, or %NULL
 *
 * Sets @value to the current row's value in its own type: `gint64`,
 * `gdouble`, a string, a copy as #GBytes, or for SQL NULL a #GVariant
 * holding %NULL. A column out of range fails with %SQLITE_RANGE, a
 * statement without a current row with %SQLITE_MISUSE; @value then stays
 * unset.
 */
void
morvek_sqlite_statement_column_value (MorvekSqliteStatement *self, gint index, GValue *value, GError **error)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (value != NULL);

  sqlite3_stmt *stmt = _morvek_sqlite_statement_require_handle (self, error);
  if (stmt == NULL)
    return;
  _morvek_sqlite_marked (stmt, [=] {
    int n_columns = sqlite3_column_count (stmt);
    if (index < 0 || index >= n_columns)
      {
        _morvek_sqlite_set_error (error, SQLITE_RANGE, "column %d is out of range: there are %d columns", index,
                                  n_columns);
        return;
      }
    if (sqlite3_data_count (stmt) == 0)
      {
        _morvek_sqlite_set_error (error, SQLITE_MISUSE, "no row is current");
        return;
      }

    MorvekSqliteCell cell;
    memset (&cell, 0, sizeof cell);
    cell.type = (MorvekSqliteColumnType) (sqlite3_column_type (stmt, index) - 1);
    cell.int64_value = sqlite3_column_int64 (stmt, index);
    cell.double_value = sqlite3_column_double (stmt, index);
    if (cell.type == MORVEK_SQLITE_COLUMN_TYPE_TEXT)
      cell.text = (const gchar *) sqlite3_column_text (stmt, index);
    if (cell.type == MORVEK_SQLITE_COLUMN_TYPE_BLOB)
      {
        cell.blob = static_cast<const guint8 *> (sqlite3_column_blob (stmt, index));
        cell.blob_size = (gsize) sqlite3_column_bytes (stmt, index);
      }
    _morvek_sqlite_cell_to_value (&cell, value);
  });
}
