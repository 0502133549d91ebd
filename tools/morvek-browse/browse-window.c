/* browse-window.c: the window of morvek-browse. The sidebar lists the
 * tables and views; the chosen one fills a column view from a
 * MorvekSqliteQueryModel, which loads on the connection's worker while the
 * window keeps drawing. Failures show in the window. */

#include "browse-window.h"

/* Drives a two-pane database browser from two query models: tables fills the sidebar and model
   fills the column view. Opening the window starts the table list; when it has loaded, a selection
   is made, and the selection's notify signal replaces model through browse_show_table. Signals
   from model then rebuild the columns, refresh the status line and show errors, while the optional
   shown and loaded callbacks report each table to a watcher. The struct is attached to its
   GtkWindow and freed with it. It owns references to the connection, both models and the sidebar
   selection; the other widget pointers are borrowed from the window's widget tree. */
struct _BrowseWindow {
  GtkWindow *window;
  MorvekSqliteDatabase *db;
  gchar *initial_table;
  gboolean select_on_load;
  MorvekSqliteQueryModel *tables;
  GtkSingleSelection *table_selection;
  GtkColumnView *column_view;
  MorvekSqliteQueryModel *model;
  GtkLabel *status;
  GtkSpinner *spinner;
  GtkLabel *error;
  BrowseWatchFunc shown;
  BrowseWatchFunc loaded;
  gpointer watch_data;
};

/* In LIKE an underscore matches any character, so it is escaped to be literal: sqlite_sequence is
   left out, while a table named sqlitedata is listed. The ordering also decides which table counts
   as the first one. */
static const gchar tables_sql[] = "SELECT name FROM sqlite_schema WHERE type IN ('table', 'view')"
                                  " AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name";

/* These keys tie browse_cell_setup, which tags a cell's widget, to browse_cell_lookup, which reads
   the tags back. */
static const gchar cell_column_key[] = "browse-cell-column";
static const gchar cell_item_key[] = "browse-cell-item";

static void
browse_show_error (BrowseWindow *browse, const gchar *message)
{
  /* NULL clears and hides the label. Its visibility is also the state that browse_window_get_error
     reads, so text and visibility have to change together. */
  gtk_label_set_text (browse->error, message != NULL ? message : "");
  gtk_widget_set_visible (GTK_WIDGET (browse->error), message != NULL);
}

gchar *
browse_cell_text (MorvekSqliteRow *row, guint column)
{
  /* SQLite types each value rather than each column, so the format is chosen cell by cell. Every
     branch returns a new string that the caller frees. */
  switch (morvek_sqlite_row_get_column_type (row, column, NULL))
    {
    case MORVEK_SQLITE_COLUMN_TYPE_INTEGER:
      return g_strdup_printf ("%" G_GINT64_FORMAT, morvek_sqlite_row_get_int64 (row, column, NULL));
    case MORVEK_SQLITE_COLUMN_TYPE_FLOAT:
      /* Fifteen significant digits keep short decimals short: 0.1 prints as 0.1, where seventeen
         digits would print 0.10000000000000001. */
      return g_strdup_printf ("%.15g", morvek_sqlite_row_get_double (row, column, NULL));
    case MORVEK_SQLITE_COLUMN_TYPE_TEXT:
      return g_strdup (morvek_sqlite_row_get_text (row, column, NULL));
    case MORVEK_SQLITE_COLUMN_TYPE_BLOB:
      {
        g_autoptr (GBytes) blob = morvek_sqlite_row_get_blob (row, column, NULL);
        /* A missing blob counts as empty and reads "(0 bytes)"; a size of one reads "(1 byte)". */
        gsize size = blob != NULL ? g_bytes_get_size (blob) : 0;
        return g_strdup_printf ("(%" G_GSIZE_FORMAT " %s)", size, size == 1 ? "byte" : "bytes");
      }
    case MORVEK_SQLITE_COLUMN_TYPE_NULL:
    default:
      return g_strdup ("NULL");
    }
}

