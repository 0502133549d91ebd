/* consumer.c: a program of a parent project that builds the library as a
 * meson subproject. */

#include <morvek-sqlite.h>

#include <stdio.h>
#include <stdlib.h>

/* Opens an in-memory database, reads one constant text through a prepared statement and succeeds
   only if the same text comes back. The g_auto variables release what they hold on every return,
   the early failures included. */
int
main (void)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (MorvekSqliteDatabase) db =
    morvek_sqlite_database_open (":memory:", MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);
  if (db == NULL)
    {
      fprintf (stderr, "open: %s\n", error->message);
      return EXIT_FAILURE;
    }

  g_autoptr (MorvekSqliteStatement) query = morvek_sqlite_database_prepare (db, "SELECT 'from the subproject'", &error);
  /* A step may give no row without setting an error, hence the fallback text in the message. */
  if (query == NULL || morvek_sqlite_statement_step (query, &error) != MORVEK_SQLITE_STEP_RESULT_ROW || error != NULL)
    {
      fprintf (stderr, "query: %s\n", error != NULL ? error->message : "no row");
      return EXIT_FAILURE;
    }
  g_autofree gchar *text = morvek_sqlite_statement_column_text (query, 0, &error);
  printf ("%s\n", text);
  morvek_sqlite_database_close (db);
  return g_strcmp0 (text, "from the subproject") == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
