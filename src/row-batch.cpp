/* row-batch.cpp: the column-major row class MorvekSqliteRowBatch: its
 * storage (morvek-sqlite-row-batch-storage-private.h), the columns a
 * caller adds, rows and slices. The column views are in
 * row-batch-views.cpp, the statement's fetch in statement-fetch.cpp and
 * the bulk path in row-batch-execute.cpp. */

#include "morvek-sqlite-row-batch-storage-private.h"

static gpointer morvek_sqlite_row_batch_parent_class = NULL;
static gint MorvekSqliteRowBatch_private_offset;
static gsize morvek_sqlite_row_batch_type_id__once = 0;

/* ---------------------------------------------------------- column names */

static void
morvek_sqlite_column_names_clear (gpointer data)
{
  g_strfreev (static_cast<MorvekSqliteColumnNames *> (data)->names);
}

static MorvekSqliteColumnNames *
morvek_sqlite_column_names_new (guint n_columns)
{
  auto *names = static_cast<MorvekSqliteColumnNames *> (g_atomic_rc_box_alloc0 (sizeof (MorvekSqliteColumnNames)));

  names->n_columns = n_columns;
  names->names = g_new0 (gchar *, n_columns + 1);
  return names;
}

static MorvekSqliteColumnNames *
morvek_sqlite_column_names_new_from_stmt (sqlite3_stmt *stmt)
{
  guint n_columns = (guint) sqlite3_column_count (stmt);
  MorvekSqliteColumnNames *names = morvek_sqlite_column_names_new (n_columns);

  for (guint i = 0; i < n_columns; i++)
    names->names[i] = g_strdup (sqlite3_column_name (stmt, (int) i));
  return names;
}

/* A schema change recompiles a statement, and its columns may change. */
static gboolean
morvek_sqlite_column_names_match (const MorvekSqliteColumnNames *names, sqlite3_stmt *stmt)
{
  if (names->n_columns != (guint) sqlite3_column_count (stmt))
    return FALSE;
  for (guint i = 0; i < names->n_columns; i++)
    if (g_strcmp0 (names->names[i], sqlite3_column_name (stmt, (int) i)) != 0)
      return FALSE;
  return TRUE;
}

MorvekSqliteColumnNames *
_morvek_sqlite_column_names_for (sqlite3_stmt *stmt, MorvekSqliteColumnNames **names_slot)
{
  if (names_slot == NULL)
    return morvek_sqlite_column_names_new_from_stmt (stmt);

  if (*names_slot == NULL || !morvek_sqlite_column_names_match (*names_slot, stmt))
    {
      g_clear_pointer (names_slot, _morvek_sqlite_column_names_unref);
      *names_slot = morvek_sqlite_column_names_new_from_stmt (stmt);
    }
  return static_cast<MorvekSqliteColumnNames *> (g_atomic_rc_box_acquire (*names_slot));
}

void
_morvek_sqlite_column_names_unref (MorvekSqliteColumnNames *names)
{
  g_atomic_rc_box_release_full (names, morvek_sqlite_column_names_clear);
}

/* --------------------------------------------------------------- storage */

static void
morvek_sqlite_batch_column_clear (MorvekSqliteBatchColumn *column)
{
  gpointer arrays[] = { column->types,        column->numbers,      column->text_offsets, column->text_data,
                        column->blob_offsets, column->blob_data,    column->ints,         column->doubles,
                        column->texts,        column->text_lengths, column->nulls };

  for (gpointer array : arrays)
    _morvek_sqlite_column_memory_free (array);
}

void
_morvek_sqlite_batch_column_widen_text_offsets (MorvekSqliteBatchColumn *column, guint capacity, guint n_set)
{
  auto *wide = static_cast<gsize *> (_morvek_sqlite_column_memory_new0 (((gsize) capacity + 1) * sizeof (gsize)));

  for (guint i = 0; i < n_set; i++)
    wide[i] = static_cast<const guint32 *> (column->text_offsets)[i];
  _morvek_sqlite_column_memory_free (column->text_offsets);
  column->text_offsets = wide;
  column->wide_text_offsets = TRUE;
}

/* Resizes an array of @size_of bytes per row, and @extra rows more, from
 * room for @old_capacity rows to room for @capacity. */
