/* detail.c: the detail pane beside the rows (the current cell whole, a
 * blob as hex or as the picture it holds, and the row's other cells), and
 * the schema page of the table shown (its CREATE statement and columns). */

#include "browse-window.h"

#include <string.h>

/* A blob's hex dump shows at most this many bytes. */
static const gsize HEX_DUMP_LIMIT = 64 * 1024;

/* Both panes pass text that may be NULL, which the buffer does not take, so NULL becomes the empty
   string. The -1 has the buffer measure the nul-terminated text itself. */
static void
browse_set_text (GtkTextView *view, const gchar *text)
{
  gtk_text_buffer_set_text (gtk_text_view_get_buffer (view), text != NULL ? text : "", -1);
}

/* Reads the text back from the buffer, so for a blob it is the hex dump. The pages for SQL NULL
   and for no cell give NULL too, while an empty text value gives an empty string. The caller frees
   the result. */
gchar *
browse_detail_get_text (BrowseWindow *browse)
{
  GtkTextIter start, end;
  GtkTextBuffer *buffer = gtk_text_view_get_buffer (browse->detail_text);

  /* The page is asked, not the buffer: the buffer keeps the last text it was given while the
     picture or the "none" page shows. */
  if (g_strcmp0 (gtk_stack_get_visible_child_name (browse->detail_stack), "text") != 0)
    return NULL;
  gtk_text_buffer_get_bounds (buffer, &start, &end);
  return gtk_text_buffer_get_text (buffer, &start, &end, FALSE);
}

/* Magic numbers of the picture formats GdkTexture reads. */
static gboolean
browse_looks_like_image (GBytes *blob)
{
  gsize size = 0;
  const guint8 *data = g_bytes_get_data (blob, &size);

  /* An empty blob has NULL data, so this check has to come before any memcmp. It also covers the
     signatures of up to four bytes compared below. */
  if (size < 8)
    return FALSE;
  /* memcmp, not a string compare, because two of the signatures contain a zero byte. The "WEBP"
     mark sits at bytes 8 to 11, past what the check above covers, hence its own size test. A match
     is just a hint: two letters are enough for "BM", and the caller still has to decode the blob. */
  return memcmp (data, "\x89PNG", 4) == 0 || memcmp (data, "\xff\xd8\xff", 3) == 0 || memcmp (data, "GIF8", 4) == 0
         || memcmp (data, "II*\0", 4) == 0 || memcmp (data, "MM\0*", 4) == 0
         || (size > 12 && memcmp (data, "RIFF", 4) == 0 && memcmp (data + 8, "WEBP", 4) == 0)
         || memcmp (data, "BM", 2) == 0;
}

/* Fills the title, the info line and one page of the stack for the cell. Each case sets info and
   picks its page; the label takes info after the switch. Numbers, text and hex dumps share one
   text view, so its font has to be set again for each value. */
