/* change-monitor.cpp: MorvekSqliteChangeMonitor, and what every connection
 * of the process reports to the monitors of the files it writes.
 *
 * In-process writes. Each connection the library opens carries an
 * authorizer, a trace callback and commit and rollback hooks. When a
 * statement that writes starts to run, the trace callback learns its write
 * set: the tables its program changes, triggers and foreign-key actions
 * included, as the authorizer reports them while SQLite compiles the
 * statement's text once more (once per statement and schema). The tables
 * gather per transaction; the commit hook marks the transaction as
 * committing, and the end of the statement that committed (the trace's
 * profile event, which comes after SQLite's commit is on disk) hands them
 * to the monitors of each database file written. A rollback drops them.
 *
 * Foreign commits. A private read-only connection per watched file (its
 * sentinel) reads `PRAGMA data_version`, which changes with every commit
 * of another connection. Each in-process commit reads it just before and
 * just after its own commit, so a change the monitors did not hear of is a
 * commit they cannot name: they report it with %NULL tables. Monitors
 * read it when a file monitor sees the database or its -wal change, and
 * on a bounded poll.
 *
 * One process-wide mutex guards the registry of connections and files,
 * each file's sentinel and the monitors' lists; a monitor's own mutex
 * guards what waits for its context. Order: registry, then monitor. */

#include "morvek-sqlite-changes-private.h"
#include "morvek-sqlite-database-private.h"

#include <string.h>

/* --------------------------------------------------------------- shared */

typedef struct _MorvekSqliteChangeFile MorvekSqliteChangeFile;

/* What a monitor shares with the writers' threads; the object itself is
 * only touched on its own context. Reference-counted apart from it so that
 * a writer never touches a GObject. */
typedef struct {
  gint refs;
  GMutex lock;
  GMainContext *context;
  /* Borrowed identity of the connection the monitor was made for. */
  MorvekSqliteDatabase *db;
  /* On the monitor's context only; NULL once cancelled. */
  MorvekSqliteChangeMonitor *owner;
  /* Under @lock. */
  GHashTable *pending;
  gboolean pending_unknown;
  gboolean scheduled;
  gboolean closed;
} MorvekSqliteChangeShared;

/* One database file (or one in-memory database of one connection), for as
 * long as a connection has it open or a monitor watches it. */
struct _MorvekSqliteChangeFile {
  gint refs;
  gchar *key;
  gchar *path;
  GList *monitors;
  sqlite3 *sentinel;
  sqlite3_stmt *data_version;
  gint64 known_version;
};

/* What a connection learnt of one statement: its SQL, as which compile,
 * and the "schema\037table" entries it writes. */
typedef struct {
  const gchar *sql;
  int reprepares;
  int runs;
  guint generation;
  guint64 merged_transaction;
  GPtrArray *entries;
} MorvekSqliteWriteSet;

/* What one connection has written in its open transaction. Touched only
 * from its hooks and under its mutex. */
typedef struct {
  sqlite3 *handle;
  MorvekSqliteDatabase *db;
  /* Statement → MorvekSqliteWriteSet. */
  GHashTable *write_sets;
  /* "schema\037table", or "schema\037" when the tables cannot be told. */
  GHashTable *dirty;
  guint64 transaction;
  gboolean committing;
  /* The write statement running, and, after a rollback it made, its
   * tables: SQLite runs a statement again after a schema change rolled
   * its first attempt back, without tracing it again. Both last until
   * the next statement starts. */
  MorvekSqliteWriteSet *running;
  GPtrArray *carried;
  /* Whether the last statement started while some monitor existed. */
  gboolean watching;
  /* While the authorizer collects: into @collect, reads or writes. */
  GPtrArray *collect;
  gboolean collect_reads;
  gboolean collect_failed;
} MorvekSqliteChangeConnection;

struct _MorvekSqliteChangeMonitorPrivate {
  MorvekSqliteDatabase *db;
  MorvekSqliteChangeShared *shared;
  MorvekSqliteChangeFile *file;
  gchar **tables;
  GFileMonitor *file_monitors[2];
  GSource *poll_source;
  GSource *recheck_source;
  guint recheck_stage;
  GSource *rate_source;
  gint rate_limit;
  gint64 last_emission;
  gboolean cancelled;
  gboolean stopped_by_close;
};

enum {
  PROP_0,
  PROP_CANCELLED,
  PROP_RATE_LIMIT,
  N_PROPS,
};

enum {
  SIGNAL_CHANGED,
  N_SIGNALS,
};

static gpointer morvek_sqlite_change_monitor_parent_class = NULL;
static gint MorvekSqliteChangeMonitor_private_offset;
static GParamSpec *morvek_sqlite_change_monitor_properties[N_PROPS];
static guint morvek_sqlite_change_monitor_signals[N_SIGNALS];
static gsize morvek_sqlite_change_monitor_type_id__once = 0;

static GMutex morvek_sqlite_changes_lock;
/* Key → MorvekSqliteChangeFile. */
static GHashTable *morvek_sqlite_changes_files = NULL;
/* sqlite3 * → MorvekSqliteChangeConnection. */
static GHashTable *morvek_sqlite_changes_connections = NULL;
/* Bumped by every schema change a connection commits: the write sets
 * learnt before it may miss a trigger or a foreign key made since. */
static guint morvek_sqlite_changes_generation = 1;
/* Monitors alive in the process: with none, statements learn nothing. */
static gint morvek_sqlite_changes_n_monitors = 0;

/* Where no file monitor works, foreign commits are polled for this often;
 * where one does, this much more rarely, against events it may miss. */
static const guint MORVEK_SQLITE_CHANGE_POLL_MS = 100;
static const guint MORVEK_SQLITE_CHANGE_SAFETY_POLL_MS = 2000;
/* A file monitor sees a commit's write before SQLite has made the commit
 * visible: after each event the version is read again this much later. */
static const guint MORVEK_SQLITE_CHANGE_RECHECK_MS[] = { 2, 10, 50, 200 };
/* The file monitors' own coalescing of changes to one file. */
static const gint MORVEK_SQLITE_CHANGE_FILE_RATE_MS = 20;

static const gchar MORVEK_SQLITE_CHANGE_SEPARATOR = '\037';

static const guint MORVEK_SQLITE_CHANGE_MAX_WRITE_SETS = 512;

/* ---------------------------------------------------- registry helpers */

