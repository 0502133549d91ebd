/* table.c: the rows shown, in a list view over a MorvekSqliteQueryModel,
 * one widget a row (grid.c) under a header of the columns. Sorting and
 * filtering are SQL run on the connection's worker: a new model of the
 * same rows, shown once its first rows are in, while the window keeps
 * drawing. Column widths come from the first rows and the window's
 * width. */

#include "browse-window.h"

#include <string.h>

/* Rows measured for the column widths, and the limits of a width. */
static const guint WIDTH_SAMPLE_ROWS = 100;
/* Of which the texts shaped, the roughly widest of each column. */
static const guint WIDTH_SHAPED_TEXTS = 8;
static const gint MIN_COLUMN_WIDTH = 56;
static const gint MAX_COLUMN_WIDTH = 640;
/* A cell's padding, and a header's with its sort arrow (grid.c). */
static const gint CELL_PADDING = 18;
static const gint HEADER_PADDING = 36;
/* As it starts to follow the data, a live model runs its whole query once
 * more and compares the rows it gets with its own on the main thread: a
 * few milliseconds for this many rows, but hundreds for a million. A
 * larger result is loaded again after a commit instead, on the worker. */
static const guint LIVE_MAX_ROWS = 50000;
/* The least time between two such loads while commits come. */
static const gint RELOAD_RATE_LIMIT = 500;

static void browse_table_apply (BrowseWindow *browse);

MorvekSqliteRow *
browse_table_get_row (BrowseWindow *browse, guint position)
{
  if (browse->model == NULL || position >= g_list_model_get_n_items (G_LIST_MODEL (browse->model)))
    return NULL;
  return g_list_model_get_item (G_LIST_MODEL (browse->model), position);
}

/* ----------------------------------------------------------------- rows */

BrowseRowCells *
browse_table_row_widget (BrowseWindow *browse, guint row)
{
  for (guint i = 0; i < browse->row_widgets->len; i++)
    {
      BrowseRowCells *cells = g_ptr_array_index (browse->row_widgets, i);
      if (gtk_widget_get_mapped (GTK_WIDGET (cells)) && browse_row_cells_get_position (cells) == (gint) row)
        return cells;
    }
  return NULL;
}

gboolean
browse_table_cell_shown (BrowseWindow *browse, guint row, guint column, BrowseCellShown *shown)
{
  BrowseRowCells *cells = browse_table_row_widget (browse, row);

  return cells != NULL && browse_row_cells_get_cell (cells, column, shown);
}

/* The current cell is drawn by its row: every row looks again. */
static void
browse_rows_redraw (BrowseWindow *browse)
{
  for (guint i = 0; i < browse->row_widgets->len; i++)
    gtk_widget_queue_draw (g_ptr_array_index (browse->row_widgets, i));
}

/* The current column in sight, as the keyboard moves it. */
static void
browse_table_show_column (BrowseWindow *browse, guint column)
{
  GtkWidget *scrolled = gtk_widget_get_parent (GTK_WIDGET (browse->list));
  GtkAdjustment *h = gtk_scrolled_window_get_hadjustment (GTK_SCROLLED_WINDOW (scrolled));
  gdouble left = browse_columns_left (browse, column);
  gdouble right = left + g_array_index (browse->columns, BrowseColumn, column).width;
  gdouble value = gtk_adjustment_get_value (h);
  gdouble page = gtk_adjustment_get_page_size (h);

  if (left < value)
    gtk_adjustment_set_value (h, left);
  else if (right > value + page)
    gtk_adjustment_set_value (h, MIN (left, right - page));
}

void
browse_table_set_current (BrowseWindow *browse, guint row, guint column)
{
  browse->current_row = (gint) row;
  browse->current_column = (gint) column;
  if (!gtk_selection_model_is_selected (GTK_SELECTION_MODEL (browse->selection), row))
    gtk_selection_model_select_item (GTK_SELECTION_MODEL (browse->selection), row, TRUE);
  browse_rows_redraw (browse);
  browse_detail_update (browse);
}

/* One gesture for the whole view: it finds the cell under the pointer
 * from the row's widget and the column widths. It only looks: the row's
 * own gesture selects. */
static void
browse_view_pressed (GtkGestureClick *gesture, gint n_press, gdouble x, gdouble y, BrowseWindow *browse)
{
  GtkWidget *view = GTK_WIDGET (browse->list);
  guint button = gtk_gesture_single_get_current_button (GTK_GESTURE_SINGLE (gesture));
  GtkWidget *picked = gtk_widget_pick (view, x, y, GTK_PICK_DEFAULT);
  graphene_point_t in_row;

  (void) n_press;
  while (picked != NULL && picked != view && !BROWSE_IS_ROW_CELLS (picked))
    picked = gtk_widget_get_parent (picked);
  if (picked == NULL || picked == view
      || !gtk_widget_compute_point (view, picked, &GRAPHENE_POINT_INIT ((float) x, (float) y), &in_row))
    return;
  gint position = browse_row_cells_get_position (BROWSE_ROW_CELLS (picked));
  gint column = browse_row_cells_column_at (BROWSE_ROW_CELLS (picked), in_row.x);
  if (position < 0 || column < 0)
    return;
  browse->current_row = position;
  browse->current_column = column;
  browse_rows_redraw (browse);
  browse_detail_update (browse);
  if (button != GDK_BUTTON_SECONDARY)
    return;

  /* The row's own gesture selects on the primary button only. */
  if (!gtk_selection_model_is_selected (GTK_SELECTION_MODEL (browse->selection), (guint) position))
    gtk_selection_model_select_item (GTK_SELECTION_MODEL (browse->selection), (guint) position, TRUE);
  graphene_point_t point;
  if (!gtk_widget_compute_point (view, browse->table_page, &GRAPHENE_POINT_INIT ((float) x, (float) y), &point))
    return;
  gtk_popover_set_pointing_to (GTK_POPOVER (browse->cell_menu),
                               &(GdkRectangle) { (int) point.x, (int) point.y, 1, 1 });
  gtk_popover_popup (GTK_POPOVER (browse->cell_menu));
}

