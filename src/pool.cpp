/* pool.cpp: MorvekSqlitePool, one writer connection and up to N reader
 * connections on one database file in WAL mode: the object, its open and
 * close, and the hand-out of its readers.
 *
 * Each statement is compiled once on the pool's own service connection and
 * sent by what SQLite says of it: one that sqlite3_stmt_readonly() calls
 * read-only and that gives columns goes to a reader, every other one
 * (writes, transaction control, pragmas that set something) to the writer.
 * A reader runs each call in a read transaction of its own, so a read
 * issued after a write completed sees it. The same service connection
 * checkpoints the WAL (pool-wal.cpp). The calls themselves are in
 * pool-calls.cpp and pool-async.cpp. */

#include "morvek-sqlite-database-private.h"
#include "morvek-sqlite-pool-private.h"
#include "morvek-sqlite-row-batch-private.h"
#include "morvek-sqlite-statement-cache-private.h"
#include "morvek-sqlite-values-private.h"

#include <glib/gstdio.h>

/* How long a connection of the pool waits for a lock, in milliseconds. */
#define MORVEK_SQLITE_POOL_BUSY_TIMEOUT 5000
/* How often a close repeats SQLite's interrupt while it waits for the
 * synchronous calls under way, in microseconds. */
#define MORVEK_SQLITE_POOL_INTERRUPT_EVERY (5 * G_TIME_SPAN_MILLISECOND)
/* The number of statement texts whose kind the pool keeps. */
#define MORVEK_SQLITE_POOL_KINDS_MAX 512

enum {
  PROP_0,
  PROP_IS_OPEN,
  PROP_N_READERS
};

static gpointer morvek_sqlite_pool_parent_class = NULL;
static gint MorvekSqlitePool_private_offset;
static gsize morvek_sqlite_pool_type_id__once = 0;

/* -------------------------------------------------------------- helpers */

GError *
_morvek_sqlite_pool_closed_error (void)
{
  return g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CLOSED, "the pool is closed");
}

gboolean
_morvek_sqlite_pool_is_closed (MorvekSqlitePool *self)
{
  _morvek_sqlite_mutex_lock (&self->priv->lock);
  gboolean closed = self->priv->closed;
  _morvek_sqlite_mutex_unlock (&self->priv->lock);
  return closed;
}

/* A call that failed because the pool's close stopped it (SQLite's
 * interrupt, or a connection's own closed error) reports the pool's
 * closed error instead: the caller asked the pool, not one of its
 * connections. */