template <typename T>
static T *
morvek_sqlite_resize_rows (T *array, gsize size_of, guint old_capacity, guint capacity, guint extra)
{
  return static_cast<T *> (_morvek_sqlite_column_memory_resize (array, ((gsize) old_capacity + extra) * size_of,
                                                                ((gsize) capacity + extra) * size_of));
}

void
_morvek_sqlite_row_batch_reserve (MorvekSqliteRowBatchPrivate *priv, guint capacity)
{
  guint old_capacity = priv->capacity;

  for (guint c = 0; c < priv->n_columns; c++)
    {
      MorvekSqliteBatchColumn *column = &priv->columns[c];

      column->types = morvek_sqlite_resize_rows (column->types, 1, MAX (old_capacity, 1u), MAX (capacity, 1u), 0);
      if (column->numbers != NULL)
        column->numbers =
          morvek_sqlite_resize_rows (column->numbers, sizeof (gint64), MAX (old_capacity, 1u), MAX (capacity, 1u), 0);
      if (column->text_offsets != NULL)
        column->text_offsets = morvek_sqlite_resize_rows (column->text_offsets, morvek_sqlite_text_offset_size (column),
                                                          old_capacity, capacity, 1);
      if (column->blob_offsets != NULL)
        column->blob_offsets =
          morvek_sqlite_resize_rows (column->blob_offsets, sizeof (gsize), old_capacity, capacity, 1);
    }
  priv->capacity = capacity;
}

/* The text of a column is complete: it gives back the room it grew
 * beyond. */
static void
morvek_sqlite_batch_column_seal (MorvekSqliteBatchColumn *column)
{
  if (column->text_data != NULL && column->text_capacity > column->text_size)
    {
      column->text_data = static_cast<gchar *> (
        _morvek_sqlite_column_memory_resize (column->text_data, column->text_capacity, column->text_size));
      column->text_capacity = column->text_size;
    }
}

/* The number words of a fetched column, by the classes it holds. */
static MorvekSqliteNumberBits
morvek_sqlite_batch_column_fetched_number_bits (const MorvekSqliteBatchColumn *column)
{
  gboolean has_ints = (column->classes & (1u << MORVEK_SQLITE_COLUMN_TYPE_INTEGER)) != 0;
  gboolean has_doubles = (column->classes & (1u << MORVEK_SQLITE_COLUMN_TYPE_FLOAT)) != 0;

  if (has_ints && has_doubles)
    return MORVEK_SQLITE_NUMBER_BITS_BY_CELL;
  return has_doubles ? MORVEK_SQLITE_NUMBER_BITS_DOUBLES : MORVEK_SQLITE_NUMBER_BITS_INTS;
}

void
_morvek_sqlite_row_batch_seal (MorvekSqliteRowBatch *self)
{
  MorvekSqliteRowBatchPrivate *priv = self->priv;

  if (priv->capacity > priv->n_rows)
    _morvek_sqlite_row_batch_reserve (priv, priv->n_rows);
  for (guint c = 0; c < priv->n_columns; c++)
    {
      MorvekSqliteBatchColumn *column = &priv->columns[c];

      column->number_bits = morvek_sqlite_batch_column_fetched_number_bits (column);
      morvek_sqlite_batch_column_seal (column);
    }
  priv->sealed = TRUE;
}

MorvekSqliteRowBatch *
_morvek_sqlite_row_batch_new_for_names (MorvekSqliteColumnNames *names)
{
  auto *self = static_cast<MorvekSqliteRowBatch *> (g_object_new (MORVEK_SQLITE_TYPE_ROW_BATCH, NULL));
  MorvekSqliteRowBatchPrivate *priv = self->priv;

  /* The batch takes over the reference on @names. */
  priv->names = names;
  priv->n_columns = names->n_columns;
  priv->columns = g_new0 (MorvekSqliteBatchColumn, priv->n_columns);
  return self;
}

static void
morvek_sqlite_row_batch_report_read_only (GError **error)
{
  _morvek_sqlite_set_error (error, SQLITE_MISUSE,
                            "the batch takes no more columns: it was fetched, or rows or bindings use it");
}

/* A column to add must have a value for each row, and may have a null
 * flag for each. */
