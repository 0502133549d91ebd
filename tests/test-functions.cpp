/* SQL functions, aggregates, window functions and collations from
 * callbacks, the native set, and the carrying of calls between threads. */

#include "test-async.h"

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Registers callbacks on a connection as SQL functions, aggregates, window functions and
// collations, then drives them through SQL text and compares values, error codes and messages. The
// first tests run on an in-memory database and one thread; they cover the conversion of values and
// how often user data is freed. The later ones open a database file and run queries on a worker,
// where a function registered without kAnyThread has its call carried to the thread that
// registered it. That thread has to run its main context to answer, and several tests withhold
// this on purpose to check that a wait which could not end is broken with an error. Counters and
// records passed as user data live in the test or its fixture, so the function must be gone before
// they are.
constexpr MorvekSqliteFunctionFlags kAnyThread = MORVEK_SQLITE_FUNCTION_FLAGS_ANY_THREAD;

// The result arrives without a type and the callback gives it one with g_value_init. Copying the
// argument's own type means that a change seen in SQL comes from the conversion on the way in or
// out, not from here.
void
Echo (const GValue *args, guint n_args, GValue *result, gpointer, GError **)
{
  ASSERT_EQ (n_args, 1u);
  g_value_init (result, G_VALUE_TYPE (&args[0]));
  g_value_copy (&args[0], result);
}

// The data is a counter, usually a local of the test. The function or collation has to be removed,
// or the connection closed, before that test returns, or the increment would land in a dead stack
// slot.
void
CountDestroy (gpointer data)
{
  (*static_cast<int *> (data))++;
}

/* The one error a query fails with; the test fails when it succeeds. */
GError *
QueryError (MorvekSqliteDatabase *db, const char *sql)
{
  GError *error = nullptr;
  g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_database_query (db, sql, nullptr, &error);
  EXPECT_EQ (batch, nullptr) << sql;
  // The caller owns the error and has to free it. If the query succeeds, the failure is already
  // recorded and the result is null.
  return error;
}

using FunctionsTest = MemoryDatabaseTest;

TEST_F (FunctionsTest, ValuesGoInAndComeOutInTheirOwnTypes)
{
  ASSERT_TRUE (morvek_sqlite_database_create_function (db_, "echo", 1, kAnyThread, Echo, nullptr, nullptr, nullptr));

  // Each value is one that a careless conversion would change: 9007199254740993 is 2^53 + 1 and
  // would become ...992 if it passed through a double, x'00ff' would end at its zero byte if taken
  // for a C string, and the empty blob must stay distinct from NULL.
  const struct {
    const char *sql;
    const char *expected;
  } cases[] = {
    { "SELECT typeof (echo (9007199254740993)) || ' ' || echo (9007199254740993)", "integer 9007199254740993" },
    { "SELECT typeof (echo (-1.5)) || ' ' || echo (-1.5)", "real -1.5" },
    { "SELECT typeof (echo ('zürich')) || ' ' || echo ('zürich')", "text zürich" },
    { "SELECT typeof (echo (x'00ff')) || ' ' || hex (echo (x'00ff'))", "blob 00FF" },
    { "SELECT typeof (echo (NULL))", "null" },
    { "SELECT typeof (echo (x''))", "blob" },
  };
  for (const auto &c : cases)
    EXPECT_EQ (QueryText (db_, c.sql), c.expected) << c.sql;
}

/* A result set by the case the function is given. */
struct ResultCase {
  // Serves both as the SQL name of the function and as the prefix expected on its error messages.
  const char *name;
  void (*set) (GValue *result);
  const char *expected; /* typeof and value, or the error's message */
  gint code;            /* 0 for success */
};

void
SetResult (const GValue *, guint, GValue *result, gpointer data, GError **)
{
  // One callback serves all the cases: the pointer registered with the function selects the
  // setter. An "unset" setter leaves the result without a type, which has to come out as SQL NULL.
  static_cast<const ResultCase *> (data)->set (result);
}

TEST_F (FunctionsTest, ResultsOfEveryTypeOrAClearRefusal)
{
  // Static, because the address of each entry is registered as user data and the functions stay on
  // the connection after the loop.
  static const ResultCase cases[] = {
    { "boolean", [] (GValue *v) { g_value_set_boolean (g_value_init (v, G_TYPE_BOOLEAN), TRUE); }, "integer 1", 0 },
    { "uint", [] (GValue *v) { g_value_set_uint (g_value_init (v, G_TYPE_UINT), G_MAXUINT); }, "integer 4294967295",
      0 },
    { "float", [] (GValue *v) { g_value_set_float (g_value_init (v, G_TYPE_FLOAT), 0.5f); }, "real 0.5", 0 },
    { "enum",
      [] (GValue *v) {
        // An enum is returned as its number, so it shows up in SQL as an integer and not as a
        // name.
        g_value_set_enum (g_value_init (v, MORVEK_SQLITE_TYPE_COLUMN_TYPE), MORVEK_SQLITE_COLUMN_TYPE_BLOB);
      },
      "integer 3", 0 },
    { "unset", [] (GValue *) {}, "NULL", 0 },
    { "nullstring", [] (GValue *v) { g_value_init (v, G_TYPE_STRING); }, "NULL", 0 },
    { "variant", [] (GValue *v) { g_value_set_variant (g_value_init (v, G_TYPE_VARIANT), g_variant_new_int16 (-7)); },
      "integer -7", 0 },
    { "bytearray",
      [] (GValue *v) {
        // g_value_take_boxed hands the only reference to the value, so the array is freed with the
        // value and must not be unreferenced here.
        GByteArray *array = g_byte_array_new ();
        g_byte_array_append (array, (const guint8 *) "ab", 2);
        g_value_take_boxed (g_value_init (v, G_TYPE_BYTE_ARRAY), array);
      },
      "blob ab", 0 },
    { "huge", [] (GValue *v) { g_value_set_uint64 (g_value_init (v, G_TYPE_UINT64), G_MAXUINT64); },
      "huge: the value 18446744073709551615 of type 'guint64' does not fit a 64-bit signed integer", SQLITE_MISMATCH },
    { "tbl",
      [] (GValue *v) { g_value_take_boxed (g_value_init (v, G_TYPE_HASH_TABLE), g_hash_table_new (NULL, NULL)); },
      "tbl: cannot return a value of type 'GHashTable'", SQLITE_MISMATCH },
    { "strv",
      [] (GValue *v) {
        // The -1 tells GLib to count up to the closing NULL, and the value takes over the floating
        // variant. A string array has no SQL counterpart and is refused, while the int16 variant
        // above is unpacked to -7.
        const gchar *const items[] = { "a", NULL };
        g_value_set_variant (g_value_init (v, G_TYPE_VARIANT), g_variant_new_strv (items, -1));
      },
      "strv: cannot return a value of type 'GVariant of type 'as''", SQLITE_MISMATCH },
    { "object",
      [] (GValue *v) { g_value_take_object (g_value_init (v, G_TYPE_OBJECT), g_object_new (G_TYPE_OBJECT, NULL)); },
      "object: cannot return a value of type 'GObject'", SQLITE_MISMATCH },
  };

  for (const auto &c : cases)
    {
      ASSERT_TRUE (morvek_sqlite_database_create_function (db_, c.name, 0, kAnyThread, SetResult, (gpointer) &c,
                                                           nullptr, nullptr));
      // Joining anything with NULL gives NULL in SQL, so for a null result the whole expression is
      // NULL, and the expected text is "NULL" without a type in front. The function runs twice per
      // row, so a setter has to be repeatable.
      g_autofree gchar *sql = g_strdup_printf ("SELECT typeof (%s ()) || ' ' || CAST (%s () AS TEXT)", c.name, c.name);
      if (c.code == 0)
        {
          EXPECT_EQ (QueryText (db_, sql), c.expected) << c.name;
          continue;
        }
      // These cases must fail the statement instead of returning something near: G_MAXUINT64
      // squeezed into a signed 64-bit integer would read as -1.
      g_autoptr (GError) error = QueryError (db_, sql);
      EXPECT_TRUE (IsSqliteError (error, c.code, c.expected)) << c.name;
    }
}

