/* The async calls that carry parameters and results: execute, query,
 * execute_batch and migrate, each against its synchronous twin. */

#include "test-async.h"

#include <string>
#include <vector>

namespace {

// Finishes an execute_batch_async call from the result kept in @outcome: the number of rows
// changed, or -1 with @error set. Outcomes of execute_async go to execute_finish instead.
gint64
ExecuteResult (MorvekSqliteDatabase *db, Outcome &outcome, GError **error)
{
  return morvek_sqlite_database_execute_batch_finish (db, outcome.result, error);
}

/* A batch of @n rows binding (@first + k, "name k"). */
MorvekSqliteRowBatch *
NumberedBatch (guint n, gint64 first)
{
  // These arrays end with this function while the batch is used long after it, so the helper
  // relies on the batch holding no pointer into them.
  std::vector<gint64> ids (n);
  // Sized up front and not grown afterwards: texts points into these strings, and a reallocation
  // would move them and leave the pointers dangling.
  std::vector<std::string> names (n);
  std::vector<const gchar *> texts (n);
  for (guint k = 0; k < n; k++)
    {
      ids[k] = first + k;
      // The names count from 0 whatever @first is: NumberedBatch (1000, 500) runs from (500, "name
      // 0") to (1499, "name 999").
      names[k] = "name " + std::to_string (k);
      texts[k] = names[k].c_str ();
    }
  MorvekSqliteRowBatch *batch = morvek_sqlite_row_batch_new (n);
  GError *error = nullptr;
  // The order of the two adds is the order of the parameters: the ids go to ?1, the names to ?2.
  EXPECT_TRUE (morvek_sqlite_row_batch_add_int64_column (batch, ids.data (), n, nullptr, 0, &error));
  EXPECT_TRUE (morvek_sqlite_row_batch_add_text_column (batch, texts.data (), n, nullptr, 0, &error));
  EXPECT_EQ (error, nullptr) << Describe (error);
  g_clear_error (&error);
  // The caller owns the batch; the tests hold it in a g_autoptr.
  return batch;
}

} // namespace

// Adds to the async fixture a way to set the worker and the test's thread against each other on
// one connection. The statements of the jobs run on the worker, while their callbacks and the
// synchronous rounds run on the test's thread, so the counters need no lock.
class AsyncQueriesTest : public AsyncTest {
protected:
  /* @n_jobs execute_async calls of @sql on @db, each finished by @wrong,
   * which tells whether its outcome is wrong, while this thread runs @round
   * over and over (20 times per look at the main context) until every job
   * has called back. Fails the test on every wrong outcome of either side. */
  static void ExecuteOnBothSides (MorvekSqliteDatabase *db,
                                  const char *sql,
                                  int n_jobs,
                                  bool (*wrong) (MorvekSqliteDatabase *db, GAsyncResult *result),
                                  const std::function<bool ()> &round)
  {
    // Lives in this stack frame, and the jobs' callbacks get its address; that is why the wait
    // below counts callbacks instead of stopping when the rounds have seen enough.
    struct Jobs {
      MorvekSqliteDatabase *db;
      bool (*wrong) (MorvekSqliteDatabase *db, GAsyncResult *result);
      int done = 0;
      int wrong_outcomes = 0;
    } jobs{ db, wrong };
    // Captures nothing, since it has to convert to a plain C callback; its state comes through the
    // user data.
    auto finished = [] (GObject *, GAsyncResult *result, gpointer data) {
      auto *j = static_cast<Jobs *> (data);
      // A bool adds 0 or 1, so this counts the wrong outcomes.
      j->wrong_outcomes += j->wrong (j->db, result);
      j->done++;
    };
    // The jobs are queued before the first round, so the worker has a backlog to work through
    // while the rounds run.
    for (int i = 0; i < n_jobs; i++)
      morvek_sqlite_database_execute_async (db, sql, nullptr, nullptr, finished, &jobs);

    int rounds = 0, wrong_rounds = 0;
    // The condition does the work itself: a look runs 20 rounds and then compares the count, so
    // even jobs that end at once are met by 20 rounds. The callbacks that raise the count run
    // between two looks.
    ASSERT_TRUE (RunUntil ([&] {
      for (int i = 0; i < 20; i++, rounds++)
        wrong_rounds += !round ();
      return jobs.done == n_jobs;
    }));
    // Checked once at the end rather than in each round, so that a race shows as one failure with
    // its frequency instead of thousands of messages.
    EXPECT_EQ (wrong_rounds, 0) << "of " << rounds;
    EXPECT_EQ (jobs.wrong_outcomes, 0) << "of " << n_jobs;
  }
};

