/* errors.c: SQLite's failures as GErrors, matched by their result codes.
 * Build with: cc errors.c $(pkg-config --cflags --libs morvek-sqlite-1.0) */

#include <morvek-sqlite.h>

#include <stdio.h>
#include <stdlib.h>

/* sample-begin: match */
static void
insert_fruit (MorvekSqliteDatabase *db, const gchar *name, gdouble price)
{
  g_autoptr (GError) error = NULL;

  /* The floating parameter set is consumed by the call. */
  morvek_sqlite_database_execute (db, "INSERT INTO fruit VALUES (?, ?)", g_variant_new ("(sd)", name, price), &error);
  if (error == NULL)
    return;

  if (g_error_matches (error, MORVEK_SQLITE_SQLITE_ERROR, MORVEK_SQLITE_RESULT_CODE_CONSTRAINT_UNIQUE))
    printf ("%s is there already\n", name);
  /* Every constraint's code has SQLITE_CONSTRAINT as its primary code. */
  else if (error->domain == MORVEK_SQLITE_SQLITE_ERROR
           && morvek_sqlite_result_code_get_primary (error->code) == MORVEK_SQLITE_RESULT_CODE_CONSTRAINT)
    printf ("%s refused: %s\n", name, error->message);
  else
    g_error ("%s", error->message);
  printf ("  %s (%d)\n", morvek_sqlite_result_code_get_name (error->code), error->code);
}
/* sample-end: match */

int
main (void)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (MorvekSqliteDatabase) db =
    morvek_sqlite_database_open (":memory:", MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);
  g_assert_no_error (error);
  morvek_sqlite_database_exec (db, "CREATE TABLE fruit (name TEXT UNIQUE, price REAL CHECK (price >= 0))", &error);
  g_assert_no_error (error);

  insert_fruit (db, "apple", 0.5);
  insert_fruit (db, "apple", 0.75);
  insert_fruit (db, "pear", -1.0);

  /* sample-begin: parameters */
  const gchar *const letters[] = { "a", "b", NULL };
  GVariantBuilder by_name;
  g_variant_builder_init (&by_name, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add (&by_name, "{sv}", ":colour", g_variant_new_string ("green"));
  GVariant *parameter_sets[] = {
    g_variant_new ("(s^as)", "fig", letters),
    g_variant_builder_end (&by_name),
  };
  for (gsize i = 0; i < G_N_ELEMENTS (parameter_sets); i++)
    {
      morvek_sqlite_database_execute (db, "INSERT INTO fruit VALUES (:name, :price)", parameter_sets[i], &error);
      printf ("%s: %s\n", morvek_sqlite_result_code_get_name (error->code), error->message);
      g_clear_error (&error);
    }
  /* sample-end: parameters */

  morvek_sqlite_database_close (db);
  return EXIT_SUCCESS;
}
