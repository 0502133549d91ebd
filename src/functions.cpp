/* functions.cpp: SQL functions, aggregates, window functions and
 * collations whose callbacks the application writes: their registering on
 * a connection and the trampolines SQLite calls. A call itself runs in
 * function-calls.cpp, which carries it to the thread its callback belongs
 * to. */

#include "morvek-sqlite-database-private.h"
#include "morvek-sqlite-function-calls-private.h"
#include "morvek-sqlite-function-values-private.h"

#include <atomic>
#include <string.h>

namespace {

/* Arguments of up to this many values are converted on the stack. */
constexpr guint STACK_ARGS = 8;

} // namespace

/* Group numbers, unique in the process. */
static std::atomic<guint64> morvek_sqlite_next_group (1);

static const GFlagsValue morvek_sqlite_function_flags_values[] = {
  { MORVEK_SQLITE_FUNCTION_FLAGS_NONE, "MORVEK_SQLITE_FUNCTION_FLAGS_NONE", "none" },
  { MORVEK_SQLITE_FUNCTION_FLAGS_DETERMINISTIC, "MORVEK_SQLITE_FUNCTION_FLAGS_DETERMINISTIC", "deterministic" },
  { MORVEK_SQLITE_FUNCTION_FLAGS_DIRECT_ONLY, "MORVEK_SQLITE_FUNCTION_FLAGS_DIRECT_ONLY", "direct-only" },
  { MORVEK_SQLITE_FUNCTION_FLAGS_INNOCUOUS, "MORVEK_SQLITE_FUNCTION_FLAGS_INNOCUOUS", "innocuous" },
  { MORVEK_SQLITE_FUNCTION_FLAGS_ANY_THREAD, "MORVEK_SQLITE_FUNCTION_FLAGS_ANY_THREAD", "any-thread" },
  { 0, NULL, NULL },
};

namespace {

/* The arguments of one call, converted on the stack when they are few. */
class CallArgs {
public:
  CallArgs (int argc, sqlite3_value **argv)
      : n_ (argc > 0 ? (guint) argc : 0), values_ (n_ <= STACK_ARGS ? stack_ : g_new0 (GValue, n_))
  {
    for (guint i = 0; i < n_; i++)
      _morvek_sqlite_value_from_sqlite (argv[i], &values_[i]);
  }
  ~CallArgs ()
  {
    for (guint i = 0; i < n_; i++)
      g_value_unset (&values_[i]);
    if (values_ != stack_)
      g_free (values_);
  }
  CallArgs (const CallArgs &) = delete;
  CallArgs &operator= (const CallArgs &) = delete;

  GValue *values () { return values_; }
  guint size () const { return n_; }

private:
  guint n_;
  GValue stack_[STACK_ARGS] = {};
  GValue *values_;
};

} // namespace

static void
morvek_sqlite_invocation_finish (sqlite3_context *context, MorvekSqliteInvocation *invocation, gboolean wants_result)
{
  if (invocation->error != NULL)
    _morvek_sqlite_result_error (context, invocation->callback->name, invocation->error);
  else if (wants_result)
    _morvek_sqlite_result_from_value (context, invocation->callback->name, &invocation->result);
  g_clear_error (&invocation->error);
  if (G_IS_VALUE (&invocation->result))
    g_value_unset (&invocation->result);
}

static void
morvek_sqlite_scalar_trampoline (sqlite3_context *context, int argc, sqlite3_value **argv)
{
  auto *callback = static_cast<MorvekSqliteCallback *> (sqlite3_user_data (context));
  CallArgs args (argc, argv);
  MorvekSqliteInvocation invocation = {};

  invocation.callback = callback;
  invocation.args = args.values ();
  invocation.n_args = args.size ();
  _morvek_sqlite_invocation_call (&invocation);
  morvek_sqlite_invocation_finish (context, &invocation, TRUE);
}

/* The group of @context: numbered at its first row. A group asked for its
 * value with no row before gets a number of its own. */
