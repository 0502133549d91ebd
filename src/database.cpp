/* database.cpp: the connection class MorvekSqliteDatabase (its error
 * domain and enumerations are in enums.cpp).
 *
 * The connection owns its state: the SQLite handle, the registry of its
 * live statements, the statement cache, its worker's slot, its waits and
 * the registry of what its close stops (blob streams, copies into it).
 * The other modules reach that state through the internal calls of
 * morvek-sqlite-database-private.h, and the connection calls none of
 * them back but through the entries they gave it. One circle is inherent
 * and stays: the close releases the statements (statement.cpp), and a
 * statement enters and leaves the connection's registry and reports its
 * errors through its connection; likewise the close shuts the worker
 * down (worker.cpp), whose jobs run on the connection. */

#include "morvek-sqlite-changes-private.h"
#include "morvek-sqlite-database-private.h"
#include "morvek-sqlite-statement-cache-private.h"
#include "morvek-sqlite-statement-registry-private.h"
#include "morvek-sqlite-wait-private.h"
#include "morvek-sqlite-worker-private.h"

#include <string.h>

#include <memory>

struct _MorvekSqliteDatabasePrivate {
  sqlite3 *handle;
  /* The registry: the statements' own list nodes, newest first. */
  GList *statements;
  /* The registry is reached from the caller's threads and from the
   * worker's (a statement may be released wherever its last reference
   * drops), so it takes a lock. */
  GMutex registry_lock;
  MorvekSqliteWorkerSlot async;
  MorvekSqliteStatementCache *cache;
  MorvekSqliteWaitState wait;
  /* What the close stops besides the statements
   * (morvek-sqlite-database-private.h): the entries, the stages stopped
   * (a bit each), and the condition a leaving entry signals. */
  GMutex stops_lock;
  GCond stops_left;
  GList *stops;
  guint stopped_stages;
  /* What statements that went while another thread held the connection's
   * mutex handed to it (handed-statements.cpp). */
  MorvekSqliteHandedStatements handed;
};

enum {
  PROP_0,
  PROP_IS_OPEN,
  PROP_LAST_INSERT_ROWID,
  PROP_CHANGES,
  PROP_IN_TRANSACTION,
};

static gpointer morvek_sqlite_database_parent_class = NULL;

static gint MorvekSqliteDatabase_private_offset;

/* Guards the statements' chains of registry entries, which may reach into
 * the registries of several connections; taken inside a registry's lock. */
static GMutex morvek_sqlite_registry_entries_lock;

static gsize morvek_sqlite_database_type_id__once = 0;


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

/* The code an SQLite failure is reported with: the connection's extended
 * code when it refines @code, else @code itself. Only @ext is masked, so a
 * @code that is already extended passes through unchanged. */
static gint
morvek_sqlite_select_code (gint code, gint ext)
{
  return (ext & 0xff) == code ? ext : code;
}

/* A C caller may pass any int as the mode, but C++ may not load a value
 * outside the enumeration's range through the enumeration type: the bits
 * are read as the int they are. */
static int
morvek_sqlite_open_mode_value (const MorvekSqliteOpenMode *mode)
{
  int value;

  static_assert (sizeof value == sizeof *mode, "an open mode is stored as an int");
  memcpy (&value, mode, sizeof value);
  return value;
}

static int
morvek_sqlite_open_flags (int mode, gboolean uri)
{
  int flags;

  switch (mode)
    {
    case MORVEK_SQLITE_OPEN_MODE_READONLY:
      flags = SQLITE_OPEN_READONLY;
      break;
    case MORVEK_SQLITE_OPEN_MODE_READWRITE:
      flags = SQLITE_OPEN_READWRITE;
      break;
    default:
      flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    }

  return uri ? flags | SQLITE_OPEN_URI : flags;
}

/* The name to give SQLite for @path: SQLite built with SQLITE_USE_URI reads
 * a name that starts with "file:" as a URI whatever the flags say, and a
 * leading "./" keeps it the relative file name it is. Returns NULL when
 * @path goes to SQLite as it is. */
static gchar *
morvek_sqlite_database_plain_file_name (const gchar *path, gboolean uri)
{
  if (uri || strncmp (path, "file:", 5) != 0)
    return NULL;
  return g_strconcat ("./", path, NULL);
}

/* Reports a refused open. @handle is what SQLite produced all the same, or
 * NULL; the caller closes it afterwards, so its message and extended code
 * are read while it still exists. */
static void
morvek_sqlite_database_report_open_failure (sqlite3 *handle, int rc, GError **error)
{
  OwnedString message;
  int ext;

  if (handle != NULL)
    {
      message.reset (g_strdup (sqlite3_errmsg (handle)));
      ext = sqlite3_extended_errcode (handle);
    }
  else
    {
      message.reset (g_strdup (sqlite3_errstr (rc)));
      ext = rc;
    }

  g_propagate_error (error, morvek_sqlite_sqlite_error (morvek_sqlite_select_code (rc, ext), message.get ()));
}

