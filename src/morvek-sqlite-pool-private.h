/* morvek-sqlite-pool-private.h: what the pool's modules share; never
 * installed.
 *
 * pool.cpp holds the object: its open and close, and the hand-out of its
 * readers; pool-calls.cpp the synchronous calls; pool-async.cpp the async
 * calls and the pool's jobs on its readers; pool-wal.cpp the checkpoint
 * that keeps the WAL small. */

#ifndef MORVEK_SQLITE_POOL_PRIVATE_H
#define MORVEK_SQLITE_POOL_PRIVATE_H

#include "morvek-sqlite-database-private.h"

#include <sys/types.h>

/* The WAL size past which the pool checkpoints with its readers held, and
 * the size SQLite truncates the WAL file to when it starts it again. */
#define MORVEK_SQLITE_POOL_WAL_LIMIT (16 * 1024 * 1024)
/* How long the checkpoint waits for a lock, in milliseconds. */
#define MORVEK_SQLITE_POOL_CHECKPOINT_WAIT 50

typedef enum {
  MORVEK_SQLITE_POOL_KIND_READ = 1,
  MORVEK_SQLITE_POOL_KIND_WRITE = 2,
} MorvekSqlitePoolKind;

typedef struct _MorvekSqlitePoolCloseData MorvekSqlitePoolCloseData;

/* One reader: its connection (NULL until a read needs it), the pool's
 * jobs queued on it and whether a synchronous call is using it. */
typedef struct {
  MorvekSqliteDatabase *db;
  guint queued;
  gboolean in_sync_use;
} MorvekSqlitePoolReader;

struct _MorvekSqlitePoolPrivate {
  /* Guards every field below but @writer and @path, which stay as they
   * are from the open on. */
  GMutex lock;
  GCond reader_freed;
  /* Held by the synchronous call on the writer: a connection takes one
   * thread's calls at a time, and any thread may call the pool. Taken
   * again by a call from inside one (a transaction's function). */
  GRecMutex writer_lock;
  /* Held while the service connection compiles a statement to classify
   * it, and by the close of that connection; taken before @lock. */
  GMutex service_lock;
  gchar *path;
  MorvekSqliteDatabase *writer;
  sqlite3 *service;
  MorvekSqlitePoolReader *readers;
  guint n_readers;
  GHashTable *kinds;
  gboolean checkpoint_wanted;
  gboolean checkpoint_running;
  /* Async reads held while a checkpoint waits or runs. */
  GQueue held;
  gboolean closed;
  /* Synchronous calls under way on the pool's connections, and those of
   * them on the writer: a close closes no connection before they end. */
  guint sync_users;
  guint writer_users;
  /* An async close waiting for the synchronous calls to end. */
  MorvekSqlitePoolCloseData *close_waiting;
  /* MORVEK_SQLITE_POOL_WAL_LIMIT in frames of the database's page size. */
  gint wal_limit_frames;
  /* The file the writer opened, which every reader must open too. */
  dev_t file_dev;
  ino_t file_ino;
};

/* G_IO_ERROR_CLOSED, "the pool is closed": what every call stopped by the
 * close, or made after its start, fails with. */
G_GNUC_INTERNAL GError *_morvek_sqlite_pool_closed_error (void);
G_GNUC_INTERNAL gboolean _morvek_sqlite_pool_is_closed (MorvekSqlitePool *self);
/* Replaces *@error with the pool's closed error when the pool's close
 * stopped the call (SQLite's interrupt, or a connection's closed error). */
G_GNUC_INTERNAL void _morvek_sqlite_pool_closed_instead (MorvekSqlitePool *self, GError **error);

/* Which connection @sql goes to, by SQLite's own reading of it. */
G_GNUC_INTERNAL MorvekSqlitePoolKind _morvek_sqlite_pool_classify (MorvekSqlitePool *self, const gchar *sql);

/* The reader hand-out (pool.cpp). Under the lock: the index of the reader
 * for a new read, opening one when needed; -1 with @error set when none
 * can be had, -2 when a synchronous read has to wait for one. */
G_GNUC_INTERNAL gint _morvek_sqlite_pool_pick_reader_locked (MorvekSqlitePool *self, gboolean sync, GError **error);
/* A read on reader @index has ended. */
G_GNUC_INTERNAL void _morvek_sqlite_pool_read_ended (MorvekSqlitePool *self, guint index, gboolean sync);
/* A reader for a synchronous call, counted as one of the pool's
 * synchronous calls; NULL with @error set when the pool is closed or no
 * reader opens. */
G_GNUC_INTERNAL MorvekSqliteDatabase *
_morvek_sqlite_pool_take_sync_reader (MorvekSqlitePool *self, guint *index, GError **error);
/* A synchronous call on reader @index, or on the writer for -1, has
 * ended. */
G_GNUC_INTERNAL void _morvek_sqlite_pool_sync_ended (MorvekSqlitePool *self, gint index);

/* The synchronous calls of @self under way on this thread (pool-calls.cpp):
 * a close made from inside one does not wait for it. */
G_GNUC_INTERNAL guint _morvek_sqlite_pool_calls_on_this_thread (MorvekSqlitePool *self);

/* The async calls (pool-async.cpp). */
G_GNUC_INTERNAL GTask *_morvek_sqlite_pool_task_new (MorvekSqlitePool *self,
                                                     gpointer source_tag,
                                                     GCancellable *cancellable,
                                                     GAsyncReadyCallback callback,
                                                     gpointer user_data);
/* Returns @task with the pool's closed error in a later iteration. */
G_GNUC_INTERNAL void _morvek_sqlite_pool_return_closed_later (GTask *task);
/* Queues the read of @task on a reader, or holds it for a checkpoint. */
G_GNUC_INTERNAL void _morvek_sqlite_pool_dispatch_read (MorvekSqlitePool *self, GTask *task);

/* The writer's WAL hook (pool-wal.cpp); @data is the pool. */
G_GNUC_INTERNAL int _morvek_sqlite_pool_wal_hook (void *data, sqlite3 *handle, const char *db_name, int n_frames);

#endif /* MORVEK_SQLITE_POOL_PRIVATE_H */