static guint64
morvek_sqlite_group (sqlite3_context *context, gboolean make)
{
  auto *slot = static_cast<guint64 *> (sqlite3_aggregate_context (context, make ? sizeof (guint64) : 0));

  if (slot == NULL)
    return make ? 0 : morvek_sqlite_next_group.fetch_add (1);
  if (*slot == 0)
    *slot = morvek_sqlite_next_group.fetch_add (1);
  return *slot;
}

static void
morvek_sqlite_aggregate_call (sqlite3_context *context, gboolean value, gboolean flag, int argc, sqlite3_value **argv)
{
  auto *callback = static_cast<MorvekSqliteCallback *> (sqlite3_user_data (context));
  guint64 group = morvek_sqlite_group (context, !(value && flag));

  if (group == 0)
    {
      sqlite3_result_error_nomem (context);
      return;
    }

  CallArgs args (value ? 0 : argc, argv);
  MorvekSqliteInvocation invocation = {};
  invocation.callback = callback;
  invocation.value = value;
  invocation.flag = flag;
  invocation.group = group;
  invocation.args = args.values ();
  invocation.n_args = args.size ();
  _morvek_sqlite_invocation_call (&invocation);
  morvek_sqlite_invocation_finish (context, &invocation, value);
}

static void
morvek_sqlite_aggregate_step (sqlite3_context *context, int argc, sqlite3_value **argv)
{
  morvek_sqlite_aggregate_call (context, FALSE, FALSE, argc, argv);
}

static void
morvek_sqlite_aggregate_inverse (sqlite3_context *context, int argc, sqlite3_value **argv)
{
  morvek_sqlite_aggregate_call (context, FALSE, TRUE, argc, argv);
}

static void
morvek_sqlite_aggregate_value (sqlite3_context *context)
{
  morvek_sqlite_aggregate_call (context, TRUE, FALSE, 0, NULL);
}

static void
morvek_sqlite_aggregate_final (sqlite3_context *context)
{
  morvek_sqlite_aggregate_call (context, TRUE, TRUE, 0, NULL);
}

/* A text of a collation, NUL-terminated and valid UTF-8: in @buffer when
 * it fits, else newly allocated into *@heap. */
static const gchar *
morvek_sqlite_collation_text (const void *data, int size, gchar *buffer, gsize buffer_size, gchar **heap)
{
  const gchar *text = static_cast<const gchar *> (data);

  if (!g_utf8_validate_len (text, size, NULL))
    return *heap = g_utf8_make_valid (text, size);
  if ((gsize) size < buffer_size)
    {
      memcpy (buffer, text, size);
      buffer[size] = '\0';
      return buffer;
    }
  return *heap = g_strndup (text, size);
}

static int
morvek_sqlite_collation_trampoline (void *data, int a_size, const void *a_data, int b_size, const void *b_data)
{
  auto *callback = static_cast<MorvekSqliteCallback *> (data);
  gchar a_buffer[256];
  gchar b_buffer[256];
  g_autofree gchar *a_heap = NULL;
  g_autofree gchar *b_heap = NULL;
  MorvekSqliteInvocation invocation = {};

  invocation.callback = callback;
  invocation.a = morvek_sqlite_collation_text (a_data, a_size, a_buffer, sizeof a_buffer, &a_heap);
  invocation.b = morvek_sqlite_collation_text (b_data, b_size, b_buffer, sizeof b_buffer, &b_heap);
  /* A collation has no way to fail: a call that cannot be carried counts
   * the texts equal. */
  _morvek_sqlite_invocation_call (&invocation);
  g_clear_error (&invocation.error);
  return (invocation.order > 0) - (invocation.order < 0);
}

/* --------------------------------------------------------- registering */