static void
browse_row_widget_gone (gpointer data, GObject *row)
{
  BrowseWindow *browse = data;

  if (browse->row_widgets != NULL)
    g_ptr_array_remove_fast (browse->row_widgets, row);
}

static void
browse_row_setup (GtkSignalListItemFactory *factory, GtkListItem *item, BrowseWindow *browse)
{
  GtkWidget *row = browse_row_cells_new (browse, item);

  (void) factory;
  gtk_list_item_set_child (item, row);
  /* Not every row is torn down through its factory: the list of them
   * forgets each as it goes. */
  g_ptr_array_add (browse->row_widgets, row);
  g_object_weak_ref (G_OBJECT (row), browse_row_widget_gone, browse);
}

static void
browse_row_bind (GtkSignalListItemFactory *factory, GtkListItem *item, BrowseWindow *browse)
{
  (void) factory;
  (void) browse;
  browse_row_cells_bind (BROWSE_ROW_CELLS (gtk_list_item_get_child (item)), gtk_list_item_get_item (item));
}

static void
browse_row_unbind (GtkSignalListItemFactory *factory, GtkListItem *item, BrowseWindow *browse)
{
  (void) factory;
  (void) browse;
  browse_row_cells_unbind (BROWSE_ROW_CELLS (gtk_list_item_get_child (item)));
}

/* ------------------------------------------------------------- sorting */

void
browse_table_sort (BrowseWindow *browse, gint column, GtkSortType order)
{
  if (column >= (gint) browse->columns->len)
    return;
  if (column == browse->sort_column && (column < 0 || order == browse->sort_order))
    return;
  browse->sort_column = column;
  browse->sort_order = order;
  browse_header_update (BROWSE_HEADER (browse->header));
  browse_table_apply (browse);
}

void
browse_table_header_click (BrowseWindow *browse, guint column)
{
  if ((gint) column != browse->sort_column)
    browse_table_sort (browse, (gint) column, GTK_SORT_ASCENDING);
  else if (browse->sort_order == GTK_SORT_ASCENDING)
    browse_table_sort (browse, (gint) column, GTK_SORT_DESCENDING);
  else
    browse_table_sort (browse, -1, GTK_SORT_ASCENDING);
}

/* ------------------------------------------------------------- columns */

/* The widths changed: the rows are measured and drawn again, the
 * header too. */
static void
browse_columns_changed (BrowseWindow *browse)
{
  for (guint i = 0; i < browse->row_widgets->len; i++)
    gtk_widget_queue_resize (g_ptr_array_index (browse->row_widgets, i));
  gtk_widget_queue_resize (GTK_WIDGET (browse->list));
  gtk_widget_queue_draw (browse->header);
}

void
browse_table_resize_column (BrowseWindow *browse, guint column, gint width)
{
  BrowseColumn *resized;

  if (column >= browse->columns->len)
    return;
  resized = &g_array_index (browse->columns, BrowseColumn, column);
  resized->width = MAX (width, MIN_COLUMN_WIDTH / 2);
  resized->user_set = TRUE;
  browse_columns_changed (browse);
}

static void
browse_remove_columns (BrowseWindow *browse)
{
  g_array_set_size (browse->columns, 0);
  g_clear_pointer (&browse->column_names, g_strfreev);
  browse->widths_set = FALSE;
  browse_header_update (BROWSE_HEADER (browse->header));
  browse_columns_changed (browse);
}

static gint
browse_text_width (PangoLayout *layout, const gchar *text)
{
  gint width = 0;

  pango_layout_set_text (layout, text, -1);
  pango_layout_get_pixel_size (layout, &width, NULL);
  return width;
}

static gint
browse_available_width (BrowseWindow *browse)
{
  GtkWidget *scrolled = gtk_widget_get_parent (GTK_WIDGET (browse->list));
  gint width = gtk_widget_get_width (scrolled);

  return width > 0 ? width : 720;
}

/* Fits the columns' natural widths into the window: when they do not all
 * fit, the widest are cut to one share of what the narrow ones leave, so
 * that numbers and short texts are never cut while a long one is. When
 * they fit, each keeps its natural width and the window's spare width is
 * left empty at the right, rather than given to a column. */
