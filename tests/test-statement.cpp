/* Tests of the statement class: properties and lifetime, the guards in front
 * of every SQLite call, binding, stepping and reading columns. */

#include "test-support.h"

#include <string.h>
#include <sys/mman.h>

namespace {

/* Compares a string the caller owns with @expected, NULL included, and
 * frees it. */
::testing::AssertionResult
StringIs (gchar *actual, const char *expected)
{
  // Takes over the caller's string, so both returns free it. The failure text is streamed before
  // the scope ends, while the string is still there to read.
  g_autofree gchar *owned = actual;

  // g_strcmp0 accepts NULL on either side and finds it equal only to another NULL, so a getter
  // that returns "" where NULL is expected fails here.
  if (g_strcmp0 (owned, expected) == 0)
    return ::testing::AssertionSuccess ();
  return ::testing::AssertionFailure () << "got " << (owned != nullptr ? owned : "NULL") << ", expected "
                                        << (expected != nullptr ? expected : "NULL");
}

::testing::AssertionResult
BytesAre (GBytes *bytes, const void *data, gsize size)
{
  // A missing GBytes fails even when size is 0. The readers are expected to return an empty object
  // for an empty or NULL column, and this check keeps the two results apart.
  if (bytes == nullptr)
    return ::testing::AssertionFailure () << "no GBytes";

  gsize actual_size = 0;
  const void *actual = g_bytes_get_data (bytes, &actual_size);
  // The sizes are compared first so that memcmp cannot run past the shorter buffer. The size > 0
  // test skips memcmp for empty data, where g_bytes_get_data may return NULL.
  if (actual_size != size || (size > 0 && memcmp (actual, data, size) != 0))
    return ::testing::AssertionFailure ()
           << "GBytes of " << actual_size << " bytes, not the expected " << size << " bytes";
  return ::testing::AssertionSuccess ();
}

::testing::AssertionResult
TextIs (MorvekSqliteStatement *stmt, gint index, const char *expected)
{
  // An error takes priority over the returned text. StringIs, which normally frees the text, is
  // not reached on that path, so the text has to be freed here.
  GError *error = nullptr;
  gchar *text = morvek_sqlite_statement_column_text (stmt, index, &error);

  if (error != nullptr)
    {
      g_free (text);
      ::testing::AssertionResult failure = ::testing::AssertionFailure () << "error: " << error->message;
      // The message has already been copied into the assertion result, so the error can be freed
      // now. Swapping these two steps would read freed memory.
      g_clear_error (&error);
      return failure;
    }
  return StringIs (text, expected);
}

::testing::AssertionResult
BlobIs (MorvekSqliteStatement *stmt, gint index, const void *data, gsize size)
{
  GError *error = nullptr;
  // Unlike the text in TextIs, the bytes are released by g_autoptr on both paths, because BytesAre
  // only borrows them.
  g_autoptr (GBytes) bytes = morvek_sqlite_statement_column_blob (stmt, index, &error);

  if (error != nullptr)
    {
      ::testing::AssertionResult failure = ::testing::AssertionFailure () << "error: " << error->message;
      g_clear_error (&error);
      return failure;
    }
  return BytesAre (bytes, data, size);
}

// Reads a storage class and reports an error as a non-fatal failure. An ASSERT macro cannot be
// used in a function that returns a value, so the value is returned even after a failure and the
// caller's own comparison still runs.
MorvekSqliteColumnType
ColumnType (MorvekSqliteStatement *stmt, gint index)
{
  GError *error = nullptr;
  MorvekSqliteColumnType type = morvek_sqlite_statement_column_type (stmt, index, &error);

  EXPECT_EQ (error, nullptr) << Describe (error);
  g_clear_error (&error);
  return type;
}

// The int64 counterpart of ColumnType. A failed read gives -1 together with a recorded test
// failure, so a test that really expects -1 would still notice the error.
gint64
ColumnInt64 (MorvekSqliteStatement *stmt, gint index)
{
  GError *error = nullptr;
  gint64 value = morvek_sqlite_statement_column_int64 (stmt, index, &error);

  EXPECT_EQ (error, nullptr) << Describe (error);
  g_clear_error (&error);
  return value;
}

/* Runs @stmt to its end and collects column 0 of every row. */
std::vector<gint64>
RunInt64s (MorvekSqliteStatement *stmt)
{
  std::vector<gint64> values;
  GError *error = nullptr;

  // Anything but a row ends the loop, both the normal end and the 0 that step returns on failure,
  // and the check after the loop tells them apart. The statement is left at its end, so a caller
  // must reset it before binding again.
  while (morvek_sqlite_statement_step (stmt, &error) == MORVEK_SQLITE_STEP_RESULT_ROW && error == nullptr)
    values.push_back (ColumnInt64 (stmt, 0));
  EXPECT_EQ (error, nullptr) << Describe (error);
  g_clear_error (&error);
  return values;
}

/* A GBytes one byte longer than the library binds, over address space that
 * must not be touched: any read or copy of it faults. */
class OversizeBytes {
public:
  OversizeBytes ()
  {
    // PROT_NONE makes any access to the range fault, and MAP_NORESERVE asks for no swap space to
    // back it. The test thus needs about 2 GiB of address space but not of memory.
    void *map = mmap (nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // If the mapping fails, both pointers stay null and get() returns nullptr. Tests must assert
    // on get() before they pass it on.
    if (map != MAP_FAILED)
      {
        data_ = map;
        bytes_ = g_bytes_new_static (data_, size_);
      }
  }
  ~OversizeBytes ()
  {
    // The GBytes goes before the mapping it points into. g_bytes_new_static does not own its data,
    // so the unmapping has to be done separately.
    g_clear_pointer (&bytes_, g_bytes_unref);
    if (data_ != nullptr)
      munmap (data_, size_);
  }
  GBytes *get () const { return bytes_; }

private:
  // G_MAXINT is 2147483647, so this is 2147483648. The cast comes before the addition, which would
  // otherwise overflow a signed int. The constructor body relies on this initializer having run
  // already.
  const gsize size_ = gsize (G_MAXINT) + 1;
  void *data_ = nullptr;
  GBytes *bytes_ = nullptr;
};

// Turns a returned string into a yes or no for the operation tables. It frees the string as well,
// so an operation that unexpectedly succeeds gives a failed check and no leak on top.
bool
IsNullString (gchar *text)
{
  bool is_null = text == nullptr;

  g_free (text);
  return is_null;
}

bool
IsNullBytes (GBytes *bytes)
{
  // The answer is taken before the unref, since g_clear_pointer sets the local pointer to NULL and
  // the test would then be true for any input.
  bool is_null = bytes == nullptr;

  g_clear_pointer (&bytes, g_bytes_unref);
  return is_null;
}

/* Every operation that goes through the statement guard, called with
 * ordinary arguments; the call answers whether the operation returned its
 * failure value, which is the same for a NULL and for a released statement. */
struct GuardedOperation {
  // Must be the exact function name. NullSelfIsCritical builds the expected log message from it,
  // and the tests also use it as their trace text.
  const char *name;
  // The entries are lambdas without captures, which convert to plain function pointers. An
  // operation that returns void has no failure value to compare, so its entry answers true and the
  // test relies on the error or the log alone.
  bool (*call) (MorvekSqliteStatement *self, GError **error);
};

// Indexes are valid for the statement "SELECT ?1" that the released-statement test prepares:
// parameter 1 and column 0. A failure therefore comes from the guard and not from a bad index. A
// new operation with the same guard needs an entry here to be covered by both loops.
const GuardedOperation guarded_operations[] = {
  { "morvek_sqlite_statement_bind_null",
    [] (MorvekSqliteStatement *self, GError **error) {
      morvek_sqlite_statement_bind_null (self, 1, error);
      return true;
    } },
  { "morvek_sqlite_statement_bind_int64",
    [] (MorvekSqliteStatement *self, GError **error) {
      morvek_sqlite_statement_bind_int64 (self, 1, 7, error);
      return true;
    } },
  { "morvek_sqlite_statement_bind_double",
    [] (MorvekSqliteStatement *self, GError **error) {
      morvek_sqlite_statement_bind_double (self, 1, 0.5, error);
      return true;
    } },
  { "morvek_sqlite_statement_bind_text",
    [] (MorvekSqliteStatement *self, GError **error) {
      morvek_sqlite_statement_bind_text (self, 1, "text", error);
      return true;
    } },
  { "morvek_sqlite_statement_bind_blob",
    [] (MorvekSqliteStatement *self, GError **error) {
      // The operation needs a real value, because a NULL one would trip a different precondition
      // than the one under test.
      g_autoptr (GBytes) value = g_bytes_new_static ("ab", 2);
      morvek_sqlite_statement_bind_blob (self, 1, value, error);
      return true;
    } },
  { "morvek_sqlite_statement_bind_parameter_index",
    [] (MorvekSqliteStatement *self, GError **error) {
      // -1 marks a refused call. A live statement that has no such parameter answers 0 without an
      // error, so the two results must not be mixed up.
      return morvek_sqlite_statement_bind_parameter_index (self, ":a", error) == -1;
    } },
  { "morvek_sqlite_statement_bind_parameter_name",
    [] (MorvekSqliteStatement *self, GError **error) {
      return IsNullString (morvek_sqlite_statement_bind_parameter_name (self, 1, error));
    } },
  { "morvek_sqlite_statement_clear_bindings",
    [] (MorvekSqliteStatement *self, GError **error) {
      morvek_sqlite_statement_clear_bindings (self, error);
      return true;
    } },
  { "morvek_sqlite_statement_step",
    [] (MorvekSqliteStatement *self, GError **error) { return morvek_sqlite_statement_step (self, error) == 0; } },
  { "morvek_sqlite_statement_reset",
    [] (MorvekSqliteStatement *self, GError **error) {
      morvek_sqlite_statement_reset (self, error);
      return true;
    } },
  { "morvek_sqlite_statement_column_name",
    [] (MorvekSqliteStatement *self, GError **error) {
      return IsNullString (morvek_sqlite_statement_column_name (self, 0, error));
    } },
  { "morvek_sqlite_statement_column_decltype",
    [] (MorvekSqliteStatement *self, GError **error) {
      return IsNullString (morvek_sqlite_statement_column_decltype (self, 0, error));
    } },
  { "morvek_sqlite_statement_column_type",
    [] (MorvekSqliteStatement *self, GError **error) {
      return morvek_sqlite_statement_column_type (self, 0, error) == 0;
    } },
  { "morvek_sqlite_statement_column_int64",
    [] (MorvekSqliteStatement *self, GError **error) {
      // -1 is the failure value, whereas a column outside the row reads as 0 with no error. A
      // caller who stores -1 in the database has to look at the error to tell the cases apart.
      return morvek_sqlite_statement_column_int64 (self, 0, error) == -1;
    } },
  { "morvek_sqlite_statement_column_double",
    [] (MorvekSqliteStatement *self, GError **error) {
      return morvek_sqlite_statement_column_double (self, 0, error) == -1.0;
    } },
  { "morvek_sqlite_statement_column_text",
    [] (MorvekSqliteStatement *self, GError **error) {
      return IsNullString (morvek_sqlite_statement_column_text (self, 0, error));
    } },
  { "morvek_sqlite_statement_column_blob",
    [] (MorvekSqliteStatement *self, GError **error) {
      return IsNullBytes (morvek_sqlite_statement_column_blob (self, 0, error));
    } },
};

/* The operations without an error: close and the property getters. */
struct PlainOperation {
  const char *name;
  // Answers whether a NULL statement gives the fallback value. This is not what a released
  // statement gives: the counts are -1 for NULL here but 0 after a close, as ExpectReleased
  // checks.
  bool (*call) (MorvekSqliteStatement *self);
};

// These functions have no GError parameter, so a NULL self shows only in the log and in the
// returned fallback value.
const PlainOperation plain_operations[] = {
  { "morvek_sqlite_statement_close",
    [] (MorvekSqliteStatement *self) {
      morvek_sqlite_statement_close (self);
      return true;
    } },
  { "morvek_sqlite_statement_get_is_valid",
    [] (MorvekSqliteStatement *self) { return morvek_sqlite_statement_get_is_valid (self) == FALSE; } },
  { "morvek_sqlite_statement_get_column_count",
    [] (MorvekSqliteStatement *self) { return morvek_sqlite_statement_get_column_count (self) == -1; } },
  { "morvek_sqlite_statement_get_bind_parameter_count",
    [] (MorvekSqliteStatement *self) { return morvek_sqlite_statement_get_bind_parameter_count (self) == -1; } },
  { "morvek_sqlite_statement_get_sql",
    [] (MorvekSqliteStatement *self) { return IsNullString (morvek_sqlite_statement_get_sql (self)); } },
  { "morvek_sqlite_statement_get_expanded_sql",
    [] (MorvekSqliteStatement *self) { return IsNullString (morvek_sqlite_statement_get_expanded_sql (self)); } },
};

/* One kind of value bound to a parameter, as SQL sees it afterwards. */
struct BindCase {
  const char *what;
  // The index is a parameter so that one table serves several tests: index 1 for a normal bind,
  // and 0 and 2 for binds that must be out of range.
  void (*bind) (MorvekSqliteStatement *self, gint index, GError **error);
  // The name SQL's typeof() gives for the bound value.
  const char *sql_type;
  // The SQL literal that quote() gives for the bound value. It shows the exact content and not
  // just the type.
  const char *quoted;
  MorvekSqliteColumnType column_type;
};

const BindCase bind_cases[] = {
  { "null", morvek_sqlite_statement_bind_null, "null", "NULL", MORVEK_SQLITE_COLUMN_TYPE_NULL },
  { "largest int64",
    [] (MorvekSqliteStatement *self, gint index, GError **error) {
      // The two extreme integers would come back changed if any step on the way narrowed the value
      // to 32 bits or passed it through a double.
      morvek_sqlite_statement_bind_int64 (self, index, G_MAXINT64, error);
    },
    "integer", "9223372036854775807", MORVEK_SQLITE_COLUMN_TYPE_INTEGER },
  { "smallest int64",
    [] (MorvekSqliteStatement *self, gint index, GError **error) {
      morvek_sqlite_statement_bind_int64 (self, index, G_MININT64, error);
    },
    "integer", "-9223372036854775808", MORVEK_SQLITE_COLUMN_TYPE_INTEGER },
  { "double",
    [] (MorvekSqliteStatement *self, gint index, GError **error) {
      // -1.25 has an exact binary form, so its decimal text is the same after the round trip and
      // can be compared as a string.
      morvek_sqlite_statement_bind_double (self, index, -1.25, error);
    },
    "real", "-1.25", MORVEK_SQLITE_COLUMN_TYPE_FLOAT },
  { "text",
    [] (MorvekSqliteStatement *self, gint index, GError **error) {
      // quote() doubles an embedded single quote, so it's reads back as 'it''s'.
      morvek_sqlite_statement_bind_text (self, index, "it's", error);
    },
    "text", "'it''s'", MORVEK_SQLITE_COLUMN_TYPE_TEXT },
  { "empty text",
    [] (MorvekSqliteStatement *self, gint index, GError **error) {
      // Empty text has to stay text: typeof gives "text" and quote gives two quotes, where a NULL
      // would give "null" and NULL.
      morvek_sqlite_statement_bind_text (self, index, "", error);
    },
    "text", "''", MORVEK_SQLITE_COLUMN_TYPE_TEXT },
  { "blob",
    [] (MorvekSqliteStatement *self, gint index, GError **error) {
      // The leading zero byte shows that the length comes from the GBytes and not from a search
      // for a terminator. All three bytes must appear in the result, 00 FF 41. The local reference
      // is dropped when the lambda returns, before the test steps the statement.
      g_autoptr (GBytes) value = g_bytes_new_static ("\x00\xff\x41", 3);
      morvek_sqlite_statement_bind_blob (self, index, value, error);
    },
    "blob", "X'00FF41'", MORVEK_SQLITE_COLUMN_TYPE_BLOB },
  { "empty blob",
    [] (MorvekSqliteStatement *self, gint index, GError **error) {
      // SQLite's own blob bind stores NULL when it is given a null data pointer, and an empty
      // GBytes can have one. This case requires that the value still arrives as a blob of length
      // zero.
      g_autoptr (GBytes) value = g_bytes_new (nullptr, 0);
      morvek_sqlite_statement_bind_blob (self, index, value, error);
    },
    "blob", "X''", MORVEK_SQLITE_COLUMN_TYPE_BLOB },
};

} // namespace

// Fixture for the statement tests. It adds one shared check for the state after release, used for
// a closed statement, for a closed connection and for a statement that has outlived its
// connection.
class StatementTest : public LibraryTest {
protected:
  // Checks the released state twice, through the C getters and through GObject properties, since
  // both are ways for a caller to read it. The counts must be 0, not the -1 that a NULL statement
  // gives.
  static void ExpectReleased (MorvekSqliteStatement *stmt)
  {
    EXPECT_FALSE (morvek_sqlite_statement_get_is_valid (stmt));
    EXPECT_EQ (morvek_sqlite_statement_get_column_count (stmt), 0);
    EXPECT_EQ (morvek_sqlite_statement_get_bind_parameter_count (stmt), 0);
    EXPECT_TRUE (StringIs (morvek_sqlite_statement_get_sql (stmt), nullptr));
    EXPECT_TRUE (StringIs (morvek_sqlite_statement_get_expanded_sql (stmt), nullptr));

    // The flag and both counts start with values that differ from the expected ones, so a property
    // that is never written fails the checks below.
    gboolean is_valid = TRUE;
    gint columns = -1, parameters = -1;
    gchar *sql = nullptr, *expanded = nullptr;
    g_object_get (stmt, "is-valid", &is_valid, "column-count", &columns, "bind-parameter-count", &parameters, "sql",
                  &sql, "expanded-sql", &expanded, NULL);
    EXPECT_FALSE (is_valid);
    EXPECT_EQ (columns, 0);
    EXPECT_EQ (parameters, 0);
    // g_object_get hands the caller its own copies of string properties. StringIs compares them
    // and frees them.
    EXPECT_TRUE (StringIs (sql, nullptr));
    EXPECT_TRUE (StringIs (expanded, nullptr));
  }
};

/* ------------------------------------------------- properties, lifetime */

TEST_F (StatementTest, LivePropertiesThroughGettersAndGObject)
{
  // Three result columns but two parameters: ?1 takes number 1, and :x gets the next free number,
  // 2. The binds below rely on that numbering.
  static const char sql_text[] = "SELECT a, b, ?1 FROM t WHERE a = :x";
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  Exec (db, "CREATE TABLE t (a, b)");
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, sql_text);
  ASSERT_NE (stmt, nullptr);

