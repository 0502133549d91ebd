/* pool.cpp: MorvekSqlitePool, one writer connection and up to N reader
 * connections on one database file in WAL mode.
 *
 * Each statement is compiled once on the pool's own service connection and
 * sent by what SQLite says of it: one that sqlite3_stmt_readonly() calls
 * read-only and that gives columns goes to a reader, every other one
 * (writes, transaction control, pragmas that set something) to the writer.
 * A reader runs each call in a read transaction of its own, so a read
 * issued after a write completed sees it. The same service connection
 * checkpoints the WAL once a commit has grown it past the pool's limit,
 * from the writer's WAL hook: beside the reads, and with new reads held
 * only when a read under way is in the truncation's way. */

#include "morvek-sqlite-database-private.h"
#include "morvek-sqlite-private.h"
#include "morvek-sqlite-row-batch-private.h"
#include "morvek-sqlite-statement-cache-private.h"
#include "morvek-sqlite-values-private.h"

#include <string.h>

/* The WAL size past which the pool checkpoints with its readers held, and
 * the size SQLite truncates the WAL file to when it starts it again. */
#define MORVEK_SQLITE_POOL_WAL_LIMIT (16 * 1024 * 1024)
/* The same as SQLite's own automatic checkpoint, which the pool's WAL hook
 * replaces. */
#define MORVEK_SQLITE_POOL_AUTOCHECKPOINT_FRAMES 1000
/* How long a connection of the pool waits for a lock, in milliseconds. */
#define MORVEK_SQLITE_POOL_BUSY_TIMEOUT 5000
/* Passes of PASSIVE checkpoint, a millisecond apart, before the reads
 * are held for the rest. */
#define MORVEK_SQLITE_POOL_CHECKPOINT_PASSES 4
/* How long the checkpoint waits for a lock, in milliseconds. */
#define MORVEK_SQLITE_POOL_CHECKPOINT_WAIT 50
/* The number of statement texts whose kind the pool keeps. */
#define MORVEK_SQLITE_POOL_KINDS_MAX 512

typedef enum {
  MORVEK_SQLITE_POOL_KIND_READ = 1,
  MORVEK_SQLITE_POOL_KIND_WRITE = 2,
} MorvekSqlitePoolKind;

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
  gchar *path;
  MorvekSqliteDatabase *writer;
  sqlite3 *service;
  MorvekSqlitePoolReader *readers;
  guint n_readers;
  GHashTable *kinds;
  /* Reads under way on the readers, synchronous and queued. */
  guint reads;
  gboolean checkpoint_wanted;
  gboolean checkpoint_running;
  /* Async reads held while a checkpoint waits or runs. */
  GQueue held;
  gboolean closed;
  /* MORVEK_SQLITE_POOL_WAL_LIMIT in frames of the database's page size. */
  gint wal_limit_frames;
};

enum { PROP_0, PROP_IS_OPEN, PROP_N_READERS };

static gpointer morvek_sqlite_pool_parent_class = NULL;
static gint MorvekSqlitePool_private_offset;
static gsize morvek_sqlite_pool_type_id__once = 0;

/* -------------------------------------------------------------- helpers */

static GError *
morvek_sqlite_pool_closed_error (void)
{
  return g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CLOSED, "the pool is closed");
}

/* A connection of the pool, opened in serialized mode: its worker and its
 * callers reach it from two threads. */
static MorvekSqliteDatabase *
morvek_sqlite_pool_open_connection (const gchar *path, int mode_bits, GError **error)
{
  sqlite3 *handle = _morvek_sqlite_database_open_handle (path, mode_bits, FALSE, SQLITE_OPEN_FULLMUTEX, error);
  if (handle == NULL)
    return NULL;

  g_autoptr (MorvekSqliteDatabase) db = morvek_sqlite_database_new ();
  _morvek_sqlite_database_take_handle (db, handle);
  if (!morvek_sqlite_database_set_busy_timeout (db, MORVEK_SQLITE_POOL_BUSY_TIMEOUT, error))
    return NULL;
  return static_cast<MorvekSqliteDatabase *> (g_steal_pointer (&db));
}

/* A reader refuses to write, whatever reaches it. */
static MorvekSqliteDatabase *
morvek_sqlite_pool_open_reader_connection (const gchar *path, GError **error)
{
  g_autoptr (MorvekSqliteDatabase) db = morvek_sqlite_pool_open_connection (path, SQLITE_OPEN_READWRITE, error);

  if (db == NULL || !_morvek_sqlite_database_try_exec (db, "PRAGMA query_only = ON", error))
    return NULL;
  return static_cast<MorvekSqliteDatabase *> (g_steal_pointer (&db));
}

static gboolean
morvek_sqlite_pool_sql_is_blank (const gchar *sql)
{
  /* What sqlite3_prepare_v2() leaves as a tail after the last statement
   * holds no statement when preparing it gives none. */
  return sql == NULL || *sql == '\0';
}

/* Which connection @sql goes to. A text SQLite cannot compile goes to the
 * writer, which reports the error as a connection does. */
static MorvekSqlitePoolKind
morvek_sqlite_pool_classify (MorvekSqlitePool *self, const gchar *sql)
{
  MorvekSqlitePoolPrivate *priv = self->priv;
  gpointer known;

  _morvek_sqlite_mutex_lock (&priv->lock);
  known = priv->kinds != NULL ? g_hash_table_lookup (priv->kinds, sql) : NULL;
  sqlite3 *service = priv->closed ? NULL : priv->service;
  _morvek_sqlite_mutex_unlock (&priv->lock);
  if (known != NULL)
    return (MorvekSqlitePoolKind) GPOINTER_TO_INT (known);
  if (service == NULL)
    return MORVEK_SQLITE_POOL_KIND_WRITE;

  sqlite3_stmt *stmt = NULL;
  const char *tail = NULL;
  MorvekSqlitePoolKind kind = MORVEK_SQLITE_POOL_KIND_WRITE;
  gboolean known_now = FALSE;
  if (sqlite3_prepare_v2 (service, sql, -1, &stmt, &tail) == SQLITE_OK && stmt != NULL)
    {
      sqlite3_stmt *next = NULL;
      gboolean single = morvek_sqlite_pool_sql_is_blank (tail)
                        || (sqlite3_prepare_v2 (service, tail, -1, &next, NULL) == SQLITE_OK && next == NULL);
      sqlite3_finalize (next);
      if (single && sqlite3_stmt_readonly (stmt) && sqlite3_column_count (stmt) > 0)
        kind = MORVEK_SQLITE_POOL_KIND_READ;
      known_now = single;
    }
  sqlite3_finalize (stmt);

  if (known_now)
    {
      _morvek_sqlite_mutex_lock (&priv->lock);
      if (priv->kinds != NULL)
        {
          if (g_hash_table_size (priv->kinds) >= MORVEK_SQLITE_POOL_KINDS_MAX)
            g_hash_table_remove_all (priv->kinds);
          g_hash_table_insert (priv->kinds, g_strdup (sql), GINT_TO_POINTER (kind));
        }
      _morvek_sqlite_mutex_unlock (&priv->lock);
    }
  return kind;
}

/* Under the lock: the index of the reader for a new read, opening one when
 * every open one is busy and there is room; -1, with @error set, when none
 * can be opened and none is open. A synchronous read needs a reader no
 * other synchronous call is using; -2 when it has to wait for one. */