static int
morvek_sqlite_text_flags (MorvekSqliteFunctionFlags flags)
{
  int bits = SQLITE_UTF8;

  if (flags & MORVEK_SQLITE_FUNCTION_FLAGS_DETERMINISTIC)
    bits |= SQLITE_DETERMINISTIC;
  if (flags & MORVEK_SQLITE_FUNCTION_FLAGS_DIRECT_ONLY)
    bits |= SQLITE_DIRECTONLY;
  if (flags & MORVEK_SQLITE_FUNCTION_FLAGS_INNOCUOUS)
    bits |= SQLITE_INNOCUOUS;
  return bits;
}

static sqlite3 *
morvek_sqlite_functions_require_handle (MorvekSqliteDatabase *self, GError **error)
{
  sqlite3 *handle = _morvek_sqlite_database_get_handle (self);

  if (handle == NULL)
    g_propagate_error (error, morvek_sqlite_sqlite_error (SQLITE_MISUSE, "database is not open"));
  return handle;
}

/* A refused registration: SQLite's message when it set one for @rc, else
 * its text for the code (a bad name or number of arguments sets none). */
static void
morvek_sqlite_report_refusal (MorvekSqliteDatabase *self, sqlite3 *handle, int rc, GError **error)
{
  if (sqlite3_extended_errcode (handle) == rc)
    g_propagate_error (error, morvek_sqlite_database_make_error (self, rc, NULL));
  else
    g_propagate_error (error, morvek_sqlite_sqlite_error (rc, sqlite3_errstr (rc)));
}

/* Registers @callback (taken; NULL removes) under @name; SQLite's code and
 * message on failure. SQLite drops the user data of a failed registration
 * itself. */
static gboolean
morvek_sqlite_register (MorvekSqliteDatabase *self,
                        const gchar *name,
                        gint n_args,
                        MorvekSqliteFunctionFlags flags,
                        MorvekSqliteCallback *callback,
                        gboolean window,
                        GError **error)
{
  sqlite3 *handle = morvek_sqlite_functions_require_handle (self, error);
  if (handle == NULL)
    {
      if (callback != NULL)
        _morvek_sqlite_callback_unref (callback);
      return FALSE;
    }

  if (callback != NULL)
    callback->handle = handle;

  MorvekSqliteConnectionLock lock (handle);
  int rc;
  int bits = morvek_sqlite_text_flags (flags);

  if (callback == NULL)
    rc = sqlite3_create_function_v2 (handle, name, n_args, bits, NULL, NULL, NULL, NULL, NULL);
  else if (callback->kind == MorvekSqliteCallbackKind::SCALAR)
    rc = sqlite3_create_function_v2 (handle, name, n_args, bits, callback, morvek_sqlite_scalar_trampoline, NULL, NULL,
                                     _morvek_sqlite_callback_unref);
  else if (window)
    rc = sqlite3_create_window_function (handle, name, n_args, bits, callback, morvek_sqlite_aggregate_step,
                                         morvek_sqlite_aggregate_final, morvek_sqlite_aggregate_value,
                                         morvek_sqlite_aggregate_inverse, _morvek_sqlite_callback_unref);
  else
    rc = sqlite3_create_function_v2 (handle, name, n_args, bits, callback, NULL, morvek_sqlite_aggregate_step,
                                     morvek_sqlite_aggregate_final, _morvek_sqlite_callback_unref);

  if (rc != SQLITE_OK)
    {
      morvek_sqlite_report_refusal (self, handle, rc, error);
      return FALSE;
    }
  return TRUE;
}

static GType
morvek_sqlite_function_flags_get_type_once (void)
{
  return g_flags_register_static ("MorvekSqliteFunctionFlags", morvek_sqlite_function_flags_values);
}

GType
morvek_sqlite_function_flags_get_type (void)
{
  static gsize morvek_sqlite_function_flags_type_id__once = 0;

  return morvek_sqlite_type_id_once (&morvek_sqlite_function_flags_type_id__once,
                                     morvek_sqlite_function_flags_get_type_once);
}