static void
browse_detail_show_value (BrowseWindow *browse, MorvekSqliteRow *row, guint column)
{
  MorvekSqliteColumnType type = morvek_sqlite_row_get_column_type (row, column, NULL);
  const gchar *name = morvek_sqlite_row_get_column_name (row, column, NULL);
  g_autofree gchar *info = NULL;

  gtk_label_set_text (browse->detail_title, name != NULL ? name : "");
  switch (type)
    {
    case MORVEK_SQLITE_COLUMN_TYPE_INTEGER:
    case MORVEK_SQLITE_COLUMN_TYPE_FLOAT:
      {
        g_autofree gchar *text = browse_cell_text (row, column);
        info = g_strdup (type == MORVEK_SQLITE_COLUMN_TYPE_INTEGER ? "Integer" : "Real");
        browse_set_text (browse->detail_text, text);
        gtk_stack_set_visible_child_name (browse->detail_stack, "text");
        break;
      }
    case MORVEK_SQLITE_COLUMN_TYPE_TEXT:
      {
        /* Read from the row itself, since browse_cell_text() would give one line, cut short when
           the value is very long. The string is not freed here. */
        const gchar *text = morvek_sqlite_row_get_text (row, column, NULL);
        /* Counts characters, not bytes: "né" is 2 characters though it takes 3 bytes in UTF-8. */
        g_autofree gchar *count = browse_format_count ((guint64) g_utf8_strlen (text, -1));
        info = g_strdup_printf ("Text, %s characters", count);
        browse_set_text (browse->detail_text, text);
        gtk_stack_set_visible_child_name (browse->detail_stack, "text");
        break;
      }
    case MORVEK_SQLITE_COLUMN_TYPE_BLOB:
      {
        g_autoptr (GBytes) blob = morvek_sqlite_row_get_blob (row, column, NULL);
        /* The signature test spares other blobs a decoding attempt. A blob that passes it but does
           not decode leaves texture NULL, its error ignored, and is shown as a hex dump below. */
        g_autoptr (GdkTexture) texture
          = blob != NULL && browse_looks_like_image (blob) ? gdk_texture_new_from_bytes (blob, NULL) : NULL;
        g_autofree gchar *size = browse_format_count (blob != NULL ? g_bytes_get_size (blob) : 0);
        if (texture != NULL)
          {
            info = g_strdup_printf ("Image, %d × %d, %s bytes", gdk_texture_get_width (texture),
                                    gdk_texture_get_height (texture), size);
            /* The picture takes its own reference, so the texture may be released at the end of
               this block. */
            gtk_picture_set_paintable (browse->detail_picture, GDK_PAINTABLE (texture));
            gtk_stack_set_visible_child_name (browse->detail_stack, "picture");
          }
        else
          {
            /* The dump stops at the limit but the info line tells the full size: for a blob of
               100,000 bytes, 65,536 are dumped and the info line still counts all 100,000. */
            g_autofree gchar *dump = blob != NULL ? browse_hex_dump (blob, HEX_DUMP_LIMIT) : g_strdup ("");
            info = g_strdup_printf ("Blob, %s bytes", size);
            browse_set_text (browse->detail_text, dump);
            gtk_stack_set_visible_child_name (browse->detail_stack, "text");
          }
        break;
      }
    case MORVEK_SQLITE_COLUMN_TYPE_NULL:
    default:
      info = g_strdup ("NULL");
      browse_set_text (browse->detail_text, "");
      gtk_stack_set_visible_child_name (browse->detail_stack, "null");
      break;
    }
  /* Hex dumps need a fixed width for their columns to line up. This also turns it off again when
     text or a number follows a blob. */
  gtk_text_view_set_monospace (browse->detail_text, type == MORVEK_SQLITE_COLUMN_TYPE_BLOB);
  gtk_label_set_text (browse->detail_info, info);
}

/* Makes the cell clicked in the list the current one, in the same row. The list index serves as
   the column, which holds because browse_detail_fill_row() appends one entry per column, in order. */
static void
browse_detail_row_activated (GtkListBox *list, GtkListBoxRow *row, BrowseWindow *browse)
{
  (void) list;
  if (browse->current_row >= 0)
    browse_table_set_current (browse, (guint) browse->current_row, (guint) gtk_list_box_row_get_index (row));
}

