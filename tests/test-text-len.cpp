/* Tests of text read and bound with its length (the bytes and offsets of a
 * batch's text column, texts added with their lengths, a statement's text
 * by its length) and of the calls that run a statement in few calls: to
 * its end in one, a row at a time with its cell classes. */

#include "test-support.h"

#include <string.h>

#include <string>

namespace {

// Adds a helper that turns a query into one batch, which the tests then take apart or bind again.
// The batch belongs to the caller and has to outlive its statement, whose reference is dropped
// when the helper returns.
class TextLenTest : public MemoryDatabaseTest {
protected:
  MorvekSqliteRowBatch *FetchAll (const char *sql)
  {
    g_autoptr (MorvekSqliteStatement) stmt = Prepare (db_, sql);
    g_autoptr (GError) error = NULL;
    // The tests rely on 0 meaning no row limit: they expect all five rows of one query and both
    // rows of another.
    MorvekSqliteRowBatch *batch = morvek_sqlite_statement_fetch (stmt, 0, &error);
    EXPECT_EQ (nullptr, error) << Describe (error);
    return batch;
  }
};

// Five rows, one per case: text with a zero byte inside, NULL, invalid UTF-8 (c3 opens a two-byte
// sequence that 28 does not continue), an integer and empty text.
const char kWithNulAndBadUtf8[] = "SELECT 'a' || char(0) || 'b' UNION ALL SELECT NULL UNION ALL "
                                  "SELECT CAST(x'c328' AS TEXT) UNION ALL SELECT 7 UNION ALL SELECT ''";

TEST_F (TextLenTest, TextDataAndOffsetsKeepNulBytesAndTheBytesAsStored)
{
  g_autoptr (MorvekSqliteRowBatch) batch = FetchAll (kWithNulAndBadUtf8);
  g_autoptr (GError) error = NULL;
  gsize size = 0;
  guint n_offsets = 0;

  const guint8 *data = morvek_sqlite_row_batch_get_text_data (batch, 0, &size, &error);
  g_autofree gsize *offsets = morvek_sqlite_row_batch_get_text_offsets (batch, 0, &n_offsets, &error);
  ASSERT_EQ (nullptr, error) << Describe (error);
  // A zero byte follows each text: the first takes 3 + 1 bytes, the invalid one 2 + 1 and the
  // empty one 0 + 1, 8 in all. NULL and the integer add nothing. The explicit 8 keeps std::string
  // from stopping at the first zero.
  EXPECT_EQ (std::string ("a\0b\0\xc3(\0\0", 8), std::string ((const char *) data, size));
  ASSERT_EQ (6u, n_offsets);
  // Row i spans offsets[i] to offsets[i + 1], closing zero included, so five rows need six
  // offsets. NULL and the integer span nothing (4 to 4, 7 to 7), whereas empty text spans 7 to 8
  // and can thus be told from them.
  const gsize expected[] = { 0, 4, 4, 7, 7, 8 };
  for (guint i = 0; i < n_offsets; i++)
    EXPECT_EQ (expected[i], offsets[i]) << "offset " << i;

  /* A slice's offsets start from 0 at its own first row. */
  g_autoptr (MorvekSqliteRowBatch) slice = morvek_sqlite_row_batch_get_slice (batch, 2, 3, &error);
  // The slice holds rows 2 to 4: three bytes of invalid text, none for the integer and one for the
  // empty text. Its offsets are therefore 0, 3, 3 and 4.
  data = morvek_sqlite_row_batch_get_text_data (slice, 0, &size, &error);
  g_autofree gsize *slice_offsets = morvek_sqlite_row_batch_get_text_offsets (slice, 0, &n_offsets, &error);
  EXPECT_EQ (std::string ("\xc3(\0\0", 4), std::string ((const char *) data, size));
  ASSERT_EQ (4u, n_offsets);
  EXPECT_EQ (0u, slice_offsets[0]);
  EXPECT_EQ (3u, slice_offsets[1]);
  EXPECT_EQ (4u, slice_offsets[3]);

  /* A column without text has no bytes; one out of range is an error. */
  g_autoptr (MorvekSqliteRowBatch) numbers = FetchAll ("SELECT 1");
  // The pointer is not null even without bytes, which sets this case apart from the null a refused
  // call gives.
  EXPECT_NE (nullptr, morvek_sqlite_row_batch_get_text_data (numbers, 0, &size, &error));
  EXPECT_EQ (0u, size);
  EXPECT_EQ (nullptr, morvek_sqlite_row_batch_get_text_offsets (numbers, 1, &n_offsets, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "column 1 is out of range: there are 1 columns"));
  // n_offsets still held the slice's 4, so the failing call must have cleared it.
  EXPECT_EQ (0u, n_offsets);
}

TEST_F (TextLenTest, TextsAddedWithTheirLengthsBindWhole)
{
  Exec (db_, "CREATE TABLE z (t TEXT)");
  g_autoptr (GError) error = NULL;
  g_autoptr (MorvekSqliteRowBatch) rows = morvek_sqlite_row_batch_new (3);
  const guint8 data[] = { 'a', 0, 'b', 'c', 'd' };
  // Unlike the fetched data, these texts have no closing zero: row 0 is bytes 0 to 2, row 2 is
  // bytes 3 and 4. Row 1 has the empty span 3 to 3 and is marked as NULL by nulls.
  const gsize offsets[] = { 0, 3, 3, 5 };
  const guint8 nulls[] = { 0, 1, 0 };

  ASSERT_TRUE (morvek_sqlite_row_batch_add_text_column_data (rows, data, sizeof data, offsets, 4, nulls, 3, &error))
    << Describe (error);
  g_autoptr (MorvekSqliteStatement) insert = Prepare (db_, "INSERT INTO z VALUES (?)");
  EXPECT_EQ (3, morvek_sqlite_statement_execute_batch (insert, rows, &error)) << Describe (error);
  // hex() shows all stored bytes, where plain text would be cut at the zero: 61 00 62 is the a,
  // the zero and the b.
  EXPECT_EQ ("610062|NULL|6364", QueryText (db_, "SELECT group_concat(iif(t IS NULL, 'NULL', hex(t)), '|') FROM z"));

  /* A fetched batch binds its texts whole too. */
  g_autoptr (MorvekSqliteRowBatch) fetched = FetchAll ("SELECT t FROM z WHERE t IS NOT NULL");
  EXPECT_EQ (2, morvek_sqlite_statement_execute_batch (insert, fetched, &error)) << Describe (error);
  // One such row came from the first batch and one from the fetched copy; a text cut at its zero
  // would read 61 and not be counted.
  EXPECT_EQ (2, QueryInt64 (db_, "SELECT count(*) FROM z WHERE hex(t) = '610062'"));

  // The second offset, 6, lies one past the end of the 5 bytes.
  const gsize bad[] = { 0, 6 };
  g_autoptr (MorvekSqliteRowBatch) refused = morvek_sqlite_row_batch_new (1);
  EXPECT_FALSE (morvek_sqlite_row_batch_add_text_column_data (refused, data, sizeof data, bad, 2, NULL, 0, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "text offset 1 is out of order or past the 5 bytes"));
}

TEST_F (TextLenTest, AStatementBindsAndReadsTextByItsLength)
{
  // One binding feeds all three columns, so the same value is seen as text, as bytes and as a type
  // name.
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db_, "SELECT ?1, hex(?1), typeof(?1)");
  g_autoptr (GError) error = NULL;
  const guint8 text[] = { 'x', 0, 'y' };
  gsize length = 99;