static gint
morvek_sqlite_pool_pick_reader_locked (MorvekSqlitePool *self, gboolean sync, GError **error)
{
  MorvekSqlitePoolPrivate *priv = self->priv;
  gint best = -1;

  for (guint i = 0; i < priv->n_readers; i++)
    {
      MorvekSqlitePoolReader *reader = &priv->readers[i];
      if (reader->db == NULL || (sync && reader->in_sync_use))
        continue;
      if (reader->queued == 0 && !reader->in_sync_use)
        return (gint) i;
      if (best < 0
          || reader->queued + reader->in_sync_use
               < priv->readers[best].queued + priv->readers[best].in_sync_use)
        best = (gint) i;
    }
  for (guint i = 0; i < priv->n_readers; i++)
    if (priv->readers[i].db == NULL)
      {
        GError *failure = NULL;
        priv->readers[i].db = morvek_sqlite_pool_open_reader_connection (priv->path, &failure);
        if (priv->readers[i].db != NULL)
          return (gint) i;
        if (best >= 0)
          {
            g_error_free (failure);
            return best;
          }
        g_propagate_error (error, failure);
        return -1;
      }
  return best >= 0 ? best : -2;
}

/* The WAL file's frames back in the database file and, when no reader and
 * no writer is in the way, the file truncated to nothing. The service
 * connection waits MORVEK_SQLITE_POOL_CHECKPOINT_WAIT for a lock (another
 * process's writer or reader); a TRUNCATE that would have to wait longer
 * does what PASSIVE does instead. */
static void
morvek_sqlite_pool_checkpoint (sqlite3 *service)
{
  if (sqlite3_wal_checkpoint_v2 (service, NULL, SQLITE_CHECKPOINT_TRUNCATE, NULL, NULL) == SQLITE_BUSY)
    sqlite3_wal_checkpoint_v2 (service, NULL, SQLITE_CHECKPOINT_PASSIVE, NULL, NULL);
}

static void morvek_sqlite_pool_dispatch_read (MorvekSqlitePool *self, GTask *task);

/* A read on reader @index has ended. */
static void
morvek_sqlite_pool_read_ended (MorvekSqlitePool *self, guint index, gboolean sync)
{
  MorvekSqlitePoolPrivate *priv = self->priv;

  _morvek_sqlite_mutex_lock (&priv->lock);
  if (sync)
    priv->readers[index].in_sync_use = FALSE;
  else
    priv->readers[index].queued--;
  priv->reads--;
  g_cond_broadcast (&priv->reader_freed);
  _morvek_sqlite_mutex_unlock (&priv->lock);
}

/* Runs on the writer's thread after each commit. SQLite's automatic
 * checkpoint is what a WAL hook replaces, so it is done here as SQLite
 * does it. A WAL past the limit is checkpointed here, while the writer
 * waits in its hook and so is in no checkpoint's way: beside the reads
 * first; when a read is still in the way of the truncation, new reads are
 * held, the reads under way are waited for (at most a second: a read
 * block that waits for the writer itself must not stall for good), the
 * checkpoint truncates the WAL and the held reads go. */
static int
morvek_sqlite_pool_wal_hook (void *data, sqlite3 *handle, const char *db_name, int n_frames)
{
  auto *self = static_cast<MorvekSqlitePool *> (data);
  MorvekSqlitePoolPrivate *priv = self->priv;

  if (n_frames >= MORVEK_SQLITE_POOL_AUTOCHECKPOINT_FRAMES)
    sqlite3_wal_checkpoint_v2 (handle, db_name, SQLITE_CHECKPOINT_PASSIVE, NULL, NULL);
  if (n_frames < priv->wal_limit_frames)
    return SQLITE_OK;

  _morvek_sqlite_mutex_lock (&priv->lock);
  if (priv->closed || priv->checkpoint_wanted || priv->checkpoint_running)
    {
      _morvek_sqlite_mutex_unlock (&priv->lock);
      return SQLITE_OK;
    }
  /* First with the reads going on: each PASSIVE pass copies the frames no
   * running read needs (reads begun since the commit need none), and once
   * all are copied, reads begin on the database file alone and are in no
   * TRUNCATE's way. Only a read that keeps its snapshot through all that
   * makes new reads wait for the TRUNCATE below. */
  priv->checkpoint_running = TRUE;
  sqlite3 *service = priv->service;
  _morvek_sqlite_mutex_unlock (&priv->lock);
  for (int pass = 0; pass < MORVEK_SQLITE_POOL_CHECKPOINT_PASSES; pass++)
    {
      int n_log = 0, n_copied = 0;
      if (sqlite3_wal_checkpoint_v2 (service, NULL, SQLITE_CHECKPOINT_PASSIVE, &n_log, &n_copied) != SQLITE_OK
          || n_copied >= n_log)
        break;
      g_usleep (1000);
    }
  gboolean truncated = sqlite3_wal_checkpoint_v2 (service, NULL, SQLITE_CHECKPOINT_TRUNCATE, NULL, NULL) == SQLITE_OK;
  _morvek_sqlite_mutex_lock (&priv->lock);
  priv->checkpoint_running = FALSE;
  if (priv->closed || truncated)
    {
      _morvek_sqlite_mutex_unlock (&priv->lock);
      return SQLITE_OK;
    }
  priv->checkpoint_wanted = TRUE;
  gint64 deadline = g_get_monotonic_time () + G_TIME_SPAN_SECOND;
  while (priv->reads > 0 && !priv->closed)
    {
      MORVEK_SQLITE_HAND_OVER (&priv->lock);
      gboolean woken = g_cond_wait_until (&priv->reader_freed, &priv->lock, deadline);
      MORVEK_SQLITE_TAKE_OVER (&priv->lock);
      if (!woken)
        break;
    }
  if (priv->reads == 0 && !priv->closed)
    {
      priv->checkpoint_running = TRUE;
      _morvek_sqlite_mutex_unlock (&priv->lock);
      morvek_sqlite_pool_checkpoint (service);
      _morvek_sqlite_mutex_lock (&priv->lock);
      priv->checkpoint_running = FALSE;
    }
  priv->checkpoint_wanted = FALSE;
  GQueue held = priv->held;
  g_queue_init (&priv->held);
  g_cond_broadcast (&priv->reader_freed);
  _morvek_sqlite_mutex_unlock (&priv->lock);

  for (GTask *task; (task = static_cast<GTask *> (g_queue_pop_head (&held))) != NULL; g_object_unref (task))
    morvek_sqlite_pool_dispatch_read (self, task);
  return SQLITE_OK;
}

/* ------------------------------------------------------ reads on readers */

typedef enum {
  MORVEK_SQLITE_POOL_READ_QUERY,
  MORVEK_SQLITE_POOL_READ_EXECUTE,
} MorvekSqlitePoolReadOp;

typedef struct {
  MorvekSqlitePool *pool;
  gchar *sql;
  GVariant *params;
  MorvekSqlitePoolReadOp op;
  /* The reader the read is queued on, once it is; -1 before. */
  gint reader;
  gboolean ended;
} MorvekSqlitePoolReadData;

/* A read that never ran (cancelled before it started, or cut off by a
 * close) ends here, when its task goes. */
static void
morvek_sqlite_pool_read_data_free (gpointer data)
{
  auto *read = static_cast<MorvekSqlitePoolReadData *> (data);

  /* The task may go on any thread, after its job used the data. */
  MORVEK_SQLITE_TAKE_OVER (read);
  if (read->reader >= 0 && !read->ended)
    morvek_sqlite_pool_read_ended (read->pool, (guint) read->reader, FALSE);
  g_free (read->sql);
  g_clear_pointer (&read->params, g_variant_unref);
  g_free (read);
}

