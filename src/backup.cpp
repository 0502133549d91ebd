/* backup.cpp: MorvekSqliteBackup, an online copy of a live connection's
 * main database through sqlite3_backup_*, stepped on the source's worker.
 *
 * A copy to a file is written to a temporary file beside it and renamed
 * over it only when complete, so a cancelled or failed copy leaves no file
 * behind. A copy into a connection is one transaction on it, rolled back
 * when the copy does not finish. */

#include "morvek-sqlite-database-private.h"
#include "morvek-sqlite-wait-private.h"
#include "morvek-sqlite-worker-private.h"

#include <errno.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

struct _MorvekSqliteBackupPrivate {
  MorvekSqliteDatabase *source;
  /* Exactly one of the two is set. */
  gchar *path;
  MorvekSqliteDatabase *destination;
  gint pages_per_step;
  /* Read and written on the thread that runs the backup only. */
  gint total_pages;
  gint remaining_pages;
  gboolean running;
};

/* A progress report on its way from the worker to the caller's context. */
struct MorvekSqliteBackupProgress {
  MorvekSqliteBackup *self;
  gint total_pages;
  gint remaining_pages;
};

/* A copy into a connection while it runs: SQLite's backup uses the
 * destination's handle until it is finished, so the destination's close
 * sets @stop and waits for the copy to leave what the close stops. */
struct MorvekSqliteBackupInto {
  MorvekSqliteDatabase *destination;
  gint stop;
  /* The copy's entry in what the destination's close stops. */
  MorvekSqliteCloseStop close_stop;
};

enum {
  PROP_0,
  PROP_TOTAL_PAGES,
  PROP_REMAINING_PAGES,
  N_PROPERTIES
};

static gpointer morvek_sqlite_backup_parent_class = NULL;
static gint MorvekSqliteBackup_private_offset;
static GParamSpec *morvek_sqlite_backup_properties[N_PROPERTIES];
static gsize morvek_sqlite_backup_type_id__once = 0;

/* The temporary files of the copies to files that run in this process. A
 * copy holds a lock (flock) on its file while it runs, which tells other
 * processes that it is alive; within the process the set tells it, since
 * a look at the lock would open the file, and closing any descriptor of a
 * file drops the process's POSIX locks on it, SQLite's own included. */
static GMutex morvek_sqlite_backup_temporaries_lock;
static GHashTable *morvek_sqlite_backup_temporaries = NULL;

/* The length of what mkstemp puts in place of XXXXXX. */
static const gsize MORVEK_SQLITE_BACKUP_TEMPORARY_SUFFIX = 6;

/* A busy or locked step is tried again after a pause growing by this much,
 * up to the longest pause, and at most this many times in a row: a writer
 * holds its lock for the length of one commit, and a queue of jobs waits
 * behind the worker meanwhile. */
static const gint MORVEK_SQLITE_BACKUP_PAUSE_STEP_MS = 10;
static const gint MORVEK_SQLITE_BACKUP_LONGEST_PAUSE_MS = 100;
static const gint MORVEK_SQLITE_BACKUP_BUSY_TRIES = 50;

/* Each restart caused by a write from another connection doubles the step;
 * after this many the rest is copied in one step, under one read
 * transaction, which a writer cannot restart. */
static const gint MORVEK_SQLITE_BACKUP_RESTARTS = 3;

namespace {

struct SqliteConnectionCloser {
  void operator() (sqlite3 *handle) const { sqlite3_close (handle); }
};

struct GFreeDeleter {
  void operator() (gchar *text) const { g_free (text); }
};

using OwnedConnection = std::unique_ptr<sqlite3, SqliteConnectionCloser>;
using OwnedString = std::unique_ptr<gchar, GFreeDeleter>;

} // namespace

/* The error for a failed call on @handle: its extended code when that
 * refines @rc, and its message. */
static void
morvek_sqlite_backup_report (sqlite3 *handle, int rc, GError **error)
{
  int ext = sqlite3_extended_errcode (handle);

  g_propagate_error (error, morvek_sqlite_sqlite_error ((ext & 0xff) == rc ? ext : rc, sqlite3_errmsg (handle)));
}

static gboolean
morvek_sqlite_backup_deliver_progress (gpointer data)
{
  auto *progress = static_cast<MorvekSqliteBackupProgress *> (data);

  MORVEK_SQLITE_TAKE_OVER (progress);
  MorvekSqliteBackupPrivate *priv = progress->self->priv;
  GObject *object = G_OBJECT (progress->self);

  g_object_freeze_notify (object);
  if (priv->total_pages != progress->total_pages)
    {
      priv->total_pages = progress->total_pages;
      g_object_notify_by_pspec (object, morvek_sqlite_backup_properties[PROP_TOTAL_PAGES]);
    }
  if (priv->remaining_pages != progress->remaining_pages)
    {
      priv->remaining_pages = progress->remaining_pages;
      g_object_notify_by_pspec (object, morvek_sqlite_backup_properties[PROP_REMAINING_PAGES]);
    }
  g_object_thaw_notify (object);
  return G_SOURCE_REMOVE;
}

static void
morvek_sqlite_backup_progress_free (gpointer data)
{
  auto *progress = static_cast<MorvekSqliteBackupProgress *> (data);

  g_object_unref (progress->self);
  g_free (progress);
}

