/* Tests of rows: the statement's current row, a batch's rows, their
 * getters and GValues, lifetimes and reads from several threads. */

#include "test-support.h"

#include <string.h>

namespace {

// Checks that a row is a self-contained snapshot of one result line, read through typed getters,
// through GValues and from several threads. Most tests step an in-memory statement, take its
// current row and compare what the getters return. The statement has to be stepped onto a row
// before a row can be taken, but the row needs neither the statement nor the connection
// afterwards. Failures are told by the GError, since the values returned with it, such as 0 or
// NULL, are also ordinary results. The last test lets four threads walk one shared batch, each
// adding into a sum of its own.
class RowTest : public MemoryDatabaseTest {
protected:
  // The caller owns the returned row. The statement is released when this function returns, so
  // tests that use this helper read a row whose statement is already gone.
  MorvekSqliteRow *CurrentRow (const char *sql)
  {
    g_autoptr (MorvekSqliteStatement) stmt = Prepare (db_, sql);
    g_autoptr (GError) error = NULL;
    // EXPECT rather than ASSERT, because the fatal macros can only be used in functions returning
    // void.
    EXPECT_TRUE (morvek_sqlite_statement_next (stmt, &error)) << Describe (error);
    MorvekSqliteRow *row = morvek_sqlite_statement_get_row (stmt, &error);
    EXPECT_NE (nullptr, row) << Describe (error);
    return row;
  }
};

// The integer is 2^53 + 1, the smallest positive one a double cannot hold, so a getter that went
// through a double would show. The blob starts with a zero byte to catch string handling.
const char *const every_class = "SELECT 9007199254740993 AS i, 0.25 AS r, 'grüße' AS t, x'00ff' AS b, NULL AS n";

TEST_F (RowTest, TypedGettersReadTheirOwnClassAndZeroOtherwise)
{
  g_autoptr (MorvekSqliteRow) row = CurrentRow (every_class);
  g_autoptr (GError) error = NULL;

  ASSERT_EQ (5u, morvek_sqlite_row_get_n_columns (row));
  const MorvekSqliteColumnType types[] = { MORVEK_SQLITE_COLUMN_TYPE_INTEGER, MORVEK_SQLITE_COLUMN_TYPE_FLOAT,
                                           MORVEK_SQLITE_COLUMN_TYPE_TEXT, MORVEK_SQLITE_COLUMN_TYPE_BLOB,
                                           MORVEK_SQLITE_COLUMN_TYPE_NULL };
  for (guint c = 0; c < 5; c++)
    EXPECT_EQ (types[c], morvek_sqlite_row_get_column_type (row, c, &error));

  EXPECT_EQ (G_GINT64_CONSTANT (9007199254740993), morvek_sqlite_row_get_int64 (row, 0, &error));
  EXPECT_EQ (0, morvek_sqlite_row_get_int64 (row, 1, &error)) << "a real as SQLite truncates it";
  EXPECT_EQ (0.25, morvek_sqlite_row_get_double (row, 1, &error));
  // 2^53 + 1 lies halfway between two doubles and rounds to the even one, 2^53.
  EXPECT_EQ (9007199254740992.0, morvek_sqlite_row_get_double (row, 0, &error));
  EXPECT_STREQ ("grüße", morvek_sqlite_row_get_text (row, 2, &error));
  // Unlike the statement's column_text, which turns 42 into "42", the row getter does not convert
  // a number to text.
  EXPECT_EQ (nullptr, morvek_sqlite_row_get_text (row, 0, &error));
  EXPECT_EQ (nullptr, morvek_sqlite_row_get_text (row, 4, &error));
  EXPECT_EQ (0, morvek_sqlite_row_get_int64 (row, 2, &error));

  g_autoptr (GBytes) blob = morvek_sqlite_row_get_blob (row, 3, &error);
  ASSERT_EQ (2u, g_bytes_get_size (blob));
  EXPECT_EQ (0, memcmp (g_bytes_get_data (blob, NULL), "\x00\xff", 2));
  g_autoptr (GBytes) none = morvek_sqlite_row_get_blob (row, 4, &error);
  // An SQL NULL comes back as an empty GBytes, not as a NULL pointer.
  EXPECT_EQ (0u, g_bytes_get_size (none));
  // All reads above share this error, so one check covers them.
  EXPECT_EQ (nullptr, error) << Describe (error);

  EXPECT_STREQ ("t", morvek_sqlite_row_get_column_name (row, 2, &error));
  EXPECT_EQ (3, morvek_sqlite_row_get_column_index (row, "b"));
  // Column names are matched with regard to case; an unknown name gives -1.
  EXPECT_EQ (-1, morvek_sqlite_row_get_column_index (row, "B"));
}

TEST_F (RowTest, GetValueGivesEachValueInItsOwnType)
{
  g_autoptr (MorvekSqliteRow) row = CurrentRow (every_class);
  g_autoptr (GError) error = NULL;
  // The getter sets the type itself, so it needs an uninitialized GValue: hence the unset between
  // reads.
  GValue value = G_VALUE_INIT;

  morvek_sqlite_row_get_value (row, 0, &value, &error);
  ASSERT_TRUE (G_VALUE_HOLDS_INT64 (&value));
  EXPECT_EQ (G_GINT64_CONSTANT (9007199254740993), g_value_get_int64 (&value));
  g_value_unset (&value);
  morvek_sqlite_row_get_value (row, 1, &value, &error);
  ASSERT_TRUE (G_VALUE_HOLDS_DOUBLE (&value));
  g_value_unset (&value);
  morvek_sqlite_row_get_value (row, 2, &value, &error);
  EXPECT_STREQ ("grüße", g_value_get_string (&value));
  g_value_unset (&value);
  morvek_sqlite_row_get_value (row, 3, &value, &error);
  ASSERT_TRUE (G_VALUE_HOLDS (&value, G_TYPE_BYTES));
  EXPECT_EQ (2u, g_bytes_get_size (static_cast<GBytes *> (g_value_get_boxed (&value))));
  g_value_unset (&value);
  morvek_sqlite_row_get_value (row, 4, &value, &error);
  ASSERT_TRUE (G_VALUE_HOLDS_VARIANT (&value));
  // An SQL NULL still initializes the GValue, as a variant holding NULL, which sets it apart from
  // a failed read.
  EXPECT_EQ (nullptr, g_value_get_variant (&value));
  g_value_unset (&value);
  EXPECT_EQ (nullptr, error) << Describe (error);

  morvek_sqlite_row_get_value (row, 5, &value, &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "column 5 is out of range: there are 5 columns"));
  // A refused read leaves the GValue uninitialized, so nothing is left to unset.
  EXPECT_FALSE (G_IS_VALUE (&value));
}

