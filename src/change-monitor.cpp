/* change-monitor.cpp: MorvekSqliteChangeMonitor, and the delivery of what
 * a watched file hears to the contexts of its monitors.
 *
 * A monitor watches one database file (change-files.cpp), whose in-process
 * commits reach it through every connection's hooks (change-hooks.cpp).
 * Both post to the monitor's shared half from whichever thread hears the
 * commit; the monitor emits what gathered there on its creator's context,
 * at most once per dispatch and no more often than its rate limit. */

#include "morvek-sqlite-change-registry-private.h"

struct _MorvekSqliteChangeMonitorPrivate {
  MorvekSqliteDatabase *db;
  MorvekSqliteChangeShared *shared;
  MorvekSqliteChangeFile *file;
  gchar **tables;
  MorvekSqliteChangeWatch watch;
  GSource *rate_source;
  /* Retries the connections that were busy when the monitor came. */
  GSource *listen_source;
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

/* How often connections busy when a monitor came are tried again. */
static const guint MORVEK_SQLITE_CHANGE_LISTEN_RETRY_MS = 1;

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

void
_morvek_sqlite_change_shared_schedule (MorvekSqliteChangeShared *shared)
{
  if (shared->scheduled)
    return;
  shared->scheduled = TRUE;
  _morvek_sqlite_idle_on (shared->context, G_PRIORITY_DEFAULT, morvek_sqlite_change_monitor_dispatch,
                          morvek_sqlite_change_shared_ref (shared), morvek_sqlite_change_shared_unref,
                          "[morvek-sqlite] change monitor");
}

void
_morvek_sqlite_change_file_post (MorvekSqliteChangeFile *file, const gchar *table)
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
          _morvek_sqlite_change_shared_schedule (shared);
        }
      _morvek_sqlite_mutex_unlock (&shared->lock);
    }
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

/* Stops what watches the files; on the monitor's context. */
static void
morvek_sqlite_change_monitor_stop (MorvekSqliteChangeMonitor *self)
{
  MorvekSqliteChangeMonitorPrivate *priv = self->priv;

  _morvek_sqlite_change_watch_stop (&priv->watch);
  morvek_sqlite_change_source_clear (&priv->rate_source);
  morvek_sqlite_change_source_clear (&priv->listen_source);

  if (priv->shared != NULL)
    {
      _morvek_sqlite_changes_lock ();
      priv->file->monitors = g_list_remove (priv->file->monitors, priv->shared);
      _morvek_sqlite_changes_monitor_removed ();
      _morvek_sqlite_changes_unlock ();
      priv->shared->owner = NULL;
    }
}

static gboolean
morvek_sqlite_change_monitor_listen_again (gpointer data)
{
  MorvekSqliteChangeMonitor *self = MORVEK_SQLITE_CHANGE_MONITOR (data);

  _morvek_sqlite_changes_lock ();
  gboolean missed = _morvek_sqlite_changes_listen_again ();
  _morvek_sqlite_changes_unlock ();
  if (missed)
    return G_SOURCE_CONTINUE;
  g_clear_pointer (&self->priv->listen_source, g_source_unref);
  return G_SOURCE_REMOVE;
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
      _morvek_sqlite_changes_lock ();
      _morvek_sqlite_change_file_unref (priv->file);
      _morvek_sqlite_changes_unlock ();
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
 * are told as the first only. A connection of this process that was in
 * the middle of a transaction, or running a statement on another thread,
 * when the first monitor of the process came tells that transaction's
 * commit with %NULL tables; the next ones by name.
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

  g_autofree gchar *key = _morvek_sqlite_changes_key (handle, "main");
  _morvek_sqlite_changes_lock ();
  priv->file = _morvek_sqlite_change_file_ref_key (key);
  priv->file->monitors = g_list_prepend (priv->file->monitors, shared);
  gboolean missed = _morvek_sqlite_changes_monitor_added ();
  _morvek_sqlite_changes_unlock ();

  if (missed)
    {
      priv->listen_source = g_timeout_source_new (MORVEK_SQLITE_CHANGE_LISTEN_RETRY_MS);
      g_source_set_callback (priv->listen_source, morvek_sqlite_change_monitor_listen_again, self, NULL);
      g_source_set_static_name (priv->listen_source, "[morvek-sqlite] change monitor listen");
      g_source_attach (priv->listen_source, shared->context);
    }
  _morvek_sqlite_change_watch_start (&priv->watch, priv->file, shared->context);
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