/* Posts the figures of the last step to the caller's context. An idle
 * source at the task's priority, attached before the task returns, is
 * dispatched before the task's callback; unlike g_main_context_invoke it
 * never runs on the worker, whatever context the worker has. */
static void
morvek_sqlite_backup_post_progress (GTask *task, sqlite3_backup *backup)
{
  MorvekSqliteBackupProgress *progress = g_new (MorvekSqliteBackupProgress, 1);

  progress->self = MORVEK_SQLITE_BACKUP (g_object_ref (g_task_get_task_data (task)));
  progress->total_pages = sqlite3_backup_pagecount (backup);
  progress->remaining_pages = sqlite3_backup_remaining (backup);
  _morvek_sqlite_idle_on (g_task_get_context (task), g_task_get_priority (task), morvek_sqlite_backup_deliver_progress,
                          progress, morvek_sqlite_backup_progress_free, NULL);
}

/* How the waits for a lock in the step that just failed busy ended: the
 * busy handler of either connection may have been stopped, and an
 * interrupt of either counts before a stop. */
static MorvekSqliteWaitEnd
morvek_sqlite_backup_take_busy_end (MorvekSqliteBackupPrivate *priv)
{
  MorvekSqliteWaitEnd source_end = _morvek_sqlite_wait_take_busy_end (priv->source);
  MorvekSqliteWaitEnd destination_end =
    priv->destination != NULL ? _morvek_sqlite_wait_take_busy_end (priv->destination) : MORVEK_SQLITE_WAIT_TIMED_OUT;

  return MAX (source_end, destination_end);
}

/* Both connections of a backup, entered in the order SQLite enters them.
 * Each is handed over: other threads' calls on the source, or on the
 * destination, can keep the copy waiting for the call under way, never
 * for a run of them. */
class MorvekSqliteBackupLocks {
public:
  MorvekSqliteBackupLocks (sqlite3 *source, sqlite3 *destination) : source_ (source), destination_ (destination) {}

  bool waited () const { return source_.waited () || destination_.waited (); }

private:
  MorvekSqliteHandedOverLock source_;
  MorvekSqliteHandedOverLock destination_;
};

/* Runs one step of @backup over @pages pages. *@waited is how long calls
 * of other threads on either connection kept the step from starting,
 * *@stepped how long the step took then, in microseconds. */
static int
morvek_sqlite_backup_step_once (
  sqlite3_backup *backup, sqlite3 *source, sqlite3 *destination, gint pages, gint64 *waited, gint64 *stepped)
{
  gint64 start = g_get_monotonic_time ();
  MorvekSqliteBackupLocks locks (source, destination);
  gint64 entered = g_get_monotonic_time ();
  int rc = sqlite3_backup_step (backup, pages);

  *waited = locks.waited () ? entered - start : 0;
  *stepped = g_get_monotonic_time () - entered;
  return rc;
}

/* The pages of the step after one of @pages that waited @waited and took
 * @stepped microseconds: enough to copy for about as long as it waited.
 * A step waits for as long as the call of another thread it comes after:
 * a copy that took such a wait a step would take as many of those calls as
 * it has pages. */
static gint
morvek_sqlite_backup_grow (gint pages, gint64 waited, gint64 stepped)
{
  gint64 grown = pages * (1 + waited / MAX (stepped, 1));

  return grown > G_MAXINT ? -1 : (gint) grown;
}

/* Steps @backup to its end, or until *@stop is set (when @stop is not
 * NULL). Returns FALSE when it is to be abandoned, with @error set, or
 * with *@rc the code of a failed step (the destination's message about it
 * is complete once the backup is finished).
 *
 * A step runs no statement that the worker's progress handler could stop,
 * so a cancel, or a close of the source, is looked for between steps: it
 * ends the loop with SQLite's interrupt, which the job reports as the
 * cancel or close it is. A wait for a lock, in a step or between two,
 * ends at a cancel or a close too, and an interrupt of the source or the
 * destination connection ends it with SQLite's interrupt. */