/* Rebuilds the list of the row's cells from nothing. With a NULL row the list is just emptied. */
static void
browse_detail_fill_row (BrowseWindow *browse, MorvekSqliteRow *row)
{
  GtkWidget *child;

  /* Takes the first child anew each time, as removing a child would break a walk along the
     siblings. */
  while ((child = gtk_widget_get_first_child (GTK_WIDGET (browse->detail_row))) != NULL)
    gtk_list_box_remove (browse->detail_row, child);
  if (row == NULL)
    return;
  guint n_columns = morvek_sqlite_row_get_n_columns (row);
  for (guint i = 0; i < n_columns; i++)
    {
      g_autofree gchar *text = browse_cell_text (row, i);
      GtkWidget *box = gtk_box_new (GTK_ORIENTATION_HORIZONTAL, 12);
      GtkWidget *name = gtk_label_new (morvek_sqlite_row_get_column_name (row, i, NULL));
      GtkWidget *value = gtk_label_new (text);

      gtk_widget_add_css_class (name, "dim-label");
      gtk_label_set_xalign (GTK_LABEL (name), 0.0f);
      gtk_label_set_ellipsize (GTK_LABEL (name), PANGO_ELLIPSIZE_END);
      gtk_label_set_width_chars (GTK_LABEL (name), 8);
      gtk_label_set_max_width_chars (GTK_LABEL (name), 14);
      /* Long values are cut with an ellipsis at about 24 characters, so one cell can't push the
         pane wider; the whole value shows above once its entry is activated. */
      gtk_label_set_max_width_chars (GTK_LABEL (value), 24);
      gtk_label_set_xalign (GTK_LABEL (value), 1.0f);
      gtk_label_set_ellipsize (GTK_LABEL (value), PANGO_ELLIPSIZE_END);
      gtk_widget_set_hexpand (value, TRUE);
      /* Asks the type, not the text, so that a text value spelling "NULL" is not styled as an SQL
         NULL. */
      if (morvek_sqlite_row_get_column_type (row, i, NULL) == MORVEK_SQLITE_COLUMN_TYPE_NULL)
        gtk_widget_add_css_class (value, "null-value");
      gtk_box_append (GTK_BOX (box), name);
      gtk_box_append (GTK_BOX (box), value);
      gtk_widget_set_margin_start (box, 6);
      gtk_widget_set_margin_end (box, 6);
      gtk_widget_set_margin_top (box, 4);
      gtk_widget_set_margin_bottom (box, 4);
      /* The list box wraps the box in a GtkListBoxRow of its own, whose index is then i, the
         column. */
      gtk_list_box_append (browse->detail_row, box);
    }
}

/* Brings the pane in line with current_row and current_column. The row reference taken here lasts
   until the function returns, which covers the strings borrowed from it on the way. */
void
browse_detail_update (BrowseWindow *browse)
{
  g_autoptr (MorvekSqliteRow) row
    = browse->current_row >= 0 ? browse_table_get_row (browse, (guint) browse->current_row) : NULL;

  browse_detail_fill_row (browse, row);
  /* The cast also catches a column of -1: as a guint it becomes 4294967295, beyond the number of
     columns. A column left over from a wider result ends here too. The list below stays filled
     when just the column is out of range. */
  if (row == NULL || (guint) browse->current_column >= morvek_sqlite_row_get_n_columns (row))
    {
      gtk_label_set_text (browse->detail_title, "No Cell Selected");
      gtk_label_set_text (browse->detail_info, "Click a cell to see it whole");
      gtk_stack_set_visible_child_name (browse->detail_stack, "none");
      return;
    }
  browse_detail_show_value (browse, row, (guint) browse->current_column);
  /* The list was rebuilt above and lost its selection, so it is set again. Selecting a row this
     way does not emit "row-activated", so it does not lead back into
     browse_detail_row_activated(). */
  GtkListBoxRow *current = gtk_list_box_get_row_at_index (browse->detail_row, browse->current_column);
  if (current != NULL)
    gtk_list_box_select_row (browse->detail_row, current);
}

/* Makes a read-only text view inside a scrolled window. The window is returned for packing, while
   the view comes back through @view, owned by the window that contains it. */
