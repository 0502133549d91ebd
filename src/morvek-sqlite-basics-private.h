/* morvek-sqlite-basics-private.h: what every module of the library shares:
 * the assertion name, the thread sanitizer's hand-over marks, the type-id
 * helper, the connection lock and the caller mark, and the error helper.
 * Never installed; include it, or a private header that includes it,
 * before any other header. */

#ifndef MORVEK_SQLITE_BASICS_PRIVATE_H
#define MORVEK_SQLITE_BASICS_PRIVATE_H

#include "morvek-sqlite.h"

#include <gio/gio.h>

/* Under a GNU C++ compiler GLib's G_STRFUNC is __PRETTY_FUNCTION__, which
 * would put the whole C++ signature into every failed-assertion critical.
 * The bare name reads as a C build of the library prints it. */
#undef G_STRFUNC
#define G_STRFUNC ((const char *) (__func__))

#include <memory>

/* A compiled statement that the function holding it finalises, unless it
 * hands it on with release(). */
struct MorvekSqliteStatementFinalizer {
  void operator() (sqlite3_stmt *stmt) const { sqlite3_finalize (stmt); }
};

using OwnedStatement = std::unique_ptr<sqlite3_stmt, MorvekSqliteStatementFinalizer>;


/* GLib's mutexes and queues are futexes that ThreadSanitizer cannot see in
 * an uninstrumented GLib, so under it a hand-over between threads is
 * announced by hand: MORVEK_SQLITE_HAND_OVER (addr) on the giving side,
 * before the hand-over; MORVEK_SQLITE_TAKE_OVER (addr) on the taking side,
 * after it. Elsewhere they compile to nothing. */
#if defined(__SANITIZE_THREAD__)
#define MORVEK_SQLITE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MORVEK_SQLITE_TSAN 1
#endif
#endif

#ifdef MORVEK_SQLITE_TSAN
extern "C" void __tsan_acquire (void *addr);
extern "C" void __tsan_release (void *addr);
#define MORVEK_SQLITE_HAND_OVER(addr) __tsan_release ((void *) (addr))
#define MORVEK_SQLITE_TAKE_OVER(addr) __tsan_acquire ((void *) (addr))
#else
#define MORVEK_SQLITE_HAND_OVER(addr) ((void) (addr))
#define MORVEK_SQLITE_TAKE_OVER(addr) ((void) (addr))
#endif

/* Marks, on a thread that owns callbacks bound to it (functions.cpp), that
 * it is entering the connection of @handle, where it may have to wait for
 * the connection's mutex: a call carried to this thread from one that
 * holds that mutex fails instead of waiting for it. _enter answers what
 * _leave restores. Nothing on every other thread. */
G_GNUC_INTERNAL gpointer _morvek_sqlite_caller_enter (sqlite3 *handle);
G_GNUC_INTERNAL void _morvek_sqlite_caller_leave (gpointer before);

/* How many threads have a mark (functions.cpp), and how many calls are
 * announced for a hand-over (handover.cpp): a thread makes its own mark
 * before it owns a callback, so while this reads 0 the calling thread owns
 * none, no call waits to be handed a mutex, and a mark below costs this
 * one load. */
G_GNUC_INTERNAL extern gint _morvek_sqlite_marked_threads;

/* A call that must not be kept out of a connection's mutex by threads
 * that take it again and again (handover.cpp): _morvek_sqlite_handover_enter
 * enters the mutex of @handle, which the caller leaves, and answers
 * whether it had to wait, announced, for another thread's call to end;
 * while it waits, calls entering the connection from outside it wait for it
 * in _morvek_sqlite_handover_yield. @_morvek_sqlite_handovers counts the
 * calls announced; @_morvek_sqlite_entered how deep the calling thread is
 * inside connections, through the marks below and the steps. */
G_GNUC_INTERNAL extern gint _morvek_sqlite_handovers;
/* Initial-exec: a step reads and writes it on every call, and the general
 * TLS model would make that a call into the dynamic linker each time. */
G_GNUC_INTERNAL extern __thread gint _morvek_sqlite_entered __attribute__ ((tls_model ("initial-exec")));
G_GNUC_INTERNAL gboolean _morvek_sqlite_handover_enter (sqlite3 *handle);
G_GNUC_INTERNAL void _morvek_sqlite_handover_yield (sqlite3 *handle);

