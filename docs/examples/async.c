/* async.c: the async calls from C, with callbacks on a GMainLoop.
 * Build with: cc async.c $(pkg-config --cflags --libs morvek-sqlite-1.0) */

#include <morvek-sqlite.h>

#include <glib/gstdio.h>
#include <stdio.h>
#include <stdlib.h>

/* Opens a notes database, queues a migration, two inserts, a select, a count that never ends and a
   close, and prints in callbacks what came of them. main starts the open and runs the loop;
   on_open queues all the rest at once and returns without waiting for it. The cancellable made in
   main travels to on_open as user data and is attached to the count alone. on_closed quits the
   loop, and main then deletes the files. */
#define ENDLESS_COUNT "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"

static GMainLoop *loop;

/* sample-begin: callbacks */
static void
on_migrated (GObject *source, GAsyncResult *result, G_GNUC_UNUSED gpointer user_data)
{
  g_autoptr (GError) error = NULL;
  /* A negative version means failure; g_error aborts the program, so the code after it needs no
     else. */
  gint version = morvek_sqlite_database_migrate_finish (MORVEK_SQLITE_DATABASE (source), result, &error);
  if (version < 0)
    g_error ("%s", error->message);
  printf ("opened at version %d\n", version);
}

static void
on_added (GObject *source, GAsyncResult *result, G_GNUC_UNUSED gpointer user_data)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (MorvekSqliteRowBatch) rows =
    morvek_sqlite_database_query_finish (MORVEK_SQLITE_DATABASE (source), result, &error);
  if (rows == NULL)
    g_error ("%s", error->message);

  guint n_rows;
  /* The INSERT has a RETURNING clause and adds one row, so a successful batch has an element 0 to
     read. */
  const gint64 *ids = morvek_sqlite_row_batch_get_int64_column (rows, 0, &n_rows, NULL);
  printf ("added note %" G_GINT64_FORMAT "\n", ids[0]);
}

static void
on_bodies (GObject *source, GAsyncResult *result, G_GNUC_UNUSED gpointer user_data)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (MorvekSqliteRowBatch) rows =
    morvek_sqlite_database_query_finish (MORVEK_SQLITE_DATABASE (source), result, &error);
  if (rows == NULL)
    g_error ("%s", error->message);

  guint n_rows;
  const gchar *const *bodies = morvek_sqlite_row_batch_get_text_column (rows, 0, &n_rows, NULL);
  g_autoptr (GString) list = g_string_new ("notes:");
  /* The comma goes before every body except the first, giving "notes: buy apples, call home". */
  for (guint i = 0; i < n_rows; i++)
    g_string_append_printf (list, "%s %s", i > 0 ? "," : "", bodies[i]);
  printf ("%s\n", list->str);
}

static void
on_count (GObject *source, GAsyncResult *result, G_GNUC_UNUSED gpointer user_data)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (MorvekSqliteRowBatch) rows =
    morvek_sqlite_database_query_finish (MORVEK_SQLITE_DATABASE (source), result, &error);
  /* Being cancelled is the expected end here, so it is printed rather than treated as fatal. */
  if (rows == NULL && g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    printf ("the endless count was cancelled\n");
}

static void
on_closed (GObject *source, GAsyncResult *result, G_GNUC_UNUSED gpointer user_data)
{
  if (morvek_sqlite_database_close_finish (MORVEK_SQLITE_DATABASE (source), result, NULL))
    printf ("closed\n");
  /* Outside the condition, so that a failed close also ends the loop and main can finish. */
  g_main_loop_quit (loop);
}

static void
on_open (G_GNUC_UNUSED GObject *source, GAsyncResult *result, gpointer user_data)
{
  /* Borrowed from main, which keeps its reference until the loop has ended, so the timer below can
     still use it. */
  GCancellable *slow = user_data;
  g_autoptr (GError) error = NULL;
  g_autoptr (MorvekSqliteDatabase) db = morvek_sqlite_database_open_finish (result, &error);
  if (db == NULL)
    g_error ("%s", error->message);

  /* The jobs of one connection run in the order they were queued, and
   * each job holds a reference on the connection until its callback. */
  const gchar *const steps[] = { "CREATE TABLE note (id INTEGER PRIMARY KEY, body TEXT NOT NULL)", NULL };
  morvek_sqlite_database_migrate_async (db, steps, NULL, on_migrated, NULL);
  const gchar *const bodies[] = { "buy apples", "call home" };
  /* Each pass passes a one-element tuple, whose string fills the single ? of the statement. */
  for (gsize i = 0; i < G_N_ELEMENTS (bodies); i++)
    morvek_sqlite_database_query_async (db, "INSERT INTO note (body) VALUES (?) RETURNING id",
                                        g_variant_new ("(s)", bodies[i]), NULL, on_added, NULL);
  morvek_sqlite_database_query_async (db, "SELECT body FROM note ORDER BY id", NULL, NULL, on_bodies, NULL);
  /* A cancel from the main loop stops this one inside SQLite. */
  morvek_sqlite_database_query_async (db, ENDLESS_COUNT, NULL, slow, on_count, NULL);
  /* The close is queued behind the endless count and cannot start before the count stops. Without
     this timer on_closed would never run and the loop would never quit. */
  g_timeout_add_once (100, (GSourceOnceFunc) g_cancellable_cancel, slow);
  morvek_sqlite_database_close_async (db, NULL, on_closed, NULL);
}
/* sample-end: callbacks */

int
main (void)
{
  g_autofree gchar *dir = g_dir_make_tmp ("async-XXXXXX", NULL);
  g_autofree gchar *path = g_build_filename (dir, "notes.db", NULL);
  g_autoptr (GCancellable) slow = g_cancellable_new ();

  loop = g_main_loop_new (NULL, FALSE);
  morvek_sqlite_database_open_async (path, MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, NULL, on_open, slow);
  g_main_loop_run (loop);
  g_main_loop_unref (loop);

  /* The directory must be empty before g_rmdir can remove it, so the file goes first. */
  g_remove (path);
  g_rmdir (dir);
  return EXIT_SUCCESS;
}
