/* morvek-sqlite-function-calls-private.h: a registered callback and one
 * call of it, between the registering of SQL functions and collations
 * (functions.cpp) and the running of a call, here or on the thread the
 * callback belongs to (function-calls.cpp); never installed. */

#ifndef MORVEK_SQLITE_FUNCTION_CALLS_PRIVATE_H
#define MORVEK_SQLITE_FUNCTION_CALLS_PRIVATE_H

#include "morvek-sqlite-basics-private.h"

/* A thread's mark (function-calls.cpp). */
struct MorvekSqliteThreadMark;

enum class MorvekSqliteCallbackKind {
  SCALAR,
  AGGREGATE,
  COLLATION
};

/* One registered function or collation, SQLite's user data. */
struct MorvekSqliteCallback {
  gint ref;
  MorvekSqliteCallbackKind kind;
  gchar *name;
  union {
    MorvekSqliteScalarFunc scalar;
    MorvekSqliteAggregateStepFunc step;
    MorvekSqliteCollationFunc collation;
  } func;
  gpointer user_data;
  GDestroyNotify destroy;
  /* An aggregate's value callback, with data of its own. */
  MorvekSqliteAggregateValueFunc value;
  gpointer value_data;
  GDestroyNotify value_destroy;
  /* The owner, for a callback bound to its thread; all NULL for one of
   * MORVEK_SQLITE_FUNCTION_FLAGS_ANY_THREAD. */
  GThread *owner_thread;
  GMainContext *owner_context;
  MorvekSqliteThreadMark *owner_mark;
  /* The connection it is registered on. */
  sqlite3 *handle;
};

/* One call of a callback, with everything it reads and writes. A call
 * carried to another thread owns its arguments, so that the owner may
 * finish it after the waiting thread gave up. */
struct MorvekSqliteInvocation {
  MorvekSqliteCallback *callback;
  /* For an aggregate: a step (an inverse one) or the (final) value. */
  gboolean value;
  gboolean flag;
  guint64 group;
  GValue *args;
  guint n_args;
  GValue result;
  GError *error;
  const gchar *a;
  const gchar *b;
  gint order;
};

/* The user data's destroy notify runs where the callback may run: a bound
 * callback's on its owner's context (a connection may close, and SQLite
 * drop its functions, on the worker). */
G_GNUC_INTERNAL void _morvek_sqlite_callback_unref (gpointer data);

/* A callback of @kind for @name, bound to the calling thread unless
 * @flags has MORVEK_SQLITE_FUNCTION_FLAGS_ANY_THREAD; one reference. */
G_GNUC_INTERNAL MorvekSqliteCallback *_morvek_sqlite_callback_new (MorvekSqliteCallbackKind kind,
                                                                   const gchar *name,
                                                                   MorvekSqliteFunctionFlags flags,
                                                                   gpointer user_data,
                                                                   GDestroyNotify destroy);

/* Runs @invocation on this thread, or carries it to the thread its
 * callback belongs to and waits for it there. */
G_GNUC_INTERNAL void _morvek_sqlite_invocation_call (MorvekSqliteInvocation *invocation);

#endif /* MORVEK_SQLITE_FUNCTION_CALLS_PRIVATE_H */
