/* morvek-sqlite-change-monitor.h: MorvekSqliteChangeMonitor, a hint that
 * tables of a connection's database changed
 *
 * Part of the public interface of libmorveksqlite; include <morvek-sqlite.h>.
 */

#ifndef MORVEK_SQLITE_CHANGE_MONITOR_H
#define MORVEK_SQLITE_CHANGE_MONITOR_H

#if !defined(MORVEK_SQLITE_INSIDE) && !defined(MORVEK_SQLITE_COMPILATION)
#error "Only <morvek-sqlite.h> can be included directly."
#endif

#include <gio/gio.h>

#include "morvek-sqlite-types.h"

G_BEGIN_DECLS

#define MORVEK_SQLITE_TYPE_CHANGE_MONITOR (morvek_sqlite_change_monitor_get_type ())
#define MORVEK_SQLITE_CHANGE_MONITOR(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), MORVEK_SQLITE_TYPE_CHANGE_MONITOR, MorvekSqliteChangeMonitor))
#define MORVEK_SQLITE_CHANGE_MONITOR_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST ((klass), MORVEK_SQLITE_TYPE_CHANGE_MONITOR, MorvekSqliteChangeMonitorClass))
#define MORVEK_SQLITE_IS_CHANGE_MONITOR(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), MORVEK_SQLITE_TYPE_CHANGE_MONITOR))
#define MORVEK_SQLITE_IS_CHANGE_MONITOR_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_TYPE ((klass), MORVEK_SQLITE_TYPE_CHANGE_MONITOR))
#define MORVEK_SQLITE_CHANGE_MONITOR_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), MORVEK_SQLITE_TYPE_CHANGE_MONITOR, MorvekSqliteChangeMonitorClass))

typedef struct _MorvekSqliteChangeMonitor MorvekSqliteChangeMonitor;
typedef struct _MorvekSqliteChangeMonitorClass MorvekSqliteChangeMonitorClass;
typedef struct _MorvekSqliteChangeMonitorPrivate MorvekSqliteChangeMonitorPrivate;

/**
 * MorvekSqliteChangeMonitor:
 *
 * Watches the main database of a connection, or some of its tables, and
 * emits #MorvekSqliteChangeMonitor::changed after each commit that changed
 * them. Use it from the thread that made it.
 */
struct _MorvekSqliteChangeMonitor {
  GObject parent_instance;
  MorvekSqliteChangeMonitorPrivate *priv;
};

/**
 * MorvekSqliteChangeMonitorClass:
 * @parent_class: the parent class
 *
 * The class of #MorvekSqliteChangeMonitor; it adds nothing to #GObjectClass.
 */
struct _MorvekSqliteChangeMonitorClass {
  GObjectClass parent_class;
};

G_DEFINE_AUTOPTR_CLEANUP_FUNC (MorvekSqliteChangeMonitor, g_object_unref)

MORVEK_SQLITE_API GType morvek_sqlite_change_monitor_get_type (void) G_GNUC_CONST;
MORVEK_SQLITE_API MorvekSqliteChangeMonitor *morvek_sqlite_change_monitor_new (MorvekSqliteDatabase *db,
                                                                               const gchar *const *tables);
MORVEK_SQLITE_API void morvek_sqlite_change_monitor_cancel (MorvekSqliteChangeMonitor *self);
MORVEK_SQLITE_API gboolean morvek_sqlite_change_monitor_is_cancelled (MorvekSqliteChangeMonitor *self);
MORVEK_SQLITE_API void morvek_sqlite_change_monitor_set_rate_limit (MorvekSqliteChangeMonitor *self, gint ms);
MORVEK_SQLITE_API gint morvek_sqlite_change_monitor_get_rate_limit (MorvekSqliteChangeMonitor *self);

G_END_DECLS

#endif /* MORVEK_SQLITE_CHANGE_MONITOR_H */