static void
morvek_sqlite_changes_ensure_tables (void)
{
  if (morvek_sqlite_changes_files == NULL)
    {
      morvek_sqlite_changes_files = g_hash_table_new (g_str_hash, g_str_equal);
      morvek_sqlite_changes_connections = g_hash_table_new (g_direct_hash, g_direct_equal);
    }
}

/* The registry key of the database @schema of @handle: its file's path,
 * or, for an in-memory or temporary database, one of its own. */
static gchar *
morvek_sqlite_changes_key (sqlite3 *handle, const gchar *schema)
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

/* Under the registry lock. The file of @key, with a reference for the
 * caller, made when missing. */
static MorvekSqliteChangeFile *
morvek_sqlite_change_file_ref_key (const gchar *key)
{
  morvek_sqlite_changes_ensure_tables ();
  MorvekSqliteChangeFile *file = (MorvekSqliteChangeFile *) g_hash_table_lookup (morvek_sqlite_changes_files, key);
  if (file == NULL)
    {
      file = g_new0 (MorvekSqliteChangeFile, 1);
      file->key = g_strdup (key);
      file->path = morvek_sqlite_changes_key_is_file (key) ? g_strdup (key) : NULL;
      file->known_version = -1;
      g_hash_table_insert (morvek_sqlite_changes_files, file->key, file);
    }
  file->refs++;
  return file;
}

/* Under the registry lock. */
static void
morvek_sqlite_change_file_unref (MorvekSqliteChangeFile *file)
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

/* Under the registry lock. The sentinel's data version, or -1 when it
 * cannot be read now (no sentinel, or a lock in the way). */
static gint64
morvek_sqlite_change_file_read_version (MorvekSqliteChangeFile *file)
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
  file->known_version = morvek_sqlite_change_file_read_version (file);
}

/* ----------------------------------------------------- posting changes */

static MorvekSqliteChangeShared *
morvek_sqlite_change_shared_ref (MorvekSqliteChangeShared *shared)
{
  g_atomic_int_inc (&shared->refs);
  return shared;
}

static void
morvek_sqlite_change_shared_unref (gpointer data)
{
  MorvekSqliteChangeShared *shared = (MorvekSqliteChangeShared *) data;
  if (!g_atomic_int_dec_and_test (&shared->refs))
    return;
  g_hash_table_unref (shared->pending);
  g_main_context_unref (shared->context);
  g_mutex_clear (&shared->lock);
  g_free (shared);
}

static gboolean morvek_sqlite_change_monitor_dispatch (gpointer data);

/* Under @shared's lock: makes sure a dispatch is on its way. */
static void
morvek_sqlite_change_shared_schedule (MorvekSqliteChangeShared *shared)
{
  if (shared->scheduled)
    return;
  shared->scheduled = TRUE;
  GSource *source = g_idle_source_new ();
  g_source_set_priority (source, G_PRIORITY_DEFAULT);
  g_source_set_callback (source, morvek_sqlite_change_monitor_dispatch, morvek_sqlite_change_shared_ref (shared),
                         morvek_sqlite_change_shared_unref);
  g_source_set_static_name (source, "[morvek-sqlite] change monitor");
  g_source_attach (source, shared->context);
  g_source_unref (source);
}

/* Tells every monitor of @file that @table changed; %NULL: tables it
 * cannot tell. Under the registry lock. */
static void
morvek_sqlite_change_file_post (MorvekSqliteChangeFile *file, const gchar *table)
{
  for (GList *node = file->monitors; node != NULL; node = node->next)
    {
      MorvekSqliteChangeShared *shared = (MorvekSqliteChangeShared *) node->data;
      _morvek_sqlite_mutex_lock (&shared->lock);
      if (!shared->closed)
        {
          if (table == NULL)
            shared->pending_unknown = TRUE;
          else
            g_hash_table_add (shared->pending, g_strdup (table));
          morvek_sqlite_change_shared_schedule (shared);
        }
      _morvek_sqlite_mutex_unlock (&shared->lock);
    }
}

/* Under the registry lock: a change of the sentinel's version that no
 * in-process commit explains is a foreign commit. */
static void
morvek_sqlite_change_file_check_foreign (MorvekSqliteChangeFile *file)
{
  gint64 version = morvek_sqlite_change_file_read_version (file);
  if (version < 0)
    return;
  if (version != file->known_version)
    {
      file->known_version = version;
      morvek_sqlite_change_file_post (file, NULL);
    }
}

/* ------------------------------------------------- a connection's hooks */

static void
morvek_sqlite_write_set_free (gpointer data)
{
  MorvekSqliteWriteSet *set = (MorvekSqliteWriteSet *) data;
  g_ptr_array_unref (set->entries);
  g_free (set);
}

static gboolean
morvek_sqlite_changes_is_schema_action (int action)
{
  switch (action)
    {
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_ALTER_TABLE:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
      return TRUE;
    default:
      return FALSE;
    }
}

/* Collects, never refuses: a connection's authorizer says only what a
 * statement touches, while the connection asks it to. */
static int
morvek_sqlite_changes_authorize (
  void *data, int action, const char *arg1, const char *arg2, const char *schema, const char *trigger)
{
  MorvekSqliteChangeConnection *connection = (MorvekSqliteChangeConnection *) data;
  (void) arg2;
  (void) trigger;

  if (connection->collect == NULL)
    return SQLITE_OK;

  if (connection->collect_reads)
    {
      if (action == SQLITE_READ && arg1 != NULL && (schema == NULL || strcmp (schema, "main") == 0))
        g_ptr_array_add (connection->collect, g_strdup (arg1));
      return SQLITE_OK;
    }

  if (action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE)
    {
      if (arg1 != NULL)
        g_ptr_array_add (connection->collect, g_strdup_printf ("%s%c%s", schema != NULL ? schema : "main",
                                                               MORVEK_SQLITE_CHANGE_SEPARATOR, arg1));
    }
  else if (morvek_sqlite_changes_is_schema_action (action))
    {
      const char *changed = action == SQLITE_ALTER_TABLE ? arg1 : schema;
      g_ptr_array_add (connection->collect,
                       g_strdup_printf ("%s%c", changed != NULL ? changed : "main", MORVEK_SQLITE_CHANGE_SEPARATOR));
    }
  return SQLITE_OK;
}

/* Compiles @sql once more with the authorizer collecting; FALSE when it
 * does not compile here. */
