/* The pool on real files: where each statement goes, reads beside a
 * running write, the order a caller sees, one snapshot per read block, a
 * WAL kept small under continuous reads and writes, and the faults: locks
 * held by another connection, a file deleted under the pool, and closes
 * with jobs queued on every connection and random cancels. */

#include "test-async.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

/* Another process in the middle of recovering the WAL index, as SQLite
 * sees it: the index's header zeroed and the index's locks (the writer's,
 * the checkpoint's, the recovery's and the readers') held, until Release.
 * Every connection that begins a read meanwhile finds that a recovery is
 * running and gets SQLITE_BUSY_RECOVERY, which its busy timeout waits
 * out. */
class RecoveryHolder {
public:
  explicit RecoveryHolder (const std::string &shm)
  {
    int to_child[2], from_child[2];
    if (pipe (to_child) != 0 || pipe (from_child) != 0)
      return;
    pid_ = fork ();
    if (pid_ == 0)
      {
        /* Only calls a forked child of a threaded process may make. */
        int fd = open (shm.c_str (), O_RDWR);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 120; /* the first of SQLite's 8 WAL index locks */
        lock.l_len = 8;
        static const char zeros[96] = { 0 };
        bool held = fd >= 0 && fcntl (fd, F_SETLK, &lock) == 0 && pwrite (fd, zeros, sizeof zeros, 0) == 96;
        char answer = held ? '1' : '0';
        char go;
        if (write (from_child[1], &answer, 1) == 1)
          while (read (to_child[0], &go, 1) < 0)
            ;
        _exit (held ? 0 : 1);
      }
    close (to_child[0]);
    close (from_child[1]);
    to_child_ = to_child[1];
    from_child_ = from_child[0];
  }
  ~RecoveryHolder () { Release (); }

  /* Whether the child holds the locks, once it says so. */
  bool Holding ()
  {
    struct pollfd ready = { from_child_, POLLIN, 0 };
    char answer = '0';
    return pid_ > 0 && poll (&ready, 1, (int) ScaledTimeoutMs (60000)) == 1 && read (from_child_, &answer, 1) == 1
           && answer == '1';
  }

