/* morvek-sqlite-row-batch.h: the column-major row class MorvekSqliteRowBatch
 *
 * Part of the public interface of libmorveksqlite; include <morvek-sqlite.h>.
 */

#ifndef MORVEK_SQLITE_ROW_BATCH_H
#define MORVEK_SQLITE_ROW_BATCH_H

#if !defined(MORVEK_SQLITE_INSIDE) && !defined(MORVEK_SQLITE_COMPILATION)
#error "Only <morvek-sqlite.h> can be included directly."
#endif

#include "morvek-sqlite-enums.h"

/* Lets C callers read a query result as whole columns, or build a batch of columns to bind to a
   statement. The getters lend pointers into memory the batch keeps, so a caller holds a reference
   for as long as it uses one. A built batch gets its row count first, then its columns through the
   add functions, and taking a row or binding it ends that phase. Rows and slices are light objects
   over the same columns, and failures come back through the GError argument. */
G_BEGIN_DECLS

#define MORVEK_SQLITE_TYPE_ROW_BATCH (morvek_sqlite_row_batch_get_type ())
#define MORVEK_SQLITE_ROW_BATCH(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), MORVEK_SQLITE_TYPE_ROW_BATCH, MorvekSqliteRowBatch))
#define MORVEK_SQLITE_ROW_BATCH_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST ((klass), MORVEK_SQLITE_TYPE_ROW_BATCH, MorvekSqliteRowBatchClass))
#define MORVEK_SQLITE_IS_ROW_BATCH(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), MORVEK_SQLITE_TYPE_ROW_BATCH))
#define MORVEK_SQLITE_IS_ROW_BATCH_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), MORVEK_SQLITE_TYPE_ROW_BATCH))
#define MORVEK_SQLITE_ROW_BATCH_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), MORVEK_SQLITE_TYPE_ROW_BATCH, MorvekSqliteRowBatchClass))

/**
 * MorvekSqliteRowBatch:
 *
 * Rows of a result stored column by column, read through borrowed arrays.
 * A batch from morvek_sqlite_statement_fetch() or
 * morvek_sqlite_database_query() never changes and may be read from any
 * thread; one from morvek_sqlite_row_batch_new() takes columns until a row
 * is taken from it or it is bound, and is filled on one thread.
 *
 * An array of 256 KiB or more, as a batch of some ten thousand rows has,
 * is memory mapped for it. When the batch goes, the process keeps up to
 * 16 MiB of such memory, its pages still in, for the next large batch:
 * writing fresh pages costs about a tenth of the time of reading a large
 * result.
 */
struct _MorvekSqliteRowBatch {
  /* Must stay the first member: GObject's casts rely on the instance starting with its parent. */
  GObject parent_instance;
  /* Points to the columns, the row count and the sealed flag. In a slice the columns are borrowed
     from the batch that owns them. */
  MorvekSqliteRowBatchPrivate *priv;
};

/**
 * MorvekSqliteRowBatchClass:
 * @parent_class: the parent class
 *
 * The class of #MorvekSqliteRowBatch; it adds nothing to #GObjectClass.
 */
struct _MorvekSqliteRowBatchClass {
  /* Must stay first, as GObject treats the class structure as its parent's. */
  GObjectClass parent_class;
};

/* g_autoptr drops one reference at the end of the scope, so an array borrowed from the batch must
   not leave that scope unless something else holds the batch. */
G_DEFINE_AUTOPTR_CLEANUP_FUNC (MorvekSqliteRowBatch, g_object_unref)

MORVEK_SQLITE_API GType morvek_sqlite_row_batch_get_type (void) G_GNUC_CONST;
MORVEK_SQLITE_API MorvekSqliteRowBatch *morvek_sqlite_row_batch_new (guint n_rows);
MORVEK_SQLITE_API guint morvek_sqlite_row_batch_get_n_rows (MorvekSqliteRowBatch *self);
MORVEK_SQLITE_API guint morvek_sqlite_row_batch_get_n_columns (MorvekSqliteRowBatch *self);
MORVEK_SQLITE_API const gchar *const *morvek_sqlite_row_batch_get_column_names (MorvekSqliteRowBatch *self);
MORVEK_SQLITE_API MorvekSqliteColumnType morvek_sqlite_row_batch_get_column_type (MorvekSqliteRowBatch *self,
                                                                                  guint column,
                                                                                  GError **error);
/* A slice keeps the storage classes of its own cells, so it can answer differently from its owner:
   with integers in rows 0 to 4 and text in row 5, a slice of the first five rows holds integers
   only. */
MORVEK_SQLITE_API gboolean morvek_sqlite_row_batch_get_column_is_mixed (MorvekSqliteRowBatch *self,
                                                                        guint column,
                                                                        GError **error);
/* One byte per cell. In a mixed column this is what tells an integer 0 from the 0 that stands in
   the number array for a cell of another class. */
MORVEK_SQLITE_API const guint8 *
morvek_sqlite_row_batch_get_cell_types (MorvekSqliteRowBatch *self, guint column, guint *n_rows, GError **error);
MORVEK_SQLITE_API const guint8 *
morvek_sqlite_row_batch_get_null_mask (MorvekSqliteRowBatch *self, guint column, guint *n_rows, GError **error);
/* Reals read as integers are truncated and clamped, and NaN becomes 0: 2.9 gives 2, -2.9 gives -2
   and 1e300 gives G_MAXINT64. */
