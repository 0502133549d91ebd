/* Many connections, thousands of async jobs, cancels and closes at random:
 * every callback runs exactly once, and every insert that reported success
 * is in the database while no other is. */

#include "test-support.h"

#include <memory>

namespace {

// All the handles open the same file, so their workers compete for its single write lock and some
// jobs may end busy.
constexpr int kConnections = 8;
// The loop index is also the key an insert job writes, so keys lie between 0 and 3999 and no two
// jobs can collide on the primary key.
constexpr int kJobs = 4000;

// The kind decides which finish function reads the result. Inserts and scans both go through exec
// and differ only in whether a success adds a row.
enum class Kind {
  kInsert,
  kExecute,
  kScan,
  kQuery,
  kClose
};

// Written by Finished through a raw pointer, so a job must stay at its address until its callback
// has come.
struct Job {
  Kind kind;
  int calls = 0;
  bool succeeded = false;
  GError *error = nullptr;

  ~Job () { g_clear_error (&error); }
};

// Counts the call before reading the result, so a repeated callback shows up as calls == 2
// whatever it reports.
void
Finished (GObject *source, GAsyncResult *result, gpointer data)
{
  auto *job = static_cast<Job *> (data);
  auto *db = MORVEK_SQLITE_DATABASE (source);

  job->calls++;
  // A GError must be null before it is passed on to be set; a second callback would otherwise find
  // the first one's error here.
  g_clear_error (&job->error);
  switch (job->kind)
    {
    case Kind::kClose:
      job->succeeded = morvek_sqlite_database_close_finish (db, result, &job->error);
      break;
    case Kind::kExecute:
      job->succeeded = morvek_sqlite_database_execute_finish (db, result, &job->error) == 1;
      break;
      case Kind::kQuery: {
        g_autoptr (MorvekSqliteRowBatch) rows = morvek_sqlite_database_query_finish (db, result, &job->error);
        // count (*) gives one row even on an empty table, so any other row count is a failure.
        job->succeeded = rows != nullptr && morvek_sqlite_row_batch_get_n_rows (rows) == 1;
      }
      break;
    default:
      job->succeeded = morvek_sqlite_database_exec_finish (db, result, &job->error);
      break;
    }
}

/* The outcomes a job may have here: success, a cancel, a close, or SQLite
 * reporting the file busy (eight connections write to one file). */
bool
IsExpectedFailure (const GError *error)
{
  if (error->domain == G_IO_ERROR)
    return error->code == G_IO_ERROR_CANCELLED || error->code == G_IO_ERROR_CLOSED;
  // The low byte is SQLite's primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5,
  // SQLITE_BUSY.
  return error->domain == MORVEK_SQLITE_SQLITE_ERROR && (error->code & 0xff) == SQLITE_BUSY;
}

} // namespace

class AsyncStressTest : public LibraryTest {};

