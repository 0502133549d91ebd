/* morvek-sqlite-database.h: the connection class MorvekSqliteDatabase
 *
 * Part of the public interface of libmorveksqlite; include <morvek-sqlite.h>.
 */

#ifndef MORVEK_SQLITE_DATABASE_H
#define MORVEK_SQLITE_DATABASE_H

#if !defined(MORVEK_SQLITE_INSIDE) && !defined(MORVEK_SQLITE_COMPILATION)
#error "Only <morvek-sqlite.h> can be included directly."
#endif

#include <gio/gio.h>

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

/* Async calls: jobs on the connection's worker thread (async.cpp). */
MORVEK_SQLITE_API void morvek_sqlite_database_open_async (const gchar *path,
                                                          MorvekSqliteOpenMode mode,
                                                          gboolean uri,
                                                          GCancellable *cancellable,
                                                          GAsyncReadyCallback callback,
                                                          gpointer user_data);
MORVEK_SQLITE_API MorvekSqliteDatabase *morvek_sqlite_database_open_finish (GAsyncResult *result, GError **error);
MORVEK_SQLITE_API void morvek_sqlite_database_exec_async (MorvekSqliteDatabase *self,
                                                          const gchar *sql,
                                                          GCancellable *cancellable,
                                                          GAsyncReadyCallback callback,
                                                          gpointer user_data);
MORVEK_SQLITE_API gboolean morvek_sqlite_database_exec_finish (MorvekSqliteDatabase *self,
                                                               GAsyncResult *result,
                                                               GError **error);
MORVEK_SQLITE_API void morvek_sqlite_database_close_async (MorvekSqliteDatabase *self,
                                                           GCancellable *cancellable,
                                                           GAsyncReadyCallback callback,
                                                           gpointer user_data);
MORVEK_SQLITE_API gboolean morvek_sqlite_database_close_finish (MorvekSqliteDatabase *self,
                                                                GAsyncResult *result,
                                                                GError **error);
MORVEK_SQLITE_API void morvek_sqlite_database_execute_async (MorvekSqliteDatabase *self,
                                                             const gchar *sql,
                                                             GVariant *params,
                                                             GCancellable *cancellable,
                                                             GAsyncReadyCallback callback,
                                                             gpointer user_data);
MORVEK_SQLITE_API gint64 morvek_sqlite_database_execute_finish (MorvekSqliteDatabase *self,
                                                                GAsyncResult *result,
                                                                GError **error);
MORVEK_SQLITE_API void morvek_sqlite_database_query_async (MorvekSqliteDatabase *self,
                                                           const gchar *sql,
                                                           GVariant *params,
                                                           GCancellable *cancellable,
                                                           GAsyncReadyCallback callback,
                                                           gpointer user_data);
MORVEK_SQLITE_API MorvekSqliteRowBatch *
morvek_sqlite_database_query_finish (MorvekSqliteDatabase *self, GAsyncResult *result, GError **error);
MORVEK_SQLITE_API void morvek_sqlite_database_execute_batch_async (MorvekSqliteDatabase *self,
                                                                   const gchar *sql,
                                                                   MorvekSqliteRowBatch *params,
                                                                   GCancellable *cancellable,
                                                                   GAsyncReadyCallback callback,
                                                                   gpointer user_data);
MORVEK_SQLITE_API gint64 morvek_sqlite_database_execute_batch_finish (MorvekSqliteDatabase *self,
                                                                      GAsyncResult *result,
                                                                      GError **error);
MORVEK_SQLITE_API void morvek_sqlite_database_migrate_async (MorvekSqliteDatabase *self,
                                                             const gchar *const *steps,
                                                             GCancellable *cancellable,
                                                             GAsyncReadyCallback callback,
                                                             gpointer user_data);
MORVEK_SQLITE_API gint morvek_sqlite_database_migrate_finish (MorvekSqliteDatabase *self,
                                                              GAsyncResult *result,
                                                              GError **error);

