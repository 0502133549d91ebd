/* Compiles the public header as C and makes one round trip through it, as
 * a C caller would, with an open mode outside the enumeration. */

#include "morvek-sqlite.h"

#include <glib/gstdio.h>
#include <stdlib.h>

static gboolean
query_answers (MorvekSqliteDatabase *db)
{
  GError *error = NULL;
  MorvekSqliteStatement *stmt = morvek_sqlite_database_prepare (db, "SELECT 42", &error);
  gboolean ok = stmt != NULL && MORVEK_SQLITE_IS_STATEMENT (stmt)
                && morvek_sqlite_statement_step (stmt, &error) == MORVEK_SQLITE_STEP_RESULT_ROW
                && morvek_sqlite_statement_column_int64 (stmt, 0, &error) == 42 && error == NULL;

  g_clear_error (&error);
  g_clear_object (&stmt);
  return ok;
}

int
main (void)
{
  gchar *dir = g_dir_make_tmp ("morvek-sqlite-c-XXXXXX", NULL);
  gchar *path = g_build_filename (dir, "c-caller.db", NULL);
  /* Any mode past the members opens as read-write-create. */
  MorvekSqliteDatabase *db = morvek_sqlite_database_open (path, (MorvekSqliteOpenMode) 77, FALSE, NULL);
  gboolean ok = db != NULL && MORVEK_SQLITE_IS_DATABASE (db) && query_answers (db);

  if (db != NULL)
    {
      morvek_sqlite_database_exec (db, "CREATE TABLE t (x)", NULL);
      morvek_sqlite_database_close (db);
      g_object_unref (db);
    }
  ok = ok && g_file_test (path, G_FILE_TEST_IS_REGULAR);

  g_remove (path);
  g_rmdir (dir);
  g_free (path);
  g_free (dir);
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
