/* change-hooks.cpp: what every connection of the process tells the
 * change monitors of the files it writes.
 *
 * While some monitor exists, each connection the library opens carries an
 * authorizer, a trace callback and commit and rollback hooks; without one
 * it carries none, and writers pay nothing. The first monitor installs
 * them on every idle connection; one busy on another thread (a statement
 * running, the connection's mutex taken) is tried again every millisecond
 * on the monitor's context, and what it committed unheard meanwhile is a
 * commit the monitors cannot name. When a statement that writes starts to
 * run, the trace callback learns its write set: the tables its program
 * changes, triggers and foreign-key actions included, as the authorizer
 * reports them while SQLite compiles the statement's text once more (once
 * per statement and schema). The tables gather per transaction; the commit
 * hook marks the transaction as committing, and the end of the statement
 * that committed (the trace's profile event, which comes after SQLite's
 * commit is on disk) hands them to the monitors of each database file
 * written (change-monitor.cpp). A rollback drops them. Around its commit,
 * each reads the file's data_version (change-files.cpp), so that a foreign
 * commit is not taken for its own. */

#include "morvek-sqlite-change-registry-private.h"

#include <string.h>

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
  /* Statement → MorvekSqliteWriteSet; the last one looked up. */
  GHashTable *write_sets;
  sqlite3_stmt *last_stmt;
  MorvekSqliteWriteSet *last_set;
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
  /* Whether the hooks are installed; under the connection's mutex. */
  gboolean listening;
  /* While the authorizer collects: into @collect, reads or writes. */
  GPtrArray *collect;
  gboolean collect_reads;
  gboolean collect_failed;
} MorvekSqliteChangeConnection;

/* sqlite3 * → MorvekSqliteChangeConnection; under the registry lock. */
static GHashTable *morvek_sqlite_changes_connections = NULL;
/* Bumped by every schema change a connection commits: the write sets
 * learnt before it may miss a trigger or a foreign key made since. */
static guint morvek_sqlite_changes_generation = 1;
/* Monitors alive in the process: with none, connections do not listen. */
static gint morvek_sqlite_changes_n_monitors = 0;

static const guint MORVEK_SQLITE_CHANGE_MAX_WRITE_SETS = 512;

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
  /* A loop runs one statement again and again: no lookup for it. */
  MorvekSqliteWriteSet *set = stmt == connection->last_stmt
                                ? connection->last_set
                                : (MorvekSqliteWriteSet *) g_hash_table_lookup (connection->write_sets, stmt);

  /* A statement's run count only grows: a smaller one is a new statement
   * that took the address of a finalised one. */
  if (set != NULL && set->sql == sql && set->reprepares == reprepares && set->runs < runs
      && set->generation == generation)
    {
      set->runs = runs;
      connection->last_stmt = stmt;
      connection->last_set = set;
      return set;
    }

  /* Finalised statements leave no trace here: past a bound the table
   * starts again, and each statement learns its set once more. */
  if (set == NULL && g_hash_table_size (connection->write_sets) >= MORVEK_SQLITE_CHANGE_MAX_WRITE_SETS)
    {
      connection->running = NULL;
      connection->last_stmt = NULL;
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
  connection->last_stmt = stmt;
  connection->last_set = set;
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
      gchar *key = _morvek_sqlite_changes_key (connection->handle, schema);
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
      MorvekSqliteChangeFile *file = _morvek_sqlite_change_file_lookup ((const gchar *) key);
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
  _morvek_sqlite_change_file_check_foreign (file);
}