static sqlite3 *
morvek_sqlite_database_require_handle (MorvekSqliteDatabase *self, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  sqlite3 *handle = self->priv->handle;
  if (handle == NULL)
    g_propagate_error (error, morvek_sqlite_sqlite_error (SQLITE_MISUSE, "database is not open"));
  return handle;
}

/* The newest registered statement, or NULL. The registry may change on
 * another thread between two calls (a statement released there). */
static MorvekSqliteStatement *
morvek_sqlite_database_first_statement (MorvekSqliteDatabase *self)
{
  MorvekSqliteDatabasePrivate *priv = self->priv;

  _morvek_sqlite_mutex_lock (&priv->registry_lock);
  auto *stmt = static_cast<MorvekSqliteStatement *> (priv->statements != NULL ? priv->statements->data : NULL);
  _morvek_sqlite_mutex_unlock (&priv->registry_lock);
  return stmt;
}

/* Stops every entry of @stage in the registry of what the close stops,
 * and waits for those that leave by themselves; no entry of @stage enters
 * from then on. */
static void
morvek_sqlite_database_stop_stage (MorvekSqliteDatabase *self, MorvekSqliteCloseStage stage)
{
  MorvekSqliteDatabasePrivate *priv = self->priv;

  _morvek_sqlite_mutex_lock (&priv->stops_lock);
  priv->stopped_stages |= 1u << stage;
  for (;;)
    {
      gboolean waiting = FALSE;
      for (GList *node = priv->stops; node != NULL;)
        {
          GList *next = node->next;
          auto *stop = static_cast<MorvekSqliteCloseStop *> (node->data);

          if (stop->stage == stage)
            {
              if (stop->stop (stop->data))
                priv->stops = g_list_delete_link (priv->stops, node);
              else
                waiting = TRUE;
            }
          node = next;
        }
      if (!waiting)
        break;
      MORVEK_SQLITE_HAND_OVER (&priv->stops_lock);
      g_cond_wait (&priv->stops_left, &priv->stops_lock);
      MORVEK_SQLITE_TAKE_OVER (&priv->stops_lock);
    }
  _morvek_sqlite_mutex_unlock (&priv->stops_lock);
}

