/* transactions.c: a migrated schema, a transaction with a nested level
 * that fails, and the DEFERRED trap met by two connections on one WAL file.
 * Build with: cc transactions.c $(pkg-config --cflags --libs morvek-sqlite-1.0) */

#include <morvek-sqlite.h>

#include <glib/gstdio.h>
#include <stdio.h>
#include <stdlib.h>

static gint64
apples (MorvekSqliteDatabase *db)
{
  g_autoptr (MorvekSqliteStatement) query =
    morvek_sqlite_database_prepare (db, "SELECT stock FROM fruit WHERE name = 'apple'", NULL);
  morvek_sqlite_statement_step (query, NULL);
  return morvek_sqlite_statement_column_int64 (query, 0, NULL);
}

/* sample-begin: transaction */
static gboolean
take_apple (MorvekSqliteDatabase *db, G_GNUC_UNUSED gpointer user_data, GError **error)
{
  morvek_sqlite_database_exec (db, "UPDATE fruit SET stock = stock - 1 WHERE name = 'apple'", error);
  return *error == NULL;
}

static gboolean
add_apple (MorvekSqliteDatabase *db, G_GNUC_UNUSED gpointer user_data, GError **error)
{
  morvek_sqlite_database_exec (db, "INSERT INTO fruit VALUES ('apple', 1)", error);
  return *error == NULL;
}

static gboolean
take_apple_and_add_one (MorvekSqliteDatabase *db, gpointer user_data, GError **error)
{
  g_autoptr (GError) nested_error = NULL;

  if (!take_apple (db, user_data, error))
    return FALSE; /* roll back */
  /* Inside an open transaction this is a savepoint: its failure undoes
   * only its own changes. */
  if (!morvek_sqlite_database_transaction (db, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, add_apple, NULL,
                                           &nested_error))
    printf ("nested level rolled back: %s\n", nested_error->message);
  return TRUE; /* commit */
}
/* sample-end: transaction */

int
main (void)
{
  g_autoptr (GError) error = NULL;
  g_autofree gchar *dir = g_dir_make_tmp ("transactions-XXXXXX", NULL);
  g_autofree gchar *path = g_build_filename (dir, "shop.db", NULL);

  /* sample-begin: migrate */
  const char *const steps[] = {
    "CREATE TABLE fruit (name TEXT UNIQUE, stock INTEGER)",
    "INSERT INTO fruit VALUES ('apple', 5)",
    NULL,
  };
  g_autoptr (MorvekSqliteDatabase) db =
    morvek_sqlite_database_open (path, MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);
  g_assert_no_error (error);
  morvek_sqlite_database_exec (db, "PRAGMA journal_mode = WAL", &error);
  morvek_sqlite_database_set_busy_timeout (db, 5000, &error);
  gint version = morvek_sqlite_database_migrate (db, steps, &error);
  g_assert_no_error (error);
  printf ("migrated to version %d\n", version);
  /* sample-end: migrate */

  morvek_sqlite_database_transaction (db, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, take_apple_and_add_one, NULL,
                                      &error);
  g_assert_no_error (error);
  printf ("apples: %" G_GINT64_FORMAT "\n", apples (db));

  g_autoptr (MorvekSqliteDatabase) other =
    morvek_sqlite_database_open (path, MORVEK_SQLITE_OPEN_MODE_READWRITE, FALSE, &error);
  g_assert_no_error (error);

  /* sample-begin: trap */
  /* A DEFERRED transaction reads first... */
  morvek_sqlite_database_begin (db, MORVEK_SQLITE_TRANSACTION_MODE_DEFERRED, &error);
  printf ("deferred reader sees %" G_GINT64_FORMAT " apples\n", apples (db));
  /* ...another connection commits meanwhile... */
  morvek_sqlite_database_exec (other, "UPDATE fruit SET stock = stock + 5", &error);
  g_assert_no_error (error);
  /* ...and its write fails at once, whatever the busy timeout. */
  if (!take_apple (db, NULL, &error))
    {
      printf ("deferred writer: %d %s\n", error->code, error->message);
      g_clear_error (&error);
      morvek_sqlite_database_rollback (db, NULL);
    }

  /* IMMEDIATE takes the write lock before it reads: it waits its turn
   * and never gets 517. */
  if (morvek_sqlite_database_transaction (db, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, take_apple, NULL, &error))
    printf ("immediate writer: committed\n");
  /* sample-end: trap */
  g_assert_no_error (error);
  printf ("apples: %" G_GINT64_FORMAT "\n", apples (db));

  morvek_sqlite_database_close (other);
  morvek_sqlite_database_close (db);
  g_remove (path);
  g_rmdir (dir);
  return EXIT_SUCCESS;
}
