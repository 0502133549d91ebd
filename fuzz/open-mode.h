/*
 * Both opens take the mode as a plain int and pass it on without a range check.
 */
#ifndef FUZZ_OPEN_MODE_H
#define FUZZ_OPEN_MODE_H

#include "morvek-sqlite.h"

/* C linkage lets C++ callers link to the C definitions. */
G_BEGIN_DECLS

MorvekSqliteDatabase *fuzz_open_with_mode (const gchar *path, gint mode, gboolean uri, GError **error);
void fuzz_open_async_with_mode (const gchar *path,
                                gint mode,
                                gboolean uri,
                                GCancellable *cancellable,
                                GAsyncReadyCallback callback,
                                gpointer user_data);

G_END_DECLS

#endif
