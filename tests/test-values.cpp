/* Tests of values: parameter sets in a GVariant, GValues in and out, the
 * next loop, column lookup by name and zero blobs. */

#include "test-support.h"

#include <string.h>

namespace {

// Runs values from GLib types into SQLite parameters and from result columns back out, all on
// statements prepared against the fixture's db_. The case tables go through Bound, which prepares
// a statement, binds a set and turns the outcome into one string, either the expanded SQL or the
// error, so a row needs just one comparison. Expanded SQL shows what is bound without stepping the
// statement. The other tests hold a statement across several calls to check what a refused bind, a
// current row or a closed statement leaves behind.
class ValuesTest : public MemoryDatabaseTest {
protected:
  /* The SQL with @params bound into it, or "error CODE: MESSAGE". */
  std::string Bound (const char *sql, GVariant *params)
  {
    // g_variant_new_parsed returns a floating reference. Sinking it here makes this function the
    // owner, so the set is released on the error return too. NULL stays NULL and means that no set
    // is given.
    g_autoptr (GVariant) owned = params != NULL ? g_variant_ref_sink (params) : NULL;
    g_autoptr (MorvekSqliteStatement) stmt = Prepare (db_, sql);
    g_autoptr (GError) error = NULL;

    morvek_sqlite_statement_bind_values (stmt, owned, &error);
    if (error != NULL)
      return std::string ("error ") + std::to_string (error->code) + ": " + error->message;
    // The returned std::string copies the text before g_autofree releases it.
    g_autofree gchar *expanded = morvek_sqlite_statement_get_expanded_sql (stmt);
    return expanded;
  }
};

// One row for either table: params is GVariant text format, and expected is whatever Bound
// returns, so it is expanded SQL in good_sets and an error string in bad_sets.
struct BindCase {
  const char *sql;
  const char *params;
  const char *expected;
};

// Some rows rest on GVariant rules. b'ab' is a bytestring with its terminating nul, hence the
// three bytes 616200, while @ay [0x61, 0x62] gives two. The unit tuple () and an empty maybe both
// bind NULL, and nested variants are unwrapped, so <<1>> binds 1. A repeated ?1 counts as one
// parameter, so two values fill three places. Dictionary keys match with or without the leading
// colon.
const BindCase good_sets[] = {
  { "SELECT ?, ?, ?, ?", "(true, byte 7, int16 -3, uint16 65535)", "SELECT 1, 7, -3, 65535" },
  { "SELECT ?, ?, ?", "(int32 -2147483648, uint32 4294967295, handle 3)", "SELECT -2147483648, 4294967295, 3" },
  { "SELECT ?, ?", "(int64 -9223372036854775808, uint64 9223372036854775807)",
    "SELECT -9223372036854775808, 9223372036854775807" },
  { "SELECT ?, ?", "(0.5, 'grüße')", "SELECT 0.5, 'grüße'" },
  { "SELECT ?, ?", "(objectpath '/a', signature 'as')", "SELECT '/a', 'as'" },
  { "SELECT ?, ?, ?", "(@ay [0x61, 0x62], @ay [], ())", "SELECT x'6162', zeroblob(0), NULL" },
  { "SELECT ?", "(b'ab',)", "SELECT x'616200'" },
  { "SELECT ?, ?, ?", "(<42>, @mi nothing, @ms 'x')", "SELECT 42, NULL, 'x'" },
  { "SELECT ?1, ?2, ?1", "('a', 'b')", "SELECT 'a', 'b', 'a'" },
  { "SELECT 1", "()", "SELECT 1" },
  { "SELECT :a, @b, $c", "{'a': <1>, 'b': <'two'>, 'c': <()>}", "SELECT 1, 'two', NULL" },
  { "SELECT :a, :b", "{':b': <2>, 'a': <<1>>}", "SELECT 1, 2" },
  { "SELECT :a", "@a{sv} {'a': <@ay [0xff]>}", "SELECT x'ff'" },
};

TEST_F (ValuesTest, ParameterSetsBindByTheirTypes)
{
  for (const BindCase &c : good_sets)
    {
      SCOPED_TRACE (c.params);
      EXPECT_EQ (c.expected, Bound (c.sql, g_variant_new_parsed (c.params)));
    }
  // No set at all is accepted where the statement has no parameters, just like the empty tuple in
  // the table.
  EXPECT_EQ ("SELECT 1", Bound ("SELECT 1", NULL));
}

// Code 20 is SQLITE_MISMATCH, for a value or container of the wrong type or size; code 25 is
// SQLITE_RANGE, for a wrong count or name. The value 9223372036854775808 is 2^63, one above the
// largest signed 64-bit integer, which good_sets binds. A named parameter adds its name in
// brackets after its number.
const BindCase bad_sets[] = {
  { "SELECT ?, ?", "(1, ['a'])", "error 20: parameter 2: cannot bind a value of type 'as'" },
  { "SELECT :tags", "{'tags': <{'k': 'v'}>}", "error 20: parameter 1 (:tags): cannot bind a value of type 'a{ss}'" },
  { "SELECT ?", "((1, 2),)", "error 20: parameter 1: cannot bind a value of type '(ii)'" },
  { "SELECT ?", "(uint64 9223372036854775808,)",
    "error 20: parameter 1: the value 9223372036854775808 of type 't' does not fit a 64-bit signed integer" },
  { "SELECT ?", "(1, 2)", "error 25: 2 values for a statement of 1 parameters" },
  { "SELECT ?, ?", "(1,)", "error 25: 1 values for a statement of 2 parameters" },
  { "SELECT ?", "()", "error 25: 0 values for a statement of 1 parameters" },
  { "SELECT :a", "{'b': <1>}", "error 25: no parameter is named 'b'" },
  { "SELECT :a, :b", "{'a': <1>}", "error 25: parameter 2 (:b) has no value" },
  { "SELECT :a", "{'a': <1>, ':a': <2>}", "error 25: parameter 1 (:a) is given twice" },
  { "SELECT ?", "[1]", "error 20: parameters are a tuple or an a{sv}, not a value of type 'ai'" },
  { "SELECT ?", "{'a': 1}", "error 20: parameters are a tuple or an a{sv}, not a value of type 'a{si}'" },
};

TEST_F (ValuesTest, RefusedSetsNameTheParameterAndTheTypeAndBindNothing)
{
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db_, "SELECT ?, ?");
  // These bindings are the baseline: the last check expects to find them again after a refused
  // set.
  morvek_sqlite_statement_bind_values (stmt, g_variant_new_parsed ("('kept', 'too')"), NULL);

