/* morvek-sqlite-row.h: the result-row class MorvekSqliteRow
 *
 * Part of the public interface of libmorveksqlite; include <morvek-sqlite.h>.
 */

#ifndef MORVEK_SQLITE_ROW_H
#define MORVEK_SQLITE_ROW_H

#if !defined(MORVEK_SQLITE_INSIDE) && !defined(MORVEK_SQLITE_COMPILATION)
#error "Only <morvek-sqlite.h> can be included directly."
#endif

#include "morvek-sqlite-enums.h"

G_BEGIN_DECLS

#define MORVEK_SQLITE_TYPE_ROW (morvek_sqlite_row_get_type ())
#define MORVEK_SQLITE_ROW(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), MORVEK_SQLITE_TYPE_ROW, MorvekSqliteRow))
#define MORVEK_SQLITE_ROW_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST ((klass), MORVEK_SQLITE_TYPE_ROW, MorvekSqliteRowClass))
#define MORVEK_SQLITE_IS_ROW(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), MORVEK_SQLITE_TYPE_ROW))
#define MORVEK_SQLITE_IS_ROW_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), MORVEK_SQLITE_TYPE_ROW))
#define MORVEK_SQLITE_ROW_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), MORVEK_SQLITE_TYPE_ROW, MorvekSqliteRowClass))

/**
 * MorvekSqliteRow:
 *
 * One row of a result. It never changes and may be read from any thread;
 * the rows of one result share their column names.
 */
struct _MorvekSqliteRow {
  GObject parent_instance;
  MorvekSqliteRowPrivate *priv;
};

/**
 * MorvekSqliteRowClass:
 * @parent_class: the parent class
 *
 * The class of #MorvekSqliteRow; it adds nothing to #GObjectClass.
 */
struct _MorvekSqliteRowClass {
  GObjectClass parent_class;
};

G_DEFINE_AUTOPTR_CLEANUP_FUNC (MorvekSqliteRow, g_object_unref)

MORVEK_SQLITE_API GType morvek_sqlite_row_get_type (void) G_GNUC_CONST;
MORVEK_SQLITE_API guint morvek_sqlite_row_get_n_columns (MorvekSqliteRow *self);
MORVEK_SQLITE_API const gchar *morvek_sqlite_row_get_column_name (MorvekSqliteRow *self, guint column, GError **error);
MORVEK_SQLITE_API gint morvek_sqlite_row_get_column_index (MorvekSqliteRow *self, const gchar *name);
MORVEK_SQLITE_API MorvekSqliteColumnType morvek_sqlite_row_get_column_type (MorvekSqliteRow *self,
                                                                            guint column,
                                                                            GError **error);
MORVEK_SQLITE_API gint64 morvek_sqlite_row_get_int64 (MorvekSqliteRow *self, guint column, GError **error);
MORVEK_SQLITE_API gdouble morvek_sqlite_row_get_double (MorvekSqliteRow *self, guint column, GError **error);
MORVEK_SQLITE_API const gchar *morvek_sqlite_row_get_text (MorvekSqliteRow *self, guint column, GError **error);
MORVEK_SQLITE_API GBytes *morvek_sqlite_row_get_blob (MorvekSqliteRow *self, guint column, GError **error);
MORVEK_SQLITE_API void
morvek_sqlite_row_get_value (MorvekSqliteRow *self, guint column, GValue *value, GError **error);

G_END_DECLS

#endif /* MORVEK_SQLITE_ROW_H */
