/* migrate.cpp: schema migrations of a connection, counted by the
 * database's PRAGMA user_version. */

#include "morvek-sqlite-database-private.h"

/* Inside the step's open transaction: reads the version the database is at
 * and, when a step is left, runs it and records the next version, which
 * *@version then receives. The version is read under the write lock, so
 * two programs migrating one file at once never run a step twice. */
static gboolean
morvek_sqlite_database_migrate_next (
  MorvekSqliteDatabase *self, const gchar *const *steps, guint n_steps, gint *version, GError **error)
{
  gint64 current = 0;

  if (!_morvek_sqlite_database_query_int64 (self, "PRAGMA user_version", &current, error))
    return FALSE;

  if (current < 0 || current > n_steps)
    {
      g_autofree gchar *message =
        g_strdup_printf ("the database is at version %" G_GINT64_FORMAT "; the migration steps reach versions 0 to %u",
                         current, n_steps);
      g_propagate_error (error, morvek_sqlite_sqlite_error (SQLITE_ERROR, message));
      return FALSE;
    }

  *version = (gint) current;
  if (current == n_steps)
    return TRUE;

  if (!_morvek_sqlite_database_try_exec (self, steps[current], error))
    return FALSE;

  /* A step that commits or rolls back on its own would record its version
   * outside any transaction, with part of its work perhaps already kept. */
  if (!morvek_sqlite_database_get_in_transaction (self))
    {
      g_autofree gchar *message = g_strdup_printf (
        "migration step %" G_GINT64_FORMAT " ended its transaction; a step must not COMMIT or ROLLBACK", current);
      g_propagate_error (error, morvek_sqlite_sqlite_error (SQLITE_MISUSE, message));
      return FALSE;
    }

  g_autofree gchar *record = g_strdup_printf ("PRAGMA user_version = %" G_GINT64_FORMAT, current + 1);
  if (!_morvek_sqlite_database_try_exec (self, record, error))
    return FALSE;
  *version = (gint) current + 1;
  return TRUE;
}

/**
 * morvek_sqlite_database_migrate:
 * @self: a #MorvekSqliteDatabase
 * @steps: (array zero-terminated=1): the migration steps, each an SQL script
 * @error: return location for a #GError, or %NULL
 *
 * Brings the database's schema up to date. `PRAGMA user_version` counts the
 * steps a database has had: step *i* (from 0) runs on a database at version
 * *i* and brings it to *i* + 1, in a transaction of its own begun
 * %MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, so that a step is applied whole
 * or not at all. A new database is at version 0; a database at the last
 * version is left as it is.
 *
 * A failing step is rolled back, leaving the database at the version the
 * step started from, and its SQLite error is reported. A database at a
 * version newer than the steps reach is refused with `SQLITE_ERROR` and left
 * untouched, and so is a negative version. A step must not commit or roll
 * back itself, and no transaction may be open when this is called.
 *
 * ```c
 * // Append steps; never edit one that has shipped.
 * static const gchar *const steps[] = {
 *   "CREATE TABLE note (id INTEGER PRIMARY KEY, body TEXT)",
 *   "ALTER TABLE note ADD COLUMN created INTEGER",
 *   NULL,
 * };
 * gint version = morvek_sqlite_database_migrate (db, steps, &error);
 * ```
 *
 * Returns: the version the database is at: the number of @steps, or -1 with
 *   @error set
 */
gint
morvek_sqlite_database_migrate (MorvekSqliteDatabase *self, const gchar *const *steps, GError **error)
{
  g_return_val_if_fail (self != NULL, -1);
  g_return_val_if_fail (steps != NULL, -1);

  const guint n_steps = g_strv_length ((gchar **) steps);
  gint version = -1;

  do
    {
      if (!_morvek_sqlite_database_try_exec (self, "BEGIN IMMEDIATE", error))
        return -1;

      GError *failure = NULL;
      if (!morvek_sqlite_database_migrate_next (self, steps, n_steps, &version, &failure)
          || !_morvek_sqlite_database_try_exec (self, "COMMIT", &failure))
        {
          if (morvek_sqlite_database_get_in_transaction (self))
            _morvek_sqlite_database_try_exec (self, "ROLLBACK", NULL);
          g_propagate_error (error, failure);
          return -1;
        }
    }
  while (version < (gint) n_steps);

  return version;
}
