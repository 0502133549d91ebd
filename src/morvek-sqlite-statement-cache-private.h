/* morvek-sqlite-statement-cache-private.h: compiled statements kept by
 * SQL text for reuse (statement-cache.cpp); never installed. */

#ifndef MORVEK_SQLITE_STATEMENT_CACHE_PRIVATE_H
#define MORVEK_SQLITE_STATEMENT_CACHE_PRIVATE_H

#include "morvek-sqlite-basics-private.h"

/* Compiled statements of one connection, kept by SQL text for reuse. */
typedef struct _MorvekSqliteStatementCache MorvekSqliteStatementCache;

/* A compiled statement for @sql, from the cache of *@cache (made on first
 * use) or newly compiled; the caller owns it until it gives it back. */
G_GNUC_INTERNAL sqlite3_stmt *_morvek_sqlite_statement_cache_take (MorvekSqliteStatementCache **cache,
                                                                   MorvekSqliteDatabase *db,
                                                                   const gchar *sql,
                                                                   GError **error);
/* Resets @stmt, taken for @sql, clears its bindings and keeps it as the
 * most recently used, finalising the least recently used one past the
 * cache's size. */
G_GNUC_INTERNAL void
_morvek_sqlite_statement_cache_give (MorvekSqliteStatementCache *cache, const gchar *sql, sqlite3_stmt *stmt);
/* Finalises every kept statement and frees the cache; NULL does nothing. */
G_GNUC_INTERNAL void _morvek_sqlite_statement_cache_free (MorvekSqliteStatementCache *cache);
/* The connection's cache slot. */
G_GNUC_INTERNAL MorvekSqliteStatementCache **_morvek_sqlite_database_get_cache_slot (MorvekSqliteDatabase *self);

#endif /* MORVEK_SQLITE_STATEMENT_CACHE_PRIVATE_H */