static void
morvek_sqlite_pool_read_job (GTask *task, MorvekSqliteDatabase *db, sqlite3 *handle)
{
  auto *read = static_cast<MorvekSqlitePoolReadData *> (g_task_get_task_data (task));
  MorvekSqliteStatementCache **cache = _morvek_sqlite_worker_get_cache ();
  GError *error = NULL;
  MorvekSqliteRowBatch *batch = NULL;
  gint64 changes = -1;

  sqlite3_stmt *stmt = _morvek_sqlite_statement_cache_take (cache, db, read->sql, &error);
  if (stmt != NULL && !_morvek_sqlite_bind_params (db, stmt, read->params, &error))
    {
      _morvek_sqlite_statement_cache_give (*cache, read->sql, stmt);
      stmt = NULL;
    }
  if (stmt != NULL && read->op == MORVEK_SQLITE_POOL_READ_QUERY)
    {
      batch = _morvek_sqlite_row_batch_fetch (db, stmt, NULL, 0, &error);
    }
  else if (stmt != NULL)
    {
      int rc;
      while ((rc = _morvek_sqlite_job_step (db, handle, stmt, &error)) == SQLITE_ROW)
        ;
      changes = rc == SQLITE_DONE ? 0 : -1;
    }
  if (stmt != NULL)
    _morvek_sqlite_statement_cache_give (*cache, read->sql, stmt);

  /* The statement is reset before the read counts as ended: a checkpoint
   * that starts then finds no snapshot of this reader in its way. The
   * caller has its rows before that checkpoint runs. Nothing of the task
   * is touched once it is returned. */
  read->ended = TRUE;
  MorvekSqlitePool *pool = read->pool;
  guint index = (guint) read->reader;
  MorvekSqlitePoolReadOp op = read->op;
  MORVEK_SQLITE_HAND_OVER (read);
  if (op == MORVEK_SQLITE_POOL_READ_QUERY && batch != NULL)
    {
      MORVEK_SQLITE_HAND_OVER (task);
      g_task_return_pointer (task, batch, g_object_unref);
    }
  else if (op == MORVEK_SQLITE_POOL_READ_EXECUTE && changes >= 0)
    {
      MORVEK_SQLITE_HAND_OVER (task);
      g_task_return_int (task, changes);
    }
  else
    {
      _morvek_sqlite_worker_return_error (task, error);
    }
  morvek_sqlite_pool_read_ended (pool, index, FALSE);
}

static gboolean
morvek_sqlite_pool_return_closed_cb (gpointer data)
{
  GTask *task = G_TASK (data);

  g_task_return_error (task, morvek_sqlite_pool_closed_error ());
  return G_SOURCE_REMOVE;
}

/* Returned from the task's own context, in a later iteration, as a
 * connection returns the jobs its close cut off. */
static void
morvek_sqlite_pool_return_closed_later (GTask *task)
{
  GSource *idle = g_idle_source_new ();

  g_source_set_callback (idle, morvek_sqlite_pool_return_closed_cb, g_object_ref (task), g_object_unref);
  g_source_attach (idle, g_task_get_context (task));
  g_source_unref (idle);
}

/* Queues the read of @task on a reader, or holds it while a checkpoint
 * waits or runs. */
static void
morvek_sqlite_pool_dispatch_read (MorvekSqlitePool *self, GTask *task)
{
  MorvekSqlitePoolPrivate *priv = self->priv;
  auto *read = static_cast<MorvekSqlitePoolReadData *> (g_task_get_task_data (task));
  GError *error = NULL;

  _morvek_sqlite_mutex_lock (&priv->lock);
  if (priv->closed)
    {
      _morvek_sqlite_mutex_unlock (&priv->lock);
      morvek_sqlite_pool_return_closed_later (task);
      return;
    }
  if (priv->checkpoint_wanted)
    {
      g_queue_push_tail (&priv->held, g_object_ref (task));
      _morvek_sqlite_mutex_unlock (&priv->lock);
      return;
    }
  gint index = morvek_sqlite_pool_pick_reader_locked (self, FALSE, &error);
  g_autoptr (MorvekSqliteDatabase) reader = NULL;
  if (index >= 0)
    {
      priv->readers[index].queued++;
      priv->reads++;
      read->reader = index;
      reader = static_cast<MorvekSqliteDatabase *> (g_object_ref (priv->readers[index].db));
    }
  _morvek_sqlite_mutex_unlock (&priv->lock);

  if (reader == NULL)
    g_task_return_error (task, error);
  else
    _morvek_sqlite_database_queue_job (reader, task, morvek_sqlite_pool_read_job);
}

/* Takes a reader for a synchronous read, waiting while a checkpoint is
 * wanted or every reader is in another synchronous call; NULL, with
 * @error set, when the pool is closed or no reader opens. */
static MorvekSqliteDatabase *
morvek_sqlite_pool_take_sync_reader (MorvekSqlitePool *self, guint *index, GError **error)
{
  MorvekSqlitePoolPrivate *priv = self->priv;
  MorvekSqliteDatabase *reader = NULL;

  _morvek_sqlite_mutex_lock (&priv->lock);
  for (;;)
    {
      if (priv->closed)
        {
          g_propagate_error (error, morvek_sqlite_pool_closed_error ());
          break;
        }
      gint picked = priv->checkpoint_wanted ? -2 : morvek_sqlite_pool_pick_reader_locked (self, TRUE, error);
      if (picked == -1)
        break;
      if (picked >= 0)
        {
          priv->readers[picked].in_sync_use = TRUE;
          priv->reads++;
          *index = (guint) picked;
          reader = static_cast<MorvekSqliteDatabase *> (g_object_ref (priv->readers[picked].db));
          break;
        }
      MORVEK_SQLITE_HAND_OVER (&priv->lock);
      g_cond_wait (&priv->reader_freed, &priv->lock);
      MORVEK_SQLITE_TAKE_OVER (&priv->lock);
    }
  _morvek_sqlite_mutex_unlock (&priv->lock);
  return reader;
}

/* ------------------------------------------------- writes on the writer */

/* A pool call handed on to the writer's own async call: @task is the
 * pool's, completed from the writer's callback on the same context. */
typedef gboolean (*MorvekSqlitePoolFinishFunc) (MorvekSqliteDatabase *writer,
                                                GAsyncResult *result,
                                                GTask *task);

typedef struct {
  GTask *task;
  MorvekSqlitePoolFinishFunc finish;
} MorvekSqlitePoolRelay;

static void
morvek_sqlite_pool_relay_cb (GObject *source, GAsyncResult *result, gpointer data)
{
  auto *relay = static_cast<MorvekSqlitePoolRelay *> (data);

  relay->finish (MORVEK_SQLITE_DATABASE (source), result, relay->task);
  g_object_unref (relay->task);
  g_free (relay);
}

static MorvekSqlitePoolRelay *
morvek_sqlite_pool_relay_new (GTask *task, MorvekSqlitePoolFinishFunc finish)
{
  MorvekSqlitePoolRelay *relay = g_new0 (MorvekSqlitePoolRelay, 1);

  relay->task = static_cast<GTask *> (g_object_ref (task));
  relay->finish = finish;
  return relay;
}

static gboolean
morvek_sqlite_pool_finish_execute (MorvekSqliteDatabase *writer, GAsyncResult *result, GTask *task)
{
  GError *error = NULL;
  gint64 changes = morvek_sqlite_database_execute_finish (writer, result, &error);

  if (changes < 0)
    g_task_return_error (task, error);
  else
    g_task_return_int (task, changes);
  return TRUE;
}

static gboolean
morvek_sqlite_pool_finish_query (MorvekSqliteDatabase *writer, GAsyncResult *result, GTask *task)
{
  GError *error = NULL;
  MorvekSqliteRowBatch *batch = morvek_sqlite_database_query_finish (writer, result, &error);

  if (batch == NULL)
    g_task_return_error (task, error);
  else
    g_task_return_pointer (task, batch, g_object_unref);
  return TRUE;
}

static gboolean
morvek_sqlite_pool_finish_exec (MorvekSqliteDatabase *writer, GAsyncResult *result, GTask *task)
{
  GError *error = NULL;

  if (morvek_sqlite_database_exec_finish (writer, result, &error))
    g_task_return_boolean (task, TRUE);
  else
    g_task_return_error (task, error);
  return TRUE;
}

static gboolean
morvek_sqlite_pool_finish_execute_batch (MorvekSqliteDatabase *writer, GAsyncResult *result, GTask *task)
{
  GError *error = NULL;
  gint64 changes = morvek_sqlite_database_execute_batch_finish (writer, result, &error);

  if (changes < 0)
    g_task_return_error (task, error);
  else
    g_task_return_int (task, changes);
  return TRUE;
}