gboolean
browse_cell_lookup (GtkWidget *widget, gint *column, GtkListItem **item)
{
  gpointer tagged = g_object_get_data (G_OBJECT (widget), cell_column_key);

  /* A widget without the tag is not a cell, and the outputs are then left untouched. Column 0 is
     stored as 1, so it does not look like a missing tag, and the subtraction below restores it.
     The item handed back is borrowed. */
  if (tagged == NULL)
    return FALSE;
  *column = GPOINTER_TO_INT (tagged) - 1;
  *item = g_object_get_data (G_OBJECT (widget), cell_item_key);
  return TRUE;
}

/* ---------------------------------------------------------------- cells */

/* A GtkInscription rather than a label: its size does not depend on its
 * text, so a view of many cells is laid out without shaping them all. */
static void
browse_cell_setup (GtkSignalListItemFactory *factory, GtkListItem *item, gpointer column)
{
  /* Setup builds the widget and bind fills it for each row it comes to show, so whatever does not
     depend on the row is set here. */
  GtkWidget *label = gtk_inscription_new (NULL);

  (void) factory;
  gtk_inscription_set_xalign (GTK_INSCRIPTION (label), 0.0f);
  gtk_inscription_set_nat_chars (GTK_INSCRIPTION (label), 14);
  gtk_inscription_set_text_overflow (GTK_INSCRIPTION (label), GTK_INSCRIPTION_OVERFLOW_ELLIPSIZE_END);
  /* Tagged for the self-test, which reads back what the view shows; the
   * column is stored plus one so that column 0 is not a NULL tag. */
  g_object_set_data (G_OBJECT (label), cell_column_key, GINT_TO_POINTER (GPOINTER_TO_INT (column) + 1));
  /* Stored without a reference: the item holds this widget as its child, and a reference back
     would form a cycle. */
  g_object_set_data (G_OBJECT (label), cell_item_key, item);
  gtk_list_item_set_child (item, label);
}

static void
browse_cell_bind (GtkSignalListItemFactory *factory, GtkListItem *item, gpointer column)
{
  GtkWidget *label = gtk_list_item_get_child (item);
  MorvekSqliteRow *row = gtk_list_item_get_item (item);
  guint index = GPOINTER_TO_UINT (column);
  g_autofree gchar *text = browse_cell_text (row, index);

  (void) factory;
  gtk_inscription_set_text (GTK_INSCRIPTION (label), text);
  /* Cells are reused for other rows, so the class has to be removed as well as added; otherwise a
     cell that once showed NULL would stay dim. The dimming also tells a real NULL from the text
     "NULL". */
  if (morvek_sqlite_row_get_column_type (row, index, NULL) == MORVEK_SQLITE_COLUMN_TYPE_NULL)
    gtk_widget_add_css_class (label, "dim-label");
  else
    gtk_widget_remove_css_class (label, "dim-label");
}

static GtkColumnViewColumn *
browse_column_new (const gchar *title, gint index)
{
  GtkListItemFactory *factory = gtk_signal_list_item_factory_new ();

  /* The column index travels inside the user data pointer itself, so there is nothing to allocate
     or free for the handlers. */
  g_signal_connect (factory, "setup", G_CALLBACK (browse_cell_setup), GINT_TO_POINTER (index));
  g_signal_connect (factory, "bind", G_CALLBACK (browse_cell_bind), GINT_TO_POINTER (index));

  /* The column takes over the reference to the factory. The caller owns the column that is
     returned. */
  GtkColumnViewColumn *column = gtk_column_view_column_new (title, factory);
  gtk_column_view_column_set_resizable (column, TRUE);
  return column;
}

static void
browse_remove_columns (GtkColumnView *view)
{
  GListModel *columns = gtk_column_view_get_columns (view);

  /* Position 0 is removed until the list is empty, because each removal shifts the rest down and a
     rising index would skip every second column. */
  while (g_list_model_get_n_items (columns) > 0)
    {
      /* Getting an item from a list model returns a new reference, which is dropped at the end of
         each pass. */
      g_autoptr (GtkColumnViewColumn) column = g_list_model_get_item (columns, 0);
      gtk_column_view_remove_column (view, column);
    }
}

/* --------------------------------------------------------- the table view */

