/* The pool on real files: where each statement goes, reads beside a
 * running write, the order a caller sees, one snapshot per read block, a
 * WAL kept small under continuous reads and writes, and the faults: locks
 * held by another connection, a file deleted under the pool, and closes
 * with jobs queued on every connection and random cancels. */

#include "test-async.h"

#include <glib/gstdio.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr guint kReaders = 8;

gint64
FileSize (const std::string &path)
{
  struct stat info;
  return stat (path.c_str (), &info) == 0 ? (gint64) info.st_size : 0;
}

} // namespace

class PoolTest : public AsyncTest {
protected:
  void SetUp () override
  {
    AsyncTest::SetUp ();
    path_ = dir_.Path ("pool.db");
    GError *error = nullptr;
    pool_ = morvek_sqlite_pool_open (path_.c_str (), MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, kReaders, &error);
    ASSERT_NE (pool_, nullptr) << Describe (error);
    morvek_sqlite_pool_exec (pool_, "CREATE TABLE t (x INTEGER)", &error);
    ASSERT_EQ (error, nullptr) << Describe (error);
  }

  void TearDown () override
  {
    if (pool_ != nullptr)
      morvek_sqlite_pool_close (pool_);
    Drain ();
    g_clear_object (&pool_);
    AsyncTest::TearDown ();
  }

  gint64 Count ()
  {
    GError *error = nullptr;
    g_autoptr (MorvekSqliteRow) row = morvek_sqlite_pool_query_row (pool_, "SELECT count(*) FROM t", nullptr, &error);
    EXPECT_NE (row, nullptr) << Describe (error);
    g_clear_error (&error);
    return row != nullptr ? morvek_sqlite_row_get_int64 (row, 0, nullptr) : -1;
  }

  TempDir dir_;
  std::string path_;
  MorvekSqlitePool *pool_ = nullptr;
};

TEST_F (PoolTest, OpensTheWriterInWalModeAndReadersOnlyForReads)
{
  EXPECT_EQ (QueryText (morvek_sqlite_pool_get_writer (pool_), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ (morvek_sqlite_pool_get_n_readers (pool_), kReaders);
  EXPECT_TRUE (morvek_sqlite_pool_get_is_open (pool_));

  GError *error = nullptr;
  g_autoptr (MorvekSqlitePool) fallback =
    morvek_sqlite_pool_open (dir_.Path ("default.db").c_str (), MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, 0, &error);
  ASSERT_NE (fallback, nullptr) << Describe (error);
  EXPECT_EQ (morvek_sqlite_pool_get_n_readers (fallback), (guint) MORVEK_SQLITE_POOL_DEFAULT_READERS);
  morvek_sqlite_pool_close (fallback);
  EXPECT_FALSE (morvek_sqlite_pool_get_is_open (fallback));

  g_autoptr (MorvekSqlitePool) memory =
    morvek_sqlite_pool_open (":memory:", MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, 0, &error);
  EXPECT_EQ (memory, nullptr);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_CANTOPEN,
                              "a pool needs a database in WAL mode; ':memory:' stays in memory mode"));
  g_clear_error (&error);
}

TEST_F (PoolTest, OpenAsyncGivesAnOpenPool)
{
  Outcome opened;
  morvek_sqlite_pool_open_async (path_.c_str (), MORVEK_SQLITE_OPEN_MODE_READWRITE, 2, nullptr, Store, &opened);
  ASSERT_TRUE (RunUntilCalled (opened));
  GError *error = nullptr;
  g_autoptr (MorvekSqlitePool) other = morvek_sqlite_pool_open_finish (opened.result, &error);
  ASSERT_NE (other, nullptr) << Describe (error);
  EXPECT_EQ (morvek_sqlite_pool_get_n_readers (other), 2u);
  morvek_sqlite_pool_close (other);
  Drain ();
  EXPECT_EQ (opened.calls, 1);
}

/* `PRAGMA query_only` reads 1 on a reader and 0 on the writer: it tells
 * where a read ran. A statement that writes, or sets something, fails on
 * a reader, so its success tells it ran on the writer. */