  EXPECT_TRUE (morvek_sqlite_statement_get_is_valid (stmt));
  EXPECT_EQ (morvek_sqlite_statement_get_column_count (stmt), 3);
  EXPECT_EQ (morvek_sqlite_statement_get_bind_parameter_count (stmt), 2);
  // Parameters that have no value yet are expanded as NULL.
  EXPECT_TRUE (StringIs (morvek_sqlite_statement_get_expanded_sql (stmt), "SELECT a, b, NULL FROM t WHERE a = NULL"));

  g_autofree gchar *first = morvek_sqlite_statement_get_sql (stmt);
  g_autofree gchar *second = morvek_sqlite_statement_get_sql (stmt);
  EXPECT_STREQ (first, sql_text);
  EXPECT_STREQ (second, sql_text);
  // Both strings are alive at this point, so different addresses prove that each call returns a
  // copy of its own which the caller must free.
  EXPECT_NE (first, second);

  GError *error = nullptr;
  morvek_sqlite_statement_bind_int64 (stmt, 1, 7, &error);
  morvek_sqlite_statement_bind_text (stmt, 2, "it's", &error);
  EXPECT_EQ (error, nullptr) << Describe (error);
  g_clear_error (&error);

  gboolean is_valid = FALSE;
  gint columns = 0, parameters = 0;
  g_autofree gchar *sql = nullptr;
  g_autofree gchar *sql_again = nullptr;
  g_autofree gchar *expanded = nullptr;
  // Asking for "sql" twice in one call shows that reading the property also makes a fresh copy
  // each time. The list of names must end with NULL.
  g_object_get (stmt, "is-valid", &is_valid, "column-count", &columns, "bind-parameter-count", &parameters, "sql", &sql,
                "sql", &sql_again, "expanded-sql", &expanded, NULL);
  EXPECT_TRUE (is_valid);
  EXPECT_EQ (columns, 3);
  EXPECT_EQ (parameters, 2);
  EXPECT_STREQ (sql, sql_text);
  EXPECT_STREQ (sql_again, sql_text);
  EXPECT_NE (sql, sql_again);
  EXPECT_STREQ (expanded, "SELECT a, b, 7 FROM t WHERE a = 'it''s'");
  // Getter and property must agree after binding: 7 stands unquoted and the text appears as
  // 'it''s'.
  EXPECT_TRUE (StringIs (morvek_sqlite_statement_get_expanded_sql (stmt), expanded));
}

