/* Tests of row batches: what fetch stores column by column, mixed columns,
 * exact integers, the end of a result, batches built column by column and
 * the bulk path that runs a statement over them. */

#include "test-support.h"

#include <string.h>

#include <functional>

namespace {

// Checks row batches in both directions: a statement fetched into column arrays, and arrays added
// as columns and bound back row by row. The fixture's table t feeds the fetch tests; BulkTest adds
// batches built by hand and a dump of what reached the table, and SliceTest adds a ten-row batch
// and a comparison of a slice with its parent. Arrays from the getters are lent, so many checks
// compare addresses as well as values, to show that views are built once and shared. Lifetimes are
// followed with FinalizeWatch, which tells when a batch is really gone.
class RowBatchTest : public MemoryDatabaseTest {
protected:
  void SetUp () override
  {
    MemoryDatabaseTest::SetUp ();
    // The values sit at edges. 9007199254740993 is 2^53 + 1, which a double cannot hold, and the
    // third integer is the smallest 64-bit one. The reals are exact in binary, so they can be
    // compared with ==. Empty text and an empty blob stand next to NULLs to keep the two apart.
    Exec (db_, "CREATE TABLE t (i INTEGER, s TEXT, r REAL, n TEXT, b BLOB);"
               "INSERT INTO t VALUES (1, 'apple', 0.5, NULL, x'00ff');"
               "INSERT INTO t VALUES (9007199254740993, 'grüße', -2.25, 'x', x'');"
               "INSERT INTO t VALUES (-9223372036854775808, '', 1024.125, NULL, x'616263');");
  }

