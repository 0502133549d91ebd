/* Tests of morvek_sqlite_statement_step_values(): a step and its row's
 * values in one call. */

#include "test-support.h"

#include <string.h>

namespace {

using StepValuesTest = MemoryDatabaseTest;

/* Frees a row as its documentation says. */
void
FreeValues (GValue *values, guint n_values)
{
  // Each value owns what it holds, such as the string or the GBytes, so it is unset before the
  // array around it goes.
  for (guint i = 0; i < n_values; i++)
    g_value_unset (&values[i]);
  g_free (values);
}

TEST_F (StepValuesTest, GivesEveryValueOfTheRowInItsOwnType)
{
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db_, "SELECT 42, 0.5, 'grüße', x'00ff', NULL");
  g_autoptr (GError) error = NULL;
  // Starts at a number that no query here gives, so the later check shows that the call itself
  // wrote it.
  guint n_values = 99;

  GValue *values = morvek_sqlite_statement_step_values (stmt, &n_values, &error);
  ASSERT_NE (values, nullptr) << Describe (error);
  ASSERT_EQ (n_values, 5u);
  EXPECT_EQ (g_value_get_int64 (&values[0]), 42);
  EXPECT_EQ (g_value_get_double (&values[1]), 0.5);
  EXPECT_STREQ (g_value_get_string (&values[2]), "grüße");
  // The boxed getter lends the GBytes without a new reference, so blob and data are good until
  // FreeValues runs.
  GBytes *blob = static_cast<GBytes *> (g_value_get_boxed (&values[3]));
  gsize size = 0;
  const guint8 *data = static_cast<const guint8 *> (g_bytes_get_data (blob, &size));
  ASSERT_EQ (size, 2u);
  EXPECT_EQ (memcmp (data, "\x00\xff", 2), 0);
  // SQL NULL comes as a GValue of type variant holding no variant, so both its type and its
  // content are checked.
  EXPECT_TRUE (G_VALUE_HOLDS (&values[4], G_TYPE_VARIANT));
  EXPECT_EQ (g_value_get_variant (&values[4]), nullptr);
  FreeValues (values, n_values);

  // The row stays current.
  EXPECT_EQ (morvek_sqlite_statement_column_int64 (stmt, 0, &error), 42);
  EXPECT_EQ (error, nullptr);
}

TEST_F (StepValuesTest, GivesNullWithoutAnErrorAtTheEnd)
{
  // WHERE 0 filters out the one row, so the first step already meets the end.
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db_, "SELECT 1 WHERE 0");
  g_autoptr (GError) error = NULL;
  guint n_values = 99;

  EXPECT_EQ (morvek_sqlite_statement_step_values (stmt, &n_values, &error), nullptr);
  EXPECT_EQ (n_values, 0u);
  EXPECT_EQ (error, nullptr);
}

TEST_F (StepValuesTest, ReportsAFailedStepAsTheStepDoes)
{
  // The argument works out to the smallest 64-bit integer, -2^63. Its absolute value, 2^63, does
  // not fit the type, so abs() fails when the row is computed, after prepare has succeeded.
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db_, "SELECT abs(-9223372036854775807 - 1)");
  g_autoptr (GError) error = NULL;
  guint n_values = 99;

  EXPECT_EQ (morvek_sqlite_statement_step_values (stmt, &n_values, &error), nullptr);
  EXPECT_EQ (n_values, 0u);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_ERROR, "integer overflow"));
}

TEST_F (StepValuesTest, AClosedStatementFailsAsItsStepDoes)
{
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db_, "SELECT 1");
  g_autoptr (MorvekSqliteStatement) other = Prepare (db_, "SELECT 1");
  g_autoptr (GError) expected = NULL;
  g_autoptr (GError) error = NULL;
  guint n_values = 99;

  // Both statements are closed alike. The plain step on other supplies the code and message that
  // stmt must then report, so the test follows the step if its error changes.
  morvek_sqlite_statement_close (stmt);
  morvek_sqlite_statement_close (other);
  morvek_sqlite_statement_step (other, &expected);
  // An ASSERT, because expected is dereferenced below.
  ASSERT_NE (expected, nullptr);
  EXPECT_EQ (morvek_sqlite_statement_step_values (stmt, &n_values, &error), nullptr);
  EXPECT_EQ (n_values, 0u);
  EXPECT_TRUE (IsSqliteError (error, expected->code, expected->message));
}

TEST_F (StepValuesTest, RefusesANullStatementWithACritical)
{
  guint n_values = 99;

  EXPECT_EQ (morvek_sqlite_statement_step_values (NULL, &n_values, NULL), nullptr);
  // Takes the critical out of the log; left there, it would fail the test in TearDown.
  ExpectCritical ("morvek_sqlite_statement_step_values: assertion 'self != NULL' failed");
  EXPECT_EQ (n_values, 0u);
}

} // namespace
