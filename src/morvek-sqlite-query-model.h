/* morvek-sqlite-query-model.h: MorvekSqliteQueryModel, the rows of a query as a GListModel
 *
 * Part of the public interface of libmorveksqlite; include <morvek-sqlite.h>.
 */

#ifndef MORVEK_SQLITE_QUERY_MODEL_H
#define MORVEK_SQLITE_QUERY_MODEL_H

#if !defined(MORVEK_SQLITE_INSIDE) && !defined(MORVEK_SQLITE_COMPILATION)
#error "Only <morvek-sqlite.h> can be included directly."
#endif

#include <gio/gio.h>

#include "morvek-sqlite-types.h"

G_BEGIN_DECLS

#define MORVEK_SQLITE_TYPE_QUERY_MODEL (morvek_sqlite_query_model_get_type ())
#define MORVEK_SQLITE_QUERY_MODEL(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), MORVEK_SQLITE_TYPE_QUERY_MODEL, MorvekSqliteQueryModel))
#define MORVEK_SQLITE_QUERY_MODEL_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST ((klass), MORVEK_SQLITE_TYPE_QUERY_MODEL, MorvekSqliteQueryModelClass))
#define MORVEK_SQLITE_IS_QUERY_MODEL(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), MORVEK_SQLITE_TYPE_QUERY_MODEL))
#define MORVEK_SQLITE_IS_QUERY_MODEL_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), MORVEK_SQLITE_TYPE_QUERY_MODEL))
#define MORVEK_SQLITE_QUERY_MODEL_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), MORVEK_SQLITE_TYPE_QUERY_MODEL, MorvekSqliteQueryModelClass))

/**
 * MorvekSqliteQueryModel:
 *
 * The rows of one query as a #GListModel of #MorvekSqliteRow, loaded in
 * pages on the connection's worker. Use it from the thread that made it.
 */
struct _MorvekSqliteQueryModel {
  GObject parent_instance;
  MorvekSqliteQueryModelPrivate *priv;
};

/**
 * MorvekSqliteQueryModelClass:
 * @parent_class: the parent class
 *
 * The class of #MorvekSqliteQueryModel; it adds nothing to #GObjectClass.
 */
struct _MorvekSqliteQueryModelClass {
  GObjectClass parent_class;
};

G_DEFINE_AUTOPTR_CLEANUP_FUNC (MorvekSqliteQueryModel, g_object_unref)

MORVEK_SQLITE_API GType morvek_sqlite_query_model_get_type (void) G_GNUC_CONST;
MORVEK_SQLITE_API MorvekSqliteQueryModel *
morvek_sqlite_query_model_new (MorvekSqliteDatabase *db, const gchar *sql, GVariant *params);
MORVEK_SQLITE_API void morvek_sqlite_query_model_reload (MorvekSqliteQueryModel *self);
MORVEK_SQLITE_API gboolean morvek_sqlite_query_model_get_loading (MorvekSqliteQueryModel *self);
MORVEK_SQLITE_API const GError *morvek_sqlite_query_model_get_error (MorvekSqliteQueryModel *self);
MORVEK_SQLITE_API const gchar *const *morvek_sqlite_query_model_get_column_names (MorvekSqliteQueryModel *self);
MORVEK_SQLITE_API void morvek_sqlite_query_model_set_live (MorvekSqliteQueryModel *self, gboolean live);
MORVEK_SQLITE_API gboolean morvek_sqlite_query_model_get_live (MorvekSqliteQueryModel *self);

G_END_DECLS

#endif /* MORVEK_SQLITE_QUERY_MODEL_H */
