/* morvek-sqlite-pool.h: MorvekSqlitePool, one writer and N WAL readers
 *
 * Part of the public interface of libmorveksqlite; include <morvek-sqlite.h>.
 */

#ifndef MORVEK_SQLITE_POOL_H
#define MORVEK_SQLITE_POOL_H

#if !defined(MORVEK_SQLITE_INSIDE) && !defined(MORVEK_SQLITE_COMPILATION)
#error "Only <morvek-sqlite.h> can be included directly."
#endif

#include <gio/gio.h>

#include "morvek-sqlite-database.h"

/* Gives an application one object that spreads SQL over a writing connection and several reading
   ones. A caller opens a pool, runs statements through it and closes it, after which calls fail
   with G_IO_ERROR_CLOSED. The synchronous calls block their thread until the work ends. Each async
   call returns at once and hands its outcome to a callback, which collects it with the finish
   function of the same name. Both kinds share the state behind the private pointer, so a close has
   to settle the calls still under way before it closes their connections. */
G_BEGIN_DECLS

typedef struct _MorvekSqlitePool MorvekSqlitePool;
typedef struct _MorvekSqlitePoolClass MorvekSqlitePoolClass;
/* Left incomplete here, so the locks and the reader array can change without altering the size of
   the public instance. */
typedef struct _MorvekSqlitePoolPrivate MorvekSqlitePoolPrivate;

#define MORVEK_SQLITE_TYPE_POOL (morvek_sqlite_pool_get_type ())
/* With GLib's cast checks compiled in, a wrong type logs a warning and the pointer is still
   returned; the cast does not turn it into NULL. */
#define MORVEK_SQLITE_POOL(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), MORVEK_SQLITE_TYPE_POOL, MorvekSqlitePool))
#define MORVEK_SQLITE_POOL_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST ((klass), MORVEK_SQLITE_TYPE_POOL, MorvekSqlitePoolClass))
/* Gives FALSE for NULL without a warning, which makes it fit for checking arguments. */
#define MORVEK_SQLITE_IS_POOL(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), MORVEK_SQLITE_TYPE_POOL))
#define MORVEK_SQLITE_IS_POOL_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), MORVEK_SQLITE_TYPE_POOL))
/* Reads the class pointer out of the instance, so the object must be a live one and not NULL. */
#define MORVEK_SQLITE_POOL_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), MORVEK_SQLITE_TYPE_POOL, MorvekSqlitePoolClass))

/**
 * MORVEK_SQLITE_POOL_DEFAULT_READERS:
 *
 * The number of readers a pool opened with 0 readers has at most.
 */
#define MORVEK_SQLITE_POOL_DEFAULT_READERS 4

/**
 * MorvekSqlitePool:
 *
 * One database file in WAL mode behind one writer connection and up to N
 * reader connections, opened as reads need them. Only
 * morvek_sqlite_pool_open() and morvek_sqlite_pool_open_async() make one;
 * a closed pool never reopens.
 */
struct _MorvekSqlitePool {
  /* Must stay the first member: GObject treats a pointer to the pool as a pointer to this parent. */
  GObject parent_instance;
  MorvekSqlitePoolPrivate *priv;
};

/**
 * MorvekSqlitePoolClass:
 * @parent_class: the parent class
 *
 * The class of #MorvekSqlitePool; it adds nothing to #GObjectClass.
 */
struct _MorvekSqlitePoolClass {
  /* Must stay first, as in the instance. No virtual functions follow it, so a subclass has no pool
     behaviour to override here. */
  GObjectClass parent_class;
};

/* Lets g_autoptr drop one reference at the end of the scope; a NULL pointer is skipped, and other
   holders keep the pool alive. */
G_DEFINE_AUTOPTR_CLEANUP_FUNC (MorvekSqlitePool, g_object_unref)

MORVEK_SQLITE_API GType morvek_sqlite_pool_get_type (void) G_GNUC_CONST;
/* The reader count is a ceiling, not the number opened at once: 0 allows up to 4, and each slot
   stays NULL until a read needs it. */
MORVEK_SQLITE_API MorvekSqlitePool *
morvek_sqlite_pool_open (const gchar *path, MorvekSqliteOpenMode mode, guint n_readers, GError **error);
/* Takes no instance because none exists yet; the caller first gets the pool from the finish
   function. */
MORVEK_SQLITE_API void morvek_sqlite_pool_open_async (const gchar *path,
                                                      MorvekSqliteOpenMode mode,
                                                      guint n_readers,
                                                      GCancellable *cancellable,
                                                      GAsyncReadyCallback callback,
                                                      gpointer user_data);
MORVEK_SQLITE_API MorvekSqlitePool *morvek_sqlite_pool_open_finish (GAsyncResult *result, GError **error);
/* Waits for synchronous calls on other threads, but not for one it is made from: a transaction's
   function that closes the pool would otherwise wait for itself forever. */
MORVEK_SQLITE_API void morvek_sqlite_pool_close (MorvekSqlitePool *self);
/* Instead of blocking, this close is parked until the count of synchronous calls under way has
   dropped. */
MORVEK_SQLITE_API void morvek_sqlite_pool_close_async (MorvekSqlitePool *self,
                                                       GCancellable *cancellable,
                                                       GAsyncReadyCallback callback,
                                                       gpointer user_data);
MORVEK_SQLITE_API gboolean morvek_sqlite_pool_close_finish (MorvekSqlitePool *self,
                                                            GAsyncResult *result,
                                                            GError **error);