static GtkWidget *
browse_scrolled_text (GtkTextView **view, gboolean monospace)
{
  GtkWidget *scrolled = gtk_scrolled_window_new ();

  *view = GTK_TEXT_VIEW (gtk_text_view_new ());
  gtk_text_view_set_editable (*view, FALSE);
  gtk_text_view_set_wrap_mode (*view, GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_monospace (*view, monospace);
  gtk_text_view_set_left_margin (*view, 8);
  gtk_text_view_set_right_margin (*view, 8);
  gtk_text_view_set_top_margin (*view, 8);
  gtk_text_view_set_bottom_margin (*view, 8);
  gtk_scrolled_window_set_child (GTK_SCROLLED_WINDOW (scrolled), GTK_WIDGET (*view));
  gtk_widget_set_vexpand (scrolled, TRUE);
  return scrolled;
}

/* Builds the pane and fills the detail_ fields of the window, which the update and read functions
   use without checking, so it has to run before them. The fields hold plain pointers; the widget
   tree owns the widgets. */
GtkWidget *
browse_detail_new (BrowseWindow *browse)
{
  GtkWidget *box = gtk_box_new (GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget *header = gtk_box_new (GTK_ORIENTATION_VERTICAL, 2);

  browse->detail_title = GTK_LABEL (gtk_label_new ("No Cell Selected"));
  browse->detail_info = GTK_LABEL (gtk_label_new (NULL));
  gtk_widget_add_css_class (GTK_WIDGET (browse->detail_title), "heading");
  gtk_widget_add_css_class (GTK_WIDGET (browse->detail_info), "dim-label");
  gtk_widget_add_css_class (GTK_WIDGET (browse->detail_info), "caption");
  gtk_label_set_xalign (browse->detail_title, 0.0f);
  gtk_label_set_xalign (browse->detail_info, 0.0f);
  gtk_label_set_ellipsize (browse->detail_title, PANGO_ELLIPSIZE_END);
  gtk_box_append (GTK_BOX (header), GTK_WIDGET (browse->detail_title));
  gtk_box_append (GTK_BOX (header), GTK_WIDGET (browse->detail_info));
  gtk_widget_set_margin_start (header, 12);
  gtk_widget_set_margin_end (header, 12);
  gtk_widget_set_margin_top (header, 8);
  gtk_widget_set_margin_bottom (header, 8);
  gtk_box_append (GTK_BOX (box), header);

  browse->detail_stack = GTK_STACK (gtk_stack_new ());
  gtk_widget_set_vexpand (GTK_WIDGET (browse->detail_stack), TRUE);
  /* The page names are what the other functions switch by and compare with, so a renamed page has
     to be changed there as well. */
  gtk_stack_add_named (browse->detail_stack, browse_scrolled_text (&browse->detail_text, FALSE), "text");
  browse->detail_picture = GTK_PICTURE (gtk_picture_new ());
  /* Lets a picture larger than the pane be scaled down instead of forcing the pane to its size. */
  gtk_picture_set_can_shrink (browse->detail_picture, TRUE);
  /* A small picture shows at its own size, not blown up. */
  gtk_widget_set_halign (GTK_WIDGET (browse->detail_picture), GTK_ALIGN_CENTER);
  gtk_widget_set_valign (GTK_WIDGET (browse->detail_picture), GTK_ALIGN_CENTER);
  gtk_stack_add_named (browse->detail_stack, GTK_WIDGET (browse->detail_picture), "picture");
  GtkWidget *null = gtk_label_new ("NULL");
  gtk_widget_add_css_class (null, "null-value");
  gtk_widget_add_css_class (null, "title-2");
  gtk_stack_add_named (browse->detail_stack, null, "null");
  gtk_stack_add_named (browse->detail_stack, gtk_box_new (GTK_ORIENTATION_VERTICAL, 0), "none");
  /* A stack shows the first page added to it, here "text", unless told otherwise. */
  gtk_stack_set_visible_child_name (browse->detail_stack, "none");
  gtk_box_append (GTK_BOX (box), GTK_WIDGET (browse->detail_stack));

  gtk_box_append (GTK_BOX (box), gtk_separator_new (GTK_ORIENTATION_HORIZONTAL));
  browse->detail_row = GTK_LIST_BOX (gtk_list_box_new ());
  gtk_widget_add_css_class (GTK_WIDGET (browse->detail_row), "navigation-sidebar");
  /* The handler gets the window without a reference, so the list must not outlive it. */
  g_signal_connect (browse->detail_row, "row-activated", G_CALLBACK (browse_detail_row_activated), browse);
  GtkWidget *row_scrolled = gtk_scrolled_window_new ();
  /* No sideways scrolling: the labels shorten themselves with ellipses instead. */
  gtk_scrolled_window_set_policy (GTK_SCROLLED_WINDOW (row_scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child (GTK_SCROLLED_WINDOW (row_scrolled), GTK_WIDGET (browse->detail_row));
  gtk_widget_set_vexpand (row_scrolled, TRUE);
  gtk_box_append (GTK_BOX (box), row_scrolled);

  gtk_widget_set_size_request (box, 280, -1);
  gtk_widget_add_css_class (box, "view");
  return box;
}

/* -------------------------------------------------------------- schema */

typedef struct {
  /* A reference held from the request until browse_schema_columns_done(), so that the window is
     still there when the answer comes. */
  BrowseWindow *browse;
  /* The window's schema_generation at the time of the request, not its generation, which counts
     files opened. */
  guint generation;
} SchemaCall;

static void
browse_schema_clear_columns (BrowseWindow *browse)
{
  GtkWidget *child;

  while ((child = gtk_widget_get_first_child (GTK_WIDGET (browse->schema_columns))) != NULL)
    gtk_list_box_remove (browse->schema_columns, child);
}

/* Adds one column to the list. Both strings are copied by the row, so the caller may free them at
   once. */
static void
browse_schema_add_column (BrowseWindow *browse, const gchar *name, const gchar *details)
{
  AdwActionRow *row = ADW_ACTION_ROW (adw_action_row_new ());

  /* Set before the texts: names, types and defaults come from the database, and one with "<" or
     "&" in it would otherwise be read as Pango markup. */
  adw_preferences_row_set_use_markup (ADW_PREFERENCES_ROW (row), FALSE);
  adw_preferences_row_set_title (ADW_PREFERENCES_ROW (row), name);
  adw_action_row_set_subtitle (row, details);
  gtk_list_box_append (browse->schema_columns, GTK_WIDGET (row));
}

/* Receives the answer to browse_schema_update() and lists a column for each row. On failure or
   cancellation batch is NULL and the list stays empty, with the error dropped. The call and its
   window reference are released on every path. */
static void
browse_schema_columns_done (GObject *source, GAsyncResult *result, gpointer user_data)
{
  SchemaCall *call = user_data;
  BrowseWindow *browse = call->browse;
  g_autoptr (GError) error = NULL;
  g_autoptr (MorvekSqliteRowBatch) batch
    = morvek_sqlite_database_query_finish (MORVEK_SQLITE_DATABASE (source), result, &error);

  /* Drops late answers. If table A is asked for as generation 4 and table B is picked before it
     answers, the window is at 5, and A's columns are not mixed into B's list. */
  if (call->generation == browse->schema_generation && batch != NULL)
    {
      guint n_rows = morvek_sqlite_row_batch_get_n_rows (batch);
      for (guint i = 0; i < n_rows; i++)
        {
          g_autoptr (MorvekSqliteRow) row = morvek_sqlite_row_batch_get_row (batch, i, NULL);
          /* table_xinfo: cid, name, type, notnull, dflt_value, pk, hidden */
          const gchar *type = morvek_sqlite_row_get_text (row, 2, NULL);
          /* SQLite gives an empty type for a column declared without one. As an example of the
             whole line, a column declared TEXT NOT NULL DEFAULT 'a' reads "TEXT, not null, default
             'a'". */
          GString *details = g_string_new (type != NULL && *type != '\0' ? type : "no type");
          /* pk is the column's place in the primary key, counted from 1, and 0 outside it. A key
             over two columns gives 1 and 2, so the test is for more than 0. */
          if (morvek_sqlite_row_get_int64 (row, 5, NULL) > 0)
            g_string_append (details, ", primary key");
          if (morvek_sqlite_row_get_int64 (row, 3, NULL) != 0)
            g_string_append (details, ", not null");
          /* The default comes as the text of its expression, with SQL NULL when there is none. A
             declared DEFAULT NULL therefore still shows, as "default NULL". */
          if (morvek_sqlite_row_get_column_type (row, 4, NULL) != MORVEK_SQLITE_COLUMN_TYPE_NULL)
            g_string_append_printf (details, ", default %s", morvek_sqlite_row_get_text (row, 4, NULL));
          if (morvek_sqlite_row_get_int64 (row, 6, NULL) != 0)
            g_string_append (details, ", hidden or generated");
          browse_schema_add_column (browse, morvek_sqlite_row_get_text (row, 1, NULL), details->str);
          g_string_free (details, TRUE);
        }
    }
  g_object_unref (call->browse);
  g_free (call);
}

/* The statement of @entry, then those of the indexes and triggers on it. */
static gchar *
browse_schema_statements (BrowseWindow *browse, BrowseEntry *entry)
{
  /* SQLite keeps statements without their closing semicolon, so it is added here and for the
     others below. The caller frees the result. */
  GString *out = g_string_new (entry->sql);
  guint n_groups = g_list_model_get_n_items (G_LIST_MODEL (browse->groups));

  g_string_append (out, ";\n");
  /* Indexes and triggers have nothing built on them, so their own statement is all there is. Views
     go on, since they can have triggers. */
  if (entry->kind != BROWSE_KIND_TABLE && entry->kind != BROWSE_KIND_VIEW)
    return g_string_free (out, FALSE);
  for (guint i = 0; i < n_groups; i++)
    {
      /* Each item comes with a reference, which g_autoptr drops at the end of the turn. */
      g_autoptr (BrowseEntry) group = g_list_model_get_item (G_LIST_MODEL (browse->groups), i);
      guint n_entries = g_list_model_get_n_items (G_LIST_MODEL (group->children));
      for (guint k = 0; k < n_entries; k++)
        {
          g_autoptr (BrowseEntry) other = g_list_model_get_item (G_LIST_MODEL (group->children), k);
          if ((other->kind == BROWSE_KIND_INDEX || other->kind == BROWSE_KIND_TRIGGER)
              && g_strcmp0 (other->table, entry->name) == 0)
            g_string_append_printf (out, "\n%s;\n", other->sql);
        }
    }
  return g_string_free (out, FALSE);
}

/* Shows the statement at once and asks for the columns in the background;
   browse_schema_columns_done() adds them when they arrive. Meanwhile the list is empty. */
void
browse_schema_update (BrowseWindow *browse)
{
  BrowseEntry *entry = browse->shown;

  /* Raised before any early return, so that an answer still on its way for the earlier entry is
     out of date even when a query, a trigger or nothing takes its place. */
  browse->schema_generation++;
  browse_schema_clear_columns (browse);
  /* Without an entry the rows come from the SQL pane, whose query is shown as the statement, or
     there are none and the page is blank. */
  if (entry == NULL)
    {
      gtk_label_set_text (browse->schema_title, browse->base_is_query ? "Query" : "");
      browse_set_text (browse->schema_text, browse->base_is_query ? browse->base_sql : "");
      return;
    }
  g_autofree gchar *statements = browse_schema_statements (browse, entry);
  gtk_label_set_text (browse->schema_title, entry->name);
  browse_set_text (browse->schema_text, statements);
  if (entry->kind == BROWSE_KIND_TRIGGER || browse->meta_db == NULL)
    return;

  SchemaCall *call = g_new0 (SchemaCall, 1);
  call->browse = g_object_ref (browse);
  call->generation = browse->schema_generation;
  /* The index query puts its results in the places of table_xinfo, so one callback reads both.
     Order and collation stand where the type would be, as in "ascending BINARY"; the constants 0,
     NULL and 0 keep "not null", "default" and "primary key" from being added. table_xinfo, unlike
     table_info, also lists hidden and generated columns. */
  const gchar *sql = entry->kind == BROWSE_KIND_INDEX
                       ? "SELECT seqno, name, CASE WHEN desc THEN 'descending' ELSE 'ascending' END"
                         " || ' ' || coll, 0, NULL, 0, NOT key FROM pragma_index_xinfo(?1)"
                       : "SELECT * FROM pragma_table_xinfo(?1)";
  /* The name is bound as a parameter, so it needs no quoting whatever characters it has. call now
     belongs to the callback, which frees it. */
  morvek_sqlite_database_query_async (browse->meta_db, sql, g_variant_new ("(s)", entry->name), browse->cancellable,
                                      browse_schema_columns_done, call);
}

/* Builds the schema page and sets schema_title, schema_text and schema_columns, which
   browse_schema_update() needs in place. */
GtkWidget *
browse_schema_new (BrowseWindow *browse)
{
  GtkWidget *box = gtk_box_new (GTK_ORIENTATION_VERTICAL, 12);
  GtkWidget *scrolled = gtk_scrolled_window_new ();
  GtkWidget *clamp = adw_clamp_new ();

  browse->schema_title = GTK_LABEL (gtk_label_new (NULL));
  gtk_widget_add_css_class (GTK_WIDGET (browse->schema_title), "title-2");
  gtk_label_set_xalign (browse->schema_title, 0.0f);
  gtk_box_append (GTK_BOX (box), GTK_WIDGET (browse->schema_title));

  browse->schema_text = GTK_TEXT_VIEW (gtk_text_view_new ());
  gtk_text_view_set_editable (browse->schema_text, FALSE);
  gtk_text_view_set_monospace (browse->schema_text, TRUE);
  gtk_text_view_set_wrap_mode (browse->schema_text, GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_left_margin (browse->schema_text, 12);
  gtk_text_view_set_right_margin (browse->schema_text, 12);
  gtk_text_view_set_top_margin (browse->schema_text, 12);
  gtk_text_view_set_bottom_margin (browse->schema_text, 12);
  GtkWidget *frame = gtk_frame_new (NULL);
  /* The text has no scrolled window of its own: it grows to its full height and the page scrolls
     as a whole, statement and columns together. */
  gtk_frame_set_child (GTK_FRAME (frame), GTK_WIDGET (browse->schema_text));
  gtk_box_append (GTK_BOX (box), frame);

  GtkWidget *columns_title = gtk_label_new ("Columns");
  gtk_widget_add_css_class (columns_title, "heading");
  gtk_label_set_xalign (GTK_LABEL (columns_title), 0.0f);
  gtk_box_append (GTK_BOX (box), columns_title);
  browse->schema_columns = GTK_LIST_BOX (gtk_list_box_new ());
  /* The columns are there to be read, so clicking one selects nothing. */
  gtk_list_box_set_selection_mode (browse->schema_columns, GTK_SELECTION_NONE);
  gtk_widget_add_css_class (GTK_WIDGET (browse->schema_columns), "boxed-list");
  gtk_box_append (GTK_BOX (box), GTK_WIDGET (browse->schema_columns));

  gtk_widget_set_margin_top (box, 18);
  gtk_widget_set_margin_bottom (box, 18);
  gtk_widget_set_margin_start (box, 12);
  gtk_widget_set_margin_end (box, 12);
  /* Keeps lines readable in a wide window; in a narrower one the content takes the width there is. */
  adw_clamp_set_maximum_size (ADW_CLAMP (clamp), 900);
  adw_clamp_set_child (ADW_CLAMP (clamp), box);
  gtk_scrolled_window_set_child (GTK_SCROLLED_WINDOW (scrolled), clamp);
  return scrolled;
}