static void
browse_fit_columns (BrowseWindow *browse)
{
  guint n_columns = browse->columns->len;
  gint available = browse_available_width (browse);
  g_autofree gint *sorted = g_new0 (gint, n_columns + 1);
  gint total = 0;
  gint cap = G_MAXINT;

  for (guint i = 0; i < n_columns; i++)
    {
      sorted[i] = g_array_index (browse->columns, BrowseColumn, i).natural;
      total += sorted[i];
    }
  if (total > available)
    {
      gint remaining = available;
      guint left = n_columns;

      for (guint i = 0; i < n_columns; i++)
        for (guint k = i + 1; k < n_columns; k++)
          if (sorted[k] < sorted[i])
            {
              gint swap = sorted[i];
              sorted[i] = sorted[k];
              sorted[k] = swap;
            }
      for (guint i = 0; i < n_columns; i++, left--)
        {
          if (sorted[i] > remaining / (gint) left)
            break;
          remaining -= sorted[i];
        }
      cap = MAX (left > 0 ? remaining / (gint) left : G_MAXINT, MIN_COLUMN_WIDTH * 2);
    }

  for (guint i = 0; i < n_columns; i++)
    {
      BrowseColumn *column = &g_array_index (browse->columns, BrowseColumn, i);
      /* A column the user has resized keeps its width. */
      if (!column->user_set)
        column->width = MIN (column->natural, cap);
    }
  browse->widths_for = available;
  browse_columns_changed (browse);
}

/* A text's width in cells of a terminal: a rough width that needs no
 * shaping, to tell which texts of a column are worth measuring. */
static glong
browse_text_cells (const gchar *text)
{
  glong cells = 0;

  for (const gchar *p = text; *p != '\0'; p = g_utf8_next_char (p))
    cells += g_unichar_iswide (g_utf8_get_char (p)) ? 2 : 1;
  return cells;
}

typedef struct {
  glong cells;
  gchar *text;
} BrowseSample;

static gint
browse_sample_wider (gconstpointer a, gconstpointer b)
{
  glong x = ((const BrowseSample *) a)->cells;
  glong y = ((const BrowseSample *) b)->cells;

  return x > y ? -1 : x < y;
}

/* The natural width of each column: its title's, or that of the widest
 * of its texts in the first rows. Only the texts roughly widest are
 * shaped: shaping every text of a hundred rows would cost a frame. With
 * @grow, for the same rows sorted or filtered, a column only widens (so
 * that the columns do not jump at each click, and a number sorted to the
 * top is not cut), and one the user resized keeps its width. */
static void
browse_measure_columns (BrowseWindow *browse, gboolean grow)
{
  guint n_columns = browse->columns->len;
  guint n_rows = MIN (g_list_model_get_n_items (G_LIST_MODEL (browse->model)), WIDTH_SAMPLE_ROWS);
  g_autoptr (PangoLayout) layout = gtk_widget_create_pango_layout (GTK_WIDGET (browse->list), NULL);
  g_autoptr (PangoLayout) bold = gtk_widget_create_pango_layout (GTK_WIDGET (browse->list), NULL);
  PangoAttrList *attrs = pango_attr_list_new ();
  g_autoptr (GPtrArray) rows = g_ptr_array_new_with_free_func (g_object_unref);
  g_autoptr (GArray) samples = g_array_new (FALSE, FALSE, sizeof (BrowseSample));

  pango_attr_list_insert (attrs, pango_attr_weight_new (PANGO_WEIGHT_BOLD));
  pango_layout_set_attributes (bold, attrs);
  pango_attr_list_unref (attrs);
  for (guint r = 0; r < n_rows; r++)
    g_ptr_array_add (rows, g_list_model_get_item (G_LIST_MODEL (browse->model), r));
  for (guint i = 0; i < n_columns; i++)
    {
      BrowseColumn *column = &g_array_index (browse->columns, BrowseColumn, i);
      gint width = browse_text_width (bold, column->title) + HEADER_PADDING;

      for (guint r = 0; r < rows->len; r++)
        {
          gchar *text = browse_cell_text (rows->pdata[r], i);
          BrowseSample sample = { browse_text_cells (text), text };
          g_array_append_val (samples, sample);
        }
      g_array_sort (samples, browse_sample_wider);
      for (guint k = 0; k < samples->len; k++)
        {
          BrowseSample *sample = &g_array_index (samples, BrowseSample, k);
          if (k < WIDTH_SHAPED_TEXTS)
            width = MAX (width, browse_text_width (layout, sample->text) + CELL_PADDING);
          g_free (sample->text);
        }
      g_array_set_size (samples, 0);
      width = CLAMP (width, MIN_COLUMN_WIDTH, MAX_COLUMN_WIDTH);
      if (!grow)
        column->user_set = FALSE;
      column->natural = grow ? MAX (column->natural, width) : width;
    }
  browse->widths_set = TRUE;
  browse_fit_columns (browse);
}

static gboolean
browse_refit_columns (gpointer data)
{
  BrowseWindow *browse = data;

  browse->fit_id = 0;
  if (browse->widths_set && ABS (browse_available_width (browse) - browse->widths_for) > 16)
    browse_fit_columns (browse);
  return G_SOURCE_REMOVE;
}

