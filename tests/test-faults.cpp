/* Faults from outside the library: a full database, a locked one, a
 * read-only connection, damaged files and a writer killed mid-transaction.
 * Each case checks the exact code and that the objects work afterwards. */

#include "test-support.h"

#include <glib/gstdio.h>

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

/* The one integer the query yields, or -1 with a test failure. */
gint64
QueryInt (MorvekSqliteDatabase *db, const char *sql)
{
  GError *error = nullptr;
  g_autoptr (MorvekSqliteStatement) stmt = morvek_sqlite_database_prepare (db, sql, &error);
  if (stmt == nullptr)
    {
      ADD_FAILURE () << sql << ": " << error->message;
      g_error_free (error);
      return -1;
    }
  EXPECT_EQ (morvek_sqlite_statement_step (stmt, &error), MORVEK_SQLITE_STEP_RESULT_ROW);
  gint64 value = morvek_sqlite_statement_column_int64 (stmt, 0, &error);
  EXPECT_EQ (error, nullptr) << sql << ": " << error->message;
  g_clear_error (&error);
  return value;
}

/* A step that fails with exactly @code and @message, and a reset after it
 * that reports nothing. */
void
ExpectStepFails (MorvekSqliteStatement *stmt, gint code, const char *message)
{
  GError *error = nullptr;
  EXPECT_EQ (morvek_sqlite_statement_step (stmt, &error), MORVEK_SQLITE_STEP_RESULT_ROW);
  EXPECT_TRUE (IsSqliteError (error, code, message));
  g_clear_error (&error);
  morvek_sqlite_statement_reset (stmt, &error);
  EXPECT_EQ (error, nullptr);
  g_clear_error (&error);
}

GBytes *
FilledBytes (gsize size, guint8 fill)
{
  return g_bytes_new_take (memset (g_malloc (size), fill, size), size);
}

} // namespace

class FaultTest : public LibraryTest {
protected:
  TempDir dir_;
};

/* Once the page limit is reached the insert fails; the rows committed
 * before stay, and the statement runs once the limit is raised. */
TEST_F (FaultTest, FullDatabaseFailsTheStepAndKeepsCommittedRows)
{
  g_autoptr (MorvekSqliteDatabase) db = Open (dir_.Path ("full.db"));
  Exec (db, "CREATE TABLE t (b BLOB); INSERT INTO t VALUES (zeroblob (1000)), (zeroblob (1000))");
  const gint64 pages = QueryInt (db, "PRAGMA page_count");
  Exec (db, ("PRAGMA max_page_count = " + std::to_string (pages)).c_str ());

  g_autoptr (MorvekSqliteStatement) insert = Prepare (db, "INSERT INTO t VALUES (?1)");
  g_autoptr (GBytes) big = FilledBytes (64 * 1024, 0x5a);
  GError *error = nullptr;
  morvek_sqlite_statement_bind_blob (insert, 1, big, &error);
  ASSERT_EQ (error, nullptr);

  ExpectStepFails (insert, SQLITE_FULL, "database or disk is full");

  EXPECT_EQ (QueryInt (db, "SELECT count (*) FROM t WHERE length (b) = 1000"), 2);
  EXPECT_EQ (QueryInt (db, "SELECT count (*) FROM t"), 2);
  EXPECT_FALSE (morvek_sqlite_database_get_in_transaction (db));

  Exec (db, "PRAGMA max_page_count = 1000000");
  ExpectStep (insert, MORVEK_SQLITE_STEP_RESULT_DONE);
  EXPECT_EQ (QueryInt (db, "SELECT count (*) FROM t"), 3);
}

class BusyTest : public FaultTest {
protected:
  void SetUp () override
  {
    FaultTest::SetUp ();
    const std::string path = dir_.Path ("busy.db");
    writer_ = Open (path);
    holder_ = Open (path);
    Exec (writer_, "CREATE TABLE t (x)");
  }

  void TearDown () override
  {
    g_clear_object (&holder_);
    g_clear_object (&writer_);
    FaultTest::TearDown ();
  }

  MorvekSqliteDatabase *writer_ = nullptr;
  MorvekSqliteDatabase *holder_ = nullptr;
};

TEST_F (BusyTest, LockedDatabaseFailsStepAndExecUntilTheLockIsGone)
{
  g_autoptr (MorvekSqliteStatement) insert = Prepare (writer_, "INSERT INTO t VALUES (1)");
  GError *error = nullptr;

  Exec (holder_, "BEGIN IMMEDIATE");
  ExpectStepFails (insert, SQLITE_BUSY, "database is locked");
  morvek_sqlite_database_exec (writer_, "INSERT INTO t VALUES (2)", &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_BUSY, "database is locked"));
  g_clear_error (&error);
  Exec (holder_, "COMMIT");

  ExpectStep (insert, MORVEK_SQLITE_STEP_RESULT_DONE);
  Exec (writer_, "INSERT INTO t VALUES (2)");
  EXPECT_EQ (QueryInt (holder_, "SELECT group_concat (x, '') FROM t"), 12);
}

