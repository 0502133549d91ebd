/* Connections contending for one WAL database, each on its own thread:
 * the busy timeout, IMMEDIATE against DEFERRED writers, and migrations run
 * at once. Each test prints what it measured on lines starting "figures:". */

#include "test-support.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

/* How long a holder keeps the write lock, and how long a waiter may wait:
 * far longer, so that only the lock's release ends the wait, however slow
 * the machine (scaled as the guards are). */
constexpr guint kHoldMs = 300;
const gint kBusyTimeoutMs = (gint) ScaledTimeoutMs (20000);
/* A guard against a test that hangs, never reached when it passes. */
const auto kGuard = std::chrono::milliseconds (ScaledTimeoutMs (60000));

/* A one-way signal between threads: open once CountDown() has been called
 * @count times. */
class Latch {
public:
  explicit Latch (int count = 1) : count_ (count) {}

  void CountDown ()
  {
    std::lock_guard<std::mutex> lock (mutex_);
    if (--count_ == 0)
      cond_.notify_all ();
  }

  /* Whether the latch opened before the guard ran out. */
  bool Wait ()
  {
    std::unique_lock<std::mutex> lock (mutex_);
    return cond_.wait_for (lock, kGuard, [this] { return count_ <= 0; });
  }

private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int count_;
};

gboolean
QuitLoop (gpointer loop)
{
  g_main_loop_quit (static_cast<GMainLoop *> (loop));
  return G_SOURCE_REMOVE;
}

/* Keeps the calling thread, and whatever lock its connection holds, for
 * @ms, in a main loop of the thread's own. */
void
HoldFor (guint ms)
{
  g_autoptr (GMainContext) context = g_main_context_new ();
  g_main_context_push_thread_default (context);
  g_autoptr (GMainLoop) loop = g_main_loop_new (context, FALSE);
  GSource *timeout = g_timeout_source_new (ms);
  g_source_set_callback (timeout, QuitLoop, loop, nullptr);
  g_source_attach (timeout, context);
  g_source_unref (timeout);
  g_main_loop_run (loop);
  g_main_context_pop_thread_default (context);
}

gint64
NowMs ()
{
  return g_get_monotonic_time () / 1000;
}

/* What one connection's attempt came to: its error (0 for none) and when
 * it started and ended. */
struct Outcome {
  gint code = -1;
  std::string message;
  gint64 started = 0;
  gint64 ended = 0;

  void Take (GError *error)
  {
    code = error != nullptr ? error->code : 0;
    message = error != nullptr ? error->message : "";
    g_clear_error (&error);
  }
};

MorvekSqliteDatabase *
OpenShared (const std::string &path, gint busy_timeout)
{
  GError *error = nullptr;
  MorvekSqliteDatabase *db =
    morvek_sqlite_database_open (path.c_str (), MORVEK_SQLITE_OPEN_MODE_READWRITE, FALSE, &error);
  if (db != nullptr)
    morvek_sqlite_database_set_busy_timeout (db, busy_timeout, &error);
  EXPECT_EQ (error, nullptr) << Describe (error);
  g_clear_error (&error);
  return db;
}

gboolean
InsertWriter (MorvekSqliteDatabase *db, gpointer writer, GError **error)
{
  g_autofree gchar *sql = g_strdup_printf ("INSERT INTO t (writer) VALUES (%d)", GPOINTER_TO_INT (writer));
  morvek_sqlite_database_exec (db, sql, error);
  return *error == nullptr;
}

/* The classic read-then-write: the next number is one more than the
 * largest so far. */
gboolean
InsertNext (MorvekSqliteDatabase *db, gpointer writer, GError **error)
{
  gint64 next = 0;
  g_autoptr (MorvekSqliteStatement) max =
    morvek_sqlite_database_prepare (db, "SELECT coalesce (max (n), 0) + 1 FROM t", error);
  if (max != nullptr && morvek_sqlite_statement_step (max, error) == MORVEK_SQLITE_STEP_RESULT_ROW && *error == nullptr)
    next = morvek_sqlite_statement_column_int64 (max, 0, error);
  if (*error != nullptr)
    return FALSE;

  g_autofree gchar *sql =
    g_strdup_printf ("INSERT INTO t (writer, n) VALUES (%d, %" G_GINT64_FORMAT ")", GPOINTER_TO_INT (writer), next);
  morvek_sqlite_database_exec (db, sql, error);
  return *error == nullptr;
}

/* Begins IMMEDIATE on @db and writes with @write, which must succeed:
 * from then on @db holds the write lock. */
void
BeginAndWrite (MorvekSqliteDatabase *db, MorvekSqliteTransactionFunc write, int writer)
{
  GError *error = nullptr;
  if (morvek_sqlite_database_begin (db, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, &error))
    write (db, GINT_TO_POINTER (writer), &error);
  EXPECT_EQ (error, nullptr) << Describe (error);
  g_clear_error (&error);
}

