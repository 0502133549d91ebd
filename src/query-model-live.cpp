/* query-model-live.cpp: a MorvekSqliteQueryModel that follows the data.
 *
 * A change monitor of the model's connection says when a commit changed a
 * table; when it is one the query reads (or one it cannot tell), a run of
 * the whole query on the worker gives the new rows in one batch, with the
 * query's read set as SQLite compiled it. The job also finds how many rows
 * the old and the new results share at their start and at their end,
 * reading the model's pages as they were when the run was queued (batches
 * never change once made): the main thread keeps those rows, with their
 * objects, and announces the range between them with one items-changed,
 * its work no larger than what that takes. One run at a time: a change
 * during a run, or during a paged load, asks for one more after it; so
 * does a run whose pages the model no longer has. */

#include "morvek-sqlite-changes-private.h"
#include "morvek-sqlite-database-private.h"
#include "morvek-sqlite-query-model-private.h"
#include "morvek-sqlite-row-batch-private.h"
#include "morvek-sqlite-values-private.h"
#include "morvek-sqlite-worker-private.h"

#include <string.h>

#include <memory>

struct _MorvekSqliteQueryLive {
  MorvekSqliteChangeMonitor *monitor;
  /* The tables the query read when it last compiled; NULL before. */
  gchar **read_set;
  /* The run on its way, or NULL. */
  GCancellable *running;
  gboolean again;
};

/* One run: the job's input, and what it gives back. */
typedef struct {
  GWeakRef model;
  gchar *sql;
  GVariant *params;
  /* The model's pages when the run was queued, each batch referenced. */
  GArray *old_pages;
  guint old_n;
  gchar **read_set;
  gchar **column_names;
  MorvekSqliteRowBatch *batch;
  /* The rows the old and the new results share at their start and end. */
  guint prefix;
  guint suffix;
} MorvekSqliteQueryRun;

static void
morvek_sqlite_query_page_clear (gpointer data)
{
  g_clear_object (&static_cast<MorvekSqliteQueryPage *> (data)->batch);
}

static void
morvek_sqlite_query_run_free (gpointer data)
{
  MorvekSqliteQueryRun *run = static_cast<MorvekSqliteQueryRun *> (data);

  MORVEK_SQLITE_TAKE_OVER (run);
  g_weak_ref_clear (&run->model);
  g_free (run->sql);
  g_clear_pointer (&run->params, g_variant_unref);
  g_clear_pointer (&run->old_pages, g_array_unref);
  g_strfreev (run->read_set);
  g_strfreev (run->column_names);
  g_clear_object (&run->batch);
  g_free (run);
}

/* ------------------------------------------------------------- the diff */

static gboolean
morvek_sqlite_query_cells_equal (const MorvekSqliteCell *a, const MorvekSqliteCell *b)
{
  if (a->type != b->type)
    return FALSE;
  switch (a->type)
    {
    case MORVEK_SQLITE_COLUMN_TYPE_INTEGER:
      return a->int64_value == b->int64_value;
    case MORVEK_SQLITE_COLUMN_TYPE_FLOAT:
      return memcmp (&a->double_value, &b->double_value, sizeof (gdouble)) == 0;
    case MORVEK_SQLITE_COLUMN_TYPE_TEXT:
      return strcmp (a->text, b->text) == 0;
    case MORVEK_SQLITE_COLUMN_TYPE_BLOB:
      return a->blob_size == b->blob_size && (a->blob_size == 0 || memcmp (a->blob, b->blob, a->blob_size) == 0);
    default:
      return TRUE;
    }
}

static gboolean
morvek_sqlite_query_rows_equal (MorvekSqliteRowBatch *a, guint row_a, MorvekSqliteRowBatch *b, guint row_b)
{
  guint n_columns = morvek_sqlite_row_batch_get_n_columns (a);

  if (n_columns != morvek_sqlite_row_batch_get_n_columns (b))
    return FALSE;
  for (guint column = 0; column < n_columns; column++)
    {
      MorvekSqliteCell cell_a, cell_b;
      _morvek_sqlite_row_batch_read_cell (a, column, row_a, &cell_a);
      _morvek_sqlite_row_batch_read_cell (b, column, row_b, &cell_b);
      if (!morvek_sqlite_query_cells_equal (&cell_a, &cell_b))
        return FALSE;
    }
  return TRUE;
}