static void
browse_update_status (BrowseWindow *browse)
{
  MorvekSqliteQueryModel *model = browse->model;
  guint n_rows = g_list_model_get_n_items (G_LIST_MODEL (model));
  gboolean loading = morvek_sqlite_query_model_get_loading (model);
  /* While rows arrive this reads like "250 rows, loading…", and at the end "250 rows"; a single
     row reads "1 row". */
  g_autofree gchar *text = g_strdup_printf ("%u %s%s", n_rows, n_rows == 1 ? "row" : "rows",
                                            loading ? ", loading…" : "");

  gtk_label_set_text (browse->status, text);
  gtk_spinner_set_spinning (browse->spinner, loading);
}

static void
browse_model_columns (MorvekSqliteQueryModel *model, GParamSpec *pspec, BrowseWindow *browse)
{
  const gchar *const *names = morvek_sqlite_query_model_get_column_names (model);

  (void) pspec;
  /* The columns are rebuilt from nothing, so a repeated notification does not add them twice. */
  browse_remove_columns (browse->column_view);
  /* The position in the name list is also the index used to read the row, so two columns of the
     same name still show their own values. No names at all leaves the view without columns. */
  for (gint i = 0; names != NULL && names[i] != NULL; i++)
    {
      g_autoptr (GtkColumnViewColumn) column = browse_column_new (names[i], i);
      gtk_column_view_append_column (browse->column_view, column);
    }
}

static void
browse_model_count (MorvekSqliteQueryModel *model, GParamSpec *pspec, BrowseWindow *browse)
{
  (void) model;
  (void) pspec;
  browse_update_status (browse);
}

static void
browse_model_loading (MorvekSqliteQueryModel *model, GParamSpec *pspec, BrowseWindow *browse)
{
  const GError *error = morvek_sqlite_query_model_get_error (model);

  (void) pspec;
  /* The status follows both the start and the end of a load; what comes after the check below
     belongs to the end alone. */
  browse_update_status (browse);
  if (morvek_sqlite_query_model_get_loading (model))
    return;
  /* The label is updated before the loaded callback runs, so a watcher can already read the final
     status and error. A load without an error clears an earlier message. */
  browse_show_error (browse, error != NULL ? error->message : NULL);
  if (browse->loaded != NULL)
    browse->loaded (browse, model, browse->watch_data);
}

static void
browse_drop_model (BrowseWindow *browse)
{
  if (browse->model == NULL)
    return;
  /* The column view's selection may still hold the model after our reference is gone. A late
     signal would then alter the columns of another table, or reach a freed BrowseWindow, so the
     handlers go first. */
  g_signal_handlers_disconnect_by_data (browse->model, browse);
  g_clear_object (&browse->model);
}

static void
browse_show_table (BrowseWindow *browse, const gchar *table)
{
  /* The %w format doubles any double quote inside the name, so a table called a"b becomes "a""b"
     and remains one identifier. The string comes from SQLite's allocator and has to be freed with
     sqlite3_free. */
  gchar *quoted = sqlite3_mprintf ("SELECT * FROM \"%w\"", table);

  browse_drop_model (browse);
  browse_show_error (browse, NULL);
  /* The new columns appear when the model announces its column names; until then the old table's
     headings must not stand over the new rows. */
  browse_remove_columns (browse->column_view);

  browse->model = morvek_sqlite_query_model_new (browse->db, quoted, NULL);
  sqlite3_free (quoted);
  g_signal_connect (browse->model, "notify::column-names", G_CALLBACK (browse_model_columns), browse);
  g_signal_connect (browse->model, "notify::n-items", G_CALLBACK (browse_model_count), browse);
  g_signal_connect (browse->model, "notify::loading", G_CALLBACK (browse_model_loading), browse);

  /* The view holds the selection, which holds the model. */
  GtkSingleSelection *selection = gtk_single_selection_new (g_object_ref (G_LIST_MODEL (browse->model)));
  /* Without this the selection would pick the first row by itself as soon as rows arrive. */
  gtk_single_selection_set_autoselect (selection, FALSE);
  gtk_column_view_set_model (browse->column_view, GTK_SELECTION_MODEL (selection));
  /* The view has taken its own reference, so the one from creation is dropped. */
  g_object_unref (selection);

  /* Called directly so that the status line describes the new model at once instead of waiting for
     its next signal. */
  browse_update_status (browse);
  /* The model is attached to the view by now but may still be loading; the loaded callback marks
     the end. */
  if (browse->shown != NULL)
    browse->shown (browse, browse->model, browse->watch_data);
}

