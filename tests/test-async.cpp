/* The async calls: jobs on the connection's worker, their callbacks on the
 * caller's main context, cancellation and close. */

#include "test-async.h"

#include <atomic>
#include <thread>

// Takes one connection through its whole life: opened, used, closed and closed again, with each
// step waiting for its callback before the next begins.
TEST_F (AsyncTest, OpenExecAndCloseRunOnTheWorkerAndCallBackOnce)
{
  TempDir dir;
  g_autoptr (MorvekSqliteDatabase) db = OpenAsync (dir.Path ("a.db"));
  ASSERT_NE (db, nullptr);
  EXPECT_TRUE (morvek_sqlite_database_get_is_open (db));

  Outcome created;
  // One exec runs all three statements. The rows of the SELECT go nowhere, and the sum read back
  // below is 1 + 2 = 3.
  morvek_sqlite_database_exec_async (db, "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2); SELECT * FROM t", nullptr,
                                     Store, &created);
  EXPECT_EQ (created.calls, 0) << "the callback runs from the main loop, never from inside the call";
  ASSERT_TRUE (RunUntilCalled (created));
  g_autoptr (GError) error = ExecError (db, created);
  EXPECT_EQ (error, nullptr) << Describe (error);
  EXPECT_EQ (CountRows (db, "SELECT sum (x) FROM t"), 3);

  // Left open on purpose, so that the close has a statement of the caller's to deal with.
  g_autoptr (MorvekSqliteStatement) kept = Prepare (db, "SELECT x FROM t");
  Outcome closed;
  morvek_sqlite_database_close_async (db, nullptr, Store, &closed);
  ASSERT_TRUE (RunUntilCalled (closed));
  EXPECT_TRUE (morvek_sqlite_database_close_finish (db, closed.result, &error));
  EXPECT_FALSE (morvek_sqlite_database_get_is_open (db));
  EXPECT_FALSE (morvek_sqlite_statement_get_is_valid (kept)) << "close releases the caller's statements";

  Outcome again;
  morvek_sqlite_database_close_async (db, nullptr, Store, &again);
  ASSERT_TRUE (RunUntilCalled (again));
  EXPECT_TRUE (morvek_sqlite_database_close_finish (db, again.result, &error))
    << "closing a closed connection succeeds";
  Drain ();
  // The sum is taken after draining, so a late second callback from any of the three calls would
  // make it 4 or more.
  EXPECT_EQ (created.calls + closed.calls + again.calls, 3);
}

/* The first async call on a connection starts its worker and returns at
 * once, while another thread is inside the connection for as long as it
 * likes: here, a step held in an SQL function until the call returned. */
TEST_F (AsyncTest, TheFirstAsyncCallReturnsWhileAnotherThreadIsInsideTheConnection)
{
  TempDir dir;
  g_autoptr (MorvekSqliteDatabase) db = Open (dir.Path ("a.db"));
  // The two atomics are a handshake: inside tells the test that the step has begun, returned tells
  // the step that the async call is over. The plain bool is written on the helper thread and read
  // only after the join, which orders the two.
  struct Hold {
    std::atomic<bool> inside{ false };
    std::atomic<bool> returned{ false };
    bool returned_while_inside = false;

    static void Call (const GValue *, guint, GValue *result, gpointer data, GError **)
    {
      auto *self = static_cast<Hold *> (data);
      // Monotonic time is in microseconds, hence the factor of 1000. The deadline keeps a blocked
      // async call from becoming a deadlock: the step would wait for the call and the call for the
      // step.
      gint64 give_up = g_get_monotonic_time () + ScaledTimeoutMs (10000) * (gint64) 1000;
      self->inside = true;
      while (!self->returned && g_get_monotonic_time () < give_up)
        g_thread_yield ();
      // Stays false when the loop ended by its deadline, which is how a call that waited for the
      // connection is told from one that did not.
      self->returned_while_inside = self->returned;
      g_value_init (result, G_TYPE_INT64);
      g_value_set_int64 (result, 1);
    }
  } hold;
  // The function is registered on this thread but called on the helper thread, which is why it
  // takes the any-thread flag.
  ASSERT_TRUE (
    morvek_sqlite_database_create_function (db, "hold", 0, MORVEK_SQLITE_FUNCTION_FLAGS_ANY_THREAD, Hold::Call, &hold,
                                            NULL, NULL));
  std::thread inside ([&db] { EXPECT_EQ (QueryInt64 (db, "SELECT hold ()"), 1); });
  // Without this wait the async call could come before the step and find the connection free, and
  // the test would prove nothing.
  while (!hold.inside)
    g_thread_yield ();

  Outcome ran;
  morvek_sqlite_database_exec_async (db, "SELECT 1", nullptr, Store, &ran);
  hold.returned = true;
  // The join must come before the result is read, and before hold and db, which the thread uses,
  // go out of scope.
  inside.join ();
  EXPECT_TRUE (hold.returned_while_inside) << "the call waited for the other thread";
  ASSERT_TRUE (RunUntilCalled (ran));
  g_autoptr (GError) error = ExecError (db, ran);
  EXPECT_EQ (error, nullptr) << Describe (error);
}

