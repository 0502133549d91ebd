/* query-model.cpp: MorvekSqliteQueryModel, the rows of one query as a
 * GListModel, loaded in pages on the connection's worker. */

#include "morvek-sqlite-database-private.h"
#include "morvek-sqlite-query-model-private.h"
#include "morvek-sqlite-row-batch-private.h"
#include "morvek-sqlite-statement-private.h"
#include "morvek-sqlite-values-private.h"
#include "morvek-sqlite-worker-private.h"

#include <memory>

/* A load: one job on the worker that runs the query and posts its column
 * names and then its pages, in order, to the model's context. The job, its
 * posted messages and the model share it; the model tells its current load
 * from a cancelled one by this pointer. */
struct _MorvekSqliteQueryLoad {
  GWeakRef model;
  gchar *sql;
  GVariant *params;
  GCancellable *cancellable;
};

/* What a load posts to the model's context: the column names, or a page. */
typedef struct {
  MorvekSqliteQueryLoad *load;
  gchar **column_names;
  MorvekSqliteRowBatch *batch;
} MorvekSqliteQueryMessage;

enum {
  PROP_0,
  PROP_LOADING,
  PROP_ERROR,
  PROP_N_ITEMS,
  PROP_COLUMN_NAMES,
  PROP_LIVE,
  N_PROPS,
};

static gpointer morvek_sqlite_query_model_parent_class = NULL;
static gint MorvekSqliteQueryModel_private_offset;
static GParamSpec *morvek_sqlite_query_model_properties[N_PROPS];
static gsize morvek_sqlite_query_model_type_id__once = 0;

/* The first page fills a window at once. It is as large as it is because
 * GTK 4.8's list views make widgets for up to 200 rows around the top as
 * soon as the rows exist: given them all in one page, a view does that
 * work once, before its first paint, and the pages after it cost the view
 * no more than its scrollbar. Those grow so that a long result costs few
 * items-changed emissions. */
static const guint MORVEK_SQLITE_QUERY_FIRST_PAGE = 256;
static const guint MORVEK_SQLITE_QUERY_PAGE = 4096;
static const guint MORVEK_SQLITE_QUERY_MAX_PAGE = 65536;

static const guint MORVEK_SQLITE_QUERY_MIN_SWEEP = 1024;

/* ------------------------------------------------------------- loads */

static void
morvek_sqlite_query_load_clear (gpointer data)
{
  MorvekSqliteQueryLoad *load = static_cast<MorvekSqliteQueryLoad *> (data);

  MORVEK_SQLITE_TAKE_OVER (load);
  g_weak_ref_clear (&load->model);
  g_free (load->sql);
  g_clear_pointer (&load->params, g_variant_unref);
  g_clear_object (&load->cancellable);
}

static MorvekSqliteQueryLoad *
morvek_sqlite_query_load_new (MorvekSqliteQueryModel *model)
{
  MorvekSqliteQueryModelPrivate *priv = model->priv;
  MorvekSqliteQueryLoad *load = g_atomic_rc_box_new0 (MorvekSqliteQueryLoad);

  g_weak_ref_init (&load->model, model);
  load->sql = g_strdup (priv->sql);
  load->params = priv->params != NULL ? g_variant_ref (priv->params) : NULL;
  load->cancellable = g_cancellable_new ();
  return load;
}

/* The last reference may go on either thread: each release hands what
 * its thread did with the load over to the one that clears it. */
static void
morvek_sqlite_query_load_unref (gpointer load)
{
  MORVEK_SQLITE_HAND_OVER (load);
  g_atomic_rc_box_release_full (load, morvek_sqlite_query_load_clear);
}

static void
morvek_sqlite_query_message_free (gpointer data)
{
  MorvekSqliteQueryMessage *message = static_cast<MorvekSqliteQueryMessage *> (data);

  morvek_sqlite_query_load_unref (message->load);
  g_strfreev (message->column_names);
  g_clear_object (&message->batch);
  g_free (message);
}

/* ------------------------------------------------ pages and the row cache */

static void
morvek_sqlite_query_page_clear (gpointer data)
{
  g_clear_object (&static_cast<MorvekSqliteQueryPage *> (data)->batch);
}