void
Figure (const std::string &line)
{
  std::printf ("figures: %s\n", line.c_str ());
  std::fflush (stdout);
}

} // namespace

class ContentionTest : public LibraryTest {
protected:
  void SetUp () override
  {
    LibraryTest::SetUp ();
    path_ = dir_.Path ("shared.db");
    db_ = Open (path_);
    Exec (db_, "PRAGMA journal_mode = WAL; CREATE TABLE t (writer INTEGER, n INTEGER UNIQUE)");
  }

  void TearDown () override
  {
    g_clear_object (&db_);
    LibraryTest::TearDown ();
  }

  TempDir dir_;
  std::string path_;
  MorvekSqliteDatabase *db_ = nullptr;
};

/* One thread holds the write lock for a set time while the others, each on
 * its own connection, try to write: with a busy timeout each waits and
 * succeeds once the lock has gone; without one each fails with 5 while the
 * lock is still held. */
TEST_F (ContentionTest, WritersWaitForTheLockOnlyWithABusyTimeout)
{
  const struct {
    int connections;
    gint busy_timeout;
  } cases[] = { { 2, kBusyTimeoutMs }, { 2, 0 }, { 8, kBusyTimeoutMs }, { 8, 0 } };

  for (const auto &c : cases)
    {
      SCOPED_TRACE (std::to_string (c.connections) + " connections, busy timeout " + std::to_string (c.busy_timeout));
      Exec (db_, "DELETE FROM t");
      const int n_waiters = c.connections - 1;
      Latch locked, all_tried (n_waiters);
      std::vector<Outcome> outcomes (n_waiters);
      gint64 released = 0;

      /* Without a busy timeout the holder keeps the lock until every waiter
       * has tried, so that none can have succeeded by waiting. */
      std::thread holder ([&] {
        g_autoptr (MorvekSqliteDatabase) db = OpenShared (path_, 0);
        BeginAndWrite (db, InsertWriter, 0);
        locked.CountDown ();
        if (c.busy_timeout > 0)
          HoldFor (kHoldMs);
        else
          EXPECT_TRUE (all_tried.Wait ());
        released = NowMs ();
        EXPECT_TRUE (morvek_sqlite_database_commit (db, nullptr));
      });

      std::vector<std::thread> waiters;
      for (int w = 0; w < n_waiters; w++)
        waiters.emplace_back ([&, w] {
          g_autoptr (MorvekSqliteDatabase) db = OpenShared (path_, c.busy_timeout);
          GError *error = nullptr;
          ASSERT_TRUE (locked.Wait ());
          outcomes[w].started = NowMs ();
          morvek_sqlite_database_transaction (db, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, InsertWriter,
                                              GINT_TO_POINTER (w + 1), &error);
          outcomes[w].ended = NowMs ();
          outcomes[w].Take (error);
          all_tried.CountDown ();
        });
      for (std::thread &waiter : waiters)
        waiter.join ();
      holder.join ();

      gint64 longest = 0, shortest = G_MAXINT64;
      for (const Outcome &o : outcomes)
        {
          if (c.busy_timeout > 0)
            {
              EXPECT_EQ (o.code, 0) << o.message;
              EXPECT_GE (o.ended, released) << "a waiter wrote while the lock was held";
            }
          else
            {
              EXPECT_EQ (o.code, SQLITE_BUSY);
              EXPECT_EQ (o.message, "database is locked");
              EXPECT_LE (o.ended, released) << "a waiter without a busy timeout waited for the lock";
            }
          longest = MAX (longest, o.ended - o.started);
          shortest = MIN (shortest, o.ended - o.started);
        }
      const gint64 rows = QueryInt64 (db_, "SELECT count (*) FROM t");
      EXPECT_EQ (rows, c.busy_timeout > 0 ? c.connections : 1);
      Figure (std::to_string (c.connections) + " connections, busy timeout " + std::to_string (c.busy_timeout)
              + " ms, lock held " + (c.busy_timeout > 0 ? std::to_string (kHoldMs) + " ms" : "until all tried") + ": "
              + std::to_string (n_waiters) + " waiters got code " + std::to_string (outcomes[0].code) + " after "
              + std::to_string (shortest) + "-" + std::to_string (longest) + " ms; rows " + std::to_string (rows));
    }
}

/* A DEFERRED transaction reads first, so it holds a snapshot when it comes
 * to write. While another connection holds the write lock it fails with 5
 * at once, busy timeout or not; once that writer has committed, its
 * snapshot is stale and it fails with 517. An IMMEDIATE transaction takes
 * the lock before it reads, waits, and succeeds. */
