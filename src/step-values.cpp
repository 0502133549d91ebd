/* step-values.cpp: a step and the whole new row in one call, for the
 * bindings of scripting languages, where each call into the library costs
 * more than SQLite takes for a point lookup. */

#include "morvek-sqlite-basics-private.h"

namespace {

/* A row's values as morvek_sqlite_statement_step_values() hands them out:
 * freed with their array unless released. */
struct ValueArray {
  GValue *values = nullptr;
  guint n_values = 0;

  ~ValueArray ()
  {
    for (guint i = 0; i < n_values; i++)
      if (G_IS_VALUE (&values[i]))
        g_value_unset (&values[i]);
    g_free (values);
  }

  GValue *release ()
  {
    GValue *taken = values;
    values = nullptr;
    n_values = 0;
    return taken;
  }
};

} // namespace

/**
 * morvek_sqlite_statement_step_values:
 * @self: a #MorvekSqliteStatement
 * @n_values: (out): the number of values: the statement's column count, or
 *   0 when no row comes
 * @error: return location for a #GError, or %NULL
 *
 * Steps the statement as morvek_sqlite_statement_step() does and gives
 * every value of the new current row at once, each as
 * morvek_sqlite_statement_column_value() sets it: a `gint64`, a `gdouble`,
 * a string, a copy as #GBytes, or for SQL NULL a #GVariant holding %NULL.
 * The row stays current, so that its columns can still be read one by one.
 *
 * One call in place of a step and one read per column: from a binding
 * that pays for every call, a point lookup is a bind, this call and
 * morvek_sqlite_statement_reset().
 *
 * Returns: (array length=n_values) (transfer full) (nullable): the row's
 *   values, one per column, to be unset and freed with g_free(); %NULL
 *   without an error once the statement has run to its end, or with @error
 *   set as the step reports it
 */
GValue *
morvek_sqlite_statement_step_values (MorvekSqliteStatement *self, guint *n_values, GError **error)
{
  if (n_values != NULL)
    *n_values = 0;
  g_return_val_if_fail (self != NULL, NULL);
  g_return_val_if_fail (n_values != NULL, NULL);

  GError *step_error = NULL;
  MorvekSqliteStepResult result = morvek_sqlite_statement_step (self, &step_error);
  if (step_error != NULL)
    {
      g_propagate_error (error, step_error);
      return NULL;
    }
  if (result == MORVEK_SQLITE_STEP_RESULT_DONE)
    return NULL;

  ValueArray row;
  guint n_columns = (guint) morvek_sqlite_statement_get_column_count (self);
  row.values = g_new0 (GValue, MAX (n_columns, 1));
  row.n_values = n_columns;
  for (guint c = 0; c < n_columns; c++)
    {
      GError *read_error = NULL;
      morvek_sqlite_statement_column_value (self, (gint) c, &row.values[c], &read_error);
      if (read_error != NULL)
        {
          g_propagate_error (error, read_error);
          return NULL;
        }
    }
  *n_values = n_columns;
  return row.release ();
}