void
Fail (const GValue *, guint, GValue *, gpointer data, GError **error)
{
  // g_propagate_error takes ownership of what it is given. The copy leaves the registered error
  // with the test, so the function can fail more than once with it.
  g_propagate_error (error, g_error_copy (static_cast<const GError *> (data)));
}

TEST_F (FunctionsTest, ACallbackErrorFailsTheStatementWithItsOwnMessage)
{
  // The two errors differ in domain. One made by the library keeps its code and bare message; one
  // from another domain has no SQLite code, so it becomes SQLITE_ERROR with the function's name in
  // front of the message.
  g_autoptr (GError) own = morvek_sqlite_sqlite_error (SQLITE_CONSTRAINT, "the price must be positive");
  g_autoptr (GError) foreign = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such rate");
  ASSERT_TRUE (morvek_sqlite_database_create_function (db_, "own", 0, kAnyThread, Fail, own, nullptr, nullptr));
  ASSERT_TRUE (morvek_sqlite_database_create_function (db_, "remote", 0, kAnyThread, Fail, foreign, nullptr, nullptr));

  g_autoptr (GError) first = QueryError (db_, "SELECT own ()");
  EXPECT_TRUE (IsSqliteError (first, SQLITE_CONSTRAINT, "the price must be positive"));
  g_autoptr (GError) second = QueryError (db_, "SELECT remote ()");
  EXPECT_TRUE (IsSqliteError (second, SQLITE_ERROR, "remote: no such rate"));
}

TEST_F (FunctionsTest, ABadNameOrArgumentCountFailsWithSqlitesCode)
{
  // One byte longer than the longest function name SQLite accepts, which is 255 bytes.
  std::string long_name (256, 'f');
  const struct {
    const char *name;
    // -1 is SQLite's way of saying any number of arguments, so -2 is the first value below the
    // valid range; 128 is expected to lie above it.
    gint n_args;
  } cases[] = { { long_name.c_str (), 1 }, { "f", 128 }, { "f", -2 } };

  for (const auto &c : cases)
    {
      // Starts at zero for each case, so that the check for exactly 1 catches both a leak and a
      // double free. The data belongs to the call from the moment it is passed, even when the call
      // fails.
      int destroyed = 0;
      GError *error = nullptr;
      EXPECT_FALSE (morvek_sqlite_database_create_function (db_, c.name, c.n_args, kAnyThread, Echo, &destroyed,
                                                            CountDestroy, &error));
      EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "bad parameter or other API misuse")) << c.n_args;
      EXPECT_EQ (destroyed, 1) << "the data of a refused function is freed once";
      g_clear_error (&error);
    }
}

TEST_F (FunctionsTest, AFunctionWithSqlitesOwnSignature)
{
  // One counter is shared by both registrations below: the refused one brings it to 1 while the
  // first halve () is still installed, and removing that one brings it to 2.
  int destroyed = 0;
  // A lambda without captures converts to the plain function pointer SQLite wants; anything it
  // needed from outside would have to come through the user data.
  auto halve = [] (sqlite3_context *context, int, sqlite3_value **argv) {
    sqlite3_result_double (context, sqlite3_value_double (argv[0]) / 2);
  };
  ASSERT_TRUE (morvek_sqlite_database_create_sqlite_function (
    db_, "halve", 1, MORVEK_SQLITE_FUNCTION_FLAGS_DETERMINISTIC, halve, &destroyed, CountDestroy, nullptr));
  EXPECT_EQ (QueryText (db_, "SELECT halve (5)"), "2.5");

  GError *error = nullptr;
  // Reuses the name with a count of 300. The refusal must free only the data passed here, and the
  // one-argument halve () stays registered for the removal below.
  EXPECT_FALSE (morvek_sqlite_database_create_sqlite_function (db_, "halve", 300, MORVEK_SQLITE_FUNCTION_FLAGS_NONE,
                                                               halve, &destroyed, CountDestroy, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "bad parameter or other API misuse"));
  g_clear_error (&error);
  EXPECT_EQ (destroyed, 1);
  ASSERT_TRUE (morvek_sqlite_database_remove_function (db_, "halve", 1, nullptr));
  EXPECT_EQ (destroyed, 2);
}

/* A count kept in SQLite's aggregate context. */
gint64 *
RawCount (sqlite3_context *context)
{
  // SQLite zeroes this memory when a group first asks for it, returns the same block for the rest
  // of the group and frees it afterwards. The count thus needs no setup, and a group without rows
  // reads 0.
  return static_cast<gint64 *> (sqlite3_aggregate_context (context, sizeof (gint64)));
}

TEST_F (FunctionsTest, AnAggregateWithSqlitesOwnSignature)
{
  int destroyed = 0;
  auto step = [] (sqlite3_context *context, int, sqlite3_value **) { ++*RawCount (context); };
  auto inverse = [] (sqlite3_context *context, int, sqlite3_value **) { --*RawCount (context); };
  // Only reads the count, so it can stand in both places that ask for a result: at the end of a
  // group and for a row inside a moving window.
  auto value = [] (sqlite3_context *context) { sqlite3_result_int64 (context, *RawCount (context)); };
  ASSERT_TRUE (morvek_sqlite_database_create_sqlite_aggregate (
    db_, "rows", 1, MORVEK_SQLITE_FUNCTION_FLAGS_NONE, step, value, value, inverse, &destroyed, CountDestroy, nullptr));
  Exec (db_, "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)");
  EXPECT_EQ (QueryInt64 (db_, "SELECT rows (x) FROM t"), 3);
  // The frame holds the current row and the one before it. The counts are 1, then 2, then 3 steps
  // less 1 inverse, which is 2 again; without the inverse call the last would be 3.
  EXPECT_EQ (
    QueryText (db_, "SELECT group_concat (n) FROM (SELECT rows (x) OVER (ORDER BY x ROWS 1 PRECEDING) n FROM t)"),
    "1,2,2");

  GError *error = nullptr;
  // A value callback without an inverse is refused, since SQLite takes either both or neither. The
  // refusal frees its data at once, and the data of rows () follows on close.
  EXPECT_FALSE (morvek_sqlite_database_create_sqlite_aggregate (
    db_, "half", 1, MORVEK_SQLITE_FUNCTION_FLAGS_NONE, step, value, value, nullptr, &destroyed, CountDestroy, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "bad parameter or other API misuse"));
  g_clear_error (&error);
  EXPECT_EQ (destroyed, 1);
  // Closes inside the test because the counter is a local: the last destroy has to happen while it
  // still exists.
  morvek_sqlite_database_close (db_);
  EXPECT_EQ (destroyed, 2);
}