static gboolean
morvek_sqlite_changes_collect (
  MorvekSqliteChangeConnection *connection, const gchar *sql, gboolean reads, GPtrArray *into, int *rc_out)
{
  sqlite3_stmt *probe = NULL;

  connection->collect = into;
  connection->collect_reads = reads;
  int rc = sqlite3_prepare_v3 (connection->handle, sql, -1, 0, &probe, NULL);
  connection->collect = NULL;
  sqlite3_finalize (probe);
  if (rc_out != NULL)
    *rc_out = rc;
  return rc == SQLITE_OK;
}

static MorvekSqliteWriteSet *
morvek_sqlite_changes_write_set (MorvekSqliteChangeConnection *connection, sqlite3_stmt *stmt)
{
  const char *sql = sqlite3_sql (stmt);
  int reprepares = sqlite3_stmt_status (stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
  int runs = sqlite3_stmt_status (stmt, SQLITE_STMTSTATUS_RUN, 0);
  guint generation = g_atomic_int_get (&morvek_sqlite_changes_generation);
  MorvekSqliteWriteSet *set = (MorvekSqliteWriteSet *) g_hash_table_lookup (connection->write_sets, stmt);

  /* A statement's run count only grows: a smaller one is a new statement
   * that took the address of a finalised one. */
  if (set != NULL && set->sql == sql && set->reprepares == reprepares && set->runs < runs
      && set->generation == generation)
    {
      set->runs = runs;
      return set;
    }

  /* Finalised statements leave no trace here: past a bound the table
   * starts again, and each statement learns its set once more. */
  if (set == NULL && g_hash_table_size (connection->write_sets) >= MORVEK_SQLITE_CHANGE_MAX_WRITE_SETS)
    {
      connection->running = NULL;
      g_hash_table_remove_all (connection->write_sets);
    }

  set = g_new0 (MorvekSqliteWriteSet, 1);
  set->sql = sql;
  set->reprepares = reprepares;
  set->runs = runs;
  set->generation = generation;
  set->entries = g_ptr_array_new_with_free_func (g_free);
  if (sql == NULL || !morvek_sqlite_changes_collect (connection, sql, FALSE, set->entries, NULL))
    g_ptr_array_add (set->entries, g_strdup_printf ("main%c", MORVEK_SQLITE_CHANGE_SEPARATOR));
  if (connection->running == g_hash_table_lookup (connection->write_sets, stmt))
    connection->running = NULL;
  g_hash_table_replace (connection->write_sets, stmt, set);
  return set;
}

/* For each database file @connection's transaction wrote: @func (file,
 * the entries' tables for it). Under the registry lock. */
typedef void (*MorvekSqliteChangeFileFunc) (MorvekSqliteChangeFile *file, GPtrArray *tables);

static void
morvek_sqlite_changes_for_each_file (MorvekSqliteChangeConnection *connection, MorvekSqliteChangeFileFunc func)
{
  g_autoptr (GHashTable) by_key =
    g_hash_table_new_full (g_str_hash, g_str_equal, g_free, (GDestroyNotify) g_ptr_array_unref);
  GHashTableIter iter;
  gpointer entry;

  g_hash_table_iter_init (&iter, connection->dirty);
  while (g_hash_table_iter_next (&iter, &entry, NULL))
    {
      const gchar *text = (const gchar *) entry;
      const gchar *separator = strchr (text, MORVEK_SQLITE_CHANGE_SEPARATOR);
      g_autofree gchar *schema = g_strndup (text, separator - text);
      /* Temporary tables are the connection's own, watched by nobody. */
      if (strcmp (schema, "temp") == 0)
        continue;
      gchar *key = morvek_sqlite_changes_key (connection->handle, schema);
      GPtrArray *tables = (GPtrArray *) g_hash_table_lookup (by_key, key);
      if (tables == NULL)
        {
          tables = g_ptr_array_new ();
          g_hash_table_insert (by_key, key, tables);
        }
      else
        g_free (key);
      g_ptr_array_add (tables, (gpointer) (separator[1] != '\0' ? separator + 1 : NULL));
    }

  g_hash_table_iter_init (&iter, by_key);
  gpointer key, tables;
  while (g_hash_table_iter_next (&iter, &key, &tables))
    {
      MorvekSqliteChangeFile *file = (MorvekSqliteChangeFile *) g_hash_table_lookup (morvek_sqlite_changes_files, key);
      if (file != NULL && file->monitors != NULL)
        func (file, (GPtrArray *) tables);
    }
}

static void
morvek_sqlite_changes_before_commit (MorvekSqliteChangeFile *file, GPtrArray *tables)
{
  (void) tables;
  /* The connection holds the file's write lock: no other commit comes
   * between this reading and its own. */
  morvek_sqlite_change_file_check_foreign (file);
}

static void
morvek_sqlite_changes_after_commit (MorvekSqliteChangeFile *file, GPtrArray *tables)
{
  gint64 version = morvek_sqlite_change_file_read_version (file);
  if (version >= 0)
    file->known_version = version;
  for (guint i = 0; i < tables->len; i++)
    morvek_sqlite_change_file_post (file, (const gchar *) g_ptr_array_index (tables, i));
}

static void
morvek_sqlite_changes_end_transaction (MorvekSqliteChangeConnection *connection)
{
  connection->committing = FALSE;
  connection->transaction++;
  g_hash_table_remove_all (connection->dirty);
}

static void
morvek_sqlite_changes_merge (MorvekSqliteChangeConnection *connection, GPtrArray *entries)
{
  for (guint i = 0; i < entries->len; i++)
    g_hash_table_add (connection->dirty, g_strdup ((const gchar *) g_ptr_array_index (entries, i)));
}

static int morvek_sqlite_changes_trace (unsigned int event, void *data, void *p, void *x);

/* Statements are traced only while some monitor exists: SQLite times every
 * statement it reports the end of, and a trace callback costs each one. A
 * statement that was already running when the first monitor came is not
 * heard ending; a commit it makes reaches the monitors through
 * data_version, as one they cannot name. */
static void
morvek_sqlite_changes_listen (MorvekSqliteChangeConnection *connection, gboolean watching)
{
  connection->watching = watching;
  if (watching)
    sqlite3_trace_v2 (connection->handle, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, morvek_sqlite_changes_trace,
                      connection);
  else
    sqlite3_trace_v2 (connection->handle, 0, NULL, NULL);
  /* The transaction's statements before now went untold. */
  if (watching && !sqlite3_get_autocommit (connection->handle))
    for (int i = 0; sqlite3_db_name (connection->handle, i) != NULL; i++)
      g_hash_table_add (connection->dirty, g_strdup_printf ("%s%c", sqlite3_db_name (connection->handle, i),
                                                            MORVEK_SQLITE_CHANGE_SEPARATOR));
}

/* With the first monitor, every idle connection starts listening at once;
 * one busy on another thread (its mutex taken) starts with its next
 * statement. Only tried, never waited for: the thread that holds a
 * connection's mutex may be waiting for morvek_sqlite_changes_lock. */
static void
morvek_sqlite_changes_listen_everywhere (void)
{
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, morvek_sqlite_changes_connections);
  while (g_hash_table_iter_next (&iter, NULL, &value))
    {
      MorvekSqliteChangeConnection *connection = (MorvekSqliteChangeConnection *) value;
      sqlite3_mutex *mutex = sqlite3_db_mutex (connection->handle);
      if (mutex == NULL || sqlite3_mutex_try (mutex) != SQLITE_OK)
        continue;
      if (!connection->watching)
        morvek_sqlite_changes_listen (connection, TRUE);
      sqlite3_mutex_leave (mutex);
    }
}

