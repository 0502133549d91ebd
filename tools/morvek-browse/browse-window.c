/* browse-window.c: the window of morvek-browse: a header bar with the
 * file's name, an open button with the recent files, the schema in a
 * sidebar, the rows of the chosen table (table.c) with a detail pane and
 * a schema page (detail.c), a filter bar, a small SQL pane and a status
 * line. Failures show in the window. */

#include "browse-window.h"

#include <string.h>

/* Builds the browser window and drives it from the choice of a file to the rows on screen. The
   start path, the file chooser, the recent lists and a drop all lead to browse_window_open, which
   drops the former file, opens two connections and starts the sidebar's load;
   browse_window_schema_loaded then records the file and may go on to select a table. State lives
   in the fields of BrowseWindow, which the table, sidebar and detail code are handed as well. The
   widgets must exist before a file is opened, so browse_window_new builds the pages, then binds
   the actions, then opens the path. */
G_DEFINE_FINAL_TYPE (BrowseWindow, browse_window, ADW_TYPE_APPLICATION_WINDOW)

static const gchar recent_app_name[] = "morvek-browse";
/* The limit for the menu of the open button. The welcome page stops sooner, at five, inside the
   same loop, so a limit below five would shorten both lists. */
static const guint RECENT_SHOWN = 8;

/* Loaded once for the whole display, not per window. The class names must match those given to
   widgets in code: error-bar and status-bar are set in browse_content_new. The colours starting
   with @ are libadwaita's named ones, so they follow the light and dark styles. */
static const gchar window_css[]
  = ".null-value { font-style: italic; opacity: 0.55; }\n"
    ".error-bar { background-color: alpha(@error_bg_color, 0.12); color: @error_color; }\n"
    ".status-bar { border-top: 1px solid alpha(currentColor, 0.15); }\n"
    "tableheader { background-color: @view_bg_color; border-bottom: 1px solid alpha(currentColor, 0.15); }\n"
    "listview.data-table > row { padding: 0; }\n";

/* This text only describes the keys and binds none of them, so a changed key has to be changed
   here too. Accelerators stand inside XML, hence the escapes: &lt;Control&gt;o is read as
   <Control>o. A space separates alternatives, as in Left Right. browse_window_new looks the object
   up by the id shortcuts. */
static const gchar shortcuts_ui[]
  = "<interface>"
    "<object class='GtkShortcutsWindow' id='shortcuts'>"
    "<property name='modal'>1</property>"
    "<child><object class='GtkShortcutsSection'><property name='section-name'>main</property>"
    "<child><object class='GtkShortcutsGroup'><property name='title'>Files and Windows</property>"
    "<child><object class='GtkShortcutsShortcut'><property name='title'>Open a database</property>"
    "<property name='accelerator'>&lt;Control&gt;o</property></object></child>"
    "<child><object class='GtkShortcutsShortcut'><property name='title'>Reload the rows</property>"
    "<property name='accelerator'>F5</property></object></child>"
    "<child><object class='GtkShortcutsShortcut'><property name='title'>Close the window</property>"
    "<property name='accelerator'>&lt;Control&gt;w</property></object></child>"
    "<child><object class='GtkShortcutsShortcut'><property name='title'>Quit</property>"
    "<property name='accelerator'>&lt;Control&gt;q</property></object></child>"
    "<child><object class='GtkShortcutsShortcut'><property name='title'>Keyboard shortcuts</property>"
    "<property name='accelerator'>&lt;Control&gt;question</property></object></child>"
    "</object></child>"
    "<child><object class='GtkShortcutsGroup'><property name='title'>Rows</property>"
    "<child><object class='GtkShortcutsShortcut'><property name='title'>Filter the rows</property>"
    "<property name='accelerator'>&lt;Control&gt;f</property></object></child>"
    "<child><object class='GtkShortcutsShortcut'><property name='title'>Copy the cell, or the selected rows</property>"
    "<property name='accelerator'>&lt;Control&gt;c</property></object></child>"
    "<child><object class='GtkShortcutsShortcut'><property name='title'>Copy the row</property>"
    "<property name='accelerator'>&lt;Control&gt;&lt;Shift&gt;c</property></object></child>"
    "<child><object class='GtkShortcutsShortcut'><property name='title'>Previous or next cell</property>"
    "<property name='accelerator'>Left Right</property></object></child>"
    "<child><object class='GtkShortcutsShortcut'><property name='title'>First or last row</property>"
    "<property name='accelerator'>&lt;Control&gt;Home &lt;Control&gt;End</property></object></child>"
    "<child><object class='GtkShortcutsShortcut'><property name='title'>Show the detail pane</property>"
    "<property name='accelerator'>F9</property></object></child>"
    "</object></child>"
    "<child><object class='GtkShortcutsGroup'><property name='title'>SQL</property>"
    "<child><object class='GtkShortcutsShortcut'><property name='title'>Show the SQL pane</property>"
    "<property name='accelerator'>&lt;Control&gt;e</property></object></child>"
    "<child><object class='GtkShortcutsShortcut'><property name='title'>Run the query</property>"
    "<property name='accelerator'>&lt;Control&gt;Return</property></object></child>"
    "</object></child>"
    "</object></child>"
    "</object>"
    "</interface>";

/* ------------------------------------------------------- errors, status */

void
browse_window_show_error (BrowseWindow *browse, const gchar *message)
{
  /* An open error outranks the message: the whole page is replaced, message is ignored, and the
     text is made from the path and the stored error. Callers therefore set open_error first and
     may pass NULL, as browse_window_open does. */
  if (browse->open_error != NULL)
    {
      g_autofree gchar *text = browse_open_error_message (browse->path, browse->open_error);
      g_autofree gchar *basename = g_path_get_basename (browse->path);
      g_autofree gchar *title = g_strdup_printf ("Cannot Open “%s”", basename);
      adw_status_page_set_title (browse->failure, title);
      adw_status_page_set_description (browse->failure, text);
      gtk_stack_set_visible_child_name (browse->pages, "failure");
      gtk_widget_set_visible (browse->busy, FALSE);
      return;
    }
  /* With no open error, a message shows the bar above the rows and NULL hides it. The bar is found
     as the parent of the label, so the label has to stay a direct child of the bar. */
  gtk_label_set_text (browse->error, message != NULL ? message : "");
  gtk_widget_set_visible (gtk_widget_get_parent (GTK_WIDGET (browse->error)), message != NULL);
}

/* Returns the text of whichever error display is up, or NULL when there is none. The string
   belongs to the widget and lasts until that text is next set, so a caller that keeps it must copy
   it. */
const gchar *
browse_window_get_error (BrowseWindow *browse)
{
  /* The failure page is tested first, because the bar on the browse page keeps its own visible
     flag even while another page covers it. */
  if (g_strcmp0 (gtk_stack_get_visible_child_name (browse->pages), "failure") == 0)
    return adw_status_page_get_description (browse->failure);
  if (gtk_widget_get_visible (gtk_widget_get_parent (GTK_WIDGET (browse->error))))
    return gtk_label_get_text (browse->error);
  return NULL;
}