  MorvekSqliteRowBatch *FetchAll (const char *sql, guint max_rows = 0)
  {
    // The statement is released on return, so the batch has to stand without it. The caller owns
    // the batch; a max_rows of 0 fetches every row.
    g_autoptr (MorvekSqliteStatement) stmt = Prepare (db_, sql);
    g_autoptr (GError) error = NULL;
    MorvekSqliteRowBatch *batch = morvek_sqlite_statement_fetch (stmt, max_rows, &error);
    EXPECT_EQ (nullptr, error) << Describe (error);
    return batch;
  }
};

TEST_F (RowBatchTest, FetchStoresEachColumnInTheArrayOfItsClass)
{
  g_autoptr (MorvekSqliteRowBatch) batch = FetchAll ("SELECT i, s, r, n, b FROM t ORDER BY rowid");
  guint n = 0;

  ASSERT_EQ (3u, morvek_sqlite_row_batch_get_n_rows (batch));
  ASSERT_EQ (5u, morvek_sqlite_row_batch_get_n_columns (batch));
  const gchar *const *names = morvek_sqlite_row_batch_get_column_names (batch);
  EXPECT_STREQ ("i", names[0]);
  EXPECT_STREQ ("b", names[4]);
  // The name array has one entry more than there are columns, a NULL that ends it.
  EXPECT_EQ (nullptr, names[5]);

  const gint64 *ints = morvek_sqlite_row_batch_get_int64_column (batch, 0, &n, NULL);
  ASSERT_EQ (3u, n);
  EXPECT_EQ (1, ints[0]);
  EXPECT_EQ (G_GINT64_CONSTANT (9007199254740993), ints[1]);
  EXPECT_EQ (G_MININT64, ints[2]);

  const gchar *const *texts = morvek_sqlite_row_batch_get_text_column (batch, 1, &n, NULL);
  EXPECT_STREQ ("apple", texts[0]);
  EXPECT_STREQ ("grüße", texts[1]);
  EXPECT_STREQ ("", texts[2]);

  const gdouble *reals = morvek_sqlite_row_batch_get_double_column (batch, 2, &n, NULL);
  EXPECT_EQ (0.5, reals[0]);
  EXPECT_EQ (-2.25, reals[1]);
  EXPECT_EQ (1024.125, reals[2]);

  texts = morvek_sqlite_row_batch_get_text_column (batch, 3, &n, NULL);
  // A NULL cell is a NULL pointer, while the empty text in row 2 of column s above stays a real
  // empty string.
  EXPECT_EQ (nullptr, texts[0]);
  EXPECT_STREQ ("x", texts[1]);
  EXPECT_EQ (nullptr, texts[2]);
  const guint8 *nulls = morvek_sqlite_row_batch_get_null_mask (batch, 3, &n, NULL);
  // The mask holds one byte per row, 1 for NULL: here NULL, 'x', NULL. Those NULLs neither make
  // the column mixed nor change its type from text.
  EXPECT_EQ (0, memcmp (nulls, "\1\0\1", 3));
  EXPECT_EQ (MORVEK_SQLITE_COLUMN_TYPE_TEXT, morvek_sqlite_row_batch_get_column_type (batch, 3, NULL));
  EXPECT_FALSE (morvek_sqlite_row_batch_get_column_is_mixed (batch, 3, NULL));

  gsize size = 0;
  const guint8 *bytes = morvek_sqlite_row_batch_get_blob_column (batch, 4, &size, NULL);
  // There is one offset more than there are rows, and row r covers the bytes from offsets[r] up to
  // offsets[r + 1]. With 0, 2, 2, 5, row 0 has two bytes, row 1 none and row 2 three.
  const gsize *offsets = morvek_sqlite_row_batch_get_blob_offsets (batch, 4, &n, NULL);
  ASSERT_EQ (5u, size);
  ASSERT_EQ (4u, n);
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, \xff
  // would run on into the a and b.
  EXPECT_EQ (0, memcmp (bytes, "\x00\xff" "abc", 5));
  EXPECT_EQ (0u, offsets[0]);
  EXPECT_EQ (2u, offsets[1]);
  EXPECT_EQ (2u, offsets[2]);
  EXPECT_EQ (5u, offsets[3]);
  const guint8 *types = morvek_sqlite_row_batch_get_cell_types (batch, 4, &n, NULL);
  EXPECT_EQ (0, memcmp (types, "\3\3\3", 3)) << "x'' is a zero-length blob, not NULL";
}

TEST_F (RowBatchTest, AMixedColumnReadsCellByCellAndArraysHoldZerosElsewhere)
{
  // One cell of each storage class in one column, in the order integer, real, text, blob, NULL.
  // The cell type bytes checked below therefore run from 0 to 4.
  g_autoptr (MorvekSqliteRowBatch) batch =
    FetchAll ("SELECT 7 UNION ALL SELECT 2.5 UNION ALL SELECT 'seven' UNION ALL SELECT x'07' UNION ALL SELECT NULL");
  guint n = 0;

  ASSERT_EQ (5u, morvek_sqlite_row_batch_get_n_rows (batch));
  EXPECT_TRUE (morvek_sqlite_row_batch_get_column_is_mixed (batch, 0, NULL));
  EXPECT_EQ (MORVEK_SQLITE_COLUMN_TYPE_INTEGER, morvek_sqlite_row_batch_get_column_type (batch, 0, NULL));
  const guint8 *types = morvek_sqlite_row_batch_get_cell_types (batch, 0, &n, NULL);
  EXPECT_EQ (0, memcmp (types, "\0\1\2\3\4", 5));

  const gint64 *ints = morvek_sqlite_row_batch_get_int64_column (batch, 0, &n, NULL);
  const gdouble *reals = morvek_sqlite_row_batch_get_double_column (batch, 0, &n, NULL);
  const gchar *const *texts = morvek_sqlite_row_batch_get_text_column (batch, 0, &n, NULL);
  const gsize *offsets = morvek_sqlite_row_batch_get_blob_offsets (batch, 0, &n, NULL);
  // The numeric views convert between numbers only: 2.5 becomes 2 and 7 becomes 7.0. Text, such as
  // 'seven', is not parsed and reads 0, as blob and NULL cells do.
  const gint64 expected_ints[] = { 7, 2, 0, 0, 0 };
  const gdouble expected_reals[] = { 7.0, 2.5, 0, 0, 0 };
  const char *expected_texts[] = { NULL, NULL, "seven", NULL, NULL };
  // Six offsets for five rows. Only row 3 holds a byte, so the offset rises from 0 to 1 at index 4
  // and stays there for the NULL after it.
  const gsize expected_offsets[] = { 0, 0, 0, 0, 1, 1 };
  for (guint row = 0; row < 5; row++)
    {
      SCOPED_TRACE (row);
      EXPECT_EQ (expected_ints[row], ints[row]);
      EXPECT_EQ (expected_reals[row], reals[row]);
      EXPECT_STREQ (expected_texts[row], texts[row]);
      EXPECT_EQ (expected_offsets[row + 1], offsets[row + 1]);
    }

  /* A column holding no number reads as zeros, not as garbage. */
  g_autoptr (MorvekSqliteRowBatch) texts_only = FetchAll ("SELECT s FROM t");
  ints = morvek_sqlite_row_batch_get_int64_column (texts_only, 0, &n, NULL);
  ASSERT_EQ (3u, n);
  // The OR of the three values is 0 only if each of them is 0.
  EXPECT_EQ (0, ints[0] | ints[1] | ints[2]);
  EXPECT_EQ (nullptr, morvek_sqlite_row_batch_get_text_column (batch, 0, &n, NULL)[4]);
}

/* A text holding NUL bytes keeps its length, in the batch and in a slice
 * of it; every other cell, the empty text among them, has length 0. */
TEST_F (RowBatchTest, TextLengthsCountTheBytesPastANul)
{
  g_autoptr (MorvekSqliteRowBatch) batch =
    FetchAll ("SELECT 'a' || char (0) || 'b' UNION ALL SELECT 7 UNION ALL SELECT '' UNION ALL SELECT char (0)"
              " UNION ALL SELECT 'λ'");
  guint n = 0;

  const gsize *lengths = morvek_sqlite_row_batch_get_text_lengths (batch, 0, &n, NULL);
  const gchar *const *texts = morvek_sqlite_row_batch_get_text_column (batch, 0, &n, NULL);
  ASSERT_EQ (5u, n);
  // The lengths are in bytes: 'a', NUL and 'b' make 3, a lone NUL makes 1, and the Greek letter
  // takes 2 in UTF-8. The number and the empty text both give 0, so a length of 0 alone does not
  // tell which class a cell has.
  const gsize expected[] = { 3, 0, 0, 1, 2 };
  for (guint row = 0; row < n; row++)
    EXPECT_EQ (expected[row], lengths[row]) << "row " << row;
  // Four bytes are compared for a text of three: the last is the terminating NUL, kept even when
  // the text has a NUL inside.
  EXPECT_EQ (0, memcmp (texts[0], "a\0b", 4));

  g_autoptr (MorvekSqliteRowBatch) slice = morvek_sqlite_row_batch_get_slice (batch, 3, 2, NULL);
  lengths = morvek_sqlite_row_batch_get_text_lengths (slice, 0, &n, NULL);
  ASSERT_EQ (2u, n);
  EXPECT_EQ (1u, lengths[0]);
  EXPECT_EQ (2u, lengths[1]);

  g_autoptr (MorvekSqliteRowBatch) numbers = FetchAll ("SELECT 1");
  // A column without text still lends an array, filled with zeros; NULL is kept for a column that
  // does not exist, as the next call shows.
  EXPECT_EQ (0u, morvek_sqlite_row_batch_get_text_lengths (numbers, 0, &n, NULL)[0]);
  GError *error = NULL;
  EXPECT_EQ (nullptr, morvek_sqlite_row_batch_get_text_lengths (numbers, 1, &n, &error));
  EXPECT_NE (nullptr, error);
  g_clear_error (&error);
}

/* Large batches reuse the memory of those freed before them. A batch that
 * follows one full of values must still read zeros, NULLs and empty spans
 * where its own cells have none, and end its text arrays in NULL. */
TEST_F (RowBatchTest, ALargeBatchReadsOnlyItsOwnCellsInMemoryAnotherLeft)
{
  // first_number is the index of the first row that holds a number in the second query. The
  // queries select x > 100000 and x is the row index plus 1, so that row is index 100000.
  const guint n_rows = 150000, first_number = 100000;
  Exec (db_, "CREATE TABLE big (x INTEGER);"
             "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 150000)"
             " INSERT INTO big SELECT x FROM c");
  // Each round fills arrays with nonzero data and frees them when full goes out of scope, before
  // the batch under test is fetched. The blob of eight 0xff bytes would make leftovers easy to
  // see.
  for (int round = 0; round < 2; round++)
    {
      g_autoptr (MorvekSqliteRowBatch) full =
        FetchAll ("SELECT x, x * 0.5, 'text ' || x, x'ffffffffffffffff' FROM big ORDER BY x");
      guint n = 0;
      ASSERT_EQ (n_rows, morvek_sqlite_row_batch_get_n_rows (full));
      for (guint column = 0; column < 4; column++)
        {
          // The results are not used. The calls make the batch build its views of other types, so
          // that memory too is filled before it is freed.
          morvek_sqlite_row_batch_get_int64_column (full, column, &n, NULL);
          morvek_sqlite_row_batch_get_double_column (full, column, &n, NULL);
          morvek_sqlite_row_batch_get_text_column (full, column, &n, NULL);
          morvek_sqlite_row_batch_get_null_mask (full, column, &n, NULL);
        }
    }

  // Columns 0 and 2 begin with 100000 NULLs before their first value, column 1 is text throughout
  // and column 3 never has a value. Each case has cells that nothing writes a value for, which
  // must still read as empty.
  g_autoptr (MorvekSqliteRowBatch) batch = FetchAll (
    "SELECT CASE WHEN x > 100000 THEN x END, 'row ' || x, CASE WHEN x > 100000 THEN x'01' END, NULL FROM big ORDER BY x");
  guint n = 0;
  ASSERT_EQ (n_rows, morvek_sqlite_row_batch_get_n_rows (batch));
  const gint64 *late_ints = morvek_sqlite_row_batch_get_int64_column (batch, 0, &n, NULL);
  const gchar *const *late_texts = morvek_sqlite_row_batch_get_text_column (batch, 0, &n, NULL);
  const gint64 *text_ints = morvek_sqlite_row_batch_get_int64_column (batch, 1, &n, NULL);
  const gchar *const *texts = morvek_sqlite_row_batch_get_text_column (batch, 1, &n, NULL);
  const gsize *offsets = morvek_sqlite_row_batch_get_blob_offsets (batch, 2, &n, NULL);
  const gchar *const *null_texts = morvek_sqlite_row_batch_get_text_column (batch, 3, &n, NULL);
  const guint8 *nulls = morvek_sqlite_row_batch_get_null_mask (batch, 0, &n, NULL);

  // Mismatches are added up and checked once after the loop, so a fault in a whole column gives
  // one failure and not one for each of 150000 rows.
  guint wrong = 0;
  for (guint row = 0; row < n_rows; row++)
    {
      gboolean late = row >= first_number;
      g_autofree gchar *text = g_strdup_printf ("row %u", row + 1);
      wrong += late_ints[row] != (late ? (gint64) row + 1 : 0);
      wrong += late_texts[row] != NULL || text_ints[row] != 0 || null_texts[row] != NULL;
      wrong += g_strcmp0 (texts[row], text) != 0;
      // Each late row adds one byte, so the offset after row 100000 is 1 and the offset after the
      // last row, 149999, is 50000. Before that the offsets stay at 0.
      wrong += offsets[row + 1] != (late ? row + 1 - first_number : 0);
      wrong += nulls[row] != !late;
    }
  EXPECT_EQ (0u, wrong);
  EXPECT_EQ (nullptr, texts[n_rows]) << "the array ends in NULL";
  EXPECT_EQ (nullptr, late_texts[n_rows]);
}

/* A column keeps only its own class's array; the other views are built
 * on request, once, and must read exactly as stored arrays would. */
TEST_F (RowBatchTest, ViewsOfAnotherTypeConvertEachCellAndAreBuiltOnce)
{
  // The rows are written across but the views are read down: column 0 holds 2^53 + 1, -3 and NULL,
  // column 1 holds -2.75, 1e19 and -1e19, column 2 holds text with a NULL between, and column 3
  // holds only NULLs.
  g_autoptr (MorvekSqliteRowBatch) batch = FetchAll ("SELECT 9007199254740993, -2.75, 's', NULL "
                                                     "UNION ALL SELECT -3, 1e19, NULL, NULL "
                                                     "UNION ALL SELECT NULL, -1e19, 'tt', NULL");
  guint n = 0;

  const gdouble *as_reals = morvek_sqlite_row_batch_get_double_column (batch, 0, &n, NULL);
  ASSERT_EQ (3u, n);
  // 2^53 + 1 lies halfway between two doubles and rounds to 2^53. This loss belongs to the double
  // view alone; the stored integer keeps its value.
  EXPECT_EQ (9007199254740992.0, as_reals[0]);
  EXPECT_EQ (-3.0, as_reals[1]);
  EXPECT_EQ (0.0, as_reals[2]);
  // The same address on a second call means the view was kept, so a pointer lent earlier stays
  // usable after further calls.
  EXPECT_EQ (as_reals, morvek_sqlite_row_batch_get_double_column (batch, 0, &n, NULL));

  const gint64 *as_ints = morvek_sqlite_row_batch_get_int64_column (batch, 1, &n, NULL);
  // Reals are cut toward zero, so -2.75 gives -2. 1e19 is above the 64-bit limit of about 9.22e18
  // and is held at that limit, on either side of zero; a plain C cast would be undefined there.
  EXPECT_EQ (-2, as_ints[0]);
  EXPECT_EQ (G_MAXINT64, as_ints[1]);
  EXPECT_EQ (G_MININT64, as_ints[2]);
  EXPECT_EQ (as_ints, morvek_sqlite_row_batch_get_int64_column (batch, 1, &n, NULL));

  const gchar *const *texts = morvek_sqlite_row_batch_get_text_column (batch, 2, &n, NULL);
  EXPECT_STREQ ("s", texts[0]);
  EXPECT_EQ (nullptr, texts[1]);
  EXPECT_STREQ ("tt", texts[2]);
  EXPECT_EQ (nullptr, texts[3]) << "the array ends in NULL";
  EXPECT_EQ (texts, morvek_sqlite_row_batch_get_text_column (batch, 2, &n, NULL));
  EXPECT_EQ (0, memcmp (morvek_sqlite_row_batch_get_null_mask (batch, 0, &n, NULL), "\0\0\1", 3));

  /* An all-NULL column has no array of its own: every view reads zeros. */
  EXPECT_EQ (MORVEK_SQLITE_COLUMN_TYPE_NULL, morvek_sqlite_row_batch_get_column_type (batch, 3, NULL));
  as_ints = morvek_sqlite_row_batch_get_int64_column (batch, 3, &n, NULL);
  as_reals = morvek_sqlite_row_batch_get_double_column (batch, 3, &n, NULL);
  texts = morvek_sqlite_row_batch_get_text_column (batch, 3, &n, NULL);
  for (guint row = 0; row < 3; row++)
    {
      EXPECT_EQ (0, as_ints[row]);
      EXPECT_EQ (0.0, as_reals[row]);
      EXPECT_EQ (nullptr, texts[row]);
    }
  EXPECT_EQ (0, memcmp (morvek_sqlite_row_batch_get_null_mask (batch, 3, &n, NULL), "\1\1\1", 3));

  /* Rows read the compact storage directly. */
  g_autoptr (MorvekSqliteRow) row = morvek_sqlite_row_batch_get_row (batch, 1, NULL);
  EXPECT_EQ (-3, morvek_sqlite_row_get_int64 (row, 0, NULL));
  EXPECT_EQ (1e19, morvek_sqlite_row_get_double (row, 1, NULL));
  // A row converts by the same rule as the column view: 1e19 reads as the largest 64-bit integer
  // here too.
  EXPECT_EQ (G_MAXINT64, morvek_sqlite_row_get_int64 (row, 1, NULL));
  EXPECT_EQ (nullptr, morvek_sqlite_row_get_text (row, 2, NULL));
}

TEST_F (RowBatchTest, Int64ColumnBytesAreTheExactValuesWithoutACopy)
{
  g_autoptr (MorvekSqliteRowBatch) batch = FetchAll ("SELECT i FROM t ORDER BY rowid");
  g_autoptr (GBytes) bytes = morvek_sqlite_row_batch_get_int64_column_bytes (batch, 0, NULL);
  guint n = 0;

  ASSERT_NE (nullptr, bytes);
  EXPECT_EQ (3 * sizeof (gint64), g_bytes_get_size (bytes));
  // Equal addresses show that the GBytes wraps the column's own array. Both therefore depend on
  // the batch's storage staying in place.
  EXPECT_EQ (g_bytes_get_data (bytes, NULL), (gconstpointer) morvek_sqlite_row_batch_get_int64_column (batch, 0, &n, NULL));

  /* The bytes keep the batch alive. */
  FinalizeWatch watch (batch);
  // The test gives up its reference, leaving the one held through bytes. The batch must last until
  // bytes is released at the end.
  g_clear_object (&batch);
  EXPECT_FALSE (watch.finalized ());
  gint64 second;
  // Eight bytes in is the second value. It is copied out with memcpy because the data is only an
  // untyped byte pointer here, and it must still be exactly 2^53 + 1.
  memcpy (&second, static_cast<const guint8 *> (g_bytes_get_data (bytes, NULL)) + 8, 8);
  EXPECT_EQ (G_GINT64_CONSTANT (9007199254740993), second);
  g_clear_pointer (&bytes, g_bytes_unref);
  EXPECT_TRUE (watch.finalized ());
}

TEST_F (RowBatchTest, AShortBatchEndsTheResultAndTheBatchesShareTheirNames)
{
  Exec (db_, "CREATE TABLE seq (x); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5)"
             " INSERT INTO seq SELECT x FROM c");
  // Five rows fetched two at a time give batches of 2, 2 and 1; the last one, being short, marks
  // the end of the result.
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db_, "SELECT x FROM seq ORDER BY x");
  /* After the short batch the statement stays at its end, whose batches
   * are empty, until a reset starts it again. */
  const guint expected[] = { 2, 2, 1, 0, 0, G_MAXUINT, 2 };
  const gchar *const *first_names = NULL;