static int
morvek_sqlite_changes_commit_hook (void *data)
{
  MorvekSqliteChangeConnection *connection = (MorvekSqliteChangeConnection *) data;

  /* A connection that was busy when the first monitor came, untraced since:
   * this commit is told through data_version, the next ones by name. */
  if (!connection->watching && g_atomic_int_get (&morvek_sqlite_changes_n_monitors) > 0)
    morvek_sqlite_changes_listen (connection, TRUE);
  connection->committing = TRUE;
  if (connection->carried->len > 0)
    {
      morvek_sqlite_changes_merge (connection, connection->carried);
      g_ptr_array_set_size (connection->carried, 0);
    }
  if (g_hash_table_size (connection->dirty) > 0)
    {
      _morvek_sqlite_mutex_lock (&morvek_sqlite_changes_lock);
      morvek_sqlite_changes_for_each_file (connection, morvek_sqlite_changes_before_commit);
      _morvek_sqlite_mutex_unlock (&morvek_sqlite_changes_lock);
    }
  return 0;
}

static void
morvek_sqlite_changes_rollback_hook (void *data)
{
  MorvekSqliteChangeConnection *connection = (MorvekSqliteChangeConnection *) data;

  morvek_sqlite_changes_end_transaction (connection);
  if (connection->running != NULL)
    {
      g_ptr_array_set_size (connection->carried, 0);
      for (guint i = 0; i < connection->running->entries->len; i++)
        g_ptr_array_add (connection->carried,
                         g_strdup ((const gchar *) g_ptr_array_index (connection->running->entries, i)));
    }
}

static void
morvek_sqlite_changes_published (MorvekSqliteChangeConnection *connection)
{
  gboolean schema_changed = FALSE;
  GHashTableIter iter;
  gpointer entry;

  g_hash_table_iter_init (&iter, connection->dirty);
  while (g_hash_table_iter_next (&iter, &entry, NULL))
    {
      const gchar *text = (const gchar *) entry;
      if (text[strlen (text) - 1] == MORVEK_SQLITE_CHANGE_SEPARATOR)
        schema_changed = TRUE;
    }
  if (schema_changed)
    g_atomic_int_inc (&morvek_sqlite_changes_generation);

  _morvek_sqlite_mutex_lock (&morvek_sqlite_changes_lock);
  morvek_sqlite_changes_for_each_file (connection, morvek_sqlite_changes_after_commit);
  _morvek_sqlite_mutex_unlock (&morvek_sqlite_changes_lock);
}

static int
morvek_sqlite_changes_trace (unsigned int event, void *data, void *p, void *x)
{
  MorvekSqliteChangeConnection *connection = (MorvekSqliteChangeConnection *) data;
  sqlite3_stmt *stmt = (sqlite3_stmt *) p;

  if (event == SQLITE_TRACE_STMT)
    {
      const char *text = (const char *) x;
      /* A trigger's program: its writes are the running statement's. */
      if (text != NULL && g_str_has_prefix (text, "-- TRIGGER "))
        return 0;
      /* Any other text SQLite marks so is a statement run from inside
       * another one (by an application's SQL function): its writes count,
       * but the statement outside it is still the one running. */
      gboolean nested = text != NULL && text[0] == '-' && text[1] == '-';
      if (!nested)
        {
          connection->running = NULL;
          g_ptr_array_set_size (connection->carried, 0);
        }
      gboolean watching = g_atomic_int_get (&morvek_sqlite_changes_n_monitors) > 0;
      if (watching != connection->watching)
        morvek_sqlite_changes_listen (connection, watching);
      if (!watching || sqlite3_stmt_readonly (stmt))
        return 0;
      MorvekSqliteWriteSet *set = morvek_sqlite_changes_write_set (connection, stmt);
      if (!nested)
        connection->running = set;
      if (set->merged_transaction == connection->transaction + 1)
        return 0;
      set->merged_transaction = connection->transaction + 1;
      morvek_sqlite_changes_merge (connection, set->entries);
    }
  else if (event == SQLITE_TRACE_PROFILE)
    {
      /* The commit hook runs before SQLite commits; the statement that
       * committed ends after it. A commit that failed busy leaves the
       * transaction open, to be committed again. */
      if (connection->committing && sqlite3_get_autocommit (connection->handle))
        {
          if (g_hash_table_size (connection->dirty) > 0)
            morvek_sqlite_changes_published (connection);
          morvek_sqlite_changes_end_transaction (connection);
        }
    }
  return 0;
}

void
_morvek_sqlite_changes_attach (MorvekSqliteDatabase *db, sqlite3 *handle)
{
  MorvekSqliteChangeConnection *connection = g_new0 (MorvekSqliteChangeConnection, 1);
  connection->handle = handle;
  connection->db = db;
  connection->write_sets = g_hash_table_new_full (g_direct_hash, g_direct_equal, NULL, morvek_sqlite_write_set_free);
  connection->dirty = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
  connection->carried = g_ptr_array_new_with_free_func (g_free);

  _morvek_sqlite_mutex_lock (&morvek_sqlite_changes_lock);
  morvek_sqlite_changes_ensure_tables ();
  g_hash_table_insert (morvek_sqlite_changes_connections, handle, connection);
  _morvek_sqlite_mutex_unlock (&morvek_sqlite_changes_lock);

  MorvekSqliteConnectionLock lock (handle);
  sqlite3_set_authorizer (handle, morvek_sqlite_changes_authorize, connection);
  morvek_sqlite_changes_listen (connection, g_atomic_int_get (&morvek_sqlite_changes_n_monitors) > 0);
  sqlite3_commit_hook (handle, morvek_sqlite_changes_commit_hook, connection);
  sqlite3_rollback_hook (handle, morvek_sqlite_changes_rollback_hook, connection);
}