static gboolean
morvek_sqlite_backup_step_all (GTask *task,
                               sqlite3_backup *backup,
                               sqlite3 *source,
                               sqlite3 *destination,
                               gint pages,
                               gint *stop,
                               int *rc,
                               GError **error)
{
  MorvekSqliteBackupPrivate *priv = MORVEK_SQLITE_BACKUP (g_task_get_task_data (task))->priv;
  gint interrupts = 0;
  gint busy = 0;
  gint restarts = 0;
  gint last_copied = 0;
  gint64 waited = 0;
  gint64 stepped = 0;

  for (;;)
    {
      if (_morvek_sqlite_job_check_cancelled (task, error))
        return FALSE;
      if (stop != NULL && g_atomic_int_get (stop))
        {
          g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_CLOSED, "the destination connection is closed");
          return FALSE;
        }

      *rc = morvek_sqlite_backup_step_once (backup, source, destination, pages, &waited, &stepped);
      if ((*rc & 0xff) == SQLITE_BUSY || (*rc & 0xff) == SQLITE_LOCKED)
        {
          MorvekSqliteWaitEnd end = morvek_sqlite_backup_take_busy_end (priv);
          if (busy == 0)
            interrupts = _morvek_sqlite_wait_interrupts (priv->source);
          if (end != MORVEK_SQLITE_WAIT_INTERRUPTED && ++busy >= MORVEK_SQLITE_BACKUP_BUSY_TRIES)
            {
              g_propagate_error (error, morvek_sqlite_sqlite_error (*rc, sqlite3_errstr (*rc)));
              return FALSE;
            }
          if (end != MORVEK_SQLITE_WAIT_INTERRUPTED)
            end = _morvek_sqlite_wait_pause (
              priv->source, interrupts, stop,
              MIN (busy * MORVEK_SQLITE_BACKUP_PAUSE_STEP_MS, MORVEK_SQLITE_BACKUP_LONGEST_PAUSE_MS));
          if (end == MORVEK_SQLITE_WAIT_INTERRUPTED)
            {
              g_propagate_error (error, morvek_sqlite_sqlite_error (SQLITE_INTERRUPT, sqlite3_errstr (SQLITE_INTERRUPT)));
              return FALSE;
            }
          continue;
        }
      if (*rc != SQLITE_OK && *rc != SQLITE_DONE)
        return FALSE;

      busy = 0;
      morvek_sqlite_backup_post_progress (task, backup);
      if (*rc == SQLITE_DONE)
        return TRUE;

      /* A copy that holds no more than this step's pages after an earlier
       * step began again: another connection wrote to the source. */
      gint copied = sqlite3_backup_pagecount (backup) - sqlite3_backup_remaining (backup);
      if (last_copied > 0 && copied <= pages)
        pages = ++restarts >= MORVEK_SQLITE_BACKUP_RESTARTS ? -1 : pages * 2;
      last_copied = copied;
      if (pages > 0)
        pages = morvek_sqlite_backup_grow (pages, waited, stepped);
    }
}

/* Copies @source's main database into @destination's; @stop as for
 * morvek_sqlite_backup_step_all(). */
static gboolean
morvek_sqlite_backup_copy (GTask *task, sqlite3 *source, sqlite3 *destination, gint pages, gint *stop, GError **error)
{
  sqlite3_backup *backup;
  {
    /* The destination's error is read before a call on another thread
     * can replace it, here and after the finish. */
    MorvekSqliteBackupLocks locks (source, destination);
    backup = sqlite3_backup_init (destination, "main", source, "main");
    if (backup == NULL)
      {
        morvek_sqlite_backup_report (destination, sqlite3_errcode (destination), error);
        return FALSE;
      }
  }

  int rc = SQLITE_OK;
  GError *local_error = NULL;
  gboolean done = morvek_sqlite_backup_step_all (task, backup, source, destination, pages, stop, &rc, &local_error);

  /* Finishing an unfinished backup rolls the destination back. */
  MorvekSqliteBackupLocks locks (source, destination);
  int finished = sqlite3_backup_finish (backup);
  if (local_error != NULL)
    g_propagate_error (error, local_error);
  else if (!done || finished != SQLITE_OK)
    morvek_sqlite_backup_report (destination, finished != SQLITE_OK ? finished : rc, error);
  return local_error == NULL && done && finished == SQLITE_OK;
}

static gboolean
morvek_sqlite_backup_set_io_error (GError **error, const gchar *what, const gchar *path, int saved_errno)
{
  g_set_error (error, G_IO_ERROR, g_io_error_from_errno (saved_errno), "%s %s: %s", what, path,
               g_strerror (saved_errno));
  return FALSE;
}

static void
morvek_sqlite_backup_remove_temporary (const gchar *temporary)
{
  OwnedString journal (g_strconcat (temporary, "-journal", NULL));

  g_unlink (journal.get ());
  g_unlink (temporary);
}

/* A database that crashed at @path left its journal or its write-ahead
 * log beside it, which whoever opens @path next plays back: into the copy,
 * over its pages. They go before the rename, so that a crash in between
 * leaves them gone with the database they belong to still in place. */
static gboolean
morvek_sqlite_backup_remove_leftovers (const gchar *path, GError **error)
{
  static const gchar *const suffixes[] = { "-journal", "-wal" };

  for (gsize k = 0; k < G_N_ELEMENTS (suffixes); k++)
    {
      OwnedString leftover (g_strconcat (path, suffixes[k], NULL));
      if (g_unlink (leftover.get ()) != 0 && errno != ENOENT)
        return morvek_sqlite_backup_set_io_error (error, "cannot remove the stale", leftover.get (), errno);
    }
  return TRUE;
}

/* Makes the rename into the directory of @path last through a crash, as
 * far as the file system allows: the copy itself is synced by SQLite's
 * commit. The copy is in place either way, so a failure here is not
 * reported. */