/**
 * morvek_sqlite_database_create_function:
 * @self: a #MorvekSqliteDatabase
 * @name: the function's SQL name, at most 255 bytes of UTF-8
 * @n_args: the number of arguments, 0 to 127, or -1 for any number
 * @flags: how the function behaves and where its callback may run
 * @func: (scope notified) (closure user_data) (destroy destroy): the
 *   function
 * @user_data: data for @func
 * @destroy: (nullable): frees @user_data once the function is replaced,
 *   removed or its connection closed; called on the thread @func belongs
 *   to
 * @error: return location for a #GError, or %NULL
 *
 * Registers a scalar SQL function, replacing the one of the same name and
 * number of arguments. An error set by @func fails the statement with its
 * message; a result of a type that has no SQL value fails it with
 * %SQLITE_MISMATCH, naming the function and the type.
 *
 * Without %MORVEK_SQLITE_FUNCTION_FLAGS_ANY_THREAD, @func runs only on the
 * calling thread: a statement stepped on another thread (an async query, a
 * list model) carries each call to the calling thread's thread-default
 * main context and waits for it; when that thread is itself waiting for
 * this connection, the call fails at once with %SQLITE_MISUSE instead.
 *
 * ```c
 * static void
 * twice (const GValue *args, guint n_args, GValue *result, gpointer data, GError **error)
 * {
 *   g_value_init (result, G_TYPE_INT64);
 *   g_value_set_int64 (result, 2 * g_value_get_int64 (&args[0]));
 * }
 *
 * morvek_sqlite_database_create_function (db, "twice", 1,
 *                                         MORVEK_SQLITE_FUNCTION_FLAGS_DETERMINISTIC
 *                                           | MORVEK_SQLITE_FUNCTION_FLAGS_ANY_THREAD,
 *                                         twice, NULL, NULL, &error);
 * ```
 *
 * Returns: %TRUE, or %FALSE with @error set (SQLite's code and message for
 *   a bad name or number of arguments, or a function in use)
 */
gboolean
morvek_sqlite_database_create_function (MorvekSqliteDatabase *self,
                                        const gchar *name,
                                        gint n_args,
                                        MorvekSqliteFunctionFlags flags,
                                        MorvekSqliteScalarFunc func,
                                        gpointer user_data,
                                        GDestroyNotify destroy,
                                        GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);
  g_return_val_if_fail (name != NULL, FALSE);
  g_return_val_if_fail (func != NULL, FALSE);

  MorvekSqliteCallback *callback =
    _morvek_sqlite_callback_new (MorvekSqliteCallbackKind::SCALAR, name, flags, user_data, destroy);
  callback->func.scalar = func;
  return morvek_sqlite_register (self, name, n_args, flags, callback, FALSE, error);
}

static gboolean
morvek_sqlite_register_aggregate (MorvekSqliteDatabase *self,
                                  const gchar *name,
                                  gint n_args,
                                  MorvekSqliteFunctionFlags flags,
                                  MorvekSqliteAggregateStepFunc step,
                                  gpointer step_data,
                                  GDestroyNotify step_destroy,
                                  MorvekSqliteAggregateValueFunc value,
                                  gpointer value_data,
                                  GDestroyNotify value_destroy,
                                  gboolean window,
                                  GError **error)
{
  MorvekSqliteCallback *callback =
    _morvek_sqlite_callback_new (MorvekSqliteCallbackKind::AGGREGATE, name, flags, step_data, step_destroy);
  callback->func.step = step;
  callback->value = value;
  callback->value_data = value_data;
  callback->value_destroy = value_destroy;
  return morvek_sqlite_register (self, name, n_args, flags, callback, window, error);
}