void
_morvek_sqlite_changes_detach (MorvekSqliteDatabase *db, sqlite3 *handle)
{
  if (handle == NULL)
    return;

  {
    MorvekSqliteConnectionLock lock (handle);
    sqlite3_set_authorizer (handle, NULL, NULL);
    sqlite3_trace_v2 (handle, 0, NULL, NULL);
    sqlite3_commit_hook (handle, NULL, NULL);
    sqlite3_rollback_hook (handle, NULL, NULL);
  }

  _morvek_sqlite_mutex_lock (&morvek_sqlite_changes_lock);
  MorvekSqliteChangeConnection *connection = NULL;
  if (morvek_sqlite_changes_connections != NULL)
    {
      connection = (MorvekSqliteChangeConnection *) g_hash_table_lookup (morvek_sqlite_changes_connections, handle);
      g_hash_table_remove (morvek_sqlite_changes_connections, handle);

      /* The monitors made for @db stop on their own contexts; nothing
       * they hold will be emitted. */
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
            morvek_sqlite_change_shared_schedule (shared);
            _morvek_sqlite_mutex_unlock (&shared->lock);
          }
    }
  _morvek_sqlite_mutex_unlock (&morvek_sqlite_changes_lock);

  if (connection != NULL)
    {
      g_hash_table_unref (connection->write_sets);
      g_hash_table_unref (connection->dirty);
      g_ptr_array_unref (connection->carried);
      g_free (connection);
    }
}

gchar **
_morvek_sqlite_changes_read_set (MorvekSqliteDatabase *db, sqlite3 *handle, const gchar *sql, GError **error)
{
  _morvek_sqlite_mutex_lock (&morvek_sqlite_changes_lock);
  MorvekSqliteChangeConnection *connection =
    morvek_sqlite_changes_connections != NULL
      ? (MorvekSqliteChangeConnection *) g_hash_table_lookup (morvek_sqlite_changes_connections, handle)
      : NULL;
  _morvek_sqlite_mutex_unlock (&morvek_sqlite_changes_lock);

  if (connection == NULL)
    {
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed");
      return NULL;
    }

  g_autoptr (GPtrArray) reads = g_ptr_array_new_with_free_func (g_free);
  MorvekSqliteConnectionLock lock (handle);
  int rc = SQLITE_OK;
  if (!morvek_sqlite_changes_collect (connection, sql, TRUE, reads, &rc))
    {
      g_propagate_error (error, morvek_sqlite_database_make_error (db, rc, NULL));
      return NULL;
    }

  GPtrArray *tables = g_ptr_array_new ();
  for (guint i = 0; i < reads->len; i++)
    {
      const gchar *name = (const gchar *) g_ptr_array_index (reads, i);
      gboolean seen = FALSE;
      for (guint j = 0; j < tables->len && !seen; j++)
        seen = g_ascii_strcasecmp ((const gchar *) g_ptr_array_index (tables, j), name) == 0;
      if (!seen)
        g_ptr_array_add (tables, g_strdup (name));
    }
  g_ptr_array_add (tables, NULL);
  return (gchar **) g_ptr_array_free (tables, FALSE);
}

/* ------------------------------------------------------------- monitor */

static inline MorvekSqliteChangeMonitorPrivate *
morvek_sqlite_change_monitor_get_instance_private (MorvekSqliteChangeMonitor *self)
{
  return (MorvekSqliteChangeMonitorPrivate *) G_STRUCT_MEMBER_P (self, MorvekSqliteChangeMonitor_private_offset);
}

static gboolean
morvek_sqlite_change_monitor_watches (MorvekSqliteChangeMonitor *self, const gchar *table)
{
  if (self->priv->tables == NULL)
    return TRUE;
  for (gchar **name = self->priv->tables; *name != NULL; name++)
    if (g_ascii_strcasecmp (*name, table) == 0)
      return TRUE;
  return FALSE;
}

static void morvek_sqlite_change_monitor_stop (MorvekSqliteChangeMonitor *self);

static gboolean
morvek_sqlite_change_monitor_rate_elapsed (gpointer data)
{
  MorvekSqliteChangeMonitor *self = MORVEK_SQLITE_CHANGE_MONITOR (data);
  g_clear_pointer (&self->priv->rate_source, g_source_unref);
  morvek_sqlite_change_monitor_dispatch (self->priv->shared);
  return G_SOURCE_REMOVE;
}

/* On the monitor's context: emits what waits, once. */
static gboolean
morvek_sqlite_change_monitor_dispatch (gpointer data)
{
  MorvekSqliteChangeShared *shared = (MorvekSqliteChangeShared *) data;
  MorvekSqliteChangeMonitor *self = shared->owner;

  if (self == NULL)
    {
      _morvek_sqlite_mutex_lock (&shared->lock);
      shared->scheduled = FALSE;
      _morvek_sqlite_mutex_unlock (&shared->lock);
      return G_SOURCE_REMOVE;
    }

  MorvekSqliteChangeMonitorPrivate *priv = self->priv;
  gint64 now = g_get_monotonic_time ();

  _morvek_sqlite_mutex_lock (&shared->lock);
  gboolean closed = shared->closed;
  if (!closed && priv->rate_limit > 0 && priv->last_emission != 0
      && now - priv->last_emission < (gint64) priv->rate_limit * 1000)
    {
      /* Stays scheduled: what arrives meanwhile joins this emission. */
      if (priv->rate_source == NULL)
        {
          guint wait_ms = (guint) ((priv->last_emission + (gint64) priv->rate_limit * 1000 - now + 999) / 1000);
          priv->rate_source = g_timeout_source_new (wait_ms);
          g_source_set_callback (priv->rate_source, morvek_sqlite_change_monitor_rate_elapsed, self, NULL);
          g_source_attach (priv->rate_source, shared->context);
        }
      _morvek_sqlite_mutex_unlock (&shared->lock);
      return G_SOURCE_REMOVE;
    }
  shared->scheduled = FALSE;
  gboolean unknown = shared->pending_unknown;
  shared->pending_unknown = FALSE;
  g_autoptr (GHashTable) pending = shared->pending;
  shared->pending = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
  _morvek_sqlite_mutex_unlock (&shared->lock);

  if (closed)
    {
      priv->stopped_by_close = TRUE;
      morvek_sqlite_change_monitor_cancel (self);
      return G_SOURCE_REMOVE;
    }

  g_autoptr (GPtrArray) tables = NULL;
  if (!unknown)
    {
      tables = g_ptr_array_new ();
      GHashTableIter iter;
      gpointer table;
      g_hash_table_iter_init (&iter, pending);
      while (g_hash_table_iter_next (&iter, &table, NULL))
        if (morvek_sqlite_change_monitor_watches (self, (const gchar *) table))
          g_ptr_array_add (tables, table);
      if (tables->len == 0)
        return G_SOURCE_REMOVE;
      g_ptr_array_add (tables, NULL);
    }

  priv->last_emission = now;
  g_object_ref (self);
  g_signal_emit (self, morvek_sqlite_change_monitor_signals[SIGNAL_CHANGED], 0,
                 tables != NULL ? (const gchar *const *) tables->pdata : NULL);
  g_object_unref (self);
  return G_SOURCE_REMOVE;
}