gboolean
browse_window_get_busy (BrowseWindow *browse)
{
  /* Two kinds of work count as busy: a pending query that has not yet become the shown model, and
     a shown model that is still fetching rows. Before a table is shown both tests are false, which
     is why browse_window_open shows the busy icon by itself. */
  return browse->pending != NULL || (browse->model != NULL && morvek_sqlite_query_model_get_loading (browse->model));
}

/* Rebuilds the whole line from the current state instead of patching it, so it can be called after
   any change. Without a model the line becomes empty. */
void
browse_window_update_status (BrowseWindow *browse)
{
  MorvekSqliteQueryModel *model = browse->model;
  GString *text = g_string_new (NULL);

  if (model != NULL)
    {
      guint n_rows = g_list_model_get_n_items (G_LIST_MODEL (model));
      gboolean loading = morvek_sqlite_query_model_get_loading (model);
      g_autofree gchar *rows = browse_format_rows (n_rows);
      /* With a filter on and a known total, the line gives both numbers: 45 rows of a table of
         1200 give the count for 45, the word of, and the row text for 1200. A negative count means
         no usable total, and the line falls back to the plain row count. */
      if (browse->filter != NULL && browse->shown != NULL && browse->shown->count >= 0)
        {
          g_autofree gchar *count = browse_format_count (n_rows);
          g_autofree gchar *total = browse_format_rows ((guint64) browse->shown->count);
          g_string_append_printf (text, "%s of %s", count, total);
        }
      else
        g_string_append (text, rows);
      if (loading)
        g_string_append (text, ", loading…");
      /* A pending query leaves the old model in place, so the count above still describes the old
         rows while this suffix names the work under way. It can follow the loading suffix. */
      if (browse->pending != NULL)
        g_string_append (text, browse->filter != NULL ? ", filtering…" : ", sorting…");
    }
  gtk_label_set_text (browse->status, text->str);
  /* The icon is set from the same test that browse_window_get_busy gives to callers, so the two
     agree after each update. */
  gtk_widget_set_visible (browse->busy, browse_window_get_busy (browse));
  g_string_free (text, TRUE);
}

const gchar *
browse_window_get_status (BrowseWindow *browse)
{
  /* The label owns this string, and the next status update replaces it. */
  return gtk_label_get_text (browse->status);
}

void
browse_window_toast (BrowseWindow *browse, const gchar *message)
{
  AdwToast *toast = adw_toast_new (message);

  /* The timeout is in seconds. The overlay takes over the toast's reference, so there is nothing
     to release here. */
  adw_toast_set_timeout (toast, 2);
  adw_toast_overlay_add_toast (browse->toasts, toast);
}

/* --------------------------------------------------------- recent files */

static gint
browse_recent_newer (gconstpointer a, gconstpointer b)
{
  /* A pointer array hands its compare function pointers to the elements, not the elements
     themselves, hence the extra dereference. */
  GDateTime *da = gtk_recent_info_get_modified (*(GtkRecentInfo **) a);
  GDateTime *db = gtk_recent_info_get_modified (*(GtkRecentInfo **) b);

  /* The arguments are swapped to sort in descending order: when b was modified later than a, the
     result is positive and b moves ahead of a. */
  return g_date_time_compare (db, da);
}

/* The databases this program opened, newest first. */
static GPtrArray *
browse_recent_files (void)
{
  GList *items = gtk_recent_manager_get_items (gtk_recent_manager_get_default ());
  /* The array holds its own reference on each entry and drops it when freed. That is what lets the
     list from the manager be released in full before the array is returned. */
  GPtrArray *files = g_ptr_array_new_with_free_func ((GDestroyNotify) gtk_recent_info_unref);

  for (GList *l = items; l != NULL; l = l->next)
    {
      GtkRecentInfo *info = l->data;
      /* The recent list is shared by the whole desktop, so entries are kept only if they were
         registered under this program's name, the same string that browse_recent_add writes. Local
         entries alone are taken because the menu and the welcome page need a file path. */
      if (gtk_recent_info_has_application (info, recent_app_name) && gtk_recent_info_is_local (info))
        g_ptr_array_add (files, gtk_recent_info_ref (info));
    }
  g_list_free_full (items, (GDestroyNotify) gtk_recent_info_unref);
  g_ptr_array_sort (files, browse_recent_newer);
  return files;
}

/* Returns a new string for the caller to free, with each underscore doubled: my_data.db becomes
   my__data.db, which the menu draws as my_data.db. Copying byte by byte keeps UTF-8 intact, since
   an underscore byte never occurs inside a longer character. */
static gchar *
browse_menu_label (const gchar *text)
{
  GString *label = g_string_new (NULL);

  /* An underscore in a menu label marks a mnemonic unless doubled. */
  for (const gchar *p = text; *p != '\0'; p++)
    {
      if (*p == '_')
        g_string_append_c (label, '_');
      g_string_append_c (label, *p);
    }
  return g_string_free (label, FALSE);
}

/* Fills two lists from one pass, the menu of the open button and the list on the welcome page. It
   runs on each change of the shared recent list and once by hand from browse_window_new, and needs
   both widgets to exist by then. */
static void
browse_recent_changed (GtkRecentManager *manager, BrowseWindow *browse)
{
  g_autoptr (GPtrArray) files = browse_recent_files ();
  GtkWidget *child;

  (void) manager;
  g_menu_remove_all (browse->recent_menu);
  /* Removing a row changes the first child, so the loop asks for it anew each time until the list
     is empty. */
  while ((child = gtk_widget_get_first_child (GTK_WIDGET (browse->welcome_recent))) != NULL)
    gtk_list_box_remove (browse->welcome_recent, child);

  /* The files are sorted newest first, so the limits keep the latest ones. Of twelve files, eight
     reach the menu and the first five of them also the welcome page. An entry whose URI gives no
     path is skipped but still uses up its place. */
  for (guint i = 0; i < files->len && i < RECENT_SHOWN; i++)
    {
      GtkRecentInfo *info = g_ptr_array_index (files, i);
      g_autofree gchar *path = g_filename_from_uri (gtk_recent_info_get_uri (info), NULL, NULL);
      if (path == NULL)
        continue;
      g_autofree gchar *basename = g_path_get_basename (path);
      g_autofree gchar *label = browse_menu_label (basename);
      g_autoptr (GMenuItem) item = g_menu_item_new (label, NULL);
      /* The path travels as a separate string value rather than inside a detailed action name, so
         spaces, colons or quotes in it need no escaping. The type has to match the s declared for
         open-recent in window_actions. */
      g_menu_item_set_action_and_target_value (item, "win.open-recent", g_variant_new_string (path));
      g_menu_append_item (browse->recent_menu, item);

      if (i < 5)
        {
          g_autofree gchar *folder = g_path_get_dirname (path);
          AdwActionRow *row = ADW_ACTION_ROW (adw_action_row_new ());
          /* Markup is turned off before the title is set, so that a file called a&b.db is shown as
             written instead of being parsed. The title takes the plain basename, as the doubled
             underscores are meant for the menu alone. */
          adw_preferences_row_set_use_markup (ADW_PREFERENCES_ROW (row), FALSE);
          adw_preferences_row_set_title (ADW_PREFERENCES_ROW (row), basename);
          adw_action_row_set_subtitle (row, folder);
          gtk_list_box_row_set_activatable (GTK_LIST_BOX_ROW (row), TRUE);
          /* The row carries the same action and target as the menu item, so both ways in end in
             browse_action_open_recent. A list row triggers its action only when it is activatable. */
          gtk_actionable_set_action_name (GTK_ACTIONABLE (row), "win.open-recent");
          gtk_actionable_set_action_target_value (GTK_ACTIONABLE (row), g_variant_new_string (path));
          gtk_list_box_append (browse->welcome_recent, GTK_WIDGET (row));
        }
    }
  /* An empty menu gets one line of text, tied to an action that does nothing. The welcome page
     hides its list instead, as an empty boxed list would leave a bare frame. */
  if (files->len == 0)
    g_menu_append (browse->recent_menu, "No Recent Files", "win.no-recent");
  gtk_widget_set_visible (GTK_WIDGET (browse->welcome_recent), files->len > 0);
}

