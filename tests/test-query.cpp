/* Tests of the connection's one-call queries and of the statement cache
 * beneath them. */

#include "test-support.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

// Runs the one-call functions on an in-memory connection holding an empty fruit table, then on
// file databases where closing or a second connection matters. SQL text and a GVariant of
// parameters go in; a change count, a row batch or a single row comes out, with failures in a
// GError. The statements kept between calls are not reachable through these functions, so the
// cache tests read SQLite's sqlite_stmt table, which lists the compiled statements of a
// connection. The schema test at the end pairs each schema change with each way of reading a row,
// using two tables of function pointers and expected columns.
class QueryTest : public MemoryDatabaseTest {
protected:
  // The base SetUp goes first because Exec needs db_. The UNIQUE name is what the failure test
  // collides with, and price may stay NULL, so that test can insert a name alone.
  void SetUp () override
  {
    MemoryDatabaseTest::SetUp ();
    Exec (db_, "CREATE TABLE fruit (name TEXT UNIQUE, price REAL)");
  }

  /* The compiled statements of the connection other than the counting one. */
  gint64 LiveStatements ()
  {
    // The counting statement is itself compiled while it runs and so appears in sqlite_stmt; the -
    // 1 takes it out again. With nothing else compiled the table has one row and the result is 0.
    g_autoptr (MorvekSqliteStatement) count = Prepare (db_, "SELECT count(*) - 1 FROM sqlite_stmt");
    ExpectStep (count, MORVEK_SQLITE_STEP_RESULT_ROW);
    return morvek_sqlite_statement_column_int64 (count, 0, NULL);
  }
};

TEST_F (QueryTest, ExecuteQueryAndQueryRowBindAndRead)
{
  g_autoptr (GError) error = NULL;

  // A tuple binds by position. The dictionary in the next call binds by name, and its keys leave
  // out the colon: 'name' fills :name.
  EXPECT_EQ (1, morvek_sqlite_database_execute (db_, "INSERT INTO fruit VALUES (?, ?)",
                                                g_variant_new_parsed ("('apple', 0.5)"), &error));
  EXPECT_EQ (1, morvek_sqlite_database_execute (db_, "INSERT INTO fruit VALUES (:name, :price)",
                                                g_variant_new_parsed ("{'name': <'pear'>, 'price': <0.75>}"), &error));
  // Doubling gives 1.0 for apple and 1.5 for pear, and the reads below depend on those prices. The
  // SELECT that follows must return 0, not the 2 left over from this UPDATE.
  EXPECT_EQ (2, morvek_sqlite_database_execute (db_, "UPDATE fruit SET price = price * 2", NULL, &error));
  EXPECT_EQ (0, morvek_sqlite_database_execute (db_, "SELECT * FROM fruit", NULL, &error));
  ASSERT_EQ (nullptr, error) << Describe (error);

  g_autoptr (MorvekSqliteRowBatch) all =
    morvek_sqlite_database_query (db_, "SELECT name FROM fruit WHERE price > ? ORDER BY name",
                                  g_variant_new_parsed ("(0.1,)"), &error);
  guint n = 0;
  const gchar *const *names = morvek_sqlite_row_batch_get_text_column (all, 0, &n, &error);
  ASSERT_EQ (2u, n);
  EXPECT_STREQ ("apple", names[0]);
  EXPECT_STREQ ("pear", names[1]);

  g_autoptr (MorvekSqliteRowBatch) none =
    morvek_sqlite_database_query (db_, "SELECT name FROM fruit WHERE price > 10", NULL, &error);
  ASSERT_NE (nullptr, none);
  EXPECT_EQ (0u, morvek_sqlite_row_batch_get_n_rows (none));

  g_autoptr (MorvekSqliteRow) row = morvek_sqlite_database_query_row (
    db_, "SELECT price FROM fruit WHERE name = ?", g_variant_new_parsed ("('pear',)"), &error);
  ASSERT_NE (nullptr, row) << Describe (error);
  EXPECT_EQ (1.5, morvek_sqlite_row_get_double (row, 0, NULL));
  // No row and a failure both return NULL, so only the error tells them apart: here it must stay
  // unset. The query above differs, giving a non-NULL batch of 0 rows for an empty result.
  EXPECT_EQ (nullptr, morvek_sqlite_database_query_row (db_, "SELECT 1 WHERE 0", NULL, &error));
  EXPECT_EQ (nullptr, error);
}

