/* morvek-sqlite-values-private.h: one value of a result, and the binding
 * of a set of parameters (values.cpp); never installed. */

#ifndef MORVEK_SQLITE_VALUES_PRIVATE_H
#define MORVEK_SQLITE_VALUES_PRIVATE_H

#include "morvek-sqlite-basics-private.h"

/* One value of a batch or of a statement's current row. Text and blob
 * point into storage that @owner (a batch), or else the statement's
 * current row, keeps alive. */
typedef struct {
  MorvekSqliteColumnType type;
  gint64 int64_value;
  gdouble double_value;
  const gchar *text;
  const guint8 *blob;
  gsize blob_size;
  GObject *owner;
} MorvekSqliteCell;

/* Binds @params (a tuple, an a{sv} or NULL for none) to @stmt: checks
 * every value first, so that a refused set binds nothing. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_bind_params (MorvekSqliteDatabase *db,
                                                     sqlite3_stmt *stmt,
                                                     GVariant *params,
                                                     GError **error);
/* Sets @value (unset) to @cell's value: an int64, a double, a string, a
 * #GBytes or, for SQL NULL, a %NULL variant. */
G_GNUC_INTERNAL void _morvek_sqlite_cell_to_value (const MorvekSqliteCell *cell, GValue *value);

#endif /* MORVEK_SQLITE_VALUES_PRIVATE_H */
