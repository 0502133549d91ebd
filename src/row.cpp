/* row.cpp: the result-row class MorvekSqliteRow, a light view of one row
 * of a MorvekSqliteRowBatch. The batch and its rows call each other, and
 * that stays: a batch makes its rows (morvek_sqlite_row_batch_get_row()
 * and the statement's current row), and a row reads its cells from the
 * batch it keeps. */

#include "morvek-sqlite-row-batch-private.h"
#include "morvek-sqlite-values-private.h"

#include <string.h>

struct _MorvekSqliteRowPrivate {
  MorvekSqliteRowBatch *batch;
  guint index;
};

static gpointer morvek_sqlite_row_parent_class = NULL;
static gint MorvekSqliteRow_private_offset;
static gsize morvek_sqlite_row_type_id__once = 0;

/* Reads cell @column of the row, or fails with error 25. */
static gboolean
morvek_sqlite_row_read (MorvekSqliteRow *self, guint column, MorvekSqliteCell *cell, GError **error)
{
  MorvekSqliteRowPrivate *priv = self->priv;

  memset (cell, 0, sizeof *cell);
  cell->type = MORVEK_SQLITE_COLUMN_TYPE_NULL;
  if (!_morvek_sqlite_row_batch_check_column (priv->batch, column, error))
    return FALSE;
  _morvek_sqlite_row_batch_read_cell (priv->batch, column, priv->index, cell);
  return TRUE;
}

static void
morvek_sqlite_row_finalize (GObject *object)
{
  g_clear_object (&MORVEK_SQLITE_ROW (object)->priv->batch);

  G_OBJECT_CLASS (morvek_sqlite_row_parent_class)->finalize (object);
}

static void
morvek_sqlite_row_class_init (gpointer klass, gpointer class_data)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  (void) class_data;
  morvek_sqlite_row_parent_class = g_type_class_peek_parent (klass);
  g_type_class_adjust_private_offset (klass, &MorvekSqliteRow_private_offset);

  object_class->finalize = morvek_sqlite_row_finalize;
}

static void
morvek_sqlite_row_instance_init (GTypeInstance *instance, gpointer klass)
{
  MorvekSqliteRow *self = (MorvekSqliteRow *) instance;

  (void) klass;
  self->priv = (MorvekSqliteRowPrivate *) G_STRUCT_MEMBER_P (self, MorvekSqliteRow_private_offset);
}

static GType
morvek_sqlite_row_get_type_once (void)
{
  static const GTypeInfo info = {
    sizeof (MorvekSqliteRowClass),
    NULL, /* base_init */
    NULL, /* base_finalize */
    morvek_sqlite_row_class_init,
    NULL, /* class_finalize */
    NULL, /* class_data */
    sizeof (MorvekSqliteRow),
    0, /* n_preallocs */
    morvek_sqlite_row_instance_init,
    NULL, /* value_table */
  };
  GType type_id = g_type_register_static (G_TYPE_OBJECT, "MorvekSqliteRow", &info, (GTypeFlags) 0);

  MorvekSqliteRow_private_offset = g_type_add_instance_private (type_id, sizeof (MorvekSqliteRowPrivate));
  return type_id;
}

MorvekSqliteRow *
_morvek_sqlite_row_new (MorvekSqliteRowBatch *batch, guint index)
{
  auto *self = static_cast<MorvekSqliteRow *> (g_object_new (MORVEK_SQLITE_TYPE_ROW, NULL));

  self->priv->batch = static_cast<MorvekSqliteRowBatch *> (g_object_ref (batch));
  self->priv->index = index;
  return self;
}

/**
 * morvek_sqlite_row_get_type:
 *
 * Registers #MorvekSqliteRow on the first call.
 *
 * Returns: the #GType of #MorvekSqliteRow
 */
GType
morvek_sqlite_row_get_type (void)
{
  return morvek_sqlite_type_id_once (&morvek_sqlite_row_type_id__once, morvek_sqlite_row_get_type_once);
}

/**
 * morvek_sqlite_row_get_n_columns:
 * @self: a #MorvekSqliteRow
 *
 * Gives the number of columns of the row, the same for every row of one
 * result.
 *
 * Returns: the number of columns
 */
guint
morvek_sqlite_row_get_n_columns (MorvekSqliteRow *self)
{
  g_return_val_if_fail (self != NULL, 0);

  return morvek_sqlite_row_batch_get_n_columns (self->priv->batch);
}

/**
 * morvek_sqlite_row_get_column_name:
 * @self: a #MorvekSqliteRow
 * @column: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Gives the name of one of the row's columns, as the query named it.
 *
 * Returns: (transfer none): the column's name (its alias where the query
 *   gives one), shared by the rows of the result; %NULL with @error set
 *   for a column out of range
 */
const gchar *
morvek_sqlite_row_get_column_name (MorvekSqliteRow *self, guint column, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  if (!_morvek_sqlite_row_batch_check_column (self->priv->batch, column, error))
    return NULL;
  return _morvek_sqlite_row_batch_column_name (self->priv->batch, column);
}