static void
morvek_sqlite_database_get_property (GObject *object, guint property_id, GValue *value, GParamSpec *pspec)
{
  MorvekSqliteDatabase *self = MORVEK_SQLITE_DATABASE (object);

  switch (property_id)
    {
    case PROP_IS_OPEN:
      g_value_set_boolean (value, morvek_sqlite_database_get_is_open (self));
      break;
    case PROP_LAST_INSERT_ROWID:
      g_value_set_int64 (value, morvek_sqlite_database_get_last_insert_rowid (self));
      break;
    case PROP_CHANGES:
      g_value_set_int64 (value, morvek_sqlite_database_get_changes (self));
      break;
    case PROP_IN_TRANSACTION:
      g_value_set_boolean (value, morvek_sqlite_database_get_in_transaction (self));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
morvek_sqlite_database_finalize (GObject *object)
{
  MorvekSqliteDatabase *self = MORVEK_SQLITE_DATABASE (object);
  MorvekSqliteDatabasePrivate *priv = self->priv;

  /* Every live statement and every queued job holds a reference on its
   * connection, so no statement needs closing and the queue is empty here:
   * only the idle worker is left to stop, before its handle goes. Only a
   * statement that a caller entered by hand can still be registered; it
   * leaves the registry with it. */
  _morvek_sqlite_worker_shutdown (self);
  g_clear_pointer (&priv->cache, _morvek_sqlite_statement_cache_free);
  _morvek_sqlite_handed_finalize_every (&priv->handed);
  _morvek_sqlite_changes_detach (self, priv->handle);
  g_clear_pointer (&priv->handle, sqlite3_close);
  for (MorvekSqliteStatement *stmt; (stmt = morvek_sqlite_database_first_statement (self)) != NULL;)
    morvek_sqlite_database_unregister (self, stmt);
  g_mutex_clear (&priv->registry_lock);
  g_mutex_clear (&priv->async.lock);
  g_mutex_clear (&priv->stops_lock);
  g_cond_clear (&priv->stops_left);
  _morvek_sqlite_handed_clear (&priv->handed);

  G_OBJECT_CLASS (morvek_sqlite_database_parent_class)->finalize (object);
}

static void
morvek_sqlite_database_class_init (gpointer klass, gpointer class_data)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  const GParamFlags flags = (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);

  (void) class_data;
  morvek_sqlite_database_parent_class = g_type_class_peek_parent (klass);
  g_type_class_adjust_private_offset (klass, &MorvekSqliteDatabase_private_offset);

  object_class->get_property = morvek_sqlite_database_get_property;
  object_class->finalize = morvek_sqlite_database_finalize;

  /**
   * MorvekSqliteDatabase:is-open:
   *
   * Whether the connection is open.
   */
  g_object_class_install_property (object_class, PROP_IS_OPEN,
                                   g_param_spec_boolean ("is-open", "is-open", "is-open", FALSE, flags));

  /**
   * MorvekSqliteDatabase:last-insert-rowid:
   *
   * The rowid of the most recent successful insert; 0 when closed.
   */
  g_object_class_install_property (object_class, PROP_LAST_INSERT_ROWID,
                                   g_param_spec_int64 ("last-insert-rowid", "last-insert-rowid", "last-insert-rowid",
                                                       G_MININT64, G_MAXINT64, 0, flags));

  /**
   * MorvekSqliteDatabase:changes:
   *
   * The number of rows changed by the most recent statement; 0 when closed.
   */
  g_object_class_install_property (
    object_class, PROP_CHANGES, g_param_spec_int64 ("changes", "changes", "changes", G_MININT64, G_MAXINT64, 0, flags));

  /**
   * MorvekSqliteDatabase:in-transaction:
   *
   * Whether an explicit transaction is open (SQLite's autocommit is off).
   */
  g_object_class_install_property (
    object_class, PROP_IN_TRANSACTION,
    g_param_spec_boolean ("in-transaction", "in-transaction", "in-transaction", FALSE, flags));
}

static void
morvek_sqlite_database_instance_init (GTypeInstance *instance, gpointer klass)
{
  MorvekSqliteDatabase *self = (MorvekSqliteDatabase *) instance;

  (void) klass;
  self->priv = (MorvekSqliteDatabasePrivate *) G_STRUCT_MEMBER_P (self, MorvekSqliteDatabase_private_offset);
  /* A mutex inside an object must be initialised; zero-filling is only
   * enough for one in static storage. */
  g_mutex_init (&self->priv->registry_lock);
  g_mutex_init (&self->priv->async.lock);
  g_mutex_init (&self->priv->stops_lock);
  g_cond_init (&self->priv->stops_left);
  _morvek_sqlite_handed_init (&self->priv->handed);
}

static GType
morvek_sqlite_database_get_type_once (void)
{
  static const GTypeInfo info = {
    sizeof (MorvekSqliteDatabaseClass),
    NULL, /* base_init */
    NULL, /* base_finalize */
    morvek_sqlite_database_class_init,
    NULL, /* class_finalize */
    NULL, /* class_data */
    sizeof (MorvekSqliteDatabase),
    0, /* n_preallocs */
    morvek_sqlite_database_instance_init,
    NULL, /* value_table */
  };
  GType type_id = g_type_register_static (G_TYPE_OBJECT, "MorvekSqliteDatabase", &info, (GTypeFlags) 0);

  MorvekSqliteDatabase_private_offset = g_type_add_instance_private (type_id, sizeof (MorvekSqliteDatabasePrivate));
  return type_id;
}

sqlite3 *
_morvek_sqlite_database_get_handle (MorvekSqliteDatabase *self)
{
  return self->priv->handle;
}

void
_morvek_sqlite_database_lock_stops (MorvekSqliteDatabase *self)
{
  _morvek_sqlite_mutex_lock (&self->priv->stops_lock);
}

void
_morvek_sqlite_database_unlock_stops (MorvekSqliteDatabase *self)
{
  _morvek_sqlite_mutex_unlock (&self->priv->stops_lock);
}

sqlite3 *
_morvek_sqlite_database_enter_stop (MorvekSqliteDatabase *self, MorvekSqliteCloseStop *stop)
{
  MorvekSqliteDatabasePrivate *priv = self->priv;

  if (priv->handle == NULL || (priv->stopped_stages & (1u << stop->stage)) != 0)
    return NULL;
  priv->stops = g_list_prepend (priv->stops, stop);
  return priv->handle;
}

void
_morvek_sqlite_database_leave_stop (MorvekSqliteDatabase *self, MorvekSqliteCloseStop *stop)
{
  self->priv->stops = g_list_remove (self->priv->stops, stop);
  g_cond_broadcast (&self->priv->stops_left);
}

int
_morvek_sqlite_open_mode_bits (const MorvekSqliteOpenMode *mode)
{
  return morvek_sqlite_open_mode_value (mode);
}

sqlite3 *
_morvek_sqlite_database_open_handle (const gchar *path, int mode_bits, gboolean uri, int extra_flags, GError **error)
{
  OwnedString plain (morvek_sqlite_database_plain_file_name (path, uri));
  sqlite3 *opened = NULL;
  int flags = morvek_sqlite_open_flags (mode_bits, uri) | extra_flags;
  int rc = sqlite3_open_v2 (plain != nullptr ? plain.get () : path, &opened, flags, NULL);
  OwnedConnection handle (opened);

  if (rc != SQLITE_OK)
    {
      morvek_sqlite_database_report_open_failure (handle.get (), rc, error);
      return NULL;
    }

  sqlite3_extended_result_codes (handle.get (), 1);
  return handle.release ();
}

void
_morvek_sqlite_database_take_handle (MorvekSqliteDatabase *self, sqlite3 *handle)
{
  self->priv->handle = handle;
  _morvek_sqlite_changes_attach (self, handle);
}

MorvekSqliteWorkerSlot *
_morvek_sqlite_database_get_worker_slot (MorvekSqliteDatabase *self)
{
  return &self->priv->async;
}

MorvekSqliteStatementCache **
_morvek_sqlite_database_get_cache_slot (MorvekSqliteDatabase *self)
{
  return &self->priv->cache;
}

MorvekSqliteWaitState *
_morvek_sqlite_database_get_wait_state (MorvekSqliteDatabase *self)
{
  return &self->priv->wait;
}

void
_morvek_sqlite_database_let_go (MorvekSqliteDatabase *self, sqlite3_stmt *stmt)
{
  _morvek_sqlite_handed_let_go (&self->priv->handed, stmt);
}

void
_morvek_sqlite_database_finalize_handed_now (MorvekSqliteDatabase *self)
{
  if (self != NULL)
    _morvek_sqlite_handed_finalize_now (&self->priv->handed);
}

/* The first statement of @sql, compiled with sqlite3_prepare_v3()'s
 * @prepare_flags, or NULL (with @error set on failure; without, when @sql
 * holds no statement), *@tail set past it. A failure's error is read
 * while the connection's mutex is held, so that a call on another thread
 * cannot replace SQLite's message in between; so is a step's. */
static sqlite3_stmt *
morvek_sqlite_database_compile (MorvekSqliteDatabase *db,
                                sqlite3 *handle,
                                const gchar *sql,
                                unsigned int prepare_flags,
                                const gchar **tail,
                                GError **error)
{
  MorvekSqliteConnectionLock lock (handle);
  sqlite3_stmt *stmt = NULL;

  /* Under the mutex already, the handed statements need no try. */
  if (G_UNLIKELY (g_atomic_int_get (&_morvek_sqlite_handed_statements) != 0))
    _morvek_sqlite_handed_finalize_held (&db->priv->handed);
  int rc = sqlite3_prepare_v3 (handle, sql, -1, prepare_flags, &stmt, tail);
  if (rc != SQLITE_OK)
    g_propagate_error (error, morvek_sqlite_database_make_error (db, rc, NULL));
  return stmt;
}

sqlite3_stmt *
_morvek_sqlite_database_compile_first (MorvekSqliteDatabase *db,
                                       sqlite3 *handle,
                                       const gchar *sql,
                                       unsigned int prepare_flags,
                                       const gchar **tail,
                                       GError **error)
{
  GError *failure = NULL;
  sqlite3_stmt *stmt = morvek_sqlite_database_compile (db, handle, sql, prepare_flags, tail, &failure);

  if (stmt == NULL && failure == NULL)
    failure = morvek_sqlite_sqlite_error (SQLITE_ERROR, "the SQL text contains no statement");
  if (failure != NULL)
    g_propagate_error (error, failure);
  return stmt;
}

/* SQLite's result code. */
static int
morvek_sqlite_job_step (MorvekSqliteDatabase *db, sqlite3 *handle, sqlite3_stmt *stmt, GError **error)
{
  MorvekSqliteConnectionLock lock (handle);

  int rc = sqlite3_step (stmt);
  if (G_UNLIKELY (rc != SQLITE_ROW && rc != SQLITE_DONE))
    g_propagate_error (error, morvek_sqlite_database_make_error (db, rc, NULL));
  return rc;
}

/* As sqlite3_exec() runs a script, with the one check between two
 * statements that SQLite's progress handler cannot make for @job: it is
 * called only every so many instructions of one statement, which a short
 * one never reaches. Without @job, nothing stops the script there: a
 * ROLLBACK after a cancelled job's failure must still run. */
gboolean
_morvek_sqlite_database_run_script (
  MorvekSqliteDatabase *self, sqlite3 *handle, const gchar *sql, GTask *job, GError **error)
{
  for (const gchar *tail = sql; *tail != '\0';)
    {
      if (job != NULL && _morvek_sqlite_job_check_cancelled (job, error))
        return FALSE;

      GError *failure = NULL;
      OwnedStatement stmt (morvek_sqlite_database_compile (self, handle, tail, 0, &tail, &failure));
      if (failure != NULL)
        {
          g_propagate_error (error, failure);
          return FALSE;
        }
      if (stmt == nullptr)
        continue;

      int rc;
      while ((rc = morvek_sqlite_job_step (self, handle, stmt.get (), error)) == SQLITE_ROW)
        ;
      if (rc != SQLITE_DONE)
        return FALSE;
    }
  return TRUE;
}

/**
 * morvek_sqlite_database_get_type:
 *
 * Registers #MorvekSqliteDatabase on the first call.
 *
 * Returns: the #GType of #MorvekSqliteDatabase
 */
GType
morvek_sqlite_database_get_type (void)
{
  return morvek_sqlite_type_id_once (&morvek_sqlite_database_type_id__once, morvek_sqlite_database_get_type_once);
}

/**
 * morvek_sqlite_database_construct: (skip)
 * @object_type: #MorvekSqliteDatabase or a type derived from it
 *
 * Makes a closed connection of @object_type. It stays closed: only
 * morvek_sqlite_database_open() makes an open connection.
 *
 * Returns: (transfer full): a new closed connection
 */
MorvekSqliteDatabase *
morvek_sqlite_database_construct (GType object_type)
{
  return static_cast<MorvekSqliteDatabase *> (g_object_new (object_type, NULL));
}

/**
 * morvek_sqlite_database_new: (skip)
 *
 * Makes a closed #MorvekSqliteDatabase. It stays closed: only
 * morvek_sqlite_database_open() makes an open connection. Hidden from the
 * bindings, which open connections with morvek_sqlite_database_open() or
 * morvek_sqlite_database_open_async().
 *
 * Returns: (transfer full): a new closed connection
 */
MorvekSqliteDatabase *
morvek_sqlite_database_new (void)
{
  return morvek_sqlite_database_construct (MORVEK_SQLITE_TYPE_DATABASE);
}

/**
 * morvek_sqlite_database_open:
 * @path: a file name, ":memory:", or with @uri an SQLite URI file name
 * @mode: how to open the database
 * @uri: whether @path is interpreted as a URI file name
 * @error: return location for a #GError, or %NULL
 *
 * Opens a connection with SQLite's extended result codes switched on.
 * Without @uri, @path is a file name whatever SQLite's build reads by
 * default: "file:data.db?mode=ro" is a file of that name in the current
 * directory.
 *
 * ```c
 * g_autoptr (GError) error = NULL;
 * g_autoptr (MorvekSqliteDatabase) db =
 *   morvek_sqlite_database_open ("notes.db", MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);
 * if (db == NULL)
 *   g_printerr ("cannot open notes.db: %s\n", error->message);
 * ```
 *
 * Returns: (transfer full): a new open connection, or %NULL with @error set
 */
MorvekSqliteDatabase *
morvek_sqlite_database_open (const gchar *path, MorvekSqliteOpenMode mode, gboolean uri, GError **error)
{
  g_return_val_if_fail (path != NULL, NULL);

  sqlite3 *handle = _morvek_sqlite_database_open_handle (path, morvek_sqlite_open_mode_value (&mode), uri, 0, error);
  if (handle == NULL)
    return NULL;

  MorvekSqliteDatabase *self = morvek_sqlite_database_new ();
  _morvek_sqlite_database_take_handle (self, handle);
  return self;
}

/**
 * morvek_sqlite_database_close:
 * @self: a #MorvekSqliteDatabase
 *
 * Releases every statement of the connection, newest first, then closes the
 * SQLite connection. The statements stay valid objects in their released
 * state. Closing a closed connection does nothing. The connection stays
 * alive until close returns, even when its statements held the last
 * reference to it.
 *
 * When async calls are pending, they end first: queued ones with
 * %G_IO_ERROR_CLOSED (their callbacks run from the caller's main context,
 * never from inside this call), the running one is interrupted, and the
 * connection's worker thread is joined.
 */
void
morvek_sqlite_database_close (MorvekSqliteDatabase *self)
{
  g_return_if_fail (self != NULL);

  MorvekSqliteDatabasePrivate *priv = self->priv;
  if (priv->handle == NULL)
    return;

  /* No job may run once the statements start to go. */
  _morvek_sqlite_worker_shutdown (self);
  /* A copy into this connection runs on its source's worker, and may be
   * waiting for this connection's lock. */
  _morvek_sqlite_wait_close (self);
  morvek_sqlite_database_stop_stage (self, MORVEK_SQLITE_CLOSE_STAGE_FIRST);

  /* Releasing the last statement may drop the last reference, and so may
   * a weak or toggle notify that release sets off: this one is dropped
   * once the handle is closed. */
  g_object_ref (self);

  /* Each statement leaves the registry before its release, which then
   * finds nothing to remove; one finalised meanwhile by a notify has left
   * it already, and one prepared meanwhile is released too. */
  for (MorvekSqliteStatement *stmt; (stmt = morvek_sqlite_database_first_statement (self)) != NULL;)
    {
      morvek_sqlite_database_unregister (self, stmt);
      morvek_sqlite_statement_close (stmt);
    }

  g_clear_pointer (&priv->cache, _morvek_sqlite_statement_cache_free);
  _morvek_sqlite_handed_finalize_every (&priv->handed);
  morvek_sqlite_database_stop_stage (self, MORVEK_SQLITE_CLOSE_STAGE_LAST);
  _morvek_sqlite_changes_detach (self, priv->handle);
  g_clear_pointer (&priv->handle, sqlite3_close);
  g_object_unref (self);
}

/**
 * morvek_sqlite_database_register: (skip)
 * @self: a #MorvekSqliteDatabase
 * @stmt: a statement prepared on @self
 *
 * Enters @stmt at the head of the connection's registry of live statements,
 * without taking a reference on it. Statement construction calls this.
 * Registering a statement again, here or on another connection, adds one
 * more entry; each morvek_sqlite_database_unregister() removes one.
 */
void
morvek_sqlite_database_register (MorvekSqliteDatabase *self, MorvekSqliteStatement *stmt)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (stmt != NULL);

  MorvekSqliteRegistryEntry *entry = _morvek_sqlite_statement_get_registry_entry (stmt);
  MorvekSqliteDatabasePrivate *priv = self->priv;

  _morvek_sqlite_mutex_lock (&priv->registry_lock);
  _morvek_sqlite_mutex_lock (&morvek_sqlite_registry_entries_lock);
  MorvekSqliteRegistryLink *link = entry->first.registry == NULL ? &entry->first : g_new0 (MorvekSqliteRegistryLink, 1);
  link->link.data = stmt;
  link->registry = self;
  link->older = entry->newest;
  entry->newest = link;
  priv->statements = g_list_insert_before_link (priv->statements, priv->statements, &link->link);
  _morvek_sqlite_mutex_unlock (&morvek_sqlite_registry_entries_lock);
  _morvek_sqlite_mutex_unlock (&priv->registry_lock);
}