static void
morvek_sqlite_backup_sync_directory (const gchar *path)
{
  OwnedString directory (g_path_get_dirname (path));
  int fd = open (directory.get (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  if (fd >= 0)
    {
      fsync (fd);
      close (fd);
    }
}

static void
morvek_sqlite_backup_set_temporary_running (const gchar *temporary, gboolean running)
{
  _morvek_sqlite_mutex_lock (&morvek_sqlite_backup_temporaries_lock);
  if (morvek_sqlite_backup_temporaries == NULL)
    morvek_sqlite_backup_temporaries = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
  if (running)
    g_hash_table_add (morvek_sqlite_backup_temporaries, g_strdup (temporary));
  else
    g_hash_table_remove (morvek_sqlite_backup_temporaries, temporary);
  _morvek_sqlite_mutex_unlock (&morvek_sqlite_backup_temporaries_lock);
}

static gboolean
morvek_sqlite_backup_is_temporary_running (const gchar *temporary)
{
  _morvek_sqlite_mutex_lock (&morvek_sqlite_backup_temporaries_lock);
  gboolean running = morvek_sqlite_backup_temporaries != NULL
                     && g_hash_table_contains (morvek_sqlite_backup_temporaries, temporary);
  _morvek_sqlite_mutex_unlock (&morvek_sqlite_backup_temporaries_lock);
  return running;
}

/* Makes the temporary file from @temporary, a path ending in XXXXXX, and
 * takes its lock; returns the descriptor that holds it, or -1 with @error
 * set. Another process's look for dead copies may lock the new file
 * first, and remove it: then it is made again. */
static int
morvek_sqlite_backup_make_temporary (gchar *temporary, const gchar *path, GError **error)
{
  const gsize length = strlen (temporary);
  OwnedString pattern (g_strdup (temporary));

  for (;;)
    {
      /* The permissions a new database file gets from SQLite, not mkstemp's. */
      int fd = g_mkstemp_full (temporary, O_RDWR | O_CLOEXEC, 0644);
      if (fd < 0)
        {
          morvek_sqlite_backup_set_io_error (error, "cannot create a file beside", path, errno);
          return -1;
        }
      morvek_sqlite_backup_set_temporary_running (temporary, TRUE);

      /* Where the file system has no such locks, nobody takes one. */
      GStatBuf held, named;
      if (flock (fd, LOCK_EX) != 0
          || (fstat (fd, &held) == 0 && held.st_nlink > 0 && g_stat (temporary, &named) == 0
              && named.st_ino == held.st_ino && named.st_dev == held.st_dev))
        return fd;

      close (fd);
      morvek_sqlite_backup_set_temporary_running (temporary, FALSE);
      memcpy (temporary, pattern.get (), length);
    }
}

/* Ends what morvek_sqlite_backup_make_temporary() began, once SQLite has
 * closed the file: the lock goes with the descriptor. */
static void
morvek_sqlite_backup_release_temporary (int fd)
{
  close (fd);
}

/* Whether @name is one of the copy's temporary file names for @base
 * (@base.XXXXXX), or, with @suffix, one of theirs with @suffix added. */
static gboolean
morvek_sqlite_backup_is_temporary_name (const gchar *name, const gchar *base, const gchar *suffix)
{
  gsize base_length = strlen (base);
  gsize suffix_length = strlen (suffix);

  if (strlen (name) != base_length + 1 + MORVEK_SQLITE_BACKUP_TEMPORARY_SUFFIX + suffix_length
      || strncmp (name, base, base_length) != 0 || name[base_length] != '.'
      || strcmp (name + base_length + 1 + MORVEK_SQLITE_BACKUP_TEMPORARY_SUFFIX, suffix) != 0)
    return FALSE;
  for (gsize k = 0; k < MORVEK_SQLITE_BACKUP_TEMPORARY_SUFFIX; k++)
    if (!g_ascii_isalnum (name[base_length + 1 + k]))
      return FALSE;
  return TRUE;
}

/* Whether @fd, open at its start, holds what a copy writes: nothing yet,
 * a database, or pages of one without its first (a full cache writes out
 * pages before the commit writes the first). */
static gboolean
morvek_sqlite_backup_looks_like_copy (int fd)
{
  static const char header[] = "SQLite format 3";
  static const char nothing[sizeof header] = { 0 };
  char start[sizeof header];
  ssize_t n = read (fd, start, sizeof start);

  return n == 0
         || (n == (ssize_t) sizeof start
             && (memcmp (start, header, sizeof start) == 0 || memcmp (start, nothing, sizeof start) == 0));
}

/* Removes what copies to @path that ended without cleaning up (a process
 * killed meanwhile) left beside it: temporary files whose lock nobody
 * holds, with the journal of their unfinished transaction, and journals
 * whose file is gone. A copy that still runs, here or in another process,
 * keeps its lock; nothing else is touched. */
static void
morvek_sqlite_backup_remove_dead_copies (const gchar *path)
{
  OwnedString directory (g_path_get_dirname (path));
  OwnedString base (g_path_get_basename (path));
  GDir *listing = g_dir_open (directory.get (), 0, NULL);

  for (const gchar *name; listing != NULL && (name = g_dir_read_name (listing)) != NULL;)
    {
      gboolean is_journal = morvek_sqlite_backup_is_temporary_name (name, base.get (), "-journal");
      if (!is_journal && !morvek_sqlite_backup_is_temporary_name (name, base.get (), ""))
        continue;
      /* Spelled as the copy spells its own: @path, then what follows. */
      OwnedString full (g_strconcat (path, name + strlen (base.get ()), NULL));
      OwnedString journal (g_strconcat (full.get (), "-journal", NULL));

      if (is_journal)
        {
          /* A journal that outlived its database: a removal cut short. */
          OwnedString database (g_strndup (full.get (), strlen (full.get ()) - strlen ("-journal")));
          if (!g_file_test (database.get (), G_FILE_TEST_EXISTS))
            g_unlink (full.get ());
          continue;
        }
      /* A copy cut off holds a transaction on its file, whose journal
       * stays beside it; a file of the same name without one may be
       * anybody's (shop.db.backup). */
      if (morvek_sqlite_backup_is_temporary_running (full.get ())
          || !g_file_test (journal.get (), G_FILE_TEST_IS_REGULAR))
        continue;

      int fd = open (full.get (), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0)
        continue;
      if (flock (fd, LOCK_EX | LOCK_NB) == 0 && morvek_sqlite_backup_looks_like_copy (fd))
        {
          g_unlink (journal.get ());
          g_unlink (full.get ());
        }
      close (fd);
    }
  g_clear_pointer (&listing, g_dir_close);
}

/* Fails when @path is @source's own file, or a database that a connection
 * has open in WAL mode or is reading or writing now: renamed over, it
 * would lose its committed rows and fail its readers. A connection of
 * its own asks for an exclusive lock, which a holder of any lock on the
 * file denies, here or in another process (a WAL database is opened in
 * exclusive locking mode only once no other connection has it open). */
static gboolean
morvek_sqlite_backup_check_destination (sqlite3 *source, const gchar *path, GError **error)
{
  const char *source_path = sqlite3_db_filename (source, "main");
  GStatBuf ours, theirs;

  if (g_stat (path, &theirs) != 0)
    return TRUE;
  if (source_path != NULL && source_path[0] != '\0' && g_stat (source_path, &ours) == 0
      && ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "cannot replace %s: it is the source database", path);
      return FALSE;
    }

  sqlite3 *opened = NULL;
  int rc = sqlite3_open_v2 (path, &opened, SQLITE_OPEN_READWRITE, NULL);
  OwnedConnection probe (opened);
  if (rc == SQLITE_OK)
    rc = sqlite3_exec (probe.get (), "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; ROLLBACK", NULL, NULL, NULL);
  probe.reset ();
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_BUSY,
                   "cannot replace %s: the database there is in use by another connection", path);
      return FALSE;
    }
  return TRUE;
}

