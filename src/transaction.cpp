/* transaction.cpp: transactions and nested savepoints of a connection, its
 * busy timeout, and the MorvekSqliteTransactionMode enumeration. Built on
 * the connection's public calls: SQLite itself says whether a transaction
 * is open, and only the depth of the library's savepoints is kept. */

#include "morvek-sqlite-database-private.h"
#include "morvek-sqlite-wait-private.h"

#include <string.h>

static const GEnumValue morvek_sqlite_transaction_mode_values[] = {
  { MORVEK_SQLITE_TRANSACTION_MODE_DEFERRED, "MORVEK_SQLITE_TRANSACTION_MODE_DEFERRED", "deferred" },
  { MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, "MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE", "immediate" },
  { MORVEK_SQLITE_TRANSACTION_MODE_EXCLUSIVE, "MORVEK_SQLITE_TRANSACTION_MODE_EXCLUSIVE", "exclusive" },
  { 0, NULL, NULL },
};

static gsize morvek_sqlite_transaction_mode_type_id__once = 0;

/* The BEGIN statement of @mode, or NULL after a critical in the name of
 * @caller. A C caller may pass any int as the mode, but C++ may not load a
 * value outside the enumeration's range through the enumeration type: the
 * bits are read as the int they are. */
static const gchar *
morvek_sqlite_transaction_begin_sql (const MorvekSqliteTransactionMode *mode, const gchar *caller)
{
  int value;

  static_assert (sizeof value == sizeof *mode, "a transaction mode is stored as an int");
  memcpy (&value, mode, sizeof value);
  switch (value)
    {
    case MORVEK_SQLITE_TRANSACTION_MODE_DEFERRED:
      return "BEGIN DEFERRED";
    case MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE:
      return "BEGIN IMMEDIATE";
    case MORVEK_SQLITE_TRANSACTION_MODE_EXCLUSIVE:
      return "BEGIN EXCLUSIVE";
    default:
      g_critical ("%s: mode %d is not a MorvekSqliteTransactionMode", caller, value);
      return NULL;
    }
}

/* The connection's data under this quark counts the savepoints the library
 * holds open inside the current transaction. */
static GQuark
morvek_sqlite_savepoint_depth_quark (void)
{
  return g_quark_from_static_string ("morvek-sqlite-savepoint-depth");
}

/* The nesting level: 0 outside a transaction, 1 in the transaction itself
 * (whoever began it), n > 1 inside the library's savepoint of level n. A
 * transaction that ended without the library (a COMMIT through exec,
 * SQLite's own rollback after a failure) leaves its count behind: ignored
 * while no transaction is open, and reset by the next begin outside one.
 * Only a BEGIN of the caller's own right after such an end inherits it. */
static guint
morvek_sqlite_transaction_level (MorvekSqliteDatabase *self)
{
  if (!morvek_sqlite_database_get_in_transaction (self))
    return 0;
  return 1 + GPOINTER_TO_UINT (g_object_get_qdata (G_OBJECT (self), morvek_sqlite_savepoint_depth_quark ()));
}

static void
morvek_sqlite_set_transaction_level (MorvekSqliteDatabase *self, guint level)
{
  g_object_set_qdata (G_OBJECT (self), morvek_sqlite_savepoint_depth_quark (),
                      GUINT_TO_POINTER (level > 1 ? level - 1 : 0));
}

/* Opens the level above @level: the transaction itself with @begin_sql at
 * level 0, a savepoint inside it otherwise. */
static gboolean
morvek_sqlite_transaction_open_level (MorvekSqliteDatabase *self, const gchar *begin_sql, guint level, GError **error)
{
  g_autofree gchar *sql = level == 0 ? g_strdup (begin_sql) : g_strdup_printf ("SAVEPOINT morvek_sqlite_%u", level + 1);

  if (!_morvek_sqlite_database_try_exec (self, sql, error))
    return FALSE;
  morvek_sqlite_set_transaction_level (self, level + 1);
  return TRUE;
}

/* Ends @level and every level still open inside it: commits or releases
 * with @commit, rolls back otherwise. At level 0 SQLite itself reports that
 * no transaction is active. */