TEST_F (RowTest, EveryGetterRefusesAColumnOutOfRange)
{
  // With one column, index 1 is the first one past the end and catches a bound that is off by one.
  g_autoptr (MorvekSqliteRow) row = CurrentRow ("SELECT 1");
  g_autoptr (GError) error = NULL;

  EXPECT_EQ (nullptr, morvek_sqlite_row_get_column_name (row, 1, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "column 1 is out of range: there are 1 columns"));
  g_clear_error (&error);
  // The same answer as for a real NULL column; only the error tells them apart.
  EXPECT_EQ (MORVEK_SQLITE_COLUMN_TYPE_NULL, morvek_sqlite_row_get_column_type (row, 1, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "column 1 is out of range: there are 1 columns"));
  g_clear_error (&error);
  EXPECT_EQ (0, morvek_sqlite_row_get_int64 (row, 1, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "column 1 is out of range: there are 1 columns"));
  g_clear_error (&error);
  EXPECT_EQ (0.0, morvek_sqlite_row_get_double (row, 1, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "column 1 is out of range: there are 1 columns"));
  g_clear_error (&error);
  EXPECT_EQ (nullptr, morvek_sqlite_row_get_text (row, 1, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "column 1 is out of range: there are 1 columns"));
  g_clear_error (&error);
  EXPECT_EQ (nullptr, morvek_sqlite_row_get_blob (row, 1, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "column 1 is out of range: there are 1 columns"));
}

