/* morvek-sqlite-database.h: the connection class MorvekSqliteDatabase
 *
 * Part of the public interface of libmorveksqlite; include <morvek-sqlite.h>.
 */

#ifndef MORVEK_SQLITE_DATABASE_H
#define MORVEK_SQLITE_DATABASE_H

#if !defined(MORVEK_SQLITE_INSIDE) && !defined(MORVEK_SQLITE_COMPILATION)
#error "Only <morvek-sqlite.h> can be included directly."
#endif

#include "morvek-sqlite-enums.h"

G_BEGIN_DECLS

#define MORVEK_SQLITE_TYPE_DATABASE (morvek_sqlite_database_get_type ())
#define MORVEK_SQLITE_DATABASE(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), MORVEK_SQLITE_TYPE_DATABASE, MorvekSqliteDatabase))
#define MORVEK_SQLITE_DATABASE_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST ((klass), MORVEK_SQLITE_TYPE_DATABASE, MorvekSqliteDatabaseClass))
#define MORVEK_SQLITE_IS_DATABASE(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), MORVEK_SQLITE_TYPE_DATABASE))
#define MORVEK_SQLITE_IS_DATABASE_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), MORVEK_SQLITE_TYPE_DATABASE))
#define MORVEK_SQLITE_DATABASE_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), MORVEK_SQLITE_TYPE_DATABASE, MorvekSqliteDatabaseClass))

/**
 * MorvekSqliteDatabase:
 *
 * One SQLite connection. Only morvek_sqlite_database_open() makes an open
 * one; a closed connection never reopens.
 */
struct _MorvekSqliteDatabase {
  GObject parent_instance;
  MorvekSqliteDatabasePrivate *priv;
};

/**
 * MorvekSqliteDatabaseClass:
 * @parent_class: the parent class
 *
 * The class of #MorvekSqliteDatabase; it adds nothing to #GObjectClass.
 */
struct _MorvekSqliteDatabaseClass {
  GObjectClass parent_class;
};

G_DEFINE_AUTOPTR_CLEANUP_FUNC (MorvekSqliteDatabase, g_object_unref)

MORVEK_SQLITE_API GType morvek_sqlite_database_get_type (void) G_GNUC_CONST;
MORVEK_SQLITE_API MorvekSqliteDatabase *morvek_sqlite_database_construct (GType object_type);
MORVEK_SQLITE_API MorvekSqliteDatabase *morvek_sqlite_database_new (void);
MORVEK_SQLITE_API MorvekSqliteDatabase *
morvek_sqlite_database_open (const gchar *path, MorvekSqliteOpenMode mode, gboolean uri, GError **error);
MORVEK_SQLITE_API void morvek_sqlite_database_close (MorvekSqliteDatabase *self);
MORVEK_SQLITE_API void morvek_sqlite_database_register (MorvekSqliteDatabase *self, MorvekSqliteStatement *stmt);
MORVEK_SQLITE_API void morvek_sqlite_database_unregister (MorvekSqliteDatabase *self, MorvekSqliteStatement *stmt);
MORVEK_SQLITE_API GError *
morvek_sqlite_database_make_error (MorvekSqliteDatabase *self, gint code, const gchar *message);
MORVEK_SQLITE_API gboolean morvek_sqlite_database_get_is_open (MorvekSqliteDatabase *self);
MORVEK_SQLITE_API gint64 morvek_sqlite_database_get_last_insert_rowid (MorvekSqliteDatabase *self);
MORVEK_SQLITE_API gint64 morvek_sqlite_database_get_changes (MorvekSqliteDatabase *self);
MORVEK_SQLITE_API gboolean morvek_sqlite_database_get_in_transaction (MorvekSqliteDatabase *self);
MORVEK_SQLITE_API void morvek_sqlite_database_interrupt (MorvekSqliteDatabase *self);
MORVEK_SQLITE_API void morvek_sqlite_database_exec (MorvekSqliteDatabase *self, const gchar *sql, GError **error);
MORVEK_SQLITE_API MorvekSqliteStatement *
morvek_sqlite_database_prepare (MorvekSqliteDatabase *self, const gchar *sql, GError **error);

G_END_DECLS

#endif /* MORVEK_SQLITE_DATABASE_H */
