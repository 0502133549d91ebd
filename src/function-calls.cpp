/* function-calls.cpp: a call of an application's SQL function or
 * collation, run on the stepping thread or carried to the thread its
 * callback belongs to, and the thread marks that keep such a carry from
 * waiting for ever.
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
#include "morvek-sqlite-function-calls-private.h"
#include "morvek-sqlite-function-values-private.h"

/* What a thread that owns callbacks shows the threads that wait for it:
 * the connection it is entering or inside, or NULL. */
struct MorvekSqliteThreadMark {
  gint ref;
  gpointer entered;
};

namespace {

enum class CarriedState {
  PENDING,
  RUNNING,
  DONE,
  ABANDONED
};

struct Carried {
  gint ref;
  MorvekSqliteInvocation invocation;
  CarriedState state;
  gchar *a_copy;
  gchar *b_copy;
};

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

/* ------------------------------------------------------- thread marks */

gint _morvek_sqlite_marked_threads;

static void
morvek_sqlite_thread_mark_unref (gpointer data)
{
  auto *mark = static_cast<MorvekSqliteThreadMark *> (data);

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
static MorvekSqliteThreadMark *
morvek_sqlite_thread_mark_get (void)
{
  auto *mark = static_cast<MorvekSqliteThreadMark *> (g_private_get (&morvek_sqlite_thread_mark_key));

  if (mark == NULL)
    {
      mark = g_new0 (MorvekSqliteThreadMark, 1);
      mark->ref = 1;
      g_private_set (&morvek_sqlite_thread_mark_key, mark);
      g_atomic_int_inc (&_morvek_sqlite_marked_threads);
    }
  return mark;
}

gpointer
_morvek_sqlite_caller_enter (sqlite3 *handle)
{
  auto *mark = static_cast<MorvekSqliteThreadMark *> (g_private_get (&morvek_sqlite_thread_mark_key));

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
  auto *mark = static_cast<MorvekSqliteThreadMark *> (g_private_get (&morvek_sqlite_thread_mark_key));

  if (G_LIKELY (mark == NULL))
    return;
  g_atomic_pointer_set (&mark->entered, before);
}

/* ----------------------------------------------------------- callbacks */

static void
morvek_sqlite_callback_free (MorvekSqliteCallback *callback)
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
morvek_sqlite_run_on_owner (MorvekSqliteCallback *callback, GSourceFunc func, gpointer data, GDestroyNotify destroy)
{
  _morvek_sqlite_idle_on (callback->owner_context, G_PRIORITY_DEFAULT, func, data, destroy, "morvek-sqlite carried call");
}

static gboolean
morvek_sqlite_callback_free_cb (gpointer data)
{
  MORVEK_SQLITE_TAKE_OVER (data);
  morvek_sqlite_callback_free (static_cast<MorvekSqliteCallback *> (data));
  return G_SOURCE_REMOVE;
}

static MorvekSqliteCallback *
morvek_sqlite_callback_ref (MorvekSqliteCallback *callback)
{
  g_atomic_int_inc (&callback->ref);
  return callback;
}

void
_morvek_sqlite_callback_unref (gpointer data)
{
  auto *callback = static_cast<MorvekSqliteCallback *> (data);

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

MorvekSqliteCallback *
_morvek_sqlite_callback_new (MorvekSqliteCallbackKind kind,
                             const gchar *name,
                             MorvekSqliteFunctionFlags flags,
                             gpointer user_data,
                             GDestroyNotify destroy)
{
  MorvekSqliteCallback *callback = g_new0 (MorvekSqliteCallback, 1);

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
morvek_sqlite_invocation_run (MorvekSqliteInvocation *invocation)
{
  MorvekSqliteCallback *callback = invocation->callback;

  switch (callback->kind)
    {
    case MorvekSqliteCallbackKind::SCALAR:
      callback->func.scalar (invocation->args, invocation->n_args, &invocation->result, callback->user_data,
                             &invocation->error);
      break;
    case MorvekSqliteCallbackKind::AGGREGATE:
      if (invocation->value)
        callback->value (invocation->group, invocation->flag, &invocation->result, callback->value_data,
                         &invocation->error);
      else
        callback->func.step (invocation->group, invocation->flag, invocation->args, invocation->n_args,
                             callback->user_data, &invocation->error);
      break;
    case MorvekSqliteCallbackKind::COLLATION:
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

  MorvekSqliteInvocation *invocation = &carried->invocation;
  for (guint i = 0; i < invocation->n_args; i++)
    g_value_unset (&invocation->args[i]);
  g_free (invocation->args);
  if (G_IS_VALUE (&invocation->result))
    g_value_unset (&invocation->result);
  g_clear_error (&invocation->error);
  g_free (carried->a_copy);
  g_free (carried->b_copy);
  _morvek_sqlite_callback_unref (invocation->callback);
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
morvek_sqlite_set_owner_blocked (MorvekSqliteInvocation *invocation)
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
morvek_sqlite_invocation_carry (MorvekSqliteInvocation *invocation)
{
  MorvekSqliteCallback *callback = invocation->callback;
  sqlite3 *handle = callback->handle;
  MorvekSqliteThreadMark *mark = callback->owner_mark;

  Carried *carried = g_new0 (Carried, 1);
  carried->ref = 2;
  carried->state = CarriedState::PENDING;
  MorvekSqliteInvocation *copy = &carried->invocation;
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

void
_morvek_sqlite_invocation_call (MorvekSqliteInvocation *invocation)
{
  MorvekSqliteCallback *callback = invocation->callback;

  if (callback->owner_thread == NULL || callback->owner_thread == g_thread_self ())
    morvek_sqlite_invocation_run (invocation);
  else
    morvek_sqlite_invocation_carry (invocation);
}
