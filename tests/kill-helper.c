/* kill-helper.c: the program test-killed kills. It migrates a database to
 * version 1 (a table of 100 rows), then stops in the middle of a large
 * write, inside a transaction or inside migration step 1, prints "holding"
 * and waits to be killed.
 *
 *   kill-helper PATH delete|wal transaction|migrate
 */

#include "morvek-sqlite.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define INSERT_ROWS(n) \
  "WITH RECURSIVE i (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM i WHERE n < " #n ") " \
  "INSERT INTO t SELECT n, randomblob (500) FROM i;"

static const char *const first_step[] = {
  "CREATE TABLE t (n INTEGER, pad BLOB);" INSERT_ROWS (100),
  NULL,
};

/* The second step writes far more than the page cache holds, so that
 * changed pages reach the files before the step is killed. */
static const char *const both_steps[] = {
  "CREATE TABLE t (n INTEGER, pad BLOB);" INSERT_ROWS (100),
  INSERT_ROWS (5000) "SELECT hold ();",
  NULL,
};

static void
hold (sqlite3_context *context, int argc, sqlite3_value **argv)
{
  (void) context;
  (void) argc;
  (void) argv;
  puts ("holding");
  fflush (stdout);
  for (;;)
    pause ();
}

static int
register_hold (sqlite3 *db, char **message, const sqlite3_api_routines *api)
{
  (void) message;
  (void) api;
  return sqlite3_create_function (db, "hold", 0, SQLITE_UTF8, NULL, hold, NULL, NULL);
}

static gboolean
insert_more (MorvekSqliteDatabase *db, gpointer user_data, GError **error)
{
  (void) user_data;
  morvek_sqlite_database_exec (db, INSERT_ROWS (2500), error);
  return *error == NULL;
}

/* A nested transaction commits its savepoint, then the outer one is cut
 * off in the middle. */
static gboolean
insert_and_hold (MorvekSqliteDatabase *db, gpointer user_data, GError **error)
{
  (void) user_data;
  if (!morvek_sqlite_database_transaction (db, MORVEK_SQLITE_TRANSACTION_MODE_DEFERRED, insert_more, NULL, error))
    return FALSE;
  morvek_sqlite_database_exec (db, INSERT_ROWS (2500) "SELECT hold ();", error);
  return *error == NULL;
}

int
main (int argc, char **argv)
{
  GError *error = NULL;

  if (argc != 4)
    {
      fprintf (stderr, "usage: kill-helper PATH delete|wal transaction|migrate\n");
      return 2;
    }

  sqlite3_auto_extension ((void (*) (void)) register_hold);
  MorvekSqliteDatabase *db =
    morvek_sqlite_database_open (argv[1], MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);
  gchar *setup = g_strdup_printf ("PRAGMA journal_mode = %s; PRAGMA cache_size = 20", argv[2]);
  if (db != NULL)
    morvek_sqlite_database_exec (db, setup, &error);
  g_free (setup);

  if (error == NULL && strcmp (argv[3], "migrate") == 0)
    morvek_sqlite_database_migrate (db, both_steps, &error);
  else if (error == NULL && morvek_sqlite_database_migrate (db, first_step, &error) == 1)
    morvek_sqlite_database_transaction (db, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, insert_and_hold, NULL, &error);

  /* Only a failure gets here. */
  fprintf (stderr, "kill-helper: %d %s\n", error != NULL ? error->code : 0, error != NULL ? error->message : "");
  g_clear_error (&error);
  g_clear_object (&db);
  return 1;
}