TEST_F (FunctionsTest, TheDataIsFreedOnceWhenReplacedRemovedOrClosed)
{
  // One counter for each way out: the first is replaced, the second removed, the third still
  // registered when the connection closes.
  int first = 0, second = 0, third = 0;
  ASSERT_TRUE (morvek_sqlite_database_create_function (db_, "f", 1, kAnyThread, Echo, &first, CountDestroy, nullptr));
  // The same name and argument count replaces the earlier function, and its data must be freed
  // during this call.
  ASSERT_TRUE (morvek_sqlite_database_create_function (db_, "f", 1, kAnyThread, Echo, &second, CountDestroy, nullptr));
  EXPECT_EQ (first, 1);
  ASSERT_TRUE (morvek_sqlite_database_remove_function (db_, "f", 1, nullptr));
  EXPECT_EQ (second, 1);
  g_autoptr (GError) gone = QueryError (db_, "SELECT f (1)");
  EXPECT_TRUE (IsSqliteError (gone, SQLITE_ERROR, "no such function: f"));

  ASSERT_TRUE (morvek_sqlite_database_create_collation (
    db_, "c", kAnyThread, [] (const gchar *a, const gchar *b, gpointer) { return strcmp (a, b); }, &third, CountDestroy,
    nullptr));
  morvek_sqlite_database_close (db_);
  EXPECT_EQ (third, 1);
  // Looks at the second counter again, to show that closing does not free what the removal already
  // freed.
  EXPECT_EQ (second, 1);
}

TEST_F (FunctionsTest, RemovingAFunctionWhileAStatementUsesItIsRefused)
{
  int destroyed = 0;
  ASSERT_TRUE (
    morvek_sqlite_database_create_function (db_, "echo", 1, kAnyThread, Echo, &destroyed, CountDestroy, nullptr));
  // The query yields three rows, so that after one step the statement is still in the middle of
  // its run and counts as active.
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (
    db_, "WITH RECURSIVE c(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM c LIMIT 3) SELECT echo (value) FROM c");
  ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW);

  GError *error = nullptr;
  EXPECT_FALSE (morvek_sqlite_database_remove_function (db_, "echo", 1, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_BUSY, "unable to delete/modify user-function due to active statements"));
  g_clear_error (&error);
  // A refused removal must change nothing: the data is still alive, and the next step calls echo
  // () again and gets 2.
  EXPECT_EQ (destroyed, 0);
  ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW);
  EXPECT_EQ (morvek_sqlite_statement_column_int64 (stmt, 0, nullptr), 2);

  // The reset ends the run without finalising the statement, which is enough for SQLite to let the
  // function go.
  morvek_sqlite_statement_reset (stmt, nullptr);
  EXPECT_TRUE (morvek_sqlite_database_remove_function (db_, "echo", 1, nullptr));
  EXPECT_EQ (destroyed, 1);
  // The returned result is ROW even though the step failed, so the error is the only thing here
  // that tells the two apart. Removing the function makes SQLite compile the statement anew at
  // this step, and the name is no longer found.
  EXPECT_EQ (morvek_sqlite_statement_step (stmt, &error), MORVEK_SQLITE_STEP_RESULT_ROW);
  EXPECT_NE (error, nullptr) << "a statement of a removed function does not run";
  g_clear_error (&error);
}

/* A sum that keeps its groups in a table, to show that each ends. */
struct Sums {
  // Keys and sums are separate heap blocks owned by the table, so removing an entry frees both.
  // The int64 hash and comparison work on the 64 bits as they are, which also suits unsigned group
  // numbers.
  GHashTable *groups = g_hash_table_new_full (g_int64_hash, g_int64_equal, g_free, g_free);
  ~Sums () { g_hash_table_unref (groups); }

  // Finds the sum of a group or starts it at 0. A group can therefore be asked for its value
  // without a single step, as happens when no row matches.
  gint64 *Of (guint64 group)
  {
    auto *sum = static_cast<gint64 *> (g_hash_table_lookup (groups, &group));
    if (sum == nullptr)
      {
        sum = g_new0 (gint64, 1);
        // The key has to be copied, since group is a parameter whose address is no longer valid
        // after the return.
        g_hash_table_insert (groups, g_memdup2 (&group, sizeof group), sum);
      }
    return sum;
  }
};

void
SumStep (guint64 group, gboolean inverse, const GValue *args, guint n_args, gpointer data, GError **)
{
  ASSERT_EQ (n_args, 1u);
  // Takes the argument as an integer without looking at its type, so the tables used with it may
  // hold integers only.
  gint64 value = g_value_get_int64 (&args[0]);
  *static_cast<Sums *> (data)->Of (group) += inverse ? -value : value;
}

void
SumValue (guint64 group, gboolean final, GValue *result, gpointer data, GError **)
{
  auto *sums = static_cast<Sums *> (data);
  // Must come before the removal below, which frees the sum being read.
  g_value_set_int64 (g_value_init (result, G_TYPE_INT64), *sums->Of (group));
  // A window function is asked for its value at each row while the group goes on, so the entry may
  // only be dropped on the final call. A later step would otherwise start again from 0.
  if (final)
    g_hash_table_remove (sums->groups, &group);
}

