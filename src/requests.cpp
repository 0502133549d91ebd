/* requests.cpp: async queries that the caller numbers, each result handed
 * to the one reply function of the connection. A binding that turns every
 * result into a promise of its own then crosses into its runtime through
 * one callback made once, not through a callback and a result object made
 * for each call. */

#include "morvek-sqlite-basics-private.h"

namespace {

/* The reply function of a connection: held by the connection and by each
 * request made while it was set, so that a request always answers to the
 * function it was made with, and @notify runs once, after the last, on the
 * thread that set it. */
struct Replies {
  gint refs;
  MorvekSqliteReplyFunc func;
  gpointer user_data;
  GDestroyNotify notify;
  GThread *thread;
  GMainContext *context;
};

struct Request {
  Replies *replies;
  guint number;
};

} // namespace

static GQuark
morvek_sqlite_replies_quark (void)
{
  static gsize quark = 0;

  if (g_once_init_enter (&quark))
    g_once_init_leave (&quark, g_quark_from_static_string ("morvek-sqlite-replies"));
  return (GQuark) quark;
}

static Replies *
morvek_sqlite_replies_ref (Replies *replies)
{
  g_atomic_int_inc (&replies->refs);
  return replies;
}

static gboolean
morvek_sqlite_replies_free (gpointer data)
{
  auto *replies = static_cast<Replies *> (data);

  MORVEK_SQLITE_TAKE_OVER (replies);
  if (replies->notify != NULL)
    replies->notify (replies->user_data);
  g_main_context_unref (replies->context);
  g_free (replies);
  return G_SOURCE_REMOVE;
}

/* The last hold may go on another thread: the worker drops the last
 * reference of a connection when a job's end outlives its caller's. The
 * data of a script's function is then freed on the setter's own context,
 * never on a thread its runtime forbids. */
static void
morvek_sqlite_replies_unref (gpointer data)
{
  auto *replies = static_cast<Replies *> (data);

  MORVEK_SQLITE_TAKE_OVER (replies);
  if (!g_atomic_int_dec_and_test (&replies->refs))
    return;
  if (replies->notify == NULL || replies->thread == g_thread_self ())
    {
      morvek_sqlite_replies_free (replies);
      return;
    }
  /* Nothing of @replies is read here once it is handed over. */
  _morvek_sqlite_idle_on (replies->context, G_PRIORITY_DEFAULT_IDLE, morvek_sqlite_replies_free, replies, NULL, NULL);
}

/* On the requester's context: the one reply, then the request's hold on
 * the function it answered to. */
static void
morvek_sqlite_request_done (GObject *source, GAsyncResult *result, gpointer data)
{
  auto *request = static_cast<Request *> (data);
  auto *db = MORVEK_SQLITE_DATABASE (source);
  GError *error = NULL;
  g_autoptr (MorvekSqliteRowBatch) rows = morvek_sqlite_database_query_finish (db, result, &error);

  request->replies->func (db, request->number, rows, error, request->replies->user_data);
  g_clear_error (&error);
  morvek_sqlite_replies_unref (request->replies);
  g_free (request);
}

/**
 * morvek_sqlite_database_set_reply_func:
 * @self: a #MorvekSqliteDatabase
 * @func: (nullable) (scope notified) (closure user_data) (destroy notify):
 *   the function that takes every result of
 *   morvek_sqlite_database_query_request(), or %NULL for none
 * @user_data: data for @func
 * @notify: (nullable): frees @user_data when neither the connection nor a
 *   request holds @func any longer: on this thread, or from the
 *   thread-default main context of this call when the last hold went on
 *   another thread
 *
 * Sets the one function that takes the results of the connection's
 * numbered requests, in place of the one set before. A request made
 * earlier still answers to the function that was set when it was made.
 * The connection holds @func until it is finalised or another is set.
 *
 * This is made for the bindings of scripting languages, which pay for
 * each callback and result object they make far more than the query
 * costs: one function, made once, takes every result, and the binding
 * pairs it with its own promise by the request's number. Other callers
 * are better served by morvek_sqlite_database_query_async().
 */
void
morvek_sqlite_database_set_reply_func (MorvekSqliteDatabase *self,
                                       MorvekSqliteReplyFunc func,
                                       gpointer user_data,
                                       GDestroyNotify notify)
{
  g_return_if_fail (self != NULL);

  Replies *replies = NULL;
  if (func != NULL)
    {
      replies = g_new0 (Replies, 1);
      g_atomic_int_set (&replies->refs, 1);
      replies->func = func;
      replies->user_data = user_data;
      replies->notify = notify;
      replies->thread = g_thread_self ();
      replies->context = g_main_context_ref_thread_default ();
      MORVEK_SQLITE_HAND_OVER (replies);
    }
  else if (notify != NULL)
    {
      notify (user_data);
    }
  g_object_set_qdata_full (G_OBJECT (self), morvek_sqlite_replies_quark (), replies,
                           morvek_sqlite_replies_unref);
}

/**
 * morvek_sqlite_database_query_request:
 * @self: a #MorvekSqliteDatabase with a reply function set
 * @request: the caller's number for the request, handed back with its
 *   result
 * @sql: one SQL statement
 * @params: (nullable): its parameters, as morvek_sqlite_statement_bind_values()
 *   takes them, or %NULL for none; a floating reference is consumed
 * @cancellable: (nullable): a #GCancellable, or %NULL
 *
 * morvek_sqlite_database_query_async(), with its result handed to the
 * reply function set by morvek_sqlite_database_set_reply_func() together
 * with @request: exactly once, on the thread-default main context of the
 * calling thread, after the jobs queued before it. The numbers are the
 * caller's own; the library does not read them.
 */
void
morvek_sqlite_database_query_request (MorvekSqliteDatabase *self,
                                      guint request,
                                      const gchar *sql,
                                      GVariant *params,
                                      GCancellable *cancellable)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (sql != NULL);
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));

  auto *replies = static_cast<Replies *> (g_object_get_qdata (G_OBJECT (self), morvek_sqlite_replies_quark ()));
  g_return_if_fail (replies != NULL);

  Request *pending = g_new (Request, 1);
  pending->replies = morvek_sqlite_replies_ref (replies);
  pending->number = request;
  morvek_sqlite_database_query_async (self, sql, params, cancellable, morvek_sqlite_request_done, pending);
}
