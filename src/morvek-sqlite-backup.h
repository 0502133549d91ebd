/* morvek-sqlite-backup.h: MorvekSqliteBackup, an online copy of a live
 * connection's database
 *
 * Part of the public interface of libmorveksqlite; include <morvek-sqlite.h>.
 */

#ifndef MORVEK_SQLITE_BACKUP_H
#define MORVEK_SQLITE_BACKUP_H

#if !defined(MORVEK_SQLITE_INSIDE) && !defined(MORVEK_SQLITE_COMPILATION)
#error "Only <morvek-sqlite.h> can be included directly."
#endif

#include <gio/gio.h>

#include "morvek-sqlite-types.h"

G_BEGIN_DECLS

#define MORVEK_SQLITE_TYPE_BACKUP (morvek_sqlite_backup_get_type ())
#define MORVEK_SQLITE_BACKUP(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), MORVEK_SQLITE_TYPE_BACKUP, MorvekSqliteBackup))
#define MORVEK_SQLITE_BACKUP_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST ((klass), MORVEK_SQLITE_TYPE_BACKUP, MorvekSqliteBackupClass))
#define MORVEK_SQLITE_IS_BACKUP(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), MORVEK_SQLITE_TYPE_BACKUP))
#define MORVEK_SQLITE_IS_BACKUP_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), MORVEK_SQLITE_TYPE_BACKUP))
#define MORVEK_SQLITE_BACKUP_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), MORVEK_SQLITE_TYPE_BACKUP, MorvekSqliteBackupClass))

typedef struct _MorvekSqliteBackup MorvekSqliteBackup;
typedef struct _MorvekSqliteBackupClass MorvekSqliteBackupClass;
typedef struct _MorvekSqliteBackupPrivate MorvekSqliteBackupPrivate;

/**
 * MorvekSqliteBackup:
 *
 * Copies the main database of a live connection, in steps on that
 * connection's worker, to a file or into another connection. It holds a
 * reference on both connections.
 */
struct _MorvekSqliteBackup {
  GObject parent_instance;
  MorvekSqliteBackupPrivate *priv;
};

/**
 * MorvekSqliteBackupClass:
 * @parent_class: the parent class
 *
 * The class of #MorvekSqliteBackup; it adds nothing to #GObjectClass.
 */
struct _MorvekSqliteBackupClass {
  GObjectClass parent_class;
};

G_DEFINE_AUTOPTR_CLEANUP_FUNC (MorvekSqliteBackup, g_object_unref)

MORVEK_SQLITE_API GType morvek_sqlite_backup_get_type (void) G_GNUC_CONST;
MORVEK_SQLITE_API MorvekSqliteBackup *
morvek_sqlite_backup_new (MorvekSqliteDatabase *source, const gchar *path, gint pages_per_step);
MORVEK_SQLITE_API MorvekSqliteBackup *morvek_sqlite_backup_new_to_database (MorvekSqliteDatabase *source,
                                                                            MorvekSqliteDatabase *destination,
                                                                            gint pages_per_step);
MORVEK_SQLITE_API void morvek_sqlite_backup_run_async (MorvekSqliteBackup *self,
                                                       GCancellable *cancellable,
                                                       GAsyncReadyCallback callback,
                                                       gpointer user_data);
MORVEK_SQLITE_API gboolean
morvek_sqlite_backup_run_finish (MorvekSqliteBackup *self, GAsyncResult *result, GError **error);
MORVEK_SQLITE_API gint morvek_sqlite_backup_get_total_pages (MorvekSqliteBackup *self);
MORVEK_SQLITE_API gint morvek_sqlite_backup_get_remaining_pages (MorvekSqliteBackup *self);

G_END_DECLS

#endif /* MORVEK_SQLITE_BACKUP_H */
