/* wait.cpp: the one place where the library waits for a lock. SQLite's
 * own busy handler sleeps until the busy timeout has passed whatever
 * happens meanwhile; the library's handler sleeps on a condition that a
 * cancel of the running job, a close and an interrupt signal, so that each
 * of them ends the wait at once. The backup's pauses between busy steps
 * wait here too. */

#include "morvek-sqlite-wait-private.h"

/* Every wait sleeps on this one condition. A wake-up is rare (a cancel, a
 * close, an interrupt), so each one wakes them all, and each looks again
 * at what it waits for. */
static GMutex morvek_sqlite_wait_lock;
static GCond morvek_sqlite_wait_cond;

/* SQLite's own handler's pauses, in milliseconds, and their running
 * totals: the library's waits last exactly as long as SQLite's would. */
static const guint8 morvek_sqlite_wait_delays[] = { 1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100 };
static const guint8 morvek_sqlite_wait_totals[] = { 0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228 };

/* The connection whose last busy wait on this thread was stopped, and how;
 * the failure that follows reads it here. */
static thread_local MorvekSqliteDatabase *morvek_sqlite_wait_stopped_on = NULL;
static thread_local MorvekSqliteWaitEnd morvek_sqlite_wait_stopped_by = MORVEK_SQLITE_WAIT_TIMED_OUT;

static void
morvek_sqlite_wait_cancelled (GCancellable *cancellable, gpointer data)
{
  (void) cancellable;
  (void) data;
  _morvek_sqlite_wait_wake ();
}

/* Why the wait is to end now; TIMED_OUT while it goes on. It only reads
 * flags, so it may run under the wait's lock. */
static MorvekSqliteWaitEnd
morvek_sqlite_wait_check (MorvekSqliteWaitState *state, gint interrupts_seen, const gint *stop)
{
  if (_morvek_sqlite_worker_stop_requested () || g_atomic_int_get (&state->closing)
      || (stop != NULL && g_atomic_int_get (stop)))
    return MORVEK_SQLITE_WAIT_STOPPED;
  if (g_atomic_int_get (&state->interrupts) != interrupts_seen)
    return MORVEK_SQLITE_WAIT_INTERRUPTED;
  return MORVEK_SQLITE_WAIT_TIMED_OUT;
}

/* The body of every wait. The running job's cancellable signals the
 * condition while the wait lasts; what else stops a wait is set before its
 * setter wakes the waits, and a wait looks at it under the lock, so no
 * wake-up is lost between the look and the sleep. */
static MorvekSqliteWaitEnd
morvek_sqlite_wait_for (MorvekSqliteWaitState *state, gint interrupts_seen, const gint *stop, gint ms)
{
  GCancellable *cancellable = _morvek_sqlite_worker_running_cancellable ();
  gulong cancelled_id =
    cancellable != NULL ? g_cancellable_connect (cancellable, G_CALLBACK (morvek_sqlite_wait_cancelled), NULL, NULL) : 0;
  gint64 deadline = g_get_monotonic_time () + (gint64) ms * G_TIME_SPAN_MILLISECOND;
  MorvekSqliteWaitEnd end;

  g_mutex_lock (&morvek_sqlite_wait_lock);
  while ((end = morvek_sqlite_wait_check (state, interrupts_seen, stop)) == MORVEK_SQLITE_WAIT_TIMED_OUT
         && g_get_monotonic_time () < deadline)
    g_cond_wait_until (&morvek_sqlite_wait_cond, &morvek_sqlite_wait_lock, deadline);
  g_mutex_unlock (&morvek_sqlite_wait_lock);

  /* Outside the lock: a disconnect waits for a handler running on the
   * cancelling thread, which takes the lock. */
  if (cancelled_id != 0)
    g_cancellable_disconnect (cancellable, cancelled_id);
  return end;
}

/* The library's busy handler: SQLite's own schedule of pauses within the
 * busy timeout, each of them a wait that a stop ends. Returns 0 to give up
 * (SQLite then fails with SQLITE_BUSY), 1 to try the lock again. */
