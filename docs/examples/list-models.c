/* list-models.c: the rows of a query as a GListModel, loaded on the
 * connection's worker while the main loop runs. */

#include <morvek-sqlite.h>
#include <stdio.h>

/* Runs a filtered query through a list model and prints the matching rows once loading has ended.
   Both handlers are connected before the main loop starts: one reports rows as they arrive, the
   other quits the loop when loading is over, which lets main() go on. Only then are the model's
   error and items read. */
static void
on_items_changed (GListModel *model, guint position, guint removed, guint added, gpointer user_data)
{
  (void) model;
  (void) removed;
  (void) user_data;
  /* The range is inclusive: two rows added at position 0 print as "rows 0 to 1". */
  printf ("rows %u to %u arrived\n", position, position + added - 1);
}

/* The notification does not say what the new value is, so the property is read back; while it is
   still TRUE the loop keeps running. */
static void
on_loading (MorvekSqliteQueryModel *model, GParamSpec *pspec, GMainLoop *loop)
{
  (void) pspec;
  if (!morvek_sqlite_query_model_get_loading (model))
    g_main_loop_quit (loop);
}

int
main (void)
{
  GError *error = NULL;
  MorvekSqliteDatabase *db = morvek_sqlite_database_open (":memory:", MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE,
                                                          FALSE, &error);
  if (db == NULL)
    {
      fprintf (stderr, "%s\n", error->message);
      return 1;
    }
  morvek_sqlite_database_exec (db,
                               "CREATE TABLE fruit (name TEXT, price REAL);"
                               "INSERT INTO fruit VALUES ('apple', 0.5), ('cherry', 3.75), ('pear', 0.75)",
                               NULL);

  /* sample-begin: model */
  GMainLoop *loop = g_main_loop_new (NULL, FALSE);
  /* The limit of 2.0 lets apple (0.5) and pear (0.75) through and leaves out cherry (3.75). */
  MorvekSqliteQueryModel *model
    = morvek_sqlite_query_model_new (db, "SELECT name, price FROM fruit WHERE price < ?", g_variant_new ("(d)", 2.0));
  g_signal_connect (model, "items-changed", G_CALLBACK (on_items_changed), NULL);
  g_signal_connect (model, "notify::loading", G_CALLBACK (on_loading), loop);
  g_main_loop_run (loop);

  const GError *failure = morvek_sqlite_query_model_get_error (model);
  if (failure != NULL)
    printf ("the query failed: %s\n", failure->message);

  guint n_rows = g_list_model_get_n_items (G_LIST_MODEL (model));
  for (guint i = 0; i < n_rows; i++)
    {
      MorvekSqliteRow *row = g_list_model_get_item (G_LIST_MODEL (model), i);
      printf ("%s costs %.2f\n", morvek_sqlite_row_get_text (row, 0, NULL), morvek_sqlite_row_get_double (row, 1, NULL));
      /* g_list_model_get_item() hands over a reference, so each pass must drop its own. */
      g_object_unref (row);
    }
  /* sample-end: model */

  g_object_unref (model);
  g_main_loop_unref (loop);
  g_object_unref (db);
  return 0;
}