  for (const BindCase &c : bad_sets)
    {
      SCOPED_TRACE (c.params);
      EXPECT_EQ (c.expected, Bound (c.sql, g_variant_new_parsed (c.params)));
    }

  g_autoptr (GError) error = NULL;
  // The first value could be bound by itself and the second could not. Finding 'kept' afterwards
  // shows that a set is applied whole or not at all.
  morvek_sqlite_statement_bind_values (stmt, g_variant_new_parsed ("('first', ['second'])"), &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISMATCH, "parameter 2: cannot bind a value of type 'as'"));
  g_autofree gchar *expanded = morvek_sqlite_statement_get_expanded_sql (stmt);
  EXPECT_STREQ ("SELECT 'kept', 'too'", expanded);
}

TEST_F (ValuesTest, ARunningStatementRefusesASetAndKeepsItsBindingsAndRow)
{
  // The two-row subquery leaves a second row to step to after the refused bind, which shows that
  // the binding still feeds the running query.
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db_, "SELECT ?1 FROM (SELECT 1 UNION ALL SELECT 2)");
  g_autoptr (GError) error = NULL;

  morvek_sqlite_statement_bind_values (stmt, g_variant_new_parsed ("('a text the current row points into',)"), &error);
  ASSERT_EQ (nullptr, error) << Describe (error);
  ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW);

  // SQLite refuses to bind to a statement that has been stepped and not yet reset.
  morvek_sqlite_statement_bind_values (stmt, g_variant_new_parsed ("('other',)"), &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "bad parameter or other API misuse"));
  g_autofree gchar *text = morvek_sqlite_statement_column_text (stmt, 0, NULL);
  EXPECT_STREQ ("a text the current row points into", text);
  ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW);
  // g_autofree releases just the final pointer, so the first string has to be freed before the
  // variable is used again.
  g_clear_pointer (&text, g_free);
  text = morvek_sqlite_statement_column_text (stmt, 0, NULL);
  EXPECT_STREQ ("a text the current row points into", text);
  g_autofree gchar *expanded = morvek_sqlite_statement_get_expanded_sql (stmt);
  EXPECT_STREQ ("SELECT 'a text the current row points into' FROM (SELECT 1 UNION ALL SELECT 2)", expanded);
}

