/* browse-window.h: the window of morvek-browse, its parts, and what its
 * self-test reads of them. The program's own header: the parts are plain
 * structs the other files of the program reach into. */

#ifndef BROWSE_WINDOW_H
#define BROWSE_WINDOW_H

#include <adwaita.h>
#include <gtk/gtk.h>

#include "morvek-sqlite.h"

G_BEGIN_DECLS

/* ------------------------------------------------ what the sidebar lists */

typedef enum {
  BROWSE_KIND_GROUP,
  BROWSE_KIND_TABLE,
  BROWSE_KIND_VIEW,
  BROWSE_KIND_INDEX,
  BROWSE_KIND_TRIGGER,
} BrowseKind;

#define BROWSE_TYPE_ENTRY (browse_entry_get_type ())
G_DECLARE_FINAL_TYPE (BrowseEntry, browse_entry, BROWSE, ENTRY, GObject)

/* A table, view, index or trigger of the schema, or a group of them.
 * count is the rows of a table or view, -1 while unknown; "notify::count"
 * tells when it changes. */
struct _BrowseEntry {
  GObject parent_instance;
  BrowseKind kind;
  gchar *name;
  /* The table an index or trigger belongs to. */
  gchar *table;
  gchar *sql;
  gint64 count;
  /* A group's entries. */
  GListStore *children;
};

BrowseEntry *browse_entry_new (BrowseKind kind, const gchar *name, const gchar *table, const gchar *sql);
void browse_entry_set_count (BrowseEntry *entry, gint64 count);

/* ------------------------------------------------------- rows (rows.c) */

#define BROWSE_TYPE_SLOT (browse_slot_get_type ())
G_DECLARE_FINAL_TYPE (BrowseSlot, browse_slot, BROWSE, SLOT, GObject)

/* What the view shows at @position: @row, which a sorted or filtered load
 * replaces; "changed" tells when. */
struct _BrowseSlot {
  GObject parent_instance;
  guint position;
  MorvekSqliteRow *row;
};

#define BROWSE_TYPE_ROWS (browse_rows_get_type ())
G_DECLARE_FINAL_TYPE (BrowseRows, browse_rows, BROWSE, ROWS, GObject)

BrowseRows *browse_rows_new (void);
/* Shows @source; with @same_rows the slots the view has keep their
 * places and take the new rows. */
void browse_rows_set_source (BrowseRows *rows, GListModel *source, gboolean same_rows);
/* The view the rows are shown in, whose frames pace the rows told to it
 * while it has few; none tells it of them all at once. */
void browse_rows_set_view (BrowseRows *rows, GtkWidget *view);
/* Whether rows of the source are still to be told to the view. */
gboolean browse_rows_get_growing (BrowseRows *rows);

/* -------------------------------------------- rows and header (grid.c) */

/* Declared again with its type below. */
typedef struct _BrowseWindow BrowseWindow;

/* A column of the rows shown: its title, the width its content asks for
 * and the width it is drawn at, which the user may have set. */
typedef struct {
  gchar *title;
  gint natural;
  gint width;
  gboolean user_set;
} BrowseColumn;

#define BROWSE_TYPE_ROW_CELLS (browse_row_cells_get_type ())
G_DECLARE_FINAL_TYPE (BrowseRowCells, browse_row_cells, BROWSE, ROW_CELLS, GtkWidget)

#define BROWSE_TYPE_HEADER (browse_header_get_type ())
G_DECLARE_FINAL_TYPE (BrowseHeader, browse_header, BROWSE, HEADER, GtkWidget)

/* A cell as a row draws it, for the window and its self-test: its text,
 * whether it is aligned right, shows SQL NULL, is cut short, and where it
 * is in the row widget. */
typedef struct {
  const gchar *text;
  gboolean right;
  gboolean null;
  gboolean cut;
  graphene_rect_t area;
} BrowseCellShown;

/* A GArray of BrowseColumn that frees their titles. */
GArray *browse_columns_new (void);
/* The width of all the columns, and the left edge of @column. */
gint browse_columns_width (BrowseWindow *browse);
gint browse_columns_left (BrowseWindow *browse, guint column);
/* The height of a line of text in the window's font. */
gint browse_line_height (BrowseWindow *browse);

/* One row of the view, drawing the cells of the slot it is bound to. */
GtkWidget *browse_row_cells_new (BrowseWindow *browse, GtkListItem *item);
void browse_row_cells_bind (BrowseRowCells *row, BrowseSlot *slot);
void browse_row_cells_unbind (BrowseRowCells *row);
/* The position of the row shown, or -1 when none is bound. */
gint browse_row_cells_get_position (BrowseRowCells *row);
/* The column at @x of the row widget, or -1. */
gint browse_row_cells_column_at (BrowseRowCells *row, gdouble x);
gboolean browse_row_cells_get_cell (BrowseRowCells *row, guint column, BrowseCellShown *shown);