static gboolean
morvek_sqlite_pool_finish_migrate (MorvekSqliteDatabase *writer, GAsyncResult *result, GTask *task)
{
  GError *error = NULL;
  gint version = morvek_sqlite_database_migrate_finish (writer, result, &error);

  if (version < 0)
    g_task_return_error (task, error);
  else
    g_task_return_int (task, version);
  return TRUE;
}

/* -------------------------------------------------------------- closing */

/* Under no lock: everything the pool opened, closed in a connection's
 * order (no new call is taken, held and queued calls end with
 * G_IO_ERROR_CLOSED in a later iteration, running ones are interrupted and
 * the workers joined), the readers before the writer. */
static void
morvek_sqlite_pool_close_all (MorvekSqlitePool *self)
{
  MorvekSqlitePoolPrivate *priv = self->priv;

  _morvek_sqlite_mutex_lock (&priv->lock);
  if (priv->closed)
    {
      _morvek_sqlite_mutex_unlock (&priv->lock);
      return;
    }
  priv->closed = TRUE;
  GQueue held = priv->held;
  g_queue_init (&priv->held);
  g_cond_broadcast (&priv->reader_freed);
  _morvek_sqlite_mutex_unlock (&priv->lock);

  for (GTask *task; (task = static_cast<GTask *> (g_queue_pop_head (&held))) != NULL; g_object_unref (task))
    morvek_sqlite_pool_return_closed_later (task);
  for (guint i = 0; i < priv->n_readers; i++)
    if (priv->readers[i].db != NULL)
      morvek_sqlite_database_close (priv->readers[i].db);
  if (priv->writer != NULL)
    morvek_sqlite_database_close (priv->writer);
}

/* Once nothing can run on the service connection any more. */
static void
morvek_sqlite_pool_close_service (MorvekSqlitePool *self)
{
  MorvekSqlitePoolPrivate *priv = self->priv;

  _morvek_sqlite_mutex_lock (&priv->lock);
  sqlite3 *service = priv->checkpoint_running ? NULL : priv->service;
  if (service != NULL)
    priv->service = NULL;
  _morvek_sqlite_mutex_unlock (&priv->lock);
  sqlite3_close (service);
}

/* --------------------------------------------------------------- object */

