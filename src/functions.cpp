/* functions.cpp: SQL functions, aggregates, window functions and
 * collations whose callbacks the application writes, and the carrying of
 * a call to the thread its callback belongs to.
 *
 * A callback registered without MORVEK_SQLITE_FUNCTION_FLAGS_ANY_THREAD
 * belongs to the thread that registered it. SQLite calls it on whichever
 * thread steps the statement; on another thread (the connection's worker,
 * for an async call or a list model) the call is carried to the owner's
 * thread-default main context (as an idle source of its own) and the
 * stepping thread waits for it. That
 * wait would never end while the owner is itself waiting for the same
 * connection, whose mutex the stepping thread holds: so every thread that
 * owns a callback marks, around each call of the library that enters a
 * connection, which connection it is entering (_morvek_sqlite_caller_enter),
 * and a waiting call that sees its owner enter its own connection fails at
 * once instead of waiting. */

#include "morvek-sqlite-database-private.h"
#include "morvek-sqlite-function-values-private.h"

#include <atomic>
#include <string.h>

namespace {

enum class CallbackKind {
  SCALAR,
  AGGREGATE,
  COLLATION
};

/* What a thread that owns callbacks shows the threads that wait for it:
 * the connection it is entering or inside, or NULL. */
struct ThreadMark {
  gint ref;
  gpointer entered;
};

/* One registered function or collation, SQLite's user data. */
struct Callback {
  gint ref;
  CallbackKind kind;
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
  ThreadMark *owner_mark;
  /* The connection it is registered on. */
  sqlite3 *handle;
};

/* One call of a callback, with everything it reads and writes. A call
 * carried to another thread owns its arguments, so that the owner may
 * finish it after the waiting thread gave up. */
struct Invocation {
  Callback *callback;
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

enum class CarriedState {
  PENDING,
  RUNNING,
  DONE,
  ABANDONED
};

struct Carried {
  gint ref;
  Invocation invocation;
  CarriedState state;
  gchar *a_copy;
  gchar *b_copy;
};

/* Arguments of up to this many values are converted on the stack. */
constexpr guint STACK_ARGS = 8;

} // namespace

static void morvek_sqlite_thread_mark_drop (gpointer data);

/* The calling thread's mark, dropped when the thread ends. */
static GPrivate morvek_sqlite_thread_mark_key = G_PRIVATE_INIT (morvek_sqlite_thread_mark_drop);

/* Guards the state of every carried call; the cond wakes its waiters when
 * a call is done or an owner enters a connection. */
static GMutex morvek_sqlite_carried_lock;
static GCond morvek_sqlite_carried_cond;
/* How many threads wait for a carried call: an owner entering a connection
 * wakes them only then. */
static gint morvek_sqlite_carried_waiting;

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

/* ------------------------------------------------------- thread marks */

gint _morvek_sqlite_marked_threads;

static void
morvek_sqlite_thread_mark_unref (gpointer data)
{
  auto *mark = static_cast<ThreadMark *> (data);

  if (g_atomic_int_dec_and_test (&mark->ref))
    g_free (mark);
}

/* At the end of a thread that had a mark: the callbacks it owned may keep
 * the mark, but the thread no longer enters anything. */
static void
morvek_sqlite_thread_mark_drop (gpointer data)
{
  g_atomic_int_dec_and_test (&_morvek_sqlite_marked_threads);
  morvek_sqlite_thread_mark_unref (data);
}

/* The mark of the calling thread, made on first use. */
static ThreadMark *
morvek_sqlite_thread_mark_get (void)
{
  auto *mark = static_cast<ThreadMark *> (g_private_get (&morvek_sqlite_thread_mark_key));

  if (mark == NULL)
    {
      mark = g_new0 (ThreadMark, 1);
      mark->ref = 1;
      g_private_set (&morvek_sqlite_thread_mark_key, mark);
      g_atomic_int_inc (&_morvek_sqlite_marked_threads);
    }
  return mark;
}

gpointer
_morvek_sqlite_caller_enter (sqlite3 *handle)
{
  auto *mark = static_cast<ThreadMark *> (g_private_get (&morvek_sqlite_thread_mark_key));

  if (G_LIKELY (mark == NULL))
    return NULL;

  gpointer before = g_atomic_pointer_get (&mark->entered);
  g_atomic_pointer_set (&mark->entered, handle);
  /* After the mark: a waiter counted from now on sees it. */
  if (g_atomic_int_get (&morvek_sqlite_carried_waiting) > 0)
    {
      _morvek_sqlite_mutex_lock (&morvek_sqlite_carried_lock);
      g_cond_broadcast (&morvek_sqlite_carried_cond);
      _morvek_sqlite_mutex_unlock (&morvek_sqlite_carried_lock);
    }
  return before;
}

void
_morvek_sqlite_caller_leave (gpointer before)
{
  auto *mark = static_cast<ThreadMark *> (g_private_get (&morvek_sqlite_thread_mark_key));

  if (G_LIKELY (mark == NULL))
    return;
  g_atomic_pointer_set (&mark->entered, before);
}

/* ----------------------------------------------------------- callbacks */

static void
morvek_sqlite_callback_free (Callback *callback)
{
  if (callback->destroy != NULL)
    callback->destroy (callback->user_data);
  if (callback->value_destroy != NULL)
    callback->value_destroy (callback->value_data);
  if (callback->owner_context != NULL)
    g_main_context_unref (callback->owner_context);
  if (callback->owner_mark != NULL)
    morvek_sqlite_thread_mark_unref (callback->owner_mark);
  g_free (callback->name);
  g_free (callback);
}

/* Queues @func on the owner's context, always as a source of its own:
 * g_main_context_invoke() would run it at once on a thread whose
 * thread-default context is the owner's and free to acquire (any thread
 * that pushed none, when the owner's is the global default). */
static void
morvek_sqlite_run_on_owner (Callback *callback, GSourceFunc func, gpointer data, GDestroyNotify destroy)
{
  GSource *source = g_idle_source_new ();

  g_source_set_priority (source, G_PRIORITY_DEFAULT);
  g_source_set_callback (source, func, data, destroy);
  g_source_set_static_name (source, "morvek-sqlite carried call");
  g_source_attach (source, callback->owner_context);
  g_source_unref (source);
}

static gboolean
morvek_sqlite_callback_free_cb (gpointer data)
{
  MORVEK_SQLITE_TAKE_OVER (data);
  morvek_sqlite_callback_free (static_cast<Callback *> (data));
  return G_SOURCE_REMOVE;
}

static Callback *
morvek_sqlite_callback_ref (Callback *callback)
{
  g_atomic_int_inc (&callback->ref);
  return callback;
}

/* The user data's destroy notify runs where the callback may run: a bound
 * callback's on its owner's context (a connection may close, and SQLite
 * drop its functions, on the worker). */
static void
morvek_sqlite_callback_unref (gpointer data)
{
  auto *callback = static_cast<Callback *> (data);

  if (!g_atomic_int_dec_and_test (&callback->ref))
    return;
  if (callback->owner_thread != NULL && callback->owner_thread != g_thread_self ())
    {
      MORVEK_SQLITE_HAND_OVER (callback);
      morvek_sqlite_run_on_owner (callback, morvek_sqlite_callback_free_cb, callback, NULL);
    }
  else
    morvek_sqlite_callback_free (callback);
}

static Callback *
morvek_sqlite_callback_new (
  CallbackKind kind, const gchar *name, MorvekSqliteFunctionFlags flags, gpointer user_data, GDestroyNotify destroy)
{
  Callback *callback = g_new0 (Callback, 1);

  callback->ref = 1;
  callback->kind = kind;
  callback->name = g_strdup (name);
  callback->user_data = user_data;
  callback->destroy = destroy;
  if (!(flags & MORVEK_SQLITE_FUNCTION_FLAGS_ANY_THREAD))
    {
      callback->owner_thread = g_thread_self ();
      callback->owner_context = g_main_context_ref_thread_default ();
      callback->owner_mark = morvek_sqlite_thread_mark_get ();
      g_atomic_int_inc (&callback->owner_mark->ref);
    }
  return callback;
}

/* ------------------------------------------------------ running a call */

static void
morvek_sqlite_invocation_run (Invocation *invocation)
{
  Callback *callback = invocation->callback;

  switch (callback->kind)
    {
    case CallbackKind::SCALAR:
      callback->func.scalar (invocation->args, invocation->n_args, &invocation->result, callback->user_data,
                             &invocation->error);
      break;
    case CallbackKind::AGGREGATE:
      if (invocation->value)
        callback->value (invocation->group, invocation->flag, &invocation->result, callback->value_data,
                         &invocation->error);
      else
        callback->func.step (invocation->group, invocation->flag, invocation->args, invocation->n_args,
                             callback->user_data, &invocation->error);
      break;
    case CallbackKind::COLLATION:
      invocation->order = callback->func.collation (invocation->a, invocation->b, callback->user_data);
      break;
    }
}

static void
morvek_sqlite_carried_unref (gpointer data)
{
  auto *carried = static_cast<Carried *> (data);

  if (!g_atomic_int_dec_and_test (&carried->ref))
    return;

  Invocation *invocation = &carried->invocation;
  for (guint i = 0; i < invocation->n_args; i++)
    g_value_unset (&invocation->args[i]);
  g_free (invocation->args);
  if (G_IS_VALUE (&invocation->result))
    g_value_unset (&invocation->result);
  g_clear_error (&invocation->error);
  g_free (carried->a_copy);
  g_free (carried->b_copy);
  morvek_sqlite_callback_unref (invocation->callback);
  g_free (carried);
}

/* On the owner's thread. */
static gboolean
morvek_sqlite_carried_dispatch (gpointer data)
{
  auto *carried = static_cast<Carried *> (data);

  MORVEK_SQLITE_TAKE_OVER (carried);
  _morvek_sqlite_mutex_lock (&morvek_sqlite_carried_lock);
  gboolean abandoned = carried->state == CarriedState::ABANDONED;
  if (!abandoned)
    carried->state = CarriedState::RUNNING;
  _morvek_sqlite_mutex_unlock (&morvek_sqlite_carried_lock);
  if (abandoned)
    return G_SOURCE_REMOVE;

  morvek_sqlite_invocation_run (&carried->invocation);

  _morvek_sqlite_mutex_lock (&morvek_sqlite_carried_lock);
  if (carried->state == CarriedState::RUNNING)
    carried->state = CarriedState::DONE;
  g_cond_broadcast (&morvek_sqlite_carried_cond);
  _morvek_sqlite_mutex_unlock (&morvek_sqlite_carried_lock);
  return G_SOURCE_REMOVE;
}

static void
morvek_sqlite_set_owner_blocked (Invocation *invocation)
{
  g_set_error (&invocation->error, MORVEK_SQLITE_SQLITE_ERROR, SQLITE_MISUSE,
               "%s: the function belongs to a thread that is itself waiting for this connection, so it cannot be "
               "called from another thread now (call it from its own thread, or wait for the connection "
               "asynchronously)",
               invocation->callback->name);
}

/* Carries @invocation to its callback's owner and waits for it there,
 * unless the owner is entering @handle, or enters it while this waits:
 * then the invocation fails at once with SQLITE_MISUSE. */
static void
morvek_sqlite_invocation_carry (Invocation *invocation)
{
  Callback *callback = invocation->callback;
  sqlite3 *handle = callback->handle;
  ThreadMark *mark = callback->owner_mark;

  Carried *carried = g_new0 (Carried, 1);
  carried->ref = 2;
  carried->state = CarriedState::PENDING;
  Invocation *copy = &carried->invocation;
  copy->callback = morvek_sqlite_callback_ref (callback);
  copy->value = invocation->value;
  copy->flag = invocation->flag;
  copy->group = invocation->group;
  copy->n_args = invocation->n_args;
  copy->args = g_new0 (GValue, MAX (invocation->n_args, 1));
  for (guint i = 0; i < invocation->n_args; i++)
    {
      g_value_init (&copy->args[i], G_VALUE_TYPE (&invocation->args[i]));
      g_value_copy (&invocation->args[i], &copy->args[i]);
    }
  copy->a = carried->a_copy = g_strdup (invocation->a);
  copy->b = carried->b_copy = g_strdup (invocation->b);

  g_atomic_int_inc (&morvek_sqlite_carried_waiting);
  _morvek_sqlite_mutex_lock (&morvek_sqlite_carried_lock);
  if (g_atomic_pointer_get (&mark->entered) != handle)
    {
      MORVEK_SQLITE_HAND_OVER (carried);
      morvek_sqlite_run_on_owner (callback, morvek_sqlite_carried_dispatch, carried, morvek_sqlite_carried_unref);
      while (carried->state != CarriedState::DONE && g_atomic_pointer_get (&mark->entered) != handle)
        {
          MORVEK_SQLITE_HAND_OVER (&morvek_sqlite_carried_lock);
          g_cond_wait (&morvek_sqlite_carried_cond, &morvek_sqlite_carried_lock);
          MORVEK_SQLITE_TAKE_OVER (&morvek_sqlite_carried_lock);
        }
    }
  else
    {
      /* Never handed over: the second reference is the source's. */
      g_atomic_int_dec_and_test (&carried->ref);
    }
  gboolean done = carried->state == CarriedState::DONE;
  if (!done)
    carried->state = CarriedState::ABANDONED;
  _morvek_sqlite_mutex_unlock (&morvek_sqlite_carried_lock);
  g_atomic_int_add (&morvek_sqlite_carried_waiting, -1);

  if (done)
    {
      invocation->result = copy->result;
      memset (&copy->result, 0, sizeof copy->result);
      invocation->error = g_steal_pointer (&copy->error);
      invocation->order = copy->order;
    }
  else
    {
      morvek_sqlite_set_owner_blocked (invocation);
    }
  morvek_sqlite_carried_unref (carried);
}

static void
morvek_sqlite_invocation_call (Invocation *invocation)
{
  Callback *callback = invocation->callback;

  if (callback->owner_thread == NULL || callback->owner_thread == g_thread_self ())
    morvek_sqlite_invocation_run (invocation);
  else
    morvek_sqlite_invocation_carry (invocation);
}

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
morvek_sqlite_invocation_finish (sqlite3_context *context, Invocation *invocation, gboolean wants_result)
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
  auto *callback = static_cast<Callback *> (sqlite3_user_data (context));
  CallArgs args (argc, argv);
  Invocation invocation = {};

