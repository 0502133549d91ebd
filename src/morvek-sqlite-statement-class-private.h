/* morvek-sqlite-statement-class-private.h: the statement's own record and
 * the guards in front of its calls, for the statement's modules
 * (statement.cpp, statement-bind.cpp, statement-columns.cpp); never
 * installed. */

#ifndef MORVEK_SQLITE_STATEMENT_CLASS_PRIVATE_H
#define MORVEK_SQLITE_STATEMENT_CLASS_PRIVATE_H

#include "morvek-sqlite-statement-private.h"
#include "morvek-sqlite-statement-registry-private.h"

struct _MorvekSqliteStatementPrivate {
  MorvekSqliteDatabase *owner;
  sqlite3_stmt *stmt;
  /* The names of the result, shared by the batches and rows it gives. */
  MorvekSqliteColumnNames *names;
  MorvekSqliteRegistryEntry entry;
  /* The current run has given its last row: next and fetch give no more
   * until a reset, new values of the 0.2 binds or a step start another. */
  gboolean at_end;
};

/* The two error paths stay out of line and out of the way of the hot code,
 * so that an operation itself is the guard, the SQLite call and a test. */
G_GNUC_INTERNAL void _morvek_sqlite_statement_report_finalized (GError **error);

/* A live statement always has its owner. */
G_GNUC_INTERNAL void _morvek_sqlite_statement_report_failure (MorvekSqliteStatement *self, gint code, GError **error);

/* The guard of the readers that need no stack frame of their own: reached
 * by a tail call, the error path leaves the frame off the hot path. */
template <typename T>
static G_GNUC_NO_INLINE MORVEK_SQLITE_COLD T
morvek_sqlite_statement_finalized_value (GError **error, T value)
{
  _morvek_sqlite_statement_report_finalized (error);
  return value;
}

/* The guard in front of every SQLite call: the live statement handle, or
 * NULL with the statement-finalized error. */
static inline sqlite3_stmt *
morvek_sqlite_statement_require_stmt (MorvekSqliteStatement *self, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  sqlite3_stmt *stmt = self->priv->stmt;
  if (G_UNLIKELY (stmt == NULL))
    _morvek_sqlite_statement_report_finalized (error);
  return stmt;
}

/* Turns a failed SQLite call on the live statement into its owner's error. */
static inline void
morvek_sqlite_statement_check (MorvekSqliteStatement *self, gint code, GError **error)
{
  g_return_if_fail (self != NULL);

  if (G_UNLIKELY (code != SQLITE_OK))
    _morvek_sqlite_statement_report_failure (self, code, error);
}

#endif /* MORVEK_SQLITE_STATEMENT_CLASS_PRIVATE_H */
