/* row-batch-views.cpp: what a batch lends of its columns: the arrays of
 * each storage class, the views built from them on first request, and
 * one cell at a time for rows and list models. */

#include "morvek-sqlite-row-batch-storage-private.h"

/* The view kept in @slot, built by @build on the first request. Threads
 * that ask at once may each build one: the first stored is kept, the
 * others are freed, and every caller gets the kept one. */
template <typename T, typename Build>
static const T *
morvek_sqlite_lazy_view (gpointer *slot, Build build)
{
  gpointer view = g_atomic_pointer_get (slot);
  if (G_LIKELY (view != NULL))
    return static_cast<const T *> (view);

  gpointer built = build ();
  if (!g_atomic_pointer_compare_and_exchange (slot, nullptr, built))
    {
      _morvek_sqlite_column_memory_free (built);
      built = g_atomic_pointer_get (slot);
    }
  return static_cast<const T *> (built);
}

/* Every array a column lacks reads from here: n_rows + 1 zero words serve
 * as integers, reals, NULL pointers and blob offsets alike. */
static const void *
morvek_sqlite_row_batch_zeros (MorvekSqliteRowBatchPrivate *priv)
{
  return morvek_sqlite_lazy_view<void> (&priv->zeros, [priv] {
    return _morvek_sqlite_column_memory_new0 (((gsize) priv->n_rows + 1) * MAX (sizeof (gint64), sizeof (gpointer)));
  });
}

/* One element per row (and one more, zero), computed by @cell. */
template <typename T, typename Cell>
static gpointer
morvek_sqlite_batch_column_build_view (guint n_rows, Cell cell)
{
  auto *view = static_cast<T *> (_morvek_sqlite_column_memory_new0 (((gsize) n_rows + 1) * sizeof (T)));

  for (guint row = 0; row < n_rows; row++)
    view[row] = cell (row);
  return view;
}

/* A numeric view of @column: its number words themselves when they all
 * hold @own values, else the view in @slot that @convert makes cell by
 * cell. */
template <typename T, typename Convert>
static const T *
morvek_sqlite_row_batch_numbers (MorvekSqliteRowBatchPrivate *priv,
                                 MorvekSqliteBatchColumn *column,
                                 MorvekSqliteNumberBits own,
                                 gpointer *slot,
                                 Convert convert)
{
  if (column->numbers == NULL)
    return static_cast<const T *> (morvek_sqlite_row_batch_zeros (priv));
  if (column->number_bits == own)
    return reinterpret_cast<const T *> (column->numbers);
  return morvek_sqlite_lazy_view<T> (slot, [priv, column, convert] {
    return morvek_sqlite_batch_column_build_view<T> (priv->n_rows,
                                                     [column, convert] (guint row) { return convert (column, row); });
  });
}

static const gint64 *
morvek_sqlite_row_batch_ints (MorvekSqliteRowBatchPrivate *priv, MorvekSqliteBatchColumn *column)
{
  return morvek_sqlite_row_batch_numbers<gint64> (priv, column, MORVEK_SQLITE_NUMBER_BITS_INTS, &column->ints,
                                                  morvek_sqlite_batch_column_int64);
}

static const gdouble *
morvek_sqlite_row_batch_doubles (MorvekSqliteRowBatchPrivate *priv, MorvekSqliteBatchColumn *column)
{
  return morvek_sqlite_row_batch_numbers<gdouble> (priv, column, MORVEK_SQLITE_NUMBER_BITS_DOUBLES, &column->doubles,
                                                   morvek_sqlite_batch_column_double);
}

/* NULL-terminated, like every other text array of GLib. */
static const gchar *const *
morvek_sqlite_row_batch_texts (MorvekSqliteRowBatchPrivate *priv, MorvekSqliteBatchColumn *column)
{
  if (column->text_offsets == NULL)
    return static_cast<const gchar *const *> (morvek_sqlite_row_batch_zeros (priv));
  return morvek_sqlite_lazy_view<const gchar *> (&column->texts, [priv, column] {
    return morvek_sqlite_batch_column_build_view<const gchar *> (
      priv->n_rows, [column] (guint row) { return morvek_sqlite_batch_column_text (column, row); });
  });
}

/* The bytes of each text cell, its NULs inside included and the one that
 * ends it not; 0 for every other cell. */
