/* morvek-sqlite-requests.h: async queries numbered by the caller, their
 * results handed to one reply function set once per connection
 *
 * Part of the public interface of libmorveksqlite; include <morvek-sqlite.h>.
 */

#ifndef MORVEK_SQLITE_REQUESTS_H
#define MORVEK_SQLITE_REQUESTS_H

#if !defined(MORVEK_SQLITE_INSIDE) && !defined(MORVEK_SQLITE_COMPILATION)
#error "Only <morvek-sqlite.h> can be included directly."
#endif

#include "morvek-sqlite-database.h"
#include "morvek-sqlite-row-batch.h"

G_BEGIN_DECLS

/**
 * MorvekSqliteReplyFunc:
 * @db: the connection the request was made on
 * @request: the number the caller gave the request
 * @rows: (nullable): every row of the query, or %NULL when it failed
 * @error: (nullable): why the query failed, or %NULL
 * @user_data: the data given to morvek_sqlite_database_set_reply_func()
 *
 * Takes the result of one request of morvek_sqlite_database_query_request().
 * Exactly one of @rows and @error is set; both belong to the caller, and
 * the function takes its own reference on @rows to keep it.
 */
typedef void (*MorvekSqliteReplyFunc) (MorvekSqliteDatabase *db,
                                       guint request,
                                       MorvekSqliteRowBatch *rows,
                                       const GError *error,
                                       gpointer user_data);

MORVEK_SQLITE_API void
morvek_sqlite_database_set_reply_func (MorvekSqliteDatabase *self,
                                       MorvekSqliteReplyFunc func,
                                       gpointer user_data,
                                       GDestroyNotify notify);

MORVEK_SQLITE_API void
morvek_sqlite_database_query_request (MorvekSqliteDatabase *self,
                                      guint request,
                                      const gchar *sql,
                                      GVariant *params,
                                      GCancellable *cancellable);

G_END_DECLS

#endif /* MORVEK_SQLITE_REQUESTS_H */