/* Walks the model's rows page by page, from either end. */
typedef struct {
  GArray *pages;
  guint page;
} MorvekSqliteQueryCursor;

static void
morvek_sqlite_query_cursor_seek (MorvekSqliteQueryCursor *cursor, guint position, MorvekSqliteRowBatch **batch, guint *row)
{
  while (cursor->page > 0 && g_array_index (cursor->pages, MorvekSqliteQueryPage, cursor->page).start > position)
    cursor->page--;
  while (cursor->page + 1 < cursor->pages->len
         && g_array_index (cursor->pages, MorvekSqliteQueryPage, cursor->page + 1).start <= position)
    cursor->page++;
  const MorvekSqliteQueryPage *page = &g_array_index (cursor->pages, MorvekSqliteQueryPage, cursor->page);
  *batch = page->batch;
  *row = position - page->start;
}

/* How many rows @run's old pages and its new batch share at their start
 * and at their end; FALSE when the run was stopped meanwhile. */
static gboolean
morvek_sqlite_query_run_compare (GTask *task, MorvekSqliteQueryRun *run)
{
  GCancellable *cancellable = g_task_get_cancellable (task);
  MorvekSqliteRowBatch *batch = run->batch;
  guint old_n = run->old_n;
  guint new_n = morvek_sqlite_row_batch_get_n_rows (batch);
  guint shorter = MIN (old_n, new_n);
  guint prefix = 0;
  guint suffix = 0;

  MorvekSqliteQueryCursor cursor = { run->old_pages, 0 };
  MorvekSqliteRowBatch *old_batch;
  guint old_row;
  while (prefix < shorter)
    {
      if (prefix % 4096 == 0 && g_cancellable_is_cancelled (cancellable))
        return FALSE;
      morvek_sqlite_query_cursor_seek (&cursor, prefix, &old_batch, &old_row);
      if (!morvek_sqlite_query_rows_equal (old_batch, old_row, batch, prefix))
        break;
      prefix++;
    }
  cursor.page = run->old_pages->len > 0 ? run->old_pages->len - 1 : 0;
  while (suffix < shorter - prefix)
    {
      if (suffix % 4096 == 0 && g_cancellable_is_cancelled (cancellable))
        return FALSE;
      morvek_sqlite_query_cursor_seek (&cursor, old_n - 1 - suffix, &old_batch, &old_row);
      if (!morvek_sqlite_query_rows_equal (old_batch, old_row, batch, new_n - 1 - suffix))
        break;
      suffix++;
    }
  run->prefix = prefix;
  run->suffix = suffix;
  return TRUE;
}

/* ------------------------------------------------- the job, on the worker */

static void
morvek_sqlite_query_run_job (GTask *task, MorvekSqliteDatabase *db, sqlite3 *handle)
{
  MorvekSqliteQueryRun *run = static_cast<MorvekSqliteQueryRun *> (g_task_get_task_data (task));
  GError *error = NULL;

  MORVEK_SQLITE_TAKE_OVER (run);
  run->read_set = _morvek_sqlite_changes_read_set (db, handle, run->sql, &error);
  if (run->read_set != NULL)
    {
      OwnedStatement stmt (_morvek_sqlite_database_compile_first (db, handle, run->sql, 0, NULL, &error));
      if (stmt != nullptr && _morvek_sqlite_bind_params (db, stmt.get (), run->params, &error))
        {
          run->column_names = _morvek_sqlite_query_column_names (stmt.get ());
          run->batch = _morvek_sqlite_row_batch_fetch (db, stmt.get (), NULL, 0, &error);
        }
    }
  gboolean ran = run->batch != NULL;
  if (ran && !morvek_sqlite_query_run_compare (task, run))
    ran = !_morvek_sqlite_job_check_cancelled (task, &error);

  MORVEK_SQLITE_HAND_OVER (run);
  _morvek_sqlite_job_return_boolean (task, ran, error);
}

/* The pages a run compared against, or the rows it fetched for nothing,
 * may hold the last reference to a large result, whose memory takes
 * milliseconds to give back: a job of their own drops them on the worker. */
static void
morvek_sqlite_query_release_job (GTask *task, MorvekSqliteDatabase *db, sqlite3 *handle)
{
  GArray *pages = static_cast<GArray *> (g_task_get_task_data (task));

  (void) db;
  (void) handle;
  MORVEK_SQLITE_TAKE_OVER (pages);
  g_array_set_size (pages, 0);
  MORVEK_SQLITE_HAND_OVER (pages);
  _morvek_sqlite_job_return_boolean (task, TRUE, NULL);
}