/* The async calls report what the synchronous ones report. */
TEST_F (AsyncTest, FailuresCarrySqliteCodeAndMessage)
{
  // A statement or a list of them, with the extended SQLite code and the message its failure must
  // carry.
  struct Case {
    const char *sql;
    gint code;
    const char *message;
  };
  // Key 1 is already in the table, so the third case fails at once. In the fourth, the first
  // insert of 2 succeeds and the second one fails, which leaves the keys 1 and 2 and explains the
  // count of 2 below.
  const Case cases[] = {
    { "SELEC 1", SQLITE_ERROR, "near \"SELEC\": syntax error" },
    { "SELECT * FROM missing", SQLITE_ERROR, "no such table: missing" },
    { "INSERT INTO u VALUES (1)", SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: u.k" },
    { "INSERT INTO u VALUES (2); INSERT INTO u VALUES (2)", SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: u.k" },
  };
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  Exec (db, "CREATE TABLE u (k UNIQUE); INSERT INTO u VALUES (1)");

  for (const Case &c : cases)
    {
      Outcome outcome;
      morvek_sqlite_database_exec_async (db, c.sql, nullptr, Store, &outcome);
      ASSERT_TRUE (RunUntilCalled (outcome));
      g_autoptr (GError) error = ExecError (db, outcome);
      EXPECT_TRUE (IsSqliteError (error, c.code, c.message)) << c.sql;
    }
  EXPECT_EQ (CountRows (db, "SELECT count (*) FROM u"), 2) << "statements before a failure stay done";

  TempDir dir;
  // SQLite creates a missing file but not a missing directory, so the open fails even in create
  // mode.
  const std::string nowhere = dir.Path ("no/such/dir.db");
  // The synchronous failure supplies the expected code and message, so the test need not spell out
  // what SQLite says here.
  GError *sync_error = nullptr;
  EXPECT_EQ (
    morvek_sqlite_database_open (nowhere.c_str (), MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &sync_error),
    nullptr);
  Outcome opened;
  morvek_sqlite_database_open_async (nowhere.c_str (), MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, nullptr, Store,
                                     &opened);
  ASSERT_TRUE (RunUntilCalled (opened));
  g_autoptr (GError) error = nullptr;
  EXPECT_EQ (morvek_sqlite_database_open_finish (opened.result, &error), nullptr);
  EXPECT_TRUE (IsSqliteError (error, sync_error->code, sync_error->message));
  g_clear_error (&sync_error);
}

// Order is checked twice: by the order in which callbacks arrive, and by the keys the database
// gave to the rows.
TEST_F (AsyncTest, JobsRunInQueueOrderBesideSynchronousCalls)
{
  constexpr int kJobs = 200;
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  Exec (db, "CREATE TABLE t (n INTEGER PRIMARY KEY AUTOINCREMENT, job INTEGER)");

  // Sized once and never grown, because each pending job holds a pointer to its element.
  std::vector<Outcome> outcomes (kJobs);
  for (int k = 0; k < kJobs; k++)
    {
      g_autofree gchar *sql = g_strdup_printf ("INSERT INTO t (job) VALUES (%d)", k);
      morvek_sqlite_database_exec_async (db, sql, nullptr, Store, &outcomes[k]);
      /* The caller keeps using the connection meanwhile. */
      EXPECT_GE (CountRows (db, "SELECT count (*) FROM t"), 0);
    }
  // Only the last job is awaited, since callbacks come in queue order; the loop below then checks
  // that none was missed or called twice.
  ASSERT_TRUE (RunUntil ([&outcomes] { return outcomes.back ().calls > 0; }));
  Drain ();

  for (int k = 0; k < kJobs; k++)
    {
      EXPECT_EQ (outcomes[k].calls, 1) << k;
      EXPECT_EQ (outcomes[k].order, k);
      g_autoptr (GError) error = ExecError (db, outcomes[k]);
      EXPECT_EQ (error, nullptr) << Describe (error);
    }
  // AUTOINCREMENT numbers rows from 1 in insertion order, so job 0 must have n = 1 and job 199 n =
  // 200. Two jobs that swapped places would both drop out of this count.
  EXPECT_EQ (CountRows (db, "SELECT count (*) FROM t WHERE n = job + 1"), kJobs);
}

/* The main loop goes on while the worker runs a long query; the cancel
 * is answered from the query itself. The rate of the loop's turns is the
 * async benchmark's: here only that it turns, however slow the machine. */
TEST_F (AsyncTest, MainLoopTicksDuringLongQueryAndCancelStopsIt)
{
  constexpr int kTicks = 20;
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  g_autoptr (GCancellable) cancellable = g_cancellable_new ();

  int ticks = 0;
  // The longest gap is only printed. A limit on it would fail on a busy machine without anything
  // being wrong.
  gint64 longest_gap = 0;
  gint64 last = g_get_monotonic_time ();
  ScopedTimeout timer (10, [&] {
    gint64 now = g_get_monotonic_time ();
    longest_gap = MAX (longest_gap, now - last);
    last = now;
    ticks++;
    return true;
  });

  Outcome counted;
  morvek_sqlite_database_exec_async (db, kEndlessCount, cancellable, Store, &counted);
  // The second condition ends the wait at once if the query stops by itself, so the next check
  // reports that instead of a timeout.
  ASSERT_TRUE (RunUntil ([&] { return ticks >= kTicks || counted.calls > 0; }));
  EXPECT_EQ (counted.calls, 0) << "the query runs until it is cancelled";
  EXPECT_GE (ticks, kTicks) << "the loop turned while the query ran";

  // Taken just before the cancel, so the printed time covers the whole way from the request to the
  // callback.
  gint64 cancelled_at = g_get_monotonic_time ();
  g_cancellable_cancel (cancellable);
  ASSERT_TRUE (RunUntilCalled (counted));

  g_autoptr (GError) error = ExecError (db, counted);
  EXPECT_TRUE (IsIoError (error, G_IO_ERROR_CANCELLED)) << "the cancel was answered";
  std::printf ("%d ticks, longest gap %" G_GINT64_FORMAT " us; cancel answered in %" G_GINT64_FORMAT " us\n",
               ticks, longest_gap, counted.when - cancelled_at);

  // A cancel that left the connection interrupted would make this next, unrelated job fail.
  Outcome after;
  morvek_sqlite_database_exec_async (db, "SELECT 1", nullptr, Store, &after);
  ASSERT_TRUE (RunUntilCalled (after));
  g_autoptr (GError) after_error = ExecError (db, after);
  EXPECT_EQ (after_error, nullptr) << "the connection is usable after a cancel: " << Describe (after_error);
}

/* A job cancelled before its turn never runs; a write stopped half-way
 * leaves the database as before it. */
TEST_F (AsyncTest, CancelledJobsLeaveTheDatabaseUntouched)
{
  // Covers three moments of a cancel: while a job may be running, while it waits in the queue, and
  // before it is even submitted.
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  Exec (db, "CREATE TABLE t (x)");
  g_autoptr (GCancellable) endless = g_cancellable_new ();
  g_autoptr (GCancellable) queued = g_cancellable_new ();
  g_autoptr (GCancellable) early = g_cancellable_new ();
  // Cancelled before it is passed on, so the third job starts out with its cancellable already
  // set.
  g_cancellable_cancel (early);

  // The first insert has no end of its own, so it holds the worker and the two jobs behind it
  // cannot run until it is cancelled.
  Outcome running, waiting, refused;
  morvek_sqlite_database_exec_async (
    db, "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c", endless, Store,
    &running);
  morvek_sqlite_database_exec_async (db, "INSERT INTO t VALUES ('queued')", queued, Store, &waiting);
  morvek_sqlite_database_exec_async (db, "INSERT INTO t VALUES ('early')", early, Store, &refused);
  // The waiting job must be cancelled first. If the endless one went first, the worker could move
  // on and insert the 'queued' row before its cancel came.
  g_cancellable_cancel (queued);
  g_cancellable_cancel (endless);
  ASSERT_TRUE (RunUntil ([&] { return running.calls + waiting.calls + refused.calls == 3; }));
  Drain ();

  for (Outcome *outcome : { &running, &waiting, &refused })
    {
      EXPECT_EQ (outcome->calls, 1);
      g_autoptr (GError) error = ExecError (db, *outcome);
      EXPECT_TRUE (IsIoError (error, G_IO_ERROR_CANCELLED));
      EXPECT_STREQ (error->message, "Operation was cancelled");
    }
  // The endless insert is a single statement, so SQLite undoes all the rows it had written when it
  // is stopped; the other two never add theirs.
  EXPECT_EQ (CountRows (db, "SELECT count (*) FROM t"), 0);
}

/* A cancel stops the worker's job only: the caller's own call, running at
 * the same time on the same connection, goes on to its end. */
TEST_F (AsyncTest, SynchronousCallIsNeverInterruptedByACancel)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  g_autoptr (GCancellable) cancellable = g_cancellable_new ();
  Outcome streaming;
  morvek_sqlite_database_exec_async (db, kEndlessRows, cancellable, Store, &streaming);

  /* The cancel comes while the caller's long count runs between the
   * worker's steps. */
  std::thread canceller ([&cancellable] {
    // Waits 50 ms so that the cancel is likely to fall inside the count below. If it comes earlier
    // or later, the checks still hold.
    g_usleep (50000);
    g_cancellable_cancel (cancellable);
  });
  // The recursion adds rows while x is below 3000000, so a full run counts exactly 3000000. An
  // interrupted count would fail or not reach that number.
  EXPECT_EQ (CountRows (db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) "
                            "SELECT count (*) FROM c"),
             3000000);
  // Joined before the function can leave, because the thread uses the cancellable by reference.
  canceller.join ();

  ASSERT_TRUE (RunUntilCalled (streaming));
  g_autoptr (GError) error = ExecError (db, streaming);
  EXPECT_TRUE (IsIoError (error, G_IO_ERROR_CANCELLED));
}

