/* open-mode.c: opens, at once or on a worker, with any int as the mode, as
 * a C caller may; C++ code cannot hold a value outside the enumeration, so
 * the casts live here. */

#include "open-mode.h"

MorvekSqliteDatabase *
fuzz_open_with_mode (const gchar *path, gint mode, gboolean uri, GError **error)
{
  return morvek_sqlite_database_open (path, (MorvekSqliteOpenMode) mode, uri, error);
}

void
fuzz_open_async_with_mode (const gchar *path,
                           gint mode,
                           gboolean uri,
                           GCancellable *cancellable,
                           GAsyncReadyCallback callback,
                           gpointer user_data)
{
  morvek_sqlite_database_open_async (path, (MorvekSqliteOpenMode) mode, uri, cancellable, callback, user_data);
}