static int
morvek_sqlite_wait_busy (void *data, int count)
{
  auto *self = static_cast<MorvekSqliteDatabase *> (data);
  MorvekSqliteWaitState *state = _morvek_sqlite_database_get_wait_state (self);
  const int n_delays = G_N_ELEMENTS (morvek_sqlite_wait_delays);
  int timeout = g_atomic_int_get (&state->timeout_ms);
  int delay, prior;

  if (count == 0)
    {
      state->interrupts_seen = g_atomic_int_get (&state->interrupts);
      if (morvek_sqlite_wait_stopped_on == self)
        morvek_sqlite_wait_stopped_on = NULL;
    }

  if (count < n_delays)
    {
      delay = morvek_sqlite_wait_delays[count];
      prior = morvek_sqlite_wait_totals[count];
    }
  else
    {
      delay = morvek_sqlite_wait_delays[n_delays - 1];
      prior = morvek_sqlite_wait_totals[n_delays - 1] + delay * (count - (n_delays - 1));
    }
  if (prior + delay > timeout)
    {
      delay = timeout - prior;
      if (delay <= 0)
        return 0;
    }

  MorvekSqliteWaitEnd end = morvek_sqlite_wait_for (state, state->interrupts_seen, NULL, delay);
  if (end == MORVEK_SQLITE_WAIT_TIMED_OUT)
    return 1;
  morvek_sqlite_wait_stopped_on = self;
  morvek_sqlite_wait_stopped_by = end;
  return 0;
}

void
_morvek_sqlite_wait_set_busy_timeout (MorvekSqliteDatabase *self, sqlite3 *handle, gint ms)
{
  MorvekSqliteConnectionLock lock (handle);

  g_atomic_int_set (&_morvek_sqlite_database_get_wait_state (self)->timeout_ms, ms);
  if (ms > 0)
    sqlite3_busy_handler (handle, morvek_sqlite_wait_busy, self);
  else
    sqlite3_busy_handler (handle, NULL, NULL);
}

gint
_morvek_sqlite_wait_get_busy_timeout (MorvekSqliteDatabase *self)
{
  return g_atomic_int_get (&_morvek_sqlite_database_get_wait_state (self)->timeout_ms);
}

void
_morvek_sqlite_wait_wake (void)
{
  g_mutex_lock (&morvek_sqlite_wait_lock);
  g_cond_broadcast (&morvek_sqlite_wait_cond);
  g_mutex_unlock (&morvek_sqlite_wait_lock);
}

void
_morvek_sqlite_wait_interrupt (MorvekSqliteDatabase *self)
{
  g_atomic_int_inc (&_morvek_sqlite_database_get_wait_state (self)->interrupts);
  _morvek_sqlite_wait_wake ();
}

void
_morvek_sqlite_wait_close (MorvekSqliteDatabase *self)
{
  g_atomic_int_set (&_morvek_sqlite_database_get_wait_state (self)->closing, TRUE);
  _morvek_sqlite_wait_wake ();
}

gint
_morvek_sqlite_wait_interrupts (MorvekSqliteDatabase *self)
{
  return g_atomic_int_get (&_morvek_sqlite_database_get_wait_state (self)->interrupts);
}

MorvekSqliteWaitEnd
_morvek_sqlite_wait_pause (MorvekSqliteDatabase *self, gint interrupts_seen, const gint *stop, gint ms)
{
  return morvek_sqlite_wait_for (_morvek_sqlite_database_get_wait_state (self), interrupts_seen, stop, ms);
}

MorvekSqliteWaitEnd
_morvek_sqlite_wait_take_busy_end (MorvekSqliteDatabase *self)
{
  if (morvek_sqlite_wait_stopped_on != self)
    return MORVEK_SQLITE_WAIT_TIMED_OUT;
  morvek_sqlite_wait_stopped_on = NULL;
  return morvek_sqlite_wait_stopped_by;
}