static void
morvek_sqlite_query_row_ref_free (gpointer data)
{
  GWeakRef *ref = static_cast<GWeakRef *> (data);

  g_weak_ref_clear (ref);
  g_free (ref);
}

/* The page holding @position, which is below n_items. */
static const MorvekSqliteQueryPage *
morvek_sqlite_query_model_find_page (MorvekSqliteQueryModelPrivate *priv, guint position)
{
  guint low = 0;
  guint high = priv->pages->len;

  while (high - low > 1)
    {
      guint middle = low + (high - low) / 2;
      if (g_array_index (priv->pages, MorvekSqliteQueryPage, middle).start <= position)
        low = middle;
      else
        high = middle;
    }
  return &g_array_index (priv->pages, MorvekSqliteQueryPage, low);
}

static gboolean
morvek_sqlite_query_row_ref_is_empty (gpointer key, gpointer value, gpointer user_data)
{
  (void) key;
  (void) user_data;

  GObject *row = static_cast<GObject *> (g_weak_ref_get (static_cast<GWeakRef *> (value)));
  if (row == NULL)
    return TRUE;
  g_object_unref (row);
  return FALSE;
}

static void
morvek_sqlite_query_model_remember_row (MorvekSqliteQueryModelPrivate *priv, guint position, MorvekSqliteRow *row)
{
  if (g_hash_table_size (priv->rows) >= priv->rows_sweep_at)
    {
      g_hash_table_foreach_remove (priv->rows, morvek_sqlite_query_row_ref_is_empty, NULL);
      priv->rows_sweep_at = MAX (MORVEK_SQLITE_QUERY_MIN_SWEEP, 2 * g_hash_table_size (priv->rows));
    }

  GWeakRef *ref = g_new (GWeakRef, 1);
  g_weak_ref_init (ref, row);
  g_hash_table_replace (priv->rows, GUINT_TO_POINTER (position), ref);
}

/* --------------------------------------------- the model's side of a load */

void
_morvek_sqlite_query_model_set_column_names (MorvekSqliteQueryModel *self, gchar **column_names)
{
  MorvekSqliteQueryModelPrivate *priv = self->priv;

  if (priv->column_names != NULL && g_strv_equal (priv->column_names, column_names))
    {
      g_strfreev (column_names);
      return;
    }
  g_strfreev (priv->column_names);
  priv->column_names = column_names;
  g_object_notify_by_pspec (G_OBJECT (self), morvek_sqlite_query_model_properties[PROP_COLUMN_NAMES]);
}

/* One page, one items-changed, then the count's notification, as a list
 * model's observers expect. */
static void
morvek_sqlite_query_model_append_page (MorvekSqliteQueryModel *self, MorvekSqliteRowBatch *batch)
{
  MorvekSqliteQueryModelPrivate *priv = self->priv;
  MorvekSqliteQueryPage page = { priv->n_items, morvek_sqlite_row_batch_get_n_rows (batch), batch };

  g_array_append_val (priv->pages, page);
  priv->n_items += page.n_rows;
  g_list_model_items_changed (G_LIST_MODEL (self), page.start, 0, page.n_rows);
  g_object_notify_by_pspec (G_OBJECT (self), morvek_sqlite_query_model_properties[PROP_N_ITEMS]);
}

/* Runs on the model's context, in the order the load posted. */
static gboolean
morvek_sqlite_query_model_deliver (gpointer data)
{
  MorvekSqliteQueryMessage *message = static_cast<MorvekSqliteQueryMessage *> (data);
  MORVEK_SQLITE_TAKE_OVER (message);
  g_autoptr (MorvekSqliteQueryModel) self
    = static_cast<MorvekSqliteQueryModel *> (g_weak_ref_get (&message->load->model));

  /* A reload or the model's end superseded this load: drop what it sent. */
  if (self == NULL || self->priv->load != message->load)
    return G_SOURCE_REMOVE;

  if (message->column_names != NULL)
    _morvek_sqlite_query_model_set_column_names (self, g_steal_pointer (&message->column_names));
  if (message->batch != NULL)
    morvek_sqlite_query_model_append_page (self, g_steal_pointer (&message->batch));
  return G_SOURCE_REMOVE;
}