/**
 * morvek_sqlite_database_unregister: (skip)
 * @self: a #MorvekSqliteDatabase
 * @stmt: a statement of @self
 *
 * Removes one entry of @stmt from the registry, the newest, if it is there,
 * without dropping a reference. A statement registered twice stays in
 * the registry with its other entry, and the connection's close still
 * releases it. Statement release removes every entry.
 */
void
morvek_sqlite_database_unregister (MorvekSqliteDatabase *self, MorvekSqliteStatement *stmt)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (stmt != NULL);

  MorvekSqliteRegistryEntry *entry = _morvek_sqlite_statement_get_registry_entry (stmt);
  MorvekSqliteDatabasePrivate *priv = self->priv;

  _morvek_sqlite_mutex_lock (&priv->registry_lock);
  _morvek_sqlite_mutex_lock (&morvek_sqlite_registry_entries_lock);
  /* The statement's one entry, or its newest, is the first looked at. */
  MorvekSqliteRegistryLink **place = &entry->newest;
  while (*place != NULL && (*place)->registry != self)
    place = &(*place)->older;
  MorvekSqliteRegistryLink *link = *place;
  if (link != NULL)
    {
      *place = link->older;
      priv->statements = g_list_remove_link (priv->statements, &link->link);
      link->registry = NULL;
      link->older = NULL;
    }
  _morvek_sqlite_mutex_unlock (&morvek_sqlite_registry_entries_lock);
  _morvek_sqlite_mutex_unlock (&priv->registry_lock);

  if (link != NULL && link != &entry->first)
    g_free (link);
}

