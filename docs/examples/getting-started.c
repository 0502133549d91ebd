/* getting-started.c: open a database, fill a table with bound values,
 * meet a constraint violation as an error, read the rows back.
 * Build with: cc getting-started.c $(pkg-config --cflags --libs morvek-sqlite-1.0) */

#include <morvek-sqlite.h>

#include <stdio.h>
#include <stdlib.h>

static gboolean
insert_fruit (MorvekSqliteStatement *insert, const gchar *name, gdouble price, GError **error)
{
  morvek_sqlite_statement_reset (insert, NULL);
  morvek_sqlite_statement_bind_text (insert, 1, name, error);
  if (*error == NULL)
    morvek_sqlite_statement_bind_double (insert, 2, price, error);
  if (*error == NULL)
    morvek_sqlite_statement_step (insert, error);
  return *error == NULL;
}

int
main (void)
{
  /* sample-begin: open */
  g_autoptr (GError) error = NULL;
  g_autoptr (MorvekSqliteDatabase) db =
    morvek_sqlite_database_open (":memory:", MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);
  if (db == NULL)
    {
      fprintf (stderr, "error %d: %s\n", error->code, error->message);
      return EXIT_FAILURE;
    }
  morvek_sqlite_database_exec (db, "CREATE TABLE fruit (name TEXT UNIQUE, price REAL)", &error);
  g_assert_no_error (error);
  /* sample-end: open */

  g_autoptr (MorvekSqliteStatement) insert =
    morvek_sqlite_database_prepare (db, "INSERT INTO fruit VALUES (?1, ?2)", &error);
  g_assert_no_error (error);
  insert_fruit (insert, "apple", 0.5, &error);
  insert_fruit (insert, "cherry", 3.75, &error);
  g_assert_no_error (error);

  /* sample-begin: unique */
  if (!insert_fruit (insert, "apple", 0.75, &error))
    {
      /* The code is SQLite's extended result code. */
      if (g_error_matches (error, MORVEK_SQLITE_SQLITE_ERROR, SQLITE_CONSTRAINT_UNIQUE))
        printf ("apple is there already: %s\n", error->message);
      g_clear_error (&error);
    }
  /* sample-end: unique */

  /* sample-begin: query */
  g_autoptr (MorvekSqliteStatement) query =
    morvek_sqlite_database_prepare (db, "SELECT name, price FROM fruit ORDER BY price", &error);
  g_assert_no_error (error);
  /* A failed step also returns 0, MORVEK_SQLITE_STEP_RESULT_ROW: test the
   * error too. */
  while (morvek_sqlite_statement_step (query, &error) == MORVEK_SQLITE_STEP_RESULT_ROW && error == NULL)
    {
      g_autofree gchar *name = morvek_sqlite_statement_column_text (query, 0, NULL);
      printf ("%s costs %.2f\n", name, morvek_sqlite_statement_column_double (query, 1, NULL));
    }
  /* sample-end: query */
  if (error != NULL)
    {
      fprintf (stderr, "error %d: %s\n", error->code, error->message);
      return EXIT_FAILURE;
    }

  morvek_sqlite_database_close (db);
  return EXIT_SUCCESS;
}
