/* pool-wal.cpp: what keeps the pool's WAL small: a checkpoint from the
 * writer's WAL hook, on the pool's service connection, once a commit has
 * grown the WAL past the pool's limit; beside the reads, and with new
 * reads held only when a read under way is in the truncation's way. */

#include "morvek-sqlite-pool-private.h"

/* The same as SQLite's own automatic checkpoint, which the pool's WAL hook
 * replaces. */
#define MORVEK_SQLITE_POOL_AUTOCHECKPOINT_FRAMES 1000
/* Passes of PASSIVE checkpoint, a millisecond apart, before the reads
 * are held for the rest. */
#define MORVEK_SQLITE_POOL_CHECKPOINT_PASSES 4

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

/* The reads under way on the readers, synchronous and queued; under the
 * pool's lock. */
static guint
morvek_sqlite_pool_reads_locked (MorvekSqlitePoolPrivate *priv)
{
  guint reads = 0;

  for (guint i = 0; i < priv->n_readers; i++)
    reads += priv->readers[i].queued + (priv->readers[i].in_sync_use ? 1 : 0);
  return reads;
}

/* Runs on the writer's thread after each commit. SQLite's automatic
 * checkpoint is what a WAL hook replaces, so it is done here as SQLite
 * does it. A WAL past the limit is checkpointed here, while the writer
 * waits in its hook and so is in no checkpoint's way: beside the reads
 * first; when a read is still in the way of the truncation, new reads are
 * held, the reads under way are waited for (at most a second: a read
 * block that waits for the writer itself must not stall for good), the
 * checkpoint truncates the WAL and the held reads go. */
int
_morvek_sqlite_pool_wal_hook (void *data, sqlite3 *handle, const char *db_name, int n_frames)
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
  while (morvek_sqlite_pool_reads_locked (priv) > 0 && !priv->closed)
    {
      MORVEK_SQLITE_HAND_OVER (&priv->lock);
      gboolean woken = g_cond_wait_until (&priv->reader_freed, &priv->lock, deadline);
      MORVEK_SQLITE_TAKE_OVER (&priv->lock);
      if (!woken)
        break;
    }
  if (morvek_sqlite_pool_reads_locked (priv) == 0 && !priv->closed)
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
    _morvek_sqlite_pool_dispatch_read (self, task);
  return SQLITE_OK;
}
