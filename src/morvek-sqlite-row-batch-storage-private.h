/* morvek-sqlite-row-batch-storage-private.h: how a batch keeps its cells,
 * for the modules of the batch (row-batch.cpp, row-batch-views.cpp,
 * statement-fetch.cpp, row-batch-execute.cpp); never installed.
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

#ifndef MORVEK_SQLITE_ROW_BATCH_STORAGE_PRIVATE_H
#define MORVEK_SQLITE_ROW_BATCH_STORAGE_PRIVATE_H

#include "morvek-sqlite-column-memory-private.h"
#include "morvek-sqlite-row-batch-private.h"

#include <string.h>

struct _MorvekSqliteColumnNames {
  guint n_columns;
  gchar **names;
};

/* How the number words of a column read: all as integers, all as reals,
 * or each as its cell's class says. */
typedef enum {
  MORVEK_SQLITE_NUMBER_BITS_INTS,
  MORVEK_SQLITE_NUMBER_BITS_DOUBLES,
  MORVEK_SQLITE_NUMBER_BITS_BY_CELL
} MorvekSqliteNumberBits;

typedef struct {
  guint8 *types;
  /* 8 bytes per cell; see MorvekSqliteNumberBits. */
  guint8 *numbers;
  MorvekSqliteNumberBits number_bits;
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
} MorvekSqliteBatchColumn;