/* The header of the view, scrolled sideways with @hadjustment. */
GtkWidget *browse_header_new (BrowseWindow *browse, GtkAdjustment *hadjustment);
/* Takes the window's columns and sort anew. */
void browse_header_update (BrowseHeader *header);
/* Where @column's title is, in the header's coordinates. */
gboolean browse_header_get_column_area (BrowseHeader *header, guint column, graphene_rect_t *area);

/* ------------------------------------------------------------ formatting */

/* Text of the cell at @column of @row as a cell of the view shows it: one
 * line, cut short for a very long value. */
gchar *browse_cell_text (MorvekSqliteRow *row, guint column);
/* The value whole, as it is copied: NULL as the empty string, a blob as
 * hexadecimal digits. */
gchar *browse_value_text (MorvekSqliteRow *row, guint column);
/* A double that reads back as the same double, with ".0" on whole numbers. */
gchar *browse_format_real (gdouble value);
/* @count with the locale's thousands separators. */
gchar *browse_format_count (guint64 count);
/* "1 row", "1,000 rows". */
gchar *browse_format_rows (guint64 count);
/* The rows of @rows as tab-separated values, one line each. */
gchar *browse_rows_tsv (MorvekSqliteRow **rows, guint n_rows);
/* A hexadecimal dump of @bytes, at most @limit of them. */
gchar *browse_hex_dump (GBytes *bytes, gsize limit);
/* @name quoted as an SQL identifier. */
gchar *browse_quote_identifier (const gchar *name);
/* What to tell a person whose database did not open. */
gchar *browse_open_error_message (const gchar *path, const GError *error);

/* ---------------------------------------------------------------- window */

#define BROWSE_TYPE_WINDOW (browse_window_get_type ())
G_DECLARE_FINAL_TYPE (BrowseWindow, browse_window, BROWSE, WINDOW, AdwApplicationWindow)

/* Called when the table view is given a model, and when the model's load
 * ends, successfully or not. */
typedef void (*BrowseWatchFunc) (BrowseWindow *browse, MorvekSqliteQueryModel *model, gpointer user_data);

struct _BrowseWindow {
  AdwApplicationWindow parent_instance;

  /* The file shown and its two connections: one for the rows, one for the
   * schema and the counts, so that neither waits for the other's work.
   * generation grows with each file opened, so that answers about an
   * earlier file are told apart. */
  gchar *path;
  MorvekSqliteDatabase *db;
  MorvekSqliteDatabase *meta_db;
  GCancellable *cancellable;
  guint generation;
  gchar *initial_table;
  gboolean select_on_load;
  gboolean schema_loaded;
  GError *open_error;

  /* Header bar, pages, error line and status line. */
  AdwWindowTitle *title;
  AdwSplitButton *open_button;
  GMenu *recent_menu;
  GtkStack *pages;
  AdwStatusPage *welcome;
  GtkListBox *welcome_recent;
  AdwStatusPage *failure;
  AdwToastOverlay *toasts;
  GtkLabel *error;
  GtkLabel *status;
  GtkWidget *busy;
  GtkStack *content;

  /* Sidebar. */
  GListStore *groups;
  GtkTreeListModel *tree;
  GtkSingleSelection *sidebar_selection;
  GtkListView *sidebar;
  gboolean selecting;

  /* The rows shown: of @shown (a table or a view), or of a query from the
   * SQL pane. base_sql is what sorting and filtering build on. */
  BrowseEntry *shown;
  gchar *base_sql;
  gboolean base_is_query;
  GtkSearchBar *search_bar;
  GtkSearchEntry *search_entry;
  /* The rows, a row widget each, under a header of the columns. */
  GtkListView *list;
  GtkWidget *header;
  GArray *columns;
  gint line_height;
  BrowseRows *rows;
  GtkMultiSelection *selection;
  MorvekSqliteQueryModel *model;
  /* A sorted or filtered load of the same rows, shown once its first
   * rows are in, so the view never goes blank in between. */
  MorvekSqliteQueryModel *pending;
  /* What tells of commits while the rows shown are too many for a live
   * model: they are then loaded again. */
  MorvekSqliteChangeMonitor *monitor;
  gchar **column_names;
  gint sort_column;
  GtkSortType sort_order;
  gchar *filter;
  /* The SQL of the last load, and its parameters. */
  gchar *loaded_sql;
  GVariant *loaded_params;
  gint current_row;
  gint current_column;
  gboolean widths_set;
  gint widths_for;
  guint fit_id;
  /* The row widgets made, to redraw when the current cell or the widths
   * change. */
  GPtrArray *row_widgets;
  GtkWidget *cell_menu;
  GtkWidget *table_page;

  /* Detail pane and schema page. */
  GtkRevealer *detail_revealer;
  GtkLabel *detail_title;
  GtkLabel *detail_info;
  GtkStack *detail_stack;
  GtkTextView *detail_text;
  GtkPicture *detail_picture;
  GtkListBox *detail_row;
  GtkTextView *schema_text;
  GtkListBox *schema_columns;
  GtkLabel *schema_title;
  guint schema_generation;