static gboolean
morvek_sqlite_transaction_close_level (MorvekSqliteDatabase *self, guint level, gboolean commit, GError **error)
{
  g_autofree gchar *sql = NULL;

  if (level <= 1)
    sql = g_strdup (commit ? "COMMIT" : "ROLLBACK");
  else if (commit)
    sql = g_strdup_printf ("RELEASE morvek_sqlite_%u", level);
  else
    /* ROLLBACK TO keeps the savepoint open; the RELEASE then removes it. */
    sql = g_strdup_printf ("ROLLBACK TO morvek_sqlite_%u; RELEASE morvek_sqlite_%u", level, level);

  if (!_morvek_sqlite_database_try_exec (self, sql, error))
    return FALSE;
  if (level > 0)
    morvek_sqlite_set_transaction_level (self, level - 1);
  return TRUE;
}

/* Ends @level after its function returned @done with @failure (owned, or
 * NULL): commits when the function succeeded, otherwise rolls back and
 * reports the function's error, or why the transaction could not go on. */
static gboolean
morvek_sqlite_transaction_finish (
  MorvekSqliteDatabase *self, guint level, gboolean done, GError *failure_owned, GError **error)
{
  g_autoptr (GError) failure = failure_owned;

  /* Closing the connection rolled the transaction back. */
  if (!morvek_sqlite_database_get_is_open (self))
    {
      if (failure == NULL)
        failure = morvek_sqlite_sqlite_error (SQLITE_MISUSE,
                                              "the database was closed inside the transaction, which was rolled back");
      g_propagate_error (error, g_steal_pointer (&failure));
      return FALSE;
    }

  gboolean still_open = morvek_sqlite_transaction_level (self) >= level;

  if (done && failure == NULL)
    {
      if (!still_open)
        failure = morvek_sqlite_sqlite_error (SQLITE_MISUSE, "the transaction was ended inside its function");
      else if (morvek_sqlite_transaction_close_level (self, level, TRUE, &failure))
        return TRUE;
    }
  else if (failure == NULL)
    failure = morvek_sqlite_sqlite_error (
      SQLITE_ABORT, "the transaction was rolled back: its function returned FALSE without an error");

  /* A failed commit is rolled back too, so that no level outlives the call. */
  if (still_open)
    morvek_sqlite_transaction_close_level (self, level, FALSE, NULL);
  g_propagate_error (error, g_steal_pointer (&failure));
  return FALSE;
}

static GType
morvek_sqlite_transaction_mode_get_type_once (void)
{
  return g_enum_register_static ("MorvekSqliteTransactionMode", morvek_sqlite_transaction_mode_values);
}

gboolean
_morvek_sqlite_database_try_exec (MorvekSqliteDatabase *self, const gchar *sql, GError **error)
{
  GError *failure = NULL;

  morvek_sqlite_database_exec (self, sql, &failure);
  if (failure == NULL)
    return TRUE;
  g_propagate_error (error, failure);
  return FALSE;
}

gboolean
_morvek_sqlite_database_query_int64 (MorvekSqliteDatabase *self, const gchar *sql, gint64 *value, GError **error)
{
  g_autoptr (MorvekSqliteStatement) stmt = morvek_sqlite_database_prepare (self, sql, error);
  if (stmt == NULL)
    return FALSE;

  GError *failure = NULL;
  MorvekSqliteStepResult result = morvek_sqlite_statement_step (stmt, &failure);
  if (failure == NULL && result == MORVEK_SQLITE_STEP_RESULT_ROW)
    *value = morvek_sqlite_statement_column_int64 (stmt, 0, &failure);
  else if (failure == NULL)
    failure = morvek_sqlite_sqlite_error (SQLITE_ERROR, "the query returned no row");

  if (failure == NULL)
    return TRUE;
  g_propagate_error (error, failure);
  return FALSE;
}

/**
 * morvek_sqlite_transaction_mode_get_type:
 *
 * Registers #MorvekSqliteTransactionMode on the first call.
 *
 * Returns: the #GType of #MorvekSqliteTransactionMode
 */
GType
morvek_sqlite_transaction_mode_get_type (void)
{
  return morvek_sqlite_type_id_once (&morvek_sqlite_transaction_mode_type_id__once,
                                     morvek_sqlite_transaction_mode_get_type_once);
}