/* Whether a call into SQLite needs the mark below: while no thread has a
 * mark of its own and no call waits for a hand-over, the calling thread
 * has nothing to set and nothing to yield to. */
static inline bool
_morvek_sqlite_mark_needed (void)
{
  return g_atomic_int_get (&_morvek_sqlite_marked_threads) != 0;
}

/* The mark of _morvek_sqlite_caller_enter() for the scope it is declared
 * in, around a call into SQLite that is made without the connection lock
 * below: a step, and every binder and reader that takes the connection's
 * mutex. A call entering from outside every connection first lets an
 * announced call on this one have the mutex. Like every call, a step takes
 * the mark only while _morvek_sqlite_mark_needed(); without it, it still
 * counts as inside the connection (_morvek_sqlite_stepped), and so do the
 * callbacks it runs. */
class MorvekSqliteCallerMark {
public:
  explicit MorvekSqliteCallerMark (sqlite3 *handle) : marked_ (g_atomic_int_get (&_morvek_sqlite_marked_threads) != 0)
  {
    if (G_UNLIKELY (g_atomic_int_get (&_morvek_sqlite_handovers) != 0) && _morvek_sqlite_entered == 0)
      _morvek_sqlite_handover_yield (handle);
    _morvek_sqlite_entered++;
    if (G_UNLIKELY (marked_))
      before_ = _morvek_sqlite_caller_enter (handle);
  }
  explicit MorvekSqliteCallerMark (sqlite3_stmt *stmt) : MorvekSqliteCallerMark (sqlite3_db_handle (stmt)) {}
  ~MorvekSqliteCallerMark ()
  {
    if (G_UNLIKELY (marked_))
      _morvek_sqlite_caller_leave (before_);
    _morvek_sqlite_entered--;
  }
  MorvekSqliteCallerMark (const MorvekSqliteCallerMark &) = delete;
  MorvekSqliteCallerMark &operator= (const MorvekSqliteCallerMark &) = delete;

private:
  bool marked_;
  gpointer before_ = NULL;
};

/* Answers @call () made under a MorvekSqliteCallerMark of @stmt. While no
 * mark is needed, @call runs bare, and the mark is taken out of line:
 * a reader that only hands on SQLite's answer then ends in a tail call
 * into SQLite, with no frame of its own, as it would without the mark. */
template <typename Call>
static G_GNUC_NO_INLINE __attribute__ ((cold)) auto
_morvek_sqlite_marked_call (sqlite3_stmt *stmt, Call call) -> decltype (call ())
{
  MorvekSqliteCallerMark mark (stmt);
  return call ();
}

template <typename Call>
static inline auto
_morvek_sqlite_marked (sqlite3_stmt *stmt, Call call) -> decltype (call ())
{
  if (G_LIKELY (!_morvek_sqlite_mark_needed ()))
    return call ();
  return _morvek_sqlite_marked_call (stmt, call);
}

/* Counts the calling thread inside a connection for the scope it is
 * declared in, without a mark. */
class MorvekSqliteInside {
public:
  MorvekSqliteInside () { _morvek_sqlite_entered++; }
  ~MorvekSqliteInside () { _morvek_sqlite_entered--; }
  MorvekSqliteInside (const MorvekSqliteInside &) = delete;
  MorvekSqliteInside &operator= (const MorvekSqliteInside &) = delete;
};

/* _morvek_sqlite_marked() for a call that steps @stmt. SQLite may call the
 * application's SQL functions and collations in a step, with the
 * connection's mutex held; a call of theirs into the library counts as
 * inside the connection, on the bare path too, and so never waits for a
 * hand-over of the mutex its own thread holds. */
template <typename Call>
static inline auto
_morvek_sqlite_stepped (sqlite3_stmt *stmt, Call call) -> decltype (call ())
{
  if (G_LIKELY (!_morvek_sqlite_mark_needed ()))
    {
      MorvekSqliteInside inside;
      return call ();
    }
  return _morvek_sqlite_marked_call (stmt, call);
}

/* _morvek_sqlite_marked (@stmt, [=] { return @expr; }) for a call that is
 * one expression, written so that the closure exists on the marked path
 * alone: GCC builds a lambda's captures before the branch, a few stores
 * and a stack frame in every binder and reader that the bare call does not
 * need. */
#define MORVEK_SQLITE_MARKED(stmt, expr) \
  (G_LIKELY (!_morvek_sqlite_mark_needed ()) ? (expr) : _morvek_sqlite_marked_call ((stmt), [=] { return (expr); }))

