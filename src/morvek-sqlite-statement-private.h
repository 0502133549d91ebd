/* morvek-sqlite-statement-private.h: what the modules around a statement
 * (its binders, readers, fetch and runs) share of it
 * (statement.cpp); never installed. */

#ifndef MORVEK_SQLITE_STATEMENT_PRIVATE_H
#define MORVEK_SQLITE_STATEMENT_PRIVATE_H

#include "morvek-sqlite-basics-private.h"

/* The live SQLite statement of @self, or NULL with the same error as
 * every statement call on a released statement. */
G_GNUC_INTERNAL sqlite3_stmt *_morvek_sqlite_statement_require_handle (MorvekSqliteStatement *self, GError **error);
/* The connection of a live statement. Borrowed. */
G_GNUC_INTERNAL MorvekSqliteDatabase *_morvek_sqlite_statement_get_owner (MorvekSqliteStatement *self);
/* Whether the current run of @self has given its last row; next and fetch
 * then give none until a reset, new values of the 0.2 binds or a step
 * start another. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_statement_get_at_end (MorvekSqliteStatement *self);
G_GNUC_INTERNAL void _morvek_sqlite_statement_set_at_end (MorvekSqliteStatement *self, gboolean at_end);
/* Before new bindings of the 0.2 calls on the live statement @self: one at
 * its end is reset, which SQLite requires before a bind, and so leaves
 * its end. */
G_GNUC_INTERNAL void _morvek_sqlite_statement_ready_to_bind (MorvekSqliteStatement *self);

/* The rows the statement just run changed, given the connection's total
 * count of changes before it: 0 for one that changes none, however many
 * the statement before it changed. Read under the connection's mutex. */
G_GNUC_INTERNAL gint64 _morvek_sqlite_changes_since (sqlite3 *handle, sqlite3_int64 total_before);

/* Reports an SQLite refusal of a binding, @rc, with SQLite's text for it. */
G_GNUC_INTERNAL void _morvek_sqlite_report_bind_refused (MorvekSqliteDatabase *db, int rc, GError **error);

/* The column names of a result (morvek-sqlite-row-batch-private.h). */
typedef struct _MorvekSqliteColumnNames MorvekSqliteColumnNames;

/* Where a statement keeps the names of its result between fetches. */
G_GNUC_INTERNAL MorvekSqliteColumnNames **_morvek_sqlite_statement_get_names_slot (MorvekSqliteStatement *self);

#endif /* MORVEK_SQLITE_STATEMENT_PRIVATE_H */