TEST_F (FunctionsTest, AggregatesAndWindowFunctions)
{
  // Both functions keep their groups in this one table. That works because none of the queries
  // below uses total () and moving () together, so their group numbers cannot meet.
  Sums sums;
  // The step and the value callback each have a data pointer and a destroy of their own. Here both
  // point at the same Sums, which the test owns, so no destroy is given.
  ASSERT_TRUE (morvek_sqlite_database_create_aggregate (db_, "total", 1, kAnyThread, SumStep, &sums, nullptr, SumValue,
                                                        &sums, nullptr, nullptr));
  ASSERT_TRUE (morvek_sqlite_database_create_window_function (db_, "moving", 1, kAnyThread, SumStep, &sums, nullptr,
                                                              SumValue, &sums, nullptr, nullptr));
  Exec (db_, "CREATE TABLE t (g, x); INSERT INTO t VALUES (1, 1), (1, 2), (2, 10), (2, 20), (2, 30)");

  EXPECT_EQ (QueryText (db_, "SELECT group_concat (s) FROM (SELECT total (x) s FROM t GROUP BY g ORDER BY g)"), "3,60");
  // An aggregate without GROUP BY returns one row even when no input row matches. SumValue is then
  // called for a group that had no step and reports the 0 that Of () creates.
  EXPECT_EQ (QueryInt64 (db_, "SELECT total (x) FROM t WHERE 0"), 0);
  // With x in the order 1, 2, 10, 20, 30, each sum adds the new row and takes off the one that
  // leaves: 1, 1+2=3, 3+10-1=12, 12+20-2=30, 30+30-10=50.
  EXPECT_EQ (QueryText (db_, "SELECT group_concat (s) FROM (SELECT moving (x) OVER (ORDER BY g, x ROWS 1 PRECEDING) s "
                             "FROM t)"),
             "1,3,12,30,50");
  // total () was registered without support for inverse steps, so the statement is refused before
  // it starts and leaves no group behind for the check below.
  g_autoptr (GError) error = QueryError (db_, "SELECT total (x) OVER (ORDER BY x ROWS 1 PRECEDING) FROM t");
  EXPECT_TRUE (IsSqliteError (error, SQLITE_ERROR, "total() may not be used as a window function"));
  EXPECT_EQ (g_hash_table_size (sums.groups), 0u) << "every group ended";
}

TEST_F (FunctionsTest, CollationsOrderAndAnInconsistentOneCannotCrash)
{
  ASSERT_TRUE (morvek_sqlite_database_create_collation (
    db_, "reverse", kAnyThread, [] (const gchar *a, const gchar *b, gpointer) { return -strcmp (a, b); }, nullptr,
    nullptr, nullptr));
  // The last value is not valid UTF-8. Its byte 0xff compares above the letters, so under the
  // reversed order it comes first, and hex () shows that the stored bytes were left alone.
  Exec (db_, "CREATE TABLE n (s); INSERT INTO n VALUES ('b'), ('a'), ('c'), (CAST (x'ff41' AS TEXT))");
  EXPECT_EQ (QueryText (db_, "SELECT group_concat (hex (s), ',') FROM (SELECT s FROM n ORDER BY s COLLATE reverse)"),
             "FF41,63,62,61");

  /* A coin toss: no order at all. */
  ASSERT_TRUE (morvek_sqlite_database_create_collation (
    db_, "toss", kAnyThread, [] (const gchar *, const gchar *, gpointer) { return g_random_int_range (-1, 2); },
    nullptr, nullptr, nullptr));
  // Building the index sorts the 20000 rows with the random comparison too, so both the sorter and
  // the index are put through it. The callback returns -1, 0 or 1, as the upper end of the range
  // is excluded.
  Exec (db_, "CREATE TABLE r (s); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c LIMIT 20000) "
             "INSERT INTO r SELECT hex (randomblob (4)) FROM c; CREATE INDEX r_toss ON r (s COLLATE toss)");
  // The order means nothing here, but each row must still come out once.
  EXPECT_EQ (QueryInt64 (db_, "SELECT count (*) FROM (SELECT s FROM r ORDER BY s COLLATE toss)"), 20000);
  // With random equality the number of distinct values can be anything, so the check asks only
  // that the query runs to its end.
  EXPECT_EQ (QueryInt64 (db_, "SELECT count (DISTINCT s COLLATE toss) >= 0 FROM r"), 1);

  // Registering a null callback removes the collation, after which the name is unknown to new
  // statements.
  ASSERT_TRUE (
    morvek_sqlite_database_create_collation (db_, "reverse", kAnyThread, nullptr, nullptr, nullptr, nullptr));
  g_autoptr (GError) error = QueryError (db_, "SELECT s FROM n ORDER BY s COLLATE reverse");
  EXPECT_TRUE (IsSqliteError (error, SQLITE_ERROR_MISSING_COLLSEQ, "no such collation sequence: reverse"));
}

/* ------------------------------------------------------------ native set */

gint64
FirstInt64 (MorvekSqliteRowBatch *batch)
{
  guint n_rows = 0;
  const gint64 *values = morvek_sqlite_row_batch_get_int64_column (batch, 0, &n_rows, nullptr);
  // Without rows the failure is recorded and -1 returned, so the array is not read past its end.
  EXPECT_GE (n_rows, 1u);
  return n_rows > 0 ? values[0] : -1;
}

std::string
Sorted (MorvekSqliteDatabase *db, const std::vector<const char *> &names, const char *collation)
{
  // Starts from an empty table each time, but leaves the last list in place; the native collation
  // test goes on to index and query it.
  morvek_sqlite_database_exec (db, "DROP TABLE IF EXISTS s; CREATE TABLE s (name)", nullptr);
  for (const char *name : names)
    {
      g_autoptr (GVariant) params = g_variant_ref_sink (g_variant_new ("(s)", name));
      GError *error = nullptr;
      morvek_sqlite_database_execute (db, "INSERT INTO s VALUES (?)", params, &error);
      EXPECT_EQ (error, nullptr) << Describe (error);
      g_clear_error (&error);
    }
  // A collation name is part of the SQL grammar and cannot be bound as a parameter, so it is
  // formatted into the text. The sort happens in the subquery, and group_concat joins the names in
  // the order they reach it.
  g_autofree gchar *sql =
    g_strdup_printf ("SELECT group_concat (name, ' ') FROM (SELECT name FROM s ORDER BY name COLLATE %s)", collation);
  return QueryText (db, sql);
}

