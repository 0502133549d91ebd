/* change-files.cpp: the database files that change monitors watch, and
 * how they hear the commits of other processes.
 *
 * A private read-only connection per watched file (its sentinel) reads
 * `PRAGMA data_version`, which changes with every commit of another
 * connection. Each in-process commit reads it just before and just after
 * its own commit (change-hooks.cpp), so a change the monitors did not hear
 * of is a commit they cannot name: they report it with %NULL tables.
 * Monitors read it when a file monitor sees the database or its -wal
 * change, a few times more after each such event, and on a bounded poll:
 * often where no file monitor works, rarely where one does, against
 * events it never gets (a network file system written from elsewhere). */

#include "morvek-sqlite-change-registry-private.h"

static GMutex morvek_sqlite_changes_registry_lock;
/* Key → MorvekSqliteChangeFile. */
static GHashTable *morvek_sqlite_changes_files = NULL;

/* Where no file monitor works, foreign commits are polled for this often;
 * where one does, this much more rarely, against events it may miss. */
static const guint MORVEK_SQLITE_CHANGE_POLL_MS = 100;
static const guint MORVEK_SQLITE_CHANGE_SAFETY_POLL_MS = 2000;
/* A file monitor sees a commit's write before SQLite has made the commit
 * visible: after each event the version is read again this much later. */
static const guint MORVEK_SQLITE_CHANGE_RECHECK_MS[] = { 2, 10, 50, 200 };
/* The file monitors' own coalescing of changes to one file. */
static const gint MORVEK_SQLITE_CHANGE_FILE_RATE_MS = 20;

/* ------------------------------------------------------------ registry */

void
_morvek_sqlite_changes_lock (void)
{
  _morvek_sqlite_mutex_lock (&morvek_sqlite_changes_registry_lock);
}

void
_morvek_sqlite_changes_unlock (void)
{
  _morvek_sqlite_mutex_unlock (&morvek_sqlite_changes_registry_lock);
}

gchar *
_morvek_sqlite_changes_key (sqlite3 *handle, const gchar *schema)
{
  const char *path = sqlite3_db_filename (handle, schema);
  if (path == NULL || path[0] == '\0')
    return g_strdup_printf ("\001%p:%s", (void *) handle, schema);
  return g_strdup (path);
}

static gboolean
morvek_sqlite_changes_key_is_file (const gchar *key)
{
  return key[0] != '\001';
}

MorvekSqliteChangeFile *
_morvek_sqlite_change_file_lookup (const gchar *key)
{
  if (morvek_sqlite_changes_files == NULL)
    return NULL;
  return (MorvekSqliteChangeFile *) g_hash_table_lookup (morvek_sqlite_changes_files, key);
}

gint64
_morvek_sqlite_change_file_read_version (MorvekSqliteChangeFile *file)
{
  if (file->data_version == NULL)
    return -1;
  gint64 version = -1;
  int rc = sqlite3_step (file->data_version);
  if (rc == SQLITE_ROW)
    version = sqlite3_column_int64 (file->data_version, 0);
  sqlite3_reset (file->data_version);
  return version;
}

/* Under the registry lock: opens the file's sentinel if it has none. */
static void
morvek_sqlite_change_file_open_sentinel (MorvekSqliteChangeFile *file)
{
  if (file->sentinel != NULL || file->path == NULL)
    return;

  sqlite3 *sentinel = NULL;
  int rc = sqlite3_open_v2 (file->path, &sentinel, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, NULL);
  if (rc == SQLITE_OK)
    rc = sqlite3_prepare_v2 (sentinel, "PRAGMA data_version", -1, &file->data_version, NULL);
  if (rc != SQLITE_OK)
    {
      sqlite3_close (sentinel);
      return;
    }
  file->sentinel = sentinel;
  file->known_version = _morvek_sqlite_change_file_read_version (file);
}

MorvekSqliteChangeFile *
_morvek_sqlite_change_file_ref_key (const gchar *key)
{
  if (morvek_sqlite_changes_files == NULL)
    morvek_sqlite_changes_files = g_hash_table_new (g_str_hash, g_str_equal);
  MorvekSqliteChangeFile *file = (MorvekSqliteChangeFile *) g_hash_table_lookup (morvek_sqlite_changes_files, key);
  if (file == NULL)
    {
      file = g_new0 (MorvekSqliteChangeFile, 1);
      file->key = g_strdup (key);
      file->path = morvek_sqlite_changes_key_is_file (key) ? g_strdup (key) : NULL;
      file->known_version = -1;
      g_hash_table_insert (morvek_sqlite_changes_files, file->key, file);
    }
  morvek_sqlite_change_file_open_sentinel (file);
  file->refs++;
  return file;
}

void
_morvek_sqlite_change_file_unref (MorvekSqliteChangeFile *file)
{
  if (--file->refs > 0)
    return;
  g_hash_table_remove (morvek_sqlite_changes_files, file->key);
  g_clear_pointer (&file->data_version, sqlite3_finalize);
  g_clear_pointer (&file->sentinel, sqlite3_close);
  g_free (file->path);
  g_free (file->key);
  g_free (file);
}

void
_morvek_sqlite_change_file_check_foreign (MorvekSqliteChangeFile *file)
{
  gint64 version = _morvek_sqlite_change_file_read_version (file);
  if (version < 0)
    return;
  if (version != file->known_version)
    {
      file->known_version = version;
      _morvek_sqlite_change_file_post (file, NULL);
    }
}

