/* morvek-sqlite-functions.h: SQL functions, aggregates, window functions
 * and collations written by the application, and the native set
 *
 * Part of the public interface of libmorveksqlite; include <morvek-sqlite.h>.
 */

#ifndef MORVEK_SQLITE_FUNCTIONS_H
#define MORVEK_SQLITE_FUNCTIONS_H

#if !defined(MORVEK_SQLITE_INSIDE) && !defined(MORVEK_SQLITE_COMPILATION)
#error "Only <morvek-sqlite.h> can be included directly."
#endif

#include <gio/gio.h>

#include "morvek-sqlite-types.h"

G_BEGIN_DECLS

/**
 * MorvekSqliteFunctionFlags:
 * @MORVEK_SQLITE_FUNCTION_FLAGS_NONE: none of the flags
 * @MORVEK_SQLITE_FUNCTION_FLAGS_DETERMINISTIC: the same arguments always
 *   give the same result (`SQLITE_DETERMINISTIC`): the function may be used
 *   in indexes, checks and generated columns, and SQLite may compute it
 *   once for constant arguments
 * @MORVEK_SQLITE_FUNCTION_FLAGS_DIRECT_ONLY: only top-level SQL may call it,
 *   not triggers, views or the schema (`SQLITE_DIRECTONLY`)
 * @MORVEK_SQLITE_FUNCTION_FLAGS_INNOCUOUS: it has no side effects and
 *   reads nothing but its arguments (`SQLITE_INNOCUOUS`)
 * @MORVEK_SQLITE_FUNCTION_FLAGS_ANY_THREAD: the callback may run on any
 *   thread, the connection's worker included. Without it the callback only
 *   ever runs on the thread that registered it: a call SQLite makes on
 *   another thread is carried to that thread's thread-default main context
 *   and waited for. C, Vala and Python callbacks may set it; a JavaScript
 *   one must not
 *
 * How a function or collation behaves, given at its registration.
 */
typedef enum /*< flags >*/ {
  MORVEK_SQLITE_FUNCTION_FLAGS_NONE = 0,
  MORVEK_SQLITE_FUNCTION_FLAGS_DETERMINISTIC = 1 << 0,
  MORVEK_SQLITE_FUNCTION_FLAGS_DIRECT_ONLY = 1 << 1,
  MORVEK_SQLITE_FUNCTION_FLAGS_INNOCUOUS = 1 << 2,
  MORVEK_SQLITE_FUNCTION_FLAGS_ANY_THREAD = 1 << 3
} MorvekSqliteFunctionFlags;

#define MORVEK_SQLITE_TYPE_FUNCTION_FLAGS (morvek_sqlite_function_flags_get_type ())

/**
 * MorvekSqliteScalarFunc:
 * @args: (array length=n_args): the arguments: #gint64, #gdouble, a
 *   string, a #GBytes or, for SQL NULL, a %NULL #GVariant
 * @n_args: the number of arguments
 * @result: (out caller-allocates): the result, left unset for SQL NULL;
 *   booleans, integers, enums and flags give an integer, floats a real, a
 *   string text, a #GBytes or #GByteArray a blob, a %NULL #GVariant or
 *   pointer NULL
 * @user_data: (closure): the data given at registration
 * @error: return location for a #GError: set it to fail the statement with
 *   its message (and, in the library's domain, its SQLite code)
 *
 * A scalar SQL function.
 */
typedef void (*MorvekSqliteScalarFunc) (
  const GValue *args, guint n_args, GValue *result, gpointer user_data, GError **error);

/**
 * MorvekSqliteAggregateStepFunc:
 * @group: the group (or window) the row is for: a number unique in the
 *   process while the group is open, which the callback may key its state
 *   on
 * @inverse: %FALSE when the row joins the group (or the window); %TRUE
 *   when it leaves the window (window functions only)
 * @args: (array length=n_args): the row's values, as for
 *   #MorvekSqliteScalarFunc
 * @n_args: the number of values
 * @user_data: (closure): the data given at registration
 * @error: return location for a #GError: set it to fail the statement
 *
 * The step of an aggregate or window function.
 */
typedef void (*MorvekSqliteAggregateStepFunc) (
  guint64 group, gboolean inverse, const GValue *args, guint n_args, gpointer user_data, GError **error);

/**
 * MorvekSqliteAggregateValueFunc:
 * @group: the group, as the steps were given it. A group that had no row
 *   is only asked for its final value, with a number of its own
 * @final: %TRUE at the end of the group, which then ends: its state may be
 *   dropped; %FALSE for the current value of a window, which goes on
 * @result: (out caller-allocates): the value, as for #MorvekSqliteScalarFunc
 * @user_data: (closure): the data given at registration
 * @error: return location for a #GError: set it to fail the statement
 *
 * The value of an aggregate or window function.
 */