TEST_F (FunctionsTest, TheNativeCollations)
{
  ASSERT_TRUE (morvek_sqlite_database_add_native_functions (db_, nullptr));

  // Runs of digits compare by value, so file2 comes before file10 and b9z before b10c. Names of
  // equal value still get a fixed order: File1 before file1, and file2 before file02.
  EXPECT_EQ (Sorted (db_, { "file10", "file2", "File1", "file02", "file1", "a", "file", "file1b", "b10c", "b9z" },
                     "natural_order"),
             "a b9z b10c file File1 file1 file1b file2 file02 file10");
  // The long number does not fit a 64-bit signed integer, so a comparison that converted digits to
  // one would overflow. The collation's name is also given in capitals, since SQLite ignores case
  // in it.
  EXPECT_EQ (Sorted (db_, { "x100", "x99999999999999999999", "x0", "x" }, "NATURAL_ORDER"),
             "x x0 x100 x99999999999999999999");
  // b and B are equal once folded, and the expected order is the one they were inserted in. Ä
  // follows B because this collation folds case but knows nothing of a language's alphabet.
  EXPECT_EQ (Sorted (db_, { "b", "Ä", "a", "B" }, "casefold"), "a b B Ä");
  // Folding turns ß into ss, so strings of different length can be equal. The COLLATE after the
  // right operand governs the whole comparison.
  EXPECT_EQ (QueryInt64 (db_, "SELECT 'STRASSE' = 'straße' COLLATE casefold"), 1);
  EXPECT_EQ (QueryInt64 (db_, "SELECT 'Über' = 'üBER' COLLATE casefold"), 1);
  // Uses plain letters only, since the place of others depends on the locale the test runs in.
  EXPECT_EQ (Sorted (db_, { "b", "a", "c" }, "locale"), "a b c");

  // The table still holds a, b and c from the last call of Sorted (). This shows that a native
  // collation can also be used to build an index.
  Exec (db_, "CREATE INDEX s_natural ON s (name COLLATE natural_order)");
  EXPECT_EQ (QueryText (db_, "SELECT name FROM s ORDER BY name COLLATE natural_order LIMIT 1"), "a");

  // The array ends with a null pointer, and its order is part of what is checked.
  const gchar *const *names = morvek_sqlite_native_collation_names ();
  ASSERT_NE (names, nullptr);
  EXPECT_STREQ (names[0], "LOCALE");
  EXPECT_STREQ (names[1], "CASEFOLD");
  EXPECT_STREQ (names[2], "NATURAL_ORDER");
  EXPECT_EQ (names[3], nullptr);
}

TEST_F (FunctionsTest, Regexp)
{
  ASSERT_TRUE (morvek_sqlite_database_add_native_functions (db_, nullptr));

  EXPECT_EQ (QueryInt64 (db_, "SELECT 'report-2024.pdf' REGEXP '^report-\\d{4}\\.pdf$'"), 1);
  // The dot has to match ü, which is two bytes in UTF-8, so the pattern works on characters and
  // not on bytes.
  EXPECT_EQ (QueryInt64 (db_, "SELECT 'zürich' REGEXP '^z.rich$'"), 1);
  EXPECT_EQ (QueryInt64 (db_, "SELECT 'abc' REGEXP 'x'"), 0);
  // quote () turns SQL NULL into the text NULL, which tells a null result apart from a match
  // result of 0.
  EXPECT_EQ (QueryText (db_, "SELECT quote (NULL REGEXP 'x')"), "NULL");
  // The pattern is not anchored and may match inside the string: of a1, a22 and a333 the last two
  // contain an a followed by two digits, hence 2.
  EXPECT_EQ (QueryInt64 (db_, "SELECT count (*) FROM (SELECT 'a' || value AS s FROM json_each ('[1,22,333]')) "
                              "WHERE s REGEXP 'a\\d\\d'"),
             2);
  /* A pattern that changes from row to row. */
  EXPECT_EQ (QueryInt64 (db_, "SELECT sum ('aaa' REGEXP p) FROM (SELECT '^a{' || value || '}$' AS p FROM "
                              "json_each ('[1,2,3,4]'))"),
             1);

  g_autoptr (GError) error = QueryError (db_, "SELECT 'a' REGEXP '('");
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->code, SQLITE_ERROR);
  // Only the prefix is compared, as the rest of the message is worded by the regular expression
  // engine.
  EXPECT_TRUE (g_str_has_prefix (error->message, "REGEXP: ")) << error->message;
}

/* --------------------------------------------------------------- threads */

struct ThreadRecord {
  // Stays null until the function runs, so a test can tell "ran on another thread" from "did not
  // run at all".
  GThread *ran_on = nullptr;
  int calls = 0;
  MorvekSqliteDatabase *db = nullptr;
  GError *nested_error = nullptr;
  gint64 nested_value = 0;
  int destroyed = 0;
};

void
DestroyRecord (gpointer data)
{
  static_cast<ThreadRecord *> (data)->destroyed++;
}

// Doubles its argument and notes where it ran. The fields have no lock: the tests read them after
// the query that could write them has ended, and a new use on another thread would have to keep to
// that order.
void
RecordThread (const GValue *args, guint, GValue *result, gpointer data, GError **)
{
  auto *record = static_cast<ThreadRecord *> (data);
  record->ran_on = g_thread_self ();
  record->calls++;
  g_value_set_int64 (g_value_init (result, G_TYPE_INT64), 2 * g_value_get_int64 (&args[0]));
}

/* Makes a synchronous call on the same connection from inside the call:
 * the thread the function belongs to is then blocked on the connection. */
void
QueryInside (const GValue *args, guint n_args, GValue *result, gpointer data, GError **error)
{
  auto *record = static_cast<ThreadRecord *> (data);
  // Sets the result before the nested query, so the call has a valid answer however long the query
  // below has to wait.
  RecordThread (args, n_args, result, data, error);
  record->nested_value = QueryInt64 (record->db, "SELECT 40 + 2");
}

class FunctionThreadsTest : public AsyncTest {
protected:
  void SetUp () override
  {
    AsyncTest::SetUp ();
    db_ = OpenAsync (dir_.Path ("threads.db"));
    ASSERT_NE (db_, nullptr);
    // A borrowed pointer for QueryInside; the fixture holds the reference and drops it in
    // TearDown.
    record_.db = db_;
  }
  void TearDown () override
  {
    // Null when SetUp failed to open the file, as TearDown runs all the same. Closing comes before
    // the reference is dropped and before the context is drained, so that calls posted by the
    // close can still find the record.
    if (db_ != nullptr)
      morvek_sqlite_database_close (db_);
    g_clear_object (&db_);
    /* Whatever the close posted to this context runs inside the test. */
    Drain ();
    g_clear_error (&record_.nested_error);
    AsyncTest::TearDown ();
  }

  /* query_async of @sql: its batch, or nullptr with *@error set. */
  MorvekSqliteRowBatch *QueryAsync (const char *sql, GError **error)
  {
    // Lives on the stack, which works because the function stays here until Store has filled it.
    // Waiting also runs this thread's main context, and that is what lets a function bound to this
    // thread answer the worker.
    Outcome done;
    morvek_sqlite_database_query_async (db_, sql, nullptr, nullptr, Store, &done);
    if (!RunUntilCalled (done))
      return nullptr;
    return morvek_sqlite_database_query_finish (db_, done.result, error);
  }

  TempDir dir_;
  MorvekSqliteDatabase *db_ = nullptr;
  ThreadRecord record_;
};