TEST_F (QueryTest, AStatementThatChangesNoRowsCountsNoneAfterOneThatDid)
{
  // The order matters. DROP TABLE needs the table made by the first entry, and COMMIT needs the
  // transaction that BEGIN leaves open; the DELETE of one round and the INSERT of the next run
  // inside that transaction.
  const char *const unchanging[] = {
    "CREATE TABLE other (x)",
    "CREATE INDEX by_price ON fruit (price)",
    "PRAGMA user_version = 3",
    "ANALYZE",
    "DROP TABLE other",
    "BEGIN",
    "COMMIT",
  };

  for (const char *sql : unchanging)
    {
      SCOPED_TRACE (sql);
      g_autoptr (GError) error = NULL;
      // Three changed rows come first so that a stale count would show up as 3 where the statement
      // under test must report 0.
      EXPECT_EQ (
        3, morvek_sqlite_database_execute (db_, "INSERT INTO fruit VALUES ('a', 1), ('b', 2), ('c', 3)", NULL, &error));
      EXPECT_EQ (0, morvek_sqlite_database_execute (db_, sql, NULL, &error));
      EXPECT_EQ (nullptr, error) << Describe (error);
      // The names are UNIQUE, so the next round could not insert a, b and c again without this.
      Exec (db_, "DELETE FROM fruit");
    }
}