static const gsize *
morvek_sqlite_row_batch_text_lengths (MorvekSqliteRowBatchPrivate *priv, MorvekSqliteBatchColumn *column)
{
  if (column->text_offsets == NULL)
    return static_cast<const gsize *> (morvek_sqlite_row_batch_zeros (priv));
  return morvek_sqlite_lazy_view<gsize> (&column->text_lengths, [priv, column] {
    return morvek_sqlite_batch_column_build_view<gsize> (priv->n_rows, [column] (guint row) {
      gsize start = morvek_sqlite_batch_column_text_offset (column, row);
      gsize end = morvek_sqlite_batch_column_text_offset (column, row + 1);
      return end > start ? end - start - 1 : 0;
    });
  });
}

static const guint8 *
morvek_sqlite_row_batch_nulls (MorvekSqliteRowBatchPrivate *priv, MorvekSqliteBatchColumn *column)
{
  return morvek_sqlite_lazy_view<guint8> (&column->nulls, [priv, column] {
    return morvek_sqlite_batch_column_build_view<guint8> (
      priv->n_rows, [column] (guint row) { return (guint8) (column->types[row] == MORVEK_SQLITE_COLUMN_TYPE_NULL); });
  });
}

/* ------------------------------------------------------------- accessors */

/* The batch whose columns @self reads: its storage for a slice, else
 * itself. Views are built there, for all of its rows, so that every slice
 * of it shares them. */
static MorvekSqliteRowBatchPrivate *
morvek_sqlite_row_batch_storage (MorvekSqliteRowBatch *self)
{
  return self->priv->storage != NULL ? self->priv->storage->priv : self->priv;
}

/* The storage classes of @column's cells in @self. */
static guint
morvek_sqlite_row_batch_classes (MorvekSqliteRowBatch *self, const MorvekSqliteBatchColumn *data, guint column)
{
  return self->priv->classes != NULL ? self->priv->classes[column] : data->classes;
}

static MorvekSqliteBatchColumn *
morvek_sqlite_row_batch_column (MorvekSqliteRowBatch *self, guint column, GError **error)
{
  if (!_morvek_sqlite_row_batch_check_column (self, column, error))
    return NULL;
  return &self->priv->columns[column];
}

/* The view @read gives of @column, or NULL with error 25 for a column out
 * of range. */
template <typename T, typename Read>
static const T *
morvek_sqlite_row_batch_read_view (MorvekSqliteRowBatch *self, guint column, guint *n_rows, GError **error, Read read)
{
  MorvekSqliteBatchColumn *data = morvek_sqlite_row_batch_column (self, column, error);
  if (data == NULL)
    return NULL;
  if (n_rows != NULL)
    *n_rows = self->priv->n_rows;
  return read (morvek_sqlite_row_batch_storage (self), data) + self->priv->first_row;
}

/* @array, or zeros for a column that has none. */
template <typename T>
static const T *
morvek_sqlite_row_batch_array_or_zeros (MorvekSqliteRowBatchPrivate *priv, const T *array)
{
  return array != NULL ? array : static_cast<const T *> (morvek_sqlite_row_batch_zeros (priv));
}

static void
morvek_sqlite_row_batch_set_no_rows (guint *n_rows)
{
  if (n_rows != NULL)
    *n_rows = 0;
}

void
_morvek_sqlite_row_batch_read_cell (MorvekSqliteRowBatch *self, guint column, guint row, MorvekSqliteCell *cell)
{
  const MorvekSqliteBatchColumn *data = &self->priv->columns[column];

  memset (cell, 0, sizeof *cell);
  cell->type = (MorvekSqliteColumnType) data->types[row];
  cell->owner = G_OBJECT (self);
  if (data->numbers != NULL)
    {
      cell->int64_value = morvek_sqlite_batch_column_int64 (data, row);
      cell->double_value = morvek_sqlite_batch_column_double (data, row);
    }
  cell->text = morvek_sqlite_batch_column_text (data, row);
  if (data->blob_offsets != NULL)
    {
      cell->blob = data->blob_data + data->blob_offsets[row];
      cell->blob_size = data->blob_offsets[row + 1] - data->blob_offsets[row];
    }
}