static void
morvek_sqlite_change_monitor_check_foreign (MorvekSqliteChangeMonitor *self)
{
  _morvek_sqlite_mutex_lock (&morvek_sqlite_changes_lock);
  morvek_sqlite_change_file_check_foreign (self->priv->file);
  _morvek_sqlite_mutex_unlock (&morvek_sqlite_changes_lock);
}

static void morvek_sqlite_change_monitor_schedule_recheck (MorvekSqliteChangeMonitor *self, gboolean restart);

static gboolean
morvek_sqlite_change_monitor_recheck (gpointer data)
{
  MorvekSqliteChangeMonitor *self = MORVEK_SQLITE_CHANGE_MONITOR (data);

  g_clear_pointer (&self->priv->recheck_source, g_source_unref);
  morvek_sqlite_change_monitor_check_foreign (self);
  self->priv->recheck_stage++;
  morvek_sqlite_change_monitor_schedule_recheck (self, FALSE);
  return G_SOURCE_REMOVE;
}

/* The next of the reads after a file event; @restart: a new event. */
static void
morvek_sqlite_change_monitor_schedule_recheck (MorvekSqliteChangeMonitor *self, gboolean restart)
{
  MorvekSqliteChangeMonitorPrivate *priv = self->priv;

  if (restart)
    {
      priv->recheck_stage = 0;
      if (priv->recheck_source != NULL)
        {
          g_source_destroy (priv->recheck_source);
          g_clear_pointer (&priv->recheck_source, g_source_unref);
        }
    }
  if (priv->recheck_source != NULL || priv->recheck_stage >= G_N_ELEMENTS (MORVEK_SQLITE_CHANGE_RECHECK_MS))
    return;
  priv->recheck_source = g_timeout_source_new (MORVEK_SQLITE_CHANGE_RECHECK_MS[priv->recheck_stage]);
  g_source_set_callback (priv->recheck_source, morvek_sqlite_change_monitor_recheck, self, NULL);
  g_source_attach (priv->recheck_source, priv->shared->context);
}

static void
morvek_sqlite_change_monitor_file_changed (
  GFileMonitor *file_monitor, GFile *file, GFile *other_file, GFileMonitorEvent event, gpointer user_data)
{
  MorvekSqliteChangeMonitor *self = MORVEK_SQLITE_CHANGE_MONITOR (user_data);
  (void) file;
  (void) other_file;

  /* The database file itself deleted, moved or replaced: its sentinel
   * still reads the old file, and tells nothing any more. */
  if (file_monitor == self->priv->file_monitors[0] && event != G_FILE_MONITOR_EVENT_CHANGED
      && event != G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT && event != G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED)
    {
      _morvek_sqlite_mutex_lock (&morvek_sqlite_changes_lock);
      morvek_sqlite_change_file_post (self->priv->file, NULL);
      _morvek_sqlite_mutex_unlock (&morvek_sqlite_changes_lock);
      return;
    }
  morvek_sqlite_change_monitor_check_foreign (self);
  morvek_sqlite_change_monitor_schedule_recheck (self, TRUE);
}

static gboolean
morvek_sqlite_change_monitor_poll (gpointer data)
{
  morvek_sqlite_change_monitor_check_foreign (MORVEK_SQLITE_CHANGE_MONITOR (data));
  return G_SOURCE_CONTINUE;
}

/* Stops what watches the files; on the monitor's context. */
static void
morvek_sqlite_change_monitor_stop (MorvekSqliteChangeMonitor *self)
{
  MorvekSqliteChangeMonitorPrivate *priv = self->priv;

  for (guint i = 0; i < G_N_ELEMENTS (priv->file_monitors); i++)
    if (priv->file_monitors[i] != NULL)
      {
        g_signal_handlers_disconnect_by_data (priv->file_monitors[i], self);
        g_file_monitor_cancel (priv->file_monitors[i]);
        g_clear_object (&priv->file_monitors[i]);
      }
  if (priv->poll_source != NULL)
    {
      g_source_destroy (priv->poll_source);
      g_clear_pointer (&priv->poll_source, g_source_unref);
    }
  if (priv->recheck_source != NULL)
    {
      g_source_destroy (priv->recheck_source);
      g_clear_pointer (&priv->recheck_source, g_source_unref);
    }
  if (priv->rate_source != NULL)
    {
      g_source_destroy (priv->rate_source);
      g_clear_pointer (&priv->rate_source, g_source_unref);
    }

  if (priv->shared != NULL)
    {
      _morvek_sqlite_mutex_lock (&morvek_sqlite_changes_lock);
      priv->file->monitors = g_list_remove (priv->file->monitors, priv->shared);
      _morvek_sqlite_mutex_unlock (&morvek_sqlite_changes_lock);
      priv->shared->owner = NULL;
      g_atomic_int_add (&morvek_sqlite_changes_n_monitors, -1);
    }
}