// A synchronous close has to stop the running job rather than wait for it, as that job would never
// end.
TEST_F (AsyncTest, CloseEndsPendingJobsWithClosedAndCallsEachBackOnce)
{
  TempDir dir;
  g_autoptr (MorvekSqliteDatabase) db = Open (dir.Path ("c.db"));
  Exec (db, "CREATE TABLE t (x)");

  // The three queued inserts sit behind an endless job, so none can have run when the close comes.
  // The late one is submitted to a connection that is already closed.
  Outcome running, queued[3], late;
  morvek_sqlite_database_exec_async (db, kEndlessRows, nullptr, Store, &running);
  for (Outcome &outcome : queued)
    morvek_sqlite_database_exec_async (db, "INSERT INTO t VALUES (1)", nullptr, Store, &outcome);
  morvek_sqlite_database_close (db);
  EXPECT_FALSE (morvek_sqlite_database_get_is_open (db));
  EXPECT_EQ (running.calls + queued[0].calls + queued[1].calls + queued[2].calls, 0)
    << "no callback runs from inside the close";

  // An async call on a closed connection reports its failure through the callback like any other,
  // so it is awaited along with the rest.
  morvek_sqlite_database_exec_async (db, "SELECT 1", nullptr, Store, &late);
  ASSERT_TRUE (RunUntil ([&] { return running.calls && queued[2].calls && late.calls; }));
  Drain ();

  for (Outcome *outcome : { &running, &queued[0], &queued[1], &queued[2], &late })
    {
      EXPECT_EQ (outcome->calls, 1);
      g_autoptr (GError) error = ExecError (db, *outcome);
      EXPECT_TRUE (IsIoError (error, G_IO_ERROR_CLOSED));
      EXPECT_STREQ (error->message, "the connection is closed");
    }
  EXPECT_LT (running.order, queued[0].order) << "callbacks keep the order of the queue";

  // Read through a new connection, since the first can no longer be queried; a row here would mean
  // a queued insert ran in spite of its closed error.
  g_autoptr (MorvekSqliteDatabase) reopened = Open (dir.Path ("c.db"));
  EXPECT_EQ (CountRows (reopened, "SELECT count (*) FROM t"), 0);
}

