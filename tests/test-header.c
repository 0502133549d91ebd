/* Compiles the public header as C and makes one round trip through it. */

#include "morvek-sqlite.h"

#include <stdlib.h>

int
main (void)
{
  GError *error = NULL;
  MorvekSqliteDatabase *db =
    morvek_sqlite_database_open (":memory:", MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);

  if (db == NULL || !MORVEK_SQLITE_IS_DATABASE (db))
    return EXIT_FAILURE;

  MorvekSqliteStatement *stmt = morvek_sqlite_database_prepare (db, "SELECT 42", &error);
  gboolean ok = stmt != NULL && MORVEK_SQLITE_IS_STATEMENT (stmt)
                && morvek_sqlite_statement_step (stmt, &error) == MORVEK_SQLITE_STEP_RESULT_ROW
                && morvek_sqlite_statement_column_int64 (stmt, 0, &error) == 42 && error == NULL;

  g_clear_object (&stmt);
  morvek_sqlite_database_close (db);
  g_object_unref (db);
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