/* The window's width changed: the columns are fitted again, once the
 * allocation that told of it is over. */
static void
browse_view_width_changed (GtkAdjustment *adjustment, BrowseWindow *browse)
{
  (void) adjustment;
  if (browse->widths_set && browse->fit_id == 0)
    browse->fit_id = g_idle_add (browse_refit_columns, browse);
}

static void
browse_model_columns (MorvekSqliteQueryModel *model, GParamSpec *pspec, BrowseWindow *browse)
{
  const gchar *const *names = morvek_sqlite_query_model_get_column_names (model);

  (void) pspec;
  /* A sorted or filtered load of the same rows keeps the columns, their
   * widths and the sort arrow. */
  if (names == NULL
      || (browse->column_names != NULL && g_strv_equal ((const gchar *const *) browse->column_names, names)))
    return;
  browse_remove_columns (browse);
  browse->column_names = g_strdupv ((gchar **) names);
  for (gint i = 0; names[i] != NULL; i++)
    {
      BrowseColumn column = { g_strdup (names[i]), MIN_COLUMN_WIDTH, MIN_COLUMN_WIDTH, FALSE };
      g_array_append_val (browse->columns, column);
    }
  browse_header_update (BROWSE_HEADER (browse->header));
  browse_columns_changed (browse);
}

/* ---------------------------------------------------------- the models */

static void
browse_model_count (MorvekSqliteQueryModel *model, GParamSpec *pspec, BrowseWindow *browse)
{
  (void) pspec;
  if (!browse->widths_set && g_list_model_get_n_items (G_LIST_MODEL (model)) > 0)
    browse_measure_columns (browse, FALSE);
  /* A live model that follows another commit counts the rows anew: the
   * sidebar follows, for the table or view shown unfiltered. */
  if (model == browse->model && !morvek_sqlite_query_model_get_loading (model) && browse->filter == NULL
      && browse->shown != NULL && (browse->shown->kind == BROWSE_KIND_TABLE || browse->shown->kind == BROWSE_KIND_VIEW)
      && browse->shown->count >= 0)
    browse_entry_set_count (browse->shown, g_list_model_get_n_items (G_LIST_MODEL (model)));
  browse_window_update_status (browse);
}

static void
browse_table_stop_monitor (BrowseWindow *browse)
{
  if (browse->monitor == NULL)
    return;
  g_signal_handlers_disconnect_by_data (browse->monitor, browse);
  morvek_sqlite_change_monitor_cancel (browse->monitor);
  g_clear_object (&browse->monitor);
}

static void
browse_table_data_changed (MorvekSqliteChangeMonitor *monitor, const gchar *const *tables, BrowseWindow *browse)
{
  (void) monitor;
  (void) tables;
  /* The same rows, sorted and filtered as they are: shown in place of
   * these once they begin to come. A load on its way may have begun
   * before the commit: it starts again. */
  browse_table_apply (browse);
}

/* Whether the rows shown follow the data: a table's or a view's do, a
 * query's when it only reads, by its first word (a live model runs its
 * query again after every commit, which a statement that writes must
 * not be; a WITH may lead to a write, so it is not followed). */
static gboolean
browse_query_only_reads (const gchar *sql)
{
  static const gchar *const reading[] = { "SELECT", "VALUES" };
  gsize length = 0;

  while (g_ascii_isspace (*sql))
    sql++;
  while (g_ascii_isalpha (sql[length]))
    length++;
  for (guint i = 0; i < G_N_ELEMENTS (reading); i++)
    if (length == strlen (reading[i]) && g_ascii_strncasecmp (sql, reading[i], length) == 0)
      return TRUE;
  return FALSE;
}

/* The rows are in: from now on they follow the commits of this process
 * and of others. Made live only now, since its first run is of the rows
 * loaded, and only when they are few enough; a live model's first run
 * sees any commit made while they loaded. */
static void
browse_table_follow (BrowseWindow *browse, MorvekSqliteQueryModel *model)
{
  if (browse->base_sql == NULL || (browse->base_is_query && !browse_query_only_reads (browse->base_sql))
      || morvek_sqlite_query_model_get_live (model))
    return;
  if (g_list_model_get_n_items (G_LIST_MODEL (model)) <= LIVE_MAX_ROWS)
    {
      browse_table_stop_monitor (browse);
      morvek_sqlite_query_model_set_live (model, TRUE);
      return;
    }
  if (browse->monitor != NULL)
    return;
  browse->monitor = morvek_sqlite_change_monitor_new (browse->db, NULL);
  morvek_sqlite_change_monitor_set_rate_limit (browse->monitor, RELOAD_RATE_LIMIT);
  g_signal_connect (browse->monitor, "changed", G_CALLBACK (browse_table_data_changed), browse);
}