TEST_F (StatementTest, ReleasedStatementReadsEmpty)
{
  static const struct {
    const char *how;
    bool close_connection;
  } cases[] = { { "statement closed", false }, { "connection closed", true } };

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.how);
      // Each case opens its own connection, because the second one closes it. The statement is
      // declared after the connection and so is released before it.
      g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
      g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, "SELECT ?1, ?2");
      ASSERT_NE (stmt, nullptr);

      // Closing the connection must release its statements too, and leave them in the same state
      // as closing the statement directly.
      if (c.close_connection)
        morvek_sqlite_database_close (db);
      else
        morvek_sqlite_statement_close (stmt);
      ExpectReleased (stmt);

      /* A further close has nothing left to release and logs nothing. */
      morvek_sqlite_statement_close (stmt);
      ExpectReleased (stmt);
      // Closing a statement must not close the connection it belongs to.
      EXPECT_EQ (morvek_sqlite_database_get_is_open (db), !c.close_connection);
    }
}

TEST_F (StatementTest, InvalidPropertyIdWarnsAndLeavesValue)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, "SELECT 1");
  ASSERT_NE (stmt, nullptr);
  GObjectClass *klass = G_OBJECT_GET_CLASS (stmt);
  // The spec of a real property is passed only because the handler needs one for its warning,
  // which is why "sql" and GParamString appear in the expected text.
  GParamSpec *pspec = g_object_class_find_property (klass, "sql");
  ASSERT_NE (pspec, nullptr);

  // GObject never uses 0 as a property id, and 6 is one past the five properties read in
  // ExpectReleased.
  for (guint id : { 0u, 6u })
    {
      SCOPED_TRACE (id);
      GValue value = G_VALUE_INIT;
      g_value_init (&value, G_TYPE_STRING);
      g_value_set_static_string (&value, "untouched");
      // The class handler is called directly. g_object_get looks properties up by name and would
      // not pass an unknown id on to it.
      klass->get_property (G_OBJECT (stmt), id, &value, pspec);
      // Only the end of the warning is compared, because GLib puts the source file and line in
      // front of it.
      ExpectWarningEndingWith (": invalid property id " + std::to_string (id)
                               + " for \"sql\" of type 'GParamString' in 'MorvekSqliteStatement'");
      EXPECT_STREQ (g_value_get_string (&value), "untouched");
      g_value_unset (&value);
    }
}