/* Copies into a new file beside @path and renames it over @path once the
 * copy is complete and closed. */
static gboolean
morvek_sqlite_backup_copy_to_file (
  GTask *task, sqlite3 *source, const gchar *path, gint pages, GError **error)
{
  morvek_sqlite_backup_remove_dead_copies (path);

  OwnedString temporary (g_strconcat (path, ".XXXXXX", NULL));
  int lock = morvek_sqlite_backup_make_temporary (temporary.get (), path, error);
  if (lock < 0)
    return FALSE;

  sqlite3 *opened = NULL;
  int rc = sqlite3_open_v2 (temporary.get (), &opened, SQLITE_OPEN_READWRITE, NULL);
  OwnedConnection destination (opened);
  gboolean copied = FALSE;

  if (rc != SQLITE_OK)
    morvek_sqlite_backup_report (destination.get (), rc, error);
  else
    {
      sqlite3_extended_result_codes (destination.get (), 1);
      copied = morvek_sqlite_backup_copy (task, source, destination.get (), pages, NULL, error);
    }

  rc = sqlite3_close (destination.release ());
  if (copied && rc != SQLITE_OK)
    {
      g_propagate_error (error, morvek_sqlite_sqlite_error (rc, sqlite3_errstr (rc)));
      copied = FALSE;
    }
  if (copied && !morvek_sqlite_backup_check_destination (source, path, error))
    copied = FALSE;
  if (copied && !morvek_sqlite_backup_remove_leftovers (path, error))
    copied = FALSE;
  /* The lock goes before the rename: closed after it, its descriptor
   * would drop the POSIX locks of a connection of this process that had
   * just opened @path. */
  morvek_sqlite_backup_release_temporary (lock);
  if (copied && g_rename (temporary.get (), path) != 0)
    copied = morvek_sqlite_backup_set_io_error (error, "cannot rename the copy to", path, errno);
  if (copied)
    morvek_sqlite_backup_sync_directory (path);
  else
    morvek_sqlite_backup_remove_temporary (temporary.get ());
  morvek_sqlite_backup_set_temporary_running (temporary.get (), FALSE);
  return copied;
}

/* The close of the destination asks the copy to stop, and waits for it
 * to leave: the copy runs on its source's worker, maybe waiting for the
 * destination's lock, which the wake ends. */
static gboolean
morvek_sqlite_backup_stop_into (gpointer data)
{
  auto *into = static_cast<MorvekSqliteBackupInto *> (data);

  g_atomic_int_set (&into->stop, TRUE);
  _morvek_sqlite_wait_wake ();
  return FALSE;
}

/* The handle of @into's destination, with @into entered in what its close
 * stops, or NULL when the destination is closed or closing. */
static sqlite3 *
morvek_sqlite_backup_enter (MorvekSqliteBackupInto *into)
{
  into->close_stop = { MORVEK_SQLITE_CLOSE_STAGE_FIRST, morvek_sqlite_backup_stop_into, into };
  _morvek_sqlite_database_lock_stops (into->destination);
  sqlite3 *handle = _morvek_sqlite_database_enter_stop (into->destination, &into->close_stop);
  _morvek_sqlite_database_unlock_stops (into->destination);
  return handle;
}