static void
morvek_sqlite_pool_get_property (GObject *object, guint property_id, GValue *value, GParamSpec *pspec)
{
  MorvekSqlitePool *self = MORVEK_SQLITE_POOL (object);

  switch (property_id)
    {
    case PROP_IS_OPEN:
      g_value_set_boolean (value, morvek_sqlite_pool_get_is_open (self));
      break;
    case PROP_N_READERS:
      g_value_set_uint (value, morvek_sqlite_pool_get_n_readers (self));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
morvek_sqlite_pool_finalize (GObject *object)
{
  MorvekSqlitePool *self = MORVEK_SQLITE_POOL (object);
  MorvekSqlitePoolPrivate *priv = self->priv;

  /* Every queued read holds the pool through its task, so none is left;
   * the writer's hook points at the pool and goes with its handle. */
  morvek_sqlite_pool_close_all (self);
  morvek_sqlite_pool_close_service (self);
  for (guint i = 0; i < priv->n_readers; i++)
    g_clear_object (&priv->readers[i].db);
  g_free (priv->readers);
  g_clear_object (&priv->writer);
  g_clear_pointer (&priv->kinds, g_hash_table_unref);
  g_free (priv->path);
  g_cond_clear (&priv->reader_freed);
  g_mutex_clear (&priv->lock);

  G_OBJECT_CLASS (morvek_sqlite_pool_parent_class)->finalize (object);
}

static void
morvek_sqlite_pool_class_init (gpointer klass, gpointer class_data)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  const GParamFlags flags = (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);

  (void) class_data;
  morvek_sqlite_pool_parent_class = g_type_class_peek_parent (klass);
  g_type_class_adjust_private_offset (klass, &MorvekSqlitePool_private_offset);

  object_class->get_property = morvek_sqlite_pool_get_property;
  object_class->finalize = morvek_sqlite_pool_finalize;

  /**
   * MorvekSqlitePool:is-open:
   *
   * Whether the pool is open.
   */
  g_object_class_install_property (object_class, PROP_IS_OPEN,
                                   g_param_spec_boolean ("is-open", "is-open", "is-open", FALSE, flags));

  /**
   * MorvekSqlitePool:n-readers:
   *
   * The number of reader connections the pool opens at most.
   */
  g_object_class_install_property (
    object_class, PROP_N_READERS, g_param_spec_uint ("n-readers", "n-readers", "n-readers", 0, G_MAXUINT, 0, flags));
}

static void
morvek_sqlite_pool_instance_init (GTypeInstance *instance, gpointer klass)
{
  MorvekSqlitePool *self = (MorvekSqlitePool *) instance;

  (void) klass;
  self->priv = (MorvekSqlitePoolPrivate *) G_STRUCT_MEMBER_P (self, MorvekSqlitePool_private_offset);
  g_mutex_init (&self->priv->lock);
  g_cond_init (&self->priv->reader_freed);
}

static GType
morvek_sqlite_pool_get_type_once (void)
{
  static const GTypeInfo info = {
    sizeof (MorvekSqlitePoolClass),
    NULL, /* base_init */
    NULL, /* base_finalize */
    morvek_sqlite_pool_class_init,
    NULL, /* class_finalize */
    NULL, /* class_data */
    sizeof (MorvekSqlitePool),
    0, /* n_preallocs */
    morvek_sqlite_pool_instance_init,
    NULL, /* value_table */
  };
  GType type_id = g_type_register_static (G_TYPE_OBJECT, "MorvekSqlitePool", &info, (GTypeFlags) 0);

  MorvekSqlitePool_private_offset = g_type_add_instance_private (type_id, sizeof (MorvekSqlitePoolPrivate));
  return type_id;
}

/* A new task of the pool's, tagged with the call that made it. */
static GTask *
morvek_sqlite_pool_task_new (MorvekSqlitePool *self,
                             gpointer source_tag,
                             GCancellable *cancellable,
                             GAsyncReadyCallback callback,
                             gpointer user_data)
{
  GTask *task = g_task_new (self, cancellable, callback, user_data);

  g_task_set_source_tag (task, source_tag);
  return task;
}

/* The pool's async read of @sql, or NULL when @sql goes to the writer. */
static GTask *
morvek_sqlite_pool_read_task_new (MorvekSqlitePool *self,
                                  gpointer source_tag,
                                  MorvekSqlitePoolReadOp op,
                                  const gchar *sql,
                                  GVariant *params,
                                  GCancellable *cancellable,
                                  GAsyncReadyCallback callback,
                                  gpointer user_data)
{
  GTask *task = morvek_sqlite_pool_task_new (self, source_tag, cancellable, callback, user_data);
  MorvekSqlitePoolReadData *read = g_new0 (MorvekSqlitePoolReadData, 1);

  read->pool = self;
  read->sql = g_strdup (sql);
  read->params = params != NULL ? g_variant_ref_sink (params) : NULL;
  read->op = op;
  read->reader = -1;
  g_task_set_task_data (task, read, morvek_sqlite_pool_read_data_free);
  return task;
}

/* ------------------------------------------------------------- exported */

/**
 * morvek_sqlite_pool_get_type:
 *
 * Registers #MorvekSqlitePool on the first call.
 *
 * Returns: the #GType of #MorvekSqlitePool
 */
GType
morvek_sqlite_pool_get_type (void)
{
  return morvek_sqlite_type_id_once (&morvek_sqlite_pool_type_id__once, morvek_sqlite_pool_get_type_once);
}

/**
 * morvek_sqlite_pool_open:
 * @path: the file name of the database
 * @mode: how the writer opens it
 * @n_readers: the most reader connections the pool opens, or 0 for
 *   %MORVEK_SQLITE_POOL_DEFAULT_READERS
 * @error: return location for a #GError, or %NULL
 *
 * Opens the writer connection on @path and switches the database to WAL
 * mode; readers are opened as reads need them, each with `PRAGMA
 * query_only` on. Every connection of the pool waits up to 5 s for a lock.
 * A database that cannot be in WAL mode (":memory:", a temporary database)
 * fails with %SQLITE_CANTOPEN.
 *
 * The pool keeps the WAL small: `journal_size_limit` is 16 MiB, and once
 * a commit leaves the WAL past that size, the writer checkpoints it back
 * into the database file beside the reads and truncates it. Only when a
 * read keeps an older snapshot through that does it hold new reads, wait
 * for the reads under way (a second at most) and truncate then. Reads
 * wait for that alone, never for a write.
 *
 * ```c
 * g_autoptr (MorvekSqlitePool) pool =
 *   morvek_sqlite_pool_open ("notes.db", MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, 0, &error);
 * ```
 *
 * Returns: (transfer full): a new open pool, or %NULL with @error set
 */
MorvekSqlitePool *
morvek_sqlite_pool_open (const gchar *path, MorvekSqliteOpenMode mode, guint n_readers, GError **error)
{
  g_return_val_if_fail (path != NULL, NULL);

  g_autoptr (MorvekSqliteDatabase) writer =
    morvek_sqlite_pool_open_connection (path, _morvek_sqlite_open_mode_bits (&mode), error);
  if (writer == NULL)
    return NULL;

  g_autoptr (MorvekSqliteRow) journal =
    morvek_sqlite_database_query_row (writer, "PRAGMA journal_mode = WAL", NULL, error);
  if (journal == NULL)
    return NULL;
  const gchar *journal_mode = morvek_sqlite_row_get_text (journal, 0, NULL);
  if (g_strcmp0 (journal_mode, "wal") != 0)
    {
      _morvek_sqlite_set_error (error, SQLITE_CANTOPEN, "a pool needs a database in WAL mode; '%s' stays in %s mode",
                                path, journal_mode != NULL ? journal_mode : "no journal");
      return NULL;
    }
  g_autofree gchar *limit = g_strdup_printf ("PRAGMA journal_size_limit = %d", MORVEK_SQLITE_POOL_WAL_LIMIT);
  if (!_morvek_sqlite_database_try_exec (writer, limit, error))
    return NULL;

  gint64 page_size = 4096;
  if (!_morvek_sqlite_database_query_int64 (writer, "PRAGMA page_size", &page_size, error))
    return NULL;

  sqlite3 *service = NULL;
  int rc = sqlite3_open_v2 (path, &service, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, NULL);
  if (rc != SQLITE_OK)
    {
      _morvek_sqlite_set_error (error, rc, "%s", service != NULL ? sqlite3_errmsg (service) : sqlite3_errstr (rc));
      sqlite3_close (service);
      return NULL;
    }
  sqlite3_busy_timeout (service, MORVEK_SQLITE_POOL_CHECKPOINT_WAIT);

  MorvekSqlitePool *self = static_cast<MorvekSqlitePool *> (g_object_new (MORVEK_SQLITE_TYPE_POOL, NULL));
  MorvekSqlitePoolPrivate *priv = self->priv;
  priv->path = g_strdup (path);
  priv->service = service;
  priv->wal_limit_frames = (gint) (MORVEK_SQLITE_POOL_WAL_LIMIT / (page_size + 24));
  priv->n_readers = n_readers != 0 ? n_readers : MORVEK_SQLITE_POOL_DEFAULT_READERS;
  priv->readers = g_new0 (MorvekSqlitePoolReader, priv->n_readers);
  priv->kinds = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
  g_queue_init (&priv->held);
  priv->writer = static_cast<MorvekSqliteDatabase *> (g_steal_pointer (&writer));
  sqlite3_wal_hook (_morvek_sqlite_database_get_handle (priv->writer), morvek_sqlite_pool_wal_hook, self);
  return self;
}

typedef struct {
  gchar *path;
  MorvekSqliteOpenMode mode;
  guint n_readers;
} MorvekSqlitePoolOpenData;

static void
morvek_sqlite_pool_open_data_free (gpointer data)
{
  auto *open = static_cast<MorvekSqlitePoolOpenData *> (data);

  g_free (open->path);
  g_free (open);
}

static void
morvek_sqlite_pool_open_thread (GTask *task, gpointer source, gpointer data, GCancellable *cancellable)
{
  auto *open = static_cast<MorvekSqlitePoolOpenData *> (data);
  GError *error = NULL;

  (void) source;
  (void) cancellable;
  if (g_task_return_error_if_cancelled (task))
    return;
  MorvekSqlitePool *pool = morvek_sqlite_pool_open (open->path, open->mode, open->n_readers, &error);
  MORVEK_SQLITE_HAND_OVER (task);
  if (pool == NULL)
    g_task_return_error (task, error);
  else
    g_task_return_pointer (task, pool, g_object_unref);
}

/**
 * morvek_sqlite_pool_open_async:
 * @path: the file name of the database
 * @mode: how the writer opens it
 * @n_readers: the most reader connections, or 0 for the default
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the pool is open or the open failed
 * @user_data: (closure): data for @callback
 *
 * Opens a pool as morvek_sqlite_pool_open() does, on another thread;
 * @callback runs on the thread-default main context of the calling thread
 * and calls morvek_sqlite_pool_open_finish(). A cancel before the open
 * starts gives %G_IO_ERROR_CANCELLED; an open that has started runs to its
 * end.
 */
void
morvek_sqlite_pool_open_async (const gchar *path,
                               MorvekSqliteOpenMode mode,
                               guint n_readers,
                               GCancellable *cancellable,
                               GAsyncReadyCallback callback,
                               gpointer user_data)
{
  g_return_if_fail (path != NULL);
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));

  MorvekSqlitePoolOpenData *open = g_new0 (MorvekSqlitePoolOpenData, 1);
  open->path = g_strdup (path);
  open->mode = mode;
  open->n_readers = n_readers;

  g_autoptr (GTask) task = g_task_new (NULL, cancellable, callback, user_data);
  g_task_set_source_tag (task, (gpointer) morvek_sqlite_pool_open_async);
  g_task_set_task_data (task, open, morvek_sqlite_pool_open_data_free);
  g_task_set_check_cancellable (task, FALSE);
  g_task_run_in_thread (task, morvek_sqlite_pool_open_thread);
}

/**
 * morvek_sqlite_pool_open_finish:
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes morvek_sqlite_pool_open_async().
 *
 * Returns: (transfer full): a new open pool, or %NULL with @error set
 */
MorvekSqlitePool *
morvek_sqlite_pool_open_finish (GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (g_task_is_valid (result, NULL), NULL);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == morvek_sqlite_pool_open_async, NULL);

  MORVEK_SQLITE_TAKE_OVER (result);
  return static_cast<MorvekSqlitePool *> (g_task_propagate_pointer (G_TASK (result), error));
}

/**
 * morvek_sqlite_pool_close:
 * @self: a #MorvekSqlitePool
 *
 * Closes the readers, then the writer, each as morvek_sqlite_database_close()
 * does: no call is taken any more, queued calls end with
 * %G_IO_ERROR_CLOSED (their callbacks run from their main contexts, never
 * from inside this call), running ones are interrupted and every worker is
 * joined. Closing a closed pool does nothing.
 */
void
morvek_sqlite_pool_close (MorvekSqlitePool *self)
{
  g_return_if_fail (self != NULL);

  morvek_sqlite_pool_close_all (self);
  morvek_sqlite_pool_close_service (self);
}

typedef struct {
  GTask *task;
  guint pending;
} MorvekSqlitePoolCloseData;