TEST_F (StatementTest, NewWithNullArgumentMakesNothing)
{
  // Plain SQLite handles are used here so that the test can see for itself who owns the compiled
  // statement after the refused call.
  sqlite3 *raw = nullptr;
  ASSERT_EQ (sqlite3_open_v2 (":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  sqlite3_stmt *compiled = nullptr;
  ASSERT_EQ (sqlite3_prepare_v2 (raw, "SELECT 1", -1, &compiled, nullptr), SQLITE_OK);

  EXPECT_EQ (morvek_sqlite_statement_new (nullptr, compiled), nullptr);
  // The message names the construct function, where the precondition is checked, and not the
  // function that was called.
  ExpectCritical ("morvek_sqlite_statement_construct: assertion 'owner != NULL' failed");
  /* The compiled statement is still the caller's and still works. */
  EXPECT_EQ (sqlite3_next_stmt (raw, nullptr), compiled);
  EXPECT_EQ (sqlite3_step (compiled), SQLITE_ROW);
  EXPECT_EQ (sqlite3_finalize (compiled), SQLITE_OK);
  // sqlite3_close answers SQLITE_BUSY while any statement is left, so SQLITE_OK confirms that
  // nothing was kept on this connection.
  EXPECT_EQ (sqlite3_close (raw), SQLITE_OK);

  /* Without a statement the connection is neither referenced nor entered. */
  MorvekSqliteDatabase *db = OpenMemory ();
  FinalizeWatch watch (db);
  EXPECT_EQ (morvek_sqlite_statement_new (db, nullptr), nullptr);
  ExpectCritical ("morvek_sqlite_statement_construct: assertion 'stmt != NULL' failed");
  morvek_sqlite_database_close (db);
  g_object_unref (db);
  EXPECT_TRUE (watch.finalized ());
}

TEST_F (StatementTest, DroppingLiveStatementLeavesRegistry)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  MorvekSqliteStatement *older = Prepare (db, "SELECT 1");
  MorvekSqliteStatement *newer = Prepare (db, "SELECT 2");
  ASSERT_NE (older, nullptr);
  ASSERT_NE (newer, nullptr);
  FinalizeWatch older_watch (older);
  FinalizeWatch newer_watch (newer);

  // This drops the last reference to a statement that was never closed. It has to leave the
  // connection's list at this point, or the close below would reach a finalized object.
  g_object_unref (older);
  EXPECT_TRUE (older_watch.finalized ());
  EXPECT_FALSE (newer_watch.finalized ());

  /* Close visits only the statement still registered. */
  morvek_sqlite_database_close (db);
  // Close released the remaining statement but did not drop the test's reference, so the object
  // can still be queried and is finalized only by the unref.
  EXPECT_FALSE (morvek_sqlite_statement_get_is_valid (newer));
  g_object_unref (newer);
  EXPECT_TRUE (newer_watch.finalized ());
}

TEST_F (StatementTest, LiveStatementKeepsDroppedConnection)
{
  static const struct {
    const char *how;
    bool close_first;
  } cases[] = { { "statement dropped", false }, { "statement closed, then dropped", true } };

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.how);
      MorvekSqliteDatabase *db = OpenMemory ();
      Exec (db, "CREATE TABLE t (x); INSERT INTO t VALUES (5)");
      MorvekSqliteStatement *stmt = Prepare (db, "SELECT x FROM t");
      ASSERT_NE (stmt, nullptr);
      FinalizeWatch db_watch (db);
      // Drops the test's own reference. From here on only the statement keeps the connection
      // alive, and the steps below depend on that.
      g_object_unref (db);
      EXPECT_FALSE (db_watch.finalized ());

      ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW);
      EXPECT_EQ (ColumnInt64 (stmt, 0), 5);
      ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_DONE);
      // Reaching the end of the rows does not give up the statement's hold on the connection. Only
      // close or finalization does.
      EXPECT_FALSE (db_watch.finalized ());

      if (c.close_first)
        {
          morvek_sqlite_statement_close (stmt);
          // Closing the statement drops its reference to the connection at once, although the
          // statement object itself still exists.
          EXPECT_TRUE (db_watch.finalized ());
          // The connection is gone by now, so the getters must answer from the statement alone.
          ExpectReleased (stmt);
        }
      g_object_unref (stmt);
      EXPECT_TRUE (db_watch.finalized ());
    }
}

/* ---------------------------------------------- guards and preconditions */

TEST_F (StatementTest, ReleasedStatementFailsEveryOperation)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, "SELECT ?1");
  ASSERT_NE (stmt, nullptr);
  morvek_sqlite_statement_close (stmt);

  for (const GuardedOperation &op : guarded_operations)
    {
      SCOPED_TRACE (op.name);
      GError *error = nullptr;
      // The call answers true when the failure value came back, and the next check makes sure that
      // the error was set as well.
      EXPECT_TRUE (op.call (stmt, &error));
      EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "statement is finalized"));
      g_clear_error (&error);
    }

  /* The guard comes before the size limit. */
  OversizeBytes oversize;
  ASSERT_NE (oversize.get (), nullptr);
  GError *error = nullptr;
  // A live statement answers the same call with SQLITE_TOOBIG. Getting SQLITE_MISUSE here shows
  // which check runs first.
  morvek_sqlite_statement_bind_blob (stmt, 1, oversize.get (), &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "statement is finalized"));
  g_clear_error (&error);
}

TEST_F (StatementTest, NullSelfIsCritical)
{
  for (const GuardedOperation &op : guarded_operations)
    {
      SCOPED_TRACE (op.name);
      GError *error = nullptr;
      EXPECT_TRUE (op.call (nullptr, &error));
      ExpectCritical (std::string (op.name) + ": assertion 'self != NULL' failed");
      // A NULL self is a programming error: it is reported through the log and the GError stays
      // unset. A caller that looks only at the error would not notice it.
      EXPECT_EQ (error, nullptr);
    }

  for (const PlainOperation &op : plain_operations)
    {
      SCOPED_TRACE (op.name);
      EXPECT_TRUE (op.call (nullptr));
      ExpectCritical (std::string (op.name) + ": assertion 'self != NULL' failed");
    }
}

TEST_F (StatementTest, NullValueOrNameIsCritical)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, "SELECT ?1");
  ASSERT_NE (stmt, nullptr);
  GError *error = nullptr;
  // Gives the parameter a known value, so that the step at the end can show whether a refused bind
  // changed it.
  morvek_sqlite_statement_bind_int64 (stmt, 1, 7, &error);
  ASSERT_EQ (error, nullptr);

  morvek_sqlite_statement_bind_text (stmt, 1, nullptr, &error);
  ExpectCritical ("morvek_sqlite_statement_bind_text: assertion 'value != NULL' failed");
  morvek_sqlite_statement_bind_blob (stmt, 1, nullptr, &error);
  ExpectCritical ("morvek_sqlite_statement_bind_blob: assertion 'value != NULL' failed");
  EXPECT_EQ (morvek_sqlite_statement_bind_parameter_index (stmt, nullptr, &error), -1);
  ExpectCritical ("morvek_sqlite_statement_bind_parameter_index: assertion 'name != NULL' failed");
  EXPECT_EQ (error, nullptr);

  /* The refused binds left the earlier value in place. */
  ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW);
  EXPECT_EQ (ColumnInt64 (stmt, 0), 7);
}