  for (guint expected_rows : expected)
    {
      g_autoptr (GError) error = NULL;
      // G_MAXUINT is no row count but a mark in the list: reset the statement here and fetch
      // nothing. The entry after it is 2 again, the first batch of a new run.
      if (expected_rows == G_MAXUINT)
        {
          morvek_sqlite_statement_reset (stmt, &error);
          ASSERT_EQ (nullptr, error) << Describe (error);
          continue;
        }
      g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_statement_fetch (stmt, 2, &error);
      ASSERT_NE (nullptr, batch) << Describe (error);
      EXPECT_EQ (expected_rows, morvek_sqlite_row_batch_get_n_rows (batch));
      EXPECT_EQ (1u, morvek_sqlite_row_batch_get_n_columns (batch));
      if (first_names == NULL)
        {
          // Only the address is kept. The first batch is freed at the end of this pass, so the
          // later passes compare the pointer and do not read through it.
          first_names = morvek_sqlite_row_batch_get_column_names (batch);
        }
      else
        {
          EXPECT_EQ (first_names, morvek_sqlite_row_batch_get_column_names (batch));
        }
    }

  g_autoptr (MorvekSqliteStatement) empty = Prepare (db_, "SELECT x FROM seq WHERE x > 10");
  g_autoptr (MorvekSqliteRowBatch) none = morvek_sqlite_statement_fetch (empty, 0, NULL);
  ASSERT_NE (nullptr, none);
  EXPECT_EQ (0u, morvek_sqlite_row_batch_get_n_rows (none));
  // A result without rows still knows its columns, so a caller can read names and column count
  // from an empty batch.
  EXPECT_EQ (1u, morvek_sqlite_row_batch_get_n_columns (none));
}