static void
browse_model_loaded (BrowseWindow *browse)
{
  MorvekSqliteQueryModel *model = browse->model;
  const GError *error = morvek_sqlite_query_model_get_error (model);

  browse_window_update_status (browse);
  browse_window_show_error (browse, error != NULL ? error->message : NULL);
  if (!browse->widths_set && browse->column_names != NULL)
    browse_measure_columns (browse, FALSE);
  /* A view's rows are counted once they are all in; a table's again,
   * when they were loaded anew after a commit. */
  if (error == NULL && browse->filter == NULL && browse->shown != NULL
      && (browse->shown->kind == BROWSE_KIND_VIEW || (browse->shown->kind == BROWSE_KIND_TABLE && browse->shown->count >= 0)))
    browse_entry_set_count (browse->shown, g_list_model_get_n_items (G_LIST_MODEL (model)));
  if (error == NULL)
    browse_table_follow (browse, model);
  if (browse->loaded_watch != NULL)
    browse->loaded_watch (browse, model, browse->watch_data);
}

static void
browse_model_loading (MorvekSqliteQueryModel *model, GParamSpec *pspec, BrowseWindow *browse)
{
  (void) pspec;
  if (!morvek_sqlite_query_model_get_loading (model))
    browse_model_loaded (browse);
  else
    browse_window_update_status (browse);
}

static void
browse_drop_model (BrowseWindow *browse, MorvekSqliteQueryModel **model)
{
  if (*model == NULL)
    return;
  g_signal_handlers_disconnect_by_data (*model, browse);
  g_clear_object (model);
}

/* Puts @model (taken over) in the view: in place of the rows shown, with
 * @same_rows, for a sort or a filter of them. */
static void
browse_table_set_model (BrowseWindow *browse, MorvekSqliteQueryModel *model, gboolean same_rows)
{
  browse_drop_model (browse, &browse->model);
  browse->model = model;
  browse->current_row = -1;
  g_signal_connect (model, "notify::column-names", G_CALLBACK (browse_model_columns), browse);
  g_signal_connect (model, "notify::n-items", G_CALLBACK (browse_model_count), browse);
  g_signal_connect (model, "notify::loading", G_CALLBACK (browse_model_loading), browse);
  browse_model_columns (model, NULL, browse);
  gtk_selection_model_unselect_all (GTK_SELECTION_MODEL (browse->selection));
  browse_rows_set_source (browse->rows, G_LIST_MODEL (model), same_rows);
  if (g_list_model_get_n_items (G_LIST_MODEL (model)) > 0)
    browse_measure_columns (browse, browse->widths_set);
  browse_detail_update (browse);
  browse_window_update_status (browse);
  if (!morvek_sqlite_query_model_get_loading (model))
    browse_model_loaded (browse);
}

static void
browse_pending_progress (MorvekSqliteQueryModel *pending, GParamSpec *pspec, BrowseWindow *browse)
{
  (void) pspec;
  if (g_list_model_get_n_items (G_LIST_MODEL (pending)) == 0 && morvek_sqlite_query_model_get_loading (pending))
    return;
  g_signal_handlers_disconnect_by_data (pending, browse);
  browse->pending = NULL;
  browse_table_set_model (browse, pending, TRUE);
}

/* Loads @sql into the view: at once for other rows, or, for the same rows
 * sorted or filtered, once the new rows begin to arrive. */
static void
browse_table_load (BrowseWindow *browse, const gchar *sql, GVariant *params, gboolean same_rows)
{
  MorvekSqliteQueryModel *model;

  g_free (browse->loaded_sql);
  browse->loaded_sql = g_strdup (sql);
  g_clear_pointer (&browse->loaded_params, g_variant_unref);
  browse->loaded_params = params != NULL ? g_variant_ref (params) : NULL;
  model = morvek_sqlite_query_model_new (browse->db, sql, params);
  browse_drop_model (browse, &browse->pending);
  if (same_rows && browse->model != NULL)
    {
      browse->pending = model;
      g_signal_connect (model, "notify::n-items", G_CALLBACK (browse_pending_progress), browse);
      g_signal_connect (model, "notify::loading", G_CALLBACK (browse_pending_progress), browse);
    }
  else
    browse_table_set_model (browse, model, FALSE);
  browse_window_update_status (browse);
  if (browse->shown_watch != NULL)
    browse->shown_watch (browse, model, browse->watch_data);
}

/* The rows shown with the current sort and filter, as SQL: a table's
 * own columns in WHERE and ORDER BY, so that an index on the sort column
 * serves the order; a query of the SQL pane as a subquery. */
static gchar *
browse_table_sql (BrowseWindow *browse, GVariant **params)
{
  GString *sql = g_string_new (NULL);
  gboolean filtered = browse->filter != NULL && browse->column_names != NULL;

  *params = NULL;
  if (browse->base_is_query && (filtered || browse->sort_column >= 0))
    g_string_append_printf (sql, "SELECT * FROM (%s)", browse->base_sql);
  else
    g_string_append (sql, browse->base_sql);

  if (filtered)
    {
      GString *pattern = g_string_new ("%");
      for (const gchar *p = browse->filter; *p != '\0'; p++)
        {
          if (*p == '%' || *p == '_' || *p == '\\')
            g_string_append_c (pattern, '\\');
          g_string_append_c (pattern, *p);
        }
      g_string_append_c (pattern, '%');
      *params = g_variant_ref_sink (g_variant_new ("(s)", pattern->str));
      g_string_free (pattern, TRUE);

      g_string_append (sql, " WHERE ");
      for (guint i = 0; browse->column_names[i] != NULL; i++)
        {
          g_autofree gchar *quoted = browse_quote_identifier (browse->column_names[i]);
          g_string_append_printf (sql, "%s%s LIKE ?1 ESCAPE '\\'", i > 0 ? " OR " : "", quoted);
        }
    }
  if (browse->sort_column >= 0 && browse->column_names != NULL)
    {
      const gchar *direction = browse->sort_order == GTK_SORT_DESCENDING ? "DESC" : "ASC";
      if (browse->base_is_query)
        g_string_append_printf (sql, " ORDER BY %d %s", browse->sort_column + 1, direction);
      else
        {
          g_autofree gchar *quoted = browse_quote_identifier (browse->column_names[browse->sort_column]);
          g_string_append_printf (sql, " ORDER BY %s %s", quoted, direction);
        }
    }
  return g_string_free (sql, FALSE);
}

