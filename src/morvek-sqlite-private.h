/* morvek-sqlite-private.h: what the library's modules share; never
 * installed. Include it before any other header. */

#ifndef MORVEK_SQLITE_PRIVATE_H
#define MORVEK_SQLITE_PRIVATE_H

#include "morvek-sqlite.h"

/* Under a GNU C++ compiler GLib's G_STRFUNC is __PRETTY_FUNCTION__, which
 * would put the whole C++ signature into every failed-assertion critical.
 * The bare name reads as a C build of the library prints it. */
#undef G_STRFUNC
#define G_STRFUNC ((const char *) (__func__))

/* The body of every type getter: registers the type on the first call, from
 * whichever thread makes it, and answers the stored id from then on. */
static inline GType
morvek_sqlite_type_id_once (gsize *type_id__once, GType (*get_type_once) (void))
{
  if (g_once_init_enter (type_id__once))
    g_once_init_leave (type_id__once, get_type_once ());
  return *type_id__once;
}

/* The open SQLite handle of @self, or NULL once it is closed. Borrowed:
 * valid only until the connection closes. */
G_GNUC_INTERNAL sqlite3 *_morvek_sqlite_database_get_handle (MorvekSqliteDatabase *self);

/* morvek_sqlite_database_exec() reporting its outcome: TRUE, or FALSE with
 * @error set. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_database_try_exec (MorvekSqliteDatabase *self,
                                                           const gchar *sql,
                                                           GError **error);

/* The first column of the first row @sql returns, as an integer. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_database_query_int64 (MorvekSqliteDatabase *self,
                                                              const gchar *sql,
                                                              gint64 *value,
                                                              GError **error);

#endif /* MORVEK_SQLITE_PRIVATE_H */