static gboolean
morvek_sqlite_row_batch_check_new_column (
  MorvekSqliteRowBatch *self, guint n_values, const guint8 *nulls, guint n_nulls, GError **error)
{
  MorvekSqliteRowBatchPrivate *priv = self->priv;

  if (priv->sealed)
    {
      morvek_sqlite_row_batch_report_read_only (error);
      return FALSE;
    }
  if (n_values != priv->n_rows)
    {
      _morvek_sqlite_set_error (error, SQLITE_RANGE, "column %u has %u values for a batch of %u rows", priv->n_columns,
                                n_values, priv->n_rows);
      return FALSE;
    }
  if (nulls != NULL && n_nulls != priv->n_rows)
    {
      _morvek_sqlite_set_error (error, SQLITE_RANGE, "column %u has %u null flags for a batch of %u rows",
                                priv->n_columns, n_nulls, priv->n_rows);
      return FALSE;
    }
  return TRUE;
}

/* Appends an empty column, named "", and answers it for filling. */
static MorvekSqliteBatchColumn *
morvek_sqlite_row_batch_push_column (MorvekSqliteRowBatch *self)
{
  MorvekSqliteRowBatchPrivate *priv = self->priv;
  MorvekSqliteColumnNames *names = priv->names;
  guint n_rows = priv->n_rows;

  names->names = g_renew (gchar *, names->names, priv->n_columns + 2);
  names->names[priv->n_columns] = g_strdup ("");
  names->names[priv->n_columns + 1] = NULL;
  names->n_columns++;

  priv->columns = g_renew (MorvekSqliteBatchColumn, priv->columns, priv->n_columns + 1);
  MorvekSqliteBatchColumn *column = &priv->columns[priv->n_columns];
  memset (column, 0, sizeof *column);
  column->types = static_cast<guint8 *> (_morvek_sqlite_column_memory_new0 (MAX (n_rows, 1u)));
  priv->n_columns++;
  return column;
}

/* Cell classes of an added column: @type, or NULL where @is_null. */
static void
morvek_sqlite_batch_column_set_types (MorvekSqliteBatchColumn *column,
                                      guint n_rows,
                                      MorvekSqliteColumnType type,
                                      const guint8 *nulls,
                                      const gchar *const *texts)
{
  for (guint row = 0; row < n_rows; row++)
    {
      gboolean is_null = (nulls != NULL && nulls[row] != 0) || (texts != NULL && texts[row] == NULL);
      MorvekSqliteColumnType cell = is_null ? MORVEK_SQLITE_COLUMN_TYPE_NULL : type;

      column->types[row] = (guint8) cell;
      column->classes |= 1u << cell;
    }
}

/* Adds a numeric column from @ints or else @doubles, kept as given (under
 * a NULL flag too); the other type is a view. */
static gboolean
morvek_sqlite_row_batch_add_numbers (MorvekSqliteRowBatch *self,
                                     const gint64 *ints,
                                     const gdouble *doubles,
                                     guint n_values,
                                     const guint8 *nulls,
                                     guint n_nulls,
                                     GError **error)
{
  if (!morvek_sqlite_row_batch_check_new_column (self, n_values, nulls, n_nulls, error))
    return FALSE;

  MorvekSqliteBatchColumn *column = morvek_sqlite_row_batch_push_column (self);
  morvek_sqlite_batch_column_need_numbers (column, n_values);
  column->number_bits = ints != NULL ? MORVEK_SQLITE_NUMBER_BITS_INTS : MORVEK_SQLITE_NUMBER_BITS_DOUBLES;
  if (n_values > 0)
    memcpy (column->numbers, ints != NULL ? (const void *) ints : (const void *) doubles,
            (gsize) n_values * sizeof (gint64));
  morvek_sqlite_batch_column_set_types (
    column, n_values, ints != NULL ? MORVEK_SQLITE_COLUMN_TYPE_INTEGER : MORVEK_SQLITE_COLUMN_TYPE_FLOAT, nulls, NULL);
  return TRUE;
}