static void
morvek_sqlite_query_model_set_error (MorvekSqliteQueryModel *self, GError *error)
{
  MorvekSqliteQueryModelPrivate *priv = self->priv;

  if (priv->error == NULL && error == NULL)
    return;
  g_clear_error (&priv->error);
  priv->error = error;
  g_object_notify_by_pspec (G_OBJECT (self), morvek_sqlite_query_model_properties[PROP_ERROR]);
}

/* Ends the current load with @error (taken) or success. */
static void
morvek_sqlite_query_model_end_load (MorvekSqliteQueryModel *self, GError *error)
{
  MorvekSqliteQueryModelPrivate *priv = self->priv;

  g_clear_pointer (&priv->load, morvek_sqlite_query_load_unref);
  g_object_freeze_notify (G_OBJECT (self));
  morvek_sqlite_query_model_set_error (self, error);
  g_object_notify_by_pspec (G_OBJECT (self), morvek_sqlite_query_model_properties[PROP_LOADING]);
  g_object_thaw_notify (G_OBJECT (self));
}

static void
morvek_sqlite_query_model_load_done (GObject *source, GAsyncResult *result, gpointer user_data)
{
  GTask *task = G_TASK (result);
  MORVEK_SQLITE_TAKE_OVER (result);
  MorvekSqliteQueryLoad *load = static_cast<MorvekSqliteQueryLoad *> (g_task_get_task_data (task));
  g_autoptr (MorvekSqliteQueryModel) self = static_cast<MorvekSqliteQueryModel *> (g_weak_ref_get (&load->model));
  GError *error = NULL;

  (void) source;
  (void) user_data;
  gboolean loaded = g_task_propagate_boolean (task, &error);

  /* Only the current load ends the loading state. Every page the job
   * posted before returning has been delivered by now: the completion
   * comes after them, at the same priority on the same context. */
  if (self == NULL || self->priv->load != load)
    {
      g_clear_error (&error);
      return;
    }
  morvek_sqlite_query_model_end_load (self, loaded ? NULL : error);
  _morvek_sqlite_query_model_live_load_ended (self);
}

/* ------------------------------------------------- the job, on the worker */

static void
morvek_sqlite_query_load_post (GTask *task, gchar **column_names, MorvekSqliteRowBatch *batch)
{
  MorvekSqliteQueryLoad *load = static_cast<MorvekSqliteQueryLoad *> (g_task_get_task_data (task));
  MorvekSqliteQueryMessage *message = g_new0 (MorvekSqliteQueryMessage, 1);

  message->load = g_atomic_rc_box_acquire (load);
  message->column_names = column_names;
  message->batch = batch;
  MORVEK_SQLITE_HAND_OVER (message);
  g_main_context_invoke_full (g_task_get_context (task), g_task_get_priority (task), morvek_sqlite_query_model_deliver,
                              message, morvek_sqlite_query_message_free);
}

gchar **
_morvek_sqlite_query_column_names (sqlite3_stmt *stmt)
{
  gint n_columns = sqlite3_column_count (stmt);
  gchar **names = g_new0 (gchar *, n_columns + 1);

  /* SQLite gives no name only when out of memory; an empty one keeps the
   * vector as long as the result is wide. */
  for (gint i = 0; i < n_columns; i++)
    {
      const char *name = sqlite3_column_name (stmt, i);
      names[i] = g_strdup (name != NULL ? name : "");
    }
  return names;
}

/* Posts every page of @stmt's result; FALSE with @error set when a fetch
 * fails or the job is asked to stop between two pages. */
