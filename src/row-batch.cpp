/* row-batch.cpp: the column-major row class MorvekSqliteRowBatch, the
 * statement's fetch and current row, and the bulk path that binds a batch
 * row by row.
 *
 * Storage: every cell has its storage class (types). A column keeps only
 * the arrays its classes need: one 8-byte word per cell for numbers (an
 * integer cell's int64, a real cell's double, 0 for any other cell), the
 * text of its text cells in one buffer with an offset per row, the bytes
 * of its blob cells likewise. A column without a class has no array for
 * it. The other views a getter lends (a numeric column as the other
 * numeric type, text as pointers, the null mask, zeros for an absent
 * class) are built on their first request and kept with the batch, so a
 * reader of a column's own class never pays for them. A column with mixed
 * classes reads correctly cell by cell through its cell types. */

#include "morvek-sqlite-column-memory-private.h"
#include "morvek-sqlite-row-batch-private.h"
#include "morvek-sqlite-statement-private.h"
#include "morvek-sqlite-values-private.h"

#include <string.h>

struct _MorvekSqliteColumnNames {
  guint n_columns;
  gchar **names;
};

namespace {

/* How the number words of a column read: all as integers, all as reals,
 * or each as its cell's class says. */
enum NumberBits {
  NUMBER_BITS_INTS,
  NUMBER_BITS_DOUBLES,
  NUMBER_BITS_BY_CELL
};

struct BatchColumn {
  guint8 *types;
  /* 8 bytes per cell; see NumberBits. */
  guint8 *numbers;
  NumberBits number_bits;
  /* n_rows + 1 offsets, 32 bits wide while the text is under 4 GiB: a text
   * cell spans [offsets[i], offsets[i + 1]) of text_data, its NUL included;
   * any other cell spans nothing. */
  gpointer text_offsets;
  gboolean wide_text_offsets;
  gchar *text_data;
  gsize text_size;
  gsize text_capacity;
  /* n_rows + 1 entries: cell i spans [offsets[i], offsets[i + 1]). */
  gsize *blob_offsets;
  guint8 *blob_data;
  gsize blob_size;
  gsize blob_capacity;
  /* Bit (1 << class) for each storage class present. */
  guint classes;
  /* Views built on their first request, read and set atomically. */
  gpointer ints;
  gpointer doubles;
  gpointer texts;
  gpointer text_lengths;
  gpointer nulls;
};

} // namespace

struct _MorvekSqliteRowBatchPrivate {
  MorvekSqliteColumnNames *names;
  guint n_columns;
  guint n_rows;
  guint capacity;
  BatchColumn *columns;
  /* Built on its first request, read and set atomically. */
  gpointer zeros;
  /* Set once rows, bindings or slices may rely on the columns staying as
   * they are. */
  gboolean sealed;
  /* A slice: rows [first_row, first_row + n_rows) of @storage, the batch
   * that owns the columns (never itself a slice). @columns is borrowed from
   * it; @classes holds the storage classes of the slice's own cells, one
   * word per column. NULL and 0 in a batch that owns its columns. */
  MorvekSqliteRowBatch *storage;
  guint first_row;
  guint *classes;
};

static gpointer morvek_sqlite_row_batch_parent_class = NULL;
static gint MorvekSqliteRowBatch_private_offset;
static gsize morvek_sqlite_row_batch_type_id__once = 0;

static const guint MORVEK_SQLITE_FIRST_CAPACITY = 64;
/* Room a bounded fetch reserves at once; past it the batch grows. */
static const guint MORVEK_SQLITE_LARGEST_RESERVE = 8192;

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

/* The names of @stmt's result, as a new reference: those kept in
 * @names_slot while they still match, else new ones kept there. */
static MorvekSqliteColumnNames *
morvek_sqlite_column_names_for (sqlite3_stmt *stmt, MorvekSqliteColumnNames **names_slot)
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
morvek_sqlite_batch_column_clear (BatchColumn *column)
{
  gpointer arrays[] = { column->types,        column->numbers,   column->text_offsets, column->text_data,
                        column->blob_offsets, column->blob_data, column->ints,         column->doubles,
                        column->texts,        column->text_lengths, column->nulls };

  for (gpointer array : arrays)
    _morvek_sqlite_column_memory_free (array);
}

static gpointer
morvek_sqlite_grow_bytes (gpointer data, gsize *capacity, gsize needed)
{
  if (needed <= *capacity)
    return data;

  gsize grown = MAX (*capacity * 2, MAX (needed, (gsize) 256));
  data = _morvek_sqlite_column_memory_resize (data, *capacity, grown);
  *capacity = grown;
  return data;
}