/* Gives the slice @self the classes of each column's cells in its rows. */
static void
morvek_sqlite_row_batch_count_slice_classes (MorvekSqliteRowBatch *self)
{
  MorvekSqliteRowBatchPrivate *priv = self->priv;

  priv->classes = g_new0 (guint, MAX (priv->n_columns, 1u));
  for (guint c = 0; c < priv->n_columns; c++)
    {
      const guint8 *types = priv->columns[c].types + priv->first_row;
      for (guint row = 0; row < priv->n_rows; row++)
        priv->classes[c] |= 1u << types[row];
    }
}

/* ------------------------------------------------------------ the class */

static void
morvek_sqlite_row_batch_finalize (GObject *object)
{
  MorvekSqliteRowBatchPrivate *priv = MORVEK_SQLITE_ROW_BATCH (object)->priv;

  /* A slice's columns belong to its storage, released last. */
  if (priv->storage == NULL)
    {
      for (guint c = 0; c < priv->n_columns; c++)
        morvek_sqlite_batch_column_clear (&priv->columns[c]);
      g_clear_pointer (&priv->columns, g_free);
    }
  g_clear_pointer (&priv->zeros, _morvek_sqlite_column_memory_free);
  g_clear_pointer (&priv->classes, g_free);
  g_clear_pointer (&priv->names, _morvek_sqlite_column_names_unref);
  g_clear_object (&priv->storage);

  G_OBJECT_CLASS (morvek_sqlite_row_batch_parent_class)->finalize (object);
}

static void
morvek_sqlite_row_batch_class_init (gpointer klass, gpointer class_data)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  (void) class_data;
  morvek_sqlite_row_batch_parent_class = g_type_class_peek_parent (klass);
  g_type_class_adjust_private_offset (klass, &MorvekSqliteRowBatch_private_offset);

  object_class->finalize = morvek_sqlite_row_batch_finalize;
}

static void
morvek_sqlite_row_batch_instance_init (GTypeInstance *instance, gpointer klass)
{
  MorvekSqliteRowBatch *self = (MorvekSqliteRowBatch *) instance;

  (void) klass;
  self->priv = (MorvekSqliteRowBatchPrivate *) G_STRUCT_MEMBER_P (self, MorvekSqliteRowBatch_private_offset);
}

static GType
morvek_sqlite_row_batch_get_type_once (void)
{
  static const GTypeInfo info = {
    sizeof (MorvekSqliteRowBatchClass),
    NULL, /* base_init */
    NULL, /* base_finalize */
    morvek_sqlite_row_batch_class_init,
    NULL, /* class_finalize */
    NULL, /* class_data */
    sizeof (MorvekSqliteRowBatch),
    0, /* n_preallocs */
    morvek_sqlite_row_batch_instance_init,
    NULL, /* value_table */
  };
  GType type_id = g_type_register_static (G_TYPE_OBJECT, "MorvekSqliteRowBatch", &info, (GTypeFlags) 0);

  MorvekSqliteRowBatch_private_offset = g_type_add_instance_private (type_id, sizeof (MorvekSqliteRowBatchPrivate));
  return type_id;
}

void
_morvek_sqlite_row_batch_freeze (MorvekSqliteRowBatch *self)
{
  self->priv->sealed = TRUE;
}

gboolean
_morvek_sqlite_row_batch_check_column (MorvekSqliteRowBatch *self, guint column, GError **error)
{
  if (G_LIKELY (column < self->priv->n_columns))
    return TRUE;
  _morvek_sqlite_set_error (error, SQLITE_RANGE, "column %u is out of range: there are %u columns", column,
                            self->priv->n_columns);
  return FALSE;
}

const gchar *
_morvek_sqlite_row_batch_column_name (MorvekSqliteRowBatch *self, guint column)
{
  return self->priv->names->names[column];
}

/* ------------------------------------------------------ exported: class */

/**
 * morvek_sqlite_row_batch_get_type:
 *
 * Registers #MorvekSqliteRowBatch on the first call.
 *
 * Returns: the #GType of #MorvekSqliteRowBatch
 */
GType
morvek_sqlite_row_batch_get_type (void)
{
  return morvek_sqlite_type_id_once (&morvek_sqlite_row_batch_type_id__once, morvek_sqlite_row_batch_get_type_once);
}

