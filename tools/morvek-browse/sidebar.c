/* sidebar.c: the schema of the database in the window's sidebar: tables
 * and views with their row counts, then indexes and triggers, collapsed.
 * The schema and the counts are read on the window's second connection,
 * so that they never wait for the rows shown. */

#include "browse-window.h"

#include <string.h>

/* -------------------------------------------------------------- entries */

G_DEFINE_FINAL_TYPE (BrowseEntry, browse_entry, G_TYPE_OBJECT)

enum {
  /* GObject reserves property id 0, so real ids start at 1. */
  ENTRY_PROP_0,
  ENTRY_PROP_COUNT,
  ENTRY_N_PROPS,
};

/* Kept so that browse_entry_set_count can notify without looking the property up by name. */
static GParamSpec *entry_properties[ENTRY_N_PROPS];

static void
browse_entry_get_property (GObject *object, guint property_id, GValue *value, GParamSpec *pspec)
{
  BrowseEntry *entry = BROWSE_ENTRY (object);

  switch (property_id)
    {
    case ENTRY_PROP_COUNT:
      g_value_set_int64 (value, entry->count);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
browse_entry_finalize (GObject *object)
{
  BrowseEntry *entry = BROWSE_ENTRY (object);

  g_free (entry->name);
  g_free (entry->table);
  g_free (entry->sql);
  /* Only groups have children; for other entries this is NULL and nothing happens. */
  g_clear_object (&entry->children);
  G_OBJECT_CLASS (browse_entry_parent_class)->finalize (object);
}

static void
browse_entry_class_init (BrowseEntryClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  object_class->get_property = browse_entry_get_property;
  object_class->finalize = browse_entry_finalize;
  /* The range starts at -1, which stands for a count not known. The property is read-only to
     others because changes go through browse_entry_set_count. */
  entry_properties[ENTRY_PROP_COUNT]
    = g_param_spec_int64 ("count", "count", "count", -1, G_MAXINT64, -1, G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_properties (object_class, ENTRY_N_PROPS, entry_properties);
}

static void
browse_entry_init (BrowseEntry *entry)
{
  /* Zero would claim an empty table before anyone has counted. */
  entry->count = -1;
}

/* Copies the strings, so the caller may free its own at once; name, table and sql may be NULL as
   far as the copying goes. The caller owns the returned reference. */
BrowseEntry *
browse_entry_new (BrowseKind kind, const gchar *name, const gchar *table, const gchar *sql)
{
  BrowseEntry *entry = g_object_new (BROWSE_TYPE_ENTRY, NULL);

  entry->kind = kind;
  entry->name = g_strdup (name);
  entry->table = g_strdup (table);
  entry->sql = g_strdup (sql);
  if (kind == BROWSE_KIND_GROUP)
    entry->children = g_list_store_new (BROWSE_TYPE_ENTRY);
  return entry;
}

void
browse_entry_set_count (BrowseEntry *entry, gint64 count)
{
  /* An unchanged count sends no notification, which spares the bound label a pointless update. */
  if (entry->count == count)
    return;
  entry->count = count;
  g_object_notify_by_pspec (G_OBJECT (entry), entry_properties[ENTRY_PROP_COUNT]);
}

/* --------------------------------------------------------------- groups */

static const struct {
  /* The value of the type column in sqlite_schema. The order of this array is also the order of
     the groups in the sidebar, and browse_sidebar_first depends on tables coming before views. */
  const gchar *type;
  BrowseKind kind;
  const gchar *title;
  const gchar *icon;
  gboolean expanded;
} groups[] = {
  { "table", BROWSE_KIND_TABLE, "Tables", "x-office-spreadsheet-symbolic", TRUE },
  { "view", BROWSE_KIND_VIEW, "Views", "view-reveal-symbolic", TRUE },
  { "index", BROWSE_KIND_INDEX, "Indexes", "view-sort-ascending-symbolic", FALSE },
  { "trigger", BROWSE_KIND_TRIGGER, "Triggers", "system-run-symbolic", FALSE },
};

/* The result columns are read by position in browse_sidebar_loaded, so their order matters. Rows
   without sql are the indexes SQLite makes itself for UNIQUE and PRIMARY KEY. The escaped
   underscore is literal: sqlite_stat1 is left out, while a table called sqlitex stays. Sorting by
   name again settles names that differ only in case. */
static const gchar schema_sql[]
  = "SELECT type, name, tbl_name, sql FROM sqlite_schema"
    " WHERE type IN ('table', 'view', 'index', 'trigger') AND sql IS NOT NULL"
    " AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name COLLATE NOCASE, name";

static const gchar *
browse_kind_icon (BrowseKind kind)
{
  for (gsize i = 0; i < G_N_ELEMENTS (groups); i++)
    if (groups[i].kind == kind)
      return groups[i].icon;
  /* Reached for groups, whose icon browse_sidebar_bind hides. */
  return NULL;
}

/* ------------------------------------------------------------ the rows */

static void
browse_sidebar_show_count (GtkLabel *label, BrowseEntry *entry)
{
  g_autofree gchar *text = NULL;

  /* Groups are tested first because their own count stays at -1. Their children are all added
     before the group enters the sidebar, so this number needs no later update. */
  if (entry->kind == BROWSE_KIND_GROUP)
    text = g_strdup_printf ("%u", g_list_model_get_n_items (G_LIST_MODEL (entry->children)));
  else if (entry->count >= 0)
    text = browse_format_count ((guint64) entry->count);
  /* An unknown count shows as empty text, which also wipes whatever a recycled label showed
     before. */
  gtk_label_set_text (label, text != NULL ? text : "");
}

static void
browse_sidebar_count_changed (BrowseEntry *entry, GParamSpec *pspec, GtkLabel *label)
{
  (void) pspec;
  browse_sidebar_show_count (label, entry);
}

/* Builds the widgets of a row once; bind and unbind then reuse them for different entries. Both
   find the parts by position, icon, name, count, so a widget added to the box or moved in it has
   to be followed there. */
static void
browse_sidebar_setup (GtkSignalListItemFactory *factory, GtkListItem *item, gpointer user_data)
{
  GtkWidget *expander = gtk_tree_expander_new ();
  GtkWidget *box = gtk_box_new (GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget *icon = gtk_image_new ();
  GtkWidget *name = gtk_label_new (NULL);
  GtkWidget *count = gtk_label_new (NULL);

  (void) factory;
  (void) user_data;
  gtk_label_set_xalign (GTK_LABEL (name), 0.0f);
  /* The sidebar does not scroll sideways, so without this a long name would force it wider. */
  gtk_label_set_ellipsize (GTK_LABEL (name), PANGO_ELLIPSIZE_END);
  /* The name takes the spare width, which pushes the count to the right edge. */
  gtk_widget_set_hexpand (name, TRUE);
  gtk_widget_add_css_class (count, "dim-label");
  gtk_widget_add_css_class (count, "numeric");
  gtk_box_append (GTK_BOX (box), icon);
  gtk_box_append (GTK_BOX (box), name);
  gtk_box_append (GTK_BOX (box), count);
  gtk_tree_expander_set_child (GTK_TREE_EXPANDER (expander), box);
  gtk_list_item_set_child (item, expander);
}

static void
browse_sidebar_bind (GtkSignalListItemFactory *factory, GtkListItem *item, gpointer user_data)
{
  GtkTreeListRow *row = gtk_list_item_get_item (item);
  /* This is a new reference, unlike the row, which the list item keeps; it is dropped at the end
     of the function. */
  BrowseEntry *entry = gtk_tree_list_row_get_item (row);
  GtkWidget *expander = gtk_list_item_get_child (item);
  GtkWidget *box = gtk_tree_expander_get_child (GTK_TREE_EXPANDER (expander));
  GtkWidget *icon = gtk_widget_get_first_child (box);
  GtkWidget *name = gtk_widget_get_next_sibling (icon);
  GtkWidget *count = gtk_widget_get_next_sibling (name);

  (void) factory;
  (void) user_data;
  gtk_tree_expander_set_list_row (GTK_TREE_EXPANDER (expander), row);
  gtk_label_set_text (GTK_LABEL (name), entry->name);
  gtk_image_set_from_icon_name (GTK_IMAGE (icon), browse_kind_icon (entry->kind));
  gtk_widget_set_visible (icon, entry->kind != BROWSE_KIND_GROUP);
  /* The class is removed as well as added, since the same widget may have shown a group before. */
  if (entry->kind == BROWSE_KIND_GROUP)
    gtk_widget_add_css_class (name, "heading");
  else
    gtk_widget_remove_css_class (name, "heading");
  gtk_list_item_set_selectable (item, entry->kind != BROWSE_KIND_GROUP);
  browse_sidebar_show_count (GTK_LABEL (count), entry);
  /* The connection by itself lasts as long as the label, which outlives this binding.
     browse_sidebar_unbind has to cut it, or an entry scrolled away would write its count into
     another entry's row. */
  g_signal_connect_object (entry, "notify::count", G_CALLBACK (browse_sidebar_count_changed), count, 0);
  /* Remembers which entry the label listens to, and keeps it alive until unbind has disconnected
     it. */
  g_object_set_data_full (G_OBJECT (count), "browse-entry", g_object_ref (entry), g_object_unref);
  g_object_unref (entry);
}

static void
browse_sidebar_unbind (GtkSignalListItemFactory *factory, GtkListItem *item, gpointer user_data)
{
  GtkWidget *expander = gtk_list_item_get_child (item);
  GtkWidget *box = gtk_tree_expander_get_child (GTK_TREE_EXPANDER (expander));
  GtkWidget *count = gtk_widget_get_last_child (box);
  BrowseEntry *entry = g_object_get_data (G_OBJECT (count), "browse-entry");

  (void) factory;
  (void) user_data;
  /* Disconnecting comes before the stored entry is released, because that reference may be the
     last one. */
  if (entry != NULL)
    g_signal_handlers_disconnect_by_func (entry, browse_sidebar_count_changed, count);
  g_object_set_data (G_OBJECT (count), "browse-entry", NULL);
  gtk_tree_expander_set_list_row (GTK_TREE_EXPANDER (expander), NULL);
}

static GListModel *
browse_sidebar_children (gpointer item, gpointer user_data)
{
  BrowseEntry *entry = item;

  (void) user_data;
  /* NULL tells the tree that the row cannot be expanded. The tree takes over the returned
     reference, so the entry must keep its own. */
  return entry->kind == BROWSE_KIND_GROUP ? G_LIST_MODEL (g_object_ref (entry->children)) : NULL;
}

static void
browse_sidebar_selected (GtkSingleSelection *selection, GParamSpec *pspec, BrowseWindow *browse)
{
  /* NULL when nothing is selected, as after the selected row was removed. */
  GtkTreeListRow *row = gtk_single_selection_get_selected_item (selection);
  g_autoptr (BrowseEntry) entry = row != NULL ? gtk_tree_list_row_get_item (row) : NULL;

  (void) pspec;
  /* The selecting flag mutes this handler while the code itself changes the list, as
     browse_sidebar_clear does. */
  if (entry == NULL || entry->kind == BROWSE_KIND_GROUP || browse->selecting)
    return;
  browse_table_show_entry (browse, entry);
}

/* Enter or a double click on a group opens or closes it. */
static void
browse_sidebar_activated (GtkListView *view, guint position, BrowseWindow *browse)
{
  g_autoptr (GtkTreeListRow) row = g_list_model_get_item (G_LIST_MODEL (browse->tree), position);

  (void) view;
  /* Tables and other leaves are not expandable, so activating them does nothing here; selecting
     them has already shown them. */
  if (row != NULL && gtk_tree_list_row_is_expandable (row))
    gtk_tree_list_row_set_expanded (row, !gtk_tree_list_row_get_expanded (row));
}

GtkWidget *
browse_sidebar_new (BrowseWindow *browse)
{
  GtkListItemFactory *factory = gtk_signal_list_item_factory_new ();

  g_signal_connect (factory, "setup", G_CALLBACK (browse_sidebar_setup), NULL);
  g_signal_connect (factory, "bind", G_CALLBACK (browse_sidebar_bind), NULL);
  g_signal_connect (factory, "unbind", G_CALLBACK (browse_sidebar_unbind), NULL);

  /* The tree, the selection and the list view each take ownership of the model handed to them. The
     extra references below are what browse keeps for itself. */
  browse->groups = g_list_store_new (BROWSE_TYPE_ENTRY);
  /* The first FALSE makes the items GtkTreeListRow objects instead of plain entries, which bind,
     select and the selection handler count on. The second leaves new groups closed until
     browse_sidebar_expand_groups has run. */
  browse->tree = gtk_tree_list_model_new (G_LIST_MODEL (g_object_ref (browse->groups)), FALSE, FALSE,
                                          browse_sidebar_children, NULL, NULL);
  browse->sidebar_selection = gtk_single_selection_new (G_LIST_MODEL (g_object_ref (browse->tree)));
  /* With autoselect on, the first row would be selected as soon as the schema arrives, without
     anyone asking. */
  gtk_single_selection_set_autoselect (browse->sidebar_selection, FALSE);
  gtk_single_selection_set_can_unselect (browse->sidebar_selection, TRUE);
  g_signal_connect (browse->sidebar_selection, "notify::selected-item", G_CALLBACK (browse_sidebar_selected), browse);

  browse->sidebar
    = GTK_LIST_VIEW (gtk_list_view_new (GTK_SELECTION_MODEL (g_object_ref (browse->sidebar_selection)), factory));
  gtk_widget_add_css_class (GTK_WIDGET (browse->sidebar), "navigation-sidebar");
  g_signal_connect (browse->sidebar, "activate", G_CALLBACK (browse_sidebar_activated), browse);

  GtkWidget *scrolled = gtk_scrolled_window_new ();
  gtk_scrolled_window_set_policy (GTK_SCROLLED_WINDOW (scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child (GTK_SCROLLED_WINDOW (scrolled), GTK_WIDGET (browse->sidebar));
  gtk_widget_set_size_request (scrolled, 200, -1);
  return scrolled;
}

/* --------------------------------------------------------------- loading */

/* An answer for the window about the file of @generation. */
typedef struct {
  /* Holds a reference, so the window's data is still there when the answer comes. */
  BrowseWindow *browse;
  /* Taken when the query starts. If browse->generation has moved on by the time of the answer, the
     answer belongs to a file no longer shown. */
  guint generation;
  /* The entry being counted, or NULL for the schema query. */
  BrowseEntry *entry;
} SidebarCall;

static SidebarCall *
sidebar_call_new (BrowseWindow *browse, BrowseEntry *entry)
{
  SidebarCall *call = g_new0 (SidebarCall, 1);

  call->browse = g_object_ref (browse);
  call->generation = browse->generation;
  call->entry = entry != NULL ? g_object_ref (entry) : NULL;
  return call;
}

static void
sidebar_call_free (SidebarCall *call)
{
  g_object_unref (call->browse);
  g_clear_object (&call->entry);
  g_free (call);
}

/* Lets the callbacks free the call on every return path. */
G_DEFINE_AUTOPTR_CLEANUP_FUNC (SidebarCall, sidebar_call_free)

static void
browse_sidebar_count_done (GObject *source, GAsyncResult *result, gpointer user_data)
{
  /* No generation check is needed: the number goes to the entry the call holds, and a late one
     only changes an entry that has left the sidebar. */
  g_autoptr (SidebarCall) call = user_data;
  g_autoptr (GError) error = NULL;
  g_autoptr (MorvekSqliteRowBatch) batch
    = morvek_sqlite_database_query_finish (MORVEK_SQLITE_DATABASE (source), result, &error);

  /* A failed count (a virtual table without its module, say) stays
   * unknown. */
  if (batch == NULL || morvek_sqlite_row_batch_get_n_rows (batch) == 0)
    return;
  g_autoptr (MorvekSqliteRow) row = morvek_sqlite_row_batch_get_row (batch, 0, NULL);
  /* Fills in only an unknown count, so one set in the meantime stands. */
  if (row != NULL && call->entry->count < 0)
    browse_entry_set_count (call->entry, morvek_sqlite_row_get_int64 (row, 0, NULL));
}

static void
browse_sidebar_count (BrowseWindow *browse, BrowseEntry *entry)
{
  /* Table names may hold spaces, quotes or keywords, which would break the statement unquoted. */
  g_autofree gchar *quoted = browse_quote_identifier (entry->name);
  g_autofree gchar *sql = g_strdup_printf ("SELECT count(*) FROM %s", quoted);

  morvek_sqlite_database_query_async (browse->meta_db, sql, NULL, browse->cancellable, browse_sidebar_count_done,
                                      sidebar_call_new (browse, entry));
}

static void
browse_sidebar_expand_groups (BrowseWindow *browse)
{
  guint n_groups = g_list_model_get_n_items (G_LIST_MODEL (browse->groups));

  /* From the last, so that expanding a group does not move the rows of
   * those still to do. */
  for (guint i = n_groups; i-- > 0;)
    {
      g_autoptr (BrowseEntry) group = g_list_model_get_item (G_LIST_MODEL (browse->groups), i);
      /* Asks for the top-level row i, whatever is expanded, so it matches position i in
         browse->groups. The reference is ours to drop. */
      GtkTreeListRow *row = gtk_tree_list_model_get_child_row (browse->tree, i);
      /* Matched by title, not by position, because empty groups are left out. With only tables and
         triggers in the file, Triggers is number 1 in browse->groups but number 3 in groups. */
      for (gsize k = 0; k < G_N_ELEMENTS (groups); k++)
        if (strcmp (groups[k].title, group->name) == 0 && row != NULL)
          gtk_tree_list_row_set_expanded (row, groups[k].expanded);
      g_clear_object (&row);
    }
}

static void
browse_sidebar_loaded (GObject *source, GAsyncResult *result, gpointer user_data)
{
  g_autoptr (SidebarCall) call = user_data;
  BrowseWindow *browse = call->browse;
  g_autoptr (GError) error = NULL;
  g_autoptr (MorvekSqliteRowBatch) batch
    = morvek_sqlite_database_query_finish (MORVEK_SQLITE_DATABASE (source), result, &error);
  BrowseEntry *group_of[G_N_ELEMENTS (groups)] = { NULL };

  /* Must come before anything in browse is touched: a late answer would otherwise add the old
     file's entries, or its error, to the new one. */
  if (call->generation != browse->generation)
    return;
  if (batch == NULL)
    {
      browse->open_error = g_steal_pointer (&error);
      /* Set on failure too: it says that the answer has arrived, not that there is a schema. */
      browse->schema_loaded = TRUE;
      browse_window_show_error (browse, NULL);
      return;
    }

  /* One group per kind is made up front, so that rows can be sorted into them in whatever order
     the types come. */
  for (gsize k = 0; k < G_N_ELEMENTS (groups); k++)
    group_of[k] = browse_entry_new (BROWSE_KIND_GROUP, groups[k].title, NULL, NULL);
  guint n_rows = morvek_sqlite_row_batch_get_n_rows (batch);
  for (guint i = 0; i < n_rows; i++)
    {
      g_autoptr (MorvekSqliteRow) row = morvek_sqlite_row_batch_get_row (batch, i, NULL);
      const gchar *type = morvek_sqlite_row_get_text (row, 0, NULL);
      for (gsize k = 0; k < G_N_ELEMENTS (groups); k++)
        if (g_strcmp0 (type, groups[k].type) == 0)
          {
            g_autoptr (BrowseEntry) entry
              = browse_entry_new (groups[k].kind, morvek_sqlite_row_get_text (row, 1, NULL),
                                  morvek_sqlite_row_get_text (row, 2, NULL), morvek_sqlite_row_get_text (row, 3, NULL));
            /* The store takes its own reference, so the entry survives the end of this block. */
            g_list_store_append (group_of[k]->children, entry);
          }
    }
  for (gsize k = 0; k < G_N_ELEMENTS (groups); k++)
    {
      /* Groups go in only now, filled, so their rows show the right number from the start. An
         empty one is not added, and the unref below frees it. */
      if (g_list_model_get_n_items (G_LIST_MODEL (group_of[k]->children)) > 0)
        g_list_store_append (browse->groups, group_of[k]);
      g_object_unref (group_of[k]);
    }
  browse_sidebar_expand_groups (browse);
  browse->schema_loaded = TRUE;

  BrowseEntry *tables = browse_sidebar_find (browse, "Tables");
  guint n_tables = tables != NULL && tables->kind == BROWSE_KIND_GROUP
                     ? g_list_model_get_n_items (G_LIST_MODEL (tables->children))
                     : 0;
  for (guint i = 0; i < n_tables; i++)
    {
      g_autoptr (BrowseEntry) table = g_list_model_get_item (G_LIST_MODEL (tables->children), i);
      /* Views get no count query here; their count stays unknown unless something else sets it. */
      browse_sidebar_count (browse, table);
    }
  /* Comes last, when the groups are filled and open, so that the window can already find and
     select entries. */
  browse_window_schema_loaded (browse);
}

void
browse_sidebar_load (BrowseWindow *browse)
{
  /* The call records the current generation, so browse->generation must already be that of the
     newly opened file. */
  morvek_sqlite_database_query_async (browse->meta_db, schema_sql, NULL, browse->cancellable, browse_sidebar_loaded,
                                      sidebar_call_new (browse, NULL));
}

void
browse_sidebar_clear (BrowseWindow *browse)
{
  /* Removing the rows changes the selection, and the handler must not take that for a choice of
     the user's. */
  browse->selecting = TRUE;
  g_list_store_remove_all (browse->groups);
  browse->selecting = FALSE;
}

/* ------------------------------------------------------------- finding */

BrowseEntry *
browse_sidebar_find (BrowseWindow *browse, const gchar *name)
{
  /* The match is exact, case included, and follows the group order, so a table wins over a trigger
     of the same name. The result is borrowed: the lists keep it alive, until browse_sidebar_clear
     at the latest unless the caller takes a reference. */
  guint n_groups = g_list_model_get_n_items (G_LIST_MODEL (browse->groups));

  for (guint i = 0; i < n_groups; i++)
    {
      g_autoptr (BrowseEntry) group = g_list_model_get_item (G_LIST_MODEL (browse->groups), i);
      guint n_entries = g_list_model_get_n_items (G_LIST_MODEL (group->children));
      for (guint k = 0; k < n_entries; k++)
        {
          g_autoptr (BrowseEntry) entry = g_list_model_get_item (G_LIST_MODEL (group->children), k);
          if (strcmp (entry->name, name) == 0)
            return entry;
        }
    }
  /* Groups last: a table may be called "Tables". */
  for (guint i = 0; i < n_groups; i++)
    {
      g_autoptr (BrowseEntry) group = g_list_model_get_item (G_LIST_MODEL (browse->groups), i);
      if (strcmp (group->name, name) == 0)
        return group;
    }
  return NULL;
}

BrowseEntry *
browse_sidebar_first (BrowseWindow *browse)
{
  /* Gives the first table by name, or the first view when there are no tables, and NULL when there
     is neither. The result is borrowed, as in browse_sidebar_find. */
  guint n_groups = g_list_model_get_n_items (G_LIST_MODEL (browse->groups));

  for (guint i = 0; i < n_groups; i++)
    {
      g_autoptr (BrowseEntry) group = g_list_model_get_item (G_LIST_MODEL (browse->groups), i);
      g_autoptr (BrowseEntry) first = g_list_model_get_item (G_LIST_MODEL (group->children), 0);
      if (first != NULL && (first->kind == BROWSE_KIND_TABLE || first->kind == BROWSE_KIND_VIEW))
        return first;
    }
  return NULL;
}

gboolean
browse_sidebar_select (BrowseWindow *browse, BrowseEntry *entry)
{
  /* The tree lists only rows that are not hidden in a closed group, hence the two passes. */
  GListModel *rows = G_LIST_MODEL (browse->tree);

  for (guint pass = 0; pass < 2; pass++)
    {
      /* Read once per pass, so rows added by an expansion may lie beyond it. With Tables open on
         two tables and Indexes closed there are 4 rows; opening Indexes at row 3 puts its second
         index at row 5, which only the second pass reaches. */
      guint n_rows = g_list_model_get_n_items (rows);
      for (guint i = 0; i < n_rows; i++)
        {
          g_autoptr (GtkTreeListRow) row = g_list_model_get_item (rows, i);
          g_autoptr (BrowseEntry) item = gtk_tree_list_row_get_item (row);
          /* Compares the objects, not their names: the entry must be one that the sidebar holds,
             such as browse_sidebar_find returns. */
          if (item == entry)
            {
              /* A changed selection runs browse_sidebar_selected, so this also opens the entry
                 unless selecting is set. */
              gtk_single_selection_set_selected (browse->sidebar_selection, i);
              gtk_widget_activate_action (GTK_WIDGET (browse->sidebar), "list.scroll-to-item", "u", i);
              return TRUE;
            }
          /* A collapsed group holding it opens for the second pass. */
          if (item->kind == BROWSE_KIND_GROUP
              && g_list_store_find (item->children, entry, NULL))
            gtk_tree_list_row_set_expanded (row, TRUE);
        }
    }
  /* The entry is in none of the groups, for instance because the sidebar was cleared since it was
     found. */
  return FALSE;
}
