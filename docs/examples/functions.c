/* functions.c: an SQL function written in C, and the native collations.
 * Build with: cc functions.c $(pkg-config --cflags --libs morvek-sqlite-1.0) */

#include <morvek-sqlite.h>

#include <stdio.h>

/* sample-begin: function */
/* discount(price, rate): the price less the rate, which must be in [0, 1]. */
static void
discount (const GValue *args, guint n_args, GValue *result, gpointer user_data, GError **error)
{
  (void) n_args; /* registered with two */
  (void) user_data;
  gdouble price = g_value_get_double (&args[0]);
  gdouble rate = g_value_get_double (&args[1]);

  if (rate < 0 || rate > 1)
    {
      /* An error of the library's domain fails the statement with its
       * code and message; any other fails it with SQLITE_ERROR. */
      g_set_error_literal (error, MORVEK_SQLITE_SQLITE_ERROR, MORVEK_SQLITE_RESULT_CODE_CONSTRAINT,
                           "the rate must be between 0 and 1");
      return;
    }
  g_value_init (result, G_TYPE_DOUBLE);
  g_value_set_double (result, price * (1 - rate));
}
/* sample-end: function */

int
main (void)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (MorvekSqliteDatabase) db
    = morvek_sqlite_database_open (":memory:", MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);
  g_assert_no_error (error);

  /* sample-begin: native */
  morvek_sqlite_database_add_native_functions (db, &error);
  morvek_sqlite_database_exec (db,
                               "CREATE TABLE file (name TEXT);"
                               "CREATE INDEX file_by_name ON file (name COLLATE NATURAL_ORDER);"
                               "INSERT INTO file VALUES ('file10'), ('file2'), ('File1')",
                               &error);
  g_autoptr (MorvekSqliteRow) names = morvek_sqlite_database_query_row (
    db, "SELECT group_concat (name, ' ') FROM (SELECT name FROM file ORDER BY name COLLATE NATURAL_ORDER)", NULL,
    &error);
  g_assert_no_error (error);
  printf ("%s\n", morvek_sqlite_row_get_text (names, 0, NULL));
  /* sample-end: native */

  /* sample-begin: register */
  /* Safe on any thread: a statement on the connection's worker (an async
   * query, a list model) calls it there. */
  morvek_sqlite_database_create_function (db, "discount", 2,
                                          MORVEK_SQLITE_FUNCTION_FLAGS_DETERMINISTIC
                                            | MORVEK_SQLITE_FUNCTION_FLAGS_ANY_THREAD,
                                          discount, NULL, NULL, &error);
  g_autoptr (MorvekSqliteRow) row = morvek_sqlite_database_query_row (db, "SELECT discount (25.0, 0.5)", NULL, &error);
  printf ("%g\n", morvek_sqlite_row_get_double (row, 0, NULL));

  g_clear_error (&error);
  MorvekSqliteRow *refused = morvek_sqlite_database_query_row (db, "SELECT discount (25.0, 2.0)", NULL, &error);
  g_assert (refused == NULL);
  printf ("%s (%d): %s\n", morvek_sqlite_result_code_get_name (error->code), error->code, error->message);
  /* sample-end: register */
  return 0;
}