// Runs the statements that succeed against fixed change counts, then runs each failing statement
// synchronously first and takes that call's error as the expected one, so that the two forms
// cannot drift apart unnoticed.
TEST_F (AsyncQueriesTest, ExecuteGivesTheChangeCountAndFailsAsTheSynchronousCall)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  Exec (db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE)");

  // The variants in this table are floating references, so each serves a single call. The failing
  // statements below share one variant between two calls and have to sink it.
  struct Case {
    const char *sql;
    GVariant *params;
    gint64 changes;
  };
  // The order matters. The two inserts leave two rows, so each UPDATE changes 2. SELECT and CREATE
  // TABLE each follow an UPDATE because sqlite3_changes () still says 2 after them; the expected 0
  // shows that such a stale count is not handed on.
  const Case cases[] = {
    { "INSERT INTO t VALUES (?1, ?2)", g_variant_new ("(xs)", (gint64) 1, "one"), 1 },
    { "INSERT INTO t (name) VALUES (:name)", g_variant_new_parsed ("{'name': <'two'>}"), 1 },
    { "UPDATE t SET name = name || '!'", nullptr, 2 },
    { "SELECT * FROM t", nullptr, 0 },
    { "UPDATE t SET name = name || '?'", nullptr, 2 },
    { "CREATE TABLE other (x)", nullptr, 0 },
  };
  for (const Case &c : cases)
    {
      Outcome outcome;
      morvek_sqlite_database_execute_async (db, c.sql, c.params, nullptr, Store, &outcome);
      ASSERT_TRUE (RunUntilCalled (outcome));
      GError *error = nullptr;
      EXPECT_EQ (morvek_sqlite_database_execute_finish (db, outcome.result, &error), c.changes) << c.sql;
      EXPECT_EQ (error, nullptr) << c.sql << ": " << Describe (error);
      g_clear_error (&error);
    }

  // Pairs of SQL and parameters in GVariant text form. In turn: id 1 is taken, one value is given
  // for two columns, two statements stand in one string, and the table does not exist. The comma
  // in "(@ay [1],)" makes it a tuple of one.
  const char *const failing[][2] = {
    { "INSERT INTO t VALUES (1, 'again')", nullptr },
    { "INSERT INTO t VALUES (?1)", "(@ay [1],)" },
    { "SELECT 1; SELECT 2", nullptr },
    { "INSERT INTO missing VALUES (1)", nullptr },
  };
  for (const auto &f : failing)
    {
      GError *sync_error = nullptr;
      GVariant *params = f[1] != nullptr ? g_variant_new_parsed (f[1]) : nullptr;
      // Turns the floating reference into one the test owns, so that the variant is still there
      // for the asynchronous call after the synchronous one.
      g_autoptr (GVariant) kept = params != nullptr ? g_variant_ref_sink (params) : nullptr;
      // A failure is -1, since 0 is a proper count for a statement that changes nothing.
      EXPECT_EQ (morvek_sqlite_database_execute (db, f[0], kept, &sync_error), -1) << f[0];
      ASSERT_NE (sync_error, nullptr) << f[0];

      Outcome outcome;
      morvek_sqlite_database_execute_async (db, f[0], kept, nullptr, Store, &outcome);
      ASSERT_TRUE (RunUntilCalled (outcome));
      g_autoptr (GError) error = nullptr;
      EXPECT_EQ (morvek_sqlite_database_execute_finish (db, outcome.result, &error), -1);
      EXPECT_TRUE (IsSqliteError (error, sync_error->code, sync_error->message)) << f[0];
      g_clear_error (&sync_error);
    }
  // Still the two rows of the first table: none of the failing statements left anything behind.
  EXPECT_EQ (CountRows (db, "SELECT count (*) FROM t"), 2);
}

/* The caller's own executes while the worker changes other rows: each
 * counts the rows it changed itself, never those of a job in between. */