static void
browse_table_apply (BrowseWindow *browse)
{
  g_autoptr (GVariant) params = NULL;
  g_autofree gchar *sql = NULL;

  if (browse->base_sql == NULL || browse->db == NULL)
    return;
  sql = browse_table_sql (browse, &params);
  browse_table_load (browse, sql, params, TRUE);
}

void
browse_table_reload (BrowseWindow *browse)
{
  browse_table_apply (browse);
}

void
browse_table_set_filter (BrowseWindow *browse, const gchar *text)
{
  const gchar *filter = text != NULL && *text != '\0' ? text : NULL;

  if (g_strcmp0 (filter, browse->filter) == 0)
    return;
  g_free (browse->filter);
  browse->filter = g_strdup (filter);
  browse_table_apply (browse);
}

static void
browse_table_reset (BrowseWindow *browse)
{
  browse_table_stop_monitor (browse);
  browse_drop_model (browse, &browse->pending);
  g_clear_pointer (&browse->filter, g_free);
  g_clear_pointer (&browse->base_sql, g_free);
  g_clear_object (&browse->shown);
  browse->sort_column = -1;
  browse->sort_order = GTK_SORT_ASCENDING;
  browse->current_row = -1;
  browse->current_column = 0;
  browse->selecting = TRUE;
  gtk_editable_set_text (GTK_EDITABLE (browse->search_entry), "");
  gtk_search_bar_set_search_mode (browse->search_bar, FALSE);
  browse->selecting = FALSE;
  browse_remove_columns (browse);
  browse_window_show_error (browse, NULL);
}

void
browse_table_show_entry (BrowseWindow *browse, BrowseEntry *entry)
{
  const gchar *table = entry->kind == BROWSE_KIND_INDEX || entry->kind == BROWSE_KIND_TRIGGER ? entry->table
                                                                                                : entry->name;
  g_autofree gchar *quoted = browse_quote_identifier (table);

  browse_table_reset (browse);
  browse->shown = g_object_ref (entry);
  browse->base_sql = g_strdup_printf ("SELECT * FROM %s", quoted);
  browse->base_is_query = FALSE;
  browse_table_load (browse, browse->base_sql, NULL, FALSE);
  browse_schema_update (browse);
  if (entry->kind == BROWSE_KIND_INDEX || entry->kind == BROWSE_KIND_TRIGGER)
    gtk_stack_set_visible_child_name (browse->content, "schema");
}

void
browse_table_show_query (BrowseWindow *browse, const gchar *sql)
{
  g_autofree gchar *query = g_strstrip (g_strdup (sql));
  gsize length = strlen (query);

  /* A trailing semicolon would end the subquery that sorting makes. */
  while (length > 0 && (query[length - 1] == ';' || g_ascii_isspace (query[length - 1])))
    query[--length] = '\0';
  browse_table_reset (browse);
  browse->selecting = TRUE;
  gtk_single_selection_set_selected (browse->sidebar_selection, GTK_INVALID_LIST_POSITION);
  browse->selecting = FALSE;
  browse->base_sql = g_steal_pointer (&query);
  browse->base_is_query = TRUE;
  browse_table_load (browse, browse->base_sql, NULL, FALSE);
  browse_schema_update (browse);
  gtk_stack_set_visible_child_name (browse->content, "rows");
}

void
browse_table_clear (BrowseWindow *browse)
{
  browse_table_reset (browse);
  browse_drop_model (browse, &browse->model);
  browse_rows_set_source (browse->rows, NULL, FALSE);
  browse_detail_update (browse);
}

/* --------------------------------------------------------------- copying */

/* More rows than this (Ctrl+A on a large table) are not copied: the text
 * would be built while the window waits. */
static const guint64 COPY_MAX_ROWS = 100000;