TEST_F (RowBatchTest, AFailedFetchReportsAndResets)
{
  // The first row has i = 1 and yields it; the second has a larger i and makes json() raise an
  // error. The failure thus comes in the middle of a fetch, after a good row.
  g_autoptr (MorvekSqliteStatement) stmt =
    Prepare (db_, "SELECT CASE WHEN i > 1 THEN json('not json') ELSE i END FROM t ORDER BY rowid");
  g_autoptr (GError) error = NULL;

  // The good first row is not handed out as a partial batch: a failed fetch returns NULL and the
  // error.
  EXPECT_EQ (nullptr, morvek_sqlite_statement_fetch (stmt, 0, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_ERROR, "malformed JSON"));
  g_clear_error (&error);

  /* Reset, it starts again: one good row, then the same failure. */
  g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_statement_fetch (stmt, 1, &error);
  ASSERT_NE (nullptr, batch) << Describe (error);
  EXPECT_EQ (1u, morvek_sqlite_row_batch_get_n_rows (batch));

  morvek_sqlite_statement_close (stmt);
  EXPECT_EQ (nullptr, morvek_sqlite_statement_fetch (stmt, 1, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "statement is finalized"));
}

TEST_F (RowBatchTest, AColumnOrRowOutOfRangeIsAnError)
{
  g_autoptr (MorvekSqliteRowBatch) batch = FetchAll ("SELECT i, s FROM t");
  g_autoptr (GError) error = NULL;
  // Starting at 99 makes it visible that a failed getter sets its count or size to 0 instead of
  // leaving the caller's value alone.
  guint n = 99;
  gsize size = 99;

  // Each entry calls one getter with column 2, the first index past a batch of two columns, and
  // returns whether the failure value was right. The error is checked in the loop, since its text
  // is the same for all of them.
  struct {
    const char *what;
    std::function<bool (GError **)> call;
  } const cases[] = {
    { "int64", [&] (GError **e) { return morvek_sqlite_row_batch_get_int64_column (batch, 2, &n, e) == NULL && n == 0; } },
    { "double", [&] (GError **e) { return morvek_sqlite_row_batch_get_double_column (batch, 2, &n, e) == NULL; } },
    { "text", [&] (GError **e) { return morvek_sqlite_row_batch_get_text_column (batch, 2, &n, e) == NULL; } },
    { "blob", [&] (GError **e) { return morvek_sqlite_row_batch_get_blob_column (batch, 2, &size, e) == NULL && size == 0; } },
    { "offsets", [&] (GError **e) { return morvek_sqlite_row_batch_get_blob_offsets (batch, 2, &n, e) == NULL; } },
    { "nulls", [&] (GError **e) { return morvek_sqlite_row_batch_get_null_mask (batch, 2, &n, e) == NULL; } },
    { "types", [&] (GError **e) { return morvek_sqlite_row_batch_get_cell_types (batch, 2, &n, e) == NULL; } },
    { "bytes", [&] (GError **e) { return morvek_sqlite_row_batch_get_int64_column_bytes (batch, 2, e) == NULL; } },
    { "type", [&] (GError **e) { return morvek_sqlite_row_batch_get_column_type (batch, 2, e) == MORVEK_SQLITE_COLUMN_TYPE_NULL; } },
    { "mixed", [&] (GError **e) { return !morvek_sqlite_row_batch_get_column_is_mixed (batch, 2, e); } },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.what);
      // Each case gets an empty error, because it is cleared at the end of every pass. Getters
      // that return no pointer fail with a plain value, the NULL type or FALSE, so there only the
      // error marks the failure.
      EXPECT_TRUE (c.call (&error));
      EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "column 2 is out of range: there are 2 columns"));
      g_clear_error (&error);
    }

  EXPECT_EQ (nullptr, morvek_sqlite_row_batch_get_row (batch, 3, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "row 3 is out of range: there are 3 rows"));
}

TEST_F (RowBatchTest, NullArgumentsAreCriticals)
{
  // A nonzero start shows that the count is cleared even when the batch itself is NULL, so a loop
  // over n does not run.
  guint n = 7;

  EXPECT_EQ (0u, morvek_sqlite_row_batch_get_n_rows (NULL));
  ExpectCritical ("morvek_sqlite_row_batch_get_n_rows: assertion 'self != NULL' failed");
  EXPECT_EQ (nullptr, morvek_sqlite_row_batch_get_int64_column (NULL, 0, &n, NULL));
  ExpectCritical ("morvek_sqlite_row_batch_get_int64_column: assertion 'self != NULL' failed");
  EXPECT_EQ (0u, n);
  EXPECT_EQ (nullptr, morvek_sqlite_statement_fetch (NULL, 1, NULL));
  ExpectCritical ("morvek_sqlite_statement_fetch: assertion 'self != NULL' failed");
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db_, "SELECT 1");
  EXPECT_EQ (-1, morvek_sqlite_statement_execute_batch (stmt, NULL, NULL));
  ExpectCritical ("morvek_sqlite_statement_execute_batch: assertion 'batch != NULL' failed");
}

/* ------------------------------------------------ built batches, bulk path */

class BulkTest : public RowBatchTest {
protected:
  /* Three rows of every class, with a NULL in each column. */
  MorvekSqliteRowBatch *ThreeRows ()
  {
    // The number of rows is fixed here, and every column added must have that many values. The
    // arrays below are locals that end with this function while the batch lives on, so the batch
    // cannot go on pointing at them.
    MorvekSqliteRowBatch *batch = morvek_sqlite_row_batch_new (3);
    const gint64 ints[] = { 10, G_MAXINT64, 0 };
    const gchar *texts[] = { "één", NULL, "three" };
    const gdouble reals[] = { 0.5, 0, 1e-3 };
    const guint8 data[] = { 1, 2, 3 };
    // Row 0 is an empty blob, row 1 has all three bytes and row 2 is empty too, but its null flag
    // makes it NULL.
    const gsize offsets[] = { 0, 0, 3, 3 };
    const guint8 nulls[] = { 0, 0, 1 };
    const guint8 middle_null[] = { 0, 1, 0 };
    GError *error = NULL;

    EXPECT_TRUE (morvek_sqlite_row_batch_add_int64_column (batch, ints, 3, nulls, 3, &error));
    // No flags are given, so the NULL pointer alone marks the missing text. The second text column
    // below adds a flag on its last row and ends up with NULL in rows 1 and 2.
    EXPECT_TRUE (morvek_sqlite_row_batch_add_text_column (batch, texts, 3, NULL, 0, &error));
    EXPECT_TRUE (morvek_sqlite_row_batch_add_double_column (batch, reals, 3, middle_null, 3, &error));
    EXPECT_TRUE (morvek_sqlite_row_batch_add_text_column (batch, texts, 3, nulls, 3, &error));
    EXPECT_TRUE (morvek_sqlite_row_batch_add_blob_column (batch, data, 3, offsets, 4, nulls, 3, &error));
    EXPECT_EQ (nullptr, error) << Describe (error);
    return batch;
  }

