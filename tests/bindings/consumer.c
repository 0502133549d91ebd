/* consumer.c: a program outside the project, built against an installed
 * copy with nothing but the flags of pkg-config's morvek-sqlite-1.0. */

#include <morvek-sqlite.h>

#include <stdio.h>
#include <stdlib.h>

/* Takes one in-memory table through three ways of running SQL: prepared statements, the one-call
   execute and query, and a stepping loop. The checks are folded into ok, which becomes the exit
   status, while the printed lines show what each call gave. One error variable serves every call,
   so each expected failure is cleared before the next call can use it. Both rejected duplicates
   leave the table alone, so it ends with two names. */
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
  /* The code is compared with the extended value, so a plain SQLITE_CONSTRAINT would not pass. */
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

  /* The one-call queries, a parameter set and a code matched by its name. */
  gint64 changes = morvek_sqlite_database_execute (db, "INSERT INTO t VALUES (?)", g_variant_new_parsed ("('grüße',)"), &error);
  ok = ok && changes == 1 && error == NULL;
  morvek_sqlite_database_execute (db, "INSERT INTO t VALUES (:name)", g_variant_new_parsed ("{'name': <'apple'>}"), &error);
  ok = ok && g_error_matches (error, MORVEK_SQLITE_SQLITE_ERROR, MORVEK_SQLITE_RESULT_CODE_CONSTRAINT_UNIQUE);
  printf ("named duplicate: %s\n", error != NULL ? morvek_sqlite_result_code_get_name (error->code) : "no error");
  g_clear_error (&error);
  MorvekSqliteRowBatch *all = morvek_sqlite_database_query (db, "SELECT name FROM t ORDER BY name", NULL, &error);
  guint n_rows = 0;
  const gchar *const *names = all != NULL ? morvek_sqlite_row_batch_get_text_column (all, 0, &n_rows, &error) : NULL;
  /* If the query failed, n_rows is still 0 and names[1] is never read. The bytes of 'grüße' sort
     after those of 'apple', so it is at index 1. */
  ok = ok && n_rows == 2 && g_strcmp0 (names[1], "grüße") == 0;
  printf ("rows: %u\n", n_rows);
  g_clear_object (&all);

  MorvekSqliteStatement *each = morvek_sqlite_database_prepare (db, "SELECT json(name) FROM t ORDER BY name", &error);
  int seen = 0;
  while (morvek_sqlite_statement_next (each, &error))
    seen++;
  /* The loop ends on a failure as well as after the last row, so only error tells the two apart.
     Plain names are not valid JSON, so json() fails before a row is seen. */
  ok = ok && seen == 0 && error != NULL && error->code == MORVEK_SQLITE_RESULT_CODE_ERROR;
  printf ("next over a failing query: %d rows, %s\n", seen, error != NULL ? error->message : "no error");
  g_clear_error (&error);
  g_object_unref (each);

  g_object_unref (query);
  g_object_unref (insert);
  morvek_sqlite_database_close (db);
  g_object_unref (db);
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