static void
browse_table_copy_rows (BrowseWindow *browse, GtkBitset *rows)
{
  guint64 n_rows = gtk_bitset_get_size (rows);
  g_autoptr (GPtrArray) items = g_ptr_array_new_with_free_func (g_object_unref);
  GtkBitsetIter iter;
  guint position;

  if (n_rows > COPY_MAX_ROWS)
    {
      g_autofree gchar *count = browse_format_count (n_rows);
      g_autofree gchar *limit = browse_format_count (COPY_MAX_ROWS);
      g_autofree gchar *message
        = g_strdup_printf ("%s rows are too many to copy; select at most %s, or filter first", count, limit);
      browse_window_toast (browse, message);
      return;
    }
  for (gboolean more = gtk_bitset_iter_init_first (&iter, rows, &position); more;
       more = gtk_bitset_iter_next (&iter, &position))
    g_ptr_array_add (items, g_list_model_get_item (G_LIST_MODEL (browse->model), position));
  g_autofree gchar *text = browse_rows_tsv ((MorvekSqliteRow **) items->pdata, items->len);
  gdk_clipboard_set_text (gtk_widget_get_clipboard (GTK_WIDGET (browse)), text);
  g_autofree gchar *count = browse_format_rows (n_rows);
  g_autofree gchar *message = g_strdup_printf ("Copied %s", count);
  browse_window_toast (browse, message);
}

static void
browse_table_copy_cell (BrowseWindow *browse, MorvekSqliteRow *row, guint column)
{
  GdkClipboard *clipboard = gtk_widget_get_clipboard (GTK_WIDGET (browse));

  if (morvek_sqlite_row_get_column_type (row, column, NULL) == MORVEK_SQLITE_COLUMN_TYPE_BLOB)
    {
      g_autoptr (GBytes) blob = morvek_sqlite_row_get_blob (row, column, NULL);
      g_autoptr (GdkTexture) texture = blob != NULL ? gdk_texture_new_from_bytes (blob, NULL) : NULL;
      if (texture != NULL)
        {
          gdk_clipboard_set_texture (clipboard, texture);
          browse_window_toast (browse, "Copied image");
          return;
        }
    }
  g_autofree gchar *text = browse_value_text (row, column);
  gdk_clipboard_set_text (clipboard, text);
  browse_window_toast (browse, "Copied cell");
}

/* @what is "cell", "row", "selection", or "auto": the selection when it
 * holds several rows, else the current cell. */
void
browse_table_copy (BrowseWindow *browse, const gchar *what)
{
  GtkSelectionModel *selection = GTK_SELECTION_MODEL (browse->selection);
  g_autoptr (GtkBitset) selected = browse->model != NULL ? gtk_selection_model_get_selection (selection) : NULL;

  if (selected == NULL)
    return;
  if (g_strcmp0 (what, "selection") == 0 || (g_strcmp0 (what, "auto") == 0 && gtk_bitset_get_size (selected) > 1))
    {
      if (!gtk_bitset_is_empty (selected))
        browse_table_copy_rows (browse, selected);
      return;
    }
  g_autoptr (MorvekSqliteRow) row = browse->current_row >= 0 ? browse_table_get_row (browse, (guint) browse->current_row)
                                                             : NULL;
  if (row == NULL)
    return;
  if (g_strcmp0 (what, "row") == 0)
    {
      g_autoptr (GtkBitset) one = gtk_bitset_new_range ((guint) browse->current_row, 1);
      browse_table_copy_rows (browse, one);
    }
  else if ((guint) browse->current_column < morvek_sqlite_row_get_n_columns (row))
    browse_table_copy_cell (browse, row, (guint) browse->current_column);
}

/* ----------------------------------------------------------- the widget */

static void
browse_selection_changed (GtkSelectionModel *selection, guint position, guint n_items, BrowseWindow *browse)
{
  g_autoptr (GtkBitset) selected = gtk_selection_model_get_selection (selection);

  (void) position;
  (void) n_items;
  /* The keyboard moves the selection: the current cell follows it. */
  if (gtk_bitset_get_size (selected) == 1)
    browse->current_row = (gint) gtk_bitset_get_minimum (selected);
  else if (browse->current_row >= 0 && !gtk_bitset_contains (selected, (guint) browse->current_row))
    browse->current_row = gtk_bitset_is_empty (selected) ? -1 : (gint) gtk_bitset_get_minimum (selected);
  browse_rows_redraw (browse);
  browse_detail_update (browse);
}

static gboolean
browse_table_key (GtkEventControllerKey *controller,
                  guint keyval,
                  guint keycode,
                  GdkModifierType state,
                  BrowseWindow *browse)
{
  guint n_columns = browse->column_names != NULL ? g_strv_length (browse->column_names) : 0;

  (void) controller;
  (void) keycode;
  if ((state & (GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SHIFT_MASK)) != 0 || n_columns == 0)
    return FALSE;
  if (keyval == GDK_KEY_Left && browse->current_column > 0)
    browse->current_column--;
  else if (keyval == GDK_KEY_Right && (guint) browse->current_column + 1 < n_columns)
    browse->current_column++;
  else
    return FALSE;
  browse_table_show_column (browse, (guint) browse->current_column);
  browse_rows_redraw (browse);
  browse_detail_update (browse);
  return TRUE;
}

static void
browse_row_activated (GtkListView *view, guint position, BrowseWindow *browse)
{
  (void) view;
  (void) position;
  gtk_revealer_set_reveal_child (browse->detail_revealer, TRUE);
}

/* Rows that a live model brought or took before the current row move
 * it, as they move the selection. */