  /* The first column of every row, each followed by ";"; @after binds
   * parameter 1 when the statement has one. */
  std::string Dump (const char *sql, gint64 after = 0)
  {
    g_autoptr (MorvekSqliteStatement) stmt = Prepare (db_, sql);
    std::string out;
    // Binding is skipped for a statement without parameters, so one helper serves plain queries
    // and those with a lower bound on rowid.
    if (morvek_sqlite_statement_get_bind_parameter_count (stmt) > 0)
      morvek_sqlite_statement_bind_int64 (stmt, 1, after, NULL);
    while (morvek_sqlite_statement_next (stmt, NULL))
      {
        g_autofree gchar *row = morvek_sqlite_statement_column_text (stmt, 0, NULL);
        // A NULL cell is written as the word NULL, so it shows in the string and differs from an
        // empty text.
        out += std::string (row != NULL ? row : "NULL") + ";";
      }
    return out;
  }
};

TEST_F (BulkTest, ExecuteBatchBindsEachRowByItsCellClasses)
{
  g_autoptr (MorvekSqliteRowBatch) batch = ThreeRows ();
  g_autoptr (MorvekSqliteStatement) insert = Prepare (db_, "INSERT INTO t VALUES (?, ?, ?, ?, ?)");
  g_autoptr (GError) error = NULL;

  // With the table emptied, new rowids start at 1 again, so the batch takes 1 to 3. The second
  // dump relies on that.
  Exec (db_, "DELETE FROM t");
  EXPECT_EQ (3, morvek_sqlite_statement_execute_batch (insert, batch, &error)) << Describe (error);
  // Each line gives the class and the value of every column, which tells an empty blob, "blob|",
  // from a NULL, "null|". printf writes NULL as nothing, so the value alone would not show the
  // difference.
  const char *expected = "integer|10|text|één|real|0.5|text|één|blob|;"
                         "integer|9223372036854775807|null||null||null||blob|010203;"
                         "null||text|three|real|0.001|null||null|;";
  const char *dump = "SELECT printf('%s|%s|%s|%s|%s|%s|%s|%s|%s|%s', typeof(i), i, typeof(s), s, typeof(r), r,"
                     " typeof(n), n, typeof(b), hex(b)) FROM t WHERE rowid > ? ORDER BY rowid";
  EXPECT_EQ (expected, Dump (dump, 0));
  // Any transaction the batch ran in has to be over by now, since the caller had started none.
  EXPECT_FALSE (morvek_sqlite_database_get_in_transaction (db_));

  /* Reset and unbound afterwards: the bindings pointed into the batch. */
  g_autofree gchar *expanded = morvek_sqlite_statement_get_expanded_sql (insert);
  EXPECT_STREQ ("INSERT INTO t VALUES (NULL, NULL, NULL, NULL, NULL)", expanded);

  /* A batch read back from a query goes in again the same way, through a
   * statement its caller left stepped. */
  g_autoptr (MorvekSqliteRowBatch) read = FetchAll ("SELECT * FROM t ORDER BY rowid");
  // The step runs the insert with its parameters unbound, which adds a row of NULLs as rowid 4 and
  // leaves the statement stepped. The next batch must cope with that and fills rowids 5 to 7,
  // hence the dump from after 4.
  ExpectStep (insert, MORVEK_SQLITE_STEP_RESULT_DONE);
  EXPECT_EQ (3, morvek_sqlite_statement_execute_batch (insert, read, &error)) << Describe (error);
  EXPECT_EQ (expected, Dump (dump, 4));
}

/* A row that changes nothing counts nothing, even right after rows that
 * changed some: SQLite's count of the last change stays where the last
 * INSERT, UPDATE or DELETE left it. */
TEST_F (BulkTest, RowsThatChangeNothingCountNone)
{
  g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_row_batch_new (2);
  const gint64 ids[] = { 1, 2 };
  g_autoptr (GError) error = NULL;
  ASSERT_TRUE (morvek_sqlite_row_batch_add_int64_column (batch, ids, 2, NULL, 0, &error));

  // This changes three rows and leaves 3 as SQLite's last change count, which the SELECT and the
  // DELETE below must not report as theirs.
  Exec (db_, "UPDATE t SET i = i");
  g_autoptr (MorvekSqliteStatement) select = Prepare (db_, "SELECT ?");
  EXPECT_EQ (0, morvek_sqlite_statement_execute_batch (select, batch, &error)) << Describe (error);
  // The ids 1 and 2 become 101 and 102, which no row has, so the DELETE runs twice and matches
  // nothing.
  g_autoptr (MorvekSqliteStatement) none = Prepare (db_, "DELETE FROM t WHERE i = ? + 100");
  EXPECT_EQ (0, morvek_sqlite_statement_execute_batch (none, batch, &error)) << Describe (error);
  g_autoptr (MorvekSqliteStatement) update = Prepare (db_, "UPDATE t SET s = 'x' WHERE rowid = ?");
  // The rowids 1 and 2 exist and each run changes one row: the result is the sum over the runs,
  // not the count of the last one.
  EXPECT_EQ (2, morvek_sqlite_statement_execute_batch (update, batch, &error)) << Describe (error);
}

TEST_F (BulkTest, AddedColumnsReadBackThroughEveryView)
{
  g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_row_batch_new (3);
  const gdouble reals[] = { 2.5, -7.9, 1e300 };
  const gint64 ints[] = { -1, 5, G_MAXINT64 };
  const gchar *texts[] = { "a", "b", NULL };
  const guint8 middle_null[] = { 0, 1, 0 };
  g_autoptr (GError) error = NULL;
  guint n = 0;

  ASSERT_TRUE (morvek_sqlite_row_batch_add_double_column (batch, reals, 3, middle_null, 3, &error));
  ASSERT_TRUE (morvek_sqlite_row_batch_add_int64_column (batch, ints, 3, NULL, 0, &error));
  ASSERT_TRUE (morvek_sqlite_row_batch_add_text_column (batch, texts, 3, middle_null, 3, &error));

  /* A value under a NULL flag stays as given, in either type. */
  const gint64 *as_ints = morvek_sqlite_row_batch_get_int64_column (batch, 0, &n, NULL);
  ASSERT_EQ (3u, n);
  EXPECT_EQ (2, as_ints[0]);
  // Row 1 is flagged NULL, yet the view gives its value, cut from -7.9 to -7. A reader of a
  // numeric view must look at the null mask to know that the cell is NULL.
  EXPECT_EQ (-7, as_ints[1]);
  // 1e300 is far past the 64-bit range and is held at the largest integer.
  EXPECT_EQ (G_MAXINT64, as_ints[2]);
  EXPECT_EQ (-7.9, morvek_sqlite_row_batch_get_double_column (batch, 0, &n, NULL)[1]);
  EXPECT_EQ (0, memcmp (morvek_sqlite_row_batch_get_null_mask (batch, 0, &n, NULL), "\0\1\0", 3));

  const gdouble *as_reals = morvek_sqlite_row_batch_get_double_column (batch, 1, &n, NULL);
  EXPECT_EQ (-1.0, as_reals[0]);
  // The largest 64-bit integer has no exact double and rounds up to 2^63, as the literal does, so
  // the two compare equal.
  EXPECT_EQ (9223372036854775807.0, as_reals[2]);

  const gchar *const *strings = morvek_sqlite_row_batch_get_text_column (batch, 2, &n, NULL);
  EXPECT_STREQ ("a", strings[0]);
  // Unlike numbers, text under a NULL flag is not handed out: "b" was given but reads as NULL. In
  // the last row the pointer itself was NULL and no flag was set.
  EXPECT_EQ (nullptr, strings[1]) << "flagged NULL";
  EXPECT_EQ (nullptr, strings[2]);
  EXPECT_EQ (nullptr, strings[3]);
}