TEST_F (FunctionThreadsTest, ABoundFunctionRunsOnItsOwnThreadForAnAsyncQuery)
{
  // Without the any-thread flag the function belongs to the thread that registers it, here the
  // test's main thread.
  ASSERT_TRUE (morvek_sqlite_database_create_function (db_, "twice", 1, MORVEK_SQLITE_FUNCTION_FLAGS_DETERMINISTIC,
                                                       RecordThread, &record_, nullptr, nullptr));
  GError *error = nullptr;
  g_autoptr (MorvekSqliteRowBatch) batch =
    QueryAsync ("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c LIMIT 100) "
                "SELECT sum (twice (i)) FROM c",
                &error);
  ASSERT_NE (batch, nullptr) << Describe (error);
  // The sum of 2 * i for i from 1 to 100 is 2 * 5050 = 10100. Each of the 100 rows needs its own
  // trip from the worker to this thread.
  EXPECT_EQ (FirstInt64 (batch), 10100);
  EXPECT_EQ (record_.calls, 100);
  EXPECT_EQ (record_.ran_on, g_thread_self ());
}

TEST_F (FunctionThreadsTest, AnAnyThreadFunctionRunsOnTheWorker)
{
  ASSERT_TRUE (
    morvek_sqlite_database_create_function (db_, "twice", 1, kAnyThread, RecordThread, &record_, nullptr, nullptr));
  GError *error = nullptr;
  g_autoptr (MorvekSqliteRowBatch) batch = QueryAsync ("SELECT twice (21)", &error);
  ASSERT_NE (batch, nullptr) << Describe (error);
  EXPECT_EQ (FirstInt64 (batch), 42);
  EXPECT_NE (record_.ran_on, nullptr);
  // The flag lets the worker call the function directly, without going through this thread's main
  // context.
  EXPECT_NE (record_.ran_on, g_thread_self ());
}

TEST_F (FunctionThreadsTest, ACallWhoseThreadIsBlockedOnTheConnectionFailsAtOnce)
{
  ASSERT_TRUE (morvek_sqlite_database_create_function (db_, "twice", 1, MORVEK_SQLITE_FUNCTION_FLAGS_NONE, QueryInside,
                                                       &record_, nullptr, nullptr));
  GError *error = nullptr;
  // The worker holds the connection and waits for twice () on this thread, while twice () asks for
  // the same connection. The worker's call is failed to break the circle, its statement ends and
  // lets go of the connection, and the nested query then gets its 42.
  g_autoptr (MorvekSqliteRowBatch) batch = QueryAsync ("SELECT twice (21)", &error);
  EXPECT_EQ (batch, nullptr);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE,
                              "twice: the function belongs to a thread that is itself waiting for this connection, so "
                              "it cannot be called from another thread now (call it from its own thread, or wait for "
                              "the connection asynchronously)"));
  g_clear_error (&error);
  EXPECT_EQ (record_.calls, 1);
  EXPECT_EQ (record_.nested_value, 42) << "the blocked call went on once the statement failed";

  /* The same function, called where it belongs, works. */
  record_.calls = 0;
  // Called from its own thread, the function needs no carrying, and its nested query runs on a
  // connection this thread already holds. Nobody waits for anybody, so the result is 2 * 4.
  EXPECT_EQ (QueryInt64 (db_, "SELECT twice (4)"), 8);
  EXPECT_EQ (record_.calls, 1);
}

/* Marks, from the worker, that the statement is under way: the worker
 * holds the connection from then on until the statement ends. */
void
Reached (const GValue *, guint, GValue *result, gpointer data, GError **)
{
  // Atomic because the worker writes the flag while the test thread polls it.
  g_atomic_int_set (static_cast<gint *> (data), 1);
  g_value_set_int64 (g_value_init (result, G_TYPE_INT64), 1);
}

void
WaitUntilReached (gint *reached)
{
  // Sleeps between looks instead of running the main context. Running it would answer the pending
  // call of twice () and undo the situation the tests set up.
  while (!g_atomic_int_get (reached))
    g_usleep (1000);
}

TEST_F (FunctionThreadsTest, ASynchronousCallWhileTheWorkerNeedsTheFunctionEndsTheWait)
{
  gint reached = 0;
  ASSERT_TRUE (
    morvek_sqlite_database_create_function (db_, "reached", 0, kAnyThread, Reached, &reached, nullptr, nullptr));
  ASSERT_TRUE (morvek_sqlite_database_create_function (db_, "twice", 1, MORVEK_SQLITE_FUNCTION_FLAGS_NONE, RecordThread,
                                                       &record_, nullptr, nullptr));
  Outcome done;
  // Relies on reached () being evaluated before twice (): once the flag is set, the worker holds
  // the connection and is about to ask for this thread.
  morvek_sqlite_database_query_async (db_, "SELECT reached (), twice (21)", nullptr, nullptr, Store, &done);

  /* This thread does not run its main loop: it calls the connection while
   * the worker holds it and needs twice () from this very thread. */
  WaitUntilReached (&reached);
  // This call must succeed, not fail: the worker's query is the one given up, and the connection
  // becomes free for this one.
  EXPECT_EQ (QueryInt64 (db_, "SELECT 7"), 7);

  ASSERT_TRUE (RunUntilCalled (done));
  GError *error = nullptr;
  g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_database_query_finish (db_, done.result, &error);
  EXPECT_EQ (batch, nullptr);
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->code, SQLITE_MISUSE) << error->message;
  g_clear_error (&error);
  EXPECT_EQ (record_.calls, 0) << "an abandoned call never runs";
  // The abandoned call may still be queued on this thread's context. Running the context gives it
  // the chance to go wrong before the count is checked again.
  Drain ();
  EXPECT_EQ (record_.calls, 0);
}

/* Ends the test program if it is still alive after kHangMs (scaled): a call
 * that hangs fails the test instead of holding the run until its timeout.
 * Standard threads, which the thread sanitizer sees. */
class HangGuard {
public:
  // The thread starts inside the constructor and uses the mutex, the condition and the flag at
  // once.
  explicit HangGuard (const char *what) : what_ (what), thread_ ([this] { Watch (); }) {}
  ~HangGuard ()
  {
    {
      std::lock_guard<std::mutex> lock (mutex_);
      // Set under the mutex, so that the watcher either sees it before it starts to wait or is
      // woken from the wait; the notification cannot fall in between and get lost.
      done_ = true;
    }
    cond_.notify_one ();
    thread_.join ();
  }
  HangGuard (const HangGuard &) = delete;
  HangGuard &operator= (const HangGuard &) = delete;

private:
  static constexpr guint kHangMs = 30000;

  void Watch ()
  {
    const guint hang_ms = ScaledTimeoutMs (kHangMs);
    std::unique_lock<std::mutex> lock (mutex_);
    // Returns the state of done_ at the end, so a spurious wakeup goes on waiting and only a real
    // timeout gets inside.
    if (!cond_.wait_for (lock, std::chrono::milliseconds (hang_ms), [this] { return done_; }))
      {
        fprintf (stderr, "%s: still waiting for the connection after %u ms\n", what_, hang_ms);
        // A thread stuck in a blocked call cannot be made to return, so ending the process is the
        // only way on. The name printed above says which call it was.
        abort ();
      }
  }

  const char *what_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool done_ = false;
  // Has to stay the last member: members are built in the order of declaration, and the thread may
  // touch the others as soon as it exists.
  std::thread thread_;
};