TEST_F (PoolTest, SqliteItselfSaysWhereAStatementGoes)
{
  struct Case {
    const char *sql;
    const char *where;
  } cases[] = {
    { "PRAGMA query_only", "reader" },
    { "SELECT (SELECT query_only FROM pragma_query_only) AS q FROM (SELECT 1)", "reader" },
    { "  /* a comment first */ PRAGMA query_only;  ", "reader" },
    { "WITH w AS (SELECT 1) SELECT q.query_only FROM w, pragma_query_only AS q", "reader" },
  };
  for (const Case &c : cases)
    {
      GError *error = nullptr;
      g_autoptr (MorvekSqliteRow) row = morvek_sqlite_pool_query_row (pool_, c.sql, nullptr, &error);
      ASSERT_NE (row, nullptr) << c.sql << ": " << Describe (error);
      EXPECT_EQ (morvek_sqlite_row_get_int64 (row, 0, nullptr), 1) << c.sql;
    }

  const char *writes[] = {
    "INSERT INTO t VALUES (1)",
    "UPDATE t SET x = 2",
    "PRAGMA user_version = 7",
    "CREATE TABLE u (y)",
    "BEGIN",
    "COMMIT",
    "INSERT INTO t VALUES (3) RETURNING x",
  };
  for (const char *sql : writes)
    {
      GError *error = nullptr;
      EXPECT_GE (morvek_sqlite_pool_execute (pool_, sql, nullptr, &error), 0) << sql << ": " << Describe (error);
      g_clear_error (&error);
    }
  EXPECT_EQ (Count (), 2);
  EXPECT_EQ (QueryInt64 (morvek_sqlite_pool_get_writer (pool_), "PRAGMA user_version"), 7);

  /* Errors are the connection's own. */
  GError *error = nullptr;
  EXPECT_EQ (morvek_sqlite_pool_query (pool_, "SELECT * FROM missing", nullptr, &error), nullptr);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_ERROR, "no such table: missing"));
  g_clear_error (&error);
  EXPECT_EQ (morvek_sqlite_pool_execute (pool_, "SELECT 1; SELECT 2", nullptr, &error), -1);
  GError *direct = nullptr;
  morvek_sqlite_database_execute (morvek_sqlite_pool_get_writer (pool_), "SELECT 1; SELECT 2", nullptr, &direct);
  ASSERT_NE (direct, nullptr);
  EXPECT_TRUE (IsSqliteError (error, direct->code, direct->message));
  g_clear_error (&direct);
  g_clear_error (&error);
}

TEST_F (PoolTest, AReadRunsBesideARunningWrite)
{
  g_autoptr (GCancellable) stop = g_cancellable_new ();
  Outcome endless, read;
  morvek_sqlite_pool_exec_async (pool_, "INSERT INTO t SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 "
                                        "UNION ALL SELECT x + 1 FROM c) SELECT x FROM c)",
                                 stop, Store, &endless);
  morvek_sqlite_pool_query_async (pool_, "SELECT count(*) FROM t", nullptr, nullptr, Store, &read);
  ASSERT_TRUE (RunUntilCalled (read));
  EXPECT_EQ (endless.calls, 0);

  GError *error = nullptr;
  g_autoptr (MorvekSqliteRowBatch) rows = morvek_sqlite_pool_query_finish (pool_, read.result, &error);
  ASSERT_NE (rows, nullptr) << Describe (error);
  EXPECT_EQ (morvek_sqlite_row_batch_get_n_rows (rows), 1u);

  g_cancellable_cancel (stop);
  ASSERT_TRUE (RunUntilCalled (endless));
  EXPECT_FALSE (morvek_sqlite_pool_exec_finish (pool_, endless.result, &error));
  EXPECT_TRUE (IsIoError (error, G_IO_ERROR_CANCELLED));
  g_clear_error (&error);
  EXPECT_EQ (Count (), 0);
}