/* -------------------------------------------------------------- sidebar */

static void
browse_table_selected (GtkSingleSelection *selection, GParamSpec *pspec, BrowseWindow *browse)
{
  MorvekSqliteRow *row = gtk_single_selection_get_selected_item (selection);

  (void) pspec;
  /* An empty selection is ignored, so the table shown last stays in the view. */
  if (row != NULL)
    browse_show_table (browse, morvek_sqlite_row_get_text (row, 0, NULL));
}

/* Selects the table asked for, or the first one, once the list is in. */
static void
browse_select_initial_table (BrowseWindow *browse)
{
  MorvekSqliteQueryModel *tables = browse->tables;

  /* Reached from the end of loading and from browse_window_select_table, in either order. Too
     early a call does nothing, and browse_tables_loaded tries again later. Without a connection
     there is no list, and the message from the failed open stays visible. */
  if (tables == NULL || morvek_sqlite_query_model_get_loading (tables))
    return;

  const GError *error = morvek_sqlite_query_model_get_error (tables);
  guint n_tables = g_list_model_get_n_items (G_LIST_MODEL (tables));
  /* The error is tested before the count, since a failed list may well be empty and would then be
     reported as a database without tables. */
  if (error != NULL)
    {
      browse_show_error (browse, error->message);
      return;
    }
  if (n_tables == 0)
    {
      browse_show_error (browse, "The database has no tables.");
      return;
    }
  for (guint i = 0; browse->initial_table != NULL && i < n_tables; i++)
    {
      g_autoptr (MorvekSqliteRow) row = g_list_model_get_item (G_LIST_MODEL (tables), i);
      /* The comparison is exact and case-sensitive: asking for "Users" does not select "users". */
      if (g_strcmp0 (morvek_sqlite_row_get_text (row, 0, NULL), browse->initial_table) == 0)
        {
          /* Changing the selection emits notify::selected-item, and browse_table_selected then
             loads the table. */
          gtk_single_selection_set_selected (browse->table_selection, i);
          return;
        }
    }
  /* A name that was asked for and not found is reported, and no other table is shown in its place. */
  if (browse->initial_table != NULL)
    {
      g_autofree gchar *message = g_strdup_printf ("The database has no table named “%s”.", browse->initial_table);
      browse_show_error (browse, message);
      return;
    }
  gtk_single_selection_set_selected (browse->table_selection, 0);
}

static void
browse_tables_loaded (MorvekSqliteQueryModel *tables, GParamSpec *pspec, BrowseWindow *browse)
{
  (void) pspec;
  gtk_spinner_set_spinning (browse->spinner, morvek_sqlite_query_model_get_loading (tables));
  /* With the flag off the sidebar fills but nothing is selected until browse_window_select_table
     is called. */
  if (browse->select_on_load)
    browse_select_initial_table (browse);
}

static void
browse_table_name_bind (GtkSignalListItemFactory *factory, GtkListItem *item, gpointer user_data)
{
  MorvekSqliteRow *row = gtk_list_item_get_item (item);

  (void) factory;
  (void) user_data;
  gtk_label_set_text (GTK_LABEL (gtk_list_item_get_child (item)), morvek_sqlite_row_get_text (row, 0, NULL));
}

static void
browse_table_name_setup (GtkSignalListItemFactory *factory, GtkListItem *item, gpointer user_data)
{
  GtkWidget *label = gtk_label_new (NULL);

  (void) factory;
  (void) user_data;
  gtk_label_set_xalign (GTK_LABEL (label), 0.0f);
  /* The sidebar does not scroll sideways, so a long name is cut short instead of forcing the pane
     wider. */
  gtk_label_set_ellipsize (GTK_LABEL (label), PANGO_ELLIPSIZE_END);
  gtk_list_item_set_child (item, label);
}