/**
 * morvek_sqlite_database_create_aggregate:
 * @self: a #MorvekSqliteDatabase
 * @name: the aggregate's SQL name
 * @n_args: the number of arguments, 0 to 127, or -1 for any number
 * @flags: how the aggregate behaves and where its callbacks may run
 * @step: (scope notified) (closure step_data) (destroy step_destroy): called
 *   for each row of a group
 * @step_data: data for @step
 * @step_destroy: (nullable): frees @step_data, as for
 *   morvek_sqlite_database_create_function()
 * @value: (scope notified) (closure value_data) (destroy value_destroy):
 *   called once at the end of each group for its value
 * @value_data: data for @value
 * @value_destroy: (nullable): frees @value_data
 * @error: return location for a #GError, or %NULL
 *
 * Registers an aggregate SQL function. Errors and threads are as for
 * morvek_sqlite_database_create_function().
 *
 * Returns: %TRUE, or %FALSE with @error set
 */
gboolean
morvek_sqlite_database_create_aggregate (MorvekSqliteDatabase *self,
                                         const gchar *name,
                                         gint n_args,
                                         MorvekSqliteFunctionFlags flags,
                                         MorvekSqliteAggregateStepFunc step,
                                         gpointer step_data,
                                         GDestroyNotify step_destroy,
                                         MorvekSqliteAggregateValueFunc value,
                                         gpointer value_data,
                                         GDestroyNotify value_destroy,
                                         GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);
  g_return_val_if_fail (name != NULL, FALSE);
  g_return_val_if_fail (step != NULL, FALSE);
  g_return_val_if_fail (value != NULL, FALSE);

  return morvek_sqlite_register_aggregate (self, name, n_args, flags, step, step_data, step_destroy, value, value_data,
                                           value_destroy, FALSE, error);
}

/**
 * morvek_sqlite_database_create_window_function:
 * @self: a #MorvekSqliteDatabase
 * @name: the function's SQL name
 * @n_args: the number of arguments, 0 to 127, or -1 for any number
 * @flags: how the function behaves and where its callbacks may run
 * @step: (scope notified) (closure step_data) (destroy step_destroy): called
 *   for each row that joins the window, and with @inverse %TRUE for each
 *   row that leaves it
 * @step_data: data for @step
 * @step_destroy: (nullable): frees @step_data, as for
 *   morvek_sqlite_database_create_function()
 * @value: (scope notified) (closure value_data) (destroy value_destroy):
 *   called for the window's current value, and at the end of the group
 *   with @final %TRUE
 * @value_data: data for @value
 * @value_destroy: (nullable): frees @value_data
 * @error: return location for a #GError, or %NULL
 *
 * Registers an aggregate that may also be used as a window function
 * (`OVER (...)`). Errors and threads are as for
 * morvek_sqlite_database_create_function().
 *
 * Returns: %TRUE, or %FALSE with @error set
 */
gboolean
morvek_sqlite_database_create_window_function (MorvekSqliteDatabase *self,
                                               const gchar *name,
                                               gint n_args,
                                               MorvekSqliteFunctionFlags flags,
                                               MorvekSqliteAggregateStepFunc step,
                                               gpointer step_data,
                                               GDestroyNotify step_destroy,
                                               MorvekSqliteAggregateValueFunc value,
                                               gpointer value_data,
                                               GDestroyNotify value_destroy,
                                               GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);
  g_return_val_if_fail (name != NULL, FALSE);
  g_return_val_if_fail (step != NULL, FALSE);
  g_return_val_if_fail (value != NULL, FALSE);

  return morvek_sqlite_register_aggregate (self, name, n_args, flags, step, step_data, step_destroy, value, value_data,
                                           value_destroy, TRUE, error);
}