/* Each read issued from the callback of the write before it, on 8
 * readers: none misses the write. */
TEST_F (PoolTest, AReadIssuedAfterAWriteCompletedSeesIt)
{
  struct Chain {
    MorvekSqlitePool *pool;
    int written = 0;
    int wrong = 0;
    bool done = false;
  } chain{ pool_ };

  struct Step {
    static void Written (GObject *, GAsyncResult *result, gpointer data)
    {
      auto *chain = static_cast<Chain *> (data);
      GError *error = nullptr;
      EXPECT_EQ (morvek_sqlite_pool_execute_finish (chain->pool, result, &error), 1) << Describe (error);
      g_clear_error (&error);
      chain->written++;
      morvek_sqlite_pool_query_async (chain->pool, "SELECT count(*) FROM t", nullptr, nullptr, Read, chain);
    }
    static void Read (GObject *, GAsyncResult *result, gpointer data)
    {
      auto *chain = static_cast<Chain *> (data);
      GError *error = nullptr;
      g_autoptr (MorvekSqliteRowBatch) rows = morvek_sqlite_pool_query_finish (chain->pool, result, &error);
      EXPECT_NE (rows, nullptr) << Describe (error);
      g_clear_error (&error);
      guint n;
      const gint64 *counts = rows != nullptr ? morvek_sqlite_row_batch_get_int64_column (rows, 0, &n, nullptr) : nullptr;
      if (counts == nullptr || counts[0] != chain->written)
        chain->wrong++;
      if (chain->written == 300)
        {
          chain->done = true;
          return;
        }
      morvek_sqlite_pool_execute_async (chain->pool, "INSERT INTO t VALUES (1)", nullptr, nullptr, Written, chain);
    }
  };

  morvek_sqlite_pool_execute_async (pool_, "INSERT INTO t VALUES (1)", nullptr, nullptr, Step::Written, &chain);
  ASSERT_TRUE (RunUntil ([&chain] { return chain.done; }, 60000));
  EXPECT_EQ (chain.wrong, 0);

  /* The same synchronously. */
  GError *error = nullptr;
  for (int i = 1; i <= 50; i++)
    {
      ASSERT_EQ (morvek_sqlite_pool_execute (pool_, "INSERT INTO t VALUES (2)", nullptr, &error), 1) << Describe (error);
      ASSERT_EQ (Count (), 300 + i);
    }
}

TEST_F (PoolTest, AReadBlockSeesOneSnapshot)
{
  struct Block {
    MorvekSqlitePool *pool;
    gint64 before = -1, after = -1;
  } block{ pool_ };

  auto read = [] (MorvekSqliteDatabase *db, gpointer data, GError **error) -> gboolean {
    auto *block = static_cast<Block *> (data);
    block->before = QueryInt64 (db, "SELECT count(*) FROM t");
    if (morvek_sqlite_pool_execute (block->pool, "INSERT INTO t VALUES (1)", nullptr, error) != 1)
      return FALSE;
    block->after = QueryInt64 (db, "SELECT count(*) FROM t");
    return TRUE;
  };
  GError *error = nullptr;
  ASSERT_TRUE (morvek_sqlite_pool_read (pool_, read, &block, &error)) << Describe (error);
  EXPECT_EQ (block.before, 0);
  EXPECT_EQ (block.after, 0);
  EXPECT_EQ (Count (), 1);

  /* A block's failure is the caller's error; a write inside it is refused. */
  auto write = [] (MorvekSqliteDatabase *db, gpointer, GError **error) -> gboolean {
    return morvek_sqlite_database_execute (db, "INSERT INTO t VALUES (2)", nullptr, error) >= 0;
  };
  EXPECT_FALSE (morvek_sqlite_pool_read (pool_, write, nullptr, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_READONLY, "attempt to write a readonly database"));
  g_clear_error (&error);
  EXPECT_EQ (Count (), 1);
}