typedef void (*MorvekSqliteAggregateValueFunc) (
  guint64 group, gboolean final, GValue *result, gpointer user_data, GError **error);

/**
 * MorvekSqliteCollationFunc:
 * @a: the first text, valid UTF-8 (invalid bytes are replaced)
 * @b: the second text, the same way
 * @user_data: (closure): the data given at registration
 *
 * A collation. Only the sign of the result counts; an inconsistent order
 * gives an unspecified order of rows, never a failure.
 *
 * Returns: negative when @a sorts before @b, 0 when they are equal,
 *   positive when @a sorts after @b
 */
typedef gint (*MorvekSqliteCollationFunc) (const gchar *a, const gchar *b, gpointer user_data);

MORVEK_SQLITE_API GType morvek_sqlite_function_flags_get_type (void) G_GNUC_CONST;

MORVEK_SQLITE_API gboolean morvek_sqlite_database_create_function (MorvekSqliteDatabase *self,
                                                                   const gchar *name,
                                                                   gint n_args,
                                                                   MorvekSqliteFunctionFlags flags,
                                                                   MorvekSqliteScalarFunc func,
                                                                   gpointer user_data,
                                                                   GDestroyNotify destroy,
                                                                   GError **error);
MORVEK_SQLITE_API gboolean morvek_sqlite_database_create_aggregate (MorvekSqliteDatabase *self,
                                                                    const gchar *name,
                                                                    gint n_args,
                                                                    MorvekSqliteFunctionFlags flags,
                                                                    MorvekSqliteAggregateStepFunc step,
                                                                    gpointer step_data,
                                                                    GDestroyNotify step_destroy,
                                                                    MorvekSqliteAggregateValueFunc value,
                                                                    gpointer value_data,
                                                                    GDestroyNotify value_destroy,
                                                                    GError **error);
MORVEK_SQLITE_API gboolean morvek_sqlite_database_create_window_function (MorvekSqliteDatabase *self,
                                                                          const gchar *name,
                                                                          gint n_args,
                                                                          MorvekSqliteFunctionFlags flags,
                                                                          MorvekSqliteAggregateStepFunc step,
                                                                          gpointer step_data,
                                                                          GDestroyNotify step_destroy,
                                                                          MorvekSqliteAggregateValueFunc value,
                                                                          gpointer value_data,
                                                                          GDestroyNotify value_destroy,
                                                                          GError **error);
MORVEK_SQLITE_API gboolean morvek_sqlite_database_create_sqlite_function (MorvekSqliteDatabase *self,
                                                                          const gchar *name,
                                                                          gint n_args,
                                                                          MorvekSqliteFunctionFlags flags,
                                                                          void (*func) (sqlite3_context *context,
                                                                                        int argc,
                                                                                        sqlite3_value **argv),
                                                                          gpointer user_data,
                                                                          GDestroyNotify destroy,
                                                                          GError **error);
MORVEK_SQLITE_API gboolean morvek_sqlite_database_create_sqlite_aggregate (
  MorvekSqliteDatabase *self,
  const gchar *name,
  gint n_args,
  MorvekSqliteFunctionFlags flags,
  void (*step) (sqlite3_context *context, int argc, sqlite3_value **argv),
  void (*final) (sqlite3_context *context),
  void (*value) (sqlite3_context *context),
  void (*inverse) (sqlite3_context *context, int argc, sqlite3_value **argv),
  gpointer user_data,
  GDestroyNotify destroy,
  GError **error);
MORVEK_SQLITE_API gboolean morvek_sqlite_database_remove_function (MorvekSqliteDatabase *self,
                                                                   const gchar *name,
                                                                   gint n_args,
                                                                   GError **error);
MORVEK_SQLITE_API gboolean morvek_sqlite_database_create_collation (MorvekSqliteDatabase *self,
                                                                    const gchar *name,
                                                                    MorvekSqliteFunctionFlags flags,
                                                                    MorvekSqliteCollationFunc func,
                                                                    gpointer user_data,
                                                                    GDestroyNotify destroy,
                                                                    GError **error);

/* The native set (collations.cpp) */
MORVEK_SQLITE_API gboolean morvek_sqlite_database_add_native_functions (MorvekSqliteDatabase *self, GError **error);
MORVEK_SQLITE_API const gchar *const *morvek_sqlite_native_collation_names (void);

G_END_DECLS

#endif /* MORVEK_SQLITE_FUNCTIONS_H */