TEST_F (RowTest, GetRowNeedsACurrentRowAndALiveStatement)
{
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db_, "SELECT 1");
  g_autoptr (GError) error = NULL;

  EXPECT_EQ (nullptr, morvek_sqlite_statement_get_row (stmt, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "no row is current"));
  g_clear_error (&error);
  EXPECT_TRUE (morvek_sqlite_statement_next (stmt, &error));
  // Reaching the end returns FALSE without an error, yet leaves no current row to take.
  EXPECT_FALSE (morvek_sqlite_statement_next (stmt, &error));
  EXPECT_EQ (nullptr, error);
  EXPECT_EQ (nullptr, morvek_sqlite_statement_get_row (stmt, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "no row is current"));
  g_clear_error (&error);

  morvek_sqlite_statement_close (stmt);
  EXPECT_EQ (nullptr, morvek_sqlite_statement_get_row (stmt, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "statement is finalized"));
}

TEST_F (RowTest, RowsOutliveTheirStatementAndConnectionAndShareNames)
{
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db_, "SELECT 'a' AS letter UNION ALL SELECT 'b'");
  ASSERT_TRUE (morvek_sqlite_statement_next (stmt, NULL));
  g_autoptr (MorvekSqliteRow) first = morvek_sqlite_statement_get_row (stmt, NULL);
  ASSERT_TRUE (morvek_sqlite_statement_next (stmt, NULL));
  g_autoptr (MorvekSqliteRow) second = morvek_sqlite_statement_get_row (stmt, NULL);

  // Compares addresses, not text: both rows must point to the same name string.
  EXPECT_EQ (morvek_sqlite_row_get_column_name (first, 0, NULL), morvek_sqlite_row_get_column_name (second, 0, NULL));
  morvek_sqlite_database_close (db_);
  g_clear_object (&stmt);
  EXPECT_STREQ ("a", morvek_sqlite_row_get_text (first, 0, NULL));
  EXPECT_STREQ ("b", morvek_sqlite_row_get_text (second, 0, NULL));
  EXPECT_STREQ ("letter", morvek_sqlite_row_get_column_name (second, 0, NULL));
}

// One per thread. The batch is borrowed and shared; the sum is written by its own thread and read
// by the test after the join.
struct SharedRead {
  MorvekSqliteRowBatch *batch;
  gint64 sum;
};

gpointer
ReadEveryRow (gpointer data)
{
  auto *read = static_cast<SharedRead *> (data);
  guint n_rows = morvek_sqlite_row_batch_get_n_rows (read->batch);

  for (int round = 0; round < 20; round++)
    for (guint i = 0; i < n_rows; i++)
      {
        // The row is released after each pass, so the threads take and drop rows of the batch
        // concurrently.
        g_autoptr (MorvekSqliteRow) row = morvek_sqlite_row_batch_get_row (read->batch, i, NULL);
        read->sum += morvek_sqlite_row_get_int64 (row, 0, NULL) + (gint64) strlen (morvek_sqlite_row_get_text (row, 1, NULL));
      }
  return NULL;
}

TEST_F (RowTest, SeveralThreadsReadTheRowsOfOneBatch)
{
  // The second column holds the decimal text of the first. It has to be text, since the text
  // getter returns NULL for an integer and strlen would then crash.
  Exec (db_, "CREATE TABLE t (i, s); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 500)"
             " INSERT INTO t SELECT x, printf('%d', x) FROM c");
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db_, "SELECT i, s FROM t");
  // The expected sum needs all 500 rows, so a limit of 0 must not mean an empty batch.
  g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_statement_fetch (stmt, 0, NULL);
  SharedRead reads[4] = {};
  GThread *threads[4];

  for (int t = 0; t < 4; t++)
    {
      reads[t].batch = batch;
      threads[t] = g_thread_new ("reader", ReadEveryRow, &reads[t]);
    }
  for (int t = 0; t < 4; t++)
    {
      // Joining first makes the thread's final sum visible here. One round adds 126642, so twenty
      // give 2532840.
      g_thread_join (threads[t]);
      /* 1..500 summed, plus 9 + 90 * 2 + 401 * 3 digits, 20 times. */
      EXPECT_EQ (20 * (125250 + 9 + 180 + 1203), reads[t].sum);
    }
}

} // namespace