/**
 * morvek_sqlite_row_get_column_index:
 * @self: a #MorvekSqliteRow
 * @name: a column name, compared exactly
 *
 * Looks up a column of the row by name, for the typed getters.
 *
 * ```c
 * g_autoptr (MorvekSqliteRow) row =
 *   morvek_sqlite_database_query_row (db, "SELECT name, price FROM fruit", NULL, &error);
 * gint price = morvek_sqlite_row_get_column_index (row, "price");
 * gdouble value = morvek_sqlite_row_get_double (row, price, &error);
 * ```
 *
 * Returns: the number of the first column called @name, or -1 when there
 *   is none
 */
gint
morvek_sqlite_row_get_column_index (MorvekSqliteRow *self, const gchar *name)
{
  g_return_val_if_fail (self != NULL, -1);
  g_return_val_if_fail (name != NULL, -1);

  const gchar *const *names = morvek_sqlite_row_batch_get_column_names (self->priv->batch);
  for (gint i = 0; names[i] != NULL; i++)
    if (strcmp (names[i], name) == 0)
      return i;
  return -1;
}

/**
 * morvek_sqlite_row_get_column_type:
 * @self: a #MorvekSqliteRow
 * @column: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Tells the storage class of one of the row's values, as SQLite stored it:
 * a row is read once and never converts its values.
 *
 * Returns: the storage class of the value; %MORVEK_SQLITE_COLUMN_TYPE_NULL
 *   with @error set for a column out of range
 */
MorvekSqliteColumnType
morvek_sqlite_row_get_column_type (MorvekSqliteRow *self, guint column, GError **error)
{
  g_return_val_if_fail (self != NULL, MORVEK_SQLITE_COLUMN_TYPE_NULL);

  MorvekSqliteCell cell;
  morvek_sqlite_row_read (self, column, &cell, error);
  return cell.type;
}

/**
 * morvek_sqlite_row_get_int64:
 * @self: a #MorvekSqliteRow
 * @column: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Reads one of the row's values as a 64-bit integer. An integer reads as
 * it is and a real as SQLite converts it; a text, a blob and NULL read as
 * 0, without an error.
 *
 * Returns: an integer's value, a real's as SQLite converts it, else 0; 0
 *   with @error set for a column out of range
 */
gint64
morvek_sqlite_row_get_int64 (MorvekSqliteRow *self, guint column, GError **error)
{
  g_return_val_if_fail (self != NULL, 0);

  MorvekSqliteCell cell;
  morvek_sqlite_row_read (self, column, &cell, error);
  return cell.int64_value;
}

/**
 * morvek_sqlite_row_get_double:
 * @self: a #MorvekSqliteRow
 * @column: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Reads one of the row's values as a double. A real reads as it is and an
 * integer is converted; a text, a blob and NULL read as 0.0, without an
 * error.
 *
 * Returns: a real's value, an integer's as a double, else 0; 0 with @error
 *   set for a column out of range
 */
gdouble
morvek_sqlite_row_get_double (MorvekSqliteRow *self, guint column, GError **error)
{
  g_return_val_if_fail (self != NULL, 0.0);

  MorvekSqliteCell cell;
  morvek_sqlite_row_read (self, column, &cell, error);
  return cell.double_value;
}

/**
 * morvek_sqlite_row_get_text:
 * @self: a #MorvekSqliteRow
 * @column: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Reads one of the row's text values without a copy. Only a text value
 * reads as text: a number, a blob and NULL give %NULL, without an error
 * (morvek_sqlite_row_get_value() gives any value in its own type).
 *
 * Returns: (transfer none) (nullable): a text value up to its first NUL,
 *   valid while @self is; %NULL for any other value, and with @error set
 *   for a column out of range
 */
const gchar *
morvek_sqlite_row_get_text (MorvekSqliteRow *self, guint column, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  MorvekSqliteCell cell;
  morvek_sqlite_row_read (self, column, &cell, error);
  return cell.text;
}

/**
 * morvek_sqlite_row_get_blob:
 * @self: a #MorvekSqliteRow
 * @column: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Gives a blob value's bytes without a copy; any other value gives an
 * empty #GBytes.
 *
 * Returns: (transfer full): a new #GBytes, or %NULL with @error set
 */
GBytes *
morvek_sqlite_row_get_blob (MorvekSqliteRow *self, guint column, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  MorvekSqliteCell cell;
  if (!morvek_sqlite_row_read (self, column, &cell, error))
    return NULL;
  return g_bytes_new_with_free_func (cell.blob, cell.blob_size, g_object_unref, g_object_ref (cell.owner));
}

/**
 * morvek_sqlite_row_get_value:
 * @self: a #MorvekSqliteRow
 * @column: the column number, from 0
 * @value: (out caller-allocates): an unset #GValue to receive the value
 * @error: return location for a #GError, or %NULL
 *
 * Sets @value to the value in its own type: `gint64`, `gdouble`, a string,
 * #GBytes, or for SQL NULL a #GVariant holding %NULL. A column out of range
 * fails with %SQLITE_RANGE and leaves @value unset.
 */
void
morvek_sqlite_row_get_value (MorvekSqliteRow *self, guint column, GValue *value, GError **error)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (value != NULL);

  MorvekSqliteCell cell;
  if (morvek_sqlite_row_read (self, column, &cell, error))
    _morvek_sqlite_cell_to_value (&cell, value);
}