TEST_F (PoolTest, TransactionsAndMigrationsRunOnTheWriter)
{
  auto insert = [] (MorvekSqliteDatabase *db, gpointer, GError **error) -> gboolean {
    return morvek_sqlite_database_execute (db, "INSERT INTO t VALUES (1)", nullptr, error) == 1;
  };
  GError *error = nullptr;
  ASSERT_TRUE (morvek_sqlite_pool_transaction (pool_, insert, nullptr, &error)) << Describe (error);
  EXPECT_EQ (Count (), 1);

  const gchar *const steps[] = { "CREATE TABLE m (a)", "INSERT INTO m VALUES (1)", nullptr };
  EXPECT_EQ (morvek_sqlite_pool_migrate (pool_, steps, &error), 2) << Describe (error);
  Outcome migrated;
  morvek_sqlite_pool_migrate_async (pool_, steps, nullptr, Store, &migrated);
  ASSERT_TRUE (RunUntilCalled (migrated));
  EXPECT_EQ (morvek_sqlite_pool_migrate_finish (pool_, migrated.result, &error), 2) << Describe (error);

  g_autoptr (MorvekSqliteRowBatch) params = morvek_sqlite_row_batch_new (3);
  const gint64 values[] = { 4, 5, 6 };
  ASSERT_TRUE (morvek_sqlite_row_batch_add_int64_column (params, values, 3, nullptr, 0, &error));
  Outcome batch;
  morvek_sqlite_pool_execute_batch_async (pool_, "INSERT INTO t VALUES (?)", params, nullptr, Store, &batch);
  ASSERT_TRUE (RunUntilCalled (batch));
  EXPECT_EQ (morvek_sqlite_pool_execute_batch_finish (pool_, batch.result, &error), 3) << Describe (error);
  EXPECT_EQ (Count (), 4);

  g_autoptr (MorvekSqliteDatabase) reader = morvek_sqlite_pool_open_reader (pool_, &error);
  ASSERT_NE (reader, nullptr) << Describe (error);
  EXPECT_EQ (QueryInt64 (reader, "SELECT count(*) FROM t"), 4);
  EXPECT_EQ (QueryInt64 (reader, "PRAGMA query_only"), 1);
  morvek_sqlite_database_close (reader);
}

/* A writer held up by another connection's write lock gives SQLite's
 * "database is locked" after its busy timeout; reads go on beside that
 * connection's open write, on the snapshot before it. */
TEST_F (PoolTest, LocksOfOtherConnections)
{
  GError *error = nullptr;
  g_autoptr (MorvekSqliteDatabase) other = Open (path_);
  Exec (other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1)");
  ASSERT_TRUE (morvek_sqlite_database_set_busy_timeout (morvek_sqlite_pool_get_writer (pool_), 50, &error));
  EXPECT_EQ (morvek_sqlite_pool_execute (pool_, "INSERT INTO t VALUES (2)", nullptr, &error), -1);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_BUSY, "database is locked"));
  g_clear_error (&error);
  EXPECT_EQ (Count (), 0);
  Exec (other, "COMMIT");

  Exec (other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (3)");
  Outcome read;
  morvek_sqlite_pool_query_async (pool_, "SELECT count(*) FROM t", nullptr, nullptr, Store, &read);
  ASSERT_TRUE (RunUntilCalled (read));
  g_autoptr (MorvekSqliteRowBatch) rows = morvek_sqlite_pool_query_finish (pool_, read.result, &error);
  ASSERT_NE (rows, nullptr) << Describe (error);
  guint n;
  EXPECT_EQ (morvek_sqlite_row_batch_get_int64_column (rows, 0, &n, nullptr)[0], 1);
  Exec (other, "COMMIT");
  EXPECT_EQ (Count (), 2);
  morvek_sqlite_database_close (other);
}