TEST_F (AsyncQueriesTest, ExecuteCountsItsOwnChangesWhileJobsChangeRows)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  Exec (db, "CREATE TABLE t (x)");
  // Ten rows with rowids 1 to 10: x starts at 1 and the last step is taken from 9.
  Exec (db, "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10) "
            "SELECT x FROM c");

  // SQLite keeps one change count per connection, which the worker and this thread share. The
  // three statements change 10, 1 and 0 rows, so a count taken from the wrong statement cannot
  // pass for the right one. Setting x to itself still counts as a change.
  ExecuteOnBothSides (
    db, "UPDATE t SET x = x", 5000,
    [] (MorvekSqliteDatabase *db, GAsyncResult *result) {
      return morvek_sqlite_database_execute_finish (db, result, nullptr) != 10;
    },
    [db] {
      return morvek_sqlite_database_execute (db, "UPDATE t SET x = x WHERE rowid = 1", nullptr, nullptr) == 1
             && morvek_sqlite_database_execute (db, "PRAGMA user_version = 1", nullptr, nullptr) == 0;
    });
}

/* Statements that fail to compile on both sides at once: each failure
 * keeps SQLite's message for its own statement. */
TEST_F (AsyncQueriesTest, ACompileFailureKeepsItsOwnMessageWhileTheOtherSideFails)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();

  // The error message belongs to the connection too, and a failure on the other thread can replace
  // it between a call and the reading of its message. Both sides fail with SQLITE_ERROR, so the
  // column's name is what tells them apart.
  ExecuteOnBothSides (
    db, "SELECT on_the_worker", 2000,
    [] (MorvekSqliteDatabase *db, GAsyncResult *result) {
      g_autoptr (GError) error = NULL;
      return morvek_sqlite_database_execute_finish (db, result, &error) != -1
             || !IsSqliteError (error, SQLITE_ERROR, "no such column: on_the_worker");
    },
    [db] {
      g_autoptr (GError) error = NULL;
      return morvek_sqlite_database_execute (db, "SELECT on_this_thread", nullptr, &error) == -1
             && IsSqliteError (error, SQLITE_ERROR, "no such column: on_this_thread");
    });
}

// Covers a result of many rows and one of none, both queued before either is waited for.
TEST_F (AsyncQueriesTest, QueryReadsEveryRowIntoOneBatch)
{
  constexpr guint kRows = 10000;
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();

  Outcome all, none;
  // The recursion goes on while x < ?1, so with 10000 bound the row made from 9999 is the last and
  // the result has exactly kRows rows.
  morvek_sqlite_database_query_async (db,
                                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1) "
                                      "SELECT x, 'row ' || x AS label FROM c",
                                      g_variant_new ("(u)", kRows), nullptr, Store, &all);
  morvek_sqlite_database_query_async (db, "SELECT 1 AS one WHERE 0", nullptr, nullptr, Store, &none);
  ASSERT_TRUE (RunUntil ([&] { return all.calls && none.calls; }));

  GError *error = nullptr;
  g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_database_query_finish (db, all.result, &error);
  ASSERT_NE (batch, nullptr) << Describe (error);
  EXPECT_EQ (morvek_sqlite_row_batch_get_n_rows (batch), kRows);
  EXPECT_STREQ (morvek_sqlite_row_batch_get_column_names (batch)[1], "label");
  guint n = 0;
  const gint64 *x = morvek_sqlite_row_batch_get_int64_column (batch, 0, &n, &error);
  const gchar *const *labels = morvek_sqlite_row_batch_get_text_column (batch, 1, &n, &error);
  // An ASSERT, because the checks below index the last row and would read past the end of a
  // shorter column.
  ASSERT_EQ (n, kRows);
  EXPECT_EQ (x[0], 1);
  EXPECT_EQ (x[kRows - 1], kRows);
  EXPECT_STREQ (labels[kRows - 1], "row 10000");

  // A query without rows succeeds with a batch of 0 rows that still knows its column names; NULL
  // is kept for a failure.
  g_autoptr (MorvekSqliteRowBatch) empty = morvek_sqlite_database_query_finish (db, none.result, &error);
  ASSERT_NE (empty, nullptr) << Describe (error);
  EXPECT_EQ (morvek_sqlite_row_batch_get_n_rows (empty), 0u);
  EXPECT_STREQ (morvek_sqlite_row_batch_get_column_names (empty)[0], "one");
  EXPECT_EQ (error, nullptr);
}