/* With a busy timeout SQLite retries until the holder, on another thread,
 * lets go of the lock. The holder's connection is only used on that thread
 * while it runs. */
TEST_F (BusyTest, BusyTimeoutWaitsForTheLock)
{
  Exec (writer_, "PRAGMA busy_timeout = 60000");
  g_autoptr (MorvekSqliteStatement) insert = Prepare (writer_, "INSERT INTO t VALUES (1)");

  for (bool through_exec : { false, true })
    {
      SCOPED_TRACE (through_exec ? "exec" : "step");
      Exec (holder_, "BEGIN IMMEDIATE");
      std::thread release ([this] {
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
        morvek_sqlite_database_exec (holder_, "COMMIT", nullptr);
      });

      GError *error = nullptr;
      if (through_exec)
        {
          morvek_sqlite_database_exec (writer_, "INSERT INTO t VALUES (2)", &error);
          EXPECT_EQ (error, nullptr) << error->message;
          g_clear_error (&error);
        }
      else
        {
          ExpectStep (insert, MORVEK_SQLITE_STEP_RESULT_DONE);
        }
      release.join ();
    }

  EXPECT_FALSE (morvek_sqlite_database_get_in_transaction (holder_));
  EXPECT_EQ (QueryInt (holder_, "SELECT group_concat (x, '') FROM t"), 12);
}

/* exec through a read-only connection is covered with the connection
 * tests; a prepared write fails on its step the same way. */