// An asynchronous close is a job like the others: what was queued before it completes, and what
// was queued after it is refused.
TEST_F (AsyncTest, CloseAsyncRunsAfterEveryJobQueuedBeforeIt)
{
  TempDir dir;
  g_autoptr (MorvekSqliteDatabase) db = Open (dir.Path ("d.db"));
  Exec (db, "CREATE TABLE t (x)");

  Outcome inserts[20], closed, second_close, after;
  for (Outcome &outcome : inserts)
    morvek_sqlite_database_exec_async (db, "INSERT INTO t VALUES (1)", nullptr, Store, &outcome);
  morvek_sqlite_database_close_async (db, nullptr, Store, &closed);
  // By the time this one has its turn the connection is closed already, and it must still succeed.
  morvek_sqlite_database_close_async (db, nullptr, Store, &second_close);
  morvek_sqlite_database_exec_async (db, "INSERT INTO t VALUES (2)", nullptr, Store, &after);
  EXPECT_TRUE (morvek_sqlite_database_get_is_open (db)) << "the close waits for its turn";
  ASSERT_TRUE (RunUntil ([&] { return closed.calls && second_close.calls && after.calls; }));
  Drain ();

  for (Outcome &outcome : inserts)
    {
      EXPECT_EQ (outcome.calls, 1);
      EXPECT_LT (outcome.order, closed.order);
    }
  // Both finish calls share this variable, which works only because neither is expected to set it.
  g_autoptr (GError) error = nullptr;
  EXPECT_TRUE (morvek_sqlite_database_close_finish (db, closed.result, &error));
  EXPECT_TRUE (morvek_sqlite_database_close_finish (db, second_close.result, &error));
  EXPECT_EQ (error, nullptr);
  g_autoptr (GError) after_error = ExecError (db, after);
  EXPECT_TRUE (IsIoError (after_error, G_IO_ERROR_CLOSED));

  g_autoptr (MorvekSqliteDatabase) reopened = Open (dir.Path ("d.db"));
  // The 20 inserts queued ahead of the close are all there; had the one behind it run too, the
  // count would be 21.
  EXPECT_EQ (CountRows (reopened, "SELECT count (*) FROM t"), 20);
}