void
_morvek_sqlite_database_unregister_everywhere (MorvekSqliteStatement *stmt)
{
  MorvekSqliteRegistryEntry *entry = _morvek_sqlite_statement_get_registry_entry (stmt);

  for (;;)
    {
      _morvek_sqlite_mutex_lock (&morvek_sqlite_registry_entries_lock);
      MorvekSqliteDatabase *registry = entry->newest != NULL ? entry->newest->registry : NULL;
      _morvek_sqlite_mutex_unlock (&morvek_sqlite_registry_entries_lock);
      if (registry == NULL)
        return;
      /* Removes this entry, unless another thread (a close of that
       * connection) took it out meanwhile. */
      morvek_sqlite_database_unregister (registry, stmt);
    }
}

/**
 * morvek_sqlite_database_make_error: (skip)
 * @self: a #MorvekSqliteDatabase
 * @code: the result code of a failed SQLite call
 * @message: (nullable): the message to use, or %NULL for the connection's
 *   current SQLite message
 *
 * Makes the error for an SQLite failure on this connection, as the
 * library's own calls report it; hidden from the bindings. Its code is the
 * connection's extended error code when that refines @code, else @code. A
 * closed connection contributes nothing: the code stays @code and, without
 * @message, the text is SQLite's standard one for @code.
 *
 * Returns: (transfer full): a new #GError
 */
