/* kill-helper.c: the program test-killed kills. It migrates a database to
 * version 1 (a table of 100 rows), then stops in the middle of a large
 * write, inside a transaction or inside migration step 1, prints "holding"
 * and waits to be killed. With "backup", it stops instead in the middle of
 * a copy of that database, PATH-source, to PATH, a page a step.
 *
 *   kill-helper PATH delete|wal transaction|migrate|backup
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

/* After the copy's first step: a write transaction on the source makes
 * its next steps find it busy, its temporary file and journal beside the
 * destination. */
static void
hold_the_copy (GObject *backup, GParamSpec *pspec, gpointer source)
{
  GError *error = NULL;

  (void) backup;
  (void) pspec;
  morvek_sqlite_database_exec (source, "BEGIN IMMEDIATE; INSERT INTO t VALUES (0, NULL); SELECT hold ();", &error);
  fprintf (stderr, "kill-helper: %s\n", error != NULL ? error->message : "the hold ended");
  exit (1);
}

static void
copy_and_hold (MorvekSqliteDatabase *source, const char *path)
{
  MorvekSqliteBackup *backup = morvek_sqlite_backup_new (source, path, 1);

  g_signal_connect (backup, "notify::remaining-pages", G_CALLBACK (hold_the_copy), source);
  morvek_sqlite_backup_run_async (backup, NULL, NULL, NULL);
  for (;;)
    g_main_context_iteration (NULL, TRUE);
}

int
main (int argc, char **argv)
{
  GError *error = NULL;

  if (argc != 4)
    {
      fprintf (stderr, "usage: kill-helper PATH delete|wal transaction|migrate|backup\n");
      return 2;
    }

  gboolean backup = strcmp (argv[3], "backup") == 0;
  gchar *path = backup ? g_strconcat (argv[1], "-source", NULL) : g_strdup (argv[1]);
  sqlite3_auto_extension ((void (*) (void)) register_hold);
  MorvekSqliteDatabase *db = morvek_sqlite_database_open (path, MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);
  g_free (path);
  gchar *setup = g_strdup_printf ("PRAGMA journal_mode = %s; PRAGMA cache_size = 20", argv[2]);
  if (db != NULL)
    morvek_sqlite_database_exec (db, setup, &error);
  g_free (setup);

  /* However the copy waits for a busy source, it waits long enough. */
  if (error == NULL && backup)
    morvek_sqlite_database_set_busy_timeout (db, 600000, &error);
  /* Thousands of pages, a page a step: the first notification of the
   * copy comes long before its end. */
  if (error == NULL && backup && morvek_sqlite_database_migrate (db, first_step, &error) == 1)
    morvek_sqlite_database_exec (db, INSERT_ROWS (40000), &error);
  if (error == NULL && backup)
    copy_and_hold (db, argv[1]);
  else if (error == NULL && strcmp (argv[3], "migrate") == 0)
    morvek_sqlite_database_migrate (db, both_steps, &error);
  else if (error == NULL && morvek_sqlite_database_migrate (db, first_step, &error) == 1)
    morvek_sqlite_database_transaction (db, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, insert_and_hold, NULL, &error);

  /* Only a failure gets here. */
  fprintf (stderr, "kill-helper: %d %s\n", error != NULL ? error->code : 0, error != NULL ? error->message : "");
  g_clear_error (&error);
  g_clear_object (&db);
  return 1;
}