TEST_F (BulkTest, AFailingRowUndoesTheWholeBatch)
{
  Exec (db_, "CREATE UNIQUE INDEX unique_s ON t (s)");
  g_autoptr (MorvekSqliteStatement) insert = Prepare (db_, "INSERT INTO t (s) VALUES (?)");
  g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_row_batch_new (3);
  const gchar *texts[] = { "pear", "fig", "apple" };
  g_autoptr (GError) error = NULL;

  // "pear" and "fig" would go in, and "apple" collides with the fixture's first row. The failure
  // comes last, so there is work to undo.
  ASSERT_TRUE (morvek_sqlite_row_batch_add_text_column (batch, texts, 3, NULL, 0, &error));
  EXPECT_EQ (-1, morvek_sqlite_statement_execute_batch (insert, batch, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.s"));
  // Three is the fixture's own count; 5 would mean that the two good rows before the failure had
  // stayed.
  EXPECT_EQ ("3;", Dump ("SELECT count(*) FROM t"));
  EXPECT_FALSE (morvek_sqlite_database_get_in_transaction (db_));
  g_clear_error (&error);

  /* Inside the caller's transaction only the batch's own runs are undone. */
  Exec (db_, "BEGIN; INSERT INTO t (s) VALUES ('kept')");
  // The same batch fails again, now with a transaction already open. That transaction must
  // survive, so the batch can undo no more than its own runs.
  EXPECT_EQ (-1, morvek_sqlite_statement_execute_batch (insert, batch, &error));
  EXPECT_TRUE (morvek_sqlite_database_get_in_transaction (db_));
  Exec (db_, "COMMIT");
  // The fixture's three rows and 'kept' make 4: the row inserted before the batch was committed,
  // and pear and fig were not.
  EXPECT_EQ ("4;", Dump ("SELECT count(*) FROM t"));
}

TEST_F (BulkTest, BadBatchesAreRefusedAndChangeNothing)
{
  g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_row_batch_new (2);
  const gint64 ints[] = { 1, 2, 3 };
  const guint8 nulls[] = { 0 };
  // The last offset, 2, is lower than the 4 before it, though both lie within the four bytes.
  // Offsets may not go down, since a blob's length is the difference of two neighbours.
  const gsize bad_offsets[] = { 0, 4, 2 };
  const guint8 data[] = { 1, 2, 3, 4 };
  g_autoptr (GError) error = NULL;

  EXPECT_FALSE (morvek_sqlite_row_batch_add_int64_column (batch, ints, 3, NULL, 0, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "column 0 has 3 values for a batch of 2 rows"));
  g_clear_error (&error);
  EXPECT_FALSE (morvek_sqlite_row_batch_add_int64_column (batch, ints, 2, nulls, 1, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "column 0 has 1 null flags for a batch of 2 rows"));
  g_clear_error (&error);
  EXPECT_FALSE (morvek_sqlite_row_batch_add_blob_column (batch, data, 4, bad_offsets, 3, NULL, 0, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "blob offset 2 is out of order or past the 4 bytes"));
  g_clear_error (&error);
  // A refused column leaves nothing behind. That is also why the two errors on integer columns
  // both speak of column 0.
  EXPECT_EQ (0u, morvek_sqlite_row_batch_get_n_columns (batch));

  ASSERT_TRUE (morvek_sqlite_row_batch_add_int64_column (batch, ints, 2, NULL, 0, &error));
  g_autoptr (MorvekSqliteStatement) insert = Prepare (db_, "INSERT INTO t (i, s) VALUES (?, ?)");
  // The number of columns must match the number of parameters. One column for two parameters is an
  // error, not a second parameter bound to NULL.
  EXPECT_EQ (-1, morvek_sqlite_statement_execute_batch (insert, batch, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "the batch has 1 columns for a statement of 2 parameters"));
  g_clear_error (&error);

  g_autoptr (MorvekSqliteRowBatch) fetched = FetchAll ("SELECT i FROM t");
  // The size is right, three values for three rows, so what is refused is adding to a fetched
  // batch at all.
  EXPECT_FALSE (morvek_sqlite_row_batch_add_int64_column (fetched, ints, 3, NULL, 0, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE,
                              "the batch takes no more columns: it was fetched, or rows or bindings use it"));
  EXPECT_EQ ("3;", Dump ("SELECT count(*) FROM t"));
}

/* ---------------------------------------------------------------- slices */

class SliceTest : public RowBatchTest {
protected:
  /* Ten rows: integers, text with NULLs, reals, blobs with NULLs and
   * empty ones, and a column of integers then reals. */
  MorvekSqliteRowBatch *TenRows ()
  {
    // Text is NULL for x = 3, 6 and 9. Blobs are NULL for 4 and 8, and elsewhere x % 5 letters
    // long, so 5 and 10 give empty ones. The last column is an integer up to x = 5 and a real from
    // there on, starting with 6 * 1.5 = 9.0.
    return FetchAll ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10)"
                     " SELECT x, CASE WHEN x % 3 = 0 THEN NULL ELSE 'v' || x END, x * 0.5,"
                     " CASE WHEN x % 4 = 0 THEN NULL ELSE CAST(substr('abcdefgh', 1, x % 5) AS BLOB) END,"
                     " CASE WHEN x <= 5 THEN x ELSE x * 1.5 END FROM c");
  }

  /* Every getter of @slice lends @parent's array from @first on. */
  static void ExpectSliceOf (MorvekSqliteRowBatch *parent, MorvekSqliteRowBatch *slice, guint first, guint n_rows)
  {
    // m takes the parent's counts, which are not checked; n takes the slice's. The ASSERT macros
    // return from this helper alone, so a caller's test goes on after a failure here.
    guint n = 0, m = 0;

    ASSERT_EQ (n_rows, morvek_sqlite_row_batch_get_n_rows (slice));
    ASSERT_EQ (morvek_sqlite_row_batch_get_n_columns (parent), morvek_sqlite_row_batch_get_n_columns (slice));
    EXPECT_EQ (morvek_sqlite_row_batch_get_column_names (parent), morvek_sqlite_row_batch_get_column_names (slice));
    for (guint c = 0; c < morvek_sqlite_row_batch_get_n_columns (parent); c++)
      {
        SCOPED_TRACE (c);
        // Pointer arithmetic is the check: the slice's array must be the parent's, moved on by
        // first rows. It holds for converted views too, so a view is built once for the whole
        // storage and not once for each slice.
        EXPECT_EQ (morvek_sqlite_row_batch_get_int64_column (parent, c, &m, NULL) + first,
                   morvek_sqlite_row_batch_get_int64_column (slice, c, &n, NULL));
        EXPECT_EQ (n_rows, n);
        EXPECT_EQ (morvek_sqlite_row_batch_get_double_column (parent, c, &m, NULL) + first,
                   morvek_sqlite_row_batch_get_double_column (slice, c, &n, NULL));
        EXPECT_EQ (morvek_sqlite_row_batch_get_text_column (parent, c, &m, NULL) + first,
                   morvek_sqlite_row_batch_get_text_column (slice, c, &n, NULL));
        EXPECT_EQ (morvek_sqlite_row_batch_get_null_mask (parent, c, &m, NULL) + first,
                   morvek_sqlite_row_batch_get_null_mask (slice, c, &n, NULL));
        EXPECT_EQ (morvek_sqlite_row_batch_get_cell_types (parent, c, &m, NULL) + first,
                   morvek_sqlite_row_batch_get_cell_types (slice, c, &n, NULL));
        EXPECT_EQ (n_rows, n);

        /* Blob bytes: the slice's cells alone, at offsets less offsets[0]. */
        gsize size = 0, slice_size = 0;
        // The byte array differs from the others: its position depends on the offsets, not on the
        // row number, so the contents are compared and not the addresses.
        const guint8 *bytes = morvek_sqlite_row_batch_get_blob_column (parent, c, &size, NULL);
        const gsize *offsets = morvek_sqlite_row_batch_get_blob_offsets (parent, c, &m, NULL);
        const guint8 *slice_bytes = morvek_sqlite_row_batch_get_blob_column (slice, c, &slice_size, NULL);
        const gsize *slice_offsets = morvek_sqlite_row_batch_get_blob_offsets (slice, c, &n, NULL);
        ASSERT_EQ (n_rows + 1, n);
        // The slice lends the parent's offsets unchanged, so they need not start at 0. Its bytes
        // do start at its own first cell, so a reader must subtract slice_offsets[0] to find a
        // position in them.
        EXPECT_EQ (offsets + first, slice_offsets);
        EXPECT_EQ (offsets[first + n_rows] - offsets[first], slice_size);
        for (guint row = 0; row < n_rows; row++)
          {
            gsize start = slice_offsets[row] - slice_offsets[0];
            gsize length = slice_offsets[row + 1] - slice_offsets[row];
            ASSERT_LE (start + length, slice_size);
            EXPECT_EQ (0, memcmp (bytes + offsets[first + row], slice_bytes + start, length));
          }
      }
  }
};