/**
 * morvek_sqlite_database_create_sqlite_function: (skip)
 * @self: a #MorvekSqliteDatabase
 * @name: the function's SQL name
 * @n_args: the number of arguments, 0 to 127, or -1 for any number
 * @flags: how the function behaves; it runs on whichever thread SQLite
 *   calls it, as if %MORVEK_SQLITE_FUNCTION_FLAGS_ANY_THREAD were given
 * @func: the function, with SQLite's own signature: it reads its
 *   arguments with sqlite3_value_*() and sets its result, or its error,
 *   with sqlite3_result_*()
 * @user_data: data for @func, as sqlite3_user_data() returns it
 * @destroy: (nullable): frees @user_data once the function is replaced,
 *   removed or its connection closed (or its registration refused)
 * @error: return location for a #GError, or %NULL
 *
 * Registers a scalar SQL function written against SQLite's C API, for a
 * language runtime that converts SQLite's values itself (the Python
 * overrides do). Refusals are as for
 * morvek_sqlite_database_create_function().
 *
 * Returns: %TRUE, or %FALSE with @error set
 */
gboolean
morvek_sqlite_database_create_sqlite_function (MorvekSqliteDatabase *self,
                                               const gchar *name,
                                               gint n_args,
                                               MorvekSqliteFunctionFlags flags,
                                               void (*func) (sqlite3_context *context, int argc, sqlite3_value **argv),
                                               gpointer user_data,
                                               GDestroyNotify destroy,
                                               GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);
  g_return_val_if_fail (name != NULL, FALSE);
  g_return_val_if_fail (func != NULL, FALSE);

  sqlite3 *handle = morvek_sqlite_functions_require_handle (self, error);
  if (handle == NULL)
    {
      if (destroy != NULL)
        destroy (user_data);
      return FALSE;
    }

  MorvekSqliteConnectionLock lock (handle);
  int rc = sqlite3_create_function_v2 (handle, name, n_args, morvek_sqlite_text_flags (flags), user_data, func, NULL,
                                       NULL, destroy);
  if (rc != SQLITE_OK)
    {
      morvek_sqlite_report_refusal (self, handle, rc, error);
      return FALSE;
    }
  return TRUE;
}

/**
 * morvek_sqlite_database_create_sqlite_aggregate: (skip)
 * @self: a #MorvekSqliteDatabase
 * @name: the aggregate's SQL name
 * @n_args: the number of arguments, 0 to 127, or -1 for any number
 * @flags: how the aggregate behaves; it runs on whichever thread SQLite
 *   calls it, as if %MORVEK_SQLITE_FUNCTION_FLAGS_ANY_THREAD were given
 * @step: called for each row, with SQLite's own signature
 * @final: called at the end of each group for its value
 * @value: (nullable): the current value of a window; with @inverse, makes
 *   a window function
 * @inverse: (nullable): called for each row that leaves the window
 * @user_data: data for the callbacks, as sqlite3_user_data() returns it
 * @destroy: (nullable): frees @user_data, as for
 *   morvek_sqlite_database_create_sqlite_function()
 * @error: return location for a #GError, or %NULL
 *
 * Registers an aggregate, or with @value and @inverse a window function,
 * written against SQLite's C API (the Python overrides use it).
 *
 * Returns: %TRUE, or %FALSE with @error set (%SQLITE_MISUSE also when only
 *   one of @value and @inverse is given)
 */
gboolean
morvek_sqlite_database_create_sqlite_aggregate (MorvekSqliteDatabase *self,
                                                const gchar *name,
                                                gint n_args,
                                                MorvekSqliteFunctionFlags flags,
                                                void (*step) (sqlite3_context *context, int argc, sqlite3_value **argv),
                                                void (*final) (sqlite3_context *context),
                                                void (*value) (sqlite3_context *context),
                                                void (*inverse) (sqlite3_context *context,
                                                                 int argc,
                                                                 sqlite3_value **argv),
                                                gpointer user_data,
                                                GDestroyNotify destroy,
                                                GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);
  g_return_val_if_fail (name != NULL, FALSE);
  g_return_val_if_fail (step != NULL, FALSE);
  g_return_val_if_fail (final != NULL, FALSE);

  sqlite3 *handle = morvek_sqlite_functions_require_handle (self, error);
  if (handle == NULL)
    {
      if (destroy != NULL)
        destroy (user_data);
      return FALSE;
    }

  MorvekSqliteConnectionLock lock (handle);
  int rc = sqlite3_create_window_function (handle, name, n_args, morvek_sqlite_text_flags (flags), user_data, step,
                                           final, value, inverse, destroy);
  if (rc != SQLITE_OK)
    {
      morvek_sqlite_report_refusal (self, handle, rc, error);
      return FALSE;
    }
  return TRUE;
}