TEST_F (ValuesTest, BindValueTakesEveryScalarGType)
{
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db_, "SELECT ?, ?, ?, ?, ?, ?, ?, ?");
  g_autoptr (GError) error = NULL;
  // g_value_init requires zero-filled memory. It also returns its argument, which lets the lines
  // below nest it inside the setters.
  GValue values[8] = {};
  g_autoptr (GBytes) bytes = g_bytes_new ("\x01\x02", 2);

  g_value_set_boolean (g_value_init (&values[0], G_TYPE_BOOLEAN), TRUE);
  g_value_set_uint (g_value_init (&values[1], G_TYPE_UINT), G_MAXUINT);
  g_value_set_float (g_value_init (&values[2], G_TYPE_FLOAT), 0.5f);
  g_value_set_string (g_value_init (&values[3], G_TYPE_STRING), "it's");
  g_value_set_boxed (g_value_init (&values[4], G_TYPE_BYTES), bytes);
  // An enum binds as its number: SQLITE_CONSTRAINT_UNIQUE is 19 + 8 * 256 = 2067.
  g_value_set_enum (g_value_init (&values[5], MORVEK_SQLITE_TYPE_RESULT_CODE), SQLITE_CONSTRAINT_UNIQUE);
  // A string value that is initialised but never set holds a NULL string, which is expected to
  // bind as NULL.
  g_value_init (&values[6], G_TYPE_STRING);
  g_value_set_variant (g_value_init (&values[7], G_TYPE_VARIANT), g_variant_new_int16 (-5));
  for (int i = 0; i < 8; i++)
    morvek_sqlite_statement_bind_value (stmt, i + 1, &values[i], &error);
  ASSERT_EQ (nullptr, error) << Describe (error);
  g_autofree gchar *expanded = morvek_sqlite_statement_get_expanded_sql (stmt);
  EXPECT_STREQ ("SELECT 1, 4294967295, 0.5, 'it''s', x'0102', 2067, NULL, -5", expanded);

  // A NULL GValue pointer also binds NULL, so parameter 1 changes from 1 to NULL in the final
  // text.
  morvek_sqlite_statement_bind_value (stmt, 1, NULL, &error);
  GValue big = G_VALUE_INIT;
  g_value_set_uint64 (g_value_init (&big, G_TYPE_UINT64), G_MAXUINT64);
  morvek_sqlite_statement_bind_value (stmt, 2, &big, &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISMATCH,
                              "parameter 2: the value 18446744073709551615 of type 'guint64' does not fit a 64-bit signed integer"));
  g_clear_error (&error);
  GValue object = G_VALUE_INIT;
  // This value holds a NULL object and is still refused, unlike the NULL string above: the type
  // decides, not the content.
  g_value_init (&object, G_TYPE_OBJECT);
  morvek_sqlite_statement_bind_value (stmt, 3, &object, &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISMATCH, "parameter 3: cannot bind a value of type 'GObject'"));
  g_clear_error (&error);
  // Parameters count from 1 and the statement has eight, so 9 is the first index past the end.
  morvek_sqlite_statement_bind_value (stmt, 9, &values[0], &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "column index out of range"));
  g_clear_pointer (&expanded, g_free);
  expanded = morvek_sqlite_statement_get_expanded_sql (stmt);
  // The refused binds of parameters 2 and 3 have left their earlier values in place.
  EXPECT_STREQ ("SELECT NULL, 4294967295, 0.5, 'it''s', x'0102', 2067, NULL, -5", expanded);
  for (GValue &value : values)
    g_value_unset (&value);
}

