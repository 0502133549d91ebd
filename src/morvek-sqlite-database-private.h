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

/* --------------------------------------------- what a connection's close stops
 * Besides its statements, a connection's SQLite handle is used by its blob
 * streams and by copies into it (backup.cpp), on other objects and
 * threads. Each enters the connection's registry of what its close stops;
 * the close stops every entry before the handle goes, a stage at a time,
 * and no entry of a stopped stage enters from then on. The calls run one
 * way: the users call the connection, the connection calls back only
 * through each entry's @stop. */

typedef enum {
  /* Stopped before the close releases the statements: a copy into the
   * connection, which runs on its source's worker and may be waiting for
   * this connection's lock. */
  MORVEK_SQLITE_CLOSE_STAGE_FIRST,
  /* Stopped after the statements, just before the handle closes: a blob,
   * which would keep the handle busy. */
  MORVEK_SQLITE_CLOSE_STAGE_LAST,
} MorvekSqliteCloseStage;

typedef struct {
  MorvekSqliteCloseStage stage;
  /* Called by the close under the registry's lock, maybe more than once:
   * TRUE when @data is stopped and its entry may leave at once; FALSE
   * when it was asked to stop and leaves by itself, with
   * _morvek_sqlite_database_leave_stop(), which the close waits for. */
  gboolean (*stop) (gpointer data);
  gpointer data;
} MorvekSqliteCloseStop;

/* The lock of @self's registry. The entry calls below are made under it,
 * and it is taken before any lock of an entry's own. */
G_GNUC_INTERNAL void _morvek_sqlite_database_lock_stops (MorvekSqliteDatabase *self);
G_GNUC_INTERNAL void _morvek_sqlite_database_unlock_stops (MorvekSqliteDatabase *self);

/* Enters @stop and answers the open handle of @self; NULL, and @stop not
 * entered, when @self is closed or its close has stopped @stop's stage. */
G_GNUC_INTERNAL sqlite3 *_morvek_sqlite_database_enter_stop (MorvekSqliteDatabase *self, MorvekSqliteCloseStop *stop);

/* Takes @stop out, when it is still in, and wakes a close waiting for it. */
G_GNUC_INTERNAL void _morvek_sqlite_database_leave_stop (MorvekSqliteDatabase *self, MorvekSqliteCloseStop *stop);

/* ----------------------------------------- statements let go of elsewhere
 * A statement object that goes, as its last reference drops, may go on
 * any thread, and in a runtime that holds a lock of its own meanwhile
 * (Python holds the GIL): it must not wait for the connection's mutex,
 * whose holder may be inside a step, running a function that waits for
 * that very lock. A statement that cannot take the mutex at once hands its
 * SQLite statement to the connection instead, and a thread that holds the
 * mutex through the library finalises it: after a step of a statement,
 * after each job of the worker, at a compile or at the release of another
 * statement, and at the latest the close, before the handle goes. */

/* How many handed statements wait to be finalised, on every connection. */
G_GNUC_INTERNAL extern gint _morvek_sqlite_handed_statements;

/* A connection's handed statements, and whether its close has taken the
 * last of them; under their own lock (handed-statements.cpp). */
typedef struct {
  GMutex lock;
  GSList *list;
  gboolean closed;
} MorvekSqliteHandedStatements;

G_GNUC_INTERNAL void _morvek_sqlite_handed_init (MorvekSqliteHandedStatements *handed);
G_GNUC_INTERNAL void _morvek_sqlite_handed_clear (MorvekSqliteHandedStatements *handed);
/* _morvek_sqlite_database_let_go() and _finalize_handed_now() below. */
G_GNUC_INTERNAL void _morvek_sqlite_handed_let_go (MorvekSqliteHandedStatements *handed, sqlite3_stmt *stmt);
G_GNUC_INTERNAL void _morvek_sqlite_handed_finalize_now (MorvekSqliteHandedStatements *handed);
/* Finalises the handed statements, for a caller that holds the mutex. */
G_GNUC_INTERNAL void _morvek_sqlite_handed_finalize_held (MorvekSqliteHandedStatements *handed);
/* For the close: finalises every handed statement, waiting for the mutex
 * as the close does, and has the statements that go from now on finalise
 * their own. */
G_GNUC_INTERNAL void _morvek_sqlite_handed_finalize_every (MorvekSqliteHandedStatements *handed);

/* Finalises @stmt, compiled on @self's open handle, when the calling
 * thread can take the connection's mutex without waiting; else hands it
 * to @self as above. Either way @stmt is no longer the caller's. */
G_GNUC_INTERNAL void _morvek_sqlite_database_let_go (MorvekSqliteDatabase *self, sqlite3_stmt *stmt);

/* Finalises the statements handed to @self (NULL: none), when the calling
 * thread can take the connection's mutex without waiting. */
G_GNUC_INTERNAL void _morvek_sqlite_database_finalize_handed_now (MorvekSqliteDatabase *self);

/* _morvek_sqlite_database_finalize_handed_now() where a statement waits,
 * on any connection: a load while none does. */
static inline void
_morvek_sqlite_database_finalize_handed (MorvekSqliteDatabase *self)
{
  if (G_UNLIKELY (g_atomic_int_get (&_morvek_sqlite_handed_statements) != 0))
    _morvek_sqlite_database_finalize_handed_now (self);
}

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

/* The first statement of @sql, compiled with sqlite3_prepare_v3()'s
 * @prepare_flags, or NULL with @error set: a text without any statement
 * fails with SQLITE_ERROR. *@tail is set past it. A failure is reported
 * as @db's error, read under the connection's mutex so that a call on
 * another thread in between cannot replace SQLite's message. */
G_GNUC_INTERNAL sqlite3_stmt *_morvek_sqlite_database_compile_first (MorvekSqliteDatabase *db,
                                                                     sqlite3 *handle,
                                                                     const gchar *sql,
                                                                     unsigned int prepare_flags,
                                                                     const gchar **tail,
                                                                     GError **error);

#endif /* MORVEK_SQLITE_DATABASE_PRIVATE_H */