TEST_F (PoolTest, ADatabaseDeletedUnderThePoolNeitherHangsNorLosesACallback)
{
  GError *error = nullptr;
  ASSERT_EQ (morvek_sqlite_pool_execute (pool_, "INSERT INTO t VALUES (1)", nullptr, &error), 1);
  for (const char *suffix : { "", "-wal", "-shm" })
    g_unlink ((path_ + suffix).c_str ());

  std::vector<Outcome> outcomes (20);
  for (size_t i = 0; i < outcomes.size (); i++)
    if (i % 2 == 0)
      morvek_sqlite_pool_query_async (pool_, "SELECT count(*) FROM t", nullptr, nullptr, Store, &outcomes[i]);
    else
      morvek_sqlite_pool_execute_async (pool_, "INSERT INTO t VALUES (2)", nullptr, nullptr, Store, &outcomes[i]);
  ASSERT_TRUE (RunUntil ([&outcomes] {
    for (const Outcome &o : outcomes)
      if (o.calls == 0)
        return false;
    return true;
  }));
  Drain ();
  for (const Outcome &o : outcomes)
    EXPECT_EQ (o.calls, 1);
}

/* Jobs queued on every connection, some cancelled at random, then the
 * pool closed, synchronously (which interrupts the endless ones) and then
 * without blocking: each callback runs once, with its result, a cancel or
 * G_IO_ERROR_CLOSED. */