/* The answer is a snapshot: another thread may close the pool right after it, so callers must
   still handle the closed error. */
MORVEK_SQLITE_API gboolean morvek_sqlite_pool_get_is_open (MorvekSqlitePool *self);
MORVEK_SQLITE_API guint morvek_sqlite_pool_get_n_readers (MorvekSqlitePool *self);
MORVEK_SQLITE_API MorvekSqliteDatabase *morvek_sqlite_pool_get_writer (MorvekSqlitePool *self);
MORVEK_SQLITE_API MorvekSqliteDatabase *morvek_sqlite_pool_open_reader (MorvekSqlitePool *self, GError **error);

MORVEK_SQLITE_API gint64
morvek_sqlite_pool_execute (MorvekSqlitePool *self, const gchar *sql, GVariant *params, GError **error);
/* SQLite's own reading of the text decides between reader and writer, so a WITH clause leading
   into an INSERT is not mistaken for a read by its first word. */
MORVEK_SQLITE_API MorvekSqliteRowBatch *
morvek_sqlite_pool_query (MorvekSqlitePool *self, const gchar *sql, GVariant *params, GError **error);
MORVEK_SQLITE_API MorvekSqliteRow *
morvek_sqlite_pool_query_row (MorvekSqlitePool *self, const gchar *sql, GVariant *params, GError **error);
/* Returns nothing, so a caller that passes NULL for the error cannot tell failure from success. */
MORVEK_SQLITE_API void morvek_sqlite_pool_exec (MorvekSqlitePool *self, const gchar *sql, GError **error);
/* The writer's lock is recursive: a pool call on the writer from inside the function takes it a
   second time and goes on, while another thread's call waits. */
MORVEK_SQLITE_API gboolean morvek_sqlite_pool_transaction (MorvekSqlitePool *self,
                                                           MorvekSqliteTransactionFunc func,
                                                           gpointer user_data,
                                                           GError **error);
/* A synchronous read may have to wait for a reader: with a ceiling of 4 and all four in
   synchronous use, a fifth waits until one is freed. */
MORVEK_SQLITE_API gboolean morvek_sqlite_pool_read (MorvekSqlitePool *self,
                                                    MorvekSqliteTransactionFunc func,
                                                    gpointer user_data,
                                                    GError **error);
/* No count comes with the steps, so a NULL entry must end the array. */
MORVEK_SQLITE_API gint morvek_sqlite_pool_migrate (MorvekSqlitePool *self, const gchar *const *steps, GError **error);

/* The call runs as a GTask, so its callback arrives in the main context that was the thread's
   default when the call was made; that context must keep running. */
MORVEK_SQLITE_API void morvek_sqlite_pool_execute_async (MorvekSqlitePool *self,
                                                         const gchar *sql,
                                                         GVariant *params,
                                                         GCancellable *cancellable,
                                                         GAsyncReadyCallback callback,
                                                         gpointer user_data);
MORVEK_SQLITE_API gint64 morvek_sqlite_pool_execute_finish (MorvekSqlitePool *self,
                                                            GAsyncResult *result,
                                                            GError **error);
/* A read may be held back while a checkpoint waits or runs, since open reads keep SQLite from
   restarting the WAL. The limit is 16 MiB, about 4096 frames with 4096-byte pages. */
MORVEK_SQLITE_API void morvek_sqlite_pool_query_async (MorvekSqlitePool *self,
                                                       const gchar *sql,
                                                       GVariant *params,
                                                       GCancellable *cancellable,
                                                       GAsyncReadyCallback callback,
                                                       gpointer user_data);
MORVEK_SQLITE_API MorvekSqliteRowBatch *
morvek_sqlite_pool_query_finish (MorvekSqlitePool *self, GAsyncResult *result, GError **error);
MORVEK_SQLITE_API void morvek_sqlite_pool_exec_async (MorvekSqlitePool *self,
                                                      const gchar *sql,
                                                      GCancellable *cancellable,
                                                      GAsyncReadyCallback callback,
                                                      gpointer user_data);
/* Unlike the synchronous form it returns a boolean, so success can be tested without an error
   location. */
MORVEK_SQLITE_API gboolean morvek_sqlite_pool_exec_finish (MorvekSqlitePool *self,
                                                           GAsyncResult *result,
                                                           GError **error);
/* Takes its parameters as the row batch type that queries return, not as a variant; the pool has
   no synchronous form of this call. */
MORVEK_SQLITE_API void morvek_sqlite_pool_execute_batch_async (MorvekSqlitePool *self,
                                                               const gchar *sql,
                                                               MorvekSqliteRowBatch *params,
                                                               GCancellable *cancellable,
                                                               GAsyncReadyCallback callback,
                                                               gpointer user_data);
MORVEK_SQLITE_API gint64 morvek_sqlite_pool_execute_batch_finish (MorvekSqlitePool *self,
                                                                  GAsyncResult *result,
                                                                  GError **error);
/* Readers work beside the writer and see committed data, so start reads that rely on the new
   schema after this call has finished. */
MORVEK_SQLITE_API void morvek_sqlite_pool_migrate_async (MorvekSqlitePool *self,
                                                         const gchar *const *steps,
                                                         GCancellable *cancellable,
                                                         GAsyncReadyCallback callback,
                                                         gpointer user_data);
MORVEK_SQLITE_API gint morvek_sqlite_pool_migrate_finish (MorvekSqlitePool *self,
                                                          GAsyncResult *result,
                                                          GError **error);

G_END_DECLS

#endif /* MORVEK_SQLITE_POOL_H */