static gsize
morvek_sqlite_text_offset_size (const BatchColumn *column)
{
  return column->wide_text_offsets ? sizeof (gsize) : sizeof (guint32);
}

static gsize
morvek_sqlite_batch_column_text_offset (const BatchColumn *column, guint index)
{
  if (G_UNLIKELY (column->wide_text_offsets))
    return static_cast<const gsize *> (column->text_offsets)[index];
  return static_cast<const guint32 *> (column->text_offsets)[index];
}

static void
morvek_sqlite_batch_column_set_text_offset (BatchColumn *column, guint index, gsize offset)
{
  if (G_UNLIKELY (column->wide_text_offsets))
    static_cast<gsize *> (column->text_offsets)[index] = offset;
  else
    static_cast<guint32 *> (column->text_offsets)[index] = (guint32) offset;
}

/* Text cell @row's string, or NULL for a cell of another class. */
static const gchar *
morvek_sqlite_batch_column_text (const BatchColumn *column, guint row)
{
  if (column->text_offsets == NULL)
    return NULL;

  gsize start = morvek_sqlite_batch_column_text_offset (column, row);
  if (start == morvek_sqlite_batch_column_text_offset (column, row + 1))
    return NULL;
  return column->text_data + start;
}

/* The text of a column passes 4 GiB: its offsets for @capacity rows go to
 * 64 bits, the first @n_set of them kept. */
static void
morvek_sqlite_batch_column_widen_text_offsets (BatchColumn *column, guint capacity, guint n_set)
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

/* Makes room for @capacity rows in every column. An array of one value per
 * row holds at least one, so that an empty batch's arrays exist. */