static void
morvek_sqlite_changes_after_commit (MorvekSqliteChangeFile *file, GPtrArray *tables)
{
  gint64 version = _morvek_sqlite_change_file_read_version (file);
  if (version >= 0)
    file->known_version = version;
  for (guint i = 0; i < tables->len; i++)
    _morvek_sqlite_change_file_post (file, (const gchar *) g_ptr_array_index (tables, i));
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
static int morvek_sqlite_changes_commit_hook (void *data);
static void morvek_sqlite_changes_rollback_hook (void *data);

/* Under the connection's mutex: installs or removes the authorizer, the
 * trace and the commit and rollback hooks together. A connection listens
 * only while some monitor exists in the process: the authorizer costs
 * every compile, the trace every statement (SQLite times each one it
 * reports the end of). Setting an authorizer expires the connection's
 * prepared statements, which SQLite compiles again at their next run (one
 * running meanwhile runs to its end). What a transaction open at the start,
 * or a statement that writes and has not ended, wrote before it went
 * untold: its commit comes with %NULL tables. */
static void
morvek_sqlite_changes_listen (MorvekSqliteChangeConnection *connection, gboolean listening)
{
  sqlite3 *handle = connection->handle;

  if (connection->listening == listening)
    return;
  connection->listening = listening;
  connection->running = NULL;
  connection->committing = FALSE;
  connection->transaction++;
  g_ptr_array_set_size (connection->carried, 0);
  g_hash_table_remove_all (connection->dirty);
  if (!listening)
    {
      sqlite3_set_authorizer (handle, NULL, NULL);
      sqlite3_trace_v2 (handle, 0, NULL, NULL);
      sqlite3_commit_hook (handle, NULL, NULL);
      sqlite3_rollback_hook (handle, NULL, NULL);
      connection->last_stmt = NULL;
      g_hash_table_remove_all (connection->write_sets);
      return;
    }

  sqlite3_set_authorizer (handle, morvek_sqlite_changes_authorize, connection);
  sqlite3_trace_v2 (handle, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, morvek_sqlite_changes_trace, connection);
  sqlite3_commit_hook (handle, morvek_sqlite_changes_commit_hook, connection);
  sqlite3_rollback_hook (handle, morvek_sqlite_changes_rollback_hook, connection);
  /* Started under the caller's own statement, from a callback it ran: the
   * mutex is recursive. */
  gboolean open = !sqlite3_get_autocommit (handle);
  for (sqlite3_stmt *stmt = sqlite3_next_stmt (handle, NULL); stmt != NULL && !open;
       stmt = sqlite3_next_stmt (handle, stmt))
    open = sqlite3_stmt_busy (stmt) && !sqlite3_stmt_readonly (stmt);
  if (open)
    for (int i = 0; sqlite3_db_name (handle, i) != NULL; i++)
      g_hash_table_add (connection->dirty,
                        g_strdup_printf ("%s%c", sqlite3_db_name (handle, i), MORVEK_SQLITE_CHANGE_SEPARATOR));
}

/* Under the registry lock and the connection's mutex, for a connection
 * that starts listening late: it ran unheard while monitors existed, and
 * may have committed. Monitors of a file with a sentinel hear such a
 * commit through data_version; the others (an in-memory database, a file
 * the sentinel could not open) are told that they cannot tell. */
static void
morvek_sqlite_changes_post_unheard (MorvekSqliteChangeConnection *connection)
{
  for (int i = 0; sqlite3_db_name (connection->handle, i) != NULL; i++)
    {
      const char *schema = sqlite3_db_name (connection->handle, i);
      if (strcmp (schema, "temp") == 0)
        continue;
      g_autofree gchar *key = _morvek_sqlite_changes_key (connection->handle, schema);
      MorvekSqliteChangeFile *file = _morvek_sqlite_change_file_lookup ((const gchar *) key);
      if (file != NULL && file->sentinel == NULL)
        _morvek_sqlite_change_file_post (file, NULL);
    }
}

/* Under the registry lock: with monitors, every connection starts
 * listening; without, every one stops. Only tried, never waited for: the
 * thread that holds a connection's mutex (a statement running) may be
 * waiting for morvek_sqlite_changes_lock, or for the caller's own context.
 * A busy connection stops by itself at its next statement; one that must
 * start is tried again later, @late then. Returns TRUE when some
 * connection could not start. */
static gboolean
morvek_sqlite_changes_listen_everywhere (gboolean late)
{
  gboolean listening = g_atomic_int_get (&morvek_sqlite_changes_n_monitors) > 0;
  gboolean missed = FALSE;
  GHashTableIter iter;
  gpointer value;

  g_hash_table_iter_init (&iter, morvek_sqlite_changes_connections);
  while (g_hash_table_iter_next (&iter, NULL, &value))
    {
      MorvekSqliteChangeConnection *connection = (MorvekSqliteChangeConnection *) value;
      sqlite3_mutex *mutex = sqlite3_db_mutex (connection->handle);
      if (mutex != NULL && sqlite3_mutex_try (mutex) != SQLITE_OK)
        {
          missed = missed || listening;
          continue;
        }
      if (connection->listening != listening)
        {
          morvek_sqlite_changes_listen (connection, listening);
          if (listening && late)
            morvek_sqlite_changes_post_unheard (connection);
        }
      if (mutex != NULL)
        sqlite3_mutex_leave (mutex);
    }
  return missed;
}

static int
morvek_sqlite_changes_commit_hook (void *data)
{
  MorvekSqliteChangeConnection *connection = (MorvekSqliteChangeConnection *) data;

  connection->committing = TRUE;
  if (connection->carried->len > 0)
    {
      morvek_sqlite_changes_merge (connection, connection->carried);
      g_ptr_array_set_size (connection->carried, 0);
    }
  if (g_hash_table_size (connection->dirty) > 0)
    {
      _morvek_sqlite_changes_lock ();
      morvek_sqlite_changes_for_each_file (connection, morvek_sqlite_changes_before_commit);
      _morvek_sqlite_changes_unlock ();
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

  _morvek_sqlite_changes_lock ();
  morvek_sqlite_changes_for_each_file (connection, morvek_sqlite_changes_after_commit);
  _morvek_sqlite_changes_unlock ();
}

static void
morvek_sqlite_changes_commit_ended (MorvekSqliteChangeConnection *connection)
{
  if (g_hash_table_size (connection->dirty) > 0)
    morvek_sqlite_changes_published (connection);
  morvek_sqlite_changes_end_transaction (connection);
}

static int
morvek_sqlite_changes_trace (unsigned int event, void *data, void *p, void *x)
{
  MorvekSqliteChangeConnection *connection = (MorvekSqliteChangeConnection *) data;
  sqlite3_stmt *stmt = (sqlite3_stmt *) p;

  if (event == SQLITE_TRACE_STMT)
    {
      const char *text = (const char *) x;
      /* A trigger's program: its writes are the running statement's. Any
       * other text SQLite marks so is a statement run from inside another
       * one (by an application's SQL function): its writes count, but the
       * statement outside it is still the one running. */
      gboolean nested = text != NULL && text[0] == '-' && text[1] == '-';
      if (nested && strncmp (text, "-- TRIGGER ", 11) == 0)
        return 0;
      if (g_atomic_int_get (&morvek_sqlite_changes_n_monitors) == 0)
        {
          /* The last monitor has gone since: this statement runs unheard. */
          if (!nested)
            morvek_sqlite_changes_listen (connection, FALSE);
          return 0;
        }
      if (!nested)
        {
          connection->running = NULL;
          if (connection->carried->len > 0)
            g_ptr_array_set_size (connection->carried, 0);
          /* A commit whose statement had started before the trace came,
           * which SQLite never timed: it is over by now. */
          if (connection->committing && sqlite3_get_autocommit (connection->handle))
            morvek_sqlite_changes_commit_ended (connection);
        }
      if (sqlite3_stmt_readonly (stmt))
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
        morvek_sqlite_changes_commit_ended (connection);
    }
  return 0;
}

gboolean
_morvek_sqlite_changes_monitor_added (void)
{
  if (morvek_sqlite_changes_connections == NULL)
    morvek_sqlite_changes_connections = g_hash_table_new (g_direct_hash, g_direct_equal);
  g_atomic_int_inc (&morvek_sqlite_changes_n_monitors);
  return morvek_sqlite_changes_listen_everywhere (FALSE);
}

void
_morvek_sqlite_changes_monitor_removed (void)
{
  if (g_atomic_int_dec_and_test (&morvek_sqlite_changes_n_monitors))
    morvek_sqlite_changes_listen_everywhere (FALSE);
}

gboolean
_morvek_sqlite_changes_listen_again (void)
{
  return morvek_sqlite_changes_listen_everywhere (TRUE);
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

  _morvek_sqlite_changes_lock ();
  if (morvek_sqlite_changes_connections == NULL)
    morvek_sqlite_changes_connections = g_hash_table_new (g_direct_hash, g_direct_equal);
  g_hash_table_insert (morvek_sqlite_changes_connections, handle, connection);
  _morvek_sqlite_changes_unlock ();

  /* Registered first: a monitor made from now on finds the connection. No
   * statement exists yet, so no hook can be missed. */
  MorvekSqliteConnectionLock lock (handle);
  if (g_atomic_int_get (&morvek_sqlite_changes_n_monitors) > 0)
    morvek_sqlite_changes_listen (connection, TRUE);
}

void
_morvek_sqlite_changes_detach (MorvekSqliteDatabase *db, sqlite3 *handle)
{
  if (handle == NULL)
    return;

  /* Out of the registry first, so that no monitor installs the hooks
   * again once they are removed. */
  _morvek_sqlite_changes_lock ();
  MorvekSqliteChangeConnection *connection = NULL;
  if (morvek_sqlite_changes_connections != NULL)
    {
      connection = (MorvekSqliteChangeConnection *) g_hash_table_lookup (morvek_sqlite_changes_connections, handle);
      g_hash_table_remove (morvek_sqlite_changes_connections, handle);
      /* The monitors made for @db stop on their own contexts. */
      _morvek_sqlite_change_files_close (db);
    }
  _morvek_sqlite_changes_unlock ();

  if (connection != NULL)
    {
      {
        MorvekSqliteConnectionLock lock (handle);
        morvek_sqlite_changes_listen (connection, FALSE);
      }
      g_hash_table_unref (connection->write_sets);
      g_hash_table_unref (connection->dirty);
      g_ptr_array_unref (connection->carried);
      g_free (connection);
    }
}

gchar **
_morvek_sqlite_changes_read_set (MorvekSqliteDatabase *db, sqlite3 *handle, const gchar *sql, GError **error)
{
  _morvek_sqlite_changes_lock ();
  MorvekSqliteChangeConnection *connection =
    morvek_sqlite_changes_connections != NULL
      ? (MorvekSqliteChangeConnection *) g_hash_table_lookup (morvek_sqlite_changes_connections, handle)
      : NULL;
  _morvek_sqlite_changes_unlock ();

  if (connection == NULL)
    {
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed");
      return NULL;
    }

  g_autoptr (GPtrArray) reads = g_ptr_array_new_with_free_func (g_free);
  MorvekSqliteConnectionLock lock (handle);
  int rc = SQLITE_OK;
  /* With no monitor about, the authorizer is set for this compile only. */
  gboolean borrowed = !connection->listening;
  if (borrowed)
    sqlite3_set_authorizer (handle, morvek_sqlite_changes_authorize, connection);
  gboolean compiled = morvek_sqlite_changes_collect (connection, sql, TRUE, reads, &rc);
  if (borrowed)
    sqlite3_set_authorizer (handle, NULL, NULL);
  if (!compiled)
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