void
_morvek_sqlite_pool_closed_instead (MorvekSqlitePool *self, GError **error)
{
  if (error == NULL || *error == NULL)
    return;
  gboolean stopped = ((*error)->domain == MORVEK_SQLITE_SQLITE_ERROR && ((*error)->code & 0xff) == SQLITE_INTERRUPT)
                     || g_error_matches (*error, G_IO_ERROR, G_IO_ERROR_CLOSED);
  if (stopped && _morvek_sqlite_pool_is_closed (self))
    {
      g_clear_error (error);
      g_propagate_error (error, _morvek_sqlite_pool_closed_error ());
    }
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

/* Whether the file at @path now is the one the writer opened. */
static gboolean
morvek_sqlite_pool_file_is_the_writers (MorvekSqlitePool *self)
{
  GStatBuf info;

  return g_stat (self->priv->path, &info) == 0 && info.st_dev == self->priv->file_dev
         && info.st_ino == self->priv->file_ino;
}

/* A reader refuses to write, whatever reaches it. It opens the file the
 * writer has open, never creates one, and is refused when the file at the
 * pool's path is another (the writer's was deleted or replaced): its
 * reads would not see the writer's writes. */
static MorvekSqliteDatabase *
morvek_sqlite_pool_open_reader_connection (MorvekSqlitePool *self, GError **error)
{
  const gchar *path = self->priv->path;
  g_autoptr (MorvekSqliteDatabase) db =
    morvek_sqlite_pool_open_connection (path, MORVEK_SQLITE_OPEN_MODE_READWRITE, error);

  if (db == NULL)
    return NULL;
  if (!morvek_sqlite_pool_file_is_the_writers (self))
    {
      _morvek_sqlite_set_error (error, SQLITE_CANTOPEN, "'%s' is no longer the file the pool's writer has open", path);
      morvek_sqlite_database_close (db);
      return NULL;
    }
  if (!_morvek_sqlite_database_try_exec (db, "PRAGMA query_only = ON", error))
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

namespace {

/* Holds the pool's service lock for the scope it is declared in. */
class ServiceLock {
public:
  explicit ServiceLock (MorvekSqlitePool *pool) : lock_ (&pool->priv->service_lock)
  {
    _morvek_sqlite_mutex_lock (lock_);
  }
  ~ServiceLock () { _morvek_sqlite_mutex_unlock (lock_); }
  ServiceLock (const ServiceLock &) = delete;
  ServiceLock &operator= (const ServiceLock &) = delete;

private:
  GMutex *lock_;
};

} // namespace

/* Which connection @sql goes to. A text SQLite cannot compile goes to the
 * writer, which reports the error as a connection does. */
MorvekSqlitePoolKind
_morvek_sqlite_pool_classify (MorvekSqlitePool *self, const gchar *sql)
{
  MorvekSqlitePoolPrivate *priv = self->priv;
  gpointer known;

  _morvek_sqlite_mutex_lock (&priv->lock);
  known = priv->kinds != NULL ? g_hash_table_lookup (priv->kinds, sql) : NULL;
  _morvek_sqlite_mutex_unlock (&priv->lock);
  if (known != NULL)
    return (MorvekSqlitePoolKind) GPOINTER_TO_INT (known);

  /* The close waits for the service connection's lock before it closes
   * that connection. */
  ServiceLock locked (self);
  _morvek_sqlite_mutex_lock (&priv->lock);
  sqlite3 *service = priv->closed ? NULL : priv->service;
  _morvek_sqlite_mutex_unlock (&priv->lock);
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
gint
_morvek_sqlite_pool_pick_reader_locked (MorvekSqlitePool *self, gboolean sync, GError **error)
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
          || reader->queued + reader->in_sync_use < priv->readers[best].queued + priv->readers[best].in_sync_use)
        best = (gint) i;
    }
  for (guint i = 0; i < priv->n_readers; i++)
    if (priv->readers[i].db == NULL)
      {
        GError *failure = NULL;
        priv->readers[i].db = morvek_sqlite_pool_open_reader_connection (self, &failure);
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

/* A read on reader @index has ended. */
void
_morvek_sqlite_pool_read_ended (MorvekSqlitePool *self, guint index, gboolean sync)
{
  MorvekSqlitePoolPrivate *priv = self->priv;

  _morvek_sqlite_mutex_lock (&priv->lock);
  if (sync)
    priv->readers[index].in_sync_use = FALSE;
  else
    priv->readers[index].queued--;
  g_cond_broadcast (&priv->reader_freed);
  _morvek_sqlite_mutex_unlock (&priv->lock);
}

/* Takes a reader for a synchronous read, waiting while a checkpoint is
 * wanted or every reader is in another synchronous call; NULL, with
 * @error set, when the pool is closed or no reader opens. */
MorvekSqliteDatabase *
_morvek_sqlite_pool_take_sync_reader (MorvekSqlitePool *self, guint *index, GError **error)
{
  MorvekSqlitePoolPrivate *priv = self->priv;
  MorvekSqliteDatabase *reader = NULL;

  _morvek_sqlite_mutex_lock (&priv->lock);
  for (;;)
    {
      if (priv->closed)
        {
          g_propagate_error (error, _morvek_sqlite_pool_closed_error ());
          break;
        }
      gint picked = priv->checkpoint_wanted ? -2 : _morvek_sqlite_pool_pick_reader_locked (self, TRUE, error);
      if (picked == -1)
        break;
      if (picked >= 0)
        {
          priv->readers[picked].in_sync_use = TRUE;
          priv->sync_users++;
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

static void morvek_sqlite_pool_close_later (MorvekSqlitePoolCloseData *close);

/* A synchronous call on reader @index, or on the writer for -1, has
 * ended. The last one to end while a close waits lets it go on. */
void
_morvek_sqlite_pool_sync_ended (MorvekSqlitePool *self, gint index)
{
  MorvekSqlitePoolPrivate *priv = self->priv;

  if (index >= 0)
    _morvek_sqlite_pool_read_ended (self, (guint) index, TRUE);
  else
    {
      MORVEK_SQLITE_HAND_OVER (&priv->writer_lock);
      g_rec_mutex_unlock (&priv->writer_lock);
    }
  _morvek_sqlite_mutex_lock (&priv->lock);
  if (index < 0)
    priv->writer_users--;
  priv->sync_users--;
  g_cond_broadcast (&priv->reader_freed);
  MorvekSqlitePoolCloseData *close = priv->sync_users == 0 ? g_steal_pointer (&priv->close_waiting) : NULL;
  _morvek_sqlite_mutex_unlock (&priv->lock);
  if (close != NULL)
    morvek_sqlite_pool_close_later (close);
}

/* Under the lock: SQLite's interrupt for every connection a synchronous
 * call is using. A statement that starts after it is not stopped by it,
 * so a close repeats it while it waits. */
static void
morvek_sqlite_pool_interrupt_users_locked (MorvekSqlitePool *self)
{
  MorvekSqlitePoolPrivate *priv = self->priv;

  for (guint i = 0; i < priv->n_readers; i++)
    if (priv->readers[i].in_sync_use)
      sqlite3_interrupt (_morvek_sqlite_database_get_handle (priv->readers[i].db));
  if (priv->writer_users > 0)
    sqlite3_interrupt (_morvek_sqlite_database_get_handle (priv->writer));
}

/* -------------------------------------------------------------- closing */

/* Under the lock: the start of a close, which no call is taken after;
 * FALSE when the pool was closed already. The reads held for a checkpoint
 * end with G_IO_ERROR_CLOSED in a later iteration. */
static gboolean
morvek_sqlite_pool_begin_close_locked (MorvekSqlitePool *self)
{
  MorvekSqlitePoolPrivate *priv = self->priv;

  if (priv->closed)
    return FALSE;
  priv->closed = TRUE;
  for (GTask *task; (task = static_cast<GTask *> (g_queue_pop_head (&priv->held))) != NULL; g_object_unref (task))
    _morvek_sqlite_pool_return_closed_later (task);
  g_cond_broadcast (&priv->reader_freed);
  return TRUE;
}

/* Under no lock: everything the pool opened, closed in a connection's
 * order (no new call is taken, held and queued calls end with
 * G_IO_ERROR_CLOSED in a later iteration, running ones are interrupted and
 * the workers joined), the readers before the writer. The synchronous
 * calls under way are interrupted and waited for first: no connection
 * closes under a call on another thread. */
static void
morvek_sqlite_pool_close_all (MorvekSqlitePool *self)
{
  MorvekSqlitePoolPrivate *priv = self->priv;

  _morvek_sqlite_mutex_lock (&priv->lock);
  if (!morvek_sqlite_pool_begin_close_locked (self))
    {
      _morvek_sqlite_mutex_unlock (&priv->lock);
      return;
    }
  guint own = _morvek_sqlite_pool_calls_on_this_thread (self);
  while (priv->sync_users > own)
    {
      morvek_sqlite_pool_interrupt_users_locked (self);
      MORVEK_SQLITE_HAND_OVER (&priv->lock);
      g_cond_wait_until (&priv->reader_freed, &priv->lock,
                         g_get_monotonic_time () + MORVEK_SQLITE_POOL_INTERRUPT_EVERY);
      MORVEK_SQLITE_TAKE_OVER (&priv->lock);
    }
  _morvek_sqlite_mutex_unlock (&priv->lock);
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

  ServiceLock locked (self);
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
  g_mutex_clear (&priv->service_lock);
  g_rec_mutex_clear (&priv->writer_lock);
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
  g_object_class_install_property (object_class, PROP_N_READERS,
                                   g_param_spec_uint ("n-readers", "n-readers", "n-readers", 0, G_MAXUINT, 0, flags));
}

static void
morvek_sqlite_pool_instance_init (GTypeInstance *instance, gpointer klass)
{
  MorvekSqlitePool *self = (MorvekSqlitePool *) instance;

  (void) klass;
  self->priv = (MorvekSqlitePoolPrivate *) G_STRUCT_MEMBER_P (self, MorvekSqlitePool_private_offset);
  g_mutex_init (&self->priv->lock);
  g_cond_init (&self->priv->reader_freed);
  g_rec_mutex_init (&self->priv->writer_lock);
  g_mutex_init (&self->priv->service_lock);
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

  GStatBuf file;
  if (g_stat (path, &file) != 0)
    {
      _morvek_sqlite_set_error (error, SQLITE_CANTOPEN, "'%s' is gone", path);
      sqlite3_close (service);
      return NULL;
    }

  MorvekSqlitePool *self = static_cast<MorvekSqlitePool *> (g_object_new (MORVEK_SQLITE_TYPE_POOL, NULL));
  MorvekSqlitePoolPrivate *priv = self->priv;
  priv->path = g_strdup (path);
  priv->file_dev = file.st_dev;
  priv->file_ino = file.st_ino;
  priv->service = service;
  priv->wal_limit_frames = (gint) (MORVEK_SQLITE_POOL_WAL_LIMIT / (page_size + 24));
  priv->n_readers = n_readers != 0 ? n_readers : MORVEK_SQLITE_POOL_DEFAULT_READERS;
  priv->readers = g_new0 (MorvekSqlitePoolReader, priv->n_readers);
  priv->kinds = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
  g_queue_init (&priv->held);
  priv->writer = static_cast<MorvekSqliteDatabase *> (g_steal_pointer (&writer));
  sqlite3_wal_hook (_morvek_sqlite_database_get_handle (priv->writer), _morvek_sqlite_pool_wal_hook, self);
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
 * joined. Synchronous calls under way on other threads are interrupted
 * too, and waited for: no connection closes under one. Every call of the
 * pool that the close stops, or that comes after its start, fails with
 * %G_IO_ERROR_CLOSED, "the pool is closed". A close from inside a call of
 * the pool (a read block's or a transaction's function) waits for the
 * others, not for the call it is made from. Closing a closed pool does
 * nothing.
 */
void
morvek_sqlite_pool_close (MorvekSqlitePool *self)
{
  g_return_if_fail (self != NULL);

  morvek_sqlite_pool_close_all (self);
  morvek_sqlite_pool_close_service (self);
}

struct _MorvekSqlitePoolCloseData {
  GTask *task;
  guint pending;
};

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

/* Asks each connection to close after the calls queued on it, when
 * @closing; returns @close's task once every connection has closed. */
static void
morvek_sqlite_pool_close_connections (MorvekSqlitePool *self, MorvekSqlitePoolCloseData *close, gboolean closing)
{
  MorvekSqlitePoolPrivate *priv = self->priv;

  /* One more than the connections, dropped last, so that no close that
   * completes at once returns the task before all have been asked. */
  close->pending = 1;
  if (closing)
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
  if (--close->pending == 0)
    {
      g_task_return_boolean (close->task, TRUE);
      g_object_unref (close->task);
      g_free (close);
    }
}

static gboolean
morvek_sqlite_pool_close_later_cb (gpointer data)
{
  auto *close = static_cast<MorvekSqlitePoolCloseData *> (data);
  MORVEK_SQLITE_TAKE_OVER (close);
  GMainContext *context = g_task_get_context (close->task);
  MorvekSqlitePool *self = MORVEK_SQLITE_POOL (g_task_get_source_object (close->task));

  /* The last synchronous call handed the connections over under the
   * lock. */
  _morvek_sqlite_mutex_lock (&self->priv->lock);
  _morvek_sqlite_mutex_unlock (&self->priv->lock);
  /* The connections' closes call back on the context of the pool's. */
  g_main_context_push_thread_default (context);
  morvek_sqlite_pool_close_connections (self, close, TRUE);
  g_main_context_pop_thread_default (context);
  return G_SOURCE_REMOVE;
}

/* The async close that waited for the synchronous calls goes on from its
 * own context. */
static void
morvek_sqlite_pool_close_later (MorvekSqlitePoolCloseData *close)
{
  /* From the attach on, @close is the context's thread's, which may free
   * it before this returns. */
  _morvek_sqlite_idle_on (g_task_get_context (close->task), G_PRIORITY_DEFAULT_IDLE, morvek_sqlite_pool_close_later_cb,
                          close, NULL, NULL);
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
 * before, and once the synchronous calls under way on other threads have
 * ended (they run to their end); reads held for a checkpoint end with
 * %G_IO_ERROR_CLOSED. Every call from the start of the close on fails
 * with %G_IO_ERROR_CLOSED, "the pool is closed". @callback runs on the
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
  GTask *task =
    _morvek_sqlite_pool_task_new (self, (gpointer) morvek_sqlite_pool_close_async, NULL, callback, user_data);
  MorvekSqlitePoolCloseData *close = g_new0 (MorvekSqlitePoolCloseData, 1);
  close->task = task;

  /* The connections close once no synchronous call uses them: at once,
   * or when the last of those calls ends. A close that finds the pool
   * closed has nothing to close. */
  _morvek_sqlite_mutex_lock (&priv->lock);
  gboolean closing = morvek_sqlite_pool_begin_close_locked (self);
  if (closing && priv->sync_users > 0)
    priv->close_waiting = g_steal_pointer (&close);
  _morvek_sqlite_mutex_unlock (&priv->lock);

  if (close != NULL)
    morvek_sqlite_pool_close_connections (self, close, closing);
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
      g_propagate_error (error, _morvek_sqlite_pool_closed_error ());
      return NULL;
    }
  return morvek_sqlite_pool_open_reader_connection (self, error);
}