/* One-call queries over the connection's statement cache: query.cpp */
MORVEK_SQLITE_API gint64
morvek_sqlite_database_execute (MorvekSqliteDatabase *self, const gchar *sql, GVariant *params, GError **error);
MORVEK_SQLITE_API MorvekSqliteRowBatch *
morvek_sqlite_database_query (MorvekSqliteDatabase *self, const gchar *sql, GVariant *params, GError **error);
MORVEK_SQLITE_API MorvekSqliteRow *
morvek_sqlite_database_query_row (MorvekSqliteDatabase *self, const gchar *sql, GVariant *params, GError **error);

/* Transactions, busy handling and schema migrations (transaction.cpp,
 * migrate.cpp) */

/**
 * MorvekSqliteTransactionMode:
 * @MORVEK_SQLITE_TRANSACTION_MODE_DEFERRED: `BEGIN DEFERRED`: no lock until
 *   the first read, the write lock only at the first write. A transaction
 *   that reads and then writes can fail at that write with `SQLITE_BUSY`
 *   (5) or, in WAL mode, `SQLITE_BUSY_SNAPSHOT` (517), without waiting for
 *   the busy timeout
 * @MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE: `BEGIN IMMEDIATE`: the write lock
 *   at once, waited for as long as the busy timeout allows; the mode for
 *   any transaction that may write
 * @MORVEK_SQLITE_TRANSACTION_MODE_EXCLUSIVE: `BEGIN EXCLUSIVE`: as immediate,
 *   and outside WAL mode readers are kept out as well
 *
 * How morvek_sqlite_database_begin() and
 * morvek_sqlite_database_transaction() start a transaction. Inside an open
 * transaction they open a savepoint instead, and the mode has no effect.
 */
typedef enum {
  MORVEK_SQLITE_TRANSACTION_MODE_DEFERRED = 0,
  MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE = 1,
  MORVEK_SQLITE_TRANSACTION_MODE_EXCLUSIVE = 2
} MorvekSqliteTransactionMode;

#define MORVEK_SQLITE_TYPE_TRANSACTION_MODE (morvek_sqlite_transaction_mode_get_type ())

/**
 * MorvekSqliteTransactionFunc:
 * @db: the connection the transaction is open on
 * @user_data: (closure): the data given to morvek_sqlite_database_transaction()
 * @error: return location for a #GError; never %NULL
 *
 * The work done inside morvek_sqlite_database_transaction().
 *
 * Returns: %TRUE to commit; %FALSE, with @error set, to roll back
 */
typedef gboolean (*MorvekSqliteTransactionFunc) (MorvekSqliteDatabase *db, gpointer user_data, GError **error);

MORVEK_SQLITE_API GType morvek_sqlite_transaction_mode_get_type (void) G_GNUC_CONST;
MORVEK_SQLITE_API gboolean morvek_sqlite_database_set_busy_timeout (MorvekSqliteDatabase *self,
                                                                    gint ms,
                                                                    GError **error);
MORVEK_SQLITE_API gint morvek_sqlite_database_get_busy_timeout (MorvekSqliteDatabase *self);
MORVEK_SQLITE_API gboolean morvek_sqlite_database_begin (MorvekSqliteDatabase *self,
                                                         MorvekSqliteTransactionMode mode,
                                                         GError **error);
MORVEK_SQLITE_API gboolean morvek_sqlite_database_commit (MorvekSqliteDatabase *self, GError **error);
MORVEK_SQLITE_API gboolean morvek_sqlite_database_rollback (MorvekSqliteDatabase *self, GError **error);
MORVEK_SQLITE_API gboolean morvek_sqlite_database_transaction (MorvekSqliteDatabase *self,
                                                               MorvekSqliteTransactionMode mode,
                                                               MorvekSqliteTransactionFunc func,
                                                               gpointer user_data,
                                                               GError **error);
MORVEK_SQLITE_API gint morvek_sqlite_database_migrate (MorvekSqliteDatabase *self,
                                                       const gchar *const *steps,
                                                       GError **error);

G_END_DECLS

#endif /* MORVEK_SQLITE_DATABASE_H */