/**
 * morvek_sqlite_database_remove_function:
 * @self: a #MorvekSqliteDatabase
 * @name: the function's SQL name
 * @n_args: the number of arguments it was registered with
 * @error: return location for a #GError, or %NULL
 *
 * Removes a function, aggregate or window function registered with that
 * name and number of arguments. While a statement that uses it is running
 * SQLite refuses, with %SQLITE_BUSY, and the function stays.
 *
 * Returns: %TRUE, or %FALSE with @error set
 */
gboolean
morvek_sqlite_database_remove_function (MorvekSqliteDatabase *self, const gchar *name, gint n_args, GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);
  g_return_val_if_fail (name != NULL, FALSE);

  return morvek_sqlite_register (self, name, n_args, MORVEK_SQLITE_FUNCTION_FLAGS_NONE, NULL, FALSE, error);
}

/**
 * morvek_sqlite_database_create_collation:
 * @self: a #MorvekSqliteDatabase
 * @name: the collation's name, as `COLLATE` names it
 * @flags: only %MORVEK_SQLITE_FUNCTION_FLAGS_ANY_THREAD counts
 * @func: (nullable) (scope notified) (closure user_data) (destroy destroy):
 *   the order, or %NULL to remove the collation
 * @user_data: data for @func
 * @destroy: (nullable): frees @user_data, as for
 *   morvek_sqlite_database_create_function()
 * @error: return location for a #GError, or %NULL
 *
 * Registers a collation, replacing the one of the same name. Threads are
 * as for morvek_sqlite_database_create_function(); a comparison that
 * cannot be carried to the owner's thread counts the texts equal, since a
 * collation has no way to fail its statement.
 *
 * Returns: %TRUE, or %FALSE with @error set (%SQLITE_BUSY while a
 *   statement that uses the collation is running)
 */
gboolean
morvek_sqlite_database_create_collation (MorvekSqliteDatabase *self,
                                         const gchar *name,
                                         MorvekSqliteFunctionFlags flags,
                                         MorvekSqliteCollationFunc func,
                                         gpointer user_data,
                                         GDestroyNotify destroy,
                                         GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);
  g_return_val_if_fail (name != NULL, FALSE);

  MorvekSqliteCallback *callback = NULL;
  if (func != NULL)
    {
      callback = _morvek_sqlite_callback_new (MorvekSqliteCallbackKind::COLLATION, name, flags, user_data, destroy);
      callback->func.collation = func;
    }
  else if (destroy != NULL)
    {
      destroy (user_data);
    }

  sqlite3 *handle = morvek_sqlite_functions_require_handle (self, error);
  if (handle == NULL)
    {
      if (callback != NULL)
        _morvek_sqlite_callback_unref (callback);
      return FALSE;
    }

  if (callback != NULL)
    callback->handle = handle;

  MorvekSqliteConnectionLock lock (handle);
  int rc;
  if (callback != NULL)
    rc = sqlite3_create_collation_v2 (handle, name, SQLITE_UTF8, callback, morvek_sqlite_collation_trampoline,
                                      _morvek_sqlite_callback_unref);
  else
    rc = sqlite3_create_collation_v2 (handle, name, SQLITE_UTF8, NULL, NULL, NULL);

  if (rc != SQLITE_OK)
    {
      /* Unlike a function's, a refused collation's data is not dropped by
       * SQLite. */
      if (callback != NULL)
        _morvek_sqlite_callback_unref (callback);
      morvek_sqlite_report_refusal (self, handle, rc, error);
      return FALSE;
    }
  return TRUE;
}
