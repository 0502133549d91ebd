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

/* Sets *@error, when @error is not NULL, to a new error of the library's
 * domain with @code and the formatted message. */
G_GNUC_INTERNAL void _morvek_sqlite_set_error (GError **error, gint code, const gchar *format, ...) G_GNUC_PRINTF (3, 4);

/* Reports an SQLite refusal of a binding, @rc, with SQLite's text for it. */
G_GNUC_INTERNAL void _morvek_sqlite_report_bind_refused (MorvekSqliteDatabase *db, int rc, GError **error);

/* ------------------------------------------------------------ statements */

/* The live SQLite statement of @self, or NULL with the same error as
 * every statement call on a released statement. */
G_GNUC_INTERNAL sqlite3_stmt *_morvek_sqlite_statement_require_handle (MorvekSqliteStatement *self, GError **error);
/* The connection of a live statement. Borrowed. */
G_GNUC_INTERNAL MorvekSqliteDatabase *_morvek_sqlite_statement_get_owner (MorvekSqliteStatement *self);

/* --------------------------------------------------------------- results */

/* The column names of one result, shared by its batches and rows. */
typedef struct _MorvekSqliteColumnNames MorvekSqliteColumnNames;

G_GNUC_INTERNAL void _morvek_sqlite_column_names_unref (MorvekSqliteColumnNames *names);
/* Where a statement keeps the names of its result between fetches. */
G_GNUC_INTERNAL MorvekSqliteColumnNames **_morvek_sqlite_statement_get_names_slot (MorvekSqliteStatement *self);

/* One value of a batch or of a statement's current row. Text and blob
 * point into storage that @owner (a batch), or else the statement's
 * current row, keeps alive. */
typedef struct {
  MorvekSqliteColumnType type;
  gint64 int64_value;
  gdouble double_value;
  const gchar *text;
  const guint8 *blob;
  gsize blob_size;
  GObject *owner;
} MorvekSqliteCell;

/* Up to @max_rows rows (0: all) of @stmt, stepped on; @names_slot, when
 * not NULL, keeps the result's names for the next call. A statement that
 * runs to completion, or fails, is reset. NULL with @error set on failure. */
G_GNUC_INTERNAL MorvekSqliteRowBatch *_morvek_sqlite_row_batch_fetch (MorvekSqliteDatabase *db,
                                                                      sqlite3_stmt *stmt,
                                                                      MorvekSqliteColumnNames **names_slot,
                                                                      guint max_rows,
                                                                      GError **error);
/* Runs @stmt once per row of @batch inside one savepoint, released on
 * success and rolled back on failure; the total change count, or -1 with
 * @error set. */
G_GNUC_INTERNAL gint64 _morvek_sqlite_row_batch_execute (MorvekSqliteDatabase *db,
                                                         sqlite3_stmt *stmt,
                                                         MorvekSqliteRowBatch *batch,
                                                         GError **error);
/* Reads one cell; @column and @row must be in range. */
G_GNUC_INTERNAL void _morvek_sqlite_row_batch_read_cell (MorvekSqliteRowBatch *self,
                                                         guint column,
                                                         guint row,
                                                         MorvekSqliteCell *cell);
/* Whether @column is a column of @self; else FALSE with error 25. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_row_batch_check_column (MorvekSqliteRowBatch *self, guint column, GError **error);
G_GNUC_INTERNAL const gchar *_morvek_sqlite_row_batch_column_name (MorvekSqliteRowBatch *self, guint column);

/* A light row object over row @index of @batch, which it references. */
G_GNUC_INTERNAL MorvekSqliteRow *_morvek_sqlite_row_new (MorvekSqliteRowBatch *batch, guint index);

/* ---------------------------------------------------------------- values */

/* Binds @params (a tuple, an a{sv} or NULL for none) to @stmt: checks
 * every value first, so that a refused set binds nothing. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_bind_params (MorvekSqliteDatabase *db,
                                                     sqlite3_stmt *stmt,
                                                     GVariant *params,
                                                     GError **error);
/* Sets @value (unset) to @cell's value: an int64, a double, a string, a
 * #GBytes or, for SQL NULL, a %NULL variant. */
G_GNUC_INTERNAL void _morvek_sqlite_cell_to_value (const MorvekSqliteCell *cell, GValue *value);

/* ------------------------------------------------- the statement cache */

/* Compiled statements of one connection, kept by SQL text for reuse. */
typedef struct _MorvekSqliteStatementCache MorvekSqliteStatementCache;

/* A compiled statement for @sql, from the cache of *@cache (made on first
 * use) or newly compiled; the caller owns it until it gives it back. */
G_GNUC_INTERNAL sqlite3_stmt *_morvek_sqlite_statement_cache_take (MorvekSqliteStatementCache **cache,
                                                                   MorvekSqliteDatabase *db,
                                                                   const gchar *sql,
                                                                   GError **error);
/* Resets @stmt, clears its bindings and keeps it as the most recently
 * used, finalising the least recently used one past the cache's size. */
G_GNUC_INTERNAL void _morvek_sqlite_statement_cache_give (MorvekSqliteStatementCache *cache, sqlite3_stmt *stmt);
/* Finalises every kept statement and frees the cache; NULL does nothing. */
G_GNUC_INTERNAL void _morvek_sqlite_statement_cache_free (MorvekSqliteStatementCache *cache);
/* The connection's cache slot. */
G_GNUC_INTERNAL MorvekSqliteStatementCache **_morvek_sqlite_database_get_cache_slot (MorvekSqliteDatabase *self);

/* A statement's place in a connection's registry of live statements: the
 * list node, whose data is the statement, and the connection whose list
 * holds the node, NULL while it is in none. Every statement has its own,
 * so joining and leaving the registry take no allocation and no search. */
typedef struct {
  GList link;
  MorvekSqliteDatabase *registry;
} MorvekSqliteRegistryEntry;

G_GNUC_INTERNAL MorvekSqliteRegistryEntry *_morvek_sqlite_statement_get_registry_entry (MorvekSqliteStatement *self);

#endif /* MORVEK_SQLITE_PRIVATE_H */