TEST_F (QueryTest, FailuresCarryTheirCodeAndLeaveTheStatementReusable)
{
  g_autoptr (GError) error = NULL;
  const char *insert = "INSERT INTO fruit (name) VALUES (?)";

  // The same text runs four times, around a constraint failure and a binding failure. The last
  // run, with 'kiwi', succeeds only if neither failure left the statement stepped or unusable.
  EXPECT_EQ (1, morvek_sqlite_database_execute (db_, insert, g_variant_new_parsed ("('fig',)"), &error));
  EXPECT_EQ (-1, morvek_sqlite_database_execute (db_, insert, g_variant_new_parsed ("('fig',)"), &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: fruit.name"));
  g_clear_error (&error);
  // The parameter is a one-element tuple whose element is an array of strings, type 'as', which
  // has no SQLite storage class. The failure comes from binding, before the row could be tested
  // against the UNIQUE column.
  EXPECT_EQ (-1, morvek_sqlite_database_execute (db_, insert, g_variant_new_parsed ("(['fig'],)"), &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISMATCH, "parameter 1: cannot bind a value of type 'as'"));
  g_clear_error (&error);
  EXPECT_EQ (1, morvek_sqlite_database_execute (db_, insert, g_variant_new_parsed ("('kiwi',)"), &error));

  EXPECT_EQ (-1, morvek_sqlite_database_execute (db_, "SELECT nope", NULL, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_ERROR, "no such column: nope"));
  g_clear_error (&error);
  // Text made only of blanks and comments compiles to no statement and is an error, not a run that
  // changes nothing. Further down, a comment after a complete statement is accepted, while a
  // second statement is refused.
  EXPECT_EQ (-1, morvek_sqlite_database_execute (db_, "  -- nothing\n", NULL, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_ERROR, "the SQL text contains no statement"));
  g_clear_error (&error);
  EXPECT_EQ (nullptr, morvek_sqlite_database_query (db_, "SELECT 1; SELECT 2", NULL, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_ERROR,
                              "the SQL text holds more than one statement: morvek_sqlite_database_exec runs scripts"));
  g_clear_error (&error);
  EXPECT_EQ (0, morvek_sqlite_database_execute (db_, "SELECT 1; -- a comment\n", NULL, &error));
  EXPECT_EQ (nullptr, error) << Describe (error);

  morvek_sqlite_database_close (db_);
  // After close the same text must fail even though it ran earlier on this connection: a cached
  // statement may not outlive the close.
  EXPECT_EQ (-1, morvek_sqlite_database_execute (db_, insert, NULL, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "database is not open"));
  g_clear_error (&error);
  EXPECT_EQ (nullptr, morvek_sqlite_database_query_row (db_, "SELECT 1", NULL, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "database is not open"));
}

TEST_F (QueryTest, TheCacheKeepsSixteenStatementsAndReusesThem)
{
  // The table made in SetUp leaves no compiled statement behind, so what is counted after the
  // loops comes from the loops alone.
  EXPECT_EQ (0, LiveStatements ());
  // Twenty texts are four more than the sixteen that may stay. Three rounds make 60 calls, so the
  // count also shows that going over the same texts again adds no statements beyond the limit.
  for (int round = 0; round < 3; round++)
    for (int i = 0; i < 20; i++)
      {
        g_autofree gchar *sql = g_strdup_printf ("SELECT %d", i);
        g_autoptr (GError) error = NULL;
        EXPECT_EQ (0, morvek_sqlite_database_execute (db_, sql, NULL, &error)) << Describe (error);
      }
  EXPECT_EQ (16, LiveStatements ());
}

TEST_F (QueryTest, TheCacheReusesATextThatEndsAfterItsStatement)
{
  // What follows the first statement is a newline, a comment, or a blank and stray semicolons.
  // None of it is a second statement, so the texts are valid and must be reused like plain ones.
  const char *const texts[] = { "SELECT 1;\n", "SELECT 2; -- a comment", "SELECT 3 ;  ;" };

  for (const char *sql : texts)
    for (int run = 0; run < 3; run++)
      {
        g_autoptr (GError) error = NULL;
        EXPECT_EQ (0, morvek_sqlite_database_execute (db_, sql, NULL, &error)) << Describe (error);
      }

  // The run column counts how often a compiled statement was run. Three rows of 3 mean each text
  // was compiled once and run three times; compiling afresh would give lower counts. The GLOB asks
  // for a digit after SELECT, which keeps this query out of its own result.
  g_autoptr (MorvekSqliteRowBatch) runs =
    morvek_sqlite_database_query (db_, "SELECT run FROM sqlite_stmt WHERE sql GLOB 'SELECT [0-9]*'", NULL, NULL);
  ASSERT_NE (nullptr, runs);
  guint n = 0;
  const gint64 *counts = morvek_sqlite_row_batch_get_int64_column (runs, 0, &n, NULL);
  ASSERT_EQ (3u, n);
  for (guint i = 0; i < n; i++)
    EXPECT_EQ (3, counts[i]);
}

TEST_F (QueryTest, CloseFinalisesTheCachedStatements)
{
  // Declared before the connections, the directory is destroyed after them, so their files are no
  // longer open when it goes.
  TempDir dir;
  std::string path = dir.Path ("cache.db");
  g_autoptr (MorvekSqliteDatabase) db = Open (path);
  g_autoptr (GError) error = NULL;

  EXPECT_EQ (0, morvek_sqlite_database_execute (db, "CREATE TABLE t (x)", NULL, &error));
  EXPECT_EQ (1, morvek_sqlite_database_execute (db, "INSERT INTO t VALUES (1)", NULL, &error));
  // The batch is held across the close and read near the end of the test: fetched rows do not
  // depend on an open connection.
  g_autoptr (MorvekSqliteRowBatch) rows = morvek_sqlite_database_query (db, "SELECT x FROM t", NULL, &error);
  morvek_sqlite_database_close (db);
  EXPECT_FALSE (morvek_sqlite_database_get_is_open (db));

  /* Closed for real: the file can be removed and opened afresh. */
  g_autoptr (MorvekSqliteDatabase) reopened = Open (path);
  g_autoptr (MorvekSqliteRow) row = morvek_sqlite_database_query_row (reopened, "SELECT x FROM t", NULL, &error);
  ASSERT_NE (nullptr, row) << Describe (error);
  EXPECT_EQ (1, morvek_sqlite_row_get_int64 (row, 0, NULL));
  EXPECT_EQ (1u, morvek_sqlite_row_batch_get_n_rows (rows));

  /* A connection dropped without close also finalises its cache. */
  FinalizeWatch watch (reopened);
  // This drops the last reference while row is still held. The connection must go at once, so a
  // row from query_row does not keep its connection alive.
  g_clear_object (&reopened);
  EXPECT_TRUE (watch.finalized ());
}

/* The schema changes that leave a compiled `SELECT *` expired, and what
 * the one row of t reads as afterwards. */
struct SchemaChange {
  const char *how;
  const char *sql;
  // When true, the change runs on a second connection to the same file, so the reading connection
  // learns of it only from the database.
  bool on_another_connection;
  std::vector<std::string> columns;
};

// Each change leaves one row whose values count up from 1 in column order, such as a = 1 and b = 2
// by its default. RowHasColumns can therefore work out the values from the position and needs only
// the names listed here.
const SchemaChange kSchemaChanges[] = {
  { "a column added", "ALTER TABLE t ADD COLUMN b DEFAULT 2", false, { "a", "b" } },
  { "the table made again",
    "DROP TABLE t; CREATE TABLE t (x, y, z); INSERT INTO t VALUES (1, 2, 3)",
    false,
    { "x", "y", "z" } },
  { "a column added by another connection", "ALTER TABLE t ADD COLUMN b DEFAULT 2", true, { "a", "b" } },
};

/* The first row of `SELECT * FROM t`, read by one of the readers from @db
 * or from @stmt, its statement prepared on @db. */
struct RowReader {
  const char *how;
  // A reader returns a row its caller owns, or NULL if there was none. The lambdas below capture
  // nothing, which is what lets them convert to this plain function pointer.
  MorvekSqliteRow *(*read) (MorvekSqliteDatabase *db, MorvekSqliteStatement *stmt);
};

const RowReader kRowReaders[] = {
  { "fetch",
    [] (MorvekSqliteDatabase *, MorvekSqliteStatement *stmt) -> MorvekSqliteRow * {
      // The statement may stand at the end of an earlier read, where a fetch would give an empty
      // batch; the reset makes it start over.
      morvek_sqlite_statement_reset (stmt, NULL);
      g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_statement_fetch (stmt, 0, NULL);
      return batch != NULL && morvek_sqlite_row_batch_get_n_rows (batch) > 0
               ? morvek_sqlite_row_batch_get_row (batch, 0, NULL)
               : NULL;
    } },
  { "next and get_row",
    [] (MorvekSqliteDatabase *, MorvekSqliteStatement *stmt) -> MorvekSqliteRow * {
      morvek_sqlite_statement_reset (stmt, NULL);
      // The row is taken before the reset below and used after it, so it must hold its own values
      // and not read from the statement.
      MorvekSqliteRow *row =
        morvek_sqlite_statement_next (stmt, NULL) ? morvek_sqlite_statement_get_row (stmt, NULL) : NULL;
      /* A statement left in its run would keep the schema from changing. */
      morvek_sqlite_statement_reset (stmt, NULL);
      return row;
    } },
  { "query",
    [] (MorvekSqliteDatabase *db, MorvekSqliteStatement *) -> MorvekSqliteRow * {
      // stmt is ignored. The same text is queried before and after the change, so the second call
      // meets the statement cached by the first, compiled for the old columns.
      g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_database_query (db, "SELECT * FROM t", NULL, NULL);
      return batch != NULL && morvek_sqlite_row_batch_get_n_rows (batch) > 0
               ? morvek_sqlite_row_batch_get_row (batch, 0, NULL)
               : NULL;
    } },
  { "query_row",
    [] (MorvekSqliteDatabase *db, MorvekSqliteStatement *) -> MorvekSqliteRow * {
      return morvek_sqlite_database_query_row (db, "SELECT * FROM t", NULL, NULL);
    } },
};

::testing::AssertionResult
RowHasColumns (MorvekSqliteRow *row, const std::vector<std::string> &columns)
{
  if (row == NULL)
    return ::testing::AssertionFailure () << "no row";
  std::vector<std::string> names;
  for (guint i = 0; i < morvek_sqlite_row_get_n_columns (row); i++)
    names.push_back (morvek_sqlite_row_get_column_name (row, i, NULL));
  // Names are compared first, so a difference in column count ends here and the value loop only
  // reads columns that were expected.
  if (names != columns)
    return ::testing::AssertionFailure () << "columns " << testing::PrintToString (names);
  for (guint i = 0; i < names.size (); i++)
    if (morvek_sqlite_row_get_int64 (row, i, NULL) != (gint64) i + 1)
      return ::testing::AssertionFailure ()
             << "column " << i << " reads " << morvek_sqlite_row_get_int64 (row, i, NULL);
  return ::testing::AssertionSuccess ();
}

/* A statement compiled before a schema change is compiled again by
 * SQLite in its first step after it: every reader gives the columns the
 * row has then, not those the statement had before. */
TEST_F (QueryTest, SelectStarReadsTheColumnsOfTheSchemaItRunsOn)
{
  TempDir dir;
  int n = 0;

  for (const SchemaChange &change : kSchemaChanges)
    for (const RowReader &reader : kRowReaders)
      {
        // Three changes by four readers make twelve runs. Each has its own numbered file, so every
        // run starts from a table with the single column a.
        SCOPED_TRACE (std::string (reader.how) + " after " + change.how);
        std::string path = dir.Path (("schema-" + std::to_string (n++) + ".db").c_str ());
        g_autoptr (MorvekSqliteDatabase) db = Open (path);
        Exec (db, "CREATE TABLE t (a); INSERT INTO t VALUES (1)");
        g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, "SELECT * FROM t");

        // Besides checking the start state, this first read runs the statement, or puts it in the
        // cache for the two readers that use the connection, so that the change finds it already
        // compiled.
        g_autoptr (MorvekSqliteRow) before = reader.read (db, stmt);
        EXPECT_TRUE (RowHasColumns (before, { "a" }));
        if (change.on_another_connection)
          {
            // The second connection lives only in this block and is released before the reader
            // runs again.
            g_autoptr (MorvekSqliteDatabase) other = Open (path);
            Exec (other, change.sql);
          }
        else
          {
            Exec (db, change.sql);
          }
        g_autoptr (MorvekSqliteRow) after = reader.read (db, stmt);
        EXPECT_TRUE (RowHasColumns (after, change.columns));
      }
}

TEST_F (QueryTest, NullArgumentsAreCriticals)
{
  // A NULL argument is a caller's mistake, not an SQL failure: it logs a critical and returns -1
  // or NULL. Each message is checked right after its own call.
  EXPECT_EQ (-1, morvek_sqlite_database_execute (NULL, "SELECT 1", NULL, NULL));
  ExpectCritical ("morvek_sqlite_database_execute: assertion 'self != NULL' failed");
  EXPECT_EQ (nullptr, morvek_sqlite_database_query (db_, NULL, NULL, NULL));
  ExpectCritical ("morvek_sqlite_database_query: assertion 'sql != NULL' failed");
  EXPECT_EQ (nullptr, morvek_sqlite_database_query_row (NULL, "SELECT 1", NULL, NULL));
  ExpectCritical ("morvek_sqlite_database_query_row: assertion 'self != NULL' failed");
}

} // namespace