/* ------------------------------------------------------ stepping, reading */

TEST_F (StatementTest, ReadsEveryStorageClassThroughEveryReader)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  // Each value is chosen for what its conversions show. '7 dwarfs' gives its numeric prefix 7, 2.5
  // is cut to 2 as an integer, and the blob x'414243' reads as the text ABC but has the numeric
  // value 0.
  Exec (db, "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n NUMERIC);"
            "INSERT INTO t VALUES (42, 2.5, '7 dwarfs', x'414243', NULL)");
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, "SELECT i AS id, r, s, b, n, i + 1 FROM t");
  ASSERT_NE (stmt, nullptr);
  ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW);

  static const struct {
    gint index;
    const char *name;
    // The trailing underscore is needed because decltype is a C++ keyword.
    const char *decltype_;
    MorvekSqliteColumnType type;
    gint64 as_int64;
    gdouble as_double;
    const char *as_text;
    // Expected bytes, written as a string without embedded zeros so that strlen gives their
    // length. For a NULL column this must be "" and not nullptr, since the reader returns an empty
    // GBytes there.
    const char *as_blob;
  } cases[] = {
    { 0, "id", "INTEGER", MORVEK_SQLITE_COLUMN_TYPE_INTEGER, 42, 42.0, "42", "42" },
    { 1, "r", "REAL", MORVEK_SQLITE_COLUMN_TYPE_FLOAT, 2, 2.5, "2.5", "2.5" },
    { 2, "s", "TEXT", MORVEK_SQLITE_COLUMN_TYPE_TEXT, 7, 7.0, "7 dwarfs", "7 dwarfs" },
    { 3, "b", "BLOB", MORVEK_SQLITE_COLUMN_TYPE_BLOB, 0, 0.0, "ABC", "ABC" },
    { 4, "n", "NUMERIC", MORVEK_SQLITE_COLUMN_TYPE_NULL, 0, 0.0, nullptr, "" },
    /* An expression has no declared type. */
    { 5, "i + 1", nullptr, MORVEK_SQLITE_COLUMN_TYPE_INTEGER, 43, 43.0, "43", "43" },
    /* Outside the row SQLite answers NULL for everything; no error. */
    { 7, nullptr, nullptr, MORVEK_SQLITE_COLUMN_TYPE_NULL, 0, 0.0, nullptr, "" },
    { -1, nullptr, nullptr, MORVEK_SQLITE_COLUMN_TYPE_NULL, 0, 0.0, nullptr, "" },
  };

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.index);
      GError *error = nullptr;
      /* The storage class first: a conversion may change what SQLite reports. */
      EXPECT_EQ (morvek_sqlite_statement_column_type (stmt, c.index, &error), c.type);
      EXPECT_TRUE (StringIs (morvek_sqlite_statement_column_name (stmt, c.index, &error), c.name));
      EXPECT_TRUE (StringIs (morvek_sqlite_statement_column_decltype (stmt, c.index, &error), c.decltype_));
      EXPECT_EQ (morvek_sqlite_statement_column_int64 (stmt, c.index, &error), c.as_int64);
      EXPECT_EQ (morvek_sqlite_statement_column_double (stmt, c.index, &error), c.as_double);
      EXPECT_EQ (error, nullptr) << Describe (error);
      g_clear_error (&error);
      // TextIs and BlobIs use an error of their own, so the shared one is checked and cleared
      // before them.
      EXPECT_TRUE (TextIs (stmt, c.index, c.as_text));
      EXPECT_TRUE (BlobIs (stmt, c.index, c.as_blob, strlen (c.as_blob)));
    }

  ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_DONE);
}

TEST_F (StatementTest, StepsRowsToDoneAndResetReruns)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  // SQLite names the first column of a VALUES list column1. With 10 bound to ?1, the rows are 10,
  // 20 and 30.
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, "SELECT column1 * ?1 FROM (VALUES (1), (2), (3))");
  ASSERT_NE (stmt, nullptr);
  GError *error = nullptr;
  morvek_sqlite_statement_bind_int64 (stmt, 1, 10, &error);
  ASSERT_EQ (error, nullptr) << Describe (error);

  EXPECT_EQ (RunInt64s (stmt), (std::vector<gint64>{ 10, 20, 30 }));
  morvek_sqlite_statement_reset (stmt, &error);
  EXPECT_EQ (error, nullptr) << Describe (error);
  // The same numbers again show that reset rewinds the statement but keeps its bindings. Without
  // the 10, the products would be NULL.
  EXPECT_EQ (RunInt64s (stmt), (std::vector<gint64>{ 10, 20, 30 }));

  /* Reset in the middle of a run starts over too. */
  ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW);
  morvek_sqlite_statement_reset (stmt, &error);
  EXPECT_EQ (error, nullptr) << Describe (error);
  EXPECT_EQ (RunInt64s (stmt), (std::vector<gint64>{ 10, 20, 30 }));

  g_autoptr (MorvekSqliteStatement) empty = Prepare (db, "SELECT 1 WHERE 0");
  ASSERT_NE (empty, nullptr);
  // A query with no rows is done at its first step, and that is no error.
  ExpectStep (empty, MORVEK_SQLITE_STEP_RESULT_DONE);
}

/* Once a run has given its last row, however it got there, next and
 * fetch give no row and no error until a reset or new values through
 * the 0.2 binds start another run: SQLite on its own would start it
 * again, and a loop reading until the end would read every row twice.
 * Step and the plain binds keep SQLite's own behaviour, and the readers
 * share the step's position. */