TEST_F (SliceTest, ASliceLendsTheParentsArraysFromItsFirstRow)
{
  g_autoptr (MorvekSqliteRowBatch) batch = TenRows ();
  // The count is cut at the end of the batch: 100 rows from row 7 give 3. Starting at 10, just
  // past the last row, is allowed and gives an empty slice. A count of 0 means no rows here,
  // whereas for a fetch it means all of them.
  struct {
    guint first, n_rows, expected_rows;
  } const cases[] = { { 0, 10, 10 }, { 3, 4, 4 }, { 7, 100, 3 }, { 9, 1, 1 }, { 10, 5, 0 }, { 0, 0, 0 } };

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.first);
      g_autoptr (GError) error = NULL;
      g_autoptr (MorvekSqliteRowBatch) slice = morvek_sqlite_row_batch_get_slice (batch, c.first, c.n_rows, &error);
      ASSERT_NE (nullptr, slice) << Describe (error);
      ExpectSliceOf (batch, slice, c.first, c.expected_rows);
    }

  /* The values themselves, through the slice of rows 3..6 (x = 4..7). */
  g_autoptr (MorvekSqliteRowBatch) slice = morvek_sqlite_row_batch_get_slice (batch, 3, 4, NULL);
  guint n = 0;
  gsize size = 0;
  const gint64 *ids = morvek_sqlite_row_batch_get_int64_column (slice, 0, &n, NULL);
  const gchar *const *texts = morvek_sqlite_row_batch_get_text_column (slice, 1, &n, NULL);
  const gdouble *reals = morvek_sqlite_row_batch_get_double_column (slice, 2, &n, NULL);
  const guint8 *blobs = morvek_sqlite_row_batch_get_blob_column (slice, 3, &size, NULL);
  const gsize *offsets = morvek_sqlite_row_batch_get_blob_offsets (slice, 3, &n, NULL);
  EXPECT_EQ (4, ids[0]);
  EXPECT_EQ (7, ids[3]);
  EXPECT_STREQ ("v4", texts[0]);
  EXPECT_STREQ ("v5", texts[1]);
  EXPECT_EQ (nullptr, texts[2]);
  EXPECT_EQ (3.5, reals[3]);
  /* x = 4: NULL, 5: x'' (empty), 6: 'a', 7: 'ab'. */
  ASSERT_EQ (3u, size);
  // The NULL and the empty blob add no bytes, so 'a' and 'ab' follow each other directly. Their
  // ends, 1 and 3, are the last two offsets once offsets[0] is taken away.
  EXPECT_EQ (0, memcmp (blobs, "aab", 3));
  const gsize expected_offsets[] = { 0, 0, 0, 1, 3 };
  for (guint row = 0; row <= 4; row++)
    EXPECT_EQ (expected_offsets[row], offsets[row] - offsets[0]);
  // x = 4 and x = 5 both have zero length; only the mask tells the NULL from the empty blob.
  EXPECT_EQ (0, memcmp (morvek_sqlite_row_batch_get_null_mask (slice, 3, &n, NULL), "\1\0\0\0", 4));
}

TEST_F (SliceTest, ColumnTypesAreThoseOfTheSlicesOwnCells)
{
  g_autoptr (MorvekSqliteRowBatch) batch = TenRows ();
  EXPECT_TRUE (morvek_sqlite_row_batch_get_column_is_mixed (batch, 4, NULL));

  // The slices cut the mixed column where its class changes. Rows 0 to 4 are integers, rows 5 to 9
  // are reals, and the two rows from index 4 on take one of each. The last slice is the single row
  // x = 3, whose text is NULL, so a text column can have the NULL type in a slice.
  g_autoptr (MorvekSqliteRowBatch) ints = morvek_sqlite_row_batch_get_slice (batch, 0, 5, NULL);
  g_autoptr (MorvekSqliteRowBatch) reals = morvek_sqlite_row_batch_get_slice (batch, 5, 5, NULL);
  g_autoptr (MorvekSqliteRowBatch) across = morvek_sqlite_row_batch_get_slice (batch, 4, 2, NULL);
  g_autoptr (MorvekSqliteRowBatch) nulls = morvek_sqlite_row_batch_get_slice (batch, 2, 1, NULL);
  EXPECT_FALSE (morvek_sqlite_row_batch_get_column_is_mixed (ints, 4, NULL));
  EXPECT_EQ (MORVEK_SQLITE_COLUMN_TYPE_INTEGER, morvek_sqlite_row_batch_get_column_type (ints, 4, NULL));
  EXPECT_FALSE (morvek_sqlite_row_batch_get_column_is_mixed (reals, 4, NULL));
  EXPECT_EQ (MORVEK_SQLITE_COLUMN_TYPE_FLOAT, morvek_sqlite_row_batch_get_column_type (reals, 4, NULL));
  EXPECT_TRUE (morvek_sqlite_row_batch_get_column_is_mixed (across, 4, NULL));
  EXPECT_EQ (MORVEK_SQLITE_COLUMN_TYPE_NULL, morvek_sqlite_row_batch_get_column_type (nulls, 1, NULL));

  /* The mixed column's views, built on request, read cell by cell. */
  guint n = 0;
  const gint64 *as_ints = morvek_sqlite_row_batch_get_int64_column (across, 4, &n, NULL);
  const gdouble *as_reals = morvek_sqlite_row_batch_get_double_column (across, 4, &n, NULL);
  EXPECT_EQ (5, as_ints[0]);
  // The cell is x = 6, stored as the real 9.0, and reads as 9 in the integer view.
  EXPECT_EQ (9, as_ints[1]);
  EXPECT_EQ (5.0, as_reals[0]);
  EXPECT_EQ (9.0, as_reals[1]);
}