struct _MorvekSqliteRowBatchPrivate {
  MorvekSqliteColumnNames *names;
  guint n_columns;
  guint n_rows;
  guint capacity;
  MorvekSqliteBatchColumn *columns;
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

/* The names of @stmt's result, as a new reference: those kept in
 * @names_slot while they still match, else new ones kept there. */
G_GNUC_INTERNAL MorvekSqliteColumnNames *_morvek_sqlite_column_names_for (sqlite3_stmt *stmt,
                                                                          MorvekSqliteColumnNames **names_slot);

/* The text of a column passes 4 GiB: its offsets for @capacity rows go to
 * 64 bits, the first @n_set of them kept. */
G_GNUC_INTERNAL void
_morvek_sqlite_batch_column_widen_text_offsets (MorvekSqliteBatchColumn *column, guint capacity, guint n_set);

/* Makes room for @capacity rows in every column. An array of one value per
 * row holds at least one, so that an empty batch's arrays exist. */
G_GNUC_INTERNAL void _morvek_sqlite_row_batch_reserve (MorvekSqliteRowBatchPrivate *priv, guint capacity);

/* The rows are all in: the columns give back the room for rows that did
 * not come and take their final form. */
G_GNUC_INTERNAL void _morvek_sqlite_row_batch_seal (MorvekSqliteRowBatch *self);

/* A batch of no rows with the columns of @names, whose reference it
 * takes over. */
G_GNUC_INTERNAL MorvekSqliteRowBatch *_morvek_sqlite_row_batch_new_for_names (MorvekSqliteColumnNames *names);

/* The readers and writers of one cell, inline: the fetch and the bulk path
 * run them for every cell. */

static inline gpointer
morvek_sqlite_grow_bytes (gpointer data, gsize *capacity, gsize needed)
{
  if (needed <= *capacity)
    return data;

  gsize grown = MAX (*capacity * 2, MAX (needed, (gsize) 256));
  data = _morvek_sqlite_column_memory_resize (data, *capacity, grown);
  *capacity = grown;
  return data;
}

static inline gsize
morvek_sqlite_text_offset_size (const MorvekSqliteBatchColumn *column)
{
  return column->wide_text_offsets ? sizeof (gsize) : sizeof (guint32);
}

static inline gsize
morvek_sqlite_batch_column_text_offset (const MorvekSqliteBatchColumn *column, guint index)
{
  if (G_UNLIKELY (column->wide_text_offsets))
    return static_cast<const gsize *> (column->text_offsets)[index];
  return static_cast<const guint32 *> (column->text_offsets)[index];
}

static inline void
morvek_sqlite_batch_column_set_text_offset (MorvekSqliteBatchColumn *column, guint index, gsize offset)
{
  if (G_UNLIKELY (column->wide_text_offsets))
    static_cast<gsize *> (column->text_offsets)[index] = offset;
  else
    static_cast<guint32 *> (column->text_offsets)[index] = (guint32) offset;
}

/* Text cell @row's string, or NULL for a cell of another class. */
static inline const gchar *
morvek_sqlite_batch_column_text (const MorvekSqliteBatchColumn *column, guint row)
{
  if (column->text_offsets == NULL)
    return NULL;

  gsize start = morvek_sqlite_batch_column_text_offset (column, row);
  if (start == morvek_sqlite_batch_column_text_offset (column, row + 1))
    return NULL;
  return column->text_data + start;
}

/* The arrays of a class appear with its first cell; the cells before it
 * read as none of that class. */
static inline void
morvek_sqlite_batch_column_need_numbers (MorvekSqliteBatchColumn *column, guint capacity)
{
  if (column->numbers != NULL)
    return;
  column->numbers =
    static_cast<guint8 *> (_morvek_sqlite_column_memory_new0 ((gsize) MAX (capacity, 1u) * sizeof (gint64)));
}

static inline void
morvek_sqlite_batch_column_need_text (MorvekSqliteBatchColumn *column, guint capacity)
{
  if (column->text_offsets != NULL)
    return;
  column->text_offsets = _morvek_sqlite_column_memory_new0 (((gsize) capacity + 1) * sizeof (guint32));
}

static inline void
morvek_sqlite_batch_column_need_blobs (MorvekSqliteBatchColumn *column, guint capacity)
{
  if (column->blob_offsets != NULL)
    return;
  column->blob_offsets =
    static_cast<gsize *> (_morvek_sqlite_column_memory_new0 (((gsize) capacity + 1) * sizeof (gsize)));
}

static inline void
morvek_sqlite_batch_column_set_number (MorvekSqliteBatchColumn *column, guint row, const void *value)
{
  memcpy (column->numbers + (gsize) row * sizeof (gint64), value, sizeof (gint64));
}

/* Cell @row ends the text cells so far: it spans nothing unless it was
 * just appended. */
static inline void
morvek_sqlite_batch_column_end_text (MorvekSqliteBatchColumn *column, guint row)
{
  morvek_sqlite_batch_column_set_text_offset (column, row + 1, column->text_size);
}

static inline void
morvek_sqlite_batch_column_append_text (
  MorvekSqliteBatchColumn *column, guint capacity, guint row, const char *text, gsize size)
{
  gsize end = column->text_size + size + 1;

  if (G_UNLIKELY (end > G_MAXUINT32 && !column->wide_text_offsets))
    _morvek_sqlite_batch_column_widen_text_offsets (column, capacity, row + 1);
  column->text_data = static_cast<gchar *> (morvek_sqlite_grow_bytes (column->text_data, &column->text_capacity, end));
  memcpy (column->text_data + column->text_size, text, size);
  column->text_data[column->text_size + size] = '\0';
  column->text_size = end;
  morvek_sqlite_batch_column_end_text (column, row);
}

static inline void
morvek_sqlite_batch_column_append_blob (MorvekSqliteBatchColumn *column, guint row, const void *data, gsize size)
{
  column->blob_data = static_cast<guint8 *> (
    morvek_sqlite_grow_bytes (column->blob_data, &column->blob_capacity, column->blob_size + size));
  if (size > 0)
    memcpy (column->blob_data + column->blob_size, data, size);
  column->blob_size += size;
  column->blob_offsets[row + 1] = column->blob_size;
}

/* Rows and bindings rely on the columns from now on. A sealed batch may be
 * read by several threads at once, so it is not written again. */
static inline void
morvek_sqlite_row_batch_close_to_columns (MorvekSqliteRowBatchPrivate *priv)
{
  if (!priv->sealed)
    priv->sealed = TRUE;
}

/* Whether number word @row of @column holds a real. */
static inline gboolean
morvek_sqlite_batch_column_number_is_double (const MorvekSqliteBatchColumn *column, guint row)
{
  if (column->number_bits == MORVEK_SQLITE_NUMBER_BITS_BY_CELL)
    return column->types[row] == MORVEK_SQLITE_COLUMN_TYPE_FLOAT;
  return column->number_bits == MORVEK_SQLITE_NUMBER_BITS_DOUBLES;
}

static inline gint64
morvek_sqlite_batch_column_raw_number (const MorvekSqliteBatchColumn *column, guint row)
{
  gint64 bits = 0;

  if (column->numbers != NULL)
    memcpy (&bits, column->numbers + (gsize) row * sizeof (gint64), sizeof bits);
  return bits;
}

/* A real as an integer the way SQLite converts one: truncated, clamped to
 * the 64-bit range, NaN as 0. A plain cast of an out-of-range real is
 * undefined. */
static inline gint64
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

static inline gint64
morvek_sqlite_batch_column_int64 (const MorvekSqliteBatchColumn *column, guint row)
{
  gint64 bits = morvek_sqlite_batch_column_raw_number (column, row);
  if (!morvek_sqlite_batch_column_number_is_double (column, row))
    return bits;

  gdouble value;
  memcpy (&value, &bits, sizeof value);
  return morvek_sqlite_double_to_int64 (value);
}

static inline gdouble
morvek_sqlite_batch_column_double (const MorvekSqliteBatchColumn *column, guint row)
{
  gint64 bits = morvek_sqlite_batch_column_raw_number (column, row);
  if (!morvek_sqlite_batch_column_number_is_double (column, row))
    return (gdouble) bits;

  gdouble value;
  memcpy (&value, &bits, sizeof value);
  return value;
}

#endif /* MORVEK_SQLITE_ROW_BATCH_STORAGE_PRIVATE_H */
