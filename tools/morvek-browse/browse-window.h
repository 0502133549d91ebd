/* browse-window.h: the window of morvek-browse, and what its self-test
 * reads of it. */

#ifndef BROWSE_WINDOW_H
#define BROWSE_WINDOW_H

#include <gtk/gtk.h>

#include "morvek-sqlite.h"

G_BEGIN_DECLS

typedef struct _BrowseWindow BrowseWindow;

/* Called when a table's model is made, and when its load ends,
 * successfully or not. */
typedef void (*BrowseWatchFunc) (BrowseWindow *browse, MorvekSqliteQueryModel *model, gpointer user_data);

/* A window on the database file @path; failures show inside it. With
 * @select the sidebar selects @table, or without it the first table, once
 * the list of tables is in; else browse_window_select_table() does. */
BrowseWindow *browse_window_new (const gchar *path, const gchar *table, gboolean select);
void browse_window_select_table (BrowseWindow *browse);
GtkWindow *browse_window_get_window (BrowseWindow *browse);

void browse_window_set_watch (BrowseWindow *browse,
                              BrowseWatchFunc shown,
                              BrowseWatchFunc loaded,
                              gpointer user_data);

/* The model of the table shown, or NULL. */
MorvekSqliteQueryModel *browse_window_get_model (BrowseWindow *browse);
GtkColumnView *browse_window_get_column_view (BrowseWindow *browse);
const gchar *browse_window_get_status (BrowseWindow *browse);
/* The error shown in the window, or NULL when none shows. */
const gchar *browse_window_get_error (BrowseWindow *browse);

/* Text of the cell at @column of @row, as the window shows it. */
gchar *browse_cell_text (MorvekSqliteRow *row, guint column);
/* The column and the list item of a cell's label, or FALSE for any other
 * widget. */
gboolean browse_cell_lookup (GtkWidget *widget, gint *column, GtkListItem **item);

G_END_DECLS

#endif /* BROWSE_WINDOW_H */