/* The body of every type getter: registers the type on the first call, from
 * whichever thread makes it, and answers the stored id from then on. The
 * registration also writes the type's private offset, which instance init
 * reads on the thread that won no race: the once-word hands it over. */
static inline GType
morvek_sqlite_type_id_once (gsize *type_id__once, GType (*get_type_once) (void))
{
  if (g_once_init_enter (type_id__once))
    {
      GType type_id = get_type_once ();
      MORVEK_SQLITE_HAND_OVER (type_id__once);
      g_once_init_leave (type_id__once, type_id);
    }
  MORVEK_SQLITE_TAKE_OVER (type_id__once);
  return *type_id__once;
}

/* Holds a connection's own mutex for the scope it is declared in: calls
 * made under it, and the error message read after one of them fails, are
 * not interleaved with another thread's calls on the connection. SQLite's
 * mutex is recursive, so SQLite's own calls under it take it again; a
 * connection without a mutex makes this a no-op, as it makes them. */
class MorvekSqliteConnectionLock {
public:
  explicit MorvekSqliteConnectionLock (sqlite3 *handle) : mark_ (handle), mutex_ (sqlite3_db_mutex (handle))
  {
    sqlite3_mutex_enter (mutex_);
  }
  ~MorvekSqliteConnectionLock () { sqlite3_mutex_leave (mutex_); }
  MorvekSqliteConnectionLock (const MorvekSqliteConnectionLock &) = delete;
  MorvekSqliteConnectionLock &operator= (const MorvekSqliteConnectionLock &) = delete;

private:
  MorvekSqliteCallerMark mark_;
  sqlite3_mutex *mutex_;
};

/* A MorvekSqliteConnectionLock for a call that other threads' calls on
 * the connection must not keep out, however closely they follow each
 * other: when the mutex is held, the call is announced and handed it
 * after the call that holds it (handover.cpp). waited () tells whether
 * it had to wait for one. */
class MorvekSqliteHandedOverLock {
public:
  explicit MorvekSqliteHandedOverLock (sqlite3 *handle)
    : mark_ (handle), mutex_ (sqlite3_db_mutex (handle)), waited_ (_morvek_sqlite_handover_enter (handle))
  {
  }
  ~MorvekSqliteHandedOverLock () { sqlite3_mutex_leave (mutex_); }
  MorvekSqliteHandedOverLock (const MorvekSqliteHandedOverLock &) = delete;
  MorvekSqliteHandedOverLock &operator= (const MorvekSqliteHandedOverLock &) = delete;

  bool waited () const { return waited_; }

private:
  MorvekSqliteCallerMark mark_;
  sqlite3_mutex *mutex_;
  bool waited_;
};

/* Runs @func (@data) once, from an idle source of @priority on @context,
 * then @destroy (@data) when it is not NULL. From the attach on, @data is
 * the context's thread's, which may free it before this returns. */
static inline void
_morvek_sqlite_idle_on (GMainContext *context,
                        gint priority,
                        GSourceFunc func,
                        gpointer data,
                        GDestroyNotify destroy,
                        const char *name)
{
  GSource *idle = g_idle_source_new ();

  g_source_set_priority (idle, priority);
  g_source_set_callback (idle, func, data, destroy);
  if (name != NULL)
    g_source_set_static_name (idle, name);
  MORVEK_SQLITE_HAND_OVER (data);
  g_source_attach (idle, context);
  g_source_unref (idle);
}

static inline void
_morvek_sqlite_mutex_lock (GMutex *mutex)
{
  g_mutex_lock (mutex);
  MORVEK_SQLITE_TAKE_OVER (mutex);
}

static inline void
_morvek_sqlite_mutex_unlock (GMutex *mutex)
{
  MORVEK_SQLITE_HAND_OVER (mutex);
  g_mutex_unlock (mutex);
}

/* Sets *@error, when @error is not NULL, to a new error of the library's
 * domain with @code and the formatted message. */
G_GNUC_INTERNAL void _morvek_sqlite_set_error (GError **error, gint code, const gchar *format, ...) G_GNUC_PRINTF (3, 4);

/* Marks an error path: kept apart from the hot code and laid out as rarely
 * taken by every caller. */
#define MORVEK_SQLITE_COLD __attribute__ ((cold))

#endif /* MORVEK_SQLITE_BASICS_PRIVATE_H */
