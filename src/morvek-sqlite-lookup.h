/* morvek-sqlite-lookup.h: a point lookup in one call, its parameters and
 * its row packed in one string each
 *
 * Part of the public interface of libmorveksqlite; include <morvek-sqlite.h>.
 */

#ifndef MORVEK_SQLITE_LOOKUP_H
#define MORVEK_SQLITE_LOOKUP_H

#if !defined(MORVEK_SQLITE_INSIDE) && !defined(MORVEK_SQLITE_COMPILATION)
#error "Only <morvek-sqlite.h> can be included directly."
#endif

#include "morvek-sqlite-statement.h"

G_BEGIN_DECLS

MORVEK_SQLITE_API gchar *
morvek_sqlite_statement_lookup_packed (MorvekSqliteStatement *self, const gchar *params, GError **error);

G_END_DECLS

#endif /* MORVEK_SQLITE_LOOKUP_H */