/**
 * morvek_sqlite_row_batch_get_column_type:
 * @self: a #MorvekSqliteRowBatch
 * @column: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Gives the storage class of the column's values that are not NULL, or
 * %MORVEK_SQLITE_COLUMN_TYPE_NULL when every value is NULL. In a mixed
 * column (morvek_sqlite_row_batch_get_column_is_mixed()) the classes
 * differ: read it through morvek_sqlite_row_batch_get_cell_types().
 *
 * Returns: the column's storage class; in a mixed column the lowest class
 *   present
 */
MorvekSqliteColumnType
morvek_sqlite_row_batch_get_column_type (MorvekSqliteRowBatch *self, guint column, GError **error)
{
  g_return_val_if_fail (self != NULL, MORVEK_SQLITE_COLUMN_TYPE_NULL);

  MorvekSqliteBatchColumn *data = morvek_sqlite_row_batch_column (self, column, error);
  if (data == NULL)
    return MORVEK_SQLITE_COLUMN_TYPE_NULL;

  guint classes = morvek_sqlite_row_batch_classes (self, data, column) & ~(1u << MORVEK_SQLITE_COLUMN_TYPE_NULL);
  if (classes == 0)
    return MORVEK_SQLITE_COLUMN_TYPE_NULL;
  return (MorvekSqliteColumnType) g_bit_nth_lsf (classes, -1);
}

/**
 * morvek_sqlite_row_batch_get_column_is_mixed:
 * @self: a #MorvekSqliteRowBatch
 * @column: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Tells whether a column holds values of more than one storage class, NULL
 * apart, as SQLite's loose typing allows (an integer in one row, a text in
 * the next). A column that is not mixed is read whole through the array
 * getter of its morvek_sqlite_row_batch_get_column_type(); a mixed one
 * through morvek_sqlite_row_batch_get_cell_types() and the getter of each
 * cell's class.
 *
 * Returns: whether the column's values that are not NULL have more than
 *   one storage class; %FALSE with @error set for a column out of range
 */
gboolean
morvek_sqlite_row_batch_get_column_is_mixed (MorvekSqliteRowBatch *self, guint column, GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);

  MorvekSqliteBatchColumn *data = morvek_sqlite_row_batch_column (self, column, error);
  if (data == NULL)
    return FALSE;

  guint classes = morvek_sqlite_row_batch_classes (self, data, column) & ~(1u << MORVEK_SQLITE_COLUMN_TYPE_NULL);
  return (classes & (classes - 1)) != 0;
}

/**
 * morvek_sqlite_row_batch_get_cell_types:
 * @self: a #MorvekSqliteRowBatch
 * @column: the column number, from 0
 * @n_rows: (out): the number of rows
 * @error: return location for a #GError, or %NULL
 *
 * Gives the storage class of every cell of a column, one byte per row, for
 * reading a mixed column (morvek_sqlite_row_batch_get_column_is_mixed()).
 * The array belongs to the batch and lives as long as it does.
 *
 * ```c
 * guint n_rows;
 * const guint8 *types = morvek_sqlite_row_batch_get_cell_types (batch, 0, &n_rows, &error);
 * for (guint i = 0; i < n_rows; i++)
 *   if (types[i] == MORVEK_SQLITE_COLUMN_TYPE_TEXT)
 *     n_texts++;
 * ```
 *
 * Returns: (array length=n_rows) (transfer none): the storage class of each
 *   cell, a #MorvekSqliteColumnType value per byte; %NULL with @error set
 *   for a column out of range
 */
const guint8 *
morvek_sqlite_row_batch_get_cell_types (MorvekSqliteRowBatch *self, guint column, guint *n_rows, GError **error)
{
  morvek_sqlite_row_batch_set_no_rows (n_rows);
  g_return_val_if_fail (self != NULL, NULL);

  return morvek_sqlite_row_batch_read_view<guint8> (
    self, column, n_rows, error, [] (MorvekSqliteRowBatchPrivate *priv, MorvekSqliteBatchColumn *data) {
      return morvek_sqlite_row_batch_array_or_zeros<guint8> (priv, data->types);
    });
}