static void
browse_rows_changed (GListModel *rows, guint position, guint removed, guint added, BrowseWindow *browse)
{
  guint current = (guint) browse->current_row;

  (void) rows;
  if (browse->current_row < 0 || current < position || removed == added)
    return;
  if (current >= position + removed)
    browse->current_row = (gint) (current - removed + added);
  else if (current >= position + added)
    browse->current_row = -1;
  browse_rows_redraw (browse);
  browse_detail_update (browse);
}

GtkWidget *
browse_table_new (BrowseWindow *browse)
{
  browse->row_widgets = g_ptr_array_new ();
  browse->columns = browse_columns_new ();
  browse->sort_column = -1;
  browse->current_row = -1;
  browse->rows = browse_rows_new ();
  browse->selection = gtk_multi_selection_new (G_LIST_MODEL (g_object_ref (browse->rows)));
  g_signal_connect (browse->selection, "selection-changed", G_CALLBACK (browse_selection_changed), browse);
  /* After the selection's own handler, which moves the selection. */
  g_signal_connect_object (browse->rows, "items-changed", G_CALLBACK (browse_rows_changed), browse, 0);

  GtkListItemFactory *factory = gtk_signal_list_item_factory_new ();
  g_signal_connect (factory, "setup", G_CALLBACK (browse_row_setup), browse);
  g_signal_connect (factory, "bind", G_CALLBACK (browse_row_bind), browse);
  g_signal_connect (factory, "unbind", G_CALLBACK (browse_row_unbind), browse);
  browse->list = GTK_LIST_VIEW (gtk_list_view_new (GTK_SELECTION_MODEL (g_object_ref (browse->selection)), factory));
  browse_rows_set_view (browse->rows, GTK_WIDGET (browse->list));
  gtk_widget_add_css_class (GTK_WIDGET (browse->list), "data-table");
  g_signal_connect (browse->list, "activate", G_CALLBACK (browse_row_activated), browse);

  /* Before the list's own bindings, which would scroll sideways. */
  GtkGesture *click = gtk_gesture_click_new ();
  gtk_gesture_single_set_button (GTK_GESTURE_SINGLE (click), 0);
  gtk_event_controller_set_propagation_phase (GTK_EVENT_CONTROLLER (click), GTK_PHASE_CAPTURE);
  g_signal_connect (click, "pressed", G_CALLBACK (browse_view_pressed), browse);
  gtk_widget_add_controller (GTK_WIDGET (browse->list), GTK_EVENT_CONTROLLER (click));

  GtkEventController *keys = gtk_event_controller_key_new ();
  gtk_event_controller_set_propagation_phase (keys, GTK_PHASE_CAPTURE);
  g_signal_connect (keys, "key-pressed", G_CALLBACK (browse_table_key), browse);
  gtk_widget_add_controller (GTK_WIDGET (browse->list), keys);

  /* Ctrl+C here rather than for the whole window, so that the entries
   * keep their own. */
  GtkEventController *shortcuts = gtk_shortcut_controller_new ();
  gtk_shortcut_controller_add_shortcut (
    GTK_SHORTCUT_CONTROLLER (shortcuts),
    gtk_shortcut_new (gtk_shortcut_trigger_parse_string ("<Control>c"),
                      gtk_named_action_new ("win.copy")));
  gtk_shortcut_controller_add_shortcut (
    GTK_SHORTCUT_CONTROLLER (shortcuts),
    gtk_shortcut_new (gtk_shortcut_trigger_parse_string ("<Control><Shift>c"), gtk_named_action_new ("win.copy-row")));
  gtk_widget_add_controller (GTK_WIDGET (browse->list), shortcuts);

  GtkWidget *scrolled = gtk_scrolled_window_new ();
  gtk_widget_set_vexpand (scrolled, TRUE);
  gtk_widget_set_hexpand (scrolled, TRUE);
  gtk_scrolled_window_set_child (GTK_SCROLLED_WINDOW (scrolled), GTK_WIDGET (browse->list));
  GtkAdjustment *hadjustment = gtk_scrolled_window_get_hadjustment (GTK_SCROLLED_WINDOW (scrolled));
  g_signal_connect (hadjustment, "changed", G_CALLBACK (browse_view_width_changed), browse);

  /* The header stays above the rows and follows them sideways. */
  browse->header = browse_header_new (browse, hadjustment);
  GtkWidget *box = gtk_box_new (GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append (GTK_BOX (box), browse->header);
  gtk_box_append (GTK_BOX (box), scrolled);

  g_autoptr (GMenu) menu = g_menu_new ();
  g_menu_append (menu, "Copy _Cell", "win.copy-cell");
  g_menu_append (menu, "Copy _Row", "win.copy-row");
  g_menu_append (menu, "Copy _Selected Rows", "win.copy-selection");
  browse->cell_menu = gtk_popover_menu_new_from_model (G_MENU_MODEL (menu));
  gtk_popover_set_has_arrow (GTK_POPOVER (browse->cell_menu), FALSE);
  gtk_widget_set_halign (browse->cell_menu, GTK_ALIGN_START);

  browse->table_page = gtk_overlay_new ();
  gtk_overlay_set_child (GTK_OVERLAY (browse->table_page), box);
  gtk_widget_set_parent (browse->cell_menu, browse->table_page);
  return browse->table_page;
}