static void
morvek_sqlite_change_monitor_watch_files (MorvekSqliteChangeMonitor *self)
{
  MorvekSqliteChangeMonitorPrivate *priv = self->priv;
  gboolean watched = priv->file->path != NULL;

  if (priv->file->path == NULL)
    return;

  for (guint i = 0; i < G_N_ELEMENTS (priv->file_monitors); i++)
    {
      g_autofree gchar *path = i == 0 ? g_strdup (priv->file->path) : g_strconcat (priv->file->path, "-wal", NULL);
      g_autoptr (GFile) file = g_file_new_for_path (path);
      priv->file_monitors[i] = g_file_monitor_file (file, G_FILE_MONITOR_WATCH_MOVES, NULL, NULL);
      if (priv->file_monitors[i] == NULL)
        {
          watched = FALSE;
          continue;
        }
      g_file_monitor_set_rate_limit (priv->file_monitors[i], MORVEK_SQLITE_CHANGE_FILE_RATE_MS);
      g_signal_connect (priv->file_monitors[i], "changed", G_CALLBACK (morvek_sqlite_change_monitor_file_changed),
                        self);
    }

  priv->poll_source =
    g_timeout_source_new (watched ? MORVEK_SQLITE_CHANGE_SAFETY_POLL_MS : MORVEK_SQLITE_CHANGE_POLL_MS);
  g_source_set_callback (priv->poll_source, morvek_sqlite_change_monitor_poll, self, NULL);
  g_source_attach (priv->poll_source, priv->shared->context);
}