/**
 * morvek_sqlite_database_set_busy_timeout:
 * @self: a #MorvekSqliteDatabase
 * @ms: how long to wait for a lock, in milliseconds; 0 fails at once
 * @error: return location for a #GError, or %NULL
 *
 * Sets how long a statement waits for another connection's lock before it
 * fails with `SQLITE_BUSY` (5). A new connection does not wait at all.
 * SQLite does not wait either when waiting could not help: a deferred
 * transaction that read and now wants to write fails at once (see
 * #MorvekSqliteTransactionMode). A negative @ms fails with `SQLITE_RANGE`.
 *
 * The wait is the library's own, as long as SQLite's: a cancel of the
 * async call that waits ends it with %G_IO_ERROR_CANCELLED, closing the
 * connection with %G_IO_ERROR_CLOSED, and
 * morvek_sqlite_database_interrupt() with SQLite's 9
 * (`SQLITE_INTERRUPT`), for a synchronous call too. While it is set,
 * SQLite's own `PRAGMA busy_timeout` reads 0; setting that pragma through
 * SQL puts SQLite's own wait back, which nothing ends before its time.
 *
 * ```c
 * // Wait up to five seconds for another connection's lock.
 * morvek_sqlite_database_set_busy_timeout (db, 5000, &error);
 * ```
 *
 * Returns: %TRUE on success, %FALSE with @error set
 */
gboolean
morvek_sqlite_database_set_busy_timeout (MorvekSqliteDatabase *self, gint ms, GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);

  if (ms < 0)
    {
      g_autofree gchar *message = g_strdup_printf ("the busy timeout must be 0 or more milliseconds, not %d", ms);
      g_propagate_error (error, morvek_sqlite_sqlite_error (SQLITE_RANGE, message));
      return FALSE;
    }

  g_autofree gchar *sql = g_strdup_printf ("PRAGMA busy_timeout = %d", ms);
  if (!_morvek_sqlite_database_try_exec (self, sql, error))
    return FALSE;
  /* SQLite's own handler, which the pragma set, is replaced by the
   * library's, which waits as long but stops at a cancel, a close or an
   * interrupt. */
  _morvek_sqlite_wait_set_busy_timeout (self, _morvek_sqlite_database_get_handle (self), ms);
  return TRUE;
}

/**
 * morvek_sqlite_database_get_busy_timeout:
 * @self: a #MorvekSqliteDatabase
 *
 * Gives the busy timeout morvek_sqlite_database_set_busy_timeout() set,
 * or the one a `PRAGMA busy_timeout` run through SQL set since.
 *
 * Returns: the busy timeout in milliseconds, 0 when closed
 */
gint
morvek_sqlite_database_get_busy_timeout (MorvekSqliteDatabase *self)
{
  g_return_val_if_fail (self != NULL, -1);

  if (!morvek_sqlite_database_get_is_open (self))
    return 0;

  /* SQLite reads 0 while the library's handler is installed; a timeout it
   * reads was set by a pragma since, which installed SQLite's own. */
  gint64 ms = 0;
  _morvek_sqlite_database_query_int64 (self, "PRAGMA busy_timeout", &ms, NULL);
  return ms != 0 ? (gint) ms : _morvek_sqlite_wait_get_busy_timeout (self);
}

/**
 * morvek_sqlite_database_begin:
 * @self: a #MorvekSqliteDatabase
 * @mode: how to start the transaction
 * @error: return location for a #GError, or %NULL
 *
 * Begins a transaction in @mode. Inside an open transaction, whether it was
 * begun here or by the caller's own `BEGIN`, it opens a savepoint instead,
 * which the matching morvek_sqlite_database_commit() releases and
 * morvek_sqlite_database_rollback() rolls back to: nested calls compose.
 * A transaction that writes should begin
 * %MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE.
 *
 * ```c
 * if (morvek_sqlite_database_begin (db, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, &error))
 *   {
 *     if (morvek_sqlite_database_execute (db, "UPDATE stock SET n = n - 1", NULL, &error) >= 0)
 *       morvek_sqlite_database_commit (db, &error);
 *     else
 *       morvek_sqlite_database_rollback (db, NULL);
 *   }
 * ```
 *
 * Returns: %TRUE on success, %FALSE with @error set
 */