/**
 * morvek_sqlite_row_batch_get_null_mask:
 * @self: a #MorvekSqliteRowBatch
 * @column: the column number, from 0
 * @n_rows: (out): the number of rows
 * @error: return location for a #GError, or %NULL
 *
 * Tells which cells of a column are SQL NULL, one byte per row. The value
 * arrays hold 0, 0.0 or %NULL at those rows; the mask tells a NULL from a
 * real 0. The array belongs to the batch and lives as long as it does.
 *
 * Returns: (array length=n_rows) (transfer none): 1 for each NULL cell, 0
 *   for each other; %NULL with @error set for a column out of range
 */
const guint8 *
morvek_sqlite_row_batch_get_null_mask (MorvekSqliteRowBatch *self, guint column, guint *n_rows, GError **error)
{
  morvek_sqlite_row_batch_set_no_rows (n_rows);
  g_return_val_if_fail (self != NULL, NULL);

  return morvek_sqlite_row_batch_read_view<guint8> (self, column, n_rows, error, morvek_sqlite_row_batch_nulls);
}

/**
 * morvek_sqlite_row_batch_get_int64_column:
 * @self: a #MorvekSqliteRowBatch
 * @column: the column number, from 0
 * @n_rows: (out): the number of rows
 * @error: return location for a #GError, or %NULL
 *
 * The column as integers: each integer cell's value, each real cell's
 * value as SQLite converts it, 0 for every other cell. JavaScript numbers
 * are exact only up to 2^53: read big values through
 * morvek_sqlite_row_batch_get_int64_column_bytes().
 *
 * Returns: (array length=n_rows) (transfer none): one integer per row,
 *   valid while @self is
 */
const gint64 *
morvek_sqlite_row_batch_get_int64_column (MorvekSqliteRowBatch *self, guint column, guint *n_rows, GError **error)
{
  morvek_sqlite_row_batch_set_no_rows (n_rows);
  g_return_val_if_fail (self != NULL, NULL);

  return morvek_sqlite_row_batch_read_view<gint64> (self, column, n_rows, error, morvek_sqlite_row_batch_ints);
}

/**
 * morvek_sqlite_row_batch_get_int64_column_bytes:
 * @self: a #MorvekSqliteRowBatch
 * @column: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * The array of morvek_sqlite_row_batch_get_int64_column() as bytes in the
 * machine's order, without a copy: in JavaScript
 * `new BigInt64Array(bytes.toArray().buffer)` reads every value exactly.
 *
 * Returns: (transfer full): a #GBytes of 8 bytes per row, or %NULL with
 *   @error set
 */
GBytes *
morvek_sqlite_row_batch_get_int64_column_bytes (MorvekSqliteRowBatch *self, guint column, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  guint n_rows = 0;
  const gint64 *values = morvek_sqlite_row_batch_get_int64_column (self, column, &n_rows, error);
  if (values == NULL)
    return NULL;
  return g_bytes_new_with_free_func (values, n_rows * sizeof (gint64), g_object_unref, g_object_ref (self));
}

/**
 * morvek_sqlite_row_batch_get_double_column:
 * @self: a #MorvekSqliteRowBatch
 * @column: the column number, from 0
 * @n_rows: (out): the number of rows
 * @error: return location for a #GError, or %NULL
 *
 * The column as reals: each real cell's value, each integer cell's value
 * as a double, 0 for every other cell.
 *
 * Returns: (array length=n_rows) (transfer none): one real per row, valid
 *   while @self is
 */
const gdouble *
morvek_sqlite_row_batch_get_double_column (MorvekSqliteRowBatch *self, guint column, guint *n_rows, GError **error)
{
  morvek_sqlite_row_batch_set_no_rows (n_rows);
  g_return_val_if_fail (self != NULL, NULL);

  return morvek_sqlite_row_batch_read_view<gdouble> (self, column, n_rows, error, morvek_sqlite_row_batch_doubles);
}

/**
 * morvek_sqlite_row_batch_get_text_column:
 * @self: a #MorvekSqliteRowBatch
 * @column: the column number, from 0
 * @n_rows: (out): the number of rows
 * @error: return location for a #GError, or %NULL
 *
 * The column as text: each text cell's UTF-8 up to its first NUL, %NULL
 * for every other cell (SQL NULL among them).
 *
 * Returns: (array length=n_rows) (transfer none): one string or %NULL per
 *   row, valid while @self is
 */
