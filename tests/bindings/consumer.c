/* consumer.c: a program outside the project, built against an installed
 * copy with nothing but the flags of pkg-config's morvek-sqlite-1.0. */

#include <morvek-sqlite.h>

#include <stdio.h>
#include <stdlib.h>

int
main (void)
{
  GError *error = NULL;
  MorvekSqliteDatabase *db =
    morvek_sqlite_database_open (":memory:", MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);
  if (db == NULL)
    {
      fprintf (stderr, "open: %s\n", error->message);
      return EXIT_FAILURE;
    }

  morvek_sqlite_database_exec (db, "CREATE TABLE t (name TEXT UNIQUE); INSERT INTO t VALUES ('apple')", &error);
  MorvekSqliteStatement *insert = morvek_sqlite_database_prepare (db, "INSERT INTO t VALUES (?1)", &error);
  morvek_sqlite_statement_bind_text (insert, 1, "apple", &error);
  morvek_sqlite_statement_step (insert, &error);
  gboolean ok = error != NULL && error->code == SQLITE_CONSTRAINT_UNIQUE;
  printf ("duplicate insert: %d %s\n", error != NULL ? error->code : 0, error != NULL ? error->message : "no error");
  g_clear_error (&error);

  MorvekSqliteStatement *query = morvek_sqlite_database_prepare (db, "SELECT name, length(name) FROM t", &error);
  ok = ok && morvek_sqlite_statement_step (query, &error) == MORVEK_SQLITE_STEP_RESULT_ROW && error == NULL;
  gchar *name = morvek_sqlite_statement_column_text (query, 0, &error);
  gint64 length = morvek_sqlite_statement_column_int64 (query, 1, &error);
  ok = ok && error == NULL && g_strcmp0 (name, "apple") == 0 && length == 5;
  printf ("row: %s %" G_GINT64_FORMAT "\n", name, length);

  g_free (name);
  g_object_unref (query);
  g_object_unref (insert);
  morvek_sqlite_database_close (db);
  g_object_unref (db);
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
