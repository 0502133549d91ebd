/* morvek-sqlite-changes-private.h: what the connection and the list model
 * share with the change monitors (change-monitor.cpp); never installed. */

#ifndef MORVEK_SQLITE_CHANGES_PRIVATE_H
#define MORVEK_SQLITE_CHANGES_PRIVATE_H

#include "morvek-sqlite-basics-private.h"

/* Watches the open @handle of @db for the tables its commits change, for
 * the change monitors of every database file it has attached. The
 * connection calls it once it has its handle, before any statement
 * exists. While some change monitor exists in the process, the handle
 * carries an authorizer, a trace and commit and rollback hooks, which
 * nothing else in the library uses; without one, none. */
G_GNUC_INTERNAL void _morvek_sqlite_changes_attach (MorvekSqliteDatabase *db, sqlite3 *handle);

/* Undoes _morvek_sqlite_changes_attach() before the connection closes
 * @handle; the monitors made for @db stop, without a signal. Safe for a
 * handle that was never attached. */
G_GNUC_INTERNAL void _morvek_sqlite_changes_detach (MorvekSqliteDatabase *db, sqlite3 *handle);

/* The tables of the main database that the first statement of @sql reads,
 * as SQLite compiles it on @handle (views, subqueries and CTEs resolved to
 * their tables); empty when it reads none. NULL with @error set when @sql
 * does not compile. Only where @handle may be used (the worker's thread). */
G_GNUC_INTERNAL gchar **_morvek_sqlite_changes_read_set (MorvekSqliteDatabase *db,
                                                         sqlite3 *handle,
                                                         const gchar *sql,
                                                         GError **error);

/* TRUE once the close of its connection stopped @self. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_change_monitor_stopped_by_close (MorvekSqliteChangeMonitor *self);

#endif /* MORVEK_SQLITE_CHANGES_PRIVATE_H */