TEST_F (AsyncStressTest, RandomCancelsAndClosesLoseNoCallbackAndNoRow)
{
  TempDir dir;
  const std::string path = dir.Path ("stress.db");
  {
    // WAL mode is stored in the file, so the connections opened later inherit it.
    g_autoptr (MorvekSqliteDatabase) setup = Open (path);
    Exec (setup, "PRAGMA journal_mode = WAL; CREATE TABLE t (job INTEGER PRIMARY KEY)");
  }

  // A fixed seed repeats the same choices in each run; only the timing of the threads varies.
  g_autoptr (GRand) rand = g_rand_new_with_seed (13);
  MorvekSqliteDatabase *connections[kConnections] = {};
  GCancellable *cancellables[kConnections] = {};
  std::vector<std::unique_ptr<Job> > jobs;
  int closes = 0, releases = 0;

  for (int n = 0; n < kJobs; n++)
    {
      int c = g_rand_int_range (rand, 0, kConnections);
      // A close job may have shut this connection on its worker since the last turn, so being
      // non-null is not enough.
      if (connections[c] == nullptr || !morvek_sqlite_database_get_is_open (connections[c]))
        {
          g_clear_object (&connections[c]);
          connections[c] = Open (path);
          ASSERT_NE (connections[c], nullptr);
          Exec (connections[c], "PRAGMA busy_timeout = 5000");
        }
      // A cancelled GCancellable stays cancelled; without a new one, later jobs given it would be
      // cancelled before they start.
      if (cancellables[c] == nullptr || g_cancellable_is_cancelled (cancellables[c]))
        {
          g_clear_object (&cancellables[c]);
          cancellables[c] = g_cancellable_new ();
        }
      MorvekSqliteDatabase *db = connections[c];
      GCancellable *cancellable = g_rand_boolean (rand) ? cancellables[c] : nullptr;

      // Each job has its own allocation, so the pointer given to Finished survives the vector's
      // growth.
      jobs.push_back (std::make_unique<Job> ());
      Job *job = jobs.back ().get ();
      // Out of 100: 45 exec inserts, 40 execute inserts, 7 queries, 6 scans and 2 closes.
      int action = g_rand_int_range (rand, 0, 100);
      if (action < 45)
        {
          job->kind = Kind::kInsert;
          g_autofree gchar *sql = g_strdup_printf ("INSERT INTO t VALUES (%d)", n);
          morvek_sqlite_database_exec_async (db, sql, cancellable, Finished, job);
        }
      else if (action < 85)
        {
          job->kind = Kind::kExecute;
          morvek_sqlite_database_execute_async (db, "INSERT INTO t VALUES (?)", g_variant_new ("(i)", n), cancellable,
                                                Finished, job);
        }
      else if (action < 92)
        {
          job->kind = Kind::kQuery;
          morvek_sqlite_database_query_async (db, "SELECT count (*) FROM t", nullptr, cancellable, Finished, job);
        }
      else if (action < 98)
        {
          job->kind = Kind::kScan;
          // Produces 20000 rows to give a cancel or close time to land in mid-run, and writes
          // nothing.
          morvek_sqlite_database_exec_async (
            db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) SELECT x FROM c",
            cancellable, Finished, job);
        }
      else
        {
          job->kind = Kind::kClose;
          morvek_sqlite_database_close_async (db, nullptr, Finished, job);
        }

      // Out of 100: 4 cancel, 1 closes, 1 releases, 14 turn the main loop once without blocking,
      // and 80 do nothing, so jobs pile up. A cancel reaches every unfinished job that shares the
      // cancellable, not just the newest.
      int chance = g_rand_int_range (rand, 0, 100);
      if (chance < 4)
        g_cancellable_cancel (cancellables[c]);
      else if (chance < 5)
        {
          morvek_sqlite_database_close (db);
          closes++;
        }
      else if (chance < 6)
        {
          /* The connection goes with its jobs still queued. */
          g_clear_object (&connections[c]);
          releases++;
        }
      else if (chance < 20)
        g_main_context_iteration (nullptr, FALSE);
    }

  // Some connections are closed outright and the rest only lose this reference, so both endings
  // meet pending jobs.
  for (MorvekSqliteDatabase *&db : connections)
    {
      if (db != nullptr && g_rand_boolean (rand))
        morvek_sqlite_database_close (db);
      g_clear_object (&db);
    }
  for (GCancellable *&cancellable : cancellables)
    g_clear_object (&cancellable);

  auto answered = [&jobs] {
    for (const auto &job : jobs)
      if (job->calls == 0)
        return false;
    return true;
  };
  /* Late callbacks come before the jobs they write into go. */
  ASSERT_TRUE (IterateUntil (answered, 300000));
  // A second callback for some job would be delivered here and fail the count below.
  while (g_main_context_iteration (nullptr, FALSE))
    ;

  // Slots are done, cancelled, closed and, for any other error, busy.
  int succeeded_inserts = 0, tally[4] = {};
  for (size_t n = 0; n < jobs.size (); n++)
    {
      const Job &job = *jobs[n];
      ASSERT_EQ (job.calls, 1) << "job " << n;
      if (job.succeeded)
        {
          tally[0]++;
          succeeded_inserts += job.kind == Kind::kInsert || job.kind == Kind::kExecute;
          continue;
        }
      // A query that returned the wrong number of rows has no error, and stops here.
      ASSERT_NE (job.error, nullptr) << n;
      EXPECT_TRUE (IsExpectedFailure (job.error))
        << n << ": " << g_quark_to_string (job.error->domain) << " " << job.error->code << " " << job.error->message;
      tally[job.error->domain == G_IO_ERROR ? (job.error->code == G_IO_ERROR_CANCELLED ? 1 : 2) : 3]++;
    }

  g_autoptr (MorvekSqliteDatabase) check = Open (path);
  GError *error = nullptr;
  /* A connection released on its worker may still be closing, and its
   * last checkpoint holds the file for a moment (longer on a slow
   * machine: scaled as the guards are). */
  morvek_sqlite_database_set_busy_timeout (check, (gint) ScaledTimeoutMs (10000), &error);
  ASSERT_EQ (error, nullptr) << Describe (error);
  g_autoptr (MorvekSqliteStatement) count = morvek_sqlite_database_prepare (check, "SELECT count (*) FROM t", &error);
  ASSERT_NE (count, nullptr) << Describe (error);
  morvek_sqlite_statement_step (count, &error);
  // Equality catches both a lost row and a row whose insert was reported as failed.
  EXPECT_EQ (morvek_sqlite_statement_column_int64 (count, 0, &error), succeeded_inserts);
  EXPECT_EQ (error, nullptr) << Describe (error);
  std::printf ("%zu jobs: %d done, %d cancelled, %d closed, %d busy; %d closes, %d connections released\n",
               jobs.size (), tally[0], tally[1], tally[2], tally[3], closes, releases);
}
