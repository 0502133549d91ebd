/* Concurrent writers, each on its own connection to one WAL database, and
 * readers of one shared batch. */

#include "test-support.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

// With 8 writers of 10000 rows each the table must end with 80000 rows, and each writer commits
// 10000 / 100 = 100 times. kRowsEach has to stay a multiple of kRowsPerTransaction: COMMIT runs on
// the last row of a full group, so a shorter final group would be rolled back when its connection
// closes.
constexpr int kWriters = 8;
constexpr int kRowsEach = 10000;
constexpr int kRowsPerTransaction = 100;

/* One writer: its own connection, opened and used on its own thread only.
 * Returns the first error's message, or an empty string. */
std::string
InsertRows (const std::string &path, int writer)
{
  GError *error = nullptr;
  g_autoptr (MorvekSqliteDatabase) db =
    morvek_sqlite_database_open (path.c_str (), MORVEK_SQLITE_OPEN_MODE_READWRITE, FALSE, &error);
  if (db == nullptr)
    return error->message;
  // WAL still admits one writer at a time, so a writer must wait its turn instead of failing with
  // SQLITE_BUSY; 600000 ms is ten minutes. NORMAL spares a sync on each of the 800 commits.
  morvek_sqlite_database_exec (db, "PRAGMA busy_timeout = 600000; PRAGMA synchronous = NORMAL", &error);
  g_autoptr (MorvekSqliteStatement) insert =
    error == nullptr ? morvek_sqlite_database_prepare (db, "INSERT INTO t VALUES (?1, ?2)", &error) : nullptr;

  for (int row = 0; error == nullptr && row < kRowsEach; row++)
    {
      // Rows 0, 100, 200 and so on open a transaction. IMMEDIATE takes the write lock here, so the
      // wait for other writers comes before any row of the group is inserted.
      if (row % kRowsPerTransaction == 0)
        morvek_sqlite_database_exec (db, "BEGIN IMMEDIATE", &error);
      if (error == nullptr)
        morvek_sqlite_statement_bind_int64 (insert, 1, writer, &error);
      if (error == nullptr)
        morvek_sqlite_statement_bind_int64 (insert, 2, row, &error);
      if (error == nullptr)
        morvek_sqlite_statement_step (insert, &error);
      // SQLite refuses new bindings on a statement that was stepped and not reset, so the next row
      // depends on this call.
      if (error == nullptr)
        morvek_sqlite_statement_reset (insert, &error);
      // Rows 99, 199 up to 9999 close the group that was opened 99 rows earlier.
      if (error == nullptr && row % kRowsPerTransaction == kRowsPerTransaction - 1)
        morvek_sqlite_database_exec (db, "COMMIT", &error);
    }

  // The text is copied before g_clear_error frees it. Code 5 with "database is locked" would give
  // "5 database is locked".
  std::string message = error != nullptr ? std::to_string (error->code) + " " + error->message : "";
  g_clear_error (&error);
  return message;
}

} // namespace

class ThreadsTest : public LibraryTest {};

TEST_F (ThreadsTest, WritersOnTheirOwnConnectionsLoseNoRow)
{
  TempDir dir;
  const std::string path = dir.Path ("shared.db");
  g_autoptr (MorvekSqliteDatabase) db = Open (path);
  ASSERT_NE (db, nullptr);
  // The journal mode is stored in the database file, so connections opened later by the writers
  // use WAL too. UNIQUE turns a row inserted twice into an error of its writer.
  Exec (db, "PRAGMA journal_mode = WAL; CREATE TABLE t (writer INTEGER, row INTEGER, UNIQUE (writer, row))");

  // Sized before the threads start, so each one assigns to its own element and the vector does not
  // reallocate under them.
  std::vector<std::string> failures (kWriters);
  std::vector<std::thread> writers;
  // w is captured by value because the loop changes it; failures and path outlive the threads,
  // which are joined below.
  for (int w = 0; w < kWriters; w++)
    writers.emplace_back ([&failures, &path, w] { failures[w] = InsertRows (path, w); });
  for (std::thread &writer : writers)
    writer.join ();
  for (int w = 0; w < kWriters; w++)
    EXPECT_EQ (failures[w], "") << "writer " << w;

  // The four aggregates together prove that nothing is missing: 8 writers and rows from 0 to 9999
  // allow 80000 distinct pairs, and the UNIQUE constraint means 80000 rows must be all of them.
  g_autoptr (MorvekSqliteStatement) count =
    Prepare (db, "SELECT count (*), count (DISTINCT writer), min (row), max (row) FROM t");
  GError *error = nullptr;
  ASSERT_EQ (morvek_sqlite_statement_step (count, &error), MORVEK_SQLITE_STEP_RESULT_ROW);
  EXPECT_EQ (morvek_sqlite_statement_column_int64 (count, 0, &error), kWriters * kRowsEach);
  EXPECT_EQ (morvek_sqlite_statement_column_int64 (count, 1, &error), kWriters);
  EXPECT_EQ (morvek_sqlite_statement_column_int64 (count, 2, &error), 0);
  EXPECT_EQ (morvek_sqlite_statement_column_int64 (count, 3, &error), kRowsEach - 1);
  EXPECT_EQ (error, nullptr);
}