TEST_F (ValuesTest, ColumnValueReadsTheCurrentRow)
{
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db_, "SELECT 1 AS one, 'x' AS ex, NULL AS empty, x'aa' AS b");
  g_autoptr (GError) error = NULL;
  GValue value = G_VALUE_INIT;

  morvek_sqlite_statement_column_value (stmt, 0, &value, &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "no row is current"));
  g_clear_error (&error);
  ASSERT_TRUE (morvek_sqlite_statement_next (stmt, &error));

  morvek_sqlite_statement_column_value (stmt, 0, &value, &error);
  EXPECT_EQ (1, g_value_get_int64 (&value));
  // Each successful read is followed by an unset, so the next one starts from an uninitialised
  // GValue.
  g_value_unset (&value);
  // An SQL NULL has no scalar type of its own here and arrives as a value of variant type.
  morvek_sqlite_statement_column_value (stmt, 2, &value, &error);
  EXPECT_TRUE (G_VALUE_HOLDS_VARIANT (&value));
  g_value_unset (&value);
  morvek_sqlite_statement_column_value (stmt, 3, &value, &error);
  // The bytes are borrowed from the GValue, so the size is read before the unset.
  GBytes *blob = static_cast<GBytes *> (g_value_get_boxed (&value));
  EXPECT_EQ (1u, g_bytes_get_size (blob));
  g_value_unset (&value);
  EXPECT_EQ (nullptr, error);

  morvek_sqlite_statement_column_value (stmt, 4, &value, &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "column 4 is out of range: there are 4 columns"));
  g_clear_error (&error);
  morvek_sqlite_statement_column_value (stmt, -1, &value, &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "column -1 is out of range: there are 4 columns"));
  g_clear_error (&error);

  EXPECT_EQ (1, morvek_sqlite_statement_column_index (stmt, "ex", &error));
  // An unknown name gives -1 without an error. A finalized statement also gives -1, but with an
  // error, as the next test shows.
  EXPECT_EQ (-1, morvek_sqlite_statement_column_index (stmt, "absent", &error));
  EXPECT_EQ (nullptr, error);
}

TEST_F (ValuesTest, NextEndsOnDoneAndOnFailureWithTheError)
{
  // '1' is valid JSON and '{' is not, so the query yields one row and then fails on the second.
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db_, "SELECT json(x) FROM (SELECT '1' AS x UNION ALL SELECT '{')");
  g_autoptr (GError) error = NULL;
  int rows = 0;

  // The loop stops in the same way at the end of the rows and on a failure; the error alone tells
  // them apart.
  while (morvek_sqlite_statement_next (stmt, &error))
    rows++;
  EXPECT_EQ (1, rows);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_ERROR, "malformed JSON"));
  g_clear_error (&error);

  morvek_sqlite_statement_close (stmt);
  EXPECT_FALSE (morvek_sqlite_statement_next (stmt, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "statement is finalized"));
  g_clear_error (&error);
  EXPECT_EQ (-1, morvek_sqlite_statement_column_index (stmt, "x", &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "statement is finalized"));
  g_clear_error (&error);
  morvek_sqlite_statement_bind_values (stmt, NULL, &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "statement is finalized"));
}

TEST_F (ValuesTest, ZeroblobBindsZeroBytesAndRefusesTooBig)
{
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db_, "SELECT length(?1), typeof(?1), hex(?1)");
  g_autoptr (GError) error = NULL;

  morvek_sqlite_statement_bind_zeroblob (stmt, 1, 3, &error);
  ASSERT_TRUE (morvek_sqlite_statement_next (stmt, &error));
  EXPECT_EQ (3, morvek_sqlite_statement_column_int64 (stmt, 0, NULL));
  g_autofree gchar *hex = morvek_sqlite_statement_column_text (stmt, 2, NULL);
  EXPECT_STREQ ("000000", hex);
  // Without the reset the next bind would be refused as misuse, because a row is still current,
  // and the size would go untested.
  morvek_sqlite_statement_reset (stmt, NULL);

  // 2^40 bytes is far above the largest blob SQLite allows. The 64-bit constant keeps the shift
  // from overflowing an int.
  morvek_sqlite_statement_bind_zeroblob (stmt, 1, G_GUINT64_CONSTANT (1) << 40, &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_TOOBIG, "string or blob too big"));
}

} // namespace