static void
morvek_sqlite_pool_connection_closed_cb (GObject *source, GAsyncResult *result, gpointer data)
{
  auto *close = static_cast<MorvekSqlitePoolCloseData *> (data);

  morvek_sqlite_database_close_finish (MORVEK_SQLITE_DATABASE (source), result, NULL);
  if (--close->pending > 0)
    return;

  auto *self = MORVEK_SQLITE_POOL (g_task_get_source_object (close->task));
  morvek_sqlite_pool_close_service (self);
  g_task_return_boolean (close->task, TRUE);
  g_object_unref (close->task);
  g_free (close);
}

/**
 * morvek_sqlite_pool_close_async:
 * @self: a #MorvekSqlitePool
 * @cancellable: (nullable): a #GCancellable, or %NULL; a close, once asked
 *   for, is never undone, so a cancel does not stop it
 * @callback: (scope async): called when every connection is closed
 * @user_data: (closure): data for @callback
 *
 * Closes the pool without blocking: each connection closes as
 * morvek_sqlite_database_close_async() does, after the calls queued on it
 * before; reads held for a checkpoint end with %G_IO_ERROR_CLOSED. No call
 * is taken from the start of the close on. @callback runs on the
 * thread-default main context of the calling thread once every connection
 * is closed, and calls morvek_sqlite_pool_close_finish().
 */
void
morvek_sqlite_pool_close_async (MorvekSqlitePool *self,
                                GCancellable *cancellable,
                                GAsyncReadyCallback callback,
                                gpointer user_data)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));

  MorvekSqlitePoolPrivate *priv = self->priv;
  GTask *task = morvek_sqlite_pool_task_new (self, (gpointer) morvek_sqlite_pool_close_async, NULL, callback,
                                             user_data);
  MorvekSqlitePoolCloseData *close = g_new0 (MorvekSqlitePoolCloseData, 1);
  close->task = task;

  _morvek_sqlite_mutex_lock (&priv->lock);
  gboolean was_closed = priv->closed;
  priv->closed = TRUE;
  GQueue held = priv->held;
  g_queue_init (&priv->held);
  g_cond_broadcast (&priv->reader_freed);
  _morvek_sqlite_mutex_unlock (&priv->lock);

  for (GTask *read; (read = static_cast<GTask *> (g_queue_pop_head (&held))) != NULL; g_object_unref (read))
    morvek_sqlite_pool_return_closed_later (read);

  /* One more than the connections, dropped last, so that no close that
   * completes at once returns the task before all have been asked. */
  close->pending = 1;
  if (!was_closed)
    {
      for (guint i = 0; i < priv->n_readers; i++)
        if (priv->readers[i].db != NULL)
          {
            close->pending++;
            morvek_sqlite_database_close_async (priv->readers[i].db, NULL, morvek_sqlite_pool_connection_closed_cb,
                                                close);
          }
      close->pending++;
      morvek_sqlite_database_close_async (priv->writer, NULL, morvek_sqlite_pool_connection_closed_cb, close);
    }
  close->pending--;
  if (close->pending == 0)
    {
      g_task_return_boolean (task, TRUE);
      g_object_unref (task);
      g_free (close);
    }
}

/**
 * morvek_sqlite_pool_close_finish:
 * @self: a #MorvekSqlitePool
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes morvek_sqlite_pool_close_async().
 *
 * Returns: %TRUE
 */
gboolean
morvek_sqlite_pool_close_finish (MorvekSqlitePool *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (g_task_is_valid (result, self), FALSE);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == morvek_sqlite_pool_close_async, FALSE);

  return g_task_propagate_boolean (G_TASK (result), error);
}

/**
 * morvek_sqlite_pool_get_is_open:
 * @self: a #MorvekSqlitePool
 *
 * Tells whether the pool takes calls.
 *
 * Returns: whether the pool is open: %FALSE from the start of a close on
 */
gboolean
morvek_sqlite_pool_get_is_open (MorvekSqlitePool *self)
{
  g_return_val_if_fail (self != NULL, FALSE);

  _morvek_sqlite_mutex_lock (&self->priv->lock);
  gboolean open = !self->priv->closed;
  _morvek_sqlite_mutex_unlock (&self->priv->lock);
  return open;
}

/**
 * morvek_sqlite_pool_get_n_readers:
 * @self: a #MorvekSqlitePool
 *
 * Gives the pool's limit of reader connections, which it opens as reads
 * need them.
 *
 * Returns: the number of reader connections the pool opens at most
 */
guint
morvek_sqlite_pool_get_n_readers (MorvekSqlitePool *self)
{
  g_return_val_if_fail (self != NULL, 0);

  return self->priv->n_readers;
}

/**
 * morvek_sqlite_pool_get_writer:
 * @self: a #MorvekSqlitePool
 *
 * The pool's writer connection, for what only a connection offers: blob
 * streams that write, backups into the database, a #MorvekSqliteQueryModel
 * that has to see the writer's uncommitted changes. Its calls queue with
 * the pool's writes.
 *
 * Returns: (transfer none): the writer, closed with the pool
 */
MorvekSqliteDatabase *
morvek_sqlite_pool_get_writer (MorvekSqlitePool *self)
{
  g_return_val_if_fail (self != NULL, NULL);

  return self->priv->writer;
}

/**
 * morvek_sqlite_pool_open_reader:
 * @self: a #MorvekSqlitePool
 * @error: return location for a #GError, or %NULL
 *
 * Opens a new reader connection on the pool's database, set up as the
 * pool's own readers are (`PRAGMA query_only`, the pool's busy timeout),
 * for the caller alone: for a #MorvekSqliteQueryModel, blob input streams
 * or a backup out of the database. It is not one of the pool's readers and
 * stays open after the pool closes. A statement left stepped on it keeps
 * its snapshot, and so keeps the WAL from being truncated: reset it, or
 * close the connection, when done.
 *
 * Returns: (transfer full): a new open connection, or %NULL with @error set
 */
MorvekSqliteDatabase *
morvek_sqlite_pool_open_reader (MorvekSqlitePool *self, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  if (!morvek_sqlite_pool_get_is_open (self))
    {
      g_propagate_error (error, morvek_sqlite_pool_closed_error ());
      return NULL;
    }
  return morvek_sqlite_pool_open_reader_connection (self->priv->path, error);
}

/* Runs @call on the connection SQLite's own reading of @sql picks: the
 * writer, or a reader taken for the call and handed back after it. @failed
 * is the result when no reader can be had. */
template <typename Result, typename Call>
static Result
morvek_sqlite_pool_run_routed (MorvekSqlitePool *self, const gchar *sql, Result failed, GError **error, Call call)
{
  if (morvek_sqlite_pool_classify (self, sql) == MORVEK_SQLITE_POOL_KIND_WRITE)
    return call (self->priv->writer);

  guint index;
  g_autoptr (MorvekSqliteDatabase) reader = morvek_sqlite_pool_take_sync_reader (self, &index, error);
  if (reader == NULL)
    return failed;
  Result result = call (reader);
  morvek_sqlite_pool_read_ended (self, index, TRUE);
  return result;
}

/**
 * morvek_sqlite_pool_execute:
 * @self: a #MorvekSqlitePool
 * @sql: one SQL statement
 * @params: (nullable): its parameters, or %NULL for none; a floating
 *   reference is consumed
 * @error: return location for a #GError, or %NULL
 *
 * morvek_sqlite_database_execute() on a reader when SQLite calls @sql
 * read-only, else on the writer.
 *
 * Returns: the number of rows the statement changed, or -1 with @error set
 */
gint64
morvek_sqlite_pool_execute (MorvekSqlitePool *self, const gchar *sql, GVariant *params, GError **error)
{
  g_return_val_if_fail (self != NULL, -1);
  g_return_val_if_fail (sql != NULL, -1);

  g_autoptr (GVariant) owned = params != NULL ? g_variant_ref_sink (params) : NULL;
  return morvek_sqlite_pool_run_routed<gint64> (self, sql, (gint64) -1, error, [&] (MorvekSqliteDatabase *db) {
    return morvek_sqlite_database_execute (db, sql, owned, error);
  });
}