/* Ctrl-C in a shell: another thread stops a statement that would never end
 * on its own, and the connection carries on. */
TEST_F (ThreadsTest, InterruptFromAnotherThreadStopsTheRunningStep)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  // The recursion has no end condition, and count(*) gives its row after reading all input, so the
  // step can return only by being interrupted.
  g_autoptr (MorvekSqliteStatement) endless =
    Prepare (db, "WITH RECURSIVE c (x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  std::atomic<bool> stepped{ false };

  /* The interrupt may land before the step starts, when it does nothing;
   * so it repeats until the step has returned. */
  std::thread interrupter ([&] {
    while (!stepped.load ())
      {
        morvek_sqlite_database_interrupt (db);
        g_usleep (1000);
      }
  });
  GError *error = nullptr;
  morvek_sqlite_statement_step (endless, &error);
  stepped.store (true);
  // The join comes before the connection is used again: an interrupt still in flight could
  // otherwise stop the SELECT 1 below.
  interrupter.join ();

  EXPECT_TRUE (IsSqliteError (error, SQLITE_INTERRUPT, "interrupted"));
  g_clear_error (&error);
  g_autoptr (MorvekSqliteStatement) next = Prepare (db, "SELECT 1");
  ExpectStep (next, MORVEK_SQLITE_STEP_RESULT_ROW);

  // After close the object is still a valid argument, so the message expected below belongs to the
  // null call.
  morvek_sqlite_database_close (db);
  morvek_sqlite_database_interrupt (db);
  morvek_sqlite_database_interrupt (nullptr);
  ExpectCritical ("morvek_sqlite_database_interrupt: assertion 'self != NULL' failed");
}

/* Another thread failing calls on the connection replaces its message while
 * this one copies it: each copy must be one whole message of the two. */
TEST_F (ThreadsTest, LastErrorIsCopiedWholeWhileAnotherThreadFailsCalls)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  std::atomic<bool> done{ false };

  std::thread failer ([&] {
    for (int i = 0; i < 2000; i++)
      {
        GError *error = nullptr;
        // Odd rounds name a missing table and even rounds are a syntax error, so the connection's
        // message changes with every call.
        morvek_sqlite_database_exec (db, i % 2 ? "SELECT * FROM missing_table" : "SELEKT 1", &error);
        g_clear_error (&error);
      }
    done.store (true);
  });
  while (!done.load ())
    {
      // No message is passed in, so the text has to come from the connection. "not an error" is
      // SQLite's text when no error is recorded, for instance before the first failing call.
      g_autoptr (GError) copied = morvek_sqlite_database_make_error (db, SQLITE_ERROR, nullptr);
      EXPECT_TRUE (g_str_equal (copied->message, "no such table: missing_table")
                   || g_str_equal (copied->message, "near \"SELEKT\": syntax error")
                   || g_str_equal (copied->message, "not an error"))
        << copied->message;
    }
  failer.join ();
}

/* Views of another type are built on first request: readers asking at once
 * must all get one array, complete. */