const gchar *const *
morvek_sqlite_row_batch_get_text_column (MorvekSqliteRowBatch *self, guint column, guint *n_rows, GError **error)
{
  morvek_sqlite_row_batch_set_no_rows (n_rows);
  g_return_val_if_fail (self != NULL, NULL);

  return morvek_sqlite_row_batch_read_view<const gchar *> (self, column, n_rows, error, morvek_sqlite_row_batch_texts);
}

/**
 * morvek_sqlite_row_batch_get_text_lengths:
 * @self: a #MorvekSqliteRowBatch
 * @column: the column number, from 0
 * @n_rows: (out): the number of rows
 * @error: return location for a #GError, or %NULL
 *
 * The length in bytes of each text cell of the column, 0 for every other
 * cell. A text that holds a NUL byte is longer than the string of
 * morvek_sqlite_row_batch_get_text_column(), which stops at the first
 * NUL; its bytes there go on for the whole length.
 *
 * Returns: (array length=n_rows) (transfer none): one length per row,
 *   valid while @self is
 */
const gsize *
morvek_sqlite_row_batch_get_text_lengths (MorvekSqliteRowBatch *self, guint column, guint *n_rows, GError **error)
{
  morvek_sqlite_row_batch_set_no_rows (n_rows);
  g_return_val_if_fail (self != NULL, NULL);

  return morvek_sqlite_row_batch_read_view<gsize> (self, column, n_rows, error, morvek_sqlite_row_batch_text_lengths);
}

/**
 * morvek_sqlite_row_batch_get_blob_column:
 * @self: a #MorvekSqliteRowBatch
 * @column: the column number, from 0
 * @size: (out): the number of bytes
 * @error: return location for a #GError, or %NULL
 *
 * The bytes of the column's blob cells, one after another; cell i is bytes
 * [offsets[i] - offsets[0], offsets[i + 1] - offsets[0]) of the offsets of
 * morvek_sqlite_row_batch_get_blob_offsets() (offsets[0] is 0 except in a
 * slice, morvek_sqlite_row_batch_get_slice()).
 *
 * Returns: (array length=size) (transfer none): the bytes, valid while
 *   @self is
 */
const guint8 *
morvek_sqlite_row_batch_get_blob_column (MorvekSqliteRowBatch *self, guint column, gsize *size, GError **error)
{
  if (size != NULL)
    *size = 0;
  g_return_val_if_fail (self != NULL, NULL);

  MorvekSqliteBatchColumn *data = morvek_sqlite_row_batch_column (self, column, error);
  if (data == NULL)
    return NULL;

  MorvekSqliteRowBatchPrivate *priv = self->priv;
  gsize start = 0, end = data->blob_size;
  if (data->blob_offsets != NULL)
    {
      start = data->blob_offsets[priv->first_row];
      end = data->blob_offsets[priv->first_row + priv->n_rows];
    }
  if (size != NULL)
    *size = end - start;
  if (data->blob_data == NULL)
    return static_cast<const guint8 *> (morvek_sqlite_row_batch_zeros (morvek_sqlite_row_batch_storage (self)));
  return data->blob_data + start;
}

/**
 * morvek_sqlite_row_batch_get_blob_offsets:
 * @self: a #MorvekSqliteRowBatch
 * @column: the column number, from 0
 * @n_offsets: (out): the number of rows plus one
 * @error: return location for a #GError, or %NULL
 *
 * Where each cell's bytes start in morvek_sqlite_row_batch_get_blob_column(),
 * and at the end where they stop. A cell that is not a blob spans no bytes.
 *
 * Returns: (array length=n_offsets) (transfer none): the offsets, valid
 *   while @self is
 */
const gsize *
morvek_sqlite_row_batch_get_blob_offsets (MorvekSqliteRowBatch *self, guint column, guint *n_offsets, GError **error)
{
  morvek_sqlite_row_batch_set_no_rows (n_offsets);
  g_return_val_if_fail (self != NULL, NULL);

  MorvekSqliteBatchColumn *data = morvek_sqlite_row_batch_column (self, column, error);
  if (data == NULL)
    return NULL;
  if (n_offsets != NULL)
    *n_offsets = self->priv->n_rows + 1;
  return morvek_sqlite_row_batch_array_or_zeros<gsize> (morvek_sqlite_row_batch_storage (self), data->blob_offsets)
         + self->priv->first_row;
}