GError *
morvek_sqlite_database_make_error (MorvekSqliteDatabase *self, gint code, const gchar *message)
{
  g_return_val_if_fail (self != NULL, NULL);

  /* A wait for a lock that a stop ended is reported as the interrupt it
   * is, not as the timeout it did not reach. */
  if ((code & 0xff) == SQLITE_BUSY && _morvek_sqlite_wait_take_busy_end (self) != MORVEK_SQLITE_WAIT_TIMED_OUT)
    return morvek_sqlite_sqlite_error (SQLITE_INTERRUPT, sqlite3_errstr (SQLITE_INTERRUPT));

  sqlite3 *handle = self->priv->handle;
  if (handle == NULL)
    return morvek_sqlite_sqlite_error (code, message != NULL ? message : sqlite3_errstr (code));

  /* The worker, or any thread, may be failing a call on the connection
   * right now, which replaces the message being copied: read the code and
   * copy the message under the connection's mutex. */
  gint chosen;
  OwnedString copy;
  {
    MorvekSqliteConnectionLock lock (handle);
    chosen = morvek_sqlite_select_code (code, sqlite3_extended_errcode (handle));
    copy.reset (g_strdup (message != NULL ? message : sqlite3_errmsg (handle)));
  }
  return morvek_sqlite_sqlite_error (chosen, copy.get ());
}