static GtkWidget *
browse_sidebar_new (BrowseWindow *browse)
{
  GtkListItemFactory *factory = gtk_signal_list_item_factory_new ();

  g_signal_connect (factory, "setup", G_CALLBACK (browse_table_name_setup), NULL);
  g_signal_connect (factory, "bind", G_CALLBACK (browse_table_name_bind), NULL);

  /* Without a connection the sidebar stays empty. */
  browse->table_selection
    = gtk_single_selection_new (browse->tables != NULL ? g_object_ref (G_LIST_MODEL (browse->tables)) : NULL);
  /* With autoselect on, the first table would be loaded as soon as the list filled, before
     browse_select_initial_table could choose. */
  gtk_single_selection_set_autoselect (browse->table_selection, FALSE);
  gtk_single_selection_set_can_unselect (browse->table_selection, TRUE);
  g_signal_connect (browse->table_selection, "notify::selected-item", G_CALLBACK (browse_table_selected), browse);

  /* The list view takes over the references it is given, so an extra one is taken to keep
     browse->table_selection owned by the struct. */
  GtkWidget *list = gtk_list_view_new (GTK_SELECTION_MODEL (g_object_ref (browse->table_selection)), factory);
  gtk_widget_add_css_class (list, "navigation-sidebar");

  GtkWidget *scrolled = gtk_scrolled_window_new ();
  gtk_scrolled_window_set_policy (GTK_SCROLLED_WINDOW (scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child (GTK_SCROLLED_WINDOW (scrolled), list);
  gtk_widget_set_size_request (scrolled, 180, -1);
  return scrolled;
}

/* --------------------------------------------------------------- window */

static GtkWidget *
browse_content_new (BrowseWindow *browse)
{
  GtkWidget *box = gtk_box_new (GTK_ORIENTATION_VERTICAL, 0);

  browse->error = GTK_LABEL (gtk_label_new (NULL));
  gtk_label_set_wrap (browse->error, TRUE);
  gtk_label_set_selectable (browse->error, TRUE);
  gtk_label_set_xalign (browse->error, 0.0f);
  gtk_widget_add_css_class (GTK_WIDGET (browse->error), "error");
  gtk_widget_set_margin_start (GTK_WIDGET (browse->error), 12);
  gtk_widget_set_margin_end (GTK_WIDGET (browse->error), 12);
  gtk_widget_set_margin_top (GTK_WIDGET (browse->error), 6);
  gtk_widget_set_margin_bottom (GTK_WIDGET (browse->error), 6);
  /* Hidden until there is a message, so it takes no space above the table. */
  gtk_widget_set_visible (GTK_WIDGET (browse->error), FALSE);
  gtk_box_append (GTK_BOX (box), GTK_WIDGET (browse->error));

  /* Starts without a model; browse_show_table sets one for each table chosen. */
  browse->column_view = GTK_COLUMN_VIEW (gtk_column_view_new (NULL));
  gtk_column_view_set_show_column_separators (browse->column_view, TRUE);
  /* Columns stay in the order of the query result. */
  gtk_column_view_set_reorderable (browse->column_view, FALSE);
  GtkWidget *scrolled = gtk_scrolled_window_new ();
  gtk_widget_set_vexpand (scrolled, TRUE);
  gtk_widget_set_hexpand (scrolled, TRUE);
  gtk_scrolled_window_set_child (GTK_SCROLLED_WINDOW (scrolled), GTK_WIDGET (browse->column_view));
  gtk_box_append (GTK_BOX (box), scrolled);

  GtkWidget *status_bar = gtk_box_new (GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_margin_start (status_bar, 12);
  gtk_widget_set_margin_end (status_bar, 12);
  gtk_widget_set_margin_top (status_bar, 4);
  gtk_widget_set_margin_bottom (status_bar, 4);
  browse->spinner = GTK_SPINNER (gtk_spinner_new ());
  browse->status = GTK_LABEL (gtk_label_new (""));
  gtk_label_set_xalign (browse->status, 0.0f);
  gtk_box_append (GTK_BOX (status_bar), GTK_WIDGET (browse->spinner));
  gtk_box_append (GTK_BOX (status_bar), GTK_WIDGET (browse->status));
  gtk_box_append (GTK_BOX (box), status_bar);
  return box;
}

static void
browse_window_free (gpointer data)
{
  BrowseWindow *browse = data;

  /* Going through browse_drop_model also disconnects the handlers that carry this struct as their
     data. The widgets are not released here, as they belong to the window. */
  browse_drop_model (browse);
  g_clear_object (&browse->table_selection);
  g_clear_object (&browse->tables);
  g_clear_object (&browse->db);
  g_free (browse->initial_table);
  g_free (browse);
}

BrowseWindow *
browse_window_new (const gchar *path, const gchar *table, gboolean select)
{
  /* Zero-filled memory matters: a NULL model, tables or callback is how the other functions know
     that there is none yet. */
  BrowseWindow *browse = g_new0 (BrowseWindow, 1);
  g_autofree gchar *basename = g_path_get_basename (path);
  g_autoptr (GError) error = NULL;

  browse->window = GTK_WINDOW (gtk_window_new ());
  browse->initial_table = g_strdup (table);
  browse->select_on_load = select;
  /* The window now owns the struct. Callers must not free the pointer returned below, and it is
     valid only as long as the window lives. */
  g_object_set_data_full (G_OBJECT (browse->window), "browse-window", browse, browse_window_free);
  gtk_window_set_title (browse->window, basename);
  gtk_window_set_default_size (browse->window, 960, 640);

  /* Read-only, so that a mistyped name is an error rather than a new file. */
  browse->db = morvek_sqlite_database_open (path, MORVEK_SQLITE_OPEN_MODE_READONLY, FALSE, &error);
  /* A failed open does not end construction: the window is still built, with an empty sidebar, and
     the error is kept until there is a label to show it. */
  if (browse->db != NULL)
    {
      browse->tables = morvek_sqlite_query_model_new (browse->db, tables_sql, NULL);
      g_signal_connect (browse->tables, "notify::loading", G_CALLBACK (browse_tables_loaded), browse);
    }

  GtkWidget *paned = gtk_paned_new (GTK_ORIENTATION_HORIZONTAL);
  gtk_paned_set_start_child (GTK_PANED (paned), browse_sidebar_new (browse));
  gtk_paned_set_end_child (GTK_PANED (paned), browse_content_new (browse));
  gtk_paned_set_resize_start_child (GTK_PANED (paned), FALSE);
  gtk_paned_set_shrink_start_child (GTK_PANED (paned), FALSE);
  gtk_window_set_child (browse->window, paned);

  /* The error label is created by browse_content_new, so this cannot come any earlier. */
  if (error != NULL)
    browse_show_error (browse, error->message);
  /* Started by hand for the table list that is already under way; browse_tables_loaded stops it. */
  gtk_spinner_set_spinning (browse->spinner, browse->tables != NULL);
  return browse;
}

void
browse_window_select_table (BrowseWindow *browse)
{
  /* Set before the attempt: if the list is still loading, the attempt returns at once and the flag
     makes the end of loading select the table. */
  browse->select_on_load = TRUE;
  browse_select_initial_table (browse);
}

GtkWindow *
browse_window_get_window (BrowseWindow *browse)
{
  return browse->window;
}

void
browse_window_set_watch (BrowseWindow *browse, BrowseWatchFunc shown, BrowseWatchFunc loaded, gpointer user_data)
{
  /* Either callback may be NULL to leave it out, and both receive the same user_data. A table
     shown before this call is not reported again through shown. */
  browse->shown = shown;
  browse->loaded = loaded;
  browse->watch_data = user_data;
}

MorvekSqliteQueryModel *
browse_window_get_model (BrowseWindow *browse)
{
  /* NULL until a table has been chosen. The reference is borrowed, and the next choice replaces
     the model. */
  return browse->model;
}

GtkColumnView *
browse_window_get_column_view (BrowseWindow *browse)
{
  return browse->column_view;
}

const gchar *
browse_window_get_status (BrowseWindow *browse)
{
  /* The text belongs to the label and is good only until the next status update. */
  return gtk_label_get_text (browse->status);
}

const gchar *
browse_window_get_error (BrowseWindow *browse)
{
  /* Returns NULL while no message is shown; otherwise the text is borrowed from the label. */
  return gtk_widget_get_visible (GTK_WIDGET (browse->error)) ? gtk_label_get_text (browse->error) : NULL;
}