TEST_F (ContentionTest, DeferredReaderTurnedWriterFailsWithoutWaiting)
{
  Exec (db_, "INSERT INTO t VALUES (0, 1)");
  g_autoptr (MorvekSqliteDatabase) reader = OpenShared (path_, kBusyTimeoutMs);
  Latch locked, tried, committed;
  Outcome while_locked, after_commit;
  GError *error = nullptr;

  std::thread writer ([&] {
    g_autoptr (MorvekSqliteDatabase) db = OpenShared (path_, 0);
    BeginAndWrite (db, InsertNext, 1);
    locked.CountDown ();
    EXPECT_TRUE (tried.Wait ());
    EXPECT_TRUE (morvek_sqlite_database_commit (db, nullptr));
    committed.CountDown ();
  });

  ASSERT_TRUE (morvek_sqlite_database_begin (reader, MORVEK_SQLITE_TRANSACTION_MODE_DEFERRED, nullptr));
  EXPECT_EQ (QueryInt64 (reader, "SELECT max (n) FROM t"), 1);
  ASSERT_TRUE (locked.Wait ());
  while_locked.started = NowMs ();
  InsertNext (reader, GINT_TO_POINTER (2), &error);
  while_locked.ended = NowMs ();
  while_locked.Take (g_steal_pointer (&error));
  tried.CountDown ();

  ASSERT_TRUE (committed.Wait ());
  writer.join ();
  after_commit.started = NowMs ();
  InsertNext (reader, GINT_TO_POINTER (2), &error);
  after_commit.ended = NowMs ();
  after_commit.Take (g_steal_pointer (&error));
  EXPECT_TRUE (morvek_sqlite_database_get_in_transaction (reader));
  EXPECT_TRUE (morvek_sqlite_database_rollback (reader, nullptr));

  EXPECT_EQ (while_locked.code, SQLITE_BUSY) << while_locked.message;
  EXPECT_EQ (after_commit.code, SQLITE_BUSY_SNAPSHOT) << after_commit.message;
  EXPECT_EQ (after_commit.message, "database is locked");
  /* Neither came near the busy timeout: SQLite did not wait at all. */
  EXPECT_LT (while_locked.ended - while_locked.started, kBusyTimeoutMs / 2);
  EXPECT_LT (after_commit.ended - after_commit.started, kBusyTimeoutMs / 2);

  EXPECT_TRUE (morvek_sqlite_database_transaction (reader, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, InsertNext,
                                                   GINT_TO_POINTER (2), &error));
  EXPECT_EQ (error, nullptr) << Describe (error);
  g_clear_error (&error);
  EXPECT_EQ (QueryText (db_, "SELECT group_concat (n) FROM t"), "1,2,3");
  Figure ("2 connections, DEFERRED reader turned writer, busy timeout " + std::to_string (kBusyTimeoutMs)
          + " ms: while the other held the lock code " + std::to_string (while_locked.code) + " after "
          + std::to_string (while_locked.ended - while_locked.started) + " ms; after it committed code "
          + std::to_string (after_commit.code) + " after " + std::to_string (after_commit.ended - after_commit.started)
          + " ms; retried IMMEDIATE: committed, n = 1,2,3");
}

/* Eight connections read, then write. DEFERRED: all eight read the same
 * snapshot, one commits, and each of the other seven, writing in turn, gets
 * 517 at once. IMMEDIATE: each takes the lock first, so every one of many
 * read-then-write transactions commits and no number is taken twice. */