/* A statement's binders and readers: the readers on a statement with a
 * current row, the binders on one that is not running. */
struct StatementCall {
  const char *name;
  bool on_row;
  void (*call) (MorvekSqliteStatement *stmt, GError **error);
};

TEST_F (FunctionThreadsTest, AStatementCallWhileTheWorkerNeedsTheFunctionEndsTheWait)
{
  // The entries drop what the calls return. The test is about whether a call comes back and
  // whether it reports an error, not about its value.
  static const StatementCall calls[] = {
    { "bind_int64", false, [] (MorvekSqliteStatement *stmt, GError **error) {
       morvek_sqlite_statement_bind_int64 (stmt, 1, 5, error);
     } },
    { "bind_text", false, [] (MorvekSqliteStatement *stmt, GError **error) {
       morvek_sqlite_statement_bind_text (stmt, 1, "five", error);
     } },
    { "clear_bindings", false, morvek_sqlite_statement_clear_bindings },
    { "reset", true, morvek_sqlite_statement_reset },
    { "column_int64", true, [] (MorvekSqliteStatement *stmt, GError **error) {
       morvek_sqlite_statement_column_int64 (stmt, 0, error);
     } },
    { "column_text", true, [] (MorvekSqliteStatement *stmt, GError **error) {
       g_free (morvek_sqlite_statement_column_text (stmt, 0, error));
     } },
    { "column_name", true, [] (MorvekSqliteStatement *stmt, GError **error) {
       g_free (morvek_sqlite_statement_column_name (stmt, 0, error));
     } },
    { "get_row", true, [] (MorvekSqliteStatement *stmt, GError **error) {
       MorvekSqliteRow *row = morvek_sqlite_statement_get_row (stmt, error);
       g_clear_object (&row);
     } },
    { "fetch", true, [] (MorvekSqliteStatement *stmt, GError **error) {
       MorvekSqliteRowBatch *batch = morvek_sqlite_statement_fetch (stmt, 8, error);
       g_clear_object (&batch);
     } },
  };
  gint reached = 0;
  ASSERT_TRUE (
    morvek_sqlite_database_create_function (db_, "reached", 0, kAnyThread, Reached, &reached, nullptr, nullptr));
  ASSERT_TRUE (morvek_sqlite_database_create_function (db_, "twice", 1, MORVEK_SQLITE_FUNCTION_FLAGS_NONE, RecordThread,
                                                       &record_, nullptr, nullptr));
  for (const StatementCall &c : calls)
    {
      GError *error = nullptr;
      g_autoptr (MorvekSqliteStatement) stmt = morvek_sqlite_database_prepare (db_, "SELECT ?1 AS v", &error);
      ASSERT_NE (stmt, nullptr) << Describe (error);
      morvek_sqlite_statement_bind_int64 (stmt, 1, 4, &error);
      if (c.on_row)
        {
          ASSERT_EQ (morvek_sqlite_statement_step (stmt, &error), MORVEK_SQLITE_STEP_RESULT_ROW) << Describe (error);
        }
      // The flag is still 1 from the round before. Without the reset, the wait below would return
      // before the worker holds the connection.
      g_atomic_int_set (&reached, 0);
      Outcome done;
      morvek_sqlite_database_query_async (db_, "SELECT reached (), twice (21)", nullptr, nullptr, Store, &done);

      /* This thread calls the statement while the worker holds the
       * connection and needs twice () from this very thread. */
      WaitUntilReached (&reached);
      {
        // The inner block limits the guard to the one call that could hang; its destructor stops
        // the watcher before the checks start.
        HangGuard guard (c.name);
        c.call (stmt, &error);
      }
      // The statement's own call succeeds. Only the worker's query, checked below, pays for
      // breaking the wait.
      EXPECT_EQ (error, nullptr) << c.name << ": " << Describe (error);
      g_clear_error (&error);

      ASSERT_TRUE (RunUntilCalled (done)) << c.name;
      g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_database_query_finish (db_, done.result, &error);
      EXPECT_EQ (batch, nullptr) << c.name;
      EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE,
                                  "twice: the function belongs to a thread that is itself waiting for this connection, "
                                  "so it cannot be called from another thread now (call it from its own thread, or wait "
                                  "for the connection asynchronously)"))
        << c.name << ": " << Describe (error);
      // A GError location must be null before it is passed on again, so it is cleared after each
      // use.
      g_clear_error (&error);
    }
  Drain ();
  EXPECT_EQ (record_.calls, 0) << "an abandoned call never runs";
}

TEST_F (FunctionThreadsTest, ClosingWhileTheWorkerNeedsTheFunctionEndsTheWait)
{
  gint reached = 0;
  ASSERT_TRUE (
    morvek_sqlite_database_create_function (db_, "reached", 0, kAnyThread, Reached, &reached, nullptr, nullptr));
  ASSERT_TRUE (morvek_sqlite_database_create_function (db_, "twice", 1, MORVEK_SQLITE_FUNCTION_FLAGS_NONE, RecordThread,
                                                       &record_, DestroyRecord, nullptr));
  Outcome done;
  morvek_sqlite_database_query_async (db_, "SELECT reached (), twice (21)", nullptr, nullptr, Store, &done);
  WaitUntilReached (&reached);
  // Called while the worker holds the connection and waits for this thread. The close has to end
  // that wait as well, or neither side would go on.
  morvek_sqlite_database_close (db_);

  ASSERT_TRUE (RunUntilCalled (done));
  GError *error = nullptr;
  g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_database_query_finish (db_, done.result, &error);
  EXPECT_EQ (batch, nullptr);
  // Asks only for some error, not for a certain code, as the query is cut short by the close.
  EXPECT_NE (error, nullptr);
  g_clear_error (&error);
  // The destroy of a bound function is due on this thread and may be waiting in its context, so
  // the context is run before destroyed is counted.
  Drain ();
  EXPECT_EQ (record_.calls, 0);
  EXPECT_EQ (record_.destroyed, 1) << "the data went with the connection, on this thread";
}

TEST_F (FunctionThreadsTest, ABoundFunctionFromAnotherThreadsSynchronousCall)
{
  ASSERT_TRUE (morvek_sqlite_database_create_function (db_, "twice", 1, MORVEK_SQLITE_FUNCTION_FLAGS_NONE, RecordThread,
                                                       &record_, nullptr, nullptr));
  // Shared with the thread and kept on this stack, which holds until the join below. Only done is
  // atomic: value is written before it and read after the join.
  struct Work {
    MorvekSqliteDatabase *db;
    gint64 value = 0;
    gint done = 0;
  } work{ db_ };
  GThread *thread = g_thread_new (
    "caller",
    [] (gpointer data) -> gpointer {
      auto *w = static_cast<Work *> (data);
      w->value = QueryInt64 (w->db, "SELECT twice (5)");
      g_atomic_int_set (&w->done, 1);
      // The test thread may be asleep in its main context when done is set, and changing a
      // variable does not wake it.
      g_main_context_wakeup (NULL);
      return NULL;
    },
    &work);
  // Runs the main context until the caller is finished, which lets twice () be carried here.
  // Joining the thread straight away would leave it waiting for an answer that cannot come.
  RunUntil ([&work] { return g_atomic_int_get (&work.done) != 0; });
  g_thread_join (thread);
  EXPECT_EQ (work.value, 10);
  EXPECT_EQ (record_.ran_on, g_thread_self ());
}