static void
morvek_sqlite_backup_leave (MorvekSqliteBackupInto *into)
{
  _morvek_sqlite_database_lock_stops (into->destination);
  _morvek_sqlite_database_leave_stop (into->destination, &into->close_stop);
  _morvek_sqlite_database_unlock_stops (into->destination);
}

/* Copies into @destination, which its close stops meanwhile. */
static gboolean
morvek_sqlite_backup_copy_into (
  GTask *task, sqlite3 *source, MorvekSqliteDatabase *destination, gint pages, GError **error)
{
  MorvekSqliteBackupInto into = { destination, FALSE, {} };
  sqlite3 *handle = morvek_sqlite_backup_enter (&into);

  if (handle == NULL)
    {
      g_propagate_error (error, morvek_sqlite_sqlite_error (SQLITE_MISUSE, "destination database is not open"));
      return FALSE;
    }
  gboolean copied;
  {
    /* SQLite leaves a copy's destination connection to the copy: a call
     * on it between two steps can end the transaction the copy writes
     * in, and the next step then reads freed pages. The mutex is held from
     * the first step to the finish, so that such a call waits for the end
     * of the copy, which a close of the destination still stops. */
    MorvekSqliteHandedOverLock destination_lock (handle);
    copied = morvek_sqlite_backup_copy (task, source, handle, pages, &into.stop, error);
  }
  morvek_sqlite_backup_leave (&into);
  return copied;
}

/* The job on the source's worker. */
static void
morvek_sqlite_backup_run (GTask *task, MorvekSqliteDatabase *db, sqlite3 *handle)
{
  MorvekSqliteBackupPrivate *priv = MORVEK_SQLITE_BACKUP (g_task_get_task_data (task))->priv;
  GError *error = NULL;
  gboolean copied;

  (void) db;
  if (priv->path != NULL)
    copied = morvek_sqlite_backup_copy_to_file (task, handle, priv->path, priv->pages_per_step, &error);
  else
    copied = morvek_sqlite_backup_copy_into (task, handle, priv->destination, priv->pages_per_step, &error);

  if (!copied)
    {
      _morvek_sqlite_worker_return_error (task, error);
      return;
    }
  MORVEK_SQLITE_HAND_OVER (task);
  g_task_return_boolean (task, TRUE);
}

/* The job's callback, on the caller's context: the backup may run again
 * from here on, its caller's own callback included. A job that never ran
 * (cancelled first, or the connection closed) comes here too. */
static void
morvek_sqlite_backup_ran (GObject *source, GAsyncResult *result, gpointer data)
{
  GTask *task = G_TASK (data);
  GError *error = NULL;

  (void) source;
  MORVEK_SQLITE_BACKUP (g_task_get_source_object (task))->priv->running = FALSE;
  MORVEK_SQLITE_TAKE_OVER (result);
  if (g_task_propagate_boolean (G_TASK (result), &error))
    g_task_return_boolean (task, TRUE);
  else
    g_task_return_error (task, error);
  g_object_unref (task);
}

