/* morvek-sqlite-database-private.h: what the connection (database.cpp)
 * gives the other modules: its handle, its opening and its own SQL calls;
 * never installed. */

#ifndef MORVEK_SQLITE_DATABASE_PRIVATE_H
#define MORVEK_SQLITE_DATABASE_PRIVATE_H

#include "morvek-sqlite-basics-private.h"

/* The open SQLite handle of @self, or NULL once it is closed. Borrowed:
 * valid only until the connection closes. */
G_GNUC_INTERNAL sqlite3 *_morvek_sqlite_database_get_handle (MorvekSqliteDatabase *self);

/* The bits of an open mode as the int a C caller may have passed: C++ may
 * not load a value outside the enumeration through its type. */
G_GNUC_INTERNAL int _morvek_sqlite_open_mode_bits (const MorvekSqliteOpenMode *mode);

/* Opens a handle as morvek_sqlite_database_open() does for the mode of
 * @mode_bits, with @extra_flags (such as SQLITE_OPEN_FULLMUTEX) added. */
G_GNUC_INTERNAL sqlite3 *
_morvek_sqlite_database_open_handle (const gchar *path, int mode_bits, gboolean uri, int extra_flags, GError **error);

/* Gives the closed connection @self the open @handle. Only for a
 * connection no caller can reach yet (the one an async open makes). */
G_GNUC_INTERNAL void _morvek_sqlite_database_take_handle (MorvekSqliteDatabase *self, sqlite3 *handle);

/* Releases every blob handle open on @self: its blob streams fail from
 * then on, and no new one opens. The connection's close calls it before
 * closing the SQLite handle, which an open blob would keep busy. */
G_GNUC_INTERNAL void _morvek_sqlite_database_release_blobs (MorvekSqliteDatabase *self);

/* Stops every copy into @self, which runs on its source's worker, and
 * waits for its end; no new one starts from then on. The connection's
 * close calls it before closing the SQLite handle, which a copy uses until
 * it is finished. */
G_GNUC_INTERNAL void _morvek_sqlite_database_release_backups (MorvekSqliteDatabase *self);

/* morvek_sqlite_database_exec() reporting its outcome: TRUE, or FALSE with
 * @error set. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_database_try_exec (MorvekSqliteDatabase *self,
                                                           const gchar *sql,
                                                           GError **error);

/* The first column of the first row @sql returns, as an integer. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_database_query_int64 (MorvekSqliteDatabase *self,
                                                              const gchar *sql,
                                                              gint64 *value,
                                                              GError **error);

#endif /* MORVEK_SQLITE_DATABASE_PRIVATE_H */