/**
 * morvek_sqlite_pool_query:
 * @self: a #MorvekSqlitePool
 * @sql: one SQL statement
 * @params: (nullable): its parameters, or %NULL for none; a floating
 *   reference is consumed
 * @error: return location for a #GError, or %NULL
 *
 * morvek_sqlite_database_query() on a reader when SQLite calls @sql
 * read-only, else on the writer. The read sees every write that completed
 * before it was issued.
 *
 * Returns: (transfer full): a new batch of every row, or %NULL with @error
 *   set
 */
MorvekSqliteRowBatch *
morvek_sqlite_pool_query (MorvekSqlitePool *self, const gchar *sql, GVariant *params, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);
  g_return_val_if_fail (sql != NULL, NULL);

  g_autoptr (GVariant) owned = params != NULL ? g_variant_ref_sink (params) : NULL;
  return morvek_sqlite_pool_run_routed<MorvekSqliteRowBatch *> (
    self, sql, nullptr, error,
    [&] (MorvekSqliteDatabase *db) { return morvek_sqlite_database_query (db, sql, owned, error); });
}

/**
 * morvek_sqlite_pool_query_row:
 * @self: a #MorvekSqlitePool
 * @sql: one SQL statement
 * @params: (nullable): its parameters, or %NULL for none; a floating
 *   reference is consumed
 * @error: return location for a #GError, or %NULL
 *
 * morvek_sqlite_database_query_row() on a reader when SQLite calls @sql
 * read-only, else on the writer.
 *
 * Returns: (transfer full) (nullable): the first row, or %NULL when there
 *   is none or with @error set
 */
MorvekSqliteRow *
morvek_sqlite_pool_query_row (MorvekSqlitePool *self, const gchar *sql, GVariant *params, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);
  g_return_val_if_fail (sql != NULL, NULL);

  g_autoptr (GVariant) owned = params != NULL ? g_variant_ref_sink (params) : NULL;
  return morvek_sqlite_pool_run_routed<MorvekSqliteRow *> (self, sql, nullptr, error, [&] (MorvekSqliteDatabase *db) {
    return morvek_sqlite_database_query_row (db, sql, owned, error);
  });
}

/**
 * morvek_sqlite_pool_exec:
 * @self: a #MorvekSqlitePool
 * @sql: one or more SQL statements
 * @error: return location for a #GError, or %NULL
 *
 * morvek_sqlite_database_exec() on the writer: a script may write
 * anywhere in it.
 */
void
morvek_sqlite_pool_exec (MorvekSqlitePool *self, const gchar *sql, GError **error)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (sql != NULL);

  morvek_sqlite_database_exec (self->priv->writer, sql, error);
}

/**
 * morvek_sqlite_pool_transaction:
 * @self: a #MorvekSqlitePool
 * @func: (scope call): the work; it gets the writer
 * @user_data: (closure): data for @func
 * @error: return location for a #GError, or %NULL
 *
 * morvek_sqlite_database_transaction() on the writer, begun IMMEDIATE: the
 * write lock is taken before @func runs, so no write inside it fails with
 * %SQLITE_BUSY for a lock another connection took meanwhile.
 *
 * Returns: %TRUE when @func returned %TRUE and the commit succeeded
 */
gboolean
morvek_sqlite_pool_transaction (MorvekSqlitePool *self,
                                MorvekSqliteTransactionFunc func,
                                gpointer user_data,
                                GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);
  g_return_val_if_fail (func != NULL, FALSE);

  return morvek_sqlite_database_transaction (self->priv->writer, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, func,
                                             user_data, error);
}

/**
 * morvek_sqlite_pool_read:
 * @self: a #MorvekSqlitePool
 * @func: (scope call): the reads; it gets a reader with a read transaction
 *   open
 * @user_data: (closure): data for @func
 * @error: return location for a #GError, or %NULL
 *
 * A read block: runs @func on one reader inside one read transaction, so
 * that every query of @func sees one snapshot of the database, taken at its
 * first read, whatever the writer commits meanwhile. The reader refuses
 * writes. A checkpoint waits for the block to end: keep it short.
 *
 * Returns: %TRUE when @func returned %TRUE; else %FALSE with @error set
 */
gboolean
morvek_sqlite_pool_read (MorvekSqlitePool *self, MorvekSqliteTransactionFunc func, gpointer user_data, GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);
  g_return_val_if_fail (func != NULL, FALSE);

  guint index;
  g_autoptr (MorvekSqliteDatabase) reader = morvek_sqlite_pool_take_sync_reader (self, &index, error);
  if (reader == NULL)
    return FALSE;

  gboolean done = FALSE;
  if (_morvek_sqlite_database_try_exec (reader, "BEGIN DEFERRED", error))
    {
      GError *failure = NULL;
      done = func (reader, user_data, &failure);
      if (!done && failure == NULL)
        _morvek_sqlite_set_error (&failure, SQLITE_ERROR, "the read block failed without saying why");
      /* A read transaction has nothing to keep: its end only lets the
       * snapshot go. */
      if (morvek_sqlite_database_get_in_transaction (reader))
        _morvek_sqlite_database_try_exec (reader, "ROLLBACK", NULL);
      if (!done)
        g_propagate_error (error, failure);
    }
  morvek_sqlite_pool_read_ended (self, index, TRUE);
  return done;
}

/**
 * morvek_sqlite_pool_migrate:
 * @self: a #MorvekSqlitePool
 * @steps: (array zero-terminated=1): the migration steps, as
 *   morvek_sqlite_database_migrate() takes them
 * @error: return location for a #GError, or %NULL
 *
 * morvek_sqlite_database_migrate() on the writer.
 *
 * Returns: the schema version reached, or -1 with @error set
 */
gint
morvek_sqlite_pool_migrate (MorvekSqlitePool *self, const gchar *const *steps, GError **error)
{
  g_return_val_if_fail (self != NULL, -1);
  g_return_val_if_fail (steps != NULL, -1);

  return morvek_sqlite_database_migrate (self->priv->writer, steps, error);
}

/**
 * morvek_sqlite_pool_execute_async:
 * @self: a #MorvekSqlitePool
 * @sql: one SQL statement
 * @params: (nullable): its parameters, or %NULL for none; a floating
 *   reference is consumed
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the statement has run or failed
 * @user_data: (closure): data for @callback
 *
 * morvek_sqlite_database_execute_async() on a free reader when SQLite
 * calls @sql read-only, else on the writer; @callback runs on the
 * thread-default main context of the calling thread and calls
 * morvek_sqlite_pool_execute_finish().
 */
void
morvek_sqlite_pool_execute_async (MorvekSqlitePool *self,
                                  const gchar *sql,
                                  GVariant *params,
                                  GCancellable *cancellable,
                                  GAsyncReadyCallback callback,
                                  gpointer user_data)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (sql != NULL);
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));

  if (morvek_sqlite_pool_classify (self, sql) == MORVEK_SQLITE_POOL_KIND_READ)
    {
      g_autoptr (GTask) task =
        morvek_sqlite_pool_read_task_new (self, (gpointer) morvek_sqlite_pool_execute_async,
                                          MORVEK_SQLITE_POOL_READ_EXECUTE, sql, params, cancellable, callback, user_data);
      morvek_sqlite_pool_dispatch_read (self, task);
      return;
    }
  g_autoptr (GTask) task =
    morvek_sqlite_pool_task_new (self, (gpointer) morvek_sqlite_pool_execute_async, cancellable, callback, user_data);
  morvek_sqlite_database_execute_async (self->priv->writer, sql, params, cancellable, morvek_sqlite_pool_relay_cb,
                                        morvek_sqlite_pool_relay_new (task, morvek_sqlite_pool_finish_execute));
}