MORVEK_SQLITE_API const gint64 *
morvek_sqlite_row_batch_get_int64_column (MorvekSqliteRowBatch *self, guint column, guint *n_rows, GError **error);
MORVEK_SQLITE_API GBytes *
morvek_sqlite_row_batch_get_int64_column_bytes (MorvekSqliteRowBatch *self, guint column, GError **error);
/* Integers read as reals lose precision beyond 2^53: 9007199254740993 becomes 9007199254740992. */
MORVEK_SQLITE_API const gdouble *
morvek_sqlite_row_batch_get_double_column (MorvekSqliteRowBatch *self, guint column, guint *n_rows, GError **error);
/* An empty string still takes one byte, its NUL, which keeps it apart from a cell that is not
   text: "ab", NULL, "" are stored with offsets 0, 3, 3, 4, and only the middle cell spans nothing. */
MORVEK_SQLITE_API const gchar *const *
morvek_sqlite_row_batch_get_text_column (MorvekSqliteRowBatch *self, guint column, guint *n_rows, GError **error);
/* SQLite text may contain NUL bytes, where strlen() would stop early. */
MORVEK_SQLITE_API const gsize *
morvek_sqlite_row_batch_get_text_lengths (MorvekSqliteRowBatch *self, guint column, guint *n_rows, GError **error);
MORVEK_SQLITE_API const guint8 *
morvek_sqlite_row_batch_get_blob_column (MorvekSqliteRowBatch *self, guint column, gsize *size, GError **error);
/* One more offset than rows: blobs of 3 bytes, NULL and 2 bytes give 0, 3, 3, 5. An empty blob
   spans nothing either, so tell it from NULL by the cell types. */
MORVEK_SQLITE_API const gsize *morvek_sqlite_row_batch_get_blob_offsets (MorvekSqliteRowBatch *self,
                                                                         guint column,
                                                                         guint *n_offsets,
                                                                         GError **error);
/* The row references its batch, so keeping a single row keeps the memory of the whole result. */
MORVEK_SQLITE_API MorvekSqliteRow *
morvek_sqlite_row_batch_get_row (MorvekSqliteRowBatch *self, guint index, GError **error);
/* Copies no cells. The owner of the columns is never itself a slice, so positions add up: row 10
   of a slice that starts at row 100 is row 110 of the owner. */
MORVEK_SQLITE_API MorvekSqliteRowBatch *
morvek_sqlite_row_batch_get_slice (MorvekSqliteRowBatch *self, guint first_row, guint n_rows, GError **error);

/* A cell marked null is not of the integer class, and the storage keeps 0 in its number word. */
MORVEK_SQLITE_API gboolean morvek_sqlite_row_batch_add_int64_column (MorvekSqliteRowBatch *self,
                                                                     const gint64 *values,
                                                                     guint n_values,
                                                                     const guint8 *nulls,
                                                                     guint n_nulls,
                                                                     GError **error);
/* Reals use the same 8-byte words as integers, so the column also records how to read them: the
   bits of 1.0 taken as an integer are 4607182418800017408. */
MORVEK_SQLITE_API gboolean morvek_sqlite_row_batch_add_double_column (MorvekSqliteRowBatch *self,
                                                                      const gdouble *values,
                                                                      guint n_values,
                                                                      const guint8 *nulls,
                                                                      guint n_nulls,
                                                                      GError **error);
/* The strings come without lengths, so each ends at its first NUL. Text with NUL bytes inside
   needs the variant that takes data and offsets. */
MORVEK_SQLITE_API gboolean morvek_sqlite_row_batch_add_text_column (MorvekSqliteRowBatch *self,
                                                                    const gchar *const *values,
                                                                    guint n_values,
                                                                    const guint8 *nulls,
                                                                    guint n_nulls,
                                                                    GError **error);
MORVEK_SQLITE_API gboolean morvek_sqlite_row_batch_add_blob_column (MorvekSqliteRowBatch *self,
                                                                    const guint8 *data,
                                                                    gsize size,
                                                                    const gsize *offsets,
                                                                    guint n_offsets,
                                                                    const guint8 *nulls,
                                                                    guint n_nulls,
                                                                    GError **error);
MORVEK_SQLITE_API const guint8 *
morvek_sqlite_row_batch_get_text_data (MorvekSqliteRowBatch *self, guint column, gsize *size, GError **error);
/* Offsets are stored in 32 bits while a column's text is under 4 GiB, so they cannot be lent as
   gsize the way blob offsets can; hence the result that is not const. */
MORVEK_SQLITE_API gsize *
morvek_sqlite_row_batch_get_text_offsets (MorvekSqliteRowBatch *self, guint column, guint *n_offsets, GError **error);
MORVEK_SQLITE_API gboolean morvek_sqlite_row_batch_add_text_column_data (MorvekSqliteRowBatch *self,
                                                                         const guint8 *data,
                                                                         gsize size,
                                                                         const gsize *offsets,
                                                                         guint n_offsets,
                                                                         const guint8 *nulls,
                                                                         guint n_nulls,
                                                                         GError **error);

G_END_DECLS

#endif /* MORVEK_SQLITE_ROW_BATCH_H */