static void
browse_recent_add (const gchar *path)
{
  /* A relative path cannot be turned into a file URI; the result is then NULL and the file is left
     out of the recent list without a message. */
  g_autofree gchar *uri = g_filename_to_uri (path, NULL, NULL);
  g_autofree gchar *basename = g_path_get_basename (path);
  /* The app_name here is what browse_recent_files filters on, so the two have to stay the same. In
     app_exec, %f stands for the path of the file. The casts only drop const for the struct's
     fields. */
  GtkRecentData data = {
    .display_name = basename,
    .mime_type = (gchar *) "application/vnd.sqlite3",
    .app_name = (gchar *) recent_app_name,
    .app_exec = (gchar *) "morvek-browse %f",
  };

  if (uri != NULL)
    gtk_recent_manager_add_full (gtk_recent_manager_get_default (), uri, &data);
}

/* ------------------------------------------------------------- opening */

static void
browse_window_close_file (BrowseWindow *browse)
{
  /* Cancelling comes before the release: the release drops only this window's reference, while
     work that holds its own reference sees the cancellation through it. */
  if (browse->cancellable != NULL)
    g_cancellable_cancel (browse->cancellable);
  g_clear_object (&browse->cancellable);
  /* The table and the sidebar are emptied while the connections are still held, and the
     connections are released after them. Keep that order when adding state that depends on db or
     meta_db. */
  browse_table_clear (browse);
  /* The first open may come before anything was loaded, and disposal may come before the sidebar
     was built; groups tells whether there is a sidebar to clear. */
  if (browse->groups != NULL)
    browse_sidebar_clear (browse);
  g_clear_object (&browse->db);
  g_clear_object (&browse->meta_db);
  g_clear_error (&browse->open_error);
  browse->schema_loaded = FALSE;
  /* The number changes with each close, so a value noted before the close no longer matches
     afterwards. */
  browse->generation++;
}

static void
browse_window_set_title (BrowseWindow *browse)
{
  g_autofree gchar *basename = browse->path != NULL ? g_path_get_basename (browse->path) : NULL;
  g_autofree gchar *folder = browse->path != NULL ? g_path_get_dirname (browse->path) : NULL;
  const gchar *home = g_get_home_dir ();

  /* The home folder is shortened to a tilde only at a whole path component. With a home of
     /home/user, /home/user/db becomes ~/db, but /home/user2 stays, because the character after the
     prefix is 2 and not a slash or the end. A home of just / is left out, or the root folder
     itself would read as a tilde. */
  if (folder != NULL && home != NULL && g_str_has_prefix (folder, home) && strlen (home) > 1
      && (folder[strlen (home)] == '/' || folder[strlen (home)] == '\0'))
    {
      gchar *short_folder = g_strconcat ("~", folder + strlen (home), NULL);
      /* The old string is freed by hand because folder is then pointed at the new one, which the
         automatic cleanup frees on return. */
      g_free (folder);
      folder = short_folder;
    }
  adw_window_title_set_title (browse->title, basename != NULL ? basename : "Database Browser");
  adw_window_title_set_subtitle (browse->title, folder != NULL ? folder : "");
  gtk_window_set_title (GTK_WINDOW (browse), basename != NULL ? basename : "Database Browser");
}

/* Replaces whatever file the window shows. The path must not be browse->path itself, since that
   string is freed before the argument is copied. Callers set initial_table and select_on_load
   beforehand, because they are read once the schema has been loaded. */
void
browse_window_open (BrowseWindow *browse, const gchar *path)
{
  g_autoptr (GError) error = NULL;

  browse_window_close_file (browse);
  g_free (browse->path);
  browse->path = g_strdup (path);
  browse->cancellable = g_cancellable_new ();
  /* The title is set before the file is tried, so that a failed open also names the file it
     concerns. */
  browse_window_set_title (browse);

  /* Read-only, so that a mistyped name is an error rather than a new
   * file, and nothing this window does can change the database. */
  browse->db = morvek_sqlite_database_open (path, MORVEK_SQLITE_OPEN_MODE_READONLY, FALSE, &error);
  /* A second connection is opened to the same file, and only if the first succeeded, so that error
     is never set twice. Its success stands for both. */
  if (browse->db != NULL)
    browse->meta_db = morvek_sqlite_database_open (path, MORVEK_SQLITE_OPEN_MODE_READONLY, FALSE, &error);
  if (browse->meta_db == NULL)
    {
      /* Either both connections stay open or neither does: if only the second failed, the first is
         dropped here. */
      g_clear_object (&browse->db);
      /* The error moves into the window, which leaves the local pointer NULL for its cleanup. It
         has to be stored before the next call, which chooses the failure page by it. */
      browse->open_error = g_steal_pointer (&error);
      browse_window_show_error (browse, NULL);
      return;
    }
  gtk_stack_set_visible_child_name (browse->pages, "browse");
  gtk_widget_set_visible (browse->busy, TRUE);
  /* From here the work goes on in the sidebar code, and the busy icon stays until
     browse_window_schema_loaded or an open error hides it. */
  browse_sidebar_load (browse);
}

void
browse_window_schema_loaded (BrowseWindow *browse)
{
  /* The file joins the recent list here and not in browse_window_open, so a file that cannot be
     opened is not offered again. */
  browse_recent_add (browse->path);
  gtk_widget_set_visible (browse->busy, FALSE);
  /* For this to select anything, schema_loaded must already be TRUE when this function is called;
     browse_window_select_table tests it and would otherwise just return. */
  if (browse->select_on_load)
    browse_window_select_table (browse);
}