static void
morvek_sqlite_query_pages_unref (gpointer pages)
{
  MORVEK_SQLITE_TAKE_OVER (pages);
  g_array_unref (static_cast<GArray *> (pages));
}

static void
morvek_sqlite_query_released (GObject *source, GAsyncResult *result, gpointer user_data)
{
  (void) source;
  (void) user_data;
  g_task_propagate_boolean (G_TASK (result), NULL);
}

static void
morvek_sqlite_query_release_pages (MorvekSqliteDatabase *db, GArray *pages)
{
  g_autoptr (GTask) task = g_task_new (db, NULL, morvek_sqlite_query_released, NULL);
  g_task_set_source_tag (task, (gpointer) morvek_sqlite_query_release_pages);
  g_task_set_priority (task, G_PRIORITY_DEFAULT_IDLE);
  MORVEK_SQLITE_HAND_OVER (pages);
  g_task_set_task_data (task, pages, morvek_sqlite_query_pages_unref);
  _morvek_sqlite_database_queue_job (db, task, morvek_sqlite_query_release_job);
}

/* ------------------------------------------------------ the model's side */

/* Whether the model's rows are still those @run compared against: the
 * same batches at the same places. The run holds them, so none of their
 * addresses can have been taken by another batch. */
static gboolean
morvek_sqlite_query_model_has_pages (MorvekSqliteQueryModelPrivate *priv, MorvekSqliteQueryRun *run)
{
  if (priv->n_items != run->old_n || priv->pages->len != run->old_pages->len)
    return FALSE;
  for (guint i = 0; i < priv->pages->len; i++)
    {
      const MorvekSqliteQueryPage *now = &g_array_index (priv->pages, MorvekSqliteQueryPage, i);
      const MorvekSqliteQueryPage *then = &g_array_index (run->old_pages, MorvekSqliteQueryPage, i);
      if (now->start != then->start || now->n_rows != then->n_rows || now->batch != then->batch)
        return FALSE;
    }
  return TRUE;
}

/* Replaces the model's rows, still those @run compared against, with its
 * batch: keeps the common start and end, with their row objects, and
 * announces the rest with one items-changed. */
static void
morvek_sqlite_query_model_apply (MorvekSqliteQueryModel *self, MorvekSqliteQueryRun *run)
{
  MorvekSqliteQueryModelPrivate *priv = self->priv;
  guint old_n = priv->n_items;
  guint new_n = morvek_sqlite_row_batch_get_n_rows (run->batch);
  guint prefix = run->prefix;
  guint suffix = run->suffix;
  guint removed = old_n - prefix - suffix;
  guint added = new_n - prefix - suffix;

  if (removed == 0 && added == 0)
    return;
  MorvekSqliteRowBatch *batch = g_steal_pointer (&run->batch);

  /* The rows handed out keep their objects where they stay, each still
   * reading the old batch it holds: its values are the same. */
  GHashTable *rows = g_hash_table_new_full (g_direct_hash, g_direct_equal, NULL, NULL);
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init (&iter, priv->rows);
  while (g_hash_table_iter_next (&iter, &key, &value))
    {
      guint position = GPOINTER_TO_UINT (key);
      if (position < prefix)
        g_hash_table_insert (rows, key, value);
      else if (position >= old_n - suffix)
        g_hash_table_insert (rows, GUINT_TO_POINTER (position - old_n + new_n), value);
      else
        continue;
      g_hash_table_iter_steal (&iter);
    }
  g_hash_table_remove_all (priv->rows);
  g_hash_table_iter_init (&iter, rows);
  while (g_hash_table_iter_next (&iter, &key, &value))
    g_hash_table_insert (priv->rows, key, value);
  g_hash_table_unref (rows);

  g_array_set_size (priv->pages, 0);
  if (new_n > 0)
    {
      MorvekSqliteQueryPage page = { 0, new_n, batch };
      g_array_append_val (priv->pages, page);
    }
  else
    g_object_unref (batch);
  priv->n_items = new_n;

  g_list_model_items_changed (G_LIST_MODEL (self), prefix, removed, added);
  if (old_n != new_n)
    g_object_notify (G_OBJECT (self), "n-items");
}