static gboolean
morvek_sqlite_query_load_pages (GTask *task, MorvekSqliteDatabase *db, sqlite3_stmt *stmt, GError **error)
{
  MorvekSqliteColumnNames *names = NULL;
  guint page_size = MORVEK_SQLITE_QUERY_FIRST_PAGE;
  gboolean loaded = FALSE;

  while (!_morvek_sqlite_job_check_cancelled (task, error))
    {
      MorvekSqliteRowBatch *batch = _morvek_sqlite_row_batch_fetch (db, stmt, &names, page_size, error);
      if (batch == NULL)
        break;

      guint n_rows = morvek_sqlite_row_batch_get_n_rows (batch);
      if (n_rows > 0)
        morvek_sqlite_query_load_post (task, NULL, batch);
      else
        g_object_unref (batch);

      /* A short page is the last: the statement ran to completion and was
       * reset, so one more fetch would run it again. */
      if (n_rows < page_size)
        {
          loaded = TRUE;
          break;
        }
      page_size = page_size < MORVEK_SQLITE_QUERY_PAGE ? MORVEK_SQLITE_QUERY_PAGE
                                                       : MIN (2 * page_size, MORVEK_SQLITE_QUERY_MAX_PAGE);
    }

  if (names != NULL)
    _morvek_sqlite_column_names_unref (names);
  return loaded;
}

static void
morvek_sqlite_query_load_run (GTask *task, MorvekSqliteDatabase *db, sqlite3 *handle)
{
  MorvekSqliteQueryLoad *load = static_cast<MorvekSqliteQueryLoad *> (g_task_get_task_data (task));
  GError *error = NULL;
  OwnedStatement stmt (_morvek_sqlite_database_compile_first (db, handle, load->sql, 0, NULL, &error));
  gboolean loaded = FALSE;

  if (stmt != nullptr && _morvek_sqlite_bind_params (db, stmt.get (), load->params, &error))
    {
      morvek_sqlite_query_load_post (task, _morvek_sqlite_query_column_names (stmt.get ()), NULL);
      loaded = morvek_sqlite_query_load_pages (task, db, stmt.get (), &error);
    }

  /* Finalised on the worker, before the job returns: no read snapshot
   * outlives it. */
  stmt.reset ();
  _morvek_sqlite_job_return_boolean (task, loaded, error);
}

/* ------------------------------------------------------- the model itself */

static void
morvek_sqlite_query_model_cancel_load (MorvekSqliteQueryModel *self)
{
  MorvekSqliteQueryModelPrivate *priv = self->priv;

  if (priv->load == NULL)
    return;
  g_cancellable_cancel (priv->load->cancellable);
  g_clear_pointer (&priv->load, morvek_sqlite_query_load_unref);
}

static void
morvek_sqlite_query_model_start_load (MorvekSqliteQueryModel *self)
{
  MorvekSqliteQueryModelPrivate *priv = self->priv;
  MorvekSqliteQueryLoad *load = morvek_sqlite_query_load_new (self);

  /* The task keeps the connection alive while its job runs; it holds the
   * model only weakly, so a model dropped mid-load goes at once. */
  g_autoptr (GTask) task = g_task_new (priv->db, load->cancellable, morvek_sqlite_query_model_load_done, NULL);
  g_task_set_source_tag (task, (gpointer) morvek_sqlite_query_model_start_load);
  /* Below GTK's redraw, so that a window paints each page before it takes
   * the next; the task's completion has the same priority and so comes
   * after the last page. */
  g_task_set_priority (task, G_PRIORITY_DEFAULT_IDLE);
  g_task_set_task_data (task, g_atomic_rc_box_acquire (load), morvek_sqlite_query_load_unref);
  priv->load = load;
  _morvek_sqlite_database_queue_job (priv->db, task, morvek_sqlite_query_load_run);
}

static GType
morvek_sqlite_query_model_get_item_type (GListModel *list)
{
  (void) list;
  return MORVEK_SQLITE_TYPE_ROW;
}

static guint
morvek_sqlite_query_model_get_n_items (GListModel *list)
{
  return MORVEK_SQLITE_QUERY_MODEL (list)->priv->n_items;
}

static gpointer
morvek_sqlite_query_model_get_item (GListModel *list, guint position)
{
  MorvekSqliteQueryModelPrivate *priv = MORVEK_SQLITE_QUERY_MODEL (list)->priv;

  if (position >= priv->n_items)
    return NULL;

  GWeakRef *ref = static_cast<GWeakRef *> (g_hash_table_lookup (priv->rows, GUINT_TO_POINTER (position)));
  MorvekSqliteRow *row = ref != NULL ? static_cast<MorvekSqliteRow *> (g_weak_ref_get (ref)) : NULL;
  if (row != NULL)
    return row;

  const MorvekSqliteQueryPage *page = morvek_sqlite_query_model_find_page (priv, position);
  row = _morvek_sqlite_row_new (page->batch, position - page->start);
  morvek_sqlite_query_model_remember_row (priv, position, row);
  return row;
}

