/* statement-cache.cpp: a connection's small cache of compiled statements,
 * kept by SQL text and reused most recently used first. */

#include "morvek-sqlite-database-private.h"
#include "morvek-sqlite-statement-cache-private.h"

#include <memory>

namespace {

struct CachedStatement {
  gchar *sql;
  sqlite3_stmt *stmt;
};

} // namespace

struct _MorvekSqliteStatementCache {
  /* Most recently used first. */
  GList *entries;
  guint length;
};

/* Enough for the handful of statements an application repeats. */
static const guint MORVEK_SQLITE_STATEMENT_CACHE_SIZE = 16;

static void
morvek_sqlite_cached_statement_free (gpointer data)
{
  auto *entry = static_cast<CachedStatement *> (data);

  sqlite3_finalize (entry->stmt);
  g_free (entry->sql);
  g_free (entry);
}

static GList *
morvek_sqlite_statement_cache_find (MorvekSqliteStatementCache *cache, const gchar *sql)
{
  for (GList *node = cache->entries; node != NULL; node = node->next)
    if (g_strcmp0 (static_cast<CachedStatement *> (node->data)->sql, sql) == 0)
      return node;
  return NULL;
}

/* Whether @tail, what follows the first statement, holds only blanks and
 * comments. */
static gboolean
morvek_sqlite_tail_is_empty (sqlite3 *handle, const char *tail)
{
  while (g_ascii_isspace (*tail) || *tail == ';')
    tail++;
  if (*tail == '\0')
    return TRUE;

  sqlite3_stmt *next = NULL;
  int rc = sqlite3_prepare_v2 (handle, tail, -1, &next, NULL);
  OwnedStatement owned (next);
  return rc == SQLITE_OK && owned == nullptr;
}

static sqlite3_stmt *
morvek_sqlite_statement_cache_compile (MorvekSqliteDatabase *db, sqlite3 *handle, const gchar *sql, GError **error)
{
  const char *tail = NULL;
  OwnedStatement stmt (
    _morvek_sqlite_database_compile_first (db, handle, sql, SQLITE_PREPARE_PERSISTENT, &tail, error));

  if (stmt == nullptr)
    return NULL;
  if (!morvek_sqlite_tail_is_empty (handle, tail))
    {
      _morvek_sqlite_set_error (error, SQLITE_ERROR,
                                "the SQL text holds more than one statement: morvek_sqlite_database_exec runs scripts");
      return NULL;
    }
  return stmt.release ();
}

sqlite3_stmt *
_morvek_sqlite_statement_cache_take (MorvekSqliteStatementCache **cache,
                                     MorvekSqliteDatabase *db,
                                     const gchar *sql,
                                     GError **error)
{
  sqlite3 *handle = _morvek_sqlite_database_get_handle (db);
  if (handle == NULL)
    {
      _morvek_sqlite_set_error (error, SQLITE_MISUSE, "database is not open");
      return NULL;
    }

  if (*cache == NULL)
    *cache = g_new0 (MorvekSqliteStatementCache, 1);

  GList *node = morvek_sqlite_statement_cache_find (*cache, sql);
  if (node == NULL)
    return morvek_sqlite_statement_cache_compile (db, handle, sql, error);

  /* The caller owns the statement while it runs: a nested call with the
   * same text compiles one of its own. */
  auto *entry = static_cast<CachedStatement *> (node->data);
  sqlite3_stmt *stmt = entry->stmt;
  (*cache)->entries = g_list_delete_link ((*cache)->entries, node);
  (*cache)->length--;
  g_free (entry->sql);
  g_free (entry);
  return stmt;
}

void
_morvek_sqlite_statement_cache_give (MorvekSqliteStatementCache *cache, const gchar *sql, sqlite3_stmt *stmt)
{
  /* A reset statement holds no read snapshot while it waits. */
  sqlite3_reset (stmt);
  sqlite3_clear_bindings (stmt);
  /* Kept under the caller's text, which the next take looks up: SQLite's
   * own text of the statement stops at the end of its statement and leaves
   * out what follows (a newline, a comment). */
  if (morvek_sqlite_statement_cache_find (cache, sql) != NULL)
    {
      sqlite3_finalize (stmt);
      return;
    }

  auto *entry = g_new0 (CachedStatement, 1);
  entry->sql = g_strdup (sql);
  entry->stmt = stmt;
  cache->entries = g_list_prepend (cache->entries, entry);
  if (++cache->length <= MORVEK_SQLITE_STATEMENT_CACHE_SIZE)
    return;

  GList *last = g_list_last (cache->entries);
  morvek_sqlite_cached_statement_free (last->data);
  cache->entries = g_list_delete_link (cache->entries, last);
  cache->length--;
}

void
_morvek_sqlite_statement_cache_free (MorvekSqliteStatementCache *cache)
{
  if (cache == NULL)
    return;
  g_list_free_full (cache->entries, morvek_sqlite_cached_statement_free);
  g_free (cache);
}