/**
 * morvek_sqlite_database_get_is_open:
 * @self: a #MorvekSqliteDatabase
 *
 * Tells whether the connection is open. A connection is open from
 * morvek_sqlite_database_open() until morvek_sqlite_database_close(); a
 * closed one never opens again, and every call that needs SQLite fails on
 * it with %SQLITE_MISUSE. This is the #MorvekSqliteDatabase:is-open
 * property.
 *
 * Returns: whether the connection is open
 */
gboolean
morvek_sqlite_database_get_is_open (MorvekSqliteDatabase *self)
{
  g_return_val_if_fail (self != NULL, FALSE);

  return self->priv->handle != NULL;
}

/**
 * morvek_sqlite_database_get_last_insert_rowid:
 * @self: a #MorvekSqliteDatabase
 *
 * Gives the rowid of the row the connection's most recent successful
 * `INSERT` made, such as a new `INTEGER PRIMARY KEY`.
 *
 * ```c
 * morvek_sqlite_database_exec (db, "INSERT INTO fruit (name) VALUES ('fig')", &error);
 * gint64 id = morvek_sqlite_database_get_last_insert_rowid (db);
 * ```
 *
 * A failed insert leaves it unchanged. This is the
 * #MorvekSqliteDatabase:last-insert-rowid property.
 *
 * Returns: the rowid of the most recent successful insert, 0 when closed
 */
gint64
morvek_sqlite_database_get_last_insert_rowid (MorvekSqliteDatabase *self)
{
  g_return_val_if_fail (self != NULL, -1);

  sqlite3 *handle = self->priv->handle;
  return handle != NULL ? sqlite3_last_insert_rowid (handle) : 0;
}

/**
 * morvek_sqlite_database_get_changes:
 * @self: a #MorvekSqliteDatabase
 *
 * Gives the number of rows the connection's most recent `INSERT`,
 * `UPDATE` or `DELETE` changed. Other statements leave it unchanged;
 * morvek_sqlite_database_execute() returns the count of its own statement
 * directly. This is the #MorvekSqliteDatabase:changes property.
 *
 * Returns: the rows changed by the most recent statement, 0 when closed
 */
gint64
morvek_sqlite_database_get_changes (MorvekSqliteDatabase *self)
{
  g_return_val_if_fail (self != NULL, -1);

  sqlite3 *handle = self->priv->handle;
  return handle != NULL ? sqlite3_changes64 (handle) : 0;
}

/**
 * morvek_sqlite_database_get_in_transaction:
 * @self: a #MorvekSqliteDatabase
 *
 * Tells whether a transaction is open on the connection, whether
 * morvek_sqlite_database_begin() or the caller's own `BEGIN` opened it
 * (SQLite's autocommit mode is off). This is the
 * #MorvekSqliteDatabase:in-transaction property.
 *
 * Returns: whether an explicit transaction is open, %FALSE when closed
 */