  void Release ()
  {
    if (pid_ <= 0)
      return;
    if (write (to_child_, "x", 1) != 1)
      kill (pid_, SIGKILL);
    waitpid (pid_, nullptr, 0);
    close (to_child_);
    close (from_child_);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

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
  EXPECT_TRUE (
    IsSqliteError (error, SQLITE_CANTOPEN, "a pool needs a database in WAL mode; ':memory:' stays in memory mode"));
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
  morvek_sqlite_pool_exec_async (pool_,
                                 "INSERT INTO t SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 "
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
      const gint64 *counts =
        rows != nullptr ? morvek_sqlite_row_batch_get_int64_column (rows, 0, &n, nullptr) : nullptr;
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
      ASSERT_EQ (morvek_sqlite_pool_execute (pool_, "INSERT INTO t VALUES (2)", nullptr, &error), 1)
        << Describe (error);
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

/* The file deleted under the pool, and deleted and made anew by someone
 * else: the writer and the reader open before go on with the file they
 * have open, and so each read sees every write before it; a reader the
 * pool opens afterwards is refused, never reading another database (nor
 * making a new, empty one). Every callback once. */
TEST_F (PoolTest, ADatabaseDeletedUnderThePoolNeitherHangsNorLosesACallback)
{
  for (bool replaced : { false, true })
    {
      GError *error = nullptr;
      g_autoptr (MorvekSqlitePool) pool =
        morvek_sqlite_pool_open (path_.c_str (), MORVEK_SQLITE_OPEN_MODE_READWRITE, kReaders, &error);
      ASSERT_NE (pool, nullptr) << Describe (error);
      ASSERT_EQ (morvek_sqlite_pool_execute (pool, "INSERT INTO t VALUES (1)", nullptr, &error), 1);
      g_autoptr (MorvekSqliteRow) first =
        morvek_sqlite_pool_query_row (pool, "SELECT count(*) FROM t", nullptr, &error);
      ASSERT_NE (first, nullptr) << Describe (error);
      gint64 before = morvek_sqlite_row_get_int64 (first, 0, nullptr);
      for (const char *suffix : { "", "-wal", "-shm" })
        g_unlink ((path_ + suffix).c_str ());
      if (replaced)
        {
          g_autoptr (MorvekSqliteDatabase) other = Open (path_);
          Exec (other, "CREATE TABLE t (x INTEGER)");
          morvek_sqlite_database_close (other);
        }

      std::vector<Outcome> outcomes (20);
      for (size_t i = 0; i < outcomes.size (); i++)
        if (i % 2 == 0)
          morvek_sqlite_pool_query_async (pool, "SELECT count(*) FROM t", nullptr, nullptr, Store, &outcomes[i]);
        else
          morvek_sqlite_pool_execute_async (pool, "INSERT INTO t VALUES (2)", nullptr, nullptr, Store, &outcomes[i]);
      ASSERT_TRUE (RunUntil ([&outcomes] {
        for (const Outcome &o : outcomes)
          if (o.calls == 0)
            return false;
        return true;
      }));
      Drain ();
      for (size_t i = 0; i < outcomes.size (); i++)
        {
          EXPECT_EQ (outcomes[i].calls, 1);
          if (i % 2 == 1)
            {
              EXPECT_EQ (morvek_sqlite_pool_execute_finish (pool, outcomes[i].result, &error), 1) << Describe (error);
              g_clear_error (&error);
              continue;
            }
          g_autoptr (MorvekSqliteRowBatch) rows = morvek_sqlite_pool_query_finish (pool, outcomes[i].result, &error);
          if (rows == nullptr)
            EXPECT_TRUE (IsSqliteError (error, SQLITE_CANTOPEN,
                                        ("'" + path_ + "' is no longer the file the pool's writer has open").c_str ()))
              << "read " << i;
          else
            {
              guint n;
              EXPECT_GE (morvek_sqlite_row_batch_get_int64_column (rows, 0, &n, nullptr)[0], before)
                << "read " << i << (replaced ? ", replaced" : ", deleted");
            }
          g_clear_error (&error);
        }
      g_autoptr (MorvekSqliteRow) last = morvek_sqlite_pool_query_row (pool, "SELECT count(*) FROM t", nullptr, &error);
      ASSERT_NE (last, nullptr) << Describe (error);
      EXPECT_EQ (morvek_sqlite_row_get_int64 (last, 0, nullptr), before + 10);
      EXPECT_EQ (g_file_test (path_.c_str (), G_FILE_TEST_EXISTS), replaced);
      morvek_sqlite_pool_close (pool);
      Drain ();
      if (!replaced)
        {
          /* The next round's pool starts on a file of its own. */
          g_autoptr (MorvekSqliteDatabase) fresh = Open (path_);
          Exec (fresh, "CREATE TABLE t (x INTEGER)");
          morvek_sqlite_database_close (fresh);
        }
    }
}

/* Readers opened, and reading first, while the writer's checkpoint
 * truncates the WAL: a thread opens a reader of its own over and over
 * beside the pool's own readers (opened as reads need them) while the
 * writer commits a MiB at a time, until the WAL has shrunk under the
 * thread's reader at least twice. No read fails, none sees fewer rows
 * than one before it, and every callback comes once. */
TEST_F (PoolTest, ReadersOpenedWhileACheckpointTruncatesTheWal)
{
  GError *error = nullptr;
  morvek_sqlite_pool_exec (pool_,
                           "CREATE TABLE w (b BLOB); CREATE VIEW rows256 AS WITH RECURSIVE c(x) AS "
                           "(SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 256) SELECT x FROM c",
                           &error);
  ASSERT_EQ (error, nullptr) << Describe (error);
  const std::string wal = path_ + "-wal";

  std::atomic<bool> stop{ false };
  std::atomic<int> overlaps{ 0 };
  std::atomic<int> failures{ 0 };
  std::string first_failure;
  std::thread opener ([&] {
    gint64 last = 0;
    while (!stop.load ())
      {
        gint64 size_before = FileSize (wal);
        GError *failure = nullptr;
        MorvekSqliteDatabase *reader = morvek_sqlite_pool_open_reader (pool_, &failure);
        g_autoptr (MorvekSqliteRow) row =
          reader != nullptr ? morvek_sqlite_database_query_row (reader, "SELECT count(*) FROM w", nullptr, &failure)
                            : nullptr;
        gint64 size_after = FileSize (wal);
        if (row == nullptr || morvek_sqlite_row_get_int64 (row, 0, nullptr) < last)
          {
            if (failures++ == 0)
              first_failure = row == nullptr ? Describe (failure) : "fewer rows than before";
          }
        else
          last = morvek_sqlite_row_get_int64 (row, 0, nullptr);
        if (size_after < size_before)
          overlaps++;
        g_clear_error (&failure);
        g_clear_object (&row);
        if (reader != nullptr)
          morvek_sqlite_database_close (reader);
        g_clear_object (&reader);
      }
  });

  struct Load {
    MorvekSqlitePool *pool;
    std::atomic<int> *overlaps;
    int commits = 0;
    int reads = 0;
    int read_failures = 0;
    bool writing = true;
    int reading = 0;
    gint64 seen = 0;
  } load{ pool_, &overlaps };
  struct Loop {
    /* A read sees at least the rows committed when it was issued. */
    static void Issue (Load *load)
    {
      auto *read = new std::pair<Load *, gint64> (load, load->seen);
      morvek_sqlite_pool_query_async (load->pool, "SELECT count(*) FROM w", nullptr, nullptr, Read, read);
    }
    static void Read (GObject *, GAsyncResult *result, gpointer data)
    {
      std::unique_ptr<std::pair<Load *, gint64> > read (static_cast<std::pair<Load *, gint64> *> (data));
      Load *load = read->first;
      GError *failure = nullptr;
      g_autoptr (MorvekSqliteRowBatch) rows = morvek_sqlite_pool_query_finish (load->pool, result, &failure);
      guint n;
      const gint64 *count = rows != nullptr ? morvek_sqlite_row_batch_get_int64_column (rows, 0, &n, nullptr) : nullptr;
      load->reads++;
      if (count == nullptr || count[0] < read->second)
        load->read_failures++;
      g_clear_error (&failure);
      if (!load->writing)
        {
          load->reading--;
          return;
        }
      Issue (load);
    }
    static void Written (GObject *, GAsyncResult *result, gpointer data)
    {
      auto *load = static_cast<Load *> (data);
      GError *failure = nullptr;
      EXPECT_EQ (morvek_sqlite_pool_execute_finish (load->pool, result, &failure), 256) << Describe (failure);
      g_clear_error (&failure);
      load->seen = 256 * (gint64) ++load->commits;
      if (load->overlaps->load () >= 2 || load->commits == 1000)
        {
          load->writing = false;
          return;
        }
      morvek_sqlite_pool_execute_async (load->pool, "INSERT INTO w SELECT randomblob(4096) FROM rows256", nullptr,
                                        nullptr, Written, load);
    }
  };
  for (guint i = 0; i < kReaders; i++, load.reading++)
    Loop::Issue (&load);
  morvek_sqlite_pool_execute_async (pool_, "INSERT INTO w SELECT randomblob(4096) FROM rows256", nullptr, nullptr,
                                    Loop::Written, &load);
  bool ended = RunUntil ([&load] { return !load.writing && load.reading == 0; }, 240000);
  stop = true;
  opener.join ();
  ASSERT_TRUE (ended);
  Drain ();
  EXPECT_GE (overlaps.load (), 2) << "in " << load.commits << " commits";
  EXPECT_EQ (failures.load (), 0) << first_failure;
  EXPECT_EQ (load.read_failures, 0) << "of " << load.reads;
  EXPECT_EQ (QueryInt64 (morvek_sqlite_pool_get_writer (pool_), "SELECT count(*) FROM w"), 256 * load.commits);
}

/* A recovery of the WAL index running in another process: a connection
 * without a busy timeout gets SQLITE_BUSY_RECOVERY; the pool's reads and
 * writes, synchronous and not, on readers open before it and on readers
 * opened during it, wait for it and end with every row there, each
 * callback once. */
TEST_F (PoolTest, ReadsWaitForAWalRecoveryInAnotherProcess)
{
  GError *error = nullptr;
  for (int i = 0; i < 100; i++)
    ASSERT_EQ (morvek_sqlite_pool_execute (pool_, "INSERT INTO t VALUES (1)", nullptr, &error), 1) << Describe (error);
  ASSERT_EQ (Count (), 100);
  g_autoptr (MorvekSqliteDatabase) probe = Open (path_);
  EXPECT_EQ (QueryInt64 (probe, "SELECT count(*) FROM t"), 100);

  RecoveryHolder holder (path_ + "-shm");
  ASSERT_TRUE (holder.Holding ());
  g_autoptr (MorvekSqliteRowBatch) refused =
    morvek_sqlite_database_query (probe, "SELECT count(*) FROM t", nullptr, &error);
  EXPECT_EQ (refused, nullptr);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_BUSY_RECOVERY, "database is locked"));
  g_clear_error (&error);

  /* More reads at once than readers were open before, so that new ones
   * open during the recovery. */
  std::vector<Outcome> reads (2 * kReaders);
  for (Outcome &read : reads)
    morvek_sqlite_pool_query_async (pool_, "SELECT count(*) FROM t", nullptr, nullptr, Store, &read);
  Outcome write;
  morvek_sqlite_pool_execute_async (pool_, "INSERT INTO t VALUES (2)", nullptr, nullptr, Store, &write);
  gint64 counted = -1;
  std::thread reader ([this, &counted] {
    GError *failure = nullptr;
    g_autoptr (MorvekSqliteRow) row =
      morvek_sqlite_pool_query_row (pool_, "SELECT count(*) FROM t WHERE x = 1", nullptr, &failure);
    counted = row != nullptr ? morvek_sqlite_row_get_int64 (row, 0, nullptr) : -1;
    g_clear_error (&failure);
  });
  Drain ();
  for (const Outcome &read : reads)
    EXPECT_EQ (read.calls, 0);

  holder.Release ();
  ASSERT_TRUE (RunUntil ([&] {
    for (const Outcome &read : reads)
      if (read.calls == 0)
        return false;
    return write.calls > 0;
  }));
  reader.join ();
  Drain ();
  EXPECT_EQ (counted, 100);
  EXPECT_EQ (morvek_sqlite_pool_execute_finish (pool_, write.result, &error), 1) << Describe (error);
  for (Outcome &read : reads)
    {
      EXPECT_EQ (read.calls, 1);
      g_autoptr (MorvekSqliteRowBatch) rows = morvek_sqlite_pool_query_finish (pool_, read.result, &error);
      ASSERT_NE (rows, nullptr) << Describe (error);
      guint n;
      gint64 count = morvek_sqlite_row_batch_get_int64_column (rows, 0, &n, nullptr)[0];
      EXPECT_TRUE (count == 100 || count == 101) << count;
    }
  EXPECT_EQ (Count (), 101);
  EXPECT_EQ (QueryInt64 (probe, "SELECT count(*) FROM t"), 101);
  morvek_sqlite_database_close (probe);
}

/* Another connection's write lock: writes queued on the pool wait for it
 * while reads go on, and all land once it goes; with a short busy
 * timeout each queued write fails with SQLITE_BUSY once and nothing it
 * tried lands, while what was committed stays. */
TEST_F (PoolTest, AWritersBusyTimeoutLosesNothing)
{
  GError *error = nullptr;
  g_autoptr (MorvekSqliteDatabase) other = Open (path_);
  ASSERT_EQ (morvek_sqlite_pool_execute (pool_, "INSERT INTO t VALUES (0)", nullptr, &error), 1) << Describe (error);

  for (guint timeout_ms : { 5000u, 30u })
    {
      MorvekSqliteDatabase *writer = morvek_sqlite_pool_get_writer (pool_);
      ASSERT_TRUE (morvek_sqlite_database_set_busy_timeout (writer, timeout_ms, &error)) << Describe (error);
      gint64 before = Count ();
      Exec (other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (9)");
      std::vector<Outcome> writes (20);
      for (Outcome &write : writes)
        morvek_sqlite_pool_execute_async (pool_, "INSERT INTO t VALUES (1)", nullptr, nullptr, Store, &write);
      Outcome read;
      morvek_sqlite_pool_query_async (pool_, "SELECT count(*) FROM t", nullptr, nullptr, Store, &read);
      ASSERT_TRUE (RunUntilCalled (read));
      g_autoptr (MorvekSqliteRowBatch) rows = morvek_sqlite_pool_query_finish (pool_, read.result, &error);
      ASSERT_NE (rows, nullptr) << Describe (error);

      if (timeout_ms == 5000u)
        Exec (other, "ROLLBACK");
      ASSERT_TRUE (RunUntil ([&writes] {
        for (const Outcome &write : writes)
          if (write.calls == 0)
            return false;
        return true;
      }));
      if (timeout_ms != 5000u)
        Exec (other, "ROLLBACK");
      Drain ();
      int landed = 0;
      for (Outcome &write : writes)
        {
          EXPECT_EQ (write.calls, 1);
          gint64 changes = morvek_sqlite_pool_execute_finish (pool_, write.result, &error);
          if (changes == 1)
            landed++;
          else
            EXPECT_TRUE (IsSqliteError (error, SQLITE_BUSY, "database is locked"));
          g_clear_error (&error);
        }
      EXPECT_EQ (landed, timeout_ms == 5000u ? 20 : 0);
      EXPECT_EQ (Count (), before + landed);
    }
  morvek_sqlite_database_close (other);
}

/* A cancel that comes after a write has landed, before its callback:
 * the callback reports the write, as a connection's does, never a cancel
 * of what was done. */
TEST_F (PoolTest, ACancelAfterTheWriteLandedReportsTheWrite)
{
  g_autoptr (MorvekSqliteDatabase) other = Open (path_);
  g_autoptr (GCancellable) cancellable = g_cancellable_new ();
  Outcome write;
  morvek_sqlite_pool_execute_async (pool_, "INSERT INTO t VALUES (1)", nullptr, cancellable, Store, &write);
  /* The main context is not run meanwhile, so the callback waits. */
  gint64 deadline = g_get_monotonic_time () + ScaledTimeoutMs (20000) * G_TIME_SPAN_MILLISECOND;
  while (QueryInt64 (other, "SELECT count(*) FROM t") == 0 && g_get_monotonic_time () < deadline)
    g_thread_yield ();
  ASSERT_EQ (QueryInt64 (other, "SELECT count(*) FROM t"), 1);
  g_cancellable_cancel (cancellable);
  ASSERT_TRUE (RunUntilCalled (write));
  GError *error = nullptr;
  EXPECT_EQ (morvek_sqlite_pool_execute_finish (pool_, write.result, &error), 1) << Describe (error);
  g_clear_error (&error);
  morvek_sqlite_database_close (other);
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
      gint64 rows_before;
      {
        g_autoptr (MorvekSqliteDatabase) counter = Open (path_);
        rows_before = QueryInt64 (counter, "SELECT count(*) FROM t");
        morvek_sqlite_database_close (counter);
      }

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
      /* Nothing lost: every insert that called back done is there. */
      gint64 inserted = 0;
      for (int i = 2; i < kJobs; i += 4)
        {
          g_autoptr (GError) failure = nullptr;
          gint64 changes = morvek_sqlite_pool_execute_finish (pool, outcomes[i].result, &failure);
          inserted += changes == 1;
          if (changes != 1)
            {
              EXPECT_TRUE (g_error_matches (failure, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                           || g_error_matches (failure, G_IO_ERROR, G_IO_ERROR_CLOSED))
                << Describe (failure);
            }
        }
      {
        g_autoptr (MorvekSqliteDatabase) counter = Open (path_);
        EXPECT_EQ (QueryInt64 (counter, "SELECT count(*) FROM t"), rows_before + inserted) << "round " << round;
        morvek_sqlite_database_close (counter);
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
      EXPECT_TRUE (IsIoError (error, G_IO_ERROR_CLOSED));
      g_clear_error (&error);
    }
}

/* An async call with parameters made after the close fails with the
 * pool's closed error and still consumes a floating reference, read or
 * write alike (once closed the pool classifies nothing, so a read it has
 * not seen goes the writer's way). */
TEST_F (PoolTest, AsyncCallsAfterTheCloseConsumeTheirParameters)
{
  const struct {
    const char *name;
    bool query;
    const char *sql;
  } cases[] = {
    { "query of a read", true, "SELECT ?" },
    { "execute of a read", false, "SELECT ?" },
    { "query of a write", true, "INSERT INTO t VALUES (?) RETURNING x" },
    { "execute of a write", false, "INSERT INTO t VALUES (?)" },
  };

  morvek_sqlite_pool_close (pool_);
  for (const auto &c : cases)
    {
      /* A reference of the test's own keeps the variant readable after the
       * call; whether the call sank the floating one shows in the flag. */
      GVariant *params = g_variant_ref (g_variant_new ("(i)", 1));
      Outcome outcome;
      if (c.query)
        morvek_sqlite_pool_query_async (pool_, c.sql, params, nullptr, Store, &outcome);
      else
        morvek_sqlite_pool_execute_async (pool_, c.sql, params, nullptr, Store, &outcome);
      EXPECT_FALSE (g_variant_is_floating (params)) << c.name;
      ASSERT_TRUE (RunUntilCalled (outcome)) << c.name;

      GError *error = nullptr;
      if (c.query)
        EXPECT_EQ (morvek_sqlite_pool_query_finish (pool_, outcome.result, &error), nullptr) << c.name;
      else
        EXPECT_EQ (morvek_sqlite_pool_execute_finish (pool_, outcome.result, &error), -1) << c.name;
      EXPECT_TRUE (IsIoError (error, G_IO_ERROR_CLOSED)) << c.name << ": " << Describe (error);
      EXPECT_STREQ (error != nullptr ? error->message : nullptr, "the pool is closed") << c.name;
      g_clear_error (&error);
      /* Only a call that left its reference floating also left it to us. */
      if (g_variant_is_floating (params))
        g_variant_unref (params);
      g_variant_unref (params);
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
                    wrong_texts[t] =
                      done ? std::string ("a call after the closed error succeeded") : std::string (Describe (failure));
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