static void morvek_sqlite_query_model_live_run (MorvekSqliteQueryModel *self);

static void
morvek_sqlite_query_model_live_set_error (MorvekSqliteQueryModel *self, GError *error)
{
  MorvekSqliteQueryModelPrivate *priv = self->priv;

  if (priv->error == NULL && error == NULL)
    return;
  g_clear_error (&priv->error);
  priv->error = error;
  g_object_notify (G_OBJECT (self), "error");
}

static void morvek_sqlite_query_model_live_finish (GTask *task, MorvekSqliteQueryRun *run);

static void
morvek_sqlite_query_model_live_done (GObject *source, GAsyncResult *result, gpointer user_data)
{
  GTask *task = G_TASK (result);
  MORVEK_SQLITE_TAKE_OVER (result);
  MorvekSqliteQueryRun *run = static_cast<MorvekSqliteQueryRun *> (g_task_get_task_data (task));

  (void) user_data;
  MORVEK_SQLITE_TAKE_OVER (run);
  morvek_sqlite_query_model_live_finish (task, run);
  /* The old rows, and new ones the model did not take, go on the worker. */
  if (run->batch != NULL)
    {
      guint n_rows = morvek_sqlite_row_batch_get_n_rows (run->batch);
      MorvekSqliteQueryPage page = { 0, n_rows, g_steal_pointer (&run->batch) };
      g_array_append_val (run->old_pages, page);
    }
  if (run->old_pages->len > 0)
    morvek_sqlite_query_release_pages (MORVEK_SQLITE_DATABASE (source), g_steal_pointer (&run->old_pages));
  /* The task's last reference, and with it @run, may go on the worker. */
  MORVEK_SQLITE_HAND_OVER (run);
}

static void
morvek_sqlite_query_model_live_finish (GTask *task, MorvekSqliteQueryRun *run)
{
  g_autoptr (MorvekSqliteQueryModel) self = static_cast<MorvekSqliteQueryModel *> (g_weak_ref_get (&run->model));
  GCancellable *cancellable = g_task_get_cancellable (task);
  g_autoptr (GError) error = NULL;

  gboolean ran = g_task_propagate_boolean (task, &error);

  /* Stopped, or superseded by a stop and a start. */
  if (self == NULL || self->priv->live == NULL || self->priv->live->running != cancellable)
    return;

  MorvekSqliteQueryModelPrivate *priv = self->priv;
  MorvekSqliteQueryLive *live = priv->live;
  g_clear_object (&live->running);

  if (!ran)
    {
      gboolean closed = g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CLOSED);
      morvek_sqlite_query_model_live_set_error (self, g_steal_pointer (&error));
      if (closed)
        {
          _morvek_sqlite_query_model_live_stop (self);
          g_object_notify (G_OBJECT (self), "live");
          return;
        }
    }
  else if (priv->load != NULL || !morvek_sqlite_query_model_has_pages (priv, run))
    /* A reload started meanwhile: its rows are arriving, or have replaced
     * those this run compared against. */
    live->again = TRUE;
  else
    {
      g_strfreev (live->read_set);
      live->read_set = g_steal_pointer (&run->read_set);
      g_object_freeze_notify (G_OBJECT (self));
      _morvek_sqlite_query_model_set_column_names (self, g_steal_pointer (&run->column_names));
      morvek_sqlite_query_model_apply (self, run);
      morvek_sqlite_query_model_live_set_error (self, NULL);
      g_object_thaw_notify (G_OBJECT (self));
    }

  if (live->again && priv->live == live)
    morvek_sqlite_query_model_live_run (self);
}