TEST_F (SliceTest, ASliceOfASliceAndItsRowsReadTheStorageThatOutlivesTheParent)
{
  // A plain pointer, because the test itself gives up this reference halfway through.
  MorvekSqliteRowBatch *batch = TenRows ();
  FinalizeWatch watch (batch);
  g_autoptr (MorvekSqliteRowBatch) middle = morvek_sqlite_row_batch_get_slice (batch, 2, 6, NULL);
  // Rows are counted from the middle slice, which covers rows 2 to 7 of the batch. Its row 1 is
  // therefore row 3 of the batch, and the 10 rows asked for are cut to 5, at the end of the middle
  // slice and not of the batch.
  g_autoptr (MorvekSqliteRowBatch) inner = morvek_sqlite_row_batch_get_slice (middle, 1, 10, NULL);
  ExpectSliceOf (batch, inner, 3, 5);

  g_autoptr (MorvekSqliteRow) row = morvek_sqlite_row_batch_get_row (inner, 1, NULL);
  g_object_unref (batch);
  g_clear_object (&middle);
  // With the batch's own reference and the middle slice both gone, the inner slice and the row
  // still need the storage. The inner slice must therefore not depend on the middle one being
  // alive.
  EXPECT_FALSE (watch.finalized ());
  EXPECT_EQ (5, morvek_sqlite_row_get_int64 (row, 0, NULL));
  EXPECT_STREQ ("v5", morvek_sqlite_row_get_text (row, 1, NULL));
  guint n = 0;
  // The inner slice starts at x = 4, so its index 4 is x = 8.
  EXPECT_EQ (8, morvek_sqlite_row_batch_get_int64_column (inner, 0, &n, NULL)[4]);

  g_autoptr (GError) error = NULL;
  EXPECT_EQ (nullptr, morvek_sqlite_row_batch_get_row (inner, 5, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "row 5 is out of range: there are 5 rows"));
  g_clear_object (&inner);
  // The row alone now keeps the batch. Releasing it next must free the batch, which shows that the
  // slices left no reference behind.
  EXPECT_FALSE (watch.finalized ());
  g_clear_object (&row);
  EXPECT_TRUE (watch.finalized ());
}

TEST_F (SliceTest, AFirstRowPastTheEndIsAnErrorAndNullIsACritical)
{
  g_autoptr (MorvekSqliteRowBatch) batch = TenRows ();
  g_autoptr (GError) error = NULL;

  EXPECT_EQ (nullptr, morvek_sqlite_row_batch_get_slice (batch, 11, 1, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "row 11 is out of range: there are 10 rows"));
  g_clear_error (&error);
  // The start is the row count itself, the last one allowed. The huge count checks the limit: in
  // 32 bits, 10 + G_MAXUINT would wrap round to 9.
  g_autoptr (MorvekSqliteRowBatch) empty = morvek_sqlite_row_batch_get_slice (batch, 10, G_MAXUINT, &error);
  ASSERT_NE (nullptr, empty) << Describe (error);
  // The start is checked even when no rows are asked for.
  EXPECT_EQ (nullptr, morvek_sqlite_row_batch_get_slice (empty, 1, 0, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "row 1 is out of range: there are 0 rows"));

  EXPECT_EQ (nullptr, morvek_sqlite_row_batch_get_slice (NULL, 0, 1, NULL));
  ExpectCritical ("morvek_sqlite_row_batch_get_slice: assertion 'self != NULL' failed");
}

/* Several threads asking one slice for views that are not built yet get
 * the same arrays, with the right values. */
TEST_F (SliceTest, ThreadsReadingOneSliceShareTheViewsBuiltOnRequest)
{
  // The third column alternates between reals and integers: an odd x is stored as x + 0.5 and an
  // even x as itself. Both read as x in the integer view.
  g_autoptr (MorvekSqliteRowBatch) batch =
    FetchAll ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000)"
              " SELECT x, 'row ' || x, CASE WHEN x % 2 = 0 THEN x ELSE x + 0.5 END FROM c");
  g_autoptr (MorvekSqliteRowBatch) slice = morvek_sqlite_row_batch_get_slice (batch, 1000, 2000, NULL);
  // Each thread writes to its own entry, filled in before the thread starts and read only after
  // the join, so the entries need no lock.
  struct Seen {
    MorvekSqliteRowBatch *slice;
    const gdouble *reals;
    const gchar *const *texts;
    const guint8 *nulls;
    gboolean right;
  } seen[8];
  GThread *threads[8];

  for (guint t = 0; t < 8; t++)
    {
      seen[t] = { slice, NULL, NULL, NULL, FALSE };
      // The lambda captures nothing, so it can serve as a GThreadFunc; its entry arrives through
      // the data pointer. seen must stay in place until the joins below are done.
      threads[t] = g_thread_new ("slice-reader", [] (gpointer data) -> gpointer {
        auto *s = static_cast<Seen *> (data);
        guint n = 0;
        s->reals = morvek_sqlite_row_batch_get_double_column (s->slice, 0, &n, NULL);
        s->texts = morvek_sqlite_row_batch_get_text_column (s->slice, 1, &n, NULL);
        s->nulls = morvek_sqlite_row_batch_get_null_mask (s->slice, 2, &n, NULL);
        const gint64 *ints = morvek_sqlite_row_batch_get_int64_column (s->slice, 2, &n, NULL);
        // n is the count from the last getter call. It is checked before the loop, so a short or
        // empty array fails the test instead of passing because nothing was compared.
        s->right = n == 2000;
        for (guint row = 0; row < n; row++)
          {
            // The slice starts at row 1000 of the batch, where x is 1001.
            gint64 x = 1001 + row;
            g_autofree gchar *text = g_strdup_printf ("row %" G_GINT64_FORMAT, x);
            s->right = s->right && s->reals[row] == (gdouble) x && g_strcmp0 (s->texts[row], text) == 0 &&
                       s->nulls[row] == 0 && ints[row] == x;
          }
        return NULL;
      }, &seen[t]);
    }
  for (guint t = 0; t < 8; t++)
    {
      g_thread_join (threads[t]);
      EXPECT_TRUE (seen[t].right) << t;
      // The entries are compared with that of thread 0, which has been joined by the first pass,
      // so both sides are complete. Equal addresses mean that no thread was given a copy of its
      // own.
      EXPECT_EQ (seen[0].reals, seen[t].reals);
      EXPECT_EQ (seen[0].texts, seen[t].texts);
      EXPECT_EQ (seen[0].nulls, seen[t].nulls);
    }
}

TEST_F (BulkTest, ASliceEndsTheColumnsOfItsBatchAndBindsItsOwnRows)
{
  g_autoptr (MorvekSqliteRowBatch) batch = ThreeRows ();
  g_autoptr (MorvekSqliteRowBatch) slice = morvek_sqlite_row_batch_get_slice (batch, 1, 2, NULL);
  g_autoptr (GError) error = NULL;
  const gint64 ints[] = { 1, 2, 3 };

  // The batch accepted columns until the slice was taken. The slice shares its storage, so adding
  // a column is refused from here on, even with the right number of values.
  EXPECT_FALSE (morvek_sqlite_row_batch_add_int64_column (batch, ints, 3, NULL, 0, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE,
                              "the batch takes no more columns: it was fetched, or rows or bindings use it"));
  g_clear_error (&error);
  // The slice refuses columns as well, though two values would fit its two rows.
  EXPECT_FALSE (morvek_sqlite_row_batch_add_int64_column (slice, ints, 2, NULL, 0, &error));
  g_clear_error (&error);

  Exec (db_, "DELETE FROM t");
  g_autoptr (MorvekSqliteStatement) insert = Prepare (db_, "INSERT INTO t VALUES (?, ?, ?, ?, ?)");
  EXPECT_EQ (2, morvek_sqlite_statement_execute_batch (insert, slice, &error)) << Describe (error);
  // Rows 1 and 2 of the batch: the largest integer, then the 0 that its flag turns into NULL. The
  // value 10 of row 0 must not appear, as it lies before the slice.
  EXPECT_EQ ("9223372036854775807;NULL;", Dump ("SELECT i FROM t ORDER BY rowid"));
  EXPECT_EQ ("NULL;three;", Dump ("SELECT s FROM t ORDER BY rowid"));
}

} // namespace