  morvek_sqlite_statement_bind_text_len (stmt, 1, text, sizeof text, &error);
  ASSERT_TRUE (morvek_sqlite_statement_next (stmt, &error)) << Describe (error);
  const guint8 *read = morvek_sqlite_statement_column_text_len (stmt, 0, &length, &error);
  EXPECT_EQ (std::string ("x\0y", 3), std::string ((const char *) read, length));
  g_autofree gchar *hex = morvek_sqlite_statement_column_text (stmt, 1, &error);
  EXPECT_STREQ ("780079", hex);
  // SQLite refuses to bind to a statement that has been stepped and not reset, so a reset precedes
  // each new binding.
  morvek_sqlite_statement_reset (stmt, &error);

  /* Empty text is text, not NULL; NULL reads as NULL with no length. */
  morvek_sqlite_statement_bind_text_len (stmt, 1, NULL, 0, &error);
  ASSERT_TRUE (morvek_sqlite_statement_next (stmt, &error));
  g_autofree gchar *type = morvek_sqlite_statement_column_text (stmt, 2, &error);
  EXPECT_STREQ ("text", type);
  morvek_sqlite_statement_reset (stmt, &error);
  morvek_sqlite_statement_bind_null (stmt, 1, &error);
  ASSERT_TRUE (morvek_sqlite_statement_next (stmt, &error));
  EXPECT_EQ (nullptr, morvek_sqlite_statement_column_text_len (stmt, 0, &length, &error));
  // length still held 3 from the first read, so this call wrote the 0.
  EXPECT_EQ (0u, length);
  // One check covers the calls above, as an error set by one of them would still be set here.
  EXPECT_EQ (nullptr, error) << Describe (error);

  morvek_sqlite_statement_reset (stmt, &error);
  // The statement has parameter 1 only, so 2 is out of range.
  morvek_sqlite_statement_bind_text_len (stmt, 2, text, sizeof text, &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "column index out of range"));
}