TEST_F (FaultTest, ReadOnlyConnectionFailsAWriteStep)
{
  const std::string path = dir_.Path ("ro.db");
  {
    g_autoptr (MorvekSqliteDatabase) writer = Open (path);
    Exec (writer, "CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  }
  g_autoptr (MorvekSqliteDatabase) reader = Open (path, MORVEK_SQLITE_OPEN_MODE_READONLY);
  g_autoptr (MorvekSqliteStatement) insert = Prepare (reader, "INSERT INTO t VALUES (2)");

  ExpectStepFails (insert, SQLITE_READONLY, "attempt to write a readonly database");
  EXPECT_EQ (QueryInt (reader, "SELECT count (*) FROM t"), 1);
}

/* A database of several pages, damaged in different ways after it was
 * written. Whatever SQLite makes of the damage, the library reports it as
 * corruption or as not a database, and the connection stays usable. */
class DamagedFileTest : public FaultTest {
protected:
  static constexpr gsize kPageSize = 1024;

  std::string WriteDatabase (const char *name)
  {
    const std::string path = dir_.Path (name);
    g_autoptr (MorvekSqliteDatabase) db = Open (path);
    Exec (db, "PRAGMA page_size = 1024; CREATE TABLE t (x TEXT); CREATE INDEX t_x ON t (x);"
              "WITH RECURSIVE n (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
              "  INSERT INTO t SELECT printf ('%050d', i) FROM n");
    return path;
  }

  static std::string ReadFile (const std::string &path)
  {
    gchar *contents = nullptr;
    gsize length = 0;
    EXPECT_TRUE (g_file_get_contents (path.c_str (), &contents, &length, nullptr));
    std::string bytes (contents, length);
    g_free (contents);
    return bytes;
  }

  static void WriteFile (const std::string &path, const std::string &bytes)
  {
    ASSERT_TRUE (g_file_set_contents (path.c_str (), bytes.data (), bytes.size (), nullptr));
  }
};

TEST_F (DamagedFileTest, CorruptionIsReportedNeverCrashes)
{
  const struct {
    const char *name;
    std::function<void (std::string &)> damage;
  } cases[] = {
    { "truncated to two pages", [] (std::string &b) { b.resize (2 * kPageSize); } },
    { "truncated inside the header", [] (std::string &b) { b.resize (60); } },
    { "table root page overwritten",
      [] (std::string &b) { b.replace (kPageSize, kPageSize, std::string (kPageSize, '\xa5')); } },
    { "every page after the first scrambled",
      [] (std::string &b) {
        for (gsize i = kPageSize; i < b.size (); i += 7)
          b[i] = char (b[i] ^ 0x5c);
      } },
    { "page size field damaged", [] (std::string &b) { b[16] = 0x03, b[17] = 0x00; } },
    { "header magic damaged", [] (std::string &b) { b[0] = 'X'; } },
  };

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      const std::string path = WriteDatabase (c.name);
      std::string bytes = ReadFile (path);
      ASSERT_GT (bytes.size (), 4 * kPageSize);
      c.damage (bytes);
      WriteFile (path, bytes);

      g_autoptr (MorvekSqliteDatabase) db = Open (path, MORVEK_SQLITE_OPEN_MODE_READWRITE);
      ASSERT_NE (db, nullptr);
      GError *error = nullptr;
      gint failures = 0;
      for (const char *sql : { "SELECT count (*), max (x) FROM t", "SELECT x FROM t INDEXED BY t_x WHERE x > '0'",
                               "PRAGMA integrity_check", "INSERT INTO t VALUES ('more')" })
        {
          g_autoptr (MorvekSqliteStatement) stmt = morvek_sqlite_database_prepare (db, sql, &error);
          while (stmt != nullptr && error == nullptr
                 && morvek_sqlite_statement_step (stmt, &error) == MORVEK_SQLITE_STEP_RESULT_ROW && error == nullptr)
            g_free (morvek_sqlite_statement_column_text (stmt, 0, nullptr));
          if (error == nullptr)
            continue;
          failures++;
          EXPECT_EQ (error->domain, MORVEK_SQLITE_SQLITE_ERROR);
          EXPECT_TRUE ((error->code & 0xff) == SQLITE_CORRUPT || (error->code & 0xff) == SQLITE_NOTADB)
            << sql << ": " << error->code << " " << error->message;
          g_clear_error (&error);
        }
      EXPECT_GT (failures, 0);

      /* SQL that does not touch the file still runs. */
      EXPECT_EQ (QueryInt (db, "SELECT 6 * 7"), 42);
    }
}

/* A writer killed with SIGKILL inside a transaction, after two committed
 * ones. The uncommitted rows are many and large and the page cache tiny,
 * so they reach the database file (rollback journal) or the log (WAL)
 * before the kill: reopening must undo them. */
class CrashTest : public FaultTest, public ::testing::WithParamInterface<const char *> {
protected:
  static constexpr int kCommitted = 300;

  [[noreturn]] static void RunChild (const std::string &path, const char *journal_mode, int ready_fd)
  {
    MorvekSqliteDatabase *db =
      morvek_sqlite_database_open (path.c_str (), MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, nullptr);
    const std::string setup = std::string ("PRAGMA journal_mode = ") + journal_mode
                              + "; PRAGMA cache_size = 4; CREATE TABLE t (n INTEGER, pad TEXT);";
    const char *insert = "WITH RECURSIVE s (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 150)"
                         "  INSERT INTO t SELECT %d + i, printf ('%%0500d', i) FROM s;";
    GError *error = nullptr;

    morvek_sqlite_database_exec (db, setup.c_str (), &error);
    for (int first = 0; error == nullptr && first < kCommitted; first += 150)
      {
        g_autofree gchar *sql = g_strdup_printf (insert, first);
        morvek_sqlite_database_exec (db, sql, &error);
      }
    morvek_sqlite_database_exec (db, "BEGIN", error == nullptr ? &error : nullptr);
    for (int first = kCommitted; error == nullptr && first < kCommitted + 1500; first += 150)
      {
        g_autofree gchar *sql = g_strdup_printf (insert, first);
        morvek_sqlite_database_exec (db, sql, &error);
      }

    const char ready = error == nullptr ? 'y' : 'n';
    if (write (ready_fd, &ready, 1) != 1)
      _exit (2);
    for (;;)
      pause ();
  }
};

TEST_P (CrashTest, KilledWriterLosesOnlyTheOpenTransaction)
{
  const std::string path = dir_.Path ("crash.db");
  int fds[2];
  ASSERT_EQ (pipe (fds), 0);

  pid_t child = fork ();
  ASSERT_GE (child, 0);
  if (child == 0)
    {
      close (fds[0]);
      RunChild (path, GetParam (), fds[1]);
    }
  close (fds[1]);

  char ready = 0;
  EXPECT_EQ (read (fds[0], &ready, 1), 1);
  close (fds[0]);
  EXPECT_EQ (ready, 'y') << "the child's writes failed";

  /* The open transaction wrote to the files before the kill. */
  const std::string spill = path + (g_str_equal (GetParam (), "WAL") ? "-wal" : "-journal");
  EXPECT_TRUE (g_file_test (spill.c_str (), G_FILE_TEST_EXISTS));

  ASSERT_EQ (kill (child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ (waitpid (child, &status, 0), child);
  ASSERT_TRUE (WIFSIGNALED (status));
  EXPECT_EQ (WTERMSIG (status), SIGKILL);

  g_autoptr (MorvekSqliteDatabase) db = Open (path, MORVEK_SQLITE_OPEN_MODE_READWRITE);
  EXPECT_EQ (QueryInt (db, "SELECT count (*) FROM t"), kCommitted);
  EXPECT_EQ (QueryInt (db, "SELECT count (DISTINCT n) FROM t WHERE n BETWEEN 1 AND 300"), kCommitted);
  EXPECT_EQ (QueryInt (db, "SELECT count (*) FROM t WHERE n > 300"), 0);
  g_autoptr (MorvekSqliteStatement) check = Prepare (db, "PRAGMA integrity_check");
  EXPECT_EQ (morvek_sqlite_statement_step (check, nullptr), MORVEK_SQLITE_STEP_RESULT_ROW);
  g_autofree gchar *verdict = morvek_sqlite_statement_column_text (check, 0, nullptr);
  EXPECT_STREQ (verdict, "ok");

  /* The recovered database takes new writes. */
  Exec (db, "INSERT INTO t VALUES (301, 'after')");
  EXPECT_EQ (QueryInt (db, "SELECT count (*) FROM t"), kCommitted + 1);
}

INSTANTIATE_TEST_SUITE_P (JournalModes, CrashTest, ::testing::Values ("DELETE", "WAL"));