/* ------------------------------------------ exported: text by its length */

/**
 * morvek_sqlite_row_batch_get_text_data:
 * @self: a #MorvekSqliteRowBatch
 * @column: the column number, from 0
 * @size: (out): the number of bytes
 * @error: return location for a #GError, or %NULL
 *
 * The bytes of the column's text cells, one after another, each followed
 * by a NUL of its own: cell i is bytes [offsets[i], offsets[i + 1] - 1) of
 * the offsets of morvek_sqlite_row_batch_get_text_offsets(), NUL bytes
 * inside the text included. The bytes are SQLite's, as they were stored:
 * a text written as something other than UTF-8 comes back as it is, for
 * the caller to check. A binding whose strings cannot hold a NUL, or
 * that fails on text that is not UTF-8, reads text through this and the
 * offsets rather than through morvek_sqlite_row_batch_get_text_column().
 *
 * Returns: (array length=size) (transfer none) (element-type guint8): the
 *   bytes, valid while @self is
 */
const guint8 *
morvek_sqlite_row_batch_get_text_data (MorvekSqliteRowBatch *self, guint column, gsize *size, GError **error)
{
  if (size != NULL)
    *size = 0;
  g_return_val_if_fail (self != NULL, NULL);

  MorvekSqliteBatchColumn *data = morvek_sqlite_row_batch_column (self, column, error);
  if (data == NULL)
    return NULL;

  static const guint8 empty[1] = { 0 };
  if (data->text_offsets == NULL || data->text_data == NULL)
    return empty;

  MorvekSqliteRowBatchPrivate *priv = self->priv;
  gsize start = morvek_sqlite_batch_column_text_offset (data, priv->first_row);
  gsize end = morvek_sqlite_batch_column_text_offset (data, priv->first_row + priv->n_rows);
  if (size != NULL)
    *size = end - start;
  return reinterpret_cast<const guint8 *> (data->text_data + start);
}

/**
 * morvek_sqlite_row_batch_get_text_offsets:
 * @self: a #MorvekSqliteRowBatch
 * @column: the column number, from 0
 * @n_offsets: (out): the number of offsets, one more than the rows
 * @error: return location for a #GError, or %NULL
 *
 * Where each cell of a column starts in the bytes of
 * morvek_sqlite_row_batch_get_text_data(), and at the end their size: a
 * text cell spans its text and one NUL after it, any other cell nothing.
 * The first offset is 0, in a slice as well.
 *
 * ```c
 * gsize size;
 * guint n_offsets;
 * const guint8 *data = morvek_sqlite_row_batch_get_text_data (batch, 0, &size, &error);
 * g_autofree gsize *offsets = morvek_sqlite_row_batch_get_text_offsets (batch, 0, &n_offsets, &error);
 * for (guint i = 0; i + 1 < n_offsets; i++)
 *   if (offsets[i + 1] > offsets[i])
 *     fwrite (data + offsets[i], 1, offsets[i + 1] - offsets[i] - 1, stdout);
 * ```
 *
 * Returns: (array length=n_offsets) (transfer full): a new array of the
 *   offsets; %NULL with @error set for a column out of range
 */
gsize *
morvek_sqlite_row_batch_get_text_offsets (MorvekSqliteRowBatch *self, guint column, guint *n_offsets, GError **error)
{
  morvek_sqlite_row_batch_set_no_rows (n_offsets);
  g_return_val_if_fail (self != NULL, NULL);

  MorvekSqliteBatchColumn *data = morvek_sqlite_row_batch_column (self, column, error);
  if (data == NULL)
    return NULL;

  MorvekSqliteRowBatchPrivate *priv = self->priv;
  gsize *offsets = g_new0 (gsize, (gsize) priv->n_rows + 1);
  if (data->text_offsets != NULL)
    {
      gsize start = morvek_sqlite_batch_column_text_offset (data, priv->first_row);
      for (guint row = 0; row <= priv->n_rows; row++)
        offsets[row] = morvek_sqlite_batch_column_text_offset (data, priv->first_row + row) - start;
    }
  if (n_offsets != NULL)
    *n_offsets = priv->n_rows + 1;
  return offsets;
}