  invocation.callback = callback;
  invocation.args = args.values ();
  invocation.n_args = args.size ();
  morvek_sqlite_invocation_call (&invocation);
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
  auto *callback = static_cast<Callback *> (sqlite3_user_data (context));
  guint64 group = morvek_sqlite_group (context, !(value && flag));

  if (group == 0)
    {
      sqlite3_result_error_nomem (context);
      return;
    }

  CallArgs args (value ? 0 : argc, argv);
  Invocation invocation = {};
  invocation.callback = callback;
  invocation.value = value;
  invocation.flag = flag;
  invocation.group = group;
  invocation.args = args.values ();
  invocation.n_args = args.size ();
  morvek_sqlite_invocation_call (&invocation);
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
  auto *callback = static_cast<Callback *> (data);
  gchar a_buffer[256];
  gchar b_buffer[256];
  g_autofree gchar *a_heap = NULL;
  g_autofree gchar *b_heap = NULL;
  Invocation invocation = {};

  invocation.callback = callback;
  invocation.a = morvek_sqlite_collation_text (a_data, a_size, a_buffer, sizeof a_buffer, &a_heap);
  invocation.b = morvek_sqlite_collation_text (b_data, b_size, b_buffer, sizeof b_buffer, &b_heap);
  /* A collation has no way to fail: a call that cannot be carried counts
   * the texts equal. */
  morvek_sqlite_invocation_call (&invocation);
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
                        Callback *callback,
                        gboolean window,
                        GError **error)
{
  sqlite3 *handle = morvek_sqlite_functions_require_handle (self, error);
  if (handle == NULL)
    {
      if (callback != NULL)
        morvek_sqlite_callback_unref (callback);
      return FALSE;
    }

  if (callback != NULL)
    callback->handle = handle;

  MorvekSqliteConnectionLock lock (handle);
  int rc;
  int bits = morvek_sqlite_text_flags (flags);

  if (callback == NULL)
    rc = sqlite3_create_function_v2 (handle, name, n_args, bits, NULL, NULL, NULL, NULL, NULL);
  else if (callback->kind == CallbackKind::SCALAR)
    rc = sqlite3_create_function_v2 (handle, name, n_args, bits, callback, morvek_sqlite_scalar_trampoline, NULL, NULL,
                                     morvek_sqlite_callback_unref);
  else if (window)
    rc = sqlite3_create_window_function (handle, name, n_args, bits, callback, morvek_sqlite_aggregate_step,
                                         morvek_sqlite_aggregate_final, morvek_sqlite_aggregate_value,
                                         morvek_sqlite_aggregate_inverse, morvek_sqlite_callback_unref);
  else
    rc = sqlite3_create_function_v2 (handle, name, n_args, bits, callback, NULL, morvek_sqlite_aggregate_step,
                                     morvek_sqlite_aggregate_final, morvek_sqlite_callback_unref);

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

  Callback *callback = morvek_sqlite_callback_new (CallbackKind::SCALAR, name, flags, user_data, destroy);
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
  Callback *callback = morvek_sqlite_callback_new (CallbackKind::AGGREGATE, name, flags, step_data, step_destroy);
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

  Callback *callback = NULL;
  if (func != NULL)
    {
      callback = morvek_sqlite_callback_new (CallbackKind::COLLATION, name, flags, user_data, destroy);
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
        morvek_sqlite_callback_unref (callback);
      return FALSE;
    }

  if (callback != NULL)
    callback->handle = handle;

  MorvekSqliteConnectionLock lock (handle);
  int rc;
  if (callback != NULL)
    rc = sqlite3_create_collation_v2 (handle, name, SQLITE_UTF8, callback, morvek_sqlite_collation_trampoline,
                                      morvek_sqlite_callback_unref);
  else
    rc = sqlite3_create_collation_v2 (handle, name, SQLITE_UTF8, NULL, NULL, NULL);

  if (rc != SQLITE_OK)
    {
      /* Unlike a function's, a refused collation's data is not dropped by
       * SQLite. */
      if (callback != NULL)
        morvek_sqlite_callback_unref (callback);
      morvek_sqlite_report_refusal (self, handle, rc, error);
      return FALSE;
    }
  return TRUE;
}