/**
 * morvek_sqlite_row_batch_new:
 * @n_rows: the number of rows
 *
 * Makes an empty batch of @n_rows rows that takes its columns one by one
 * (morvek_sqlite_row_batch_add_int64_column() and the others), as input for
 * morvek_sqlite_statement_execute_batch(): column 0 binds parameter 1. The
 * added columns have the name "". Fill it on one thread before sharing it.
 *
 * Returns: (transfer full): a new batch without columns
 */
MorvekSqliteRowBatch *
morvek_sqlite_row_batch_new (guint n_rows)
{
  MorvekSqliteRowBatch *self = _morvek_sqlite_row_batch_new_for_names (morvek_sqlite_column_names_new (0));
  MorvekSqliteRowBatchPrivate *priv = self->priv;

  priv->n_rows = n_rows;
  priv->capacity = n_rows;
  return self;
}

/**
 * morvek_sqlite_row_batch_get_n_rows:
 * @self: a #MorvekSqliteRowBatch
 *
 * Gives the number of rows of the batch, the length of every column array
 * it hands out. A batch from morvek_sqlite_statement_fetch() at the end of
 * a result may have 0 rows.
 *
 * ```c
 * g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_statement_fetch (stmt, 4096, &error);
 * guint n_rows = batch != NULL ? morvek_sqlite_row_batch_get_n_rows (batch) : 0;
 * ```
 *
 * Returns: the number of rows
 */
guint
morvek_sqlite_row_batch_get_n_rows (MorvekSqliteRowBatch *self)
{
  g_return_val_if_fail (self != NULL, 0);

  return self->priv->n_rows;
}

/**
 * morvek_sqlite_row_batch_get_n_columns:
 * @self: a #MorvekSqliteRowBatch
 *
 * Gives the number of columns of the batch: the result columns of the
 * statement it was read from, or the columns added to a batch made with
 * morvek_sqlite_row_batch_new().
 *
 * Returns: the number of columns
 */
guint
morvek_sqlite_row_batch_get_n_columns (MorvekSqliteRowBatch *self)
{
  g_return_val_if_fail (self != NULL, 0);

  return self->priv->n_columns;
}

/**
 * morvek_sqlite_row_batch_get_column_names:
 * @self: a #MorvekSqliteRowBatch
 *
 * The names of the columns, shared by every batch and row of the result.
 *
 * Returns: (transfer none) (array zero-terminated=1): the column names
 */
const gchar *const *
morvek_sqlite_row_batch_get_column_names (MorvekSqliteRowBatch *self)
{
  g_return_val_if_fail (self != NULL, NULL);

  return (const gchar *const *) self->priv->names->names;
}

/**
 * morvek_sqlite_row_batch_get_row:
 * @self: a #MorvekSqliteRowBatch
 * @index: the row number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Makes a light row object that reads row @index of the batch, without a
 * copy. A row out of range fails with %SQLITE_RANGE.
 *
 * Returns: (transfer full): a new row, or %NULL with @error set
 */
MorvekSqliteRow *
morvek_sqlite_row_batch_get_row (MorvekSqliteRowBatch *self, guint index, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  if (index >= self->priv->n_rows)
    {
      _morvek_sqlite_set_error (error, SQLITE_RANGE, "row %u is out of range: there are %u rows", index,
                                self->priv->n_rows);
      return NULL;
    }
  /* A slice's row reads the storage's cells. */
  MorvekSqliteRowBatch *storage = self->priv->storage != NULL ? self->priv->storage : self;
  morvek_sqlite_row_batch_close_to_columns (storage->priv);
  return _morvek_sqlite_row_new (storage, self->priv->first_row + index);
}