static void
morvek_sqlite_change_monitor_get_property (GObject *object, guint property_id, GValue *value, GParamSpec *pspec)
{
  MorvekSqliteChangeMonitor *self = MORVEK_SQLITE_CHANGE_MONITOR (object);

  switch (property_id)
    {
    case PROP_CANCELLED:
      g_value_set_boolean (value, self->priv->cancelled);
      break;
    case PROP_RATE_LIMIT:
      g_value_set_int (value, self->priv->rate_limit);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
morvek_sqlite_change_monitor_set_property (GObject *object, guint property_id, const GValue *value, GParamSpec *pspec)
{
  MorvekSqliteChangeMonitor *self = MORVEK_SQLITE_CHANGE_MONITOR (object);

  switch (property_id)
    {
    case PROP_RATE_LIMIT:
      morvek_sqlite_change_monitor_set_rate_limit (self, g_value_get_int (value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
morvek_sqlite_change_monitor_finalize (GObject *object)
{
  MorvekSqliteChangeMonitor *self = MORVEK_SQLITE_CHANGE_MONITOR (object);
  MorvekSqliteChangeMonitorPrivate *priv = self->priv;

  if (!priv->cancelled)
    morvek_sqlite_change_monitor_stop (self);
  g_clear_pointer (&priv->shared, morvek_sqlite_change_shared_unref);
  if (priv->file != NULL)
    {
      _morvek_sqlite_mutex_lock (&morvek_sqlite_changes_lock);
      morvek_sqlite_change_file_unref (priv->file);
      _morvek_sqlite_mutex_unlock (&morvek_sqlite_changes_lock);
    }
  g_strfreev (priv->tables);
  g_clear_object (&priv->db);

  G_OBJECT_CLASS (morvek_sqlite_change_monitor_parent_class)->finalize (object);
}

static void
morvek_sqlite_change_monitor_class_init (gpointer klass, gpointer class_data)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  (void) class_data;

  morvek_sqlite_change_monitor_parent_class = g_type_class_peek_parent (klass);
  if (MorvekSqliteChangeMonitor_private_offset != 0)
    g_type_class_adjust_private_offset (klass, &MorvekSqliteChangeMonitor_private_offset);

  object_class->get_property = morvek_sqlite_change_monitor_get_property;
  object_class->set_property = morvek_sqlite_change_monitor_set_property;
  object_class->finalize = morvek_sqlite_change_monitor_finalize;

  /**
   * MorvekSqliteChangeMonitor:cancelled:
   *
   * Whether the monitor has stopped for good: cancelled, or its
   * connection closed.
   */
  morvek_sqlite_change_monitor_properties[PROP_CANCELLED] = g_param_spec_boolean (
    "cancelled", "cancelled", "cancelled", FALSE, (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (object_class, PROP_CANCELLED,
                                   morvek_sqlite_change_monitor_properties[PROP_CANCELLED]);

  /**
   * MorvekSqliteChangeMonitor:rate-limit:
   *
   * The least time, in milliseconds, between two emissions of
   * #MorvekSqliteChangeMonitor::changed; the changes of the commits in
   * between join the next one. 0 (the default): each is emitted as soon
   * as the monitor's context runs.
   */
  morvek_sqlite_change_monitor_properties[PROP_RATE_LIMIT] =
    g_param_spec_int ("rate-limit", "rate-limit", "rate-limit", 0, G_MAXINT, 0,
                      (GParamFlags) (G_PARAM_READWRITE | G_PARAM_EXPLICIT_NOTIFY | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (object_class, PROP_RATE_LIMIT,
                                   morvek_sqlite_change_monitor_properties[PROP_RATE_LIMIT]);

  /**
   * MorvekSqliteChangeMonitor::changed:
   * @self: the monitor
   * @tables: (nullable) (array zero-terminated=1): the watched tables that
   *   changed, as the schema names them; %NULL when the commit's tables
   *   cannot be told (PyGObject gives an empty list for it: a list of
   *   tables is never empty)
   *
   * Emitted on the thread-default main context of the monitor's creator
   * after one or more commits changed watched tables; never for a
   * transaction rolled back, and never after the monitor is cancelled.
   * It is a hint to look again: a commit by another process, or a schema
   * change, comes with %NULL.
   */
  morvek_sqlite_change_monitor_signals[SIGNAL_CHANGED] = g_signal_new (
    "changed", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 1, G_TYPE_STRV);
}

static void
morvek_sqlite_change_monitor_instance_init (GTypeInstance *instance, gpointer g_class)
{
  MorvekSqliteChangeMonitor *self = MORVEK_SQLITE_CHANGE_MONITOR (instance);
  (void) g_class;

  self->priv = morvek_sqlite_change_monitor_get_instance_private (self);
}

static GType
morvek_sqlite_change_monitor_get_type_once (void)
{
  static const GTypeInfo info = {
    sizeof (MorvekSqliteChangeMonitorClass),
    NULL, /* base_init */
    NULL, /* base_finalize */
    morvek_sqlite_change_monitor_class_init,
    NULL, /* class_finalize */
    NULL, /* class_data */
    sizeof (MorvekSqliteChangeMonitor),
    0, /* n_preallocs */
    morvek_sqlite_change_monitor_instance_init,
    NULL, /* value_table */
  };
  GType type_id = g_type_register_static (G_TYPE_OBJECT, "MorvekSqliteChangeMonitor", &info, (GTypeFlags) 0);

  MorvekSqliteChangeMonitor_private_offset =
    g_type_add_instance_private (type_id, sizeof (MorvekSqliteChangeMonitorPrivate));
  return type_id;
}

gboolean
_morvek_sqlite_change_monitor_stopped_by_close (MorvekSqliteChangeMonitor *self)
{
  return self->priv->stopped_by_close;
}

/**
 * morvek_sqlite_change_monitor_get_type:
 *
 * Registers #MorvekSqliteChangeMonitor on the first call.
 *
 * Returns: the #GType of #MorvekSqliteChangeMonitor
 */
GType
morvek_sqlite_change_monitor_get_type (void)
{
  return morvek_sqlite_type_id_once (&morvek_sqlite_change_monitor_type_id__once,
                                     morvek_sqlite_change_monitor_get_type_once);
}

/**
 * morvek_sqlite_change_monitor_new:
 * @db: an open #MorvekSqliteDatabase
 * @tables: (nullable) (array zero-terminated=1): the tables of @db's main
 *   database to watch, or %NULL for all of them
 *
 * Makes a monitor of @db's main database, emitting
 * #MorvekSqliteChangeMonitor::changed on the thread-default main context
 * of the caller.
 *
 * What it sees:
 * - Every commit through any connection of this process to the same file
 *   (or, for an in-memory database, through @db), after the commit, with
 *   the tables it changed: whatever ran the statements (single calls,
 *   scripts, async jobs), with the tables their triggers and foreign-key
 *   actions changed, `DELETE` without `WHERE` and tables `WITHOUT ROWID`
 *   alike. Tables are told by name only; temporary tables are never
 *   watched.
 * - A commit of another process, or of a connection this library did not
 *   open, with %NULL tables, as soon as a file monitor sees the database
 *   or its `-wal` change, or on a poll of 100 ms where no file monitor
 *   works (2 s where one does). In-memory databases have none.
 * - A schema change (a table, index, view or trigger made, altered or
 *   dropped) with %NULL tables. So is the database file being deleted,
 *   moved or replaced.
 * - Writes into an `ATTACH`ed database reach the monitors of that file
 *   (made for a connection whose main database it is), not those of the
 *   connection that attached it.
 *
 * One in-process commit and one foreign commit landing within the
 * moments between the end of the first and the monitors hearing of it
 * are told as the first only.
 *
 * The monitor holds a reference on @db and stops when @db closes.
 *
 * Returns: (transfer full): a new monitor, or %NULL when @db is closed
 */
MorvekSqliteChangeMonitor *
morvek_sqlite_change_monitor_new (MorvekSqliteDatabase *db, const gchar *const *tables)
{
  g_return_val_if_fail (db != NULL, NULL);

  sqlite3 *handle = _morvek_sqlite_database_get_handle (db);
  g_return_val_if_fail (handle != NULL, NULL);

  MorvekSqliteChangeMonitor *self =
    MORVEK_SQLITE_CHANGE_MONITOR (g_object_new (MORVEK_SQLITE_TYPE_CHANGE_MONITOR, NULL));
  MorvekSqliteChangeMonitorPrivate *priv = self->priv;

  priv->db = MORVEK_SQLITE_DATABASE (g_object_ref (db));
  priv->tables = g_strdupv ((gchar **) tables);

  MorvekSqliteChangeShared *shared = g_new0 (MorvekSqliteChangeShared, 1);
  shared->refs = 1;
  g_mutex_init (&shared->lock);
  shared->context = g_main_context_ref_thread_default ();
  shared->db = db;
  shared->owner = self;
  shared->pending = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
  priv->shared = shared;

  g_autofree gchar *key = morvek_sqlite_changes_key (handle, "main");
  _morvek_sqlite_mutex_lock (&morvek_sqlite_changes_lock);
  priv->file = morvek_sqlite_change_file_ref_key (key);
  morvek_sqlite_change_file_open_sentinel (priv->file);
  priv->file->monitors = g_list_prepend (priv->file->monitors, shared);
  g_atomic_int_inc (&morvek_sqlite_changes_n_monitors);
  morvek_sqlite_changes_listen_everywhere ();
  _morvek_sqlite_mutex_unlock (&morvek_sqlite_changes_lock);

  morvek_sqlite_change_monitor_watch_files (self);
  return self;
}

/**
 * morvek_sqlite_change_monitor_cancel:
 * @self: a #MorvekSqliteChangeMonitor
 *
 * Stops the monitor for good: no #MorvekSqliteChangeMonitor::changed is
 * emitted after this returns. Cancelling a cancelled monitor does nothing.
 */
void
morvek_sqlite_change_monitor_cancel (MorvekSqliteChangeMonitor *self)
{
  g_return_if_fail (self != NULL);

  if (self->priv->cancelled)
    return;
  morvek_sqlite_change_monitor_stop (self);
  self->priv->cancelled = TRUE;
  g_object_notify_by_pspec (G_OBJECT (self), morvek_sqlite_change_monitor_properties[PROP_CANCELLED]);
}

/**
 * morvek_sqlite_change_monitor_is_cancelled:
 * @self: a #MorvekSqliteChangeMonitor
 *
 * Tells whether the monitor has stopped: cancelled, or its connection
 * closed.
 *
 * Returns: %TRUE once it has stopped
 */
gboolean
morvek_sqlite_change_monitor_is_cancelled (MorvekSqliteChangeMonitor *self)
{
  g_return_val_if_fail (self != NULL, FALSE);

  return self->priv->cancelled;
}

/**
 * morvek_sqlite_change_monitor_set_rate_limit:
 * @self: a #MorvekSqliteChangeMonitor
 * @ms: the least time between two emissions, in milliseconds; 0 for none
 *
 * Sets #MorvekSqliteChangeMonitor:rate-limit.
 */
void
morvek_sqlite_change_monitor_set_rate_limit (MorvekSqliteChangeMonitor *self, gint ms)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (ms >= 0);

  if (self->priv->rate_limit == ms)
    return;
  self->priv->rate_limit = ms;
  g_object_notify_by_pspec (G_OBJECT (self), morvek_sqlite_change_monitor_properties[PROP_RATE_LIMIT]);
}

/**
 * morvek_sqlite_change_monitor_get_rate_limit:
 * @self: a #MorvekSqliteChangeMonitor
 *
 * Gives #MorvekSqliteChangeMonitor:rate-limit.
 *
 * Returns: the least time between two emissions, in milliseconds
 */
gint
morvek_sqlite_change_monitor_get_rate_limit (MorvekSqliteChangeMonitor *self)
{
  g_return_val_if_fail (self != NULL, 0);

  return self->priv->rate_limit;
}