void
browse_window_select_table (BrowseWindow *browse)
{
  BrowseEntry *entry;

  /* The wish is recorded before the test below, so that a call made too early is not lost:
     browse_window_schema_loaded sees the flag and calls again once the schema is there. */
  browse->select_on_load = TRUE;
  if (!browse->schema_loaded || browse->open_error != NULL)
    return;
  /* A table named by the caller must be found, and there is no fall back to the first one; the
     user gets a message instead. A group heading in the sidebar may bear the same name but is not
     a table, so it counts as not found. */
  if (browse->initial_table != NULL)
    {
      entry = browse_sidebar_find (browse, browse->initial_table);
      if (entry == NULL || entry->kind == BROWSE_KIND_GROUP)
        {
          g_autofree gchar *message
            = g_strdup_printf ("The database has no table named “%s”. Choose one in the sidebar.",
                               browse->initial_table);
          browse_window_show_error (browse, message);
          return;
        }
    }
  else if ((entry = browse_sidebar_first (browse)) == NULL)
    {
      browse_window_show_error (browse, "The database has no tables. Run a query in the SQL pane (Ctrl+E), or open "
                                        "another file.");
      return;
    }
  /* Going through the sidebar's selection keeps the highlighted entry and the shown table
     together, as if the user had clicked it. */
  browse_sidebar_select (browse, entry);
}

/* Handles both the accepted and the dismissed dialog. Either way it ends by dropping the dialog,
   which the opener left to it, and the reference on the window taken when the signal was
   connected. */
static void
browse_chooser_response (GtkNativeDialog *dialog, gint response, BrowseWindow *browse)
{
  if (response == GTK_RESPONSE_ACCEPT)
    {
      g_autoptr (GFile) file = gtk_file_chooser_get_file (GTK_FILE_CHOOSER (dialog));
      g_autofree gchar *path = file != NULL ? g_file_get_path (file) : NULL;
      if (path != NULL)
        {
          /* The table name given at the start belonged to the earlier file. Kept, it would be
             looked up in the new one and could end in a not found message; cleared, the first
             table is chosen. */
          g_clear_pointer (&browse->initial_table, g_free);
          browse->select_on_load = TRUE;
          browse_window_open (browse, path);
        }
    }
  g_object_unref (dialog);
  g_object_unref (browse);
}

