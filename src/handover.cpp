/* handover.cpp: a connection's mutex handed to a call that waits for it.
 *
 * SQLite's mutex is not fair: a thread that releases it and calls on the
 * connection again at once takes it again before a waiting thread has woken,
 * and may do so at every release for as long as it keeps calling. A call
 * that must not be kept out that way (a backup's step, which another
 * thread's back-to-back reads would otherwise starve) announces itself
 * before it waits; every call of the library's that enters the connection
 * from outside it then waits until the announced call has the mutex, and
 * takes its turn after it. */

#include "morvek-sqlite-database-private.h"

/* How long a call waits at most for an announced one to take the mutex: a
 * thread holding the mutex through calls of its own on the raw handle, not
 * the library's, would wait for a call that waits for it. */
static const gint64 MORVEK_SQLITE_HANDOVER_LONGEST_WAIT_US = G_USEC_PER_SEC;

gint _morvek_sqlite_handovers;
__thread gint _morvek_sqlite_entered __attribute__ ((tls_model ("initial-exec")));

/* The handles with an announced call, one entry per call; the condition is
 * signalled when one has the mutex. */
static GMutex morvek_sqlite_handover_lock;
static GCond morvek_sqlite_handover_taken;
static GList *morvek_sqlite_handover_pending = NULL;

void
_morvek_sqlite_handover_yield (sqlite3 *handle)
{
  _morvek_sqlite_mutex_lock (&morvek_sqlite_handover_lock);
  gint64 deadline = g_get_monotonic_time () + MORVEK_SQLITE_HANDOVER_LONGEST_WAIT_US;
  while (g_list_find (morvek_sqlite_handover_pending, handle) != NULL)
    {
      MORVEK_SQLITE_HAND_OVER (&morvek_sqlite_handover_lock);
      gboolean signalled = g_cond_wait_until (&morvek_sqlite_handover_taken, &morvek_sqlite_handover_lock, deadline);
      MORVEK_SQLITE_TAKE_OVER (&morvek_sqlite_handover_lock);
      if (!signalled)
        break;
    }
  _morvek_sqlite_mutex_unlock (&morvek_sqlite_handover_lock);
}

gboolean
_morvek_sqlite_handover_enter (sqlite3 *handle)
{
  sqlite3_mutex *mutex = sqlite3_db_mutex (handle);

  if (mutex == NULL || sqlite3_mutex_try (mutex) == SQLITE_OK)
    return FALSE;

  _morvek_sqlite_mutex_lock (&morvek_sqlite_handover_lock);
  morvek_sqlite_handover_pending = g_list_prepend (morvek_sqlite_handover_pending, handle);
  g_atomic_int_inc (&_morvek_sqlite_handovers);
  g_atomic_int_inc (&_morvek_sqlite_marked_threads);
  _morvek_sqlite_mutex_unlock (&morvek_sqlite_handover_lock);

  sqlite3_mutex_enter (mutex);

  _morvek_sqlite_mutex_lock (&morvek_sqlite_handover_lock);
  morvek_sqlite_handover_pending = g_list_remove (morvek_sqlite_handover_pending, handle);
  g_atomic_int_add (&_morvek_sqlite_handovers, -1);
  g_atomic_int_add (&_morvek_sqlite_marked_threads, -1);
  g_cond_broadcast (&morvek_sqlite_handover_taken);
  _morvek_sqlite_mutex_unlock (&morvek_sqlite_handover_lock);
  return TRUE;
}