TEST_F (ContentionTest, EightReadersTurnedWritersGet517OnlyWhenDeferred)
{
  constexpr int kConnections = 8;
  constexpr int kRoundsEach = 25;
  Exec (db_, "INSERT INTO t VALUES (0, 1)");

  /* DEFERRED, with the writes taken in turn so that no attempt meets
   * another's lock. */
  std::vector<Outcome> deferred (kConnections);
  std::vector<Latch> turns (kConnections + 1);
  Latch all_read (kConnections);
  std::vector<std::thread> threads;
  for (int w = 0; w < kConnections; w++)
    threads.emplace_back ([&, w] {
      g_autoptr (MorvekSqliteDatabase) db = OpenShared (path_, kBusyTimeoutMs);
      GError *error = nullptr;
      ASSERT_TRUE (morvek_sqlite_database_begin (db, MORVEK_SQLITE_TRANSACTION_MODE_DEFERRED, nullptr));
      EXPECT_EQ (QueryInt64 (db, "SELECT max (n) FROM t"), 1);
      all_read.CountDown ();
      EXPECT_TRUE (all_read.Wait ());
      EXPECT_TRUE (turns[w].Wait ());
      deferred[w].started = NowMs ();
      if (InsertNext (db, GINT_TO_POINTER (w), &error))
        morvek_sqlite_database_commit (db, &error);
      deferred[w].ended = NowMs ();
      deferred[w].Take (error);
      if (morvek_sqlite_database_get_in_transaction (db))
        morvek_sqlite_database_rollback (db, nullptr);
      turns[w + 1].CountDown ();
    });
  turns[0].CountDown ();
  for (std::thread &thread : threads)
    thread.join ();
  threads.clear ();

  EXPECT_EQ (deferred[0].code, 0) << deferred[0].message;
  gint64 longest = 0;
  for (int w = 1; w < kConnections; w++)
    {
      EXPECT_EQ (deferred[w].code, SQLITE_BUSY_SNAPSHOT) << "writer " << w << ": " << deferred[w].message;
      longest = MAX (longest, deferred[w].ended - deferred[w].started);
    }
  EXPECT_LT (longest, kBusyTimeoutMs / 2);
  EXPECT_EQ (QueryInt64 (db_, "SELECT count (*) FROM t"), 2);

  /* IMMEDIATE, all at once. */
  std::vector<int> busy_snapshots (kConnections), failures (kConnections);
  std::vector<std::string> first_failure (kConnections);
  const gint64 started = NowMs ();
  for (int w = 0; w < kConnections; w++)
    threads.emplace_back ([&, w] {
      g_autoptr (MorvekSqliteDatabase) db = OpenShared (path_, kBusyTimeoutMs);
      for (int round = 0; round < kRoundsEach; round++)
        {
          GError *error = nullptr;
          if (morvek_sqlite_database_transaction (db, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, InsertNext,
                                                  GINT_TO_POINTER (w), &error))
            continue;
          failures[w]++;
          busy_snapshots[w] += error->code == SQLITE_BUSY_SNAPSHOT;
          if (first_failure[w].empty ())
            first_failure[w] = std::to_string (error->code) + " " + error->message;
          g_clear_error (&error);
        }
    });
  for (std::thread &thread : threads)
    thread.join ();
  const gint64 elapsed = NowMs () - started;

  for (int w = 0; w < kConnections; w++)
    {
      EXPECT_EQ (failures[w], 0) << "writer " << w << ": " << first_failure[w];
      EXPECT_EQ (busy_snapshots[w], 0) << "writer " << w;
    }
  const int rows = 2 + kConnections * kRoundsEach;
  EXPECT_EQ (QueryInt64 (db_, "SELECT count (DISTINCT n) FROM t"), rows);
  EXPECT_EQ (QueryInt64 (db_, "SELECT max (n) FROM t"), rows);
  Figure ("8 connections, DEFERRED read then write in turn: writer 0 committed, writers 1-7 got code "
          + std::to_string (deferred[1].code) + " after at most " + std::to_string (longest) + " ms (busy timeout "
          + std::to_string (kBusyTimeoutMs) + " ms)");
  Figure ("8 connections, IMMEDIATE read then write, " + std::to_string (kRoundsEach)
          + " each at once: " + std::to_string (kConnections * kRoundsEach) + " committed, 0 failed, 0 got 517, rows "
          + std::to_string (rows) + ", max n " + std::to_string (rows) + ", in " + std::to_string (elapsed) + " ms");
}

/* Eight programs starting at once on one new file: the version is read
 * under the write lock, so each step runs exactly once. */
TEST_F (ContentionTest, EightConnectionsMigratingAtOnceRunEachStepOnce)
{
  constexpr int kConnections = 8;
  const char *const steps[] = {
    "CREATE TABLE log (step INTEGER)",
    "INSERT INTO log VALUES (1)",
    "INSERT INTO log VALUES (2); CREATE TABLE fruit (name TEXT)",
    nullptr,
  };
  std::vector<Outcome> outcomes (kConnections);
  std::vector<gint> versions (kConnections);
  std::vector<std::thread> threads;

  for (int w = 0; w < kConnections; w++)
    threads.emplace_back ([&, w] {
      g_autoptr (MorvekSqliteDatabase) db = OpenShared (path_, kBusyTimeoutMs);
      GError *error = nullptr;
      versions[w] = morvek_sqlite_database_migrate (db, steps, &error);
      outcomes[w].Take (error);
    });
  for (std::thread &thread : threads)
    thread.join ();

  for (int w = 0; w < kConnections; w++)
    {
      EXPECT_EQ (outcomes[w].code, 0) << outcomes[w].message;
      EXPECT_EQ (versions[w], 3);
    }
  EXPECT_EQ (QueryText (db_, "SELECT group_concat (step) FROM log"), "1,2");
  EXPECT_EQ (QueryInt64 (db_, "PRAGMA user_version"), 3);
  Figure ("8 connections migrating one new file at once: all reached version 3, log rows 1,2");
}