/* Runs the query now, or once what runs has ended. */
static void
morvek_sqlite_query_model_live_run (MorvekSqliteQueryModel *self)
{
  MorvekSqliteQueryModelPrivate *priv = self->priv;
  MorvekSqliteQueryLive *live = priv->live;

  if (live->running != NULL || priv->load != NULL)
    {
      live->again = TRUE;
      return;
    }
  live->again = FALSE;

  MorvekSqliteQueryRun *run = g_new0 (MorvekSqliteQueryRun, 1);
  g_weak_ref_init (&run->model, self);
  run->sql = g_strdup (priv->sql);
  run->params = priv->params != NULL ? g_variant_ref (priv->params) : NULL;
  run->old_pages = g_array_sized_new (FALSE, FALSE, sizeof (MorvekSqliteQueryPage), priv->pages->len);
  g_array_set_clear_func (run->old_pages, morvek_sqlite_query_page_clear);
  for (guint i = 0; i < priv->pages->len; i++)
    {
      MorvekSqliteQueryPage page = g_array_index (priv->pages, MorvekSqliteQueryPage, i);
      g_object_ref (page.batch);
      g_array_append_val (run->old_pages, page);
    }
  run->old_n = priv->n_items;
  live->running = g_cancellable_new ();

  g_autoptr (GTask) task = g_task_new (priv->db, live->running, morvek_sqlite_query_model_live_done, NULL);
  g_task_set_source_tag (task, (gpointer) morvek_sqlite_query_model_live_run);
  g_task_set_priority (task, G_PRIORITY_DEFAULT_IDLE);
  MORVEK_SQLITE_HAND_OVER (run);
  g_task_set_task_data (task, run, morvek_sqlite_query_run_free);
  _morvek_sqlite_database_queue_job (priv->db, task, morvek_sqlite_query_run_job);
}

static gboolean
morvek_sqlite_query_model_live_reads (MorvekSqliteQueryLive *live, const gchar *const *tables)
{
  if (tables == NULL || live->read_set == NULL)
    return TRUE;
  for (const gchar *const *table = tables; *table != NULL; table++)
    for (gchar **read = live->read_set; *read != NULL; read++)
      if (g_ascii_strcasecmp (*table, *read) == 0)
        return TRUE;
  return FALSE;
}

static void
morvek_sqlite_query_model_live_changed (MorvekSqliteChangeMonitor *monitor, const gchar *const *tables, gpointer data)
{
  MorvekSqliteQueryModel *self = MORVEK_SQLITE_QUERY_MODEL (data);

  (void) monitor;
  if (morvek_sqlite_query_model_live_reads (self->priv->live, tables))
    morvek_sqlite_query_model_live_run (self);
}

static void
morvek_sqlite_query_model_live_cancelled (GObject *monitor, GParamSpec *pspec, gpointer data)
{
  MorvekSqliteQueryModel *self = MORVEK_SQLITE_QUERY_MODEL (data);

  (void) pspec;
  if (!_morvek_sqlite_change_monitor_stopped_by_close (MORVEK_SQLITE_CHANGE_MONITOR (monitor)))
    return;
  morvek_sqlite_query_model_live_set_error (
    self, g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection was closed"));
  _morvek_sqlite_query_model_live_stop (self);
  g_object_notify (G_OBJECT (self), "live");
}

void
_morvek_sqlite_query_model_live_start (MorvekSqliteQueryModel *self)
{
  MorvekSqliteQueryModelPrivate *priv = self->priv;

  if (!morvek_sqlite_database_get_is_open (priv->db))
    {
      morvek_sqlite_query_model_live_set_error (
        self, g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection was closed"));
      return;
    }

  MorvekSqliteQueryLive *live = g_new0 (MorvekSqliteQueryLive, 1);
  live->monitor = morvek_sqlite_change_monitor_new (priv->db, NULL);
  g_signal_connect (live->monitor, "changed", G_CALLBACK (morvek_sqlite_query_model_live_changed), self);
  g_signal_connect (live->monitor, "notify::cancelled", G_CALLBACK (morvek_sqlite_query_model_live_cancelled), self);
  priv->live = live;

  /* The monitor watches from now on; one run sees what came before. */
  morvek_sqlite_query_model_live_run (self);
}

void
_morvek_sqlite_query_model_live_stop (MorvekSqliteQueryModel *self)
{
  MorvekSqliteQueryLive *live = self->priv->live;

  if (live == NULL)
    return;
  self->priv->live = NULL;
  g_signal_handlers_disconnect_by_data (live->monitor, self);
  morvek_sqlite_change_monitor_cancel (live->monitor);
  g_clear_object (&live->monitor);
  if (live->running != NULL)
    {
      g_cancellable_cancel (live->running);
      g_clear_object (&live->running);
    }
  g_strfreev (live->read_set);
  g_free (live);
}

void
_morvek_sqlite_query_model_live_load_ended (MorvekSqliteQueryModel *self)
{
  MorvekSqliteQueryLive *live = self->priv->live;

  if (live != NULL && live->again && self->priv->load == NULL)
    morvek_sqlite_query_model_live_run (self);
}