static void
morvek_sqlite_backup_get_property (GObject *object, guint property_id, GValue *value, GParamSpec *pspec)
{
  MorvekSqliteBackup *self = MORVEK_SQLITE_BACKUP (object);

  switch (property_id)
    {
    case PROP_TOTAL_PAGES:
      g_value_set_int (value, morvek_sqlite_backup_get_total_pages (self));
      break;
    case PROP_REMAINING_PAGES:
      g_value_set_int (value, morvek_sqlite_backup_get_remaining_pages (self));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
morvek_sqlite_backup_finalize (GObject *object)
{
  MorvekSqliteBackupPrivate *priv = MORVEK_SQLITE_BACKUP (object)->priv;

  g_clear_object (&priv->destination);
  g_clear_pointer (&priv->path, g_free);
  g_clear_object (&priv->source);

  G_OBJECT_CLASS (morvek_sqlite_backup_parent_class)->finalize (object);
}

static void
morvek_sqlite_backup_class_init (gpointer klass, gpointer class_data)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  const GParamFlags flags = (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);

  (void) class_data;
  morvek_sqlite_backup_parent_class = g_type_class_peek_parent (klass);
  g_type_class_adjust_private_offset (klass, &MorvekSqliteBackup_private_offset);

  object_class->get_property = morvek_sqlite_backup_get_property;
  object_class->finalize = morvek_sqlite_backup_finalize;

  /**
   * MorvekSqliteBackup:total-pages:
   *
   * The pages of the source database at the last step; 0 before the first.
   * Notified on the context morvek_sqlite_backup_run_async() was called on.
   */
  morvek_sqlite_backup_properties[PROP_TOTAL_PAGES] =
    g_param_spec_int ("total-pages", "total-pages", "total-pages", 0, G_MAXINT, 0, flags);
  g_object_class_install_property (object_class, PROP_TOTAL_PAGES, morvek_sqlite_backup_properties[PROP_TOTAL_PAGES]);

  /**
   * MorvekSqliteBackup:remaining-pages:
   *
   * The pages still to copy after the last step; 0 before the first and at
   * the end. A write to the source through another connection makes the
   * copy start over, so the figure does not always fall. Notified on the
   * context morvek_sqlite_backup_run_async() was called on.
   */
  morvek_sqlite_backup_properties[PROP_REMAINING_PAGES] =
    g_param_spec_int ("remaining-pages", "remaining-pages", "remaining-pages", 0, G_MAXINT, 0, flags);
  g_object_class_install_property (object_class, PROP_REMAINING_PAGES,
                                   morvek_sqlite_backup_properties[PROP_REMAINING_PAGES]);
}

static void
morvek_sqlite_backup_instance_init (GTypeInstance *instance, gpointer klass)
{
  MorvekSqliteBackup *self = (MorvekSqliteBackup *) instance;

  (void) klass;
  self->priv = (MorvekSqliteBackupPrivate *) G_STRUCT_MEMBER_P (self, MorvekSqliteBackup_private_offset);
}

static GType
morvek_sqlite_backup_get_type_once (void)
{
  static const GTypeInfo info = {
    sizeof (MorvekSqliteBackupClass),
    NULL, /* base_init */
    NULL, /* base_finalize */
    morvek_sqlite_backup_class_init,
    NULL, /* class_finalize */
    NULL, /* class_data */
    sizeof (MorvekSqliteBackup),
    0, /* n_preallocs */
    morvek_sqlite_backup_instance_init,
    NULL, /* value_table */
  };
  GType type_id = g_type_register_static (G_TYPE_OBJECT, "MorvekSqliteBackup", &info, (GTypeFlags) 0);

  MorvekSqliteBackup_private_offset = g_type_add_instance_private (type_id, sizeof (MorvekSqliteBackupPrivate));
  return type_id;
}

/**
 * morvek_sqlite_backup_get_type:
 *
 * Registers #MorvekSqliteBackup on the first call.
 *
 * Returns: the #GType of #MorvekSqliteBackup
 */
GType
morvek_sqlite_backup_get_type (void)
{
  return morvek_sqlite_type_id_once (&morvek_sqlite_backup_type_id__once, morvek_sqlite_backup_get_type_once);
}

static MorvekSqliteBackup *
morvek_sqlite_backup_make (MorvekSqliteDatabase *source, gint pages_per_step)
{
  auto *self = static_cast<MorvekSqliteBackup *> (g_object_new (MORVEK_SQLITE_TYPE_BACKUP, NULL));

  self->priv->source = g_object_ref (source);
  self->priv->pages_per_step = pages_per_step;
  return self;
}

/**
 * morvek_sqlite_backup_new:
 * @source: the connection whose main database is copied
 * @path: the file to copy it to
 * @pages_per_step: how many pages each step copies, at least 1
 *
 * Prepares a copy of @source's main database to the file @path. The copy
 * is written to a new file in the directory of @path and, once complete,
 * renamed to @path, replacing any file there. A database there that a
 * connection has open in WAL mode, or is reading or writing at the time,
 * is left as it is and the copy fails with %G_IO_ERROR_BUSY (copy into
 * its connection with morvek_sqlite_backup_new_to_database() instead); so
 * does the source's own file, with %G_IO_ERROR_INVALID_ARGUMENT. A journal
 * or write-ahead log that a crash left beside @path goes with it, and so
 * do the temporary files (@path.XXXXXX and its journal) of earlier
 * copies to @path whose process ended in the middle of the copy (a copy
 * still running, here or in another process, keeps its own).
 *
 * ```c
 * static void
 * on_progress (MorvekSqliteBackup *backup, GParamSpec *pspec, gpointer user_data)
 * {
 *   gint total = morvek_sqlite_backup_get_total_pages (backup);
 *   gint done = total - morvek_sqlite_backup_get_remaining_pages (backup);
 *   g_print ("%d of %d pages\n", done, total);
 * }
 *
 * g_autoptr (MorvekSqliteBackup) backup = morvek_sqlite_backup_new (db, "shop-copy.db", 256);
 * g_signal_connect (backup, "notify::remaining-pages", G_CALLBACK (on_progress), NULL);
 * morvek_sqlite_backup_run_async (backup, cancellable, on_copied, NULL);
 * ```
 *
 * Returns: (transfer full): a new #MorvekSqliteBackup
 */
MorvekSqliteBackup *
morvek_sqlite_backup_new (MorvekSqliteDatabase *source, const gchar *path, gint pages_per_step)
{
  g_return_val_if_fail (source != NULL, NULL);
  g_return_val_if_fail (path != NULL, NULL);
  g_return_val_if_fail (pages_per_step > 0, NULL);

  MorvekSqliteBackup *self = morvek_sqlite_backup_make (source, pages_per_step);
  self->priv->path = g_strdup (path);
  return self;
}

/**
 * morvek_sqlite_backup_new_to_database:
 * @source: the connection whose main database is copied
 * @destination: the connection whose main database is replaced by the copy
 * @pages_per_step: how many pages each step copies, at least 1
 *
 * Prepares a copy of @source's main database into @destination's, as one
 * transaction on @destination: a copy that does not finish leaves it as it
 * was. @destination is the copy's while it runs: a call on it waits
 * until the copy ends. Closing it stops the copy, after the step under
 * way, with %G_IO_ERROR_CLOSED.
 *
 * Returns: (transfer full): a new #MorvekSqliteBackup
 */
MorvekSqliteBackup *
morvek_sqlite_backup_new_to_database (MorvekSqliteDatabase *source,
                                      MorvekSqliteDatabase *destination,
                                      gint pages_per_step)
{
  g_return_val_if_fail (source != NULL, NULL);
  g_return_val_if_fail (destination != NULL, NULL);
  g_return_val_if_fail (pages_per_step > 0, NULL);

  MorvekSqliteBackup *self = morvek_sqlite_backup_make (source, pages_per_step);
  self->priv->destination = g_object_ref (destination);
  return self;
}

/**
 * morvek_sqlite_backup_run_async:
 * @self: a #MorvekSqliteBackup
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the copy is complete or abandoned
 * @user_data: data for @callback
 *
 * Copies the database in steps on the source connection's worker, in order
 * with the connection's other asynchronous work; after each step
 * #MorvekSqliteBackup:total-pages and #MorvekSqliteBackup:remaining-pages
 * are updated and notified on the thread-default main context of the
 * caller, before @callback runs there.
 *
 * A step that finds a database busy or locked is tried again after a short
 * pause, a bounded number of times. A cancel or a close ends such a pause,
 * and a wait for a lock inside a step, at once; so does
 * morvek_sqlite_database_interrupt() of the source or the destination
 * connection, with SQLite's 9 (`SQLITE_INTERRUPT`). Writes to the source through the
 * source connection itself go into the copy as it runs; a write through any
 * other connection makes SQLite start the copy over, and after a few such
 * restarts the rest is copied in one step. Either way the copy is the
 * source as it was at one moment. A step that has to wait for another
 * thread's call on the source connection is followed by a larger one,
 * which copies for about as long as that wait lasted, so that a thread
 * keeping the connection busy cannot hold the copy back for long.
 *
 * Cancelling stops the copy before its next step with
 * %G_IO_ERROR_CANCELLED. Closing the source with
 * morvek_sqlite_database_close() stops it the same way, with
 * %G_IO_ERROR_CLOSED (a step under way, such as the one step after
 * restarts, runs to its end first); morvek_sqlite_database_close_async()
 * waits for the copy to end. A backup runs once at a time: a second run
 * while one is going fails with %G_IO_ERROR_PENDING.
 */
void
morvek_sqlite_backup_run_async (MorvekSqliteBackup *self,
                                GCancellable *cancellable,
                                GAsyncReadyCallback callback,
                                gpointer user_data)
{
  g_return_if_fail (self != NULL);

  GTask *task = g_task_new (self, cancellable, callback, user_data);
  g_task_set_source_tag (task, (gpointer) morvek_sqlite_backup_run_async);

  if (self->priv->running)
    {
      g_task_return_new_error (task, G_IO_ERROR, G_IO_ERROR_PENDING, "the backup is already running");
      g_object_unref (task);
      return;
    }
  if (_morvek_sqlite_database_get_handle (self->priv->source) == NULL)
    {
      g_task_return_new_error (task, G_IO_ERROR, G_IO_ERROR_CLOSED, "the source connection is closed");
      g_object_unref (task);
      return;
    }

  /* The job's own task hands its result on to @task; it owns @task until
   * then. It borrows the backup, which @task holds: the worker may drop
   * the job's task last, and the backup and its destination are then
   * still dropped on the caller's thread. */
  self->priv->running = TRUE;
  GTask *job = g_task_new (NULL, cancellable, morvek_sqlite_backup_ran, task);
  g_task_set_source_tag (job, (gpointer) morvek_sqlite_backup_run);
  g_task_set_task_data (job, self, NULL);
  _morvek_sqlite_database_queue_job (self->priv->source, job, morvek_sqlite_backup_run);
  g_object_unref (job);
}

/**
 * morvek_sqlite_backup_run_finish:
 * @self: a #MorvekSqliteBackup
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes morvek_sqlite_backup_run_async().
 *
 * Returns: %TRUE when the copy is complete, %FALSE with @error set when it
 *   was abandoned (no file is left at a path that did not have one, and a
 *   destination connection is left as it was)
 */
gboolean
morvek_sqlite_backup_run_finish (MorvekSqliteBackup *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);
  g_return_val_if_fail (g_task_is_valid (result, self), FALSE);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == (gpointer) morvek_sqlite_backup_run_async, FALSE);

  return g_task_propagate_boolean (G_TASK (result), error);
}

/**
 * morvek_sqlite_backup_get_total_pages:
 * @self: a #MorvekSqliteBackup
 *
 * Gives #MorvekSqliteBackup:total-pages.
 *
 * Returns: the pages of the source at the last step, 0 before the first
 */
gint
morvek_sqlite_backup_get_total_pages (MorvekSqliteBackup *self)
{
  g_return_val_if_fail (self != NULL, 0);

  return self->priv->total_pages;
}

/**
 * morvek_sqlite_backup_get_remaining_pages:
 * @self: a #MorvekSqliteBackup
 *
 * Gives #MorvekSqliteBackup:remaining-pages.
 *
 * Returns: the pages still to copy after the last step, 0 before the first
 */
gint
morvek_sqlite_backup_get_remaining_pages (MorvekSqliteBackup *self)
{
  g_return_val_if_fail (self != NULL, 0);

  return self->priv->remaining_pages;
}