  /* SQL pane. */
  GtkRevealer *sql_revealer;
  GtkTextView *sql_text;

  BrowseWatchFunc shown_watch;
  BrowseWatchFunc loaded_watch;
  gpointer watch_data;
};

/* A window on the database file @path (or none: it then asks for one);
 * failures show inside it. With @select the sidebar selects @table, or
 * without it the first table, once the schema is in; else
 * browse_window_select_table() does. */
BrowseWindow *browse_window_new (GtkApplication *app, const gchar *path, const gchar *table, gboolean select);
/* Opens @path in the window in place of what it showed, as the file
 * chooser and the recent files do. */
void browse_window_open (BrowseWindow *browse, const gchar *path);
void browse_window_select_table (BrowseWindow *browse);
/* Called by the sidebar once the schema is in. */
void browse_window_schema_loaded (BrowseWindow *browse);
GtkWindow *browse_window_get_window (BrowseWindow *browse);

void browse_window_set_watch (BrowseWindow *browse,
                              BrowseWatchFunc shown,
                              BrowseWatchFunc loaded,
                              gpointer user_data);

/* The model of the rows shown, or NULL. */
MorvekSqliteQueryModel *browse_window_get_model (BrowseWindow *browse);
const gchar *browse_window_get_status (BrowseWindow *browse);
/* The error shown in the window, or NULL when none shows. */
const gchar *browse_window_get_error (BrowseWindow *browse);
/* Whether a load is on its way: a pending sort or filter, or rows still
 * coming. */
gboolean browse_window_get_busy (BrowseWindow *browse);
void browse_window_show_error (BrowseWindow *browse, const gchar *message);
void browse_window_update_status (BrowseWindow *browse);
void browse_window_toast (BrowseWindow *browse, const gchar *message);

/* Runs the SQL pane's query in the view. */
void browse_window_run_query (BrowseWindow *browse);


/* ---------------------------------------------------- sidebar (sidebar.c) */

GtkWidget *browse_sidebar_new (BrowseWindow *browse);
/* Lists the schema of browse->meta_db and counts the tables' rows. */
void browse_sidebar_load (BrowseWindow *browse);
void browse_sidebar_clear (BrowseWindow *browse);
/* The entry named @name of any kind, or NULL. */
BrowseEntry *browse_sidebar_find (BrowseWindow *browse, const gchar *name);
/* Selects @entry's row; FALSE when it has none. */
gboolean browse_sidebar_select (BrowseWindow *browse, BrowseEntry *entry);
/* The first table, else the first view, or NULL. */
BrowseEntry *browse_sidebar_first (BrowseWindow *browse);

/* ------------------------------------------------------ table (table.c) */

GtkWidget *browse_table_new (BrowseWindow *browse);
/* Shows the rows of @entry (a table or a view), unsorted and unfiltered. */
void browse_table_show_entry (BrowseWindow *browse, BrowseEntry *entry);
/* Shows the rows of @sql, a query of the SQL pane. */
void browse_table_show_query (BrowseWindow *browse, const gchar *sql);
void browse_table_clear (BrowseWindow *browse);
/* Loads the rows again with the current sort and filter. */
void browse_table_reload (BrowseWindow *browse);
void browse_table_set_filter (BrowseWindow *browse, const gchar *text);
/* Sorts by @column (or unsorts with -1). */
void browse_table_sort (BrowseWindow *browse, gint column, GtkSortType order);
/* What a click on @column's header does: sorts by it ascending, then
 * descending, then back to the table's order. */
void browse_table_header_click (BrowseWindow *browse, guint column);
/* Gives @column @width, as a drag of its header's edge does. */
void browse_table_resize_column (BrowseWindow *browse, guint column, gint width);
/* The row widget that shows @row, when one does. */
BrowseRowCells *browse_table_row_widget (BrowseWindow *browse, guint row);
/* @row's cell at @column as the view draws it; FALSE when it does not. */
gboolean browse_table_cell_shown (BrowseWindow *browse, guint row, guint column, BrowseCellShown *shown);
/* Makes @row's cell at @column the current one, selecting the row. */
void browse_table_set_current (BrowseWindow *browse, guint row, guint column);
/* The row at @position of the model shown, or NULL. */
MorvekSqliteRow *browse_table_get_row (BrowseWindow *browse, guint position);
void browse_table_copy (BrowseWindow *browse, const gchar *what);

/* ----------------------------------------------------- detail (detail.c) */

GtkWidget *browse_detail_new (BrowseWindow *browse);
void browse_detail_update (BrowseWindow *browse);
GtkWidget *browse_schema_new (BrowseWindow *browse);
void browse_schema_update (BrowseWindow *browse);
/* The text the detail pane shows, or NULL when it shows a picture. */
gchar *browse_detail_get_text (BrowseWindow *browse);

G_END_DECLS

#endif /* BROWSE_WINDOW_H */