static void
browse_action_open (GSimpleAction *action, GVariant *parameter, gpointer data)
{
  BrowseWindow *browse = data;
  GtkFileChooserNative *chooser
    = gtk_file_chooser_native_new ("Open Database", GTK_WINDOW (browse), GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  GtkFileFilter *databases = gtk_file_filter_new ();
  GtkFileFilter *all = gtk_file_filter_new ();

  (void) action;
  (void) parameter;
  gtk_file_filter_set_name (databases, "SQLite Databases");
  gtk_file_filter_add_mime_type (databases, "application/vnd.sqlite3");
  gtk_file_filter_add_mime_type (databases, "application/x-sqlite3");
  gtk_file_filter_add_suffix (databases, "db");
  gtk_file_filter_add_suffix (databases, "sqlite");
  gtk_file_filter_add_suffix (databases, "sqlite3");
  gtk_file_filter_set_name (all, "All Files");
  gtk_file_filter_add_pattern (all, "*");
  gtk_file_chooser_add_filter (GTK_FILE_CHOOSER (chooser), databases);
  gtk_file_chooser_add_filter (GTK_FILE_CHOOSER (chooser), all);
  /* The chooser holds its own references to the filters, so the ones from their creation are
     released here. */
  g_object_unref (databases);
  g_object_unref (all);
  /* The dialog starts in the folder of the current file, even when that file failed to open. The
     result is ignored, as a folder that cannot be set only means a different starting place. */
  if (browse->path != NULL)
    {
      g_autofree gchar *folder = g_path_get_dirname (browse->path);
      g_autoptr (GFile) file = g_file_new_for_path (folder);
      gtk_file_chooser_set_current_folder (GTK_FILE_CHOOSER (chooser), file, NULL);
    }
  gtk_native_dialog_set_modal (GTK_NATIVE_DIALOG (chooser), TRUE);
  /* The dialog answers later, from the main loop. The extra reference keeps the window alive until
     then, and browse_chooser_response gives it back. A native dialog is not kept by GTK, so the
     chooser's own reference is also left for the response to release. */
  g_signal_connect (chooser, "response", G_CALLBACK (browse_chooser_response), g_object_ref (browse));
  gtk_native_dialog_show (GTK_NATIVE_DIALOG (chooser));
}

static void
browse_action_open_recent (GSimpleAction *action, GVariant *parameter, gpointer data)
{
  BrowseWindow *browse = data;

  (void) action;
  g_clear_pointer (&browse->initial_table, g_free);
  browse->select_on_load = TRUE;
  /* The string belongs to the parameter, so it is only borrowed for the call; browse_window_open
     makes its own copy. Its type is assured by the s in window_actions. */
  browse_window_open (browse, g_variant_get_string (parameter, NULL));
}

/* A database dropped on the window, from Files say, is opened. */
static gboolean
browse_file_dropped (GtkDropTarget *target, const GValue *value, gdouble x, gdouble y, BrowseWindow *browse)
{
  GSList *files = g_value_get_boxed (value);
  /* Of several dropped files only the first is used. A file without a local path gives NULL, and
     the drop is then refused by returning FALSE, with the present database left open. */
  g_autofree gchar *path = files != NULL ? g_file_get_path (files->data) : NULL;

  (void) target;
  (void) x;
  (void) y;
  if (path == NULL)
    return FALSE;
  g_clear_pointer (&browse->initial_table, g_free);
  browse->select_on_load = TRUE;
  browse_window_open (browse, path);
  return TRUE;
}

/* -------------------------------------------------------- other actions */

static void
browse_action_find (GSimpleAction *action, GVariant *parameter, gpointer data)
{
  BrowseWindow *browse = data;

  (void) action;
  (void) parameter;
  /* With no rows shown there is nothing to filter, so the key does nothing. Otherwise the rows
     page is brought up first, since the schema page may be covering the rows that the filter acts
     on. */
  if (browse->model == NULL)
    return;
  gtk_stack_set_visible_child_name (browse->content, "rows");
  gtk_search_bar_set_search_mode (browse->search_bar, TRUE);
  gtk_widget_grab_focus (GTK_WIDGET (browse->search_entry));
}

static void
browse_action_copy (GSimpleAction *action, GVariant *parameter, gpointer data)
{
  const gchar *name = g_action_get_name (G_ACTION (action));

  (void) parameter;
  /* One handler serves four actions and takes the kind of copy from the action's name: copy-row
     passes row, and copy-selection passes selection. Plain copy must be tested first, as it is
     four characters long and skipping the five of the prefix would run past its end. */
  if (strcmp (name, "copy") == 0)
    browse_table_copy (data, "auto");
  else
    browse_table_copy (data, name + strlen ("copy-"));
}

static void
browse_action_reload (GSimpleAction *action, GVariant *parameter, gpointer data)
{
  (void) action;
  (void) parameter;
  browse_table_reload (data);
}

void
browse_window_run_query (BrowseWindow *browse)
{
  GtkTextBuffer *buffer = gtk_text_view_get_buffer (browse->sql_text);
  GtkTextIter start, end;

  gtk_text_buffer_get_bounds (buffer, &start, &end);
  g_autofree gchar *sql = gtk_text_buffer_get_text (buffer, &start, &end, FALSE);
  /* Stripping works in place on the copy of the text, so the query handed on has no outer blanks
     and the editor keeps its text. Text of nothing but spaces and newlines ends up empty and is
     not run, nor is anything without an open database. */
  if (browse->db == NULL || *g_strstrip (sql) == '\0')
    return;
  browse_table_show_query (browse, sql);
}

static void
browse_action_run_query (GSimpleAction *action, GVariant *parameter, gpointer data)
{
  (void) action;
  (void) parameter;
  browse_window_run_query (data);
}

static void
browse_action_about (GSimpleAction *action, GVariant *parameter, gpointer data)
{
  GtkWidget *about = adw_about_window_new ();

  (void) action;
  (void) parameter;
  adw_about_window_set_application_name (ADW_ABOUT_WINDOW (about), "Database Browser");
  adw_about_window_set_application_icon (ADW_ABOUT_WINDOW (about), "x-office-spreadsheet-symbolic");
  adw_about_window_set_version (ADW_ABOUT_WINDOW (about), MORVEK_BROWSE_VERSION);
  adw_about_window_set_comments (ADW_ABOUT_WINDOW (about), "Shows the tables of an SQLite database.");
  adw_about_window_set_license_type (ADW_ABOUT_WINDOW (about), GTK_LICENSE_LGPL_2_1);
  gtk_window_set_transient_for (GTK_WINDOW (about), GTK_WINDOW (data));
  gtk_window_present (GTK_WINDOW (about));
}

/* Backs the No Recent Files line of the menu, which needs an action by name but has nothing to do. */
static void
browse_action_nothing (GSimpleAction *action, GVariant *parameter, gpointer data)
{
  (void) action;
  (void) parameter;
  (void) data;
}

/* The names here are what menus, buttons and shortcuts use with the win. prefix, and each handler
   gets the window as its data. Whatever follows copy- is passed on as the kind of copy, so a new
   entry of that form needs a kind that browse_table_copy knows. The show- toggles are not listed,
   as browse_window_new makes them from widget properties. */
static const GActionEntry window_actions[] = {
  { "open", browse_action_open, NULL, NULL, NULL, { 0 } },
  { "open-recent", browse_action_open_recent, "s", NULL, NULL, { 0 } },
  { "no-recent", browse_action_nothing, NULL, NULL, NULL, { 0 } },
  { "find", browse_action_find, NULL, NULL, NULL, { 0 } },
  { "copy", browse_action_copy, NULL, NULL, NULL, { 0 } },
  { "copy-cell", browse_action_copy, NULL, NULL, NULL, { 0 } },
  { "copy-row", browse_action_copy, NULL, NULL, NULL, { 0 } },
  { "copy-selection", browse_action_copy, NULL, NULL, NULL, { 0 } },
  { "reload", browse_action_reload, NULL, NULL, NULL, { 0 } },
  { "run-query", browse_action_run_query, NULL, NULL, NULL, { 0 } },
  { "about", browse_action_about, NULL, NULL, NULL, { 0 } },
};

/* -------------------------------------------------------------- layout */

static void
browse_search_changed (GtkSearchEntry *entry, BrowseWindow *browse)
{
  /* A change that arrives while selecting is set is dropped here and leaves the filter as it was. */
  if (browse->selecting)
    return;
  browse_table_set_filter (browse, gtk_editable_get_text (GTK_EDITABLE (entry)));
}

static void
browse_search_stopped (GtkSearchEntry *entry, BrowseWindow *browse)
{
  /* Emptying the text comes back through search-changed, which is how the filter is lifted; this
     handler does not touch it directly. The focus then goes to the list, because the entry is
     about to be hidden. */
  gtk_editable_set_text (GTK_EDITABLE (entry), "");
  gtk_search_bar_set_search_mode (browse->search_bar, FALSE);
  gtk_widget_grab_focus (GTK_WIDGET (browse->list));
}

static GtkWidget *
browse_header_bar_new (BrowseWindow *browse)
{
  GtkWidget *header = adw_header_bar_new ();

  browse->title = ADW_WINDOW_TITLE (adw_window_title_new ("Database Browser", NULL));
  adw_header_bar_set_title_widget (ADW_HEADER_BAR (header), GTK_WIDGET (browse->title));

  /* The window keeps this reference for its whole life, because browse_recent_changed empties and
     refills the same menu instead of making a new one. It is released in finalize. */
  browse->recent_menu = g_menu_new ();
  browse->open_button = ADW_SPLIT_BUTTON (adw_split_button_new ());
  adw_split_button_set_label (browse->open_button, "_Open");
  adw_split_button_set_use_underline (browse->open_button, TRUE);
  adw_split_button_set_menu_model (browse->open_button, G_MENU_MODEL (browse->recent_menu));
  gtk_widget_set_tooltip_text (GTK_WIDGET (browse->open_button), "Open a Database (Ctrl+O)");
  gtk_actionable_set_action_name (GTK_ACTIONABLE (browse->open_button), "win.open");
  adw_header_bar_pack_start (ADW_HEADER_BAR (header), GTK_WIDGET (browse->open_button));

  g_autoptr (GMenu) menu = g_menu_new ();
  g_autoptr (GMenu) first = g_menu_new ();
  g_autoptr (GMenu) second = g_menu_new ();
  g_menu_append (first, "_Open…", "win.open");
  g_menu_append (first, "_Reload", "win.reload");
  /* This action is not in window_actions: GTK adds it to the window when the help overlay is set
     in browse_window_new. */
  g_menu_append (second, "_Keyboard Shortcuts", "win.show-help-overlay");
  g_menu_append (second, "_About Database Browser", "win.about");
  g_menu_append_section (menu, NULL, G_MENU_MODEL (first));
  g_menu_append_section (menu, NULL, G_MENU_MODEL (second));
  GtkWidget *menu_button = gtk_menu_button_new ();
  gtk_menu_button_set_icon_name (GTK_MENU_BUTTON (menu_button), "open-menu-symbolic");
  gtk_menu_button_set_menu_model (GTK_MENU_BUTTON (menu_button), G_MENU_MODEL (menu));
  /* A primary menu button is the one that F10 opens. */
  gtk_menu_button_set_primary (GTK_MENU_BUTTON (menu_button), TRUE);
  gtk_widget_set_tooltip_text (menu_button, "Main Menu");
  adw_header_bar_pack_end (ADW_HEADER_BAR (header), menu_button);

  /* These actions have a true or false state tied to a widget property. A toggle button bound to
     one looks pressed whenever its pane is open, also when the pane was opened by a key or closed
     from inside. */
  static const struct {
    const gchar *icon;
    const gchar *action;
    const gchar *tooltip;
  } toggles[] = {
    { "sidebar-show-right-symbolic", "win.show-detail", "Detail Pane (F9)" },
    { "utilities-terminal-symbolic", "win.show-sql", "SQL Pane (Ctrl+E)" },
    { "edit-find-symbolic", "win.show-filter", "Filter Rows (Ctrl+F)" },
  };
  /* Each widget packed at the end lands to the left of the one before. The bar thus reads filter,
     SQL, detail, menu from left to right, the reverse of the order in the code. */
  for (gsize i = 0; i < G_N_ELEMENTS (toggles); i++)
    {
      GtkWidget *toggle = gtk_toggle_button_new ();
      gtk_button_set_icon_name (GTK_BUTTON (toggle), toggles[i].icon);
      gtk_actionable_set_action_name (GTK_ACTIONABLE (toggle), toggles[i].action);
      gtk_widget_set_tooltip_text (toggle, toggles[i].tooltip);
      adw_header_bar_pack_end (ADW_HEADER_BAR (header), toggle);
    }
  return header;
}

static GtkWidget *
browse_welcome_new (BrowseWindow *browse)
{
  GtkWidget *box = gtk_box_new (GTK_ORIENTATION_VERTICAL, 24);
  GtkWidget *open = gtk_button_new_with_mnemonic ("_Open…");
  GtkWidget *clamp = adw_clamp_new ();

  browse->welcome = ADW_STATUS_PAGE (adw_status_page_new ());
  adw_status_page_set_icon_name (browse->welcome, "x-office-spreadsheet-symbolic");
  adw_status_page_set_title (browse->welcome, "Open a Database");
  adw_status_page_set_description (browse->welcome, "Browse the tables of an SQLite database file.");
  gtk_widget_add_css_class (open, "pill");
  gtk_widget_add_css_class (open, "suggested-action");
  gtk_widget_set_halign (open, GTK_ALIGN_CENTER);
  gtk_actionable_set_action_name (GTK_ACTIONABLE (open), "win.open");
  gtk_box_append (GTK_BOX (box), open);
  /* The list stays empty here; browse_recent_changed fills it and decides whether it is visible.
     Selection is off because a row is a button that opens a file, not a choice to be kept. */
  browse->welcome_recent = GTK_LIST_BOX (gtk_list_box_new ());
  gtk_list_box_set_selection_mode (browse->welcome_recent, GTK_SELECTION_NONE);
  gtk_widget_add_css_class (GTK_WIDGET (browse->welcome_recent), "boxed-list");
  gtk_box_append (GTK_BOX (box), GTK_WIDGET (browse->welcome_recent));
  adw_clamp_set_maximum_size (ADW_CLAMP (clamp), 420);
  adw_clamp_set_child (ADW_CLAMP (clamp), box);
  adw_status_page_set_child (browse->welcome, clamp);
  return GTK_WIDGET (browse->welcome);
}

/* Leaves the title and description unset, since browse_window_show_error writes both when it
   switches to this page. */
static GtkWidget *
browse_failure_new (BrowseWindow *browse)
{
  GtkWidget *open = gtk_button_new_with_mnemonic ("_Open Another File…");

  browse->failure = ADW_STATUS_PAGE (adw_status_page_new ());
  adw_status_page_set_icon_name (browse->failure, "dialog-error-symbolic");
  gtk_widget_add_css_class (open, "pill");
  gtk_widget_set_halign (open, GTK_ALIGN_CENTER);
  gtk_actionable_set_action_name (GTK_ACTIONABLE (open), "win.open");
  adw_status_page_set_child (browse->failure, open);
  return GTK_WIDGET (browse->failure);
}

static GtkWidget *
browse_sql_pane_new (BrowseWindow *browse)
{
  GtkWidget *box = gtk_box_new (GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget *scrolled = gtk_scrolled_window_new ();
  GtkWidget *run = gtk_button_new_with_mnemonic ("_Run");

  browse->sql_text = GTK_TEXT_VIEW (gtk_text_view_new ());
  gtk_text_view_set_monospace (browse->sql_text, TRUE);
  gtk_text_view_set_wrap_mode (browse->sql_text, GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_top_margin (browse->sql_text, 6);
  gtk_text_view_set_bottom_margin (browse->sql_text, 6);
  gtk_text_view_set_left_margin (browse->sql_text, 6);
  gtk_scrolled_window_set_child (GTK_SCROLLED_WINDOW (scrolled), GTK_WIDGET (browse->sql_text));
  gtk_scrolled_window_set_min_content_height (GTK_SCROLLED_WINDOW (scrolled), 72);
  gtk_widget_set_hexpand (scrolled, TRUE);
  gtk_widget_add_css_class (scrolled, "card");
  /* The controller sits on the text view, so Ctrl+Enter runs the query while the focus is in the
     editor. It takes the keypad's Enter too, and triggers the same named action as the button. The
     view takes ownership of the controller. */
  GtkEventController *shortcuts = gtk_shortcut_controller_new ();
  gtk_shortcut_controller_add_shortcut (
    GTK_SHORTCUT_CONTROLLER (shortcuts),
    gtk_shortcut_new (gtk_shortcut_trigger_parse_string ("<Control>Return|<Control>KP_Enter"),
                      gtk_named_action_new ("win.run-query")));
  gtk_widget_add_controller (GTK_WIDGET (browse->sql_text), shortcuts);

  gtk_widget_add_css_class (run, "suggested-action");
  gtk_widget_set_valign (run, GTK_ALIGN_START);
  gtk_widget_set_tooltip_text (run, "Run the Query (Ctrl+Enter)");
  gtk_actionable_set_action_name (GTK_ACTIONABLE (run), "win.run-query");
  gtk_box_append (GTK_BOX (box), scrolled);
  gtk_box_append (GTK_BOX (box), run);
  gtk_widget_set_margin_start (box, 6);
  gtk_widget_set_margin_end (box, 6);
  gtk_widget_set_margin_top (box, 6);
  gtk_widget_set_margin_bottom (box, 6);

  /* A revealer starts closed, so the pane is hidden until the show-sql action, which is bound to
     its reveal-child property, opens it. */
  browse->sql_revealer = GTK_REVEALER (gtk_revealer_new ());
  gtk_revealer_set_transition_type (browse->sql_revealer, GTK_REVEALER_TRANSITION_TYPE_SLIDE_UP);
  gtk_revealer_set_child (browse->sql_revealer, box);
  return GTK_WIDGET (browse->sql_revealer);
}

static void
browse_sql_revealed (GtkRevealer *revealer, GParamSpec *pspec, BrowseWindow *browse)
{
  (void) pspec;
  /* The notification comes for opening and closing alike. Only opening moves the focus, so the
     user can type at once. */
  if (gtk_revealer_get_reveal_child (revealer))
    gtk_widget_grab_focus (GTK_WIDGET (browse->sql_text));
}

/* Stacks the right side from top to bottom: filter bar, error bar, rows or schema beside the
   detail pane, SQL pane, status line. The result is set next to the sidebar. Most of the widget
   fields used by the other functions are filled in here. */
static GtkWidget *
browse_content_new (BrowseWindow *browse)
{
  GtkWidget *box = gtk_box_new (GTK_ORIENTATION_VERTICAL, 0);

  browse->search_entry = GTK_SEARCH_ENTRY (gtk_search_entry_new ());
  g_object_set (browse->search_entry, "placeholder-text", "Filter rows by text in any column", NULL);
  gtk_widget_set_size_request (GTK_WIDGET (browse->search_entry), 360, -1);
  g_signal_connect (browse->search_entry, "search-changed", G_CALLBACK (browse_search_changed), browse);
  g_signal_connect (browse->search_entry, "stop-search", G_CALLBACK (browse_search_stopped), browse);
  browse->search_bar = GTK_SEARCH_BAR (gtk_search_bar_new ());
  gtk_search_bar_set_child (browse->search_bar, GTK_WIDGET (browse->search_entry));
  gtk_search_bar_connect_entry (browse->search_bar, GTK_EDITABLE (browse->search_entry));
  gtk_search_bar_set_show_close_button (browse->search_bar, TRUE);
  gtk_box_append (GTK_BOX (box), GTK_WIDGET (browse->search_bar));

  /* The bar exists only to carry the background and to be shown or hidden; the label inside holds
     the text. browse_window_show_error and browse_window_get_error reach the bar as the label's
     parent, so no further container may come between them. */
  GtkWidget *error_bar = gtk_box_new (GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_add_css_class (error_bar, "error-bar");
  browse->error = GTK_LABEL (gtk_label_new (NULL));
  gtk_label_set_wrap (browse->error, TRUE);
  /* Selectable, so that an error message can be copied out of the window. */
  gtk_label_set_selectable (browse->error, TRUE);
  gtk_label_set_xalign (browse->error, 0.0f);
  gtk_widget_set_hexpand (GTK_WIDGET (browse->error), TRUE);
  gtk_widget_set_margin_start (GTK_WIDGET (browse->error), 12);
  gtk_widget_set_margin_end (GTK_WIDGET (browse->error), 12);
  gtk_widget_set_margin_top (GTK_WIDGET (browse->error), 8);
  gtk_widget_set_margin_bottom (GTK_WIDGET (browse->error), 8);
  gtk_box_append (GTK_BOX (error_bar), GTK_WIDGET (browse->error));
  gtk_widget_set_visible (error_bar, FALSE);
  gtk_box_append (GTK_BOX (box), error_bar);

  GtkWidget *middle = gtk_box_new (GTK_ORIENTATION_HORIZONTAL, 0);
  GtkWidget *rows_and_schema = gtk_box_new (GTK_ORIENTATION_VERTICAL, 0);
  browse->content = GTK_STACK (gtk_stack_new ());
  /* The first name is the key that browse_action_find uses to bring up the rows; the second is the
     title seen in the switcher. */
  gtk_stack_add_titled (browse->content, browse_table_new (browse), "rows", "Rows");
  gtk_stack_add_titled (browse->content, browse_schema_new (browse), "schema", "Schema");
  gtk_widget_set_vexpand (GTK_WIDGET (browse->content), TRUE);
  gtk_widget_set_hexpand (GTK_WIDGET (browse->content), TRUE);
  GtkWidget *switcher = gtk_stack_switcher_new ();
  gtk_stack_switcher_set_stack (GTK_STACK_SWITCHER (switcher), browse->content);
  gtk_widget_set_halign (switcher, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_top (switcher, 6);
  gtk_widget_set_margin_bottom (switcher, 6);
  gtk_box_append (GTK_BOX (rows_and_schema), switcher);
  gtk_box_append (GTK_BOX (rows_and_schema), GTK_WIDGET (browse->content));
  gtk_box_append (GTK_BOX (middle), rows_and_schema);

  browse->detail_revealer = GTK_REVEALER (gtk_revealer_new ());
  gtk_revealer_set_transition_type (browse->detail_revealer, GTK_REVEALER_TRANSITION_TYPE_SLIDE_LEFT);
  GtkWidget *detail = gtk_box_new (GTK_ORIENTATION_HORIZONTAL, 0);
  /* As wide as asked, whatever the width of the text it shows. */
  GtkWidget *detail_width = gtk_scrolled_window_new ();
  /* The external policy lets the content be wider than the pane without a scrollbar. With the
     never policy, the pane would widen to fit its content instead of keeping to the 320 asked for
     below. */
  gtk_scrolled_window_set_policy (GTK_SCROLLED_WINDOW (detail_width), GTK_POLICY_EXTERNAL, GTK_POLICY_NEVER);
  gtk_scrolled_window_set_min_content_width (GTK_SCROLLED_WINDOW (detail_width), 320);
  gtk_scrolled_window_set_child (GTK_SCROLLED_WINDOW (detail_width), browse_detail_new (browse));
  gtk_box_append (GTK_BOX (detail), gtk_separator_new (GTK_ORIENTATION_VERTICAL));
  gtk_box_append (GTK_BOX (detail), detail_width);
  gtk_revealer_set_child (browse->detail_revealer, detail);
  gtk_box_append (GTK_BOX (middle), GTK_WIDGET (browse->detail_revealer));
  gtk_box_append (GTK_BOX (box), middle);

  gtk_box_append (GTK_BOX (box), gtk_separator_new (GTK_ORIENTATION_HORIZONTAL));
  gtk_box_append (GTK_BOX (box), browse_sql_pane_new (browse));
  /* This can be connected only after browse_sql_pane_new has made the revealer, which the line
     above does. */
  g_signal_connect (browse->sql_revealer, "notify::reveal-child", G_CALLBACK (browse_sql_revealed), browse);

  GtkWidget *status_bar = gtk_box_new (GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_add_css_class (status_bar, "status-bar");
  /* A still icon, not a spinner: an animation would keep a window on a
   * slow renderer painting, and the pages of a load wait for idle time. */
  browse->busy = gtk_image_new_from_icon_name ("content-loading-symbolic");
  gtk_widget_add_css_class (browse->busy, "dim-label");
  gtk_widget_set_visible (browse->busy, FALSE);
  browse->status = GTK_LABEL (gtk_label_new (""));
  gtk_label_set_xalign (browse->status, 0.0f);
  /* Gives the digits equal width, so the text does not jitter while the row count climbs. */
  gtk_widget_add_css_class (GTK_WIDGET (browse->status), "numeric");
  gtk_widget_set_margin_start (status_bar, 12);
  gtk_widget_set_margin_end (status_bar, 12);
  gtk_widget_set_margin_top (status_bar, 4);
  gtk_widget_set_margin_bottom (status_bar, 4);
  gtk_box_append (GTK_BOX (status_bar), browse->busy);
  gtk_box_append (GTK_BOX (status_bar), GTK_WIDGET (browse->status));
  gtk_box_append (GTK_BOX (box), status_bar);

  GtkWidget *paned = gtk_paned_new (GTK_ORIENTATION_HORIZONTAL);
  gtk_paned_set_start_child (GTK_PANED (paned), browse_sidebar_new (browse));
  gtk_paned_set_end_child (GTK_PANED (paned), box);
  /* When the window is resized the content takes up the difference and the sidebar keeps its
     width. The next line stops the user from dragging it below its minimum size. */
  gtk_paned_set_resize_start_child (GTK_PANED (paned), FALSE);
  gtk_paned_set_shrink_start_child (GTK_PANED (paned), FALSE);
  gtk_paned_set_position (GTK_PANED (paned), 220);
  return paned;
}

/* --------------------------------------------------------------- class */

static void
browse_window_dispose (GObject *object)
{
  BrowseWindow *browse = BROWSE_WINDOW (object);

  /* The file is closed first, while the child widgets still exist, because the parent's dispose at
     the end takes them apart. */
  browse_window_close_file (browse);
  /* A source still waiting in the main loop would otherwise run with a pointer to a window that is
     gone. */
  g_clear_handle_id (&browse->fit_id, g_source_remove);
  /* The recent manager is shared by the program and outlives the window, and a plain signal
     connection holds no reference. Without this, the next change to the list would call into freed
     memory. */
  g_signal_handlers_disconnect_by_data (gtk_recent_manager_get_default (), browse);
  /* The menu was attached to its parent by hand, so it has to be detached by hand. The field is
     then cleared because dispose can run more than once. */
  if (browse->cell_menu != NULL)
    gtk_widget_unparent (browse->cell_menu);
  browse->cell_menu = NULL;
  G_OBJECT_CLASS (browse_window_parent_class)->dispose (object);
}

static void
browse_window_finalize (GObject *object)
{
  BrowseWindow *browse = BROWSE_WINDOW (object);

  /* These are released here rather than in dispose, since closing the file during dispose still
     tests groups and clears the sidebar. By now no handler can run on the window. */
  g_clear_object (&browse->selection);
  g_clear_object (&browse->rows);
  g_clear_object (&browse->sidebar_selection);
  g_clear_object (&browse->tree);
  g_clear_object (&browse->groups);
  g_clear_object (&browse->recent_menu);
  g_clear_pointer (&browse->row_widgets, g_ptr_array_unref);
  g_clear_pointer (&browse->columns, g_array_unref);
  g_free (browse->path);
  g_free (browse->initial_table);
  g_free (browse->loaded_sql);
  g_clear_pointer (&browse->loaded_params, g_variant_unref);
  G_OBJECT_CLASS (browse_window_parent_class)->finalize (object);
}

static void
browse_window_class_init (BrowseWindowClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  object_class->dispose = browse_window_dispose;
  object_class->finalize = browse_window_finalize;
}

/* The type macro calls for this function, but the building waits for browse_window_new, which has
   the arguments. Until then the fields are zero, as GObject clears a new instance. */
static void
browse_window_init (BrowseWindow *browse)
{
  (void) browse;
}

BrowseWindow *
browse_window_new (GtkApplication *app, const gchar *path, const gchar *table, gboolean select)
{
  BrowseWindow *browse = g_object_new (BROWSE_TYPE_WINDOW, "application", app, NULL);
  static gboolean styled = FALSE;

  /* The flag is static, so the style is added once per process; it applies to the display and thus
     covers later windows too. The display keeps the provider, and the local reference can go. */
  if (!styled)
    {
      GtkCssProvider *css = gtk_css_provider_new ();
      gtk_css_provider_load_from_data (css, window_css, -1);
      gtk_style_context_add_provider_for_display (gdk_display_get_default (), GTK_STYLE_PROVIDER (css),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref (css);
      styled = TRUE;
    }

  /* Both are set before the path is opened further down, since they decide what happens when the
     schema arrives. With select FALSE the file opens with no table chosen until
     browse_window_select_table is called. */
  browse->initial_table = g_strdup (table);
  browse->select_on_load = select;
  gtk_window_set_default_size (GTK_WINDOW (browse), 1120, 720);
  g_action_map_add_action_entries (G_ACTION_MAP (browse), window_actions, G_N_ELEMENTS (window_actions), browse);

  GtkWidget *box = gtk_box_new (GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append (GTK_BOX (box), browse_header_bar_new (browse));
  /* The names welcome, failure and browse are the keys by which the rest of the code switches
     pages. */
  browse->pages = GTK_STACK (gtk_stack_new ());
  gtk_stack_add_named (browse->pages, browse_welcome_new (browse), "welcome");
  gtk_stack_add_named (browse->pages, browse_failure_new (browse), "failure");
  gtk_stack_add_named (browse->pages, browse_content_new (browse), "browse");
  gtk_widget_set_vexpand (GTK_WIDGET (browse->pages), TRUE);
  browse->toasts = ADW_TOAST_OVERLAY (adw_toast_overlay_new ());
  adw_toast_overlay_set_child (browse->toasts, GTK_WIDGET (browse->pages));
  gtk_box_append (GTK_BOX (box), GTK_WIDGET (browse->toasts));
  adw_application_window_set_content (ADW_APPLICATION_WINDOW (browse), box);

  /* A property action reads and writes the property itself, so it needs the finished widget and
     must come after the pages are built. No handler is needed: activating the action flips the
     property, and a change of the property updates the action's state. */
  g_autoptr (GPropertyAction) show_detail
    = g_property_action_new ("show-detail", browse->detail_revealer, "reveal-child");
  g_autoptr (GPropertyAction) show_sql = g_property_action_new ("show-sql", browse->sql_revealer, "reveal-child");
  g_autoptr (GPropertyAction) show_filter
    = g_property_action_new ("show-filter", browse->search_bar, "search-mode-enabled");
  g_action_map_add_action (G_ACTION_MAP (browse), G_ACTION (show_detail));
  g_action_map_add_action (G_ACTION_MAP (browse), G_ACTION (show_sql));
  g_action_map_add_action (G_ACTION_MAP (browse), G_ACTION (show_filter));

  /* The length of -1 says that the text ends at its terminator. Setting the overlay is also what
     gives the window its show-help-overlay action. */
  g_autoptr (GtkBuilder) builder = gtk_builder_new_from_string (shortcuts_ui, -1);
  gtk_application_window_set_help_overlay (GTK_APPLICATION_WINDOW (browse),
                                           GTK_SHORTCUTS_WINDOW (gtk_builder_get_object (builder, "shortcuts")));

  GtkDropTarget *drop = gtk_drop_target_new (GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
  g_signal_connect (drop, "drop", G_CALLBACK (browse_file_dropped), browse);
  gtk_widget_add_controller (GTK_WIDGET (browse), GTK_EVENT_CONTROLLER (drop));

  g_signal_connect (gtk_recent_manager_get_default (), "changed", G_CALLBACK (browse_recent_changed), browse);
  /* The signal only tells of later changes, so the lists are filled once by hand. */
  browse_recent_changed (gtk_recent_manager_get_default (), browse);

  /* The welcome page is the start when there is no path. With one, browse_window_open switches on
     to the browse page or the failure page before this function returns. */
  gtk_stack_set_visible_child_name (browse->pages, "welcome");
  if (path != NULL)
    browse_window_open (browse, path);
  return browse;
}

GtkWindow *
browse_window_get_window (BrowseWindow *browse)
{
  return GTK_WINDOW (browse);
}

/* There is room for one pair of callbacks, so a second call replaces the first. The window neither
   copies nor frees user_data, which must therefore stay valid for as long as the callbacks are
   set. */
void
browse_window_set_watch (BrowseWindow *browse, BrowseWatchFunc shown, BrowseWatchFunc loaded, gpointer user_data)
{
  browse->shown_watch = shown;
  browse->loaded_watch = loaded;
  browse->watch_data = user_data;
}

MorvekSqliteQueryModel *
browse_window_get_model (BrowseWindow *browse)
{
  /* Gives the current model without adding a reference, or NULL when no rows are shown. A caller
     that keeps it across a change of table or file has to take its own reference. */
  return browse->model;
}