/**
 * morvek_sqlite_row_batch_get_slice:
 * @self: a #MorvekSqliteRowBatch
 * @first_row: the first row of the slice, from 0
 * @n_rows: the number of rows; fewer when @self ends sooner
 * @error: return location for a #GError, or %NULL
 *
 * Makes a light batch of rows [@first_row, @first_row + @n_rows) of @self
 * that shares its storage without a copy: every getter of the slice lends
 * the arrays of @self from row @first_row on, one element per row of the
 * slice (the text column is not %NULL-terminated there). The slice keeps
 * the storage alive; @self itself may go. A slice of a slice reads the
 * same storage. A row from morvek_sqlite_row_batch_get_row() reads the
 * cells of the storage. The column types and mixed flags are those of the
 * slice's own cells.
 *
 * Blob offsets are those of @self, so they need not start at 0: in every
 * batch, cell i spans bytes [offsets[i] - offsets[0], offsets[i + 1] -
 * offsets[0]) of morvek_sqlite_row_batch_get_blob_column(), which lends
 * the bytes of the slice's cells alone.
 *
 * @n_rows is clamped to the rows left from @first_row on; a @first_row
 * past the last row (above morvek_sqlite_row_batch_get_n_rows()) fails
 * with %SQLITE_RANGE. Slicing a batch from morvek_sqlite_row_batch_new()
 * ends its columns, as taking a row from it does.
 *
 * Large results read faster in JavaScript a slice at a time, each array
 * turned into values while the previous ones are still young:
 *
 * ```js
 * const batch = await db.query_async('SELECT id, name FROM item', null, null);
 * for (let first = 0; first < batch.get_n_rows(); first += 4096) {
 *     const slice = batch.get_slice(first, 4096);
 *     const ids = slice.get_int64_column(0);
 *     const names = slice.get_text_column(1);
 *     for (let k = 0; k < ids.length; k++)
 *         print(ids[k], names[k]);
 * }
 * ```
 *
 * Returns: (transfer full): a new batch, or %NULL with @error set
 */
MorvekSqliteRowBatch *
morvek_sqlite_row_batch_get_slice (MorvekSqliteRowBatch *self, guint first_row, guint n_rows, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  MorvekSqliteRowBatchPrivate *priv = self->priv;
  if (first_row > priv->n_rows)
    {
      _morvek_sqlite_set_error (error, SQLITE_RANGE, "row %u is out of range: there are %u rows", first_row,
                                priv->n_rows);
      return NULL;
    }

  MorvekSqliteRowBatch *storage = priv->storage != NULL ? priv->storage : self;
  /* The slice lends the storage's columns: none may be added from now on. */
  morvek_sqlite_row_batch_close_to_columns (storage->priv);

  auto *slice = static_cast<MorvekSqliteRowBatch *> (g_object_new (MORVEK_SQLITE_TYPE_ROW_BATCH, NULL));
  MorvekSqliteRowBatchPrivate *slice_priv = slice->priv;
  slice_priv->names = static_cast<MorvekSqliteColumnNames *> (g_atomic_rc_box_acquire (priv->names));
  slice_priv->n_columns = priv->n_columns;
  slice_priv->n_rows = MIN (n_rows, priv->n_rows - first_row);
  slice_priv->capacity = slice_priv->n_rows;
  slice_priv->columns = storage->priv->columns;
  slice_priv->storage = MORVEK_SQLITE_ROW_BATCH (g_object_ref (storage));
  slice_priv->first_row = priv->first_row + first_row;
  slice_priv->sealed = TRUE;
  morvek_sqlite_row_batch_count_slice_classes (slice);
  return slice;
}

/**
 * morvek_sqlite_row_batch_add_int64_column:
 * @self: a #MorvekSqliteRowBatch from morvek_sqlite_row_batch_new()
 * @values: (array length=n_values): one integer per row
 * @n_values: the number of rows
 * @nulls: (array length=n_nulls) (nullable): a flag per row, non-zero for
 *   SQL NULL, or %NULL for none
 * @n_nulls: the number of flags
 * @error: return location for a #GError, or %NULL
 *
 * Appends a column of integers. A count that is not the batch's number of
 * rows fails with %SQLITE_RANGE, a batch that takes no more columns with
 * %SQLITE_MISUSE; the batch is then unchanged.
 *
 * Returns: %TRUE when the column was added
 */
gboolean
morvek_sqlite_row_batch_add_int64_column (
  MorvekSqliteRowBatch *self, const gint64 *values, guint n_values, const guint8 *nulls, guint n_nulls, GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);
  g_return_val_if_fail (values != NULL || n_values == 0, FALSE);

  return morvek_sqlite_row_batch_add_numbers (self, values, NULL, n_values, nulls, n_nulls, error);
}