/* The worker keeps its compiled statements: one compiled before a schema
 * change, here or on another connection, reads the columns of the rows it
 * finds afterwards. */
TEST_F (AsyncQueriesTest, QueryAfterASchemaChangeReadsTheNewColumns)
{
  // A file rather than a memory database, which would be private to its connection: the second
  // connection has to change the same schema.
  TempDir dir;
  std::string path = dir.Path ("schema.db");
  g_autoptr (MorvekSqliteDatabase) db = Open (path);
  g_autoptr (MorvekSqliteDatabase) other = Open (path);
  Exec (db, "CREATE TABLE t (a); INSERT INTO t VALUES (1)");

  // Sends the same SQL text each time, so that the worker can reuse the statement it compiled
  // before. SQLite notices a changed schema when a statement is stepped, so columns read from a
  // kept statement before its first step would be the old table's.
  auto columns = [&db] {
    Outcome read;
    morvek_sqlite_database_query_async (db, "SELECT * FROM t", nullptr, nullptr, Store, &read);
    std::vector<std::string> names;
    // A plain return, as ASSERT_TRUE works only in a function returning void. The empty list then
    // fails the caller's comparison.
    if (!RunUntilCalled (read))
      return names;
    GError *error = nullptr;
    g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_database_query_finish (db, read.result, &error);
    EXPECT_NE (batch, nullptr) << Describe (error);
    g_clear_error (&error);
    if (batch == nullptr)
      return names;
    EXPECT_EQ (morvek_sqlite_row_batch_get_n_rows (batch), 1u);
    // The array of names ends with NULL.
    for (const gchar *const *name = morvek_sqlite_row_batch_get_column_names (batch); *name != nullptr; name++)
      names.push_back (*name);
    return names;
  };

  // The first read compiles the statement that the later reads may find kept.
  EXPECT_EQ (columns (), (std::vector<std::string>{ "a" }));
  Exec (db, "ALTER TABLE t ADD COLUMN b");
  EXPECT_EQ (columns (), (std::vector<std::string>{ "a", "b" }));
  // Replaces the table under the same name, so that the column names change as well as their
  // number. The one row inserted keeps the row count in the lambda valid.
  Exec (db, "DROP TABLE t; CREATE TABLE t (x, y, z); INSERT INTO t VALUES (1, 2, 3)");
  EXPECT_EQ (columns (), (std::vector<std::string>{ "x", "y", "z" }));
  // Made through the other connection, so db learns of it only from the file, when it next reads.
  Exec (other, "ALTER TABLE t ADD COLUMN w");
  EXPECT_EQ (columns (), (std::vector<std::string>{ "x", "y", "z", "w" }));
}

/* Synchronous calls that fail on this thread while the worker's jobs
 * fail on the same connection, a file: each error carries the code and
 * the message of its own call, never the worker's syntax error. */