TEST_F (PoolTest, ClosingWithJobsQueuedOnEveryConnection)
{
  std::mt19937 random (20261229);
  for (int round = 0; round < 2; round++)
    {
      GError *error = nullptr;
      g_autoptr (MorvekSqlitePool) pool =
        morvek_sqlite_pool_open (path_.c_str (), MORVEK_SQLITE_OPEN_MODE_READWRITE, kReaders, &error);
      ASSERT_NE (pool, nullptr) << Describe (error);

      constexpr int kJobs = 200;
      std::vector<Outcome> outcomes (kJobs);
      std::vector<GCancellable *> cancellables;
      for (int i = 0; i < kJobs; i++)
        {
          GCancellable *cancellable = g_cancellable_new ();
          cancellables.push_back (cancellable);
          switch (i % 4)
            {
            case 0:
              morvek_sqlite_pool_query_async (pool, kEndlessCount, nullptr, cancellable, Store, &outcomes[i]);
              break;
            case 1:
              morvek_sqlite_pool_query_async (pool, "SELECT count(*) FROM t", nullptr, cancellable, Store,
                                              &outcomes[i]);
              break;
            case 2:
              morvek_sqlite_pool_execute_async (pool, "INSERT INTO t VALUES (1)", nullptr, cancellable, Store,
                                                &outcomes[i]);
              break;
            default:
              morvek_sqlite_pool_exec_async (pool, "UPDATE t SET x = x + 1", cancellable, Store, &outcomes[i]);
              break;
            }
        }
      for (GCancellable *cancellable : cancellables)
        if (random () % 3 == 0)
          g_cancellable_cancel (cancellable);

      /* Only the asynchronous close has an outcome to wait for. */
      std::unique_ptr<Outcome> closing = round == 1 ? std::make_unique<Outcome> () : nullptr;
      if (round == 0)
        morvek_sqlite_pool_close (pool);
      else
        morvek_sqlite_pool_close_async (pool, nullptr, Store, closing.get ());
      /* A close without blocking runs after the jobs queued before it, as
       * a connection's does: the endless ones are stopped by their cancel. */
      if (round == 1)
        for (int i = 0; i < kJobs; i += 4)
          g_cancellable_cancel (cancellables[i]);
      bool ended = RunUntil ([&] {
        if (closing && closing->calls == 0)
          return false;
        for (const Outcome &o : outcomes)
          if (o.calls == 0)
            return false;
        return true;
      });
      for (int i = 0; i < kJobs; i++)
        if (outcomes[i].calls == 0)
          ADD_FAILURE () << "round " << round << ": job " << i << " never called back, cancelled "
                         << g_cancellable_is_cancelled (cancellables[i]);
      ASSERT_TRUE (ended) << (closing && closing->calls == 0 ? "the close never called back" : "");
      Drain ();
      if (round == 1)
        {
          EXPECT_EQ (closing->calls, 1);
          EXPECT_TRUE (morvek_sqlite_pool_close_finish (pool, closing->result, &error));
        }
      for (int i = 0; i < kJobs; i++)
        {
          EXPECT_EQ (outcomes[i].calls, 1) << "job " << i;
          if (i % 4 != 0)
            continue;
          g_autoptr (GError) failure = nullptr;
          EXPECT_EQ (morvek_sqlite_pool_query_finish (pool, outcomes[i].result, &failure), nullptr);
          EXPECT_TRUE (failure != nullptr
                         && (g_error_matches (failure, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                             || g_error_matches (failure, G_IO_ERROR, G_IO_ERROR_CLOSED)))
              << Describe (failure);
        }
      for (GCancellable *cancellable : cancellables)
        g_object_unref (cancellable);
      EXPECT_FALSE (morvek_sqlite_pool_get_is_open (pool));
      EXPECT_EQ (morvek_sqlite_pool_query (pool, "SELECT 1", nullptr, &error), nullptr);
      EXPECT_NE (error, nullptr);
      g_clear_error (&error);
    }
}

/* Threads calling the pool synchronously, reads on every reader and
 * writes on the writer, while another closes it: each call gives its
 * result or the pool's closed error, never another connection's error
 * and never a connection used after its close; every call after the
 * close fails with the closed error. */
TEST_F (PoolTest, SynchronousCallsOverlappingTheCloseEndWithTheClosedError)
{
  constexpr int kThreads = 10;
  const char *const reads[] = {
    "SELECT count(*) FROM t",
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 20000) SELECT sum(x) FROM c",
  };
  for (int round = 0; round < 4; round++)
    {
      GError *error = nullptr;
      MorvekSqlitePool *pool =
        morvek_sqlite_pool_open (path_.c_str (), MORVEK_SQLITE_OPEN_MODE_READWRITE, kReaders, &error);
      ASSERT_NE (pool, nullptr) << Describe (error);

      std::atomic<int> calls{ 0 };
      std::atomic<int> wrong{ 0 };
      std::atomic<int> closed_ends{ 0 };
      std::vector<std::string> wrong_texts (kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; t++)
        threads.emplace_back ([&, t] {
          /* Once one call has failed closed, so must every later one. */
          bool seen_closed = false;
          for (int i = 0; i < 100000; i++)
            {
              GError *failure = nullptr;
              bool done;
              if (t % 5 == 4)
                done = morvek_sqlite_pool_execute (pool, "INSERT INTO t VALUES (1)", nullptr, &failure) == 1;
              else if (t % 5 == 3)
                {
                  auto block = [] (MorvekSqliteDatabase *db, gpointer, GError **block_error) -> gboolean {
                    g_autoptr (MorvekSqliteRowBatch) rows =
                      morvek_sqlite_database_query (db, "SELECT count(*) FROM t", nullptr, block_error);
                    return rows != nullptr;
                  };
                  done = morvek_sqlite_pool_read (pool, block, nullptr, &failure);
                }
              else
                {
                  g_autoptr (MorvekSqliteRowBatch) rows =
                    morvek_sqlite_pool_query (pool, reads[(t + i) % 2], nullptr, &failure);
                  done = rows != nullptr;
                }
              calls++;
              bool is_closed = failure != nullptr && g_error_matches (failure, G_IO_ERROR, G_IO_ERROR_CLOSED)
                               && g_strcmp0 (failure->message, "the pool is closed") == 0;
              if ((!done && !is_closed) || (done && seen_closed))
                {
                  if (wrong++ == 0 || wrong_texts[t].empty ())
                    wrong_texts[t] = done ? std::string ("a call after the closed error succeeded")
                                          : std::string (Describe (failure));
                }
              g_clear_error (&failure);
              if (is_closed && seen_closed)
                break;
              seen_closed = seen_closed || is_closed;
            }
          if (seen_closed)
            closed_ends++;
        });

      /* The close comes while every thread is calling. */
      ASSERT_TRUE (RunUntil ([&calls] { return calls.load () >= kThreads * 20; }));
      if (round % 2 == 0)
        morvek_sqlite_pool_close (pool);
      else
        {
          Outcome closing;
          morvek_sqlite_pool_close_async (pool, nullptr, Store, &closing);
          ASSERT_TRUE (RunUntilCalled (closing));
          EXPECT_TRUE (morvek_sqlite_pool_close_finish (pool, closing.result, nullptr));
        }
      for (std::thread &thread : threads)
        thread.join ();
      Drain ();
      EXPECT_EQ (wrong.load (), 0) << "round " << round;
      for (const std::string &text : wrong_texts)
        if (!text.empty ())
          ADD_FAILURE () << "round " << round << ": " << text;
      EXPECT_EQ (closed_ends.load (), kThreads) << "round " << round;
      g_object_unref (pool);
    }
}