gboolean
morvek_sqlite_database_begin (MorvekSqliteDatabase *self, MorvekSqliteTransactionMode mode, GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);

  const gchar *begin_sql = morvek_sqlite_transaction_begin_sql (&mode, G_STRFUNC);
  if (begin_sql == NULL)
    return FALSE;
  return morvek_sqlite_transaction_open_level (self, begin_sql, morvek_sqlite_transaction_level (self), error);
}

/**
 * morvek_sqlite_database_commit:
 * @self: a #MorvekSqliteDatabase
 * @error: return location for a #GError, or %NULL
 *
 * Ends the innermost level begun by morvek_sqlite_database_begin(): releases
 * its savepoint, keeping the changes for the enclosing transaction to
 * commit, or commits the transaction itself. Without a transaction it fails
 * with SQLite's `SQLITE_ERROR` and changes nothing. A failed commit leaves
 * the transaction open, to be retried or rolled back.
 *
 * Returns: %TRUE on success, %FALSE with @error set
 */
gboolean
morvek_sqlite_database_commit (MorvekSqliteDatabase *self, GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);

  return morvek_sqlite_transaction_close_level (self, morvek_sqlite_transaction_level (self), TRUE, error);
}

/**
 * morvek_sqlite_database_rollback:
 * @self: a #MorvekSqliteDatabase
 * @error: return location for a #GError, or %NULL
 *
 * Ends the innermost level begun by morvek_sqlite_database_begin(),
 * undoing its changes: rolls back to its savepoint and releases it, or rolls
 * the transaction itself back. Without a transaction it fails with SQLite's
 * `SQLITE_ERROR` and changes nothing.
 *
 * Returns: %TRUE on success, %FALSE with @error set
 */
gboolean
morvek_sqlite_database_rollback (MorvekSqliteDatabase *self, GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);

  return morvek_sqlite_transaction_close_level (self, morvek_sqlite_transaction_level (self), FALSE, error);
}

/**
 * morvek_sqlite_database_transaction:
 * @self: a #MorvekSqliteDatabase
 * @mode: how to start the transaction
 * @func: (scope call) (closure user_data): the work to do inside it
 * @user_data: data for @func
 * @error: return location for a #GError, or %NULL
 *
 * Begins a transaction as morvek_sqlite_database_begin() does (a savepoint
 * when one is open already), runs @func once, and commits when it returns
 * %TRUE. When @func fails, its changes are rolled back and its error is
 * reported; a @func that returns %FALSE without an error is rolled back and
 * reported with `SQLITE_ABORT`. A commit that fails is rolled back as well,
 * so no transaction of this call is left open. Levels that @func began and
 * did not end are committed or rolled back with its own.
 *
 * ```c
 * static gboolean
 * move_note (MorvekSqliteDatabase *db, gpointer user_data, GError **error)
 * {
 *   gint64 id = *(gint64 *) user_data;
 *
 *   return morvek_sqlite_database_execute (db, "INSERT INTO archive SELECT * FROM note WHERE id = ?",
 *                                          g_variant_new ("(x)", id), error) >= 0
 *       && morvek_sqlite_database_execute (db, "DELETE FROM note WHERE id = ?", g_variant_new ("(x)", id), error) >= 0;
 * }
 *
 * gint64 id = 7;
 * morvek_sqlite_database_transaction (db, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, move_note, &id, &error);
 * ```
 *
 * Returns: %TRUE when @func succeeded and its changes were committed,
 *   %FALSE with @error set
 */
gboolean
morvek_sqlite_database_transaction (MorvekSqliteDatabase *self,
                                    MorvekSqliteTransactionMode mode,
                                    MorvekSqliteTransactionFunc func,
                                    gpointer user_data,
                                    GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);
  g_return_val_if_fail (func != NULL, FALSE);

  const gchar *begin_sql = morvek_sqlite_transaction_begin_sql (&mode, G_STRFUNC);
  if (begin_sql == NULL)
    return FALSE;

  /* @func may drop the caller's last reference: the call works on a
   * reference of its own until it has ended its level. */
  g_autoptr (MorvekSqliteDatabase) held = MORVEK_SQLITE_DATABASE (g_object_ref (self));
  guint level = morvek_sqlite_transaction_level (held);
  if (!morvek_sqlite_transaction_open_level (held, begin_sql, level, error))
    return FALSE;

  GError *failure = NULL;
  gboolean done = func (held, user_data, &failure);
  return morvek_sqlite_transaction_finish (held, level + 1, done, failure, error);
}