/* A close overtaking a pending close_async completes it: the connection is
 * closed, as asked. */
TEST_F (AsyncTest, SynchronousCloseCompletesAPendingCloseAsync)
{
  // The endless job keeps the pending close from getting its turn, so only the synchronous close
  // can end both. The same event is a failure for the running query and a success for the close.
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  Outcome running, closed;
  morvek_sqlite_database_exec_async (db, kEndlessRows, nullptr, Store, &running);
  morvek_sqlite_database_close_async (db, nullptr, Store, &closed);
  morvek_sqlite_database_close (db);
  ASSERT_TRUE (RunUntil ([&] { return running.calls && closed.calls; }));

  g_autoptr (GError) error = ExecError (db, running);
  EXPECT_TRUE (IsIoError (error, G_IO_ERROR_CLOSED));
  g_autoptr (GError) close_error = nullptr;
  EXPECT_TRUE (morvek_sqlite_database_close_finish (db, closed.result, &close_error));
}

/* Dropping the last reference with jobs pending: they run, call back, and
 * the connection is finalised wherever its last reference goes, on the
 * worker included. */
TEST_F (AsyncTest, ReleasedConnectionFinishesItsJobsThenFinalises)
{
  // Which thread drops the last reference depends on timing, so the rounds are repeated to meet
  // more than one outcome.
  constexpr int kRounds = 50;
  constexpr int kJobs = 20;
  for (int round = 0; round < kRounds; round++)
    {
      // A plain pointer, not g_autoptr, because the reference is given up by hand in the middle of
      // the round.
      MorvekSqliteDatabase *db = OpenMemory ();
      /* Set on whichever thread finalises the connection. */
      gint finalized = 0;
      // GObject calls a weak notify when the object is disposed, which makes the end of the
      // connection visible without holding a reference to it.
      g_object_weak_ref (
        G_OBJECT (db), [] (gpointer flag, GObject *) { g_atomic_int_set (static_cast<gint *> (flag), 1); }, &finalized);
      /* Only counted: a kept result would keep the connection. */
      std::vector<int> calls (kJobs);
      // The vector keeps its size, so the addresses stay valid; it must also outlive the
      // callbacks, which the waiting and draining below ensure before the round ends.
      for (int &count : calls)
        morvek_sqlite_database_exec_async (
          db, "SELECT 1", nullptr, [] (GObject *, GAsyncResult *, gpointer data) { ++*static_cast<int *> (data); },
          &count);
      // From here only the pending jobs keep the connection alive.
      g_object_unref (db);

      // A job that kept its reference for good would leave the flag at 0, and the wait would fail.
      ASSERT_TRUE (RunUntil ([&finalized] { return g_atomic_int_get (&finalized) == 1; }));
      Drain ();
      for (int count : calls)
        EXPECT_EQ (count, 1);
    }
}

// Passing a result to the wrong finish function is a programming error: it logs a critical and
// returns a failure value, but sets no GError.
TEST_F (AsyncTest, FinishChecksItsResult)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  Outcome closed;
  morvek_sqlite_database_close_async (db, nullptr, Store, &closed);
  ASSERT_TRUE (RunUntilCalled (closed));

  GError *error = nullptr;
  // The task belongs to this connection but carries the tag of close_async, so the check of the
  // source tag is the one that refuses it.
  EXPECT_FALSE (morvek_sqlite_database_exec_finish (db, closed.result, &error));
  ExpectCritical ("morvek_sqlite_database_exec_finish: assertion "
                  "'g_task_get_source_tag (G_TASK (result)) == morvek_sqlite_database_exec_async' failed");
  // An open has no source object yet, so its finish accepts only a task without one; this task has
  // db as its source.
  EXPECT_EQ (morvek_sqlite_database_open_finish (closed.result, &error), nullptr);
  ExpectCritical ("morvek_sqlite_database_open_finish: assertion 'g_task_is_valid (result, NULL)' failed");
  EXPECT_EQ (error, nullptr);
}