TEST_F (StatementTest, ReadersStayAtTheEndUntilAResetOrANewBinding)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, "SELECT column1 * ?1 FROM (VALUES (1), (2), (3))");
  ASSERT_NE (stmt, nullptr);

  struct End {
    const char *how;
    // Takes a freshly reset statement to its last row and past it, checking the number of rows on
    // the way.
    void (*run) (MorvekSqliteStatement *stmt);
    /* A fetch that reaches the end rewinds the statement for the plain
     * binds; next and step leave it where SQLite refuses them. */
    bool rewound;
  };
  static const End ends[] = {
    { "next",
      [] (MorvekSqliteStatement *s) {
        int rows = 0;
        // The call that finds no fourth row is the one that reaches the end, so the loop counts 3.
        while (morvek_sqlite_statement_next (s, NULL))
          rows++;
        EXPECT_EQ (rows, 3);
      },
      false },
    { "fetch of every row",
      [] (MorvekSqliteStatement *s) {
        // A count of 0 fetches all the remaining rows.
        g_autoptr (MorvekSqliteRowBatch) all = morvek_sqlite_statement_fetch (s, 0, NULL);
        EXPECT_EQ (morvek_sqlite_row_batch_get_n_rows (all), 3u);
      },
      true },
    { "fetches of two",
      [] (MorvekSqliteStatement *s) {
        // Three rows read two at a time come as 2 and then 1. The short second batch is the one
        // that reaches the end.
        for (guint expected : { 2u, 1u })
          {
            g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_statement_fetch (s, 2, NULL);
            EXPECT_EQ (morvek_sqlite_row_batch_get_n_rows (batch), expected);
          }
      },
      true },
    { "a next, then a fetch of the rest",
      [] (MorvekSqliteStatement *s) {
        EXPECT_TRUE (morvek_sqlite_statement_next (s, NULL));
        g_autoptr (MorvekSqliteRowBatch) rest = morvek_sqlite_statement_fetch (s, 0, NULL);
        EXPECT_EQ (morvek_sqlite_row_batch_get_n_rows (rest), 2u);
      },
      true },
    { "step", [] (MorvekSqliteStatement *s) { EXPECT_EQ (RunInt64s (s).size (), 3u); }, false },
  };

  struct Restart {
    const char *how;
    void (*run) (MorvekSqliteStatement *stmt, GError **error);
    /* The value bound from then on. */
    gint64 factor;
    /* SQLite's own bind, refused on a statement that is not rewound. */
    bool plain;
  };
  static const Restart restarts[] = {
    { "reset", [] (MorvekSqliteStatement *s, GError **e) { morvek_sqlite_statement_reset (s, e); }, 10, false },
    { "bind_values",
      [] (MorvekSqliteStatement *s, GError **e) {
        // The cast matters: g_variant_new takes variable arguments, and the format "x" reads a
        // 64-bit integer from them.
        morvek_sqlite_statement_bind_values (s, g_variant_new ("(x)", (gint64) 20), e);
      },
      20, false },
    { "bind_value",
      [] (MorvekSqliteStatement *s, GError **e) {
        g_auto (GValue) value = G_VALUE_INIT;
        g_value_init (&value, G_TYPE_INT);
        g_value_set_int (&value, 30);
        morvek_sqlite_statement_bind_value (s, 1, &value, e);
      },
      30, false },
    { "bind_int64", [] (MorvekSqliteStatement *s, GError **e) { morvek_sqlite_statement_bind_int64 (s, 1, 40, e); },
      40, true },
  };

  for (const End &end : ends)
    for (const Restart &restart : restarts)
      {
        SCOPED_TRACE (std::string (end.how) + ", then " + restart.how);
        GError *error = nullptr;
        // Comes before the bind because the previous round leaves the statement in the middle of a
        // run or at its end, where SQLite refuses a plain bind. Five ends and four restarts make
        // twenty rounds on one statement.
        morvek_sqlite_statement_reset (stmt, &error);
        morvek_sqlite_statement_bind_int64 (stmt, 1, 10, &error);
        ASSERT_EQ (error, nullptr) << Describe (error);

        end.run (stmt);
        // Both readers are tried, and then tried again, because a single empty answer would not
        // show that the end lasts.
        for (int i = 0; i < 2; i++)
          {
            EXPECT_FALSE (morvek_sqlite_statement_next (stmt, &error));
            EXPECT_EQ (error, nullptr) << Describe (error);
            g_autoptr (MorvekSqliteRowBatch) none = morvek_sqlite_statement_fetch (stmt, 2, &error);
            // At the end, fetch returns an empty batch and not NULL. The batch still knows its one
            // column, so NULL is left to mean failure.
            ASSERT_NE (none, nullptr) << Describe (error);
            EXPECT_EQ (morvek_sqlite_row_batch_get_n_rows (none), 0u);
            EXPECT_EQ (morvek_sqlite_row_batch_get_n_columns (none), 1u);
          }
        EXPECT_EQ (morvek_sqlite_statement_get_row (stmt, &error), nullptr);
        EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "no row is current"));
        g_clear_error (&error);

        restart.run (stmt, &error);
        /* SQLite itself refuses the plain binds on a statement at its end. */
        if (restart.plain && !end.rewound)
          {
            EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "bad parameter or other API misuse"));
            // Cleared so that the next round starts without an error, as a GError that is already
            // set must not be passed on. The next round's reset then recovers the statement.
            g_clear_error (&error);
            continue;
          }
        ASSERT_EQ (error, nullptr) << Describe (error);
        EXPECT_TRUE (morvek_sqlite_statement_next (stmt, &error));
        EXPECT_EQ (ColumnInt64 (stmt, 0), restart.factor);
        // Next has used up one of the three rows, so the fetch must find exactly two. Getting
        // three would mean that the run had started over.
        g_autoptr (MorvekSqliteRowBatch) rest = morvek_sqlite_statement_fetch (stmt, 0, &error);
        ASSERT_NE (rest, nullptr) << Describe (error);
        EXPECT_EQ (morvek_sqlite_row_batch_get_n_rows (rest), 2u);
      }

  /* A step past the end runs the statement again, as in SQLite, and the
   * readers go on from the row it reached. */
  GError *error = nullptr;
  morvek_sqlite_statement_reset (stmt, &error);
  morvek_sqlite_statement_bind_int64 (stmt, 1, 40, &error);
  while (morvek_sqlite_statement_next (stmt, &error))
    ;
  EXPECT_FALSE (morvek_sqlite_statement_next (stmt, &error));
  ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW);
  EXPECT_EQ (ColumnInt64 (stmt, 0), 40);
  EXPECT_TRUE (morvek_sqlite_statement_next (stmt, &error));
  // The second row is 2 times 40. It shows that next went on from the row step had reached.
  EXPECT_EQ (ColumnInt64 (stmt, 0), 80);
  EXPECT_EQ (error, nullptr) << Describe (error);
}

TEST_F (StatementTest, StepFailureCarriesConnectionCodeAndMessage)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  // The constraint name holds %s and %n on purpose, so that printf conversions end up in the
  // message SQLite produces.
  Exec (db, "CREATE TABLE t (x UNIQUE, y CONSTRAINT \"100%s%n\" CHECK (y > 0));"
            "INSERT INTO t VALUES (1, 1)");
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, "INSERT INTO t VALUES (?1, ?2)");
  ASSERT_NE (stmt, nullptr);

  static const struct {
    // (1, 1) repeats the x of the row already stored. (2, -1) has a new x, so only the check on y
    // can refuse it.
    gint64 x, y;
    // These are SQLite's extended result codes. The plain SQLITE_CONSTRAINT would not tell which
    // kind of constraint failed.
    gint code;
    const char *message;
  } cases[] = {
    { 1, 1, SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.x" },
    /* A '%' in SQLite's message is not read as a conversion. */
    { 2, -1, SQLITE_CONSTRAINT_CHECK, "CHECK constraint failed: 100%s%n" },
  };

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.message);
      GError *error = nullptr;
      morvek_sqlite_statement_bind_int64 (stmt, 1, c.x, &error);
      morvek_sqlite_statement_bind_int64 (stmt, 2, c.y, &error);
      ASSERT_EQ (error, nullptr) << Describe (error);

      EXPECT_EQ (morvek_sqlite_statement_step (stmt, &error), 0);
      EXPECT_TRUE (IsSqliteError (error, c.code, c.message));
      g_clear_error (&error);

      morvek_sqlite_statement_reset (stmt, &error);
      // sqlite3_reset returns the code of the failed step once more. The library's reset must not
      // report that as a new error.
      EXPECT_EQ (error, nullptr) << Describe (error);
      g_clear_error (&error);
    }

  /* The statement still works after its failures. */
  GError *error = nullptr;
  morvek_sqlite_statement_bind_int64 (stmt, 1, 2, &error);
  morvek_sqlite_statement_bind_int64 (stmt, 2, 2, &error);
  ASSERT_EQ (error, nullptr) << Describe (error);
  ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_DONE);
  g_autoptr (MorvekSqliteStatement) count = Prepare (db, "SELECT count(*) FROM t");
  ASSERT_NE (count, nullptr);
  // The first row and the insert of (2, 2) make two, so the refused inserts stored nothing.
  EXPECT_EQ (RunInt64s (count), std::vector<gint64>{ 2 });
}