gboolean
morvek_sqlite_database_get_in_transaction (MorvekSqliteDatabase *self)
{
  g_return_val_if_fail (self != NULL, FALSE);

  sqlite3 *handle = self->priv->handle;
  return handle != NULL && sqlite3_get_autocommit (handle) == 0;
}

/**
 * morvek_sqlite_database_interrupt:
 * @self: a #MorvekSqliteDatabase
 *
 * Makes every statement now running on the connection stop at its next
 * step, which then fails with SQLite's 9 (`SQLITE_INTERRUPT`); statements
 * that start after every running one has stopped are not affected. A
 * statement waiting for a lock (see
 * morvek_sqlite_database_set_busy_timeout()) stops waiting and fails the
 * same way. On a closed connection it does nothing.
 *
 * Unlike the rest of the connection's calls, this one may come from another
 * thread while the owning thread is inside a step (that is its purpose: a
 * shell stops a long query when Ctrl-C is pressed), as long as the caller
 * keeps the connection from being closed or finalised meanwhile. It is not
 * async-signal-safe: call it from a thread, or a GLib signal source, never
 * from a signal handler.
 *
 * ```c
 * #include <glib-unix.h>
 *
 * static gboolean
 * on_sigint (gpointer user_data)
 * {
 *   morvek_sqlite_database_interrupt (user_data);
 *   return G_SOURCE_CONTINUE;
 * }
 *
 * // Dispatched by a main loop on another thread than the one running
 * // statements, which keeps a reference on db and does not close it.
 * g_autoptr (GSource) source = g_unix_signal_source_new (SIGINT);
 * g_source_set_callback (source, on_sigint, db, NULL);
 * g_source_attach (source, signal_context);
 * ```
 */
void
morvek_sqlite_database_interrupt (MorvekSqliteDatabase *self)
{
  g_return_if_fail (self != NULL);

  sqlite3 *handle = self->priv->handle;
  if (handle != NULL)
    {
      sqlite3_interrupt (handle);
      _morvek_sqlite_wait_interrupt (self);
    }
}

/**
 * morvek_sqlite_database_exec:
 * @self: a #MorvekSqliteDatabase
 * @sql: one or more SQL statements
 * @error: return location for a #GError, or %NULL
 *
 * Runs every statement of @sql in order, discarding any rows, and stops at
 * the first failure.
 *
 * ```c
 * morvek_sqlite_database_exec (db,
 *                              "CREATE TABLE IF NOT EXISTS note (id INTEGER PRIMARY KEY, body TEXT);"
 *                              "CREATE INDEX IF NOT EXISTS note_body ON note (body);",
 *                              &error);
 * ```
 */
void
morvek_sqlite_database_exec (MorvekSqliteDatabase *self, const gchar *sql, GError **error)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (sql != NULL);

  sqlite3 *handle = morvek_sqlite_database_require_handle (self, error);
  if (handle == NULL)
    return;

  /* The whole script under the connection's mutex: no job of the worker
   * runs between two of its statements. */
  MorvekSqliteConnectionLock lock (handle);
  _morvek_sqlite_database_run_script (self, handle, sql, NULL, error);
}

/**
 * morvek_sqlite_database_prepare:
 * @self: a #MorvekSqliteDatabase
 * @sql: SQL text; only its first statement is compiled
 * @error: return location for a #GError, or %NULL
 *
 * Compiles the first statement of @sql. A text without any statement (empty,
 * blanks or comments only) fails with %SQLITE_ERROR.
 *
 * ```c
 * g_autoptr (MorvekSqliteStatement) stmt =
 *   morvek_sqlite_database_prepare (db, "SELECT body FROM note WHERE id = ?1", &error);
 * if (stmt != NULL)
 *   morvek_sqlite_statement_bind_int64 (stmt, 1, 7, &error);
 * ```
 *
 * Returns: (transfer full): a new statement, or %NULL with @error set
 */
MorvekSqliteStatement *
morvek_sqlite_database_prepare (MorvekSqliteDatabase *self, const gchar *sql, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);
  g_return_val_if_fail (sql != NULL, NULL);

  sqlite3 *handle = morvek_sqlite_database_require_handle (self, error);
  if (handle == NULL)
    return NULL;

  /* The error is built before any handle SQLite returned is finalised,
   * and under the connection's mutex, so it carries the message of the
   * failed compilation and not of another thread's call. */
  MorvekSqliteCallerMark mark (handle);
  OwnedStatement stmt (_morvek_sqlite_database_compile_first (self, handle, sql, 0, NULL, error));
  if (stmt == nullptr)
    return NULL;

  /* From here on the statement object alone owns the compiled statement. */
  return morvek_sqlite_statement_new (self, stmt.release ());
}
