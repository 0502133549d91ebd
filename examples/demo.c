/* demo.c: a tour of the library on an in-memory database. */

#include <stdio.h>
#include <stdlib.h>

#include "morvek-sqlite.h"

/* Runs four steps in turn over one connection: a script creates and fills a table, a prepared
   statement adds a row, a query prints the rows, and a duplicate name is tried. Each step returns
   TRUE on success and otherwise prints its own error, so main can chain them with && and stop at
   the first failure. The order matters, since the later steps need the table, and the last needs
   the 'apple' row inserted here. */
static const char *const schema =
  "CREATE TABLE fruit (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, price REAL, photo BLOB);"
  "INSERT INTO fruit (name, price) VALUES ('apple', 0.5), ('banana', 0.25);";

/* Takes ownership of the error, which must not be NULL, and always returns FALSE so that a step
   can report and leave in one return. */
static gboolean
fail (GError *error)
{
  fprintf (stderr, "error %d: %s\n", error->code, error->message);
  g_error_free (error);
  return FALSE;
}

static gboolean
run_schema (MorvekSqliteDatabase *db)
{
  GError *error = NULL;

  morvek_sqlite_database_exec (db, schema, &error);
  if (error != NULL)
    return fail (error);
  /* The script's INSERT holds two rows, so this prints 2; CREATE TABLE adds nothing to SQLite's
     change count. */
  printf ("ran the schema script: %" G_GINT64_FORMAT " rows inserted by its last statement\n",
          morvek_sqlite_database_get_changes (db));
  return TRUE;
}

static gboolean
insert_cherry (MorvekSqliteDatabase *db)
{
  GError *error = NULL;
  /* As the first parameter, :name is given number 1, so it does not clash with ?2 and ?3. */
  MorvekSqliteStatement *insert =
    morvek_sqlite_database_prepare (db, "INSERT INTO fruit (name, price, photo) VALUES (:name, ?2, ?3)", &error);
  if (insert == NULL)
    return fail (error);

  /* Parameters by name or by number; a named one has a number too. */
  static const guint8 photo[] = { 0xca, 0xfe };
  /* The GBytes points at the array without copying it, which is why the array is static. */
  GBytes *bytes = g_bytes_new_static (photo, sizeof photo);
  gint name = morvek_sqlite_statement_bind_parameter_index (insert, ":name", &error);
  if (error == NULL)
    morvek_sqlite_statement_bind_text (insert, name, "cherry", &error);
  if (error == NULL)
    morvek_sqlite_statement_bind_double (insert, 2, 3.75, &error);
  if (error == NULL)
    morvek_sqlite_statement_bind_blob (insert, 3, bytes, &error);
  if (error == NULL)
    morvek_sqlite_statement_step (insert, &error);
  /* Reached whether or not a call above failed, so both references are dropped before the error is
     examined. */
  g_bytes_unref (bytes);
  g_object_unref (insert);
  if (error != NULL)
    return fail (error);

  printf ("inserted cherry as row %" G_GINT64_FORMAT "\n", morvek_sqlite_database_get_last_insert_rowid (db));
  return TRUE;
}

static gboolean
print_fruit (MorvekSqliteDatabase *db)
{
  GError *error = NULL;
  MorvekSqliteStatement *query =
    morvek_sqlite_database_prepare (db, "SELECT id, name, price, photo FROM fruit ORDER BY id", &error);
  if (query == NULL)
    return fail (error);

  printf ("%-4s %-8s %-6s %s\n", "id", "name", "price", "photo");
  while (morvek_sqlite_statement_step (query, &error) == MORVEK_SQLITE_STEP_RESULT_ROW && error == NULL)
    {
      gchar *name = morvek_sqlite_statement_column_text (query, 1, NULL);
      GBytes *photo = morvek_sqlite_statement_column_blob (query, 3, NULL);

      printf ("%-4" G_GINT64_FORMAT " %-8s %-6.2f %" G_GSIZE_FORMAT " bytes\n",
              morvek_sqlite_statement_column_int64 (query, 0, NULL), name,
              morvek_sqlite_statement_column_double (query, 2, NULL), g_bytes_get_size (photo));
      g_bytes_unref (photo);
      g_free (name);
    }
  g_object_unref (query);
  /* The loop ends both after the last row and on a failed step; only the error tells them apart. */
  return error == NULL ? TRUE : fail (error);
}

static gboolean
show_duplicate_refused (MorvekSqliteDatabase *db)
{
  GError *error = NULL;

  morvek_sqlite_database_exec (db, "INSERT INTO fruit (name) VALUES ('apple')", &error);
  /* Here success is the failure: price and photo may be NULL, so only the UNIQUE name can refuse
     this row. */
  if (error == NULL)
    {
      fprintf (stderr, "a second apple was accepted\n");
      return FALSE;
    }
  printf ("a second apple is refused: error %d: %s\n", error->code, error->message);
  g_error_free (error);
  return TRUE;
}

int
main (int argc, char **argv)
{
  GError *error = NULL;
  GOptionContext *options = g_option_context_new (NULL);
  g_option_context_set_summary (options, "Shows the library on a small in-memory table of fruit.");
  gboolean parsed = g_option_context_parse (options, &argc, &argv, &error);
  g_option_context_free (options);
  /* Parsing removes the options it recognises, so an argc above 1 means a leftover argument. In
     that case error is still NULL, hence the choice of message. */
  if (!parsed || argc > 1)
    {
      fprintf (stderr, "morvek-demo: %s\n", parsed ? "takes no arguments" : error->message);
      g_clear_error (&error);
      return 2;
    }

  MorvekSqliteDatabase *db =
    morvek_sqlite_database_open (":memory:", MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);
  if (db == NULL)
    {
      fail (error);
      return EXIT_FAILURE;
    }
  printf ("opened an in-memory database\n");

  gboolean ok = run_schema (db) && insert_cherry (db) && print_fruit (db) && show_duplicate_refused (db);

  morvek_sqlite_database_close (db);
  g_object_unref (db);
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