static void
morvek_sqlite_query_model_list_model_init (gpointer g_iface, gpointer iface_data)
{
  GListModelInterface *iface = static_cast<GListModelInterface *> (g_iface);

  (void) iface_data;
  iface->get_item_type = morvek_sqlite_query_model_get_item_type;
  iface->get_n_items = morvek_sqlite_query_model_get_n_items;
  iface->get_item = morvek_sqlite_query_model_get_item;
}

static void
morvek_sqlite_query_model_get_property (GObject *object, guint property_id, GValue *value, GParamSpec *pspec)
{
  MorvekSqliteQueryModel *self = MORVEK_SQLITE_QUERY_MODEL (object);

  switch (property_id)
    {
    case PROP_LOADING:
      g_value_set_boolean (value, morvek_sqlite_query_model_get_loading (self));
      break;
    case PROP_ERROR:
      g_value_set_boxed (value, morvek_sqlite_query_model_get_error (self));
      break;
    case PROP_N_ITEMS:
      g_value_set_uint (value, self->priv->n_items);
      break;
    case PROP_COLUMN_NAMES:
      g_value_set_boxed (value, morvek_sqlite_query_model_get_column_names (self));
      break;
    case PROP_LIVE:
      g_value_set_boolean (value, morvek_sqlite_query_model_get_live (self));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
morvek_sqlite_query_model_set_property (GObject *object, guint property_id, const GValue *value, GParamSpec *pspec)
{
  MorvekSqliteQueryModel *self = MORVEK_SQLITE_QUERY_MODEL (object);

  switch (property_id)
    {
    case PROP_LIVE:
      morvek_sqlite_query_model_set_live (self, g_value_get_boolean (value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
morvek_sqlite_query_model_dispose (GObject *object)
{
  MorvekSqliteQueryModel *self = MORVEK_SQLITE_QUERY_MODEL (object);

  /* The job stops at its next page or SQLite step; what it already posted
   * finds no model and is dropped. */
  morvek_sqlite_query_model_cancel_load (self);
  _morvek_sqlite_query_model_live_stop (self);
  g_clear_object (&self->priv->db);

  G_OBJECT_CLASS (morvek_sqlite_query_model_parent_class)->dispose (object);
}

static void
morvek_sqlite_query_model_finalize (GObject *object)
{
  MorvekSqliteQueryModelPrivate *priv = MORVEK_SQLITE_QUERY_MODEL (object)->priv;

  g_clear_pointer (&priv->rows, g_hash_table_unref);
  g_clear_pointer (&priv->pages, g_array_unref);
  g_clear_pointer (&priv->column_names, g_strfreev);
  g_clear_error (&priv->error);
  g_clear_pointer (&priv->params, g_variant_unref);
  g_clear_pointer (&priv->sql, g_free);

  G_OBJECT_CLASS (morvek_sqlite_query_model_parent_class)->finalize (object);
}

static void
morvek_sqlite_query_model_class_init (gpointer klass, gpointer class_data)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  const GParamFlags flags = (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS | G_PARAM_EXPLICIT_NOTIFY);
  GParamSpec **properties = morvek_sqlite_query_model_properties;

  (void) class_data;
  morvek_sqlite_query_model_parent_class = g_type_class_peek_parent (klass);
  g_type_class_adjust_private_offset (klass, &MorvekSqliteQueryModel_private_offset);

  object_class->get_property = morvek_sqlite_query_model_get_property;
  object_class->set_property = morvek_sqlite_query_model_set_property;
  object_class->dispose = morvek_sqlite_query_model_dispose;
  object_class->finalize = morvek_sqlite_query_model_finalize;

  /**
   * MorvekSqliteQueryModel:loading:
   *
   * Whether the rows are still being loaded. It turns %FALSE once the
   * last page has arrived or the load failed.
   */
  properties[PROP_LOADING] = g_param_spec_boolean ("loading", "loading", "loading", FALSE, flags);
  g_object_class_install_property (object_class, PROP_LOADING, properties[PROP_LOADING]);

  /**
   * MorvekSqliteQueryModel:error:
   *
   * Why the last load failed, or %NULL. The rows that arrived before the
   * failure stay in the model.
   */
  properties[PROP_ERROR] = g_param_spec_boxed ("error", "error", "error", G_TYPE_ERROR, flags);
  g_object_class_install_property (object_class, PROP_ERROR, properties[PROP_ERROR]);

  /**
   * MorvekSqliteQueryModel:n-items:
   *
   * The number of rows loaded so far; notified after each items-changed.
   */
  properties[PROP_N_ITEMS] = g_param_spec_uint ("n-items", "n-items", "n-items", 0, G_MAXUINT, 0, flags);
  g_object_class_install_property (object_class, PROP_N_ITEMS, properties[PROP_N_ITEMS]);

  /**
   * MorvekSqliteQueryModel:column-names:
   *
   * The names of the result's columns, known once the query is compiled,
   * before the first row arrives; %NULL until then.
   */
  properties[PROP_COLUMN_NAMES] = g_param_spec_boxed ("column-names", "column-names", "column-names", G_TYPE_STRV,
                                                      flags);
  g_object_class_install_property (object_class, PROP_COLUMN_NAMES, properties[PROP_COLUMN_NAMES]);

  /**
   * MorvekSqliteQueryModel:live:
   *
   * Whether the model follows the data: see
   * morvek_sqlite_query_model_set_live(). %FALSE by default.
   */
  properties[PROP_LIVE] = g_param_spec_boolean ("live", "live", "live", FALSE,
                                                (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS
                                                               | G_PARAM_EXPLICIT_NOTIFY));
  g_object_class_install_property (object_class, PROP_LIVE, properties[PROP_LIVE]);
}

static void
morvek_sqlite_query_model_instance_init (GTypeInstance *instance, gpointer klass)
{
  MorvekSqliteQueryModel *self = (MorvekSqliteQueryModel *) instance;

  (void) klass;
  self->priv = (MorvekSqliteQueryModelPrivate *) G_STRUCT_MEMBER_P (self, MorvekSqliteQueryModel_private_offset);
}

static GType
morvek_sqlite_query_model_get_type_once (void)
{
  static const GTypeInfo info = {
    sizeof (MorvekSqliteQueryModelClass),
    NULL, /* base_init */
    NULL, /* base_finalize */
    morvek_sqlite_query_model_class_init,
    NULL, /* class_finalize */
    NULL, /* class_data */
    sizeof (MorvekSqliteQueryModel),
    0, /* n_preallocs */
    morvek_sqlite_query_model_instance_init,
    NULL, /* value_table */
  };
  static const GInterfaceInfo list_model_info = {
    morvek_sqlite_query_model_list_model_init,
    NULL, /* interface_finalize */
    NULL, /* interface_data */
  };
  GType type_id = g_type_register_static (G_TYPE_OBJECT, "MorvekSqliteQueryModel", &info, (GTypeFlags) 0);

  g_type_add_interface_static (type_id, G_TYPE_LIST_MODEL, &list_model_info);
  MorvekSqliteQueryModel_private_offset
    = g_type_add_instance_private (type_id, sizeof (MorvekSqliteQueryModelPrivate));
  return type_id;
}

/**
 * morvek_sqlite_query_model_get_type:
 *
 * Registers #MorvekSqliteQueryModel on the first call.
 *
 * Returns: the #GType of #MorvekSqliteQueryModel
 */
GType
morvek_sqlite_query_model_get_type (void)
{
  return morvek_sqlite_type_id_once (&morvek_sqlite_query_model_type_id__once,
                                     morvek_sqlite_query_model_get_type_once);
}

/**
 * morvek_sqlite_query_model_new:
 * @db: an open #MorvekSqliteDatabase
 * @sql: the query; only its first statement runs
 * @params: (nullable): the query's parameters, bound as
 *   morvek_sqlite_statement_bind_values() binds them; a floating reference
 *   is taken over
 *
 * Makes a model of the rows of @sql and starts loading them on @db's
 * worker: a small first page, then larger ones, each announced with one
 * #GListModel::items-changed on the thread-default main context of the
 * calling thread. Failures, a closed connection included, end the load
 * with #MorvekSqliteQueryModel:error set.
 *
 * ```c
 * MorvekSqliteQueryModel *model =
 *   morvek_sqlite_query_model_new (db, "SELECT name, price FROM fruit WHERE price > ?", g_variant_new ("(d)", 1.0));
 * // The view takes the model over.
 * GtkWidget *view = gtk_column_view_new (GTK_SELECTION_MODEL (gtk_no_selection_new (G_LIST_MODEL (model))));
 * ```
 *
 * Returns: (transfer full): a new model, already #MorvekSqliteQueryModel:loading
 */
MorvekSqliteQueryModel *
morvek_sqlite_query_model_new (MorvekSqliteDatabase *db, const gchar *sql, GVariant *params)
{
  g_return_val_if_fail (db != NULL, NULL);
  g_return_val_if_fail (sql != NULL, NULL);

  MorvekSqliteQueryModel *self
    = static_cast<MorvekSqliteQueryModel *> (g_object_new (MORVEK_SQLITE_TYPE_QUERY_MODEL, NULL));
  MorvekSqliteQueryModelPrivate *priv = self->priv;

  priv->db = static_cast<MorvekSqliteDatabase *> (g_object_ref (db));
  priv->sql = g_strdup (sql);
  priv->params = params != NULL ? g_variant_ref_sink (params) : NULL;
  priv->pages = g_array_new (FALSE, FALSE, sizeof (MorvekSqliteQueryPage));
  g_array_set_clear_func (priv->pages, morvek_sqlite_query_page_clear);
  priv->rows = g_hash_table_new_full (g_direct_hash, g_direct_equal, NULL, morvek_sqlite_query_row_ref_free);
  priv->rows_sweep_at = MORVEK_SQLITE_QUERY_MIN_SWEEP;
  morvek_sqlite_query_model_start_load (self);
  return self;
}

/**
 * morvek_sqlite_query_model_reload:
 * @self: a #MorvekSqliteQueryModel
 *
 * Runs the query again from the start: cancels a running load, removes
 * every row (one #GListModel::items-changed), clears
 * #MorvekSqliteQueryModel:error and loads anew.
 */
void
morvek_sqlite_query_model_reload (MorvekSqliteQueryModel *self)
{
  g_return_if_fail (self != NULL);

  MorvekSqliteQueryModelPrivate *priv = self->priv;
  guint removed = priv->n_items;
  gboolean was_loading = priv->load != NULL;

  morvek_sqlite_query_model_cancel_load (self);
  g_object_freeze_notify (G_OBJECT (self));

  g_hash_table_remove_all (priv->rows);
  g_array_set_size (priv->pages, 0);
  priv->n_items = 0;
  if (removed > 0)
    {
      g_list_model_items_changed (G_LIST_MODEL (self), 0, removed, 0);
      g_object_notify_by_pspec (G_OBJECT (self), morvek_sqlite_query_model_properties[PROP_N_ITEMS]);
    }
  morvek_sqlite_query_model_set_error (self, NULL);

  morvek_sqlite_query_model_start_load (self);
  if (!was_loading)
    g_object_notify_by_pspec (G_OBJECT (self), morvek_sqlite_query_model_properties[PROP_LOADING]);
  g_object_thaw_notify (G_OBJECT (self));
}

/**
 * morvek_sqlite_query_model_get_loading:
 * @self: a #MorvekSqliteQueryModel
 *
 * Tells whether the model is still loading rows, for a spinner or a
 * "loading" line beside the view. It turns %FALSE once the last page has
 * arrived or the load failed, and %TRUE again on
 * morvek_sqlite_query_model_reload(); watch `notify::loading` to hear of
 * the change. This is the #MorvekSqliteQueryModel:loading property.
 *
 * ```c
 * static void
 * on_loading (MorvekSqliteQueryModel *model, GParamSpec *pspec, GtkWidget *spinner)
 * {
 *   gtk_widget_set_visible (spinner, morvek_sqlite_query_model_get_loading (model));
 * }
 *
 * g_signal_connect (model, "notify::loading", G_CALLBACK (on_loading), spinner);
 * ```
 *
 * Returns: whether rows are still being loaded
 */
gboolean
morvek_sqlite_query_model_get_loading (MorvekSqliteQueryModel *self)
{
  g_return_val_if_fail (self != NULL, FALSE);

  return self->priv->load != NULL;
}

/**
 * morvek_sqlite_query_model_get_error:
 * @self: a #MorvekSqliteQueryModel
 *
 * Tells why the last load failed: an SQLite error as the query would
 * report it synchronously, or %G_IO_ERROR_CLOSED for a connection closed
 * while the model loaded. Read it when #MorvekSqliteQueryModel:loading
 * turns %FALSE; the rows that arrived before the failure stay in the
 * model. This is the #MorvekSqliteQueryModel:error property.
 *
 * Returns: (transfer none) (nullable): why the last load failed, or %NULL
 */
const GError *
morvek_sqlite_query_model_get_error (MorvekSqliteQueryModel *self)
{
  g_return_val_if_fail (self != NULL, NULL);

  return self->priv->error;
}

/**
 * morvek_sqlite_query_model_get_column_names:
 * @self: a #MorvekSqliteQueryModel
 *
 * Gives the names of the result's columns, for making a view's columns
 * before the first row arrives. They are known once the query is compiled
 * on the worker; `notify::column-names` tells when. This is the
 * #MorvekSqliteQueryModel:column-names property.
 *
 * Returns: (transfer none) (nullable) (array zero-terminated=1): the names
 *   of the result's columns, or %NULL while the query is not yet compiled
 */
const gchar *const *
morvek_sqlite_query_model_get_column_names (MorvekSqliteQueryModel *self)
{
  g_return_val_if_fail (self != NULL, NULL);

  return (const gchar *const *) self->priv->column_names;
}

/**
 * morvek_sqlite_query_model_set_live:
 * @self: a #MorvekSqliteQueryModel
 * @live: whether the model follows the data
 *
 * Makes the model follow the data, or stop following it. While
 * #MorvekSqliteQueryModel:live is set, each commit that changes a table
 * the query reads (its read set, as SQLite compiles the query), through
 * any connection of this process or from another process (see
 * morvek_sqlite_change_monitor_new() for what can be told), runs the
 * query again on the worker, and the model emits the one
 * #GListModel::items-changed that turns the old rows into the new: a row
 * added at the end is `(n, 0, 1)`, one row updated `(k, 1, 1)`, one
 * deleted `(k, 1, 0)`. Rows outside that range keep their objects, so a
 * list view keeps its selection and scroll position. Commits that come
 * while a load runs lead to one more load after it. Turning it on runs
 * the query once more, for commits made before the model watched.
 *
 * A run that fails sets #MorvekSqliteQueryModel:error and keeps the rows;
 * the next one that succeeds clears it. When the connection closes the
 * model stops following, with %G_IO_ERROR_CLOSED as its error.
 */
void
morvek_sqlite_query_model_set_live (MorvekSqliteQueryModel *self, gboolean live)
{
  g_return_if_fail (self != NULL);

  live = live != FALSE;
  if (morvek_sqlite_query_model_get_live (self) == live)
    return;
  if (live)
    _morvek_sqlite_query_model_live_start (self);
  else
    _morvek_sqlite_query_model_live_stop (self);
  /* A closed connection leaves it off, with the error set. */
  if (morvek_sqlite_query_model_get_live (self) == live)
    g_object_notify_by_pspec (G_OBJECT (self), morvek_sqlite_query_model_properties[PROP_LIVE]);
}

/**
 * morvek_sqlite_query_model_get_live:
 * @self: a #MorvekSqliteQueryModel
 *
 * Tells whether the model follows the data. This is the
 * #MorvekSqliteQueryModel:live property.
 *
 * Returns: whether the model follows the data
 */
gboolean
morvek_sqlite_query_model_get_live (MorvekSqliteQueryModel *self)
{
  g_return_val_if_fail (self != NULL, FALSE);

  return self->priv->live != NULL;
}