static void
morvek_sqlite_row_batch_reserve (MorvekSqliteRowBatchPrivate *priv, guint capacity)
{
  guint old_capacity = priv->capacity;

  for (guint c = 0; c < priv->n_columns; c++)
    {
      BatchColumn *column = &priv->columns[c];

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

static void
morvek_sqlite_row_batch_reserve_row (MorvekSqliteRowBatchPrivate *priv)
{
  if (priv->n_rows < priv->capacity)
    return;
  morvek_sqlite_row_batch_reserve (priv, priv->capacity == 0 ? MORVEK_SQLITE_FIRST_CAPACITY : priv->capacity * 2);
}

/* The arrays of a class appear with its first cell; the cells before it
 * read as none of that class. */
static void
morvek_sqlite_batch_column_need_numbers (BatchColumn *column, guint capacity)
{
  if (column->numbers != NULL)
    return;
  column->numbers =
    static_cast<guint8 *> (_morvek_sqlite_column_memory_new0 ((gsize) MAX (capacity, 1u) * sizeof (gint64)));
}

static void
morvek_sqlite_batch_column_need_text (BatchColumn *column, guint capacity)
{
  if (column->text_offsets != NULL)
    return;
  column->text_offsets = _morvek_sqlite_column_memory_new0 (((gsize) capacity + 1) * sizeof (guint32));
}

static void
morvek_sqlite_batch_column_need_blobs (BatchColumn *column, guint capacity)
{
  if (column->blob_offsets != NULL)
    return;
  column->blob_offsets =
    static_cast<gsize *> (_morvek_sqlite_column_memory_new0 (((gsize) capacity + 1) * sizeof (gsize)));
}

static void
morvek_sqlite_batch_column_set_number (BatchColumn *column, guint row, const void *value)
{
  memcpy (column->numbers + (gsize) row * sizeof (gint64), value, sizeof (gint64));
}

/* Cell @row ends the text cells so far: it spans nothing unless it was
 * just appended. */
static void
morvek_sqlite_batch_column_end_text (BatchColumn *column, guint row)
{
  morvek_sqlite_batch_column_set_text_offset (column, row + 1, column->text_size);
}

static void
morvek_sqlite_batch_column_append_text (BatchColumn *column, guint capacity, guint row, const char *text, gsize size)
{
  gsize end = column->text_size + size + 1;

  if (G_UNLIKELY (end > G_MAXUINT32 && !column->wide_text_offsets))
    morvek_sqlite_batch_column_widen_text_offsets (column, capacity, row + 1);
  column->text_data = static_cast<gchar *> (morvek_sqlite_grow_bytes (column->text_data, &column->text_capacity, end));
  memcpy (column->text_data + column->text_size, text, size);
  column->text_data[column->text_size + size] = '\0';
  column->text_size = end;
  morvek_sqlite_batch_column_end_text (column, row);
}

static void
morvek_sqlite_batch_column_append_blob (BatchColumn *column, guint row, const void *data, gsize size)
{
  column->blob_data = static_cast<guint8 *> (
    morvek_sqlite_grow_bytes (column->blob_data, &column->blob_capacity, column->blob_size + size));
  if (size > 0)
    memcpy (column->blob_data + column->blob_size, data, size);
  column->blob_size += size;
  column->blob_offsets[row + 1] = column->blob_size;
}

/* Stores cell @row of @column from @value, a column of the current row. */
static void
morvek_sqlite_batch_column_append (BatchColumn *column, guint capacity, guint row, sqlite3_value *value)
{
  int type = sqlite3_value_type (value);
  auto column_type = (MorvekSqliteColumnType) (type - 1);

  column->types[row] = (guint8) column_type;
  column->classes |= 1u << column_type;

  if (type == SQLITE_INTEGER)
    {
      morvek_sqlite_batch_column_need_numbers (column, capacity);
      gint64 number = sqlite3_value_int64 (value);
      morvek_sqlite_batch_column_set_number (column, row, &number);
    }
  else if (type == SQLITE_FLOAT)
    {
      morvek_sqlite_batch_column_need_numbers (column, capacity);
      gdouble number = sqlite3_value_double (value);
      morvek_sqlite_batch_column_set_number (column, row, &number);
    }
  else if (column->numbers != NULL)
    {
      static const gint64 zero = 0;
      morvek_sqlite_batch_column_set_number (column, row, &zero);
    }

  if (type == SQLITE_TEXT)
    {
      morvek_sqlite_batch_column_need_text (column, capacity);
      /* sqlite3_value_bytes after sqlite3_value_text: the size of the text
       * itself. */
      const char *text = (const char *) sqlite3_value_text (value);
      morvek_sqlite_batch_column_append_text (column, capacity, row, text, (gsize) sqlite3_value_bytes (value));
    }
  else if (column->text_offsets != NULL)
    {
      morvek_sqlite_batch_column_end_text (column, row);
    }

  if (type == SQLITE_BLOB)
    {
      morvek_sqlite_batch_column_need_blobs (column, capacity);
      const void *data = sqlite3_value_blob (value);
      morvek_sqlite_batch_column_append_blob (column, row, data, (gsize) sqlite3_value_bytes (value));
    }
  else if (column->blob_offsets != NULL)
    {
      column->blob_offsets[row + 1] = column->blob_size;
    }
}

/* The caller holds the connection's mutex, which makes the column values
 * protected: they are read through sqlite3_value_*, without the lock each
 * sqlite3_column_* call would take again. */
static void
morvek_sqlite_row_batch_append_row (MorvekSqliteRowBatch *self, sqlite3_stmt *stmt)
{
  MorvekSqliteRowBatchPrivate *priv = self->priv;

  morvek_sqlite_row_batch_reserve_row (priv);
  for (guint c = 0; c < priv->n_columns; c++)
    morvek_sqlite_batch_column_append (&priv->columns[c], priv->capacity, priv->n_rows,
                                       sqlite3_column_value (stmt, (int) c));
  priv->n_rows++;
}

/* Stores the row of @stmt's step that gave @rc and steps on, until
 * @max_rows (0: no limit) or the end; the final step's result code, with
 * @error set on failure. The caller holds the connection's mutex. */
static int
morvek_sqlite_row_batch_fill (
  MorvekSqliteRowBatch *self, MorvekSqliteDatabase *db, sqlite3_stmt *stmt, int rc, guint max_rows, GError **error)
{
  while (rc == SQLITE_ROW)
    {
      morvek_sqlite_row_batch_append_row (self, stmt);
      if (max_rows > 0 && self->priv->n_rows >= max_rows)
        break;
      rc = sqlite3_step (stmt);
    }
  /* Made under the lock, before anything else may change the message. */
  if (rc != SQLITE_ROW && rc != SQLITE_DONE)
    g_propagate_error (error, morvek_sqlite_database_make_error (db, rc, NULL));
  return rc;
}

/* The text of a column is complete: it gives back the room it grew
 * beyond. */
static void
morvek_sqlite_batch_column_seal (BatchColumn *column)
{
  if (column->text_data != NULL && column->text_capacity > column->text_size)
    {
      column->text_data = static_cast<gchar *> (
        _morvek_sqlite_column_memory_resize (column->text_data, column->text_capacity, column->text_size));
      column->text_capacity = column->text_size;
    }
}

/* The number words of a fetched column, by the classes it holds. */
static NumberBits
morvek_sqlite_batch_column_fetched_number_bits (const BatchColumn *column)
{
  gboolean has_ints = (column->classes & (1u << MORVEK_SQLITE_COLUMN_TYPE_INTEGER)) != 0;
  gboolean has_doubles = (column->classes & (1u << MORVEK_SQLITE_COLUMN_TYPE_FLOAT)) != 0;

  if (has_ints && has_doubles)
    return NUMBER_BITS_BY_CELL;
  return has_doubles ? NUMBER_BITS_DOUBLES : NUMBER_BITS_INTS;
}

/* Rows and bindings rely on the columns from now on. A sealed batch may be
 * read by several threads at once, so it is not written again. */
static void
morvek_sqlite_row_batch_close_to_columns (MorvekSqliteRowBatchPrivate *priv)
{
  if (!priv->sealed)
    priv->sealed = TRUE;
}

/* The rows are all in: the columns give back the room for rows that did
 * not come and take their final form. */
static void
morvek_sqlite_row_batch_seal (MorvekSqliteRowBatch *self)
{
  MorvekSqliteRowBatchPrivate *priv = self->priv;

  if (priv->capacity > priv->n_rows)
    morvek_sqlite_row_batch_reserve (priv, priv->n_rows);
  for (guint c = 0; c < priv->n_columns; c++)
    {
      BatchColumn *column = &priv->columns[c];

      column->number_bits = morvek_sqlite_batch_column_fetched_number_bits (column);
      morvek_sqlite_batch_column_seal (column);
    }
  priv->sealed = TRUE;
}

static MorvekSqliteRowBatch *
morvek_sqlite_row_batch_new_for_names (MorvekSqliteColumnNames *names)
{
  auto *self = static_cast<MorvekSqliteRowBatch *> (g_object_new (MORVEK_SQLITE_TYPE_ROW_BATCH, NULL));
  MorvekSqliteRowBatchPrivate *priv = self->priv;

  /* The batch takes over the reference on @names. */
  priv->names = names;
  priv->n_columns = names->n_columns;
  priv->columns = g_new0 (BatchColumn, priv->n_columns);
  return self;
}

/* ----------------------------------------------------------------- views */

/* Whether number word @row of @column holds a real. */
static gboolean
morvek_sqlite_batch_column_number_is_double (const BatchColumn *column, guint row)
{
  if (column->number_bits == NUMBER_BITS_BY_CELL)
    return column->types[row] == MORVEK_SQLITE_COLUMN_TYPE_FLOAT;
  return column->number_bits == NUMBER_BITS_DOUBLES;
}

static gint64
morvek_sqlite_batch_column_raw_number (const BatchColumn *column, guint row)
{
  gint64 bits = 0;

  if (column->numbers != NULL)
    memcpy (&bits, column->numbers + (gsize) row * sizeof (gint64), sizeof bits);
  return bits;
}

/* A real as an integer the way SQLite converts one: truncated, clamped to
 * the 64-bit range, NaN as 0. A plain cast of an out-of-range real is
 * undefined. */
static gint64
morvek_sqlite_double_to_int64 (gdouble value)
{
  if (!(value == value))
    return 0;
  if (value <= (gdouble) G_MININT64)
    return G_MININT64;
  if (value >= (gdouble) G_MAXINT64)
    return G_MAXINT64;
  return (gint64) value;
}

static gint64
morvek_sqlite_batch_column_int64 (const BatchColumn *column, guint row)
{
  gint64 bits = morvek_sqlite_batch_column_raw_number (column, row);
  if (!morvek_sqlite_batch_column_number_is_double (column, row))
    return bits;

  gdouble value;
  memcpy (&value, &bits, sizeof value);
  return morvek_sqlite_double_to_int64 (value);
}

static gdouble
morvek_sqlite_batch_column_double (const BatchColumn *column, guint row)
{
  gint64 bits = morvek_sqlite_batch_column_raw_number (column, row);
  if (!morvek_sqlite_batch_column_number_is_double (column, row))
    return (gdouble) bits;

  gdouble value;
  memcpy (&value, &bits, sizeof value);
  return value;
}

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
morvek_sqlite_row_batch_numbers (
  MorvekSqliteRowBatchPrivate *priv, BatchColumn *column, NumberBits own, gpointer *slot, Convert convert)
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
morvek_sqlite_row_batch_ints (MorvekSqliteRowBatchPrivate *priv, BatchColumn *column)
{
  return morvek_sqlite_row_batch_numbers<gint64> (priv, column, NUMBER_BITS_INTS, &column->ints,
                                                  morvek_sqlite_batch_column_int64);
}

static const gdouble *
morvek_sqlite_row_batch_doubles (MorvekSqliteRowBatchPrivate *priv, BatchColumn *column)
{
  return morvek_sqlite_row_batch_numbers<gdouble> (priv, column, NUMBER_BITS_DOUBLES, &column->doubles,
                                                   morvek_sqlite_batch_column_double);
}

/* NULL-terminated, like every other text array of GLib. */
static const gchar *const *
morvek_sqlite_row_batch_texts (MorvekSqliteRowBatchPrivate *priv, BatchColumn *column)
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
morvek_sqlite_row_batch_text_lengths (MorvekSqliteRowBatchPrivate *priv, BatchColumn *column)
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
morvek_sqlite_row_batch_nulls (MorvekSqliteRowBatchPrivate *priv, BatchColumn *column)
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
morvek_sqlite_row_batch_classes (MorvekSqliteRowBatch *self, const BatchColumn *data, guint column)
{
  return self->priv->classes != NULL ? self->priv->classes[column] : data->classes;
}

static BatchColumn *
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
  BatchColumn *data = morvek_sqlite_row_batch_column (self, column, error);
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
      _morvek_sqlite_set_error (error, SQLITE_RANGE, "column %u has %u values for a batch of %u rows",
                                priv->n_columns, n_values, priv->n_rows);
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
static BatchColumn *
morvek_sqlite_row_batch_push_column (MorvekSqliteRowBatch *self)
{
  MorvekSqliteRowBatchPrivate *priv = self->priv;
  MorvekSqliteColumnNames *names = priv->names;
  guint n_rows = priv->n_rows;

  names->names = g_renew (gchar *, names->names, priv->n_columns + 2);
  names->names[priv->n_columns] = g_strdup ("");
  names->names[priv->n_columns + 1] = NULL;
  names->n_columns++;

  priv->columns = g_renew (BatchColumn, priv->columns, priv->n_columns + 1);
  BatchColumn *column = &priv->columns[priv->n_columns];
  memset (column, 0, sizeof *column);
  column->types = static_cast<guint8 *> (_morvek_sqlite_column_memory_new0 (MAX (n_rows, 1u)));
  priv->n_columns++;
  return column;
}

/* Cell classes of an added column: @type, or NULL where @is_null. */
static void
morvek_sqlite_batch_column_set_types (BatchColumn *column,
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

  BatchColumn *column = morvek_sqlite_row_batch_push_column (self);
  morvek_sqlite_batch_column_need_numbers (column, n_values);
  column->number_bits = ints != NULL ? NUMBER_BITS_INTS : NUMBER_BITS_DOUBLES;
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

/* ------------------------------------------------------------- internals */

/* The rows of _morvek_sqlite_row_batch_fetch(), with the final step's
 * result code in *@rc; @stmt is not reset. */
static MorvekSqliteRowBatch *
morvek_sqlite_row_batch_fetch_rows (MorvekSqliteDatabase *db,
                                    sqlite3_stmt *stmt,
                                    MorvekSqliteColumnNames **names_slot,
                                    guint max_rows,
                                    int *rc,
                                    GError **error)
{
  g_autoptr (MorvekSqliteRowBatch) batch = NULL;
  {
    MorvekSqliteConnectionLock lock (sqlite3_db_handle (stmt));
    /* The first step compiles an expired statement again (after a schema
     * change, here or on another connection), and only then does it have
     * the columns of its rows. */
    *rc = sqlite3_step (stmt);
    batch = morvek_sqlite_row_batch_new_for_names (morvek_sqlite_column_names_for (stmt, names_slot));
    /* A bounded batch is sized once; an unbounded one grows as it fills. */
    if (max_rows > 0)
      morvek_sqlite_row_batch_reserve (batch->priv, MIN (max_rows, MORVEK_SQLITE_LARGEST_RESERVE));
    *rc = morvek_sqlite_row_batch_fill (batch, db, stmt, *rc, max_rows, error);
  }
  if (*rc != SQLITE_ROW && *rc != SQLITE_DONE)
    return NULL;

  morvek_sqlite_row_batch_seal (batch);
  return static_cast<MorvekSqliteRowBatch *> (g_steal_pointer (&batch));
}

MorvekSqliteRowBatch *
_morvek_sqlite_row_batch_fetch (
  MorvekSqliteDatabase *db, sqlite3_stmt *stmt, MorvekSqliteColumnNames **names_slot, guint max_rows, GError **error)
{
  int rc;
  MorvekSqliteRowBatch *batch = morvek_sqlite_row_batch_fetch_rows (db, stmt, names_slot, max_rows, &rc, error);

  if (rc != SQLITE_ROW)
    sqlite3_reset (stmt);
  return batch;
}

/* Binds cell @row of every column to the parameters, first column to
 * parameter 1. The batch outlives the bindings, so nothing is copied. */
static int
morvek_sqlite_row_batch_bind_row (MorvekSqliteRowBatch *self, sqlite3_stmt *stmt, guint row)
{
  MorvekSqliteRowBatchPrivate *priv = self->priv;
  int rc = SQLITE_OK;

  for (guint c = 0; c < priv->n_columns && rc == SQLITE_OK; c++)
    {
      const BatchColumn *column = &priv->columns[c];
      int index = (int) c + 1;

      switch (column->types[row])
        {
        case MORVEK_SQLITE_COLUMN_TYPE_INTEGER:
          rc = sqlite3_bind_int64 (stmt, index, morvek_sqlite_batch_column_int64 (column, row));
          break;
        case MORVEK_SQLITE_COLUMN_TYPE_FLOAT:
          rc = sqlite3_bind_double (stmt, index, morvek_sqlite_batch_column_double (column, row));
          break;
        case MORVEK_SQLITE_COLUMN_TYPE_TEXT:
          {
            /* By its length, which keeps a NUL inside the text; the cell's
             * span holds the NUL after it too. */
            gsize start = morvek_sqlite_batch_column_text_offset (column, row);
            gsize size = morvek_sqlite_batch_column_text_offset (column, row + 1) - start - 1;
            rc = sqlite3_bind_text64 (stmt, index, column->text_data + start, size, SQLITE_STATIC, SQLITE_UTF8);
          }
          break;
        case MORVEK_SQLITE_COLUMN_TYPE_BLOB:
          {
            gsize start = column->blob_offsets[row];
            gsize size = column->blob_offsets[row + 1] - start;
            rc = size == 0 ? sqlite3_bind_zeroblob (stmt, index, 0)
                           : sqlite3_bind_blob64 (stmt, index, column->blob_data + start, size, SQLITE_STATIC);
          }
          break;
        default:
          rc = sqlite3_bind_null (stmt, index);
          break;
        }
    }
  return rc;
}

static gboolean
morvek_sqlite_savepoint (sqlite3 *handle, const char *sql, MorvekSqliteDatabase *db, GError **error)
{
  int rc = sqlite3_exec (handle, sql, NULL, NULL, NULL);

  if (rc == SQLITE_OK)
    return TRUE;
  g_propagate_error (error, morvek_sqlite_database_make_error (db, rc, NULL));
  return FALSE;
}

/* Steps @stmt once per row; the change count, or -1 with @error set. */
static gint64
morvek_sqlite_row_batch_run_rows (MorvekSqliteRowBatch *self, MorvekSqliteDatabase *db, sqlite3_stmt *stmt, GError **error)
{
  sqlite3 *handle = sqlite3_db_handle (stmt);
  gint64 changes = 0;

  for (guint row = 0; row < self->priv->n_rows; row++)
    {
      int rc = morvek_sqlite_row_batch_bind_row (self, stmt, self->priv->first_row + row);
      if (rc != SQLITE_OK)
        {
          _morvek_sqlite_report_bind_refused (db, rc, error);
          return -1;
        }

      sqlite3_int64 total_before = sqlite3_total_changes64 (handle);
      while ((rc = sqlite3_step (stmt)) == SQLITE_ROW)
        ;
      if (rc != SQLITE_DONE)
        {
          g_propagate_error (error, morvek_sqlite_database_make_error (db, rc, NULL));
          return -1;
        }
      changes += _morvek_sqlite_changes_since (handle, total_before);
      sqlite3_reset (stmt);
    }
  return changes;
}

/* The savepoint and its rows; the caller holds the connection's mutex. */
static gint64
morvek_sqlite_row_batch_execute_locked (MorvekSqliteDatabase *db,
                                        sqlite3_stmt *stmt,
                                        MorvekSqliteRowBatch *batch,
                                        GError **error)
{
  /* A statement left stepped by its caller starts afresh. */
  sqlite3_reset (stmt);
  sqlite3 *handle = sqlite3_db_handle (stmt);
  if (!morvek_sqlite_savepoint (handle, "SAVEPOINT morvek_sqlite_batch", db, error))
    return -1;

  morvek_sqlite_row_batch_close_to_columns (batch->priv);
  gint64 changes = morvek_sqlite_row_batch_run_rows (batch, db, stmt, error);

  /* The bindings point into the batch: none may outlive the call. */
  sqlite3_reset (stmt);
  sqlite3_clear_bindings (stmt);
  if (changes >= 0 && morvek_sqlite_savepoint (handle, "RELEASE morvek_sqlite_batch", db, error))
    return changes;

  sqlite3_exec (handle, "ROLLBACK TO morvek_sqlite_batch; RELEASE morvek_sqlite_batch", NULL, NULL, NULL);
  return -1;
}

/* Under the connection's mutex throughout, as execute runs: a call from
 * another thread (the worker's jobs, or the caller's beside a job) lands
 * neither inside the savepoint nor between a row's step and its count. */
gint64
_morvek_sqlite_row_batch_execute (MorvekSqliteDatabase *db,
                                  sqlite3_stmt *stmt,
                                  MorvekSqliteRowBatch *batch,
                                  GError **error)
{
  MorvekSqliteRowBatchPrivate *priv = batch->priv;
  int n_parameters = sqlite3_bind_parameter_count (stmt);

  if ((guint) n_parameters != priv->n_columns)
    {
      _morvek_sqlite_set_error (error, SQLITE_RANGE, "the batch has %u columns for a statement of %d parameters",
                                priv->n_columns, n_parameters);
      return -1;
    }

  MorvekSqliteConnectionLock lock (sqlite3_db_handle (stmt));
  return morvek_sqlite_row_batch_execute_locked (db, stmt, batch, error);
}

void
_morvek_sqlite_row_batch_freeze (MorvekSqliteRowBatch *self)
{
  self->priv->sealed = TRUE;
}

void
_morvek_sqlite_row_batch_read_cell (MorvekSqliteRowBatch *self, guint column, guint row, MorvekSqliteCell *cell)
{
  const BatchColumn *data = &self->priv->columns[column];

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
  MorvekSqliteRowBatch *self = morvek_sqlite_row_batch_new_for_names (morvek_sqlite_column_names_new (0));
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

  BatchColumn *data = morvek_sqlite_row_batch_column (self, column, error);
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

  BatchColumn *data = morvek_sqlite_row_batch_column (self, column, error);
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
    self, column, n_rows, error, [] (MorvekSqliteRowBatchPrivate *priv, BatchColumn *data) {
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

  BatchColumn *data = morvek_sqlite_row_batch_column (self, column, error);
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

  BatchColumn *data = morvek_sqlite_row_batch_column (self, column, error);
  if (data == NULL)
    return NULL;
  if (n_offsets != NULL)
    *n_offsets = self->priv->n_rows + 1;
  return morvek_sqlite_row_batch_array_or_zeros<gsize> (morvek_sqlite_row_batch_storage (self), data->blob_offsets) +
         self->priv->first_row;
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
morvek_sqlite_row_batch_add_int64_column (MorvekSqliteRowBatch *self,
                                          const gint64 *values,
                                          guint n_values,
                                          const guint8 *nulls,
                                          guint n_nulls,
                                          GError **error)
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
morvek_sqlite_row_batch_add_double_column (MorvekSqliteRowBatch *self,
                                           const gdouble *values,
                                           guint n_values,
                                           const guint8 *nulls,
                                           guint n_nulls,
                                           GError **error)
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

  BatchColumn *column = morvek_sqlite_row_batch_push_column (self);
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
        _morvek_sqlite_set_error (error, SQLITE_RANGE, "%s offset %u is out of order or past the %" G_GSIZE_FORMAT " bytes",
                                  kind, row + 1, size);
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

  BatchColumn *column = morvek_sqlite_row_batch_push_column (self);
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

/* ----------------------------------------------- exported: on statements */

/**
 * morvek_sqlite_statement_fetch:
 * @self: a #MorvekSqliteStatement
 * @max_rows: the most rows to read, or 0 for all; about 4096 reads fastest
 * @error: return location for a #GError, or %NULL
 *
 * Steps the statement on for up to @max_rows rows and returns them stored
 * column by column. A batch with fewer than @max_rows rows, empty among
 * them, is the last: the statement ran to completion and is rewound, and
 * from then on every fetch gives an empty batch and
 * morvek_sqlite_statement_next() no row, until
 * morvek_sqlite_statement_reset(), a new value through any bind call or
 * morvek_sqlite_statement_step() starts it again. A failed step resets the statement and discards the
 * rows of this call: a further fetch runs it again. The batches of one
 * statement share their column names, which
 * are those of the rows: after a schema change they are the new
 * columns.
 *
 * ```c
 * for (;;)
 *   {
 *     g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_statement_fetch (stmt, 4096, &error);
 *     if (batch == NULL)
 *       break; // error is set
 *     guint n_rows;
 *     const gint64 *ids = morvek_sqlite_row_batch_get_int64_column (batch, 0, &n_rows, NULL);
 *     for (guint i = 0; i < n_rows; i++)
 *       sum += ids[i];
 *     if (n_rows < 4096)
 *       break; // the last batch
 *   }
 * ```
 *
 * Returns: (transfer full): a new batch, or %NULL with @error set
 */
MorvekSqliteRowBatch *
morvek_sqlite_statement_fetch (MorvekSqliteStatement *self, guint max_rows, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  sqlite3_stmt *stmt = _morvek_sqlite_statement_require_handle (self, error);
  if (stmt == NULL)
    return NULL;
  return _morvek_sqlite_marked (stmt, [=] () -> MorvekSqliteRowBatch * {
    MorvekSqliteColumnNames **names_slot = _morvek_sqlite_statement_get_names_slot (self);
    /* Past the end SQLite would start the statement again. */
    if (_morvek_sqlite_statement_get_at_end (self))
      {
        MorvekSqliteRowBatch *empty =
          morvek_sqlite_row_batch_new_for_names (morvek_sqlite_column_names_for (stmt, names_slot));
        morvek_sqlite_row_batch_seal (empty);
        return empty;
      }

    int rc;
    MorvekSqliteRowBatch *batch = morvek_sqlite_row_batch_fetch_rows (_morvek_sqlite_statement_get_owner (self), stmt,
                                                                      names_slot, max_rows, &rc, error);
    /* A fetch that reaches the end rewinds the statement, as it always has,
     * so that the plain binds take the next run's values; the readers stay
     * at the end until a bind or a reset. */
    if (rc == SQLITE_DONE)
      _morvek_sqlite_statement_set_at_end (self, TRUE);
    if (rc != SQLITE_ROW)
      sqlite3_reset (stmt);
    return batch;
  });
}

/**
 * morvek_sqlite_statement_get_row:
 * @self: a #MorvekSqliteStatement
 * @error: return location for a #GError, or %NULL
 *
 * Copies the current row into a row object that outlives it. Without a
 * current row (before the first step, after the last) it fails with
 * %SQLITE_MISUSE.
 *
 * Returns: (transfer full): a new row, or %NULL with @error set
 */
MorvekSqliteRow *
morvek_sqlite_statement_get_row (MorvekSqliteStatement *self, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  sqlite3_stmt *stmt = _morvek_sqlite_statement_require_handle (self, error);
  if (stmt == NULL)
    return NULL;
  return _morvek_sqlite_marked (stmt, [=] () -> MorvekSqliteRow * {
    if (sqlite3_data_count (stmt) == 0)
      {
        _morvek_sqlite_set_error (error, SQLITE_MISUSE, "no row is current");
        return NULL;
      }

    g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_row_batch_new_for_names (
      morvek_sqlite_column_names_for (stmt, _morvek_sqlite_statement_get_names_slot (self)));
    {
      MorvekSqliteConnectionLock lock (sqlite3_db_handle (stmt));
      morvek_sqlite_row_batch_append_row (batch, stmt);
    }
    morvek_sqlite_row_batch_seal (batch);
    return _morvek_sqlite_row_new (batch, 0);
  });
}

/**
 * morvek_sqlite_statement_execute_batch:
 * @self: a #MorvekSqliteStatement
 * @batch: the parameter sets: column 0 binds parameter 1, one run per row
 * @error: return location for a #GError, or %NULL
 *
 * Runs the statement once for each row of @batch, the bulk path for
 * inserts: the mirror of morvek_sqlite_statement_fetch(). All runs happen
 * inside one savepoint (a transaction of their own outside one), so a
 * failure undoes every run of the call. The batch must have one column per
 * parameter, else %SQLITE_RANGE. The statement is left reset with its
 * bindings cleared.
 *
 * ```c
 * const gint64 ids[] = { 1, 2, 3 };
 * const gchar *const names[] = { "apple", "pear", "fig" };
 * g_autoptr (MorvekSqliteRowBatch) rows = morvek_sqlite_row_batch_new (G_N_ELEMENTS (ids));
 * morvek_sqlite_row_batch_add_int64_column (rows, ids, G_N_ELEMENTS (ids), NULL, 0, &error);
 * morvek_sqlite_row_batch_add_text_column (rows, names, G_N_ELEMENTS (names), NULL, 0, &error);
 * gint64 inserted = morvek_sqlite_statement_execute_batch (insert, rows, &error);
 * ```
 *
 * Returns: the total number of rows changed, or -1 with @error set
 */
gint64
morvek_sqlite_statement_execute_batch (MorvekSqliteStatement *self, MorvekSqliteRowBatch *batch, GError **error)
{
  g_return_val_if_fail (self != NULL, -1);
  g_return_val_if_fail (batch != NULL, -1);

  sqlite3_stmt *stmt = _morvek_sqlite_statement_require_handle (self, error);
  if (stmt == NULL)
    return -1;
  return _morvek_sqlite_marked (stmt, [=] () -> gint64 {
    /* Whatever the outcome, the statement is left reset. */
    _morvek_sqlite_statement_set_at_end (self, FALSE);
    return _morvek_sqlite_row_batch_execute (_morvek_sqlite_statement_get_owner (self), stmt, batch, error);
  });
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

  BatchColumn *data = morvek_sqlite_row_batch_column (self, column, error);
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

  BatchColumn *data = morvek_sqlite_row_batch_column (self, column, error);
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

  BatchColumn *column = morvek_sqlite_row_batch_push_column (self);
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