/* Stands for a lock that a function needs while a statement of the same
 * connection is let go of by a thread that holds the lock, as Python's
 * GIL is held by the thread that drops a statement's last reference.
 * Standard locks, which the thread sanitizer sees. */
struct Gate {
  // Guards both flags below; each change of a flag is followed by a notification on the condition.
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool open = false;
};

/* gate (): says that it is inside the step, then waits for the gate. */
void
PassGate (sqlite3_context *context, int, sqlite3_value **)
{
  auto *gate = static_cast<Gate *> (sqlite3_user_data (context));
  std::unique_lock<std::mutex> lock (gate->mutex);
  gate->inside = true;
  gate->changed.notify_all ();
  // Waiting releases the mutex, so the test thread can take it, while the connection stays held by
  // the running step. The condition is checked again after each wakeup.
  gate->changed.wait (lock, [gate] { return gate->open; });
  sqlite3_result_int (context, 1);
}

/* live (sql): whether a statement compiled from @sql is still there on the
 * connection, finalised by nobody yet. */
void
IsLive (sqlite3_context *context, int, sqlite3_value **argv)
{
  const char *sql = reinterpret_cast<const char *> (sqlite3_value_text (argv[0]));
  sqlite3 *handle = sqlite3_context_db_handle (context);
  int live = 0;
  // Passing NULL starts the walk over the connection's statements. The text must match exactly,
  // and the query that calls live () does not count itself because its own text is a different
  // one.
  for (sqlite3_stmt *stmt = sqlite3_next_stmt (handle, NULL); stmt != NULL; stmt = sqlite3_next_stmt (handle, stmt))
    live += g_strcmp0 (sqlite3_sql (stmt), sql) == 0;
  sqlite3_result_int (context, live);
}

struct Stepper {
  const char *name;
  /* Runs "SELECT gate ()" on another thread, answering when it ended. */
  std::function<bool (MorvekSqliteDatabase *db)> (*start) (MorvekSqliteDatabase *db);
};

std::function<bool (MorvekSqliteDatabase *db)>
StepOnTheWorker (MorvekSqliteDatabase *db)
{
  // Shared, because the query outlives this function: the callback writes to the outcome later,
  // and the returned closure keeps it alive until then.
  auto done = std::make_shared<Outcome> ();
  morvek_sqlite_database_query_async (db, "SELECT gate ()", nullptr, nullptr, Store, done.get ());
  return [done] (MorvekSqliteDatabase *db) {
    // Iterates this thread's main context, where the completion arrives, and gives up after a
    // limit so that a lost completion fails the test.
    if (!IterateUntil ([&done] { return done->calls > 0; }, 20000))
      return false;
    GError *error = nullptr;
    g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_database_query_finish (db, done->result, &error);
    EXPECT_NE (batch, nullptr) << Describe (error);
    g_clear_error (&error);
    return batch != nullptr && FirstInt64 (batch) == 1;
  };
}

std::function<bool (MorvekSqliteDatabase *db)>
StepOnAThread (MorvekSqliteDatabase *db)
{
  auto value = std::make_shared<gint64> (0);
  // Captures the value by shared pointer, so the thread has somewhere to write after this function
  // has returned.
  auto thread = std::make_shared<std::thread> ([db, value] { *value = QueryInt64 (db, "SELECT gate ()"); });
  return [thread, value] (MorvekSqliteDatabase *) {
    // The closure must be called exactly once: a second join fails, and a standard thread
    // destroyed without a join ends the program. The join also makes the value ready to read.
    thread->join ();
    return *value == 1;
  };
}

TEST_F (FunctionThreadsTest, AStatementLetGoOfWhileAnotherThreadStepsWaitsForNothing)
{
  static const Stepper steppers[] = {
    { "the worker", StepOnTheWorker },
    { "a thread of the caller's", StepOnAThread },
  };
  // Two rows, so that one step leaves the statement unfinished. The text is also what live ()
  // looks for later.
  static const char kLetGo[] = "SELECT 'let go' UNION ALL SELECT 2";
  ASSERT_TRUE (morvek_sqlite_database_create_sqlite_function (db_, "live", 1, MORVEK_SQLITE_FUNCTION_FLAGS_NONE, IsLive,
                                                              nullptr, nullptr, nullptr));
  for (const Stepper &s : steppers)
    {
      // A new gate for each round, closed again. It has to outlive the function that points to it,
      // which is why gate () is removed at the end of the round.
      Gate gate;
      ASSERT_TRUE (morvek_sqlite_database_create_sqlite_function (db_, "gate", 0, kAnyThread, PassGate, &gate, nullptr,
                                                                  nullptr));
      GError *error = nullptr;
      MorvekSqliteStatement *stmt = morvek_sqlite_database_prepare (db_, kLetGo, &error);
      ASSERT_NE (stmt, nullptr) << Describe (error);
      /* Half run, it holds a read of the file. */
      ASSERT_EQ (morvek_sqlite_statement_step (stmt, &error), MORVEK_SQLITE_STEP_RESULT_ROW) << Describe (error);

      auto ended = s.start (db_);
      {
        std::unique_lock<std::mutex> lock (gate.mutex);
        // Waits until the other thread is inside its step; dropping the statement earlier could
        // find the connection free and prove nothing.
        gate.changed.wait (lock, [&gate] { return gate.inside; });
        /* The other thread holds the connection inside its step until the
         * gate opens, which this thread does only once the last
         * reference is gone. */
        HangGuard guard (s.name);
        // Drops the last reference with the gate's mutex held and the gate shut. If this waited
        // for the connection, the gate would stay shut, the step would not end and both threads
        // would be stuck until the guard steps in.
        g_object_unref (stmt);
        gate.open = true;
        gate.changed.notify_all ();
      }
      EXPECT_TRUE (ended (db_)) << s.name;
      // The doubled quotes give back exactly the text of kLetGo. A count of 0 shows that the
      // statement was finalised after all, even though the connection was busy when it was let go
      // of.
      EXPECT_EQ (QueryInt64 (db_, "SELECT live ('SELECT ''let go'' UNION ALL SELECT 2')"), 0) << s.name;
      // Possible only because the step has ended: a function in use by a running statement cannot
      // be removed.
      ASSERT_TRUE (morvek_sqlite_database_remove_function (db_, "gate", 0, nullptr));
    }
}

} // namespace