TEST_F (StatementTest, BlobReadOutlivesTheRow)
{
  static const struct {
    const char *after;
    void (*act) (MorvekSqliteStatement *stmt);
  } cases[] = {
    { "step", [] (MorvekSqliteStatement *stmt) { ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW); } },
    { "reset", [] (MorvekSqliteStatement *stmt) { morvek_sqlite_statement_reset (stmt, nullptr); } },
    { "close", morvek_sqlite_statement_close },
  };
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.after);
      // Needs a new statement in each round because the last case closes it. The query gives two
      // rows so that the "step" case has another row to move to.
      g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, "SELECT x'010203' UNION ALL SELECT x'040506'");
      ASSERT_NE (stmt, nullptr);
      ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW);
      GError *error = nullptr;
      g_autoptr (GBytes) blob = morvek_sqlite_statement_column_blob (stmt, 0, &error);
      EXPECT_EQ (error, nullptr) << Describe (error);

      c.act (stmt);
      // The pointer SQLite gives for a column is valid only until the next step, reset or
      // finalize. The bytes must therefore be a copy made when the column was read.
      EXPECT_TRUE (BytesAre (blob, "\x01\x02\x03", 3));
    }
}

/* ----------------------------------------------------------------- binding */

TEST_F (StatementTest, BindsEveryKindOfValue)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  // One parameter used three times: column 0 gives its type, column 1 its literal, and column 2
  // the value itself.
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, "SELECT typeof (?1), quote (?1), ?1");
  ASSERT_NE (stmt, nullptr);

  for (const BindCase &c : bind_cases)
    {
      SCOPED_TRACE (c.what);
      GError *error = nullptr;
      c.bind (stmt, 1, &error);
      EXPECT_EQ (error, nullptr) << Describe (error);
      g_clear_error (&error);

      ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW);
      EXPECT_TRUE (TextIs (stmt, 0, c.sql_type));
      EXPECT_TRUE (TextIs (stmt, 1, c.quoted));
      EXPECT_EQ (ColumnType (stmt, 2), c.column_type);
      // Rewinds the statement for the next case, since SQLite refuses a bind while a row is
      // current.
      morvek_sqlite_statement_reset (stmt, nullptr);
    }

  /* An empty blob and a NULL both read back as an empty GBytes. */
  g_autoptr (MorvekSqliteStatement) blobs = Prepare (db, "SELECT ?1, ?2");
  ASSERT_NE (blobs, nullptr);
  g_autoptr (GBytes) empty = g_bytes_new (nullptr, 0);
  GError *error = nullptr;
  morvek_sqlite_statement_bind_blob (blobs, 1, empty, &error);
  EXPECT_EQ (error, nullptr) << Describe (error);
  g_clear_error (&error);
  ExpectStep (blobs, MORVEK_SQLITE_STEP_RESULT_ROW);
  EXPECT_EQ (ColumnType (blobs, 0), MORVEK_SQLITE_COLUMN_TYPE_BLOB);
  EXPECT_TRUE (BlobIs (blobs, 0, "", 0));
  // Parameter 2 was never bound and so is NULL. The bytes look the same as those of the empty
  // blob, and only the column type separates them.
  EXPECT_EQ (ColumnType (blobs, 1), MORVEK_SQLITE_COLUMN_TYPE_NULL);
  EXPECT_TRUE (BlobIs (blobs, 1, "", 0));
}

TEST_F (StatementTest, BindRefusedBySqliteCarriesItsError)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, "SELECT ?1");
  ASSERT_NE (stmt, nullptr);

  for (const BindCase &c : bind_cases)
    for (gint index : { 0, 2 })
      {
        SCOPED_TRACE (std::string (c.what) + " at " + std::to_string (index));
        GError *error = nullptr;
        c.bind (stmt, index, &error);
        EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "column index out of range"));
        g_clear_error (&error);
      }

  /* Between a step and the next reset SQLite takes no binding at all. */
  ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW);
  for (const BindCase &c : bind_cases)
    {
      SCOPED_TRACE (std::string (c.what) + " while running");
      GError *error = nullptr;
      // Index 1 is valid, so only the running state can be the cause. The error is SQLITE_MISUSE
      // here and not SQLITE_RANGE.
      c.bind (stmt, 1, &error);
      EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "bad parameter or other API misuse"));
      g_clear_error (&error);
    }
}

TEST_F (StatementTest, RebindClearAndResetKeepTheRightValues)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, "SELECT ?1, ?2");
  ASSERT_NE (stmt, nullptr);
  GError *error = nullptr;
  morvek_sqlite_statement_bind_int64 (stmt, 1, 1, &error);
  // The second bind to the same parameter replaces the integer with text of another type, and only
  // the text may show up in the rows.
  morvek_sqlite_statement_bind_text (stmt, 1, "second", &error);
  morvek_sqlite_statement_bind_double (stmt, 2, 0.5, &error);
  ASSERT_EQ (error, nullptr) << Describe (error);

  for (const char *run : { "first run", "after reset" })
    {
      SCOPED_TRACE (run);
      ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW);
      EXPECT_EQ (ColumnType (stmt, 0), MORVEK_SQLITE_COLUMN_TYPE_TEXT);
      EXPECT_TRUE (TextIs (stmt, 0, "second"));
      EXPECT_EQ (ColumnType (stmt, 1), MORVEK_SQLITE_COLUMN_TYPE_FLOAT);
      // The reset of the last round matters too: clear_bindings below is refused while the
      // statement is on a row.
      morvek_sqlite_statement_reset (stmt, &error);
    }

  morvek_sqlite_statement_clear_bindings (stmt, &error);
  ASSERT_EQ (error, nullptr) << Describe (error);
  ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW);
  EXPECT_EQ (ColumnType (stmt, 0), MORVEK_SQLITE_COLUMN_TYPE_NULL);
  EXPECT_EQ (ColumnType (stmt, 1), MORVEK_SQLITE_COLUMN_TYPE_NULL);
}

/* SQLite frees the values clear_bindings replaces, and the current row may
 * still point into them: a running statement keeps its bindings, as every
 * bind refuses it too. */
TEST_F (StatementTest, ClearBindingsRefusesARunningStatement)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, "SELECT ?1");
  ASSERT_NE (stmt, nullptr);
  GError *error = nullptr;
  morvek_sqlite_statement_bind_text (stmt, 1, "secret", &error);
  ASSERT_EQ (error, nullptr) << Describe (error);

  ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW);
  morvek_sqlite_statement_clear_bindings (stmt, &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "bad parameter or other API misuse"));
  g_clear_error (&error);
  EXPECT_TRUE (TextIs (stmt, 0, "secret"));
  // Reading the row as text and as bytes after the refused call shows that the memory behind the
  // current row is still intact.
  EXPECT_TRUE (BlobIs (stmt, 0, "secret", 6));

  /* Nothing was cleared, and after a reset clearing works again. */
  morvek_sqlite_statement_reset (stmt, &error);
  ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW);
  EXPECT_TRUE (TextIs (stmt, 0, "secret"));
  morvek_sqlite_statement_reset (stmt, &error);
  // The reset just before is what makes this call succeed. The step that follows then reads NULL.
  morvek_sqlite_statement_clear_bindings (stmt, &error);
  ASSERT_EQ (error, nullptr) << Describe (error);
  ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW);
  EXPECT_EQ (ColumnType (stmt, 0), MORVEK_SQLITE_COLUMN_TYPE_NULL);
}