TEST_F (ThreadsTest, ReadersOfOneBatchShareEachViewBuiltOnce)
{
  constexpr int kReaders = 8;
  constexpr guint kRows = 20000;
  g_autoptr (MorvekSqliteDatabase) db = Open (":memory:");
  ASSERT_NE (db, nullptr);
  g_autoptr (MorvekSqliteStatement) select = Prepare (
    db, "WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < 19999) SELECT i, 'x' || i FROM s");
  GError *error = nullptr;
  // A count of 0 fetches all rows, which the check for 20000 confirms; the query's 19999 must stay
  // kRows - 1.
  g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_statement_fetch (select, 0, &error);
  ASSERT_EQ (error, nullptr);
  ASSERT_EQ (morvek_sqlite_row_batch_get_n_rows (batch), kRows);

  std::vector<const gdouble *> reals (kReaders);
  std::vector<const gchar *const *> texts (kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++)
    readers.emplace_back ([&, r] {
      // Column 0 holds integers, so asking for doubles needs a converted view. Each reader stores
      // its pointers in its own elements, without a lock.
      reals[r] = morvek_sqlite_row_batch_get_double_column (batch, 0, nullptr, nullptr);
      texts[r] = morvek_sqlite_row_batch_get_text_column (batch, 1, nullptr, nullptr);
    });
  for (std::thread &reader : readers)
    reader.join ();

  for (int r = 0; r < kReaders; r++)
    {
      // These compare addresses, not contents: equal pointers mean that the readers share one
      // array.
      EXPECT_EQ (reals[r], reals[0]) << "reader " << r;
      EXPECT_EQ (texts[r], texts[0]) << "reader " << r;
    }
  // Samples rows 0, 4999, 9998, 14997 and 19996, so an array filled only in part would likely show
  // near its end.
  for (guint row = 0; row < kRows; row += 4999)
    {
      EXPECT_EQ (reals[0][row], (gdouble) row);
      EXPECT_EQ (texts[0][row], "x" + std::to_string (row));
    }
}

/* Large batches take their memory from what others freed, on any thread:
 * each thread here frees the batches of another while it fetches its own,
 * and every batch must read exactly its own cells. */
TEST_F (ThreadsTest, LargeBatchesReuseMemoryFreedOnOtherThreads)
{
  constexpr int kThreads = 6;
  constexpr int kRounds = 6;
  constexpr gint64 kRows = 40000;
  // Each slot owns one reference to the batch it holds. Atomics can be neither copied nor moved,
  // so the vector gets its full size here.
  std::vector<std::atomic<MorvekSqliteRowBatch *>> handed (kThreads);
  std::atomic<int> wrong{ 0 };
  std::vector<std::thread> threads;

  for (int t = 0; t < kThreads; t++)
    threads.emplace_back ([&, t] {
      g_autoptr (MorvekSqliteDatabase) db = Open (":memory:");
      for (int round = 0; round < kRounds; round++)
        {
          // Gives each batch a range of its own: thread 1 in round 2 starts at (1 * 6 + 2) * 40000
          // = 320000 and ends at 359999. A cell from another batch's memory therefore cannot pass
          // for a right one.
          gint64 base = (gint64) (t * kRounds + round) * kRows;
          g_autofree gchar *sql = g_strdup_printf (
            "WITH RECURSIVE s(i) AS (SELECT %" G_GINT64_FORMAT " UNION ALL SELECT i + 1 FROM s"
            " WHERE i < %" G_GINT64_FORMAT ") SELECT i, 'x' || i FROM s",
            base, base + kRows - 1);
          g_autoptr (MorvekSqliteStatement) select = Prepare (db, sql);
          // Held by a plain pointer because the reference moves into a slot. The batch stays in
          // use after this round's statement is released, and the last ones after their connection
          // is.
          MorvekSqliteRowBatch *batch = morvek_sqlite_statement_fetch (select, 0, nullptr);
          guint n = 0;
          const gint64 *ints = morvek_sqlite_row_batch_get_int64_column (batch, 0, &n, nullptr);
          const gdouble *reals = morvek_sqlite_row_batch_get_double_column (batch, 0, &n, nullptr);
          const gchar *const *texts = morvek_sqlite_row_batch_get_text_column (batch, 1, &n, nullptr);
          for (guint row = 0; row < n; row++)
            if (ints[row] != base + row || reals[row] != (gdouble) (base + row)
                || texts[row] != "x" + std::to_string (base + row))
              wrong++;
          // The text array has a null pointer after its last row, so reading texts[n] is within
          // bounds.
          if (n != kRows || texts[n] != nullptr)
            wrong++;
          MorvekSqliteRowBatch *other = handed[(t + 1) % kThreads].exchange (batch);
          if (other != nullptr)
            g_object_unref (other);
        }
    });
  for (std::thread &thread : threads)
    thread.join ();
  // With all threads joined, the slots hold the remaining references, which are released here.
  for (auto &slot : handed)
    if (MorvekSqliteRowBatch *batch = slot.load ())
      g_object_unref (batch);
  EXPECT_EQ (wrong.load (), 0);
}