/* 8 readers reading without a pause while the writer commits 40 MiB, a
 * quarter MiB at a time: the WAL never grows far past the pool's 16 MiB. */
TEST_F (PoolTest, TheWalStaysBoundedUnderContinuousReadsAndWrites)
{
  struct Load {
    MorvekSqlitePool *pool;
    bool stop = false;
    int reading = 0;
    int writes = 0;
    gint64 wal_max = 0;
    std::string wal{};
  } load{ pool_ };
  load.wal = path_ + "-wal";

  struct Loop {
    static void Read (GObject *, GAsyncResult *result, gpointer data)
    {
      auto *load = static_cast<Load *> (data);
      GError *error = nullptr;
      g_autoptr (MorvekSqliteRowBatch) rows = morvek_sqlite_pool_query_finish (load->pool, result, &error);
      EXPECT_NE (rows, nullptr) << Describe (error);
      g_clear_error (&error);
      if (load->stop)
        {
          load->reading--;
          return;
        }
      morvek_sqlite_pool_query_async (load->pool, "SELECT count(*), sum(length(b)) FROM w", nullptr, nullptr, Read,
                                      load);
    }
    static void Written (GObject *, GAsyncResult *result, gpointer data)
    {
      auto *load = static_cast<Load *> (data);
      GError *error = nullptr;
      EXPECT_EQ (morvek_sqlite_pool_execute_finish (load->pool, result, &error), 64) << Describe (error);
      g_clear_error (&error);
      load->wal_max = MAX (load->wal_max, FileSize (load->wal));
      if (++load->writes == 160)
        {
          load->stop = true;
          return;
        }
      morvek_sqlite_pool_execute_async (load->pool,
                                        "INSERT INTO w SELECT randomblob(4096) FROM generate_series LIMIT 64", nullptr,
                                        nullptr, Written, load);
    }
  };

  GError *error = nullptr;
  morvek_sqlite_pool_exec (pool_, "CREATE TABLE w (b BLOB)", &error);
  ASSERT_EQ (error, nullptr) << Describe (error);
  /* generate_series is not in every SQLite build: a view of 64 rows. */
  morvek_sqlite_pool_exec (pool_,
                           "CREATE VIEW generate_series AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                           "FROM c LIMIT 64) SELECT x FROM c",
                           &error);
  ASSERT_EQ (error, nullptr) << Describe (error);

  for (guint i = 0; i < kReaders; i++, load.reading++)
    morvek_sqlite_pool_query_async (pool_, "SELECT count(*), sum(length(b)) FROM w", nullptr, nullptr, Loop::Read,
                                    &load);
  morvek_sqlite_pool_execute_async (pool_, "INSERT INTO w SELECT randomblob(4096) FROM generate_series LIMIT 64",
                                    nullptr, nullptr, Loop::Written, &load);
  ASSERT_TRUE (RunUntil ([&load] { return load.stop && load.reading == 0; }, 120000));
  EXPECT_LT (load.wal_max, 24 * 1024 * 1024) << "the WAL reached " << load.wal_max << " bytes";
  EXPECT_EQ (QueryInt64 (morvek_sqlite_pool_get_writer (pool_), "SELECT count(*) FROM w"), 160 * 64);
}