/**
 * morvek_sqlite_row_batch_add_double_column:
 * @self: a #MorvekSqliteRowBatch from morvek_sqlite_row_batch_new()
 * @values: (array length=n_values): one real per row
 * @n_values: the number of rows
 * @nulls: (array length=n_nulls) (nullable): a flag per row, non-zero for
 *   SQL NULL, or %NULL for none
 * @n_nulls: the number of flags
 * @error: return location for a #GError, or %NULL
 *
 * Appends a column of reals, as morvek_sqlite_row_batch_add_int64_column()
 * does integers.
 *
 * Returns: %TRUE when the column was added
 */
gboolean
morvek_sqlite_row_batch_add_double_column (
  MorvekSqliteRowBatch *self, const gdouble *values, guint n_values, const guint8 *nulls, guint n_nulls, GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);
  g_return_val_if_fail (values != NULL || n_values == 0, FALSE);

  return morvek_sqlite_row_batch_add_numbers (self, NULL, values, n_values, nulls, n_nulls, error);
}

/**
 * morvek_sqlite_row_batch_add_text_column:
 * @self: a #MorvekSqliteRowBatch from morvek_sqlite_row_batch_new()
 * @values: (array length=n_values) (element-type utf8): one string per
 *   row; a %NULL element is SQL NULL
 * @n_values: the number of rows
 * @nulls: (array length=n_nulls) (nullable): a flag per row, non-zero for
 *   SQL NULL whatever the string, or %NULL for none (gjs passes no %NULL
 *   elements in a string array)
 * @n_nulls: the number of flags
 * @error: return location for a #GError, or %NULL
 *
 * Appends a column of text, copied, as
 * morvek_sqlite_row_batch_add_int64_column() does integers.
 *
 * Returns: %TRUE when the column was added
 */
gboolean
morvek_sqlite_row_batch_add_text_column (MorvekSqliteRowBatch *self,
                                         const gchar *const *values,
                                         guint n_values,
                                         const guint8 *nulls,
                                         guint n_nulls,
                                         GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);
  g_return_val_if_fail (values != NULL || n_values == 0, FALSE);

  if (!morvek_sqlite_row_batch_check_new_column (self, n_values, nulls, n_nulls, error))
    return FALSE;

  MorvekSqliteBatchColumn *column = morvek_sqlite_row_batch_push_column (self);
  morvek_sqlite_batch_column_need_text (column, n_values);
  morvek_sqlite_batch_column_set_types (column, n_values, MORVEK_SQLITE_COLUMN_TYPE_TEXT, nulls, values);
  for (guint row = 0; row < n_values; row++)
    if (column->types[row] == MORVEK_SQLITE_COLUMN_TYPE_TEXT)
      morvek_sqlite_batch_column_append_text (column, n_values, row, values[row], strlen (values[row]));
    else
      morvek_sqlite_batch_column_end_text (column, row);
  morvek_sqlite_batch_column_seal (column);
  return TRUE;
}

/* Offsets of @n_rows cells of @kind over @size bytes: each at or after the
 * one before, none past the end. */
static gboolean
morvek_sqlite_row_batch_check_offsets (const char *kind, const gsize *offsets, guint n_rows, gsize size, GError **error)
{
  for (guint row = 0; row < n_rows; row++)
    if (offsets[row] > offsets[row + 1] || offsets[row + 1] > size)
      {
        _morvek_sqlite_set_error (error, SQLITE_RANGE,
                                  "%s offset %u is out of order or past the %" G_GSIZE_FORMAT " bytes", kind, row + 1,
                                  size);
        return FALSE;
      }
  return TRUE;
}

/**
 * morvek_sqlite_row_batch_add_blob_column:
 * @self: a #MorvekSqliteRowBatch from morvek_sqlite_row_batch_new()
 * @data: (array length=size): the bytes of every cell, one after another
 * @size: the number of bytes
 * @offsets: (array length=n_offsets): where each cell starts in @data, and
 *   at the end @size: one more than the number of rows
 * @n_offsets: the number of offsets
 * @nulls: (array length=n_nulls) (nullable): a flag per row, non-zero for
 *   SQL NULL, or %NULL for none
 * @n_nulls: the number of flags
 * @error: return location for a #GError, or %NULL
 *
 * Appends a column of blobs, copied, as
 * morvek_sqlite_row_batch_add_int64_column() does integers. Offsets that
 * decrease or pass @size fail with %SQLITE_RANGE.
 *
 * Returns: %TRUE when the column was added
 */