TEST_F (AsyncQueriesTest, SynchronousFailuresBesideFailingJobsKeepTheirOwnErrors)
{
  TempDir dir;
  g_autoptr (MorvekSqliteDatabase) db = Open (dir.Path ("errors.db"));
  Exec (db, "CREATE TABLE t (id INTEGER PRIMARY KEY, u UNIQUE); INSERT INTO t VALUES (1, 1)");
  // Compiles, but fails when stepped: row (1, 1) already holds u = 1. Being prepared once, it can
  // fail again in each round after a reset.
  g_autoptr (MorvekSqliteStatement) insert = Prepare (db, "INSERT INTO t VALUES (2, 1)");
  g_autoptr (MorvekSqliteStatement) select = Prepare (db, "SELECT json ('not json')");

  /* Each returns whether its call failed with exactly its own error. */
  using Call = bool (*) (MorvekSqliteDatabase * db, MorvekSqliteStatement * insert, MorvekSqliteStatement * select);
  // One call for each way an error can arise: stepping a write, reading a row, compiling, running
  // a string of SQL, and binding.
  static const Call calls[] = {
    [] (MorvekSqliteDatabase *, MorvekSqliteStatement *insert, MorvekSqliteStatement *) -> bool {
      g_autoptr (GError) error = NULL;
      // The reset's own result is ignored: sqlite3_reset () reports the failure of the last step
      // again, which here is the previous round's.
      morvek_sqlite_statement_reset (insert, NULL);
      return morvek_sqlite_statement_step (insert, &error) == 0
             && IsSqliteError (error, SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.u");
    },
    [] (MorvekSqliteDatabase *, MorvekSqliteStatement *, MorvekSqliteStatement *select) -> bool {
      g_autoptr (GError) error = NULL;
      morvek_sqlite_statement_reset (select, NULL);
      return !morvek_sqlite_statement_next (select, &error) && IsSqliteError (error, SQLITE_ERROR, "malformed JSON");
    },
    [] (MorvekSqliteDatabase *db, MorvekSqliteStatement *, MorvekSqliteStatement *) -> bool {
      g_autoptr (GError) error = NULL;
      g_autoptr (MorvekSqliteStatement) none = morvek_sqlite_database_prepare (db, "SELECT * FROM missing", &error);
      return none == NULL && IsSqliteError (error, SQLITE_ERROR, "no such table: missing");
    },
    [] (MorvekSqliteDatabase *db, MorvekSqliteStatement *, MorvekSqliteStatement *) -> bool {
      g_autoptr (GError) error = NULL;
      morvek_sqlite_database_exec (db, "INSERT INTO t VALUES (3, 1)", &error);
      return IsSqliteError (error, SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.u");
    },
    [] (MorvekSqliteDatabase *, MorvekSqliteStatement *insert, MorvekSqliteStatement *) -> bool {
      g_autoptr (GError) error = NULL;
      // The reset has to come first: SQLite answers a bind on a statement that was stepped and not
      // reset with SQLITE_MISUSE, which would hide the range error.
      morvek_sqlite_statement_reset (insert, NULL);
      // The statement has no parameters at all, so index 5 is out of range.
      morvek_sqlite_statement_bind_int64 (insert, 5, 1, &error);
      return IsSqliteError (error, SQLITE_RANGE, "column index out of range");
    },
  };

  // The jobs fail in SQLite's parser, before any table is read, so they are short and many of them
  // are needed to keep the worker failing throughout the rounds. Their message matches none of
  // those expected on this side.
  ExecuteOnBothSides (
    db, "SELEC 1", 20000,
    [] (MorvekSqliteDatabase *db, GAsyncResult *result) {
      g_autoptr (GError) error = NULL;
      return morvek_sqlite_database_execute_finish (db, result, &error) != -1
             || !IsSqliteError (error, SQLITE_ERROR, "near \"SELEC\": syntax error");
    },
    [&] {
      bool right = true;
      for (Call call : calls)
        right = call (db, insert, select) && right;
      return right;
    });
}

// Queues two batches back to back, the second with ids the first has already stored, and checks
// that the refused one leaves neither rows nor an open transaction.
TEST_F (AsyncQueriesTest, ExecuteBatchCommitsAllOrNothing)
{
  TempDir dir;
  g_autoptr (MorvekSqliteDatabase) db = Open (dir.Path ("batch.db"));
  Exec (db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");

  g_autoptr (MorvekSqliteRowBatch) good = NumberedBatch (1000, 1);
  // Ids 500 to 1499 against the 1 to 1000 already stored. A batch that merely skipped the clashing
  // rows would add 1001 to 1499 and leave 1499 rows in the table instead of 1000.
  g_autoptr (MorvekSqliteRowBatch) clashing = NumberedBatch (1000, 500);
  Outcome stored, refused;
  // The test depends on the worker's queue being first in, first out: were the second batch to run
  // first, it would be stored and this one refused.
  morvek_sqlite_database_execute_batch_async (db, "INSERT INTO t VALUES (?1, ?2)", good, nullptr, Store, &stored);
  morvek_sqlite_database_execute_batch_async (db, "INSERT INTO t VALUES (?1, ?2)", clashing, nullptr, Store, &refused);
  ASSERT_TRUE (RunUntil ([&] { return stored.calls && refused.calls; }));

  GError *error = nullptr;
  EXPECT_EQ (ExecuteResult (db, stored, &error), 1000);
  EXPECT_EQ (error, nullptr) << Describe (error);
  g_clear_error (&error);
  EXPECT_EQ (ExecuteResult (db, refused, &error), -1);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_CONSTRAINT_PRIMARYKEY, "UNIQUE constraint failed: t.id"));
  g_clear_error (&error);
  EXPECT_EQ (CountRows (db, "SELECT count (*) FROM t"), 1000) << "the refused batch left nothing";
  EXPECT_FALSE (morvek_sqlite_database_get_in_transaction (db));

  /* The batch takes no more columns once it is handed to the worker. */
  const gint64 more[1000] = {};
  // As many values as the batch has rows, so that the refusal cannot be put down to a wrong
  // length.
  EXPECT_FALSE (morvek_sqlite_row_batch_add_int64_column (good, more, 1000, nullptr, 0, &error));
  EXPECT_EQ (error != nullptr ? error->code : 0, SQLITE_MISUSE);
  g_clear_error (&error);
}

/* A cancel in the middle of a large batch leaves the table as it was. */
TEST_F (AsyncQueriesTest, CancelledBatchIsRolledBackWhole)
{
  TempDir dir;
  g_autoptr (MorvekSqliteDatabase) db = Open (dir.Path ("cancel.db"));
  Exec (db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
  // Large enough that the cancel normally comes while rows are still being inserted.
  g_autoptr (MorvekSqliteRowBatch) big = NumberedBatch (200000, 1);
  g_autoptr (GCancellable) cancellable = g_cancellable_new ();

  Outcome outcome;
  morvek_sqlite_database_execute_batch_async (db, "INSERT INTO t VALUES (?1, ?2)", big, cancellable, Store, &outcome);
  // Cancels from the main loop while RunUntilCalled () waits, so the cancel comes from this thread
  // and the insert runs on the worker.
  ScopedTimeout cancel (20, [&cancellable] {
    g_cancellable_cancel (cancellable);
    return false;
  });
  ASSERT_TRUE (RunUntilCalled (outcome));

  g_autoptr (GError) error = nullptr;
  gint64 changes = ExecuteResult (db, outcome, &error);
  // On a fast machine the batch may finish first. Its count then stands even if the cancel
  // follows, because queueing a job turns off GTask's own check of the cancellable.
  if (changes == 200000)
    GTEST_SKIP () << "the batch was done before the cancel came";
  // SQLite itself reports SQLITE_INTERRUPT for a statement that was stopped; the worker's error
  // return replaces that with GIO's cancelled error.
  EXPECT_TRUE (IsIoError (error, G_IO_ERROR_CANCELLED));
  EXPECT_EQ (CountRows (db, "SELECT count (*) FROM t"), 0);
  EXPECT_FALSE (morvek_sqlite_database_get_in_transaction (db));
}

// Brings an empty database to version 2, then offers it a list of one step, which the synchronous
// and the asynchronous call must refuse with the same error.
TEST_F (AsyncQueriesTest, MigrateBringsTheSchemaUpAndRefusesANewerOne)
{
  TempDir dir;
  g_autoptr (MorvekSqliteDatabase) db = Open (dir.Path ("migrate.db"));
  const gchar *const steps[] = { "CREATE TABLE a (x)", "CREATE TABLE b (y); INSERT INTO b VALUES (1)", nullptr };

  Outcome migrated;
  morvek_sqlite_database_migrate_async (db, steps, nullptr, Store, &migrated);
  ASSERT_TRUE (RunUntilCalled (migrated));
  GError *error = nullptr;
  // The result is the version reached, which is the number of steps; the second step counts once
  // although it holds two statements.
  EXPECT_EQ (morvek_sqlite_database_migrate_finish (db, migrated.result, &error), 2);
  EXPECT_EQ (error, nullptr) << Describe (error);
  EXPECT_EQ (CountRows (db, "PRAGMA user_version"), 2);
  EXPECT_EQ (CountRows (db, "SELECT count (*) FROM b"), 1);

  // One step against a database at version 2: the list is older than the database.
  const gchar *const fewer[] = { "CREATE TABLE a (x)", nullptr };
  GError *sync_error = nullptr;
  EXPECT_EQ (morvek_sqlite_database_migrate (db, fewer, &sync_error), -1);
  ASSERT_NE (sync_error, nullptr);
  Outcome refused;
  morvek_sqlite_database_migrate_async (db, fewer, nullptr, Store, &refused);
  ASSERT_TRUE (RunUntilCalled (refused));
  EXPECT_EQ (morvek_sqlite_database_migrate_finish (db, refused.result, &error), -1);
  EXPECT_TRUE (IsSqliteError (error, sync_error->code, sync_error->message));
  g_clear_error (&error);
  g_clear_error (&sync_error);
  EXPECT_EQ (CountRows (db, "PRAGMA user_version"), 2) << "a newer database is left untouched";
}

/* A cancel stops the running step, which is rolled back; the steps before
 * it stay, as the version says. */
TEST_F (AsyncQueriesTest, CancelledMigrationKeepsTheStepsBeforeIt)
{
  TempDir dir;
  g_autoptr (MorvekSqliteDatabase) db = Open (dir.Path ("cancel.db"));
  // The second step's recursion has no WHERE and does not end by itself. Only the cancel can stop
  // it, so unlike the batch above this test needs no way out for a job that finished first.
  const gchar *const steps[] = {
    "CREATE TABLE a (x)",
    "CREATE TABLE big (x); INSERT INTO big WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x "
    "FROM c",
    nullptr,
  };
  g_autoptr (GCancellable) cancellable = g_cancellable_new ();

  Outcome migrated;
  morvek_sqlite_database_migrate_async (db, steps, cancellable, Store, &migrated);
  // The delay leaves the first step time to commit; a cancel before that would leave version 0
  // instead of 1.
  ScopedTimeout cancel (50, [&cancellable] {
    g_cancellable_cancel (cancellable);
    return false;
  });
  ASSERT_TRUE (RunUntilCalled (migrated));

  g_autoptr (GError) error = nullptr;
  EXPECT_EQ (morvek_sqlite_database_migrate_finish (db, migrated.result, &error), -1);
  EXPECT_TRUE (IsIoError (error, G_IO_ERROR_CANCELLED));
  EXPECT_EQ (CountRows (db, "PRAGMA user_version"), 1);
  // The step's CREATE TABLE had already succeeded when its INSERT was stopped, so the missing
  // table shows that the step is undone as a whole.
  EXPECT_EQ (CountRows (db, "SELECT count (*) FROM sqlite_schema WHERE name = 'big'"), 0);
  EXPECT_FALSE (morvek_sqlite_database_get_in_transaction (db));
}

namespace {

/* What one reply function received, and how often its data was freed. */
struct Replies {
  std::vector<std::string> replies;
  // A count and not a flag, as the same Replies may be set as reply data more than once: the test
  // below sets second twice and expects 2.
  int freed = 0;
  GThread *freed_on = nullptr;
};

// Writes each answer as one line of text, so that a test can compare the whole sequence at once:
// "7: 42" for a single row, "5: 2 rows" for several, and the error's domain, code and message for
// a failure.
void
Reply (MorvekSqliteDatabase *, guint request, MorvekSqliteRowBatch *rows, const GError *error, gpointer data)
{
  auto *replies = static_cast<Replies *> (data);
  std::string text = std::to_string (request) + ": ";
  // Exactly one of @rows and @error has to be set; the two tests for NULL are equal when both are
  // set or neither is.
  if ((rows == nullptr) == (error == nullptr))
    text += "rows and error both or neither";
  else if (error != nullptr)
    text += std::string (g_quark_to_string (error->domain)) + " " + std::to_string (error->code) + " " + error->message;
  else
    {
      GError *read_error = nullptr;
      guint n = 0;
      const gint64 *x = morvek_sqlite_row_batch_get_int64_column (rows, 0, &n, &read_error);
      text += n == 1 ? std::to_string (x[0]) : std::to_string (n) + " rows";
      g_clear_error (&read_error);
    }
  replies->replies.push_back (text);
}

// Only records the call and its thread. The Replies stand on the test's stack, so there is nothing
// to release.
void
FreeReplies (gpointer data)
{
  auto *replies = static_cast<Replies *> (data);
  replies->freed++;
  replies->freed_on = g_thread_self ();
}

} // namespace

/* Each numbered request answers exactly once, with its own number, to the
 * function that was set when it was made; a function's data is freed once,
 * when neither the connection nor a request holds it. */
TEST_F (AsyncQueriesTest, NumberedRequestsAnswerOnceToTheFunctionSetWhenMade)
{
  // Declared before db, so that they are destroyed after it and outlive the connection that holds
  // their addresses.
  Replies first, second;
  g_autoptr (GCancellable) cancelled = g_cancellable_new ();
  // Cancelled before the request is made, so the worker ends the job without starting its endless
  // query.
  g_cancellable_cancel (cancelled);
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();

  // Number 7 is used twice, and 0 and G_MAXUINT are the ends of the range: a number is only handed
  // back, and need be neither unique nor nonzero.
  struct {
    guint request;
    const char *sql;
    GVariant *params;
    GCancellable *cancellable;
  } const requests[] = {
    { 7, "SELECT ?", g_variant_new ("(x)", G_GINT64_CONSTANT (42)), nullptr },
    { 0, "SELECT nowhere", nullptr, nullptr },
    { G_MAXUINT, "SELECT x FROM (SELECT 1 AS x UNION ALL SELECT 2)", nullptr, nullptr },
    { 7, kEndlessCount, nullptr, cancelled },
  };
  morvek_sqlite_database_set_reply_func (db, Reply, &first, FreeReplies);
  for (const auto &request : requests)
    morvek_sqlite_database_query_request (db, request.request, request.sql, request.params, request.cancellable);
  // Replaces the function while the four requests are still unanswered, as the main loop has not
  // run yet. They hold the first function's data, so it must not be freed here.
  morvek_sqlite_database_set_reply_func (db, Reply, &second, FreeReplies);
  EXPECT_EQ (first.freed, 0);
  morvek_sqlite_database_query_request (db, 9, "SELECT 9", nullptr, nullptr);

  ASSERT_TRUE (RunUntil ([&] { return first.replies.size () == 4 && second.replies.size () == 1; }));
  // The wait ends with the fifth answer; draining afterwards gives a surplus answer or an
  // outstanding free the chance to show.
  Drain ();
  // The answers come in the order of the requests, the cancelled one included. Code 1 is
  // SQLITE_ERROR and 19 is G_IO_ERROR_CANCELLED.
  EXPECT_EQ (first.replies, (std::vector<std::string>{
                              "7: 42",
                              "0: morvek-sqlite-sqlite-error-quark 1 no such column: nowhere",
                              std::to_string (G_MAXUINT) + ": 2 rows",
                              "7: g-io-error-quark 19 Operation was cancelled",
                            }));
  EXPECT_EQ (second.replies, (std::vector<std::string>{ "9: 9" }));
  EXPECT_EQ (first.freed, 1);
  EXPECT_EQ (second.freed, 0);

  /* Without a function, a request is refused rather than left unanswered. */
  morvek_sqlite_database_set_reply_func (db, nullptr, nullptr, nullptr);
  // No request holds the data any more, so it is freed within the call, before the main loop runs
  // again.
  EXPECT_EQ (second.freed, 1);
  morvek_sqlite_database_query_request (db, 10, "SELECT 10", nullptr, nullptr);
  ExpectCritical ("morvek_sqlite_database_query_request: assertion 'replies != NULL' failed");

  morvek_sqlite_database_set_reply_func (db, Reply, &second, FreeReplies);
  // Drops the connection with the function still set; the free is waited for because it may come
  // through the main loop.
  g_clear_object (&db);
  ASSERT_TRUE (RunUntil ([&] { return second.freed == 2; }));
  // Still the one answer to request 9: the refused request 10 never reached the function.
  EXPECT_EQ (second.replies.size (), 1u);
}

/* A connection's last reference may go on another thread, as when the
 * worker drops it after the reply came: the reply function's data is freed
 * on the thread that set it all the same, where a script's runtime allows
 * it. */
TEST_F (AsyncQueriesTest, ReplyDataIsFreedOnTheThreadThatSetIt)
{
  Replies replies;
  // A plain pointer, since the other thread gives up this reference; a g_autoptr would drop it a
  // second time.
  MorvekSqliteDatabase *db = OpenMemory ();
  morvek_sqlite_database_set_reply_func (db, Reply, &replies, FreeReplies);
  morvek_sqlite_database_query_request (db, 1, "SELECT 1", nullptr, nullptr);
  ASSERT_TRUE (RunUntil ([&] { return replies.replies.size () == 1; }));

  // The join makes sure that this reference is gone before the wait starts. The worker may still
  // hold one for the job just answered, so either thread may be the last.
  g_thread_join (g_thread_new ("last-reference", [] (gpointer data) -> gpointer {
    g_object_unref (data);
    return nullptr;
  }, db));
  ASSERT_TRUE (RunUntil ([&] { return replies.freed == 1; }));
  EXPECT_EQ (replies.freed_on, g_thread_self ());
}
