/* open-mode.c: opens with any int as the mode, as a C caller may; C++ code
 * cannot hold a value outside the enumeration, so the cast lives here. */

#include "open-mode.h"

MorvekSqliteDatabase *
fuzz_open_with_mode (const gchar *path, gint mode, gboolean uri, GError **error)
{
  return morvek_sqlite_database_open (path, (MorvekSqliteOpenMode) mode, uri, error);
}