gboolean
morvek_sqlite_row_batch_add_blob_column (MorvekSqliteRowBatch *self,
                                         const guint8 *data,
                                         gsize size,
                                         const gsize *offsets,
                                         guint n_offsets,
                                         const guint8 *nulls,
                                         guint n_nulls,
                                         GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);
  g_return_val_if_fail (data != NULL || size == 0, FALSE);
  g_return_val_if_fail (offsets != NULL || n_offsets == 0, FALSE);

  guint n_rows = n_offsets > 0 ? n_offsets - 1 : 0;
  if (!morvek_sqlite_row_batch_check_new_column (self, n_rows, nulls, n_nulls, error))
    return FALSE;
  if (!morvek_sqlite_row_batch_check_offsets ("blob", offsets, n_rows, size, error))
    return FALSE;

  MorvekSqliteBatchColumn *column = morvek_sqlite_row_batch_push_column (self);
  morvek_sqlite_batch_column_need_blobs (column, n_rows);
  for (guint row = 0; row < n_rows; row++)
    {
      gboolean is_null = nulls != NULL && nulls[row] != 0;
      gsize start = offsets[row];

      morvek_sqlite_batch_column_append_blob (column, row, data + start, is_null ? 0 : offsets[row + 1] - start);
    }
  morvek_sqlite_batch_column_set_types (column, n_rows, MORVEK_SQLITE_COLUMN_TYPE_BLOB, nulls, NULL);
  return TRUE;
}

/**
 * morvek_sqlite_row_batch_add_text_column_data:
 * @self: a #MorvekSqliteRowBatch from morvek_sqlite_row_batch_new()
 * @data: (array length=size) (element-type guint8): the UTF-8 of every
 *   cell, one after another, NUL bytes inside a text included
 * @size: the number of bytes
 * @offsets: (array length=n_offsets): where each cell starts in @data, and
 *   at the end @size: one more than the number of rows
 * @n_offsets: the number of offsets
 * @nulls: (array length=n_nulls) (nullable): a flag per row, non-zero for
 *   SQL NULL, or %NULL for none
 * @n_nulls: the number of flags
 * @error: return location for a #GError, or %NULL
 *
 * Appends a column of text given with its lengths, copied, as
 * morvek_sqlite_row_batch_add_blob_column() does blobs: a text keeps any
 * NUL bytes it holds, as far as morvek_sqlite_statement_execute_batch()
 * and morvek_sqlite_row_batch_get_text_data(). Offsets that decrease or
 * pass @size fail with %SQLITE_RANGE.
 *
 * Returns: %TRUE when the column was added
 */
gboolean
morvek_sqlite_row_batch_add_text_column_data (MorvekSqliteRowBatch *self,
                                              const guint8 *data,
                                              gsize size,
                                              const gsize *offsets,
                                              guint n_offsets,
                                              const guint8 *nulls,
                                              guint n_nulls,
                                              GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);
  g_return_val_if_fail (data != NULL || size == 0, FALSE);
  g_return_val_if_fail (offsets != NULL || n_offsets == 0, FALSE);

  guint n_rows = n_offsets > 0 ? n_offsets - 1 : 0;
  if (!morvek_sqlite_row_batch_check_new_column (self, n_rows, nulls, n_nulls, error))
    return FALSE;
  if (!morvek_sqlite_row_batch_check_offsets ("text", offsets, n_rows, size, error))
    return FALSE;

  MorvekSqliteBatchColumn *column = morvek_sqlite_row_batch_push_column (self);
  morvek_sqlite_batch_column_need_text (column, n_rows);
  morvek_sqlite_batch_column_set_types (column, n_rows, MORVEK_SQLITE_COLUMN_TYPE_TEXT, nulls, NULL);
  for (guint row = 0; row < n_rows; row++)
    if (column->types[row] == MORVEK_SQLITE_COLUMN_TYPE_TEXT)
      morvek_sqlite_batch_column_append_text (column, n_rows, row, reinterpret_cast<const char *> (data) + offsets[row],
                                              offsets[row + 1] - offsets[row]);
    else
      morvek_sqlite_batch_column_end_text (column, row);
  morvek_sqlite_batch_column_seal (column);
  return TRUE;
}