TEST_F (StatementTest, LooksUpNamedParameters)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  // The named parameters take 1, 2 and 3, ?5 takes the number it states, and the plain '?' takes
  // the next one, 6.
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, "SELECT :a, @b, $c, ?5, ?");
  ASSERT_NE (stmt, nullptr);
  // The count is the highest parameter number and not how many are written, so five markers give 6
  // here.
  ASSERT_EQ (morvek_sqlite_statement_get_bind_parameter_count (stmt), 6);

  // The prefix is part of the name, so "a" does not find ":a". An unknown name answers 0 with no
  // error, and 0 is not a valid index to bind to.
  static const struct {
    const char *name;
    gint index;
  } by_name[] = {
    { ":a", 1 }, { "@b", 2 }, { "$c", 3 }, { "?5", 5 }, { "a", 0 }, { ":missing", 0 }, { "", 0 },
  };
  for (const auto &c : by_name)
    {
      SCOPED_TRACE (c.name);
      GError *error = nullptr;
      EXPECT_EQ (morvek_sqlite_statement_bind_parameter_index (stmt, c.name, &error), c.index);
      EXPECT_EQ (error, nullptr) << Describe (error);
      g_clear_error (&error);
    }

  /* 4 is the gap below ?5, 6 the plain '?', 7 past the end. */
  static const struct {
    gint index;
    const char *name;
  } by_index[] = {
    { 0, nullptr }, { 1, ":a" }, { 2, "@b" }, { 3, "$c" }, { 4, nullptr }, { 5, "?5" }, { 6, nullptr }, { 7, nullptr },
  };
  for (const auto &c : by_index)
    {
      SCOPED_TRACE (c.index);
      GError *error = nullptr;
      EXPECT_TRUE (StringIs (morvek_sqlite_statement_bind_parameter_name (stmt, c.index, &error), c.name));
      EXPECT_EQ (error, nullptr) << Describe (error);
      g_clear_error (&error);
    }

  GError *error = nullptr;
  // The lookup is evaluated first and gives 3, which is then used as the index to bind. The value
  // shows up in column 2 because columns count from 0 and parameters from 1.
  morvek_sqlite_statement_bind_int64 (stmt, morvek_sqlite_statement_bind_parameter_index (stmt, "$c", &error), 9,
                                      &error);
  ASSERT_EQ (error, nullptr) << Describe (error);
  ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW);
  EXPECT_EQ (ColumnInt64 (stmt, 2), 9);

  g_autofree gchar *name = morvek_sqlite_statement_bind_parameter_name (stmt, 1, &error);
  morvek_sqlite_statement_close (stmt);
  // The name was read before the close and is still readable after it, so it belongs to the caller
  // and not to the statement.
  EXPECT_STREQ (name, ":a");
}

TEST_F (StatementTest, TextStopsAtEmbeddedNul)
{
  // Five characters and a terminator. The bind takes no length and so stops at the first zero
  // byte, which leaves "ab" with a length of 2.
  static const char bound[] = "ab\0cd";
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, "SELECT ?1, length (?1), CAST (x'610062' AS TEXT)");
  ASSERT_NE (stmt, nullptr);
  GError *error = nullptr;
  morvek_sqlite_statement_bind_text (stmt, 1, bound, &error);
  ASSERT_EQ (error, nullptr) << Describe (error);

  ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW);
  EXPECT_TRUE (TextIs (stmt, 0, "ab"));
  EXPECT_EQ (ColumnInt64 (stmt, 1), 2);
  EXPECT_EQ (ColumnType (stmt, 2), MORVEK_SQLITE_COLUMN_TYPE_TEXT);
  // The cast makes a text value of three bytes with a zero in the middle. Column text comes back
  // as a C string without a length, so a caller sees only "a" and has to read the blob to get the
  // rest.
  EXPECT_TRUE (TextIs (stmt, 2, "a"));
  /* The same value read as bytes keeps all three. */
  EXPECT_TRUE (BlobIs (stmt, 2, "a\0b", 3));
}

TEST_F (StatementTest, BoundValuesAreCopies)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, "SELECT ?1, ?2, ?3");
  ASSERT_NE (stmt, nullptr);
  GError *error = nullptr;

  char changed[] = "original";
  morvek_sqlite_statement_bind_text (stmt, 1, changed, &error);
  // Overwrites every character but not the terminator. A binding that only kept the pointer would
  // read back as a row of X.
  memset (changed, 'X', strlen (changed));

  gchar *freed = g_strdup ("freed");
  morvek_sqlite_statement_bind_text (stmt, 2, freed, &error);
  // The string is freed before the step, so the value must have been copied during the bind.
  g_free (freed);

  guint8 data[] = { 1, 2, 3 };
  GBytes *bytes = g_bytes_new_static (data, sizeof data);
  morvek_sqlite_statement_bind_blob (stmt, 3, bytes, &error);
  // The static GBytes shares this array, so the change is visible through it. Holding a reference
  // to the GBytes would not be enough to pass: the bytes themselves must have been copied.
  data[0] = 9;
  g_bytes_unref (bytes);
  ASSERT_EQ (error, nullptr) << Describe (error);

  ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW);
  EXPECT_TRUE (TextIs (stmt, 0, "original"));
  EXPECT_TRUE (TextIs (stmt, 1, "freed"));
  EXPECT_TRUE (BlobIs (stmt, 2, "\x01\x02\x03", 3));
}

TEST_F (StatementTest, HostileTextIsStoredVerbatim)
{
  static const char *const texts[] = {
    "O'Brien", "\"double\" and 'single'", "'); DROP TABLE t; --", "%s%n%s%n", "?1 :a",
  };
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  Exec (db, "CREATE TABLE t (v TEXT)");
  g_autoptr (MorvekSqliteStatement) insert = Prepare (db, "INSERT INTO t VALUES (?1)");
  ASSERT_NE (insert, nullptr);

  for (const char *text : texts)
    {
      GError *error = nullptr;
      morvek_sqlite_statement_bind_text (insert, 1, text, &error);
      EXPECT_EQ (error, nullptr) << Describe (error);
      g_clear_error (&error);
      ExpectStep (insert, MORVEK_SQLITE_STEP_RESULT_DONE);
      // Needed before the next text can be bound to the same statement.
      morvek_sqlite_statement_reset (insert, nullptr);
    }

  // The rowids grow with each insert into this new table, so this order matches the order of the
  // array.
  g_autoptr (MorvekSqliteStatement) select = Prepare (db, "SELECT v FROM t ORDER BY rowid");
  ASSERT_NE (select, nullptr);
  for (const char *text : texts)
    {
      SCOPED_TRACE (text);
      ExpectStep (select, MORVEK_SQLITE_STEP_RESULT_ROW);
      EXPECT_TRUE (TextIs (select, 0, text));
    }
  // No rows are left over, so each text made exactly one row, and the table is still there after
  // the text that spells out a DROP TABLE.
  ExpectStep (select, MORVEK_SQLITE_STEP_RESULT_DONE);
}

TEST_F (StatementTest, OversizeBlobIsRefusedAndKeepsPreviousBinding)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, "SELECT ?1");
  ASSERT_NE (stmt, nullptr);
  g_autoptr (GBytes) previous = g_bytes_new_static ("abc", 3);
  GError *error = nullptr;
  morvek_sqlite_statement_bind_blob (stmt, 1, previous, &error);
  ASSERT_EQ (error, nullptr) << Describe (error);

  OversizeBytes oversize;
  ASSERT_NE (oversize.get (), nullptr);
  // The value is one byte over the limit and must be refused by its size alone, because any
  // attempt to copy it would fault.
  morvek_sqlite_statement_bind_blob (stmt, 1, oversize.get (), &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_TOOBIG, "blob exceeds the maximum size sqlite can bind"));
  g_clear_error (&error);

  ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW);
  // The refusal comes before the old value is replaced, so the three bytes bound earlier are still
  // what the query returns.
  EXPECT_TRUE (BlobIs (stmt, 0, "abc", 3));
}
