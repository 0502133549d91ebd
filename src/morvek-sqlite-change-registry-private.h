/* morvek-sqlite-change-registry-private.h: what the three modules of the
 * change monitors share; never installed.
 *
 * - change-hooks.cpp: each connection's hooks, which learn the tables its
 *   commits change, and the count of monitors that turns them on and off;
 * - change-files.cpp: the registry of watched database files, each file's
 *   sentinel and data_version, and the watch (file monitors, poll) that
 *   hears other processes' commits;
 * - change-monitor.cpp: MorvekSqliteChangeMonitor, and the delivery of
 *   what a file hears to its monitors' contexts.
 *
 * One process-wide mutex, the registry lock, guards the files, their
 * sentinels, the monitors' lists and the connections' registry; a
 * monitor's own mutex guards what waits for its context. Order: a
 * connection's mutex, then the registry, then a monitor. */

#ifndef MORVEK_SQLITE_CHANGE_REGISTRY_PRIVATE_H
#define MORVEK_SQLITE_CHANGE_REGISTRY_PRIVATE_H

#include "morvek-sqlite-changes-private.h"
#include "morvek-sqlite-database-private.h"

/* What a monitor shares with the writers' threads; the object itself is
 * only touched on its own context. Reference-counted apart from it so that
 * a writer never touches a GObject. */
typedef struct {
  gint refs;
  GMutex lock;
  GMainContext *context;
  /* Borrowed identity of the connection the monitor was made for. */
  MorvekSqliteDatabase *db;
  /* On the monitor's context only; NULL once cancelled. */
  MorvekSqliteChangeMonitor *owner;
  /* Under @lock. */
  GHashTable *pending;
  gboolean pending_unknown;
  gboolean scheduled;
  gboolean closed;
} MorvekSqliteChangeShared;

/* One database file (or one in-memory database of one connection), for as
 * long as a monitor watches it. Under the registry lock. */
typedef struct {
  gint refs;
  gchar *key;
  gchar *path;
  /* MorvekSqliteChangeShared of the monitors watching it. */
  GList *monitors;
  sqlite3 *sentinel;
  sqlite3_stmt *data_version;
  gint64 known_version;
} MorvekSqliteChangeFile;

/* What hears one monitor's file change on disk: its file monitors (the
 * database and its -wal) and its poll, on the monitor's context. */
typedef struct {
  MorvekSqliteChangeFile *file;
  GMainContext *context;
  GFileMonitor *file_monitors[2];
  GSource *poll_source;
  GSource *recheck_source;
  guint recheck_stage;
} MorvekSqliteChangeWatch;

/* The separator of a write set's "schema\037table" entries; "schema\037"
 * alone stands for tables that cannot be told. */
#define MORVEK_SQLITE_CHANGE_SEPARATOR '\037'

/* Destroys *@source, when there is one, and drops the reference kept of
 * it. */
static inline void
morvek_sqlite_change_source_clear (GSource **source)
{
  if (*source == NULL)
    return;
  g_source_destroy (*source);
  g_clear_pointer (source, g_source_unref);
}

G_GNUC_INTERNAL void _morvek_sqlite_changes_lock (void);
G_GNUC_INTERNAL void _morvek_sqlite_changes_unlock (void);

/* change-files.cpp; under the registry lock. The registry key of the
 * database @schema of @handle: its file's path, or, for an in-memory or
 * temporary database, one of its own. */
G_GNUC_INTERNAL gchar *_morvek_sqlite_changes_key (sqlite3 *handle, const gchar *schema);
/* The file of @key, or NULL when no monitor watches it. */
G_GNUC_INTERNAL MorvekSqliteChangeFile *_morvek_sqlite_change_file_lookup (const gchar *key);
/* The file of @key, with a reference for the caller, made (and its
 * sentinel opened) when missing. */
G_GNUC_INTERNAL MorvekSqliteChangeFile *_morvek_sqlite_change_file_ref_key (const gchar *key);
G_GNUC_INTERNAL void _morvek_sqlite_change_file_unref (MorvekSqliteChangeFile *file);
/* The sentinel's data version, or -1 when it cannot be read now. */
G_GNUC_INTERNAL gint64 _morvek_sqlite_change_file_read_version (MorvekSqliteChangeFile *file);
/* Posts a change of the version that no in-process commit explains: a
 * commit the monitors cannot name. */
G_GNUC_INTERNAL void _morvek_sqlite_change_file_check_foreign (MorvekSqliteChangeFile *file);
/* @db closes: its monitors stop on their own contexts, and nothing they
 * hold is emitted. */
G_GNUC_INTERNAL void _morvek_sqlite_change_files_close (MorvekSqliteDatabase *db);

/* change-files.cpp; on the monitor's context, without the registry lock.
 * Starts and stops @watch of @file. */
G_GNUC_INTERNAL void
_morvek_sqlite_change_watch_start (MorvekSqliteChangeWatch *watch, MorvekSqliteChangeFile *file, GMainContext *context);
G_GNUC_INTERNAL void _morvek_sqlite_change_watch_stop (MorvekSqliteChangeWatch *watch);

/* change-monitor.cpp; under the registry lock. Tells every monitor of
 * @file that @table changed; %NULL: tables it cannot tell. */
G_GNUC_INTERNAL void _morvek_sqlite_change_file_post (MorvekSqliteChangeFile *file, const gchar *table);
/* Under @shared's lock: makes sure a dispatch is on its way. */
G_GNUC_INTERNAL void _morvek_sqlite_change_shared_schedule (MorvekSqliteChangeShared *shared);

/* change-hooks.cpp; under the registry lock. A monitor came or went: the
 * connections start or stop listening. TRUE when some connection was busy
 * and must be tried again with _morvek_sqlite_changes_listen_again(). */
G_GNUC_INTERNAL gboolean _morvek_sqlite_changes_monitor_added (void);
G_GNUC_INTERNAL void _morvek_sqlite_changes_monitor_removed (void);
G_GNUC_INTERNAL gboolean _morvek_sqlite_changes_listen_again (void);

#endif /* MORVEK_SQLITE_CHANGE_REGISTRY_PRIVATE_H */
