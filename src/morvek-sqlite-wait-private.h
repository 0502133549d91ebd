/* morvek-sqlite-wait-private.h: the one place where the library waits
 * for a lock (wait.cpp); never installed. */

#ifndef MORVEK_SQLITE_WAIT_PRIVATE_H
#define MORVEK_SQLITE_WAIT_PRIVATE_H

#include "morvek-sqlite-basics-private.h"

/* What a connection keeps for its waits. @timeout_ms is the busy timeout
 * the library's handler waits for; @interrupts counts the connection's
 * interrupts; @closing is set once its close has begun. All three are
 * read and written atomically. @interrupts_seen is the count when the
 * current wait began, read and written by the handler only, under the
 * connection's mutex. */
typedef struct {
  gint timeout_ms;
  gint interrupts;
  gint closing;
  gint interrupts_seen;
} MorvekSqliteWaitState;

G_GNUC_INTERNAL MorvekSqliteWaitState *_morvek_sqlite_database_get_wait_state (MorvekSqliteDatabase *self);

/* How a wait ended: its time ran out, or it was stopped by a cancel or a
 * close of what it waits for, or by an interrupt of the connection. */
typedef enum {
  MORVEK_SQLITE_WAIT_TIMED_OUT,
  MORVEK_SQLITE_WAIT_STOPPED,
  MORVEK_SQLITE_WAIT_INTERRUPTED,
} MorvekSqliteWaitEnd;

/* Makes the library's handler wait up to @ms for a lock of @self's open
 * @handle, or takes it off for 0. */
G_GNUC_INTERNAL void _morvek_sqlite_wait_set_busy_timeout (MorvekSqliteDatabase *self, sqlite3 *handle, gint ms);
G_GNUC_INTERNAL gint _morvek_sqlite_wait_get_busy_timeout (MorvekSqliteDatabase *self);

/* Wake every wait to look again at what stops it, after @self was
 * interrupted, after its close began, or (the last) after anything else
 * that stops a wait was set: a job's cancel or a worker's stop. */
G_GNUC_INTERNAL void _morvek_sqlite_wait_interrupt (MorvekSqliteDatabase *self);
G_GNUC_INTERNAL void _morvek_sqlite_wait_close (MorvekSqliteDatabase *self);
G_GNUC_INTERNAL void _morvek_sqlite_wait_wake (void);

/* The count of @self's interrupts, for a later _morvek_sqlite_wait_pause(). */
G_GNUC_INTERNAL gint _morvek_sqlite_wait_interrupts (MorvekSqliteDatabase *self);

/* Waits @ms, or less: until the running job is cancelled or its worker
 * stopped, *@stop (when @stop is not NULL) is set, @self's close begins,
 * or @self is interrupted once more than @interrupts_seen. */
G_GNUC_INTERNAL MorvekSqliteWaitEnd
_morvek_sqlite_wait_pause (MorvekSqliteDatabase *self, gint interrupts_seen, const gint *stop, gint ms);

/* How the last wait of the library's busy handler for @self on this thread
 * ended, and forgets it: a step that failed with SQLITE_BUSY after a
 * stopped wait was stopped, not timed out. */
G_GNUC_INTERNAL MorvekSqliteWaitEnd _morvek_sqlite_wait_take_busy_end (MorvekSqliteDatabase *self);

/* From worker.cpp: whether the job running on this thread, if it is a
 * worker's, is to stop (cancelled, or its worker stopping), and its
 * cancellable. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_worker_stop_requested (void);
G_GNUC_INTERNAL GCancellable *_morvek_sqlite_worker_running_cancellable (void);

#endif /* MORVEK_SQLITE_WAIT_PRIVATE_H */