void
_morvek_sqlite_change_files_close (MorvekSqliteDatabase *db)
{
  if (morvek_sqlite_changes_files == NULL)
    return;

  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, morvek_sqlite_changes_files);
  while (g_hash_table_iter_next (&iter, NULL, &value))
    for (GList *node = ((MorvekSqliteChangeFile *) value)->monitors; node != NULL; node = node->next)
      {
        MorvekSqliteChangeShared *shared = (MorvekSqliteChangeShared *) node->data;
        if (shared->db != db)
          continue;
        _morvek_sqlite_mutex_lock (&shared->lock);
        shared->closed = TRUE;
        _morvek_sqlite_change_shared_schedule (shared);
        _morvek_sqlite_mutex_unlock (&shared->lock);
      }
}

/* --------------------------------------------------------------- watch */

static void
morvek_sqlite_change_watch_check (MorvekSqliteChangeWatch *watch)
{
  _morvek_sqlite_changes_lock ();
  _morvek_sqlite_change_file_check_foreign (watch->file);
  _morvek_sqlite_changes_unlock ();
}

static void morvek_sqlite_change_watch_schedule_recheck (MorvekSqliteChangeWatch *watch, gboolean restart);

static gboolean
morvek_sqlite_change_watch_recheck (gpointer data)
{
  MorvekSqliteChangeWatch *watch = (MorvekSqliteChangeWatch *) data;

  g_clear_pointer (&watch->recheck_source, g_source_unref);
  morvek_sqlite_change_watch_check (watch);
  watch->recheck_stage++;
  morvek_sqlite_change_watch_schedule_recheck (watch, FALSE);
  return G_SOURCE_REMOVE;
}

/* The next of the reads after a file event; @restart: a new event. */
static void
morvek_sqlite_change_watch_schedule_recheck (MorvekSqliteChangeWatch *watch, gboolean restart)
{
  if (restart)
    {
      watch->recheck_stage = 0;
      morvek_sqlite_change_source_clear (&watch->recheck_source);
    }
  if (watch->recheck_source != NULL || watch->recheck_stage >= G_N_ELEMENTS (MORVEK_SQLITE_CHANGE_RECHECK_MS))
    return;
  watch->recheck_source = g_timeout_source_new (MORVEK_SQLITE_CHANGE_RECHECK_MS[watch->recheck_stage]);
  g_source_set_callback (watch->recheck_source, morvek_sqlite_change_watch_recheck, watch, NULL);
  g_source_attach (watch->recheck_source, watch->context);
}

static void
morvek_sqlite_change_watch_file_changed (
  GFileMonitor *file_monitor, GFile *file, GFile *other_file, GFileMonitorEvent event, gpointer user_data)
{
  MorvekSqliteChangeWatch *watch = (MorvekSqliteChangeWatch *) user_data;
  (void) file;
  (void) other_file;

  /* The database file itself deleted, moved or replaced: its sentinel
   * still reads the old file, and tells nothing any more. */
  if (file_monitor == watch->file_monitors[0] && event != G_FILE_MONITOR_EVENT_CHANGED
      && event != G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT && event != G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED)
    {
      _morvek_sqlite_changes_lock ();
      _morvek_sqlite_change_file_post (watch->file, NULL);
      _morvek_sqlite_changes_unlock ();
      return;
    }
  morvek_sqlite_change_watch_check (watch);
  morvek_sqlite_change_watch_schedule_recheck (watch, TRUE);
}

static gboolean
morvek_sqlite_change_watch_poll (gpointer data)
{
  morvek_sqlite_change_watch_check ((MorvekSqliteChangeWatch *) data);
  return G_SOURCE_CONTINUE;
}

void
_morvek_sqlite_change_watch_start (MorvekSqliteChangeWatch *watch, MorvekSqliteChangeFile *file, GMainContext *context)
{
  watch->file = file;
  watch->context = context;
  if (file->path == NULL)
    return;

  gboolean watched = TRUE;
  for (guint i = 0; i < G_N_ELEMENTS (watch->file_monitors); i++)
    {
      g_autofree gchar *path = i == 0 ? g_strdup (file->path) : g_strconcat (file->path, "-wal", NULL);
      g_autoptr (GFile) gfile = g_file_new_for_path (path);
      watch->file_monitors[i] = g_file_monitor_file (gfile, G_FILE_MONITOR_WATCH_MOVES, NULL, NULL);
      if (watch->file_monitors[i] == NULL)
        {
          watched = FALSE;
          continue;
        }
      g_file_monitor_set_rate_limit (watch->file_monitors[i], MORVEK_SQLITE_CHANGE_FILE_RATE_MS);
      g_signal_connect (watch->file_monitors[i], "changed", G_CALLBACK (morvek_sqlite_change_watch_file_changed),
                        watch);
    }

  watch->poll_source =
    g_timeout_source_new (watched ? MORVEK_SQLITE_CHANGE_SAFETY_POLL_MS : MORVEK_SQLITE_CHANGE_POLL_MS);
  g_source_set_callback (watch->poll_source, morvek_sqlite_change_watch_poll, watch, NULL);
  g_source_attach (watch->poll_source, context);
}

void
_morvek_sqlite_change_watch_stop (MorvekSqliteChangeWatch *watch)
{
  for (guint i = 0; i < G_N_ELEMENTS (watch->file_monitors); i++)
    if (watch->file_monitors[i] != NULL)
      {
        g_signal_handlers_disconnect_by_data (watch->file_monitors[i], watch);
        g_file_monitor_cancel (watch->file_monitors[i]);
        g_clear_object (&watch->file_monitors[i]);
      }
  morvek_sqlite_change_source_clear (&watch->poll_source);
  morvek_sqlite_change_source_clear (&watch->recheck_source);
}