/**
 * morvek_sqlite_pool_execute_finish:
 * @self: a #MorvekSqlitePool
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes morvek_sqlite_pool_execute_async().
 *
 * Returns: the number of rows the statement changed, or -1 with @error set
 */
gint64
morvek_sqlite_pool_execute_finish (MorvekSqlitePool *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (g_task_is_valid (result, self), -1);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == morvek_sqlite_pool_execute_async, -1);

  MORVEK_SQLITE_TAKE_OVER (result);
  return g_task_propagate_int (G_TASK (result), error);
}

/**
 * morvek_sqlite_pool_query_async:
 * @self: a #MorvekSqlitePool
 * @sql: one SQL statement
 * @params: (nullable): its parameters, or %NULL for none; a floating
 *   reference is consumed
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the rows are read or the query
 *   failed
 * @user_data: (closure): data for @callback
 *
 * morvek_sqlite_database_query_async() on a free reader when SQLite calls
 * @sql read-only, else on the writer: a read never waits behind a write.
 * It sees every write that completed before it was issued. @callback runs
 * on the thread-default main context of the calling thread and calls
 * morvek_sqlite_pool_query_finish().
 */
void
morvek_sqlite_pool_query_async (MorvekSqlitePool *self,
                                const gchar *sql,
                                GVariant *params,
                                GCancellable *cancellable,
                                GAsyncReadyCallback callback,
                                gpointer user_data)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (sql != NULL);
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));

  if (morvek_sqlite_pool_classify (self, sql) == MORVEK_SQLITE_POOL_KIND_READ)
    {
      g_autoptr (GTask) task =
        morvek_sqlite_pool_read_task_new (self, (gpointer) morvek_sqlite_pool_query_async,
                                          MORVEK_SQLITE_POOL_READ_QUERY, sql, params, cancellable, callback, user_data);
      morvek_sqlite_pool_dispatch_read (self, task);
      return;
    }
  g_autoptr (GTask) task =
    morvek_sqlite_pool_task_new (self, (gpointer) morvek_sqlite_pool_query_async, cancellable, callback, user_data);
  morvek_sqlite_database_query_async (self->priv->writer, sql, params, cancellable, morvek_sqlite_pool_relay_cb,
                                      morvek_sqlite_pool_relay_new (task, morvek_sqlite_pool_finish_query));
}

/**
 * morvek_sqlite_pool_query_finish:
 * @self: a #MorvekSqlitePool
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes morvek_sqlite_pool_query_async().
 *
 * Returns: (transfer full): a new batch of every row, or %NULL with @error
 *   set
 */
MorvekSqliteRowBatch *
morvek_sqlite_pool_query_finish (MorvekSqlitePool *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (g_task_is_valid (result, self), NULL);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == morvek_sqlite_pool_query_async, NULL);

  MORVEK_SQLITE_TAKE_OVER (result);
  return static_cast<MorvekSqliteRowBatch *> (g_task_propagate_pointer (G_TASK (result), error));
}

/**
 * morvek_sqlite_pool_exec_async:
 * @self: a #MorvekSqlitePool
 * @sql: one or more SQL statements
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the statements have run or one
 *   failed
 * @user_data: (closure): data for @callback
 *
 * morvek_sqlite_database_exec_async() on the writer; @callback calls
 * morvek_sqlite_pool_exec_finish().
 */
void
morvek_sqlite_pool_exec_async (MorvekSqlitePool *self,
                               const gchar *sql,
                               GCancellable *cancellable,
                               GAsyncReadyCallback callback,
                               gpointer user_data)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (sql != NULL);
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));

  g_autoptr (GTask) task =
    morvek_sqlite_pool_task_new (self, (gpointer) morvek_sqlite_pool_exec_async, cancellable, callback, user_data);
  morvek_sqlite_database_exec_async (self->priv->writer, sql, cancellable, morvek_sqlite_pool_relay_cb,
                                     morvek_sqlite_pool_relay_new (task, morvek_sqlite_pool_finish_exec));
}

/**
 * morvek_sqlite_pool_exec_finish:
 * @self: a #MorvekSqlitePool
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes morvek_sqlite_pool_exec_async().
 *
 * Returns: %TRUE, or %FALSE with @error set
 */
gboolean
morvek_sqlite_pool_exec_finish (MorvekSqlitePool *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (g_task_is_valid (result, self), FALSE);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == morvek_sqlite_pool_exec_async, FALSE);

  return g_task_propagate_boolean (G_TASK (result), error);
}

/**
 * morvek_sqlite_pool_execute_batch_async:
 * @self: a #MorvekSqlitePool
 * @sql: one SQL statement
 * @params: a batch of parameter rows, as
 *   morvek_sqlite_database_execute_batch_async() takes it
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when every row has run or one failed
 * @user_data: (closure): data for @callback
 *
 * morvek_sqlite_database_execute_batch_async() on the writer, in one
 * transaction begun IMMEDIATE; reads on the pool go on beside it.
 * @callback calls morvek_sqlite_pool_execute_batch_finish().
 */
void
morvek_sqlite_pool_execute_batch_async (MorvekSqlitePool *self,
                                        const gchar *sql,
                                        MorvekSqliteRowBatch *params,
                                        GCancellable *cancellable,
                                        GAsyncReadyCallback callback,
                                        gpointer user_data)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (sql != NULL);
  g_return_if_fail (params != NULL);
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));

  g_autoptr (GTask) task = morvek_sqlite_pool_task_new (self, (gpointer) morvek_sqlite_pool_execute_batch_async,
                                                        cancellable, callback, user_data);
  morvek_sqlite_database_execute_batch_async (self->priv->writer, sql, params, cancellable,
                                              morvek_sqlite_pool_relay_cb,
                                              morvek_sqlite_pool_relay_new (task, morvek_sqlite_pool_finish_execute_batch));
}

/**
 * morvek_sqlite_pool_execute_batch_finish:
 * @self: a #MorvekSqlitePool
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes morvek_sqlite_pool_execute_batch_async().
 *
 * Returns: the total number of rows changed, or -1 with @error set
 */
gint64
morvek_sqlite_pool_execute_batch_finish (MorvekSqlitePool *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (g_task_is_valid (result, self), -1);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == morvek_sqlite_pool_execute_batch_async, -1);

  return g_task_propagate_int (G_TASK (result), error);
}

/**
 * morvek_sqlite_pool_migrate_async:
 * @self: a #MorvekSqlitePool
 * @steps: (array zero-terminated=1): the migration steps
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the migration has run or failed
 * @user_data: (closure): data for @callback
 *
 * morvek_sqlite_database_migrate_async() on the writer; @callback calls
 * morvek_sqlite_pool_migrate_finish().
 */
void
morvek_sqlite_pool_migrate_async (MorvekSqlitePool *self,
                                  const gchar *const *steps,
                                  GCancellable *cancellable,
                                  GAsyncReadyCallback callback,
                                  gpointer user_data)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (steps != NULL);
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));

  g_autoptr (GTask) task =
    morvek_sqlite_pool_task_new (self, (gpointer) morvek_sqlite_pool_migrate_async, cancellable, callback, user_data);
  morvek_sqlite_database_migrate_async (self->priv->writer, steps, cancellable, morvek_sqlite_pool_relay_cb,
                                        morvek_sqlite_pool_relay_new (task, morvek_sqlite_pool_finish_migrate));
}

/**
 * morvek_sqlite_pool_migrate_finish:
 * @self: a #MorvekSqlitePool
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes morvek_sqlite_pool_migrate_async().
 *
 * Returns: the schema version reached, or -1 with @error set
 */
gint
morvek_sqlite_pool_migrate_finish (MorvekSqlitePool *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (g_task_is_valid (result, self), -1);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == morvek_sqlite_pool_migrate_async, -1);

  return (gint) g_task_propagate_int (G_TASK (result), error);
}