TEST_F (TextLenTest, ExecuteRunsToTheEndAndCountsOnlyItsOwnChanges)
{
  // UNIQUE makes the second insert of the same value fail.
  Exec (db_, "CREATE TABLE e (x UNIQUE)");
  g_autoptr (MorvekSqliteStatement) insert = Prepare (db_, "INSERT INTO e VALUES (?)");
  g_autoptr (MorvekSqliteStatement) select = Prepare (db_, "SELECT x FROM e");
  g_autoptr (GError) error = NULL;
  gint64 rowid = -1;

  morvek_sqlite_statement_bind_int64 (insert, 1, 5, &error);
  EXPECT_EQ (1, morvek_sqlite_statement_execute (insert, &rowid, &error)) << Describe (error);
  EXPECT_EQ (1, rowid);
  // SQLite's change counter keeps the insert's 1 across a SELECT, so the 0 shows that the count is
  // not simply passed on.
  EXPECT_EQ (0, morvek_sqlite_statement_execute (select, &rowid, &error));
  EXPECT_EQ (1, rowid);
  /* The bindings stay for the next run, which fails and is reset. */
  EXPECT_EQ (-1, morvek_sqlite_statement_execute (insert, NULL, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: e.x"));
  g_clear_error (&error);
  // Binding works without a reset call because the failed run already reset the statement. That
  // run stored no row, so this one gets rowid 2.
  morvek_sqlite_statement_bind_int64 (insert, 1, 6, &error);
  EXPECT_EQ (1, morvek_sqlite_statement_execute (insert, &rowid, &error)) << Describe (error);
  EXPECT_EQ (2, rowid);

  morvek_sqlite_statement_close (insert);
  EXPECT_EQ (-1, morvek_sqlite_statement_execute (insert, &rowid, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "statement is finalized"));
  // rowid held 2 before; a failed call sets it to 0, and the result of -1 tells failure from a run
  // that changed nothing.
  EXPECT_EQ (0, rowid);
}

TEST_F (TextLenTest, NextTypesStepsAndGivesTheClassOfEachCell)
{
  // The two rows differ in class within the same column, so the classes must be read per cell and
  // row, not once per query.
  g_autoptr (MorvekSqliteStatement) stmt =
    Prepare (db_, "SELECT 1, 2.5, 'x', x'00', NULL UNION ALL SELECT NULL, 1, 2, 3, 'four'");
  g_autoptr (GError) error = NULL;
  gsize n = 99;

  g_autofree guint8 *first = morvek_sqlite_statement_next_types (stmt, &n, &error);
  ASSERT_EQ (5u, n);
  const guint8 expected_first[] = { MORVEK_SQLITE_COLUMN_TYPE_INTEGER, MORVEK_SQLITE_COLUMN_TYPE_FLOAT,
                                    MORVEK_SQLITE_COLUMN_TYPE_TEXT, MORVEK_SQLITE_COLUMN_TYPE_BLOB,
                                    MORVEK_SQLITE_COLUMN_TYPE_NULL };
  EXPECT_EQ (0, memcmp (expected_first, first, n));
  // The call has made the step itself and leaves the row current, so its columns can be read
  // directly.
  EXPECT_EQ (1, morvek_sqlite_statement_column_int64 (stmt, 0, &error));
  g_autofree guint8 *second = morvek_sqlite_statement_next_types (stmt, &n, &error);
  ASSERT_EQ (5u, n);
  EXPECT_EQ (MORVEK_SQLITE_COLUMN_TYPE_NULL, second[0]);
  EXPECT_EQ (MORVEK_SQLITE_COLUMN_TYPE_TEXT, second[4]);
  // Null means the end here and a failure below; the error alone tells them apart.
  EXPECT_EQ (nullptr, morvek_sqlite_statement_next_types (stmt, &n, &error));
  EXPECT_EQ (0u, n);
  EXPECT_EQ (nullptr, error) << Describe (error);

  // Prepare accepts this text, since the JSON is parsed only when the step computes the row.
  g_autoptr (MorvekSqliteStatement) failing = Prepare (db_, "SELECT json('{')");
  EXPECT_EQ (nullptr, morvek_sqlite_statement_next_types (failing, &n, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_ERROR, "malformed JSON"));
}

TEST_F (TextLenTest, NullArgumentsAreCriticals)
{
  gsize size = 7;

  EXPECT_EQ (nullptr, morvek_sqlite_row_batch_get_text_data (NULL, 0, &size, NULL));
  // ExpectCritical wants exactly one message in the log, so it follows each call before the next
  // one adds its own.
  ExpectCritical ("morvek_sqlite_row_batch_get_text_data: assertion 'self != NULL' failed");
  EXPECT_EQ (0u, size);
  EXPECT_EQ (-1, morvek_sqlite_statement_execute (NULL, NULL, NULL));
  ExpectCritical ("morvek_sqlite_statement_execute: assertion 'self != NULL' failed");
  // This call returns nothing, so the critical is its one visible effect.
  morvek_sqlite_statement_bind_text_len (NULL, 1, NULL, 0, NULL);
  ExpectCritical ("morvek_sqlite_statement_bind_text_len: assertion 'self != NULL' failed");
}

} // namespace
