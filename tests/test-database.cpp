/* Tests of the error domain, the enumerations, connections, exec and
 * prepare. */

#include "test-support.h"

#include <glib/gstdio.h>

#include <functional>

namespace {

// One expected entry of a GEnumClass. It is compared with the GEnumValue at the same index, so a
// member's place in the list counts as well as its value, name and nick.
struct EnumMember {
  gint value;
  const char *name;
  const char *nick;
};

// Holds the type's getter rather than its GType, so building this static table registers nothing,
// and the test can call the getter twice and compare the answers.
struct EnumCase {
  GType (*get_type) (void);
  const char *type_name;
  std::vector<EnumMember> members;
};

// Members stand in the order of the registered class's values array. The member count is compared
// too, so a value added to an enumeration needs a row here.
const EnumCase enum_cases[] = {
  { morvek_sqlite_sqlite_error_get_type,
    "MorvekSqliteSqliteError",
    { { 0, "MORVEK_SQLITE_SQLITE_ERROR_FAILED", "failed" } } },
  { morvek_sqlite_open_mode_get_type,
    "MorvekSqliteOpenMode",
    { { 0, "MORVEK_SQLITE_OPEN_MODE_READONLY", "readonly" },
      { 1, "MORVEK_SQLITE_OPEN_MODE_READWRITE", "readwrite" },
      { 2, "MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE", "readwrite-create" } } },
  { morvek_sqlite_step_result_get_type,
    "MorvekSqliteStepResult",
    { { 0, "MORVEK_SQLITE_STEP_RESULT_ROW", "row" }, { 1, "MORVEK_SQLITE_STEP_RESULT_DONE", "done" } } },
  { morvek_sqlite_column_type_get_type,
    "MorvekSqliteColumnType",
    { { 0, "MORVEK_SQLITE_COLUMN_TYPE_INTEGER", "integer" },
      { 1, "MORVEK_SQLITE_COLUMN_TYPE_FLOAT", "float" },
      { 2, "MORVEK_SQLITE_COLUMN_TYPE_TEXT", "text" },
      { 3, "MORVEK_SQLITE_COLUMN_TYPE_BLOB", "blob" },
      { 4, "MORVEK_SQLITE_COLUMN_TYPE_NULL", "null" } } },
};

// The length of -1 makes GLib take @contents up to its terminating NUL, so it cannot carry
// embedded zero bytes. A failed ASSERT returns from this helper only; the calling test carries on
// with the failure recorded.
void
WriteFile (const std::string &path, const char *contents)
{
  ASSERT_TRUE (g_file_set_contents (path.c_str (), contents, -1, nullptr));
}

/* A toggle reference as a binding holds one: dropped once it is the last. */
void
DropToggleReferenceWhenLast (gpointer data, GObject *object, gboolean is_last_ref)
{
  // GObject also notifies with FALSE when a second reference appears, and that call is ignored.
  // Removal looks the toggle reference up by function and data together, so both must match what
  // g_object_add_toggle_ref was given. It gives up the last strong reference, so @object must not
  // be used after it.
  if (is_last_ref)
    g_object_remove_toggle_ref (object, DropToggleReferenceWhenLast, data);
}

// A GWeakNotify: @db arrives as the user data, and the object being disposed, the second argument,
// is not needed. The pointer is borrowed, so something must still hold the connection when the
// notify runs.
void
CloseConnection (gpointer db, GObject *)
{
  morvek_sqlite_database_close (static_cast<MorvekSqliteDatabase *> (db));
}

} // namespace

TEST (TypeRegistration, EnumerationsHaveExactlyTheirMembers)
{
  for (const EnumCase &c : enum_cases)
    {
      SCOPED_TRACE (c.type_name);
      GType type = c.get_type ();

      // A second call has to return the same GType: the type is registered once and then looked
      // up.
      EXPECT_EQ (c.get_type (), type);
      EXPECT_TRUE (G_TYPE_IS_ENUM (type));
      EXPECT_STREQ (g_type_name (type), c.type_name);

      auto *klass = static_cast<GEnumClass *> (g_type_class_ref (type));
      // An ASSERT, because the loop runs to n_values and indexes c.members with it: a class with
      // more values than the table would read past the end of the vector.
      ASSERT_EQ (klass->n_values, c.members.size ());
      for (guint i = 0; i < klass->n_values; i++)
        {
          EXPECT_EQ (klass->values[i].value, c.members[i].value);
          EXPECT_STREQ (klass->values[i].value_name, c.members[i].name);
          EXPECT_STREQ (klass->values[i].value_nick, c.members[i].nick);
        }
      g_type_class_unref (klass);
    }
}

TEST (TypeRegistration, ClassesDeriveFromGObjectWithReadOnlyProperties)
{
  struct {
    GType type;
    const char *name;
    std::vector<std::pair<const char *, GType> > properties;
  } cases[] = {
    { MORVEK_SQLITE_TYPE_DATABASE,
      "MorvekSqliteDatabase",
      { { "is-open", G_TYPE_BOOLEAN },
        { "last-insert-rowid", G_TYPE_INT64 },
        { "changes", G_TYPE_INT64 },
        { "in-transaction", G_TYPE_BOOLEAN } } },
    { MORVEK_SQLITE_TYPE_STATEMENT,
      "MorvekSqliteStatement",
      { { "is-valid", G_TYPE_BOOLEAN },
        { "column-count", G_TYPE_INT },
        { "bind-parameter-count", G_TYPE_INT },
        { "sql", G_TYPE_STRING },
        { "expanded-sql", G_TYPE_STRING } } },
  };

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      EXPECT_STREQ (g_type_name (c.type), c.name);
      EXPECT_EQ (g_type_parent (c.type), G_TYPE_OBJECT);

      auto *klass = static_cast<GObjectClass *> (g_type_class_ref (c.type));
      guint n_properties = 0;
      GParamSpec **pspecs = g_object_class_list_properties (klass, &n_properties);
      // The list is used for its length alone. Together with the lookup by name below, an equal
      // count proves that the class has these properties and no others, and it keeps the index
      // inside c.properties.
      ASSERT_EQ (n_properties, c.properties.size ());
      for (guint i = 0; i < n_properties; i++)
        {
          GParamSpec *pspec = g_object_class_find_property (klass, c.properties[i].first);
          ASSERT_NE (pspec, nullptr) << c.properties[i].first;
          EXPECT_EQ (pspec->value_type, c.properties[i].second);
          // The flags are compared as a whole, so a property that gained a further flag, such as
          // G_PARAM_WRITABLE, would fail here even though reading it still worked.
          EXPECT_EQ (pspec->flags, 225u);
          EXPECT_STREQ (g_param_spec_get_nick (pspec), c.properties[i].first);
          EXPECT_STREQ (g_param_spec_get_blurb (pspec), c.properties[i].first);
          // Property ids start at 1, since GObject reserves 0, and follow the order of the table:
          // "is-open" is row 0 with id 1, "last-insert-rowid" row 1 with id 2. Rows must therefore
          // stay in the order of the ids.
          EXPECT_EQ (pspec->param_id, i + 1);
        }
      // Only the array belongs to the caller; the GParamSpecs in it belong to the class, which is
      // let go on the next line.
      g_free (pspecs);
      g_type_class_unref (klass);
    }
}

class ErrorDomainTest : public LibraryTest {};

TEST_F (ErrorDomainTest, QuarkNamesTheDomain)
{
  // A quark's number depends on what the process registered before it, so the test pins the
  // string, which is the same in every run.
  EXPECT_STREQ (g_quark_to_string (morvek_sqlite_sqlite_error_quark ()), "morvek-sqlite-sqlite-error-quark");
}

TEST_F (ErrorDomainTest, ErrorCarriesCodeAndMessageVerbatim)
{
  // The code is carried as given, whether it is an enumeration member, an extended SQLite code or
  // negative. The message with "%s %n %d" shows that the text is never used as a printf format,
  // where those conversions would consume arguments that do not exist. An empty message stays
  // empty and is not replaced by a standard text.
  const struct {
    gint code;
    const char *message;
  } cases[] = {
    { SQLITE_CONSTRAINT_UNIQUE, "no member of the enumeration" },
    { MORVEK_SQLITE_SQLITE_ERROR_FAILED, "zero" },
    { SQLITE_ERROR, "100%s %n %d" },
    { SQLITE_BUSY, "" },
    { -7, "any value" },
  };

  for (const auto &c : cases)
    {
      GError *error = morvek_sqlite_sqlite_error (c.code, c.message);
      EXPECT_TRUE (IsSqliteError (error, c.code, c.message));
      g_error_free (error);
    }
}

TEST_F (ErrorDomainTest, NullMessageIsRefused)
{
  // A null message is a caller's mistake, so it gives no GError at all: the function returns NULL
  // and logs a critical, and both are checked.
  EXPECT_EQ (morvek_sqlite_sqlite_error (1, nullptr), nullptr);
  ExpectCritical ("morvek_sqlite_sqlite_error: assertion 'message != NULL' failed");
}

class MakeErrorTest : public LibraryTest {
protected:
  /* A connection whose most recent failure is a UNIQUE violation, extended
   * code 2067. */
  static MorvekSqliteDatabase *OpenAfterUniqueViolation ()
  {
    MorvekSqliteDatabase *db = OpenMemory ();
    GError *error = nullptr;

    morvek_sqlite_database_exec (db, "CREATE TABLE t (x UNIQUE); INSERT INTO t VALUES (1)", nullptr);
    // The failed insert leaves 2067 and its message as the connection's most recent error, which
    // is what make_error reads later. Nothing else may run on @db in between, since another SQLite
    // call could replace that state. The caller owns the connection returned.
    morvek_sqlite_database_exec (db, "INSERT INTO t VALUES (1)", &error);
    EXPECT_TRUE (IsSqliteError (error, SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.x"));
    g_clear_error (&error);
    return db;
  }
};

/* The code is the connection's extended code when it refines the given
 * code, else the given code; the message is the caller's, else the
 * connection's, else SQLite's standard text. */
TEST_F (MakeErrorTest, ChoosesCodeAndMessage)
{
  g_autoptr (MorvekSqliteDatabase) violated = OpenAfterUniqueViolation ();
  g_autoptr (MorvekSqliteDatabase) fresh = OpenMemory ();
  g_autoptr (MorvekSqliteDatabase) closed = morvek_sqlite_database_new ();
  const char *unique = "UNIQUE constraint failed: t.x";

  // The low byte of an extended code is its primary code: 2067 is 8 * 256 + 19, and
  // SQLITE_CONSTRAINT is 19, so 2067 refines it. SQLITE_MISUSE is 21, so that row keeps the given
  // code and takes only the connection's message. A fresh connection has no failure, and its text
  // is "not an error"; a closed one has no handle to ask, so the text comes from the code itself.
  // Four rows read the same violation, so make_error must not disturb it.
  const struct {
    MorvekSqliteDatabase *db;
    gint code;
    const char *message;
    gint expected_code;
    const char *expected_message;
  } cases[] = {
    { violated, SQLITE_CONSTRAINT, nullptr, SQLITE_CONSTRAINT_UNIQUE, unique },
    { violated, SQLITE_CONSTRAINT, "given", SQLITE_CONSTRAINT_UNIQUE, "given" },
    { violated, SQLITE_MISUSE, nullptr, SQLITE_MISUSE, unique },
    { violated, SQLITE_CONSTRAINT_UNIQUE, nullptr, SQLITE_CONSTRAINT_UNIQUE, unique },
    { fresh, SQLITE_CANTOPEN, nullptr, SQLITE_CANTOPEN, "not an error" },
    { closed, SQLITE_CANTOPEN, nullptr, SQLITE_CANTOPEN, "unable to open database file" },
    { closed, SQLITE_CONSTRAINT_UNIQUE, "given", SQLITE_CONSTRAINT_UNIQUE, "given" },
  };

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.code);
      GError *error = morvek_sqlite_database_make_error (c.db, c.code, c.message);
      EXPECT_TRUE (IsSqliteError (error, c.expected_code, c.expected_message));
      g_error_free (error);
    }
}

class OpenTest : public LibraryTest {
protected:
  // A fixture member outlives the locals of the test body, so connections held there by g_autoptr
  // are released before the directory object is destroyed.
  TempDir dir_;
};

TEST_F (OpenTest, MissingFileIsRefusedUnlessCreating)
{
  const std::string path = dir_.Path ("missing.db");

  for (MorvekSqliteOpenMode mode : { MORVEK_SQLITE_OPEN_MODE_READONLY, MORVEK_SQLITE_OPEN_MODE_READWRITE })
    {
      SCOPED_TRACE (mode);
      GError *error = nullptr;
      EXPECT_EQ (morvek_sqlite_database_open (path.c_str (), mode, FALSE, &error), nullptr);
      ASSERT_NE (error, nullptr);
      EXPECT_EQ (error->domain, MORVEK_SQLITE_SQLITE_ERROR);
      // SQLite may report an extended code here, depending on why the file could not be opened.
      // The low byte is the primary code: 526, for instance, is 2 * 256 + 14 and gives 14,
      // SQLITE_CANTOPEN.
      EXPECT_EQ (error->code & 0xff, SQLITE_CANTOPEN);
      EXPECT_STREQ (error->message, "unable to open database file");
      g_error_free (error);
    }
  // Being refused is not enough: neither attempt may leave an empty file behind.
  EXPECT_FALSE (g_file_test (path.c_str (), G_FILE_TEST_EXISTS));
}

TEST_F (OpenTest, CreatingModeAndOutOfRangeModesCreateTheFile)
{
  /* 3 is the one value past the members that a C++ enumeration can hold;
   * the C header test opens with a value far outside. */
  const MorvekSqliteOpenMode modes[] = { MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, MorvekSqliteOpenMode (3) };

  for (MorvekSqliteOpenMode mode : modes)
    {
      SCOPED_TRACE (mode);
      // The mode goes into the name, giving created-2.db and created-3.db, so that the second
      // round cannot pass by finding the file the first one made.
      const std::string path = dir_.Path (("created-" + std::to_string (mode) + ".db").c_str ());
      GError *error = nullptr;
      g_autoptr (MorvekSqliteDatabase) db = morvek_sqlite_database_open (path.c_str (), mode, FALSE, &error);
      ASSERT_NE (db, nullptr);
      EXPECT_EQ (error, nullptr);

      // Each variable starts at a value other than the one expected, so a property that
      // g_object_get failed to write would be caught. The types matter as well: the values are
      // stored through untyped variadic pointers, and a 32-bit variable for an int64 property
      // would be overrun.
      gboolean is_open = FALSE, in_transaction = TRUE;
      gint64 changes = -1, rowid = -1;
      g_object_get (db, "is-open", &is_open, "changes", &changes, "last-insert-rowid", &rowid, "in-transaction",
                    &in_transaction, NULL);
      EXPECT_TRUE (is_open);
      EXPECT_EQ (changes, 0);
      EXPECT_EQ (rowid, 0);
      EXPECT_FALSE (in_transaction);

      // A table is written before the file is looked for, so the check does not depend on how
      // early SQLite puts the file on disk.
      Exec (db, "CREATE TABLE t (x)");
      EXPECT_TRUE (g_file_test (path.c_str (), G_FILE_TEST_IS_REGULAR));
    }
}

TEST_F (OpenTest, ReadOnlyConnectionRefusesWrites)
{
  const std::string path = dir_.Path ("ro.db");
  // The file and its table have to exist first, because a read-only open creates nothing. The
  // insert commits by itself, so the writer can stay open without holding a lock against the
  // reader.
  g_autoptr (MorvekSqliteDatabase) writer = Open (path);
  Exec (writer, "CREATE TABLE t (x); INSERT INTO t VALUES (1)");

  GError *error = nullptr;
  g_autoptr (MorvekSqliteDatabase) reader =
    morvek_sqlite_database_open (path.c_str (), MORVEK_SQLITE_OPEN_MODE_READONLY, FALSE, &error);
  ASSERT_NE (reader, nullptr);
  morvek_sqlite_database_exec (reader, "INSERT INTO t VALUES (2)", &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_READONLY, "attempt to write a readonly database"));
  g_clear_error (&error);
}

/* SQLite reads the file lazily, so a file that is not a database opens and
 * fails on first use. */
TEST_F (OpenTest, FileThatIsNotADatabaseFailsOnFirstUse)
{
  const std::string path = dir_.Path ("text.db");
  WriteFile (path, "This is plain text, long enough to fill the header of a database file. ....................");

  GError *error = nullptr;
  g_autoptr (MorvekSqliteDatabase) db =
    morvek_sqlite_database_open (path.c_str (), MORVEK_SQLITE_OPEN_MODE_READWRITE, FALSE, &error);
  ASSERT_NE (db, nullptr);
  morvek_sqlite_database_exec (db, "SELECT * FROM sqlite_master", &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_NOTADB, "file is not a database"));
  // The error has to be NULL again before its address is passed on, since GLib does not allow one
  // GError to be set over another. The tests that reuse one variable clear it after each check for
  // this reason.
  g_clear_error (&error);

  // The connection stays open after the first failure, and compiling the query alone, without
  // running it, meets the same error because SQLite must read the schema for it.
  EXPECT_EQ (morvek_sqlite_database_prepare (db, "SELECT * FROM sqlite_master", &error), nullptr);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_NOTADB, "file is not a database"));
  g_clear_error (&error);
}

TEST_F (OpenTest, NullPathIsRefused)
{
  GError *error = nullptr;
  EXPECT_EQ (morvek_sqlite_database_open (nullptr, MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error), nullptr);
  ExpectCritical ("morvek_sqlite_database_open: assertion 'path != NULL' failed");
  // A null path is reported as a critical only; the error location is left untouched.
  EXPECT_EQ (error, nullptr);
}

/* Debian's SQLite is built to read URI names whatever the open flags say;
 * switching that off for the process shows what the uri argument adds. */
class UriTest : public OpenTest {
protected:
  void SetUp () override
  {
    OpenTest::SetUp ();
    // The switch comes before the test opens its connections, since the setting has to be in place
    // when a name is opened.
    SetProcessUriDefault (0);
  }

  void TearDown () override
  {
    // Puts back the default that SQLite was compiled with, so that later tests in the same process
    // see the library as the build made it.
    SetProcessUriDefault (sqlite3_compileoption_used ("USE_URI"));
    OpenTest::TearDown ();
  }

  static void SetProcessUriDefault (int enabled)
  {
    // sqlite3_config is refused with SQLITE_MISUSE while the library is initialised, so the change
    // has to sit between a shutdown and a new initialisation. The setting holds for the whole
    // process, and SQLite requires all connections to be closed before a shutdown: a test using
    // this fixture must not leave one open.
    ASSERT_EQ (sqlite3_shutdown (), SQLITE_OK);
    ASSERT_EQ (sqlite3_config (SQLITE_CONFIG_URI, enabled), SQLITE_OK);
    ASSERT_EQ (sqlite3_initialize (), SQLITE_OK);
  }
};

TEST_F (UriTest, QueryParametersApplyOnlyWithTheUriFlag)
{
  const std::string path = dir_.Path ("uri.db");
  {
    g_autoptr (MorvekSqliteDatabase) writer = Open (path);
    Exec (writer, "CREATE TABLE t (x)");
    morvek_sqlite_database_close (writer);
  }
  const std::string uri = "file:" + path + "?mode=ro";
  GError *error = nullptr;

  /* Without the flag the name is a relative path below "file:". */
  EXPECT_EQ (morvek_sqlite_database_open (uri.c_str (), MORVEK_SQLITE_OPEN_MODE_READWRITE, FALSE, &error), nullptr);
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->code & 0xff, SQLITE_CANTOPEN);
  g_clear_error (&error);

  /* With it, "mode=ro" makes a read-write open read-only. */
  g_autoptr (MorvekSqliteDatabase) db =
    morvek_sqlite_database_open (uri.c_str (), MORVEK_SQLITE_OPEN_MODE_READWRITE, TRUE, &error);
  ASSERT_NE (db, nullptr);
  // The read succeeds, so the failure of the insert below is about writing and not about opening
  // the file or finding the table.
  Exec (db, "SELECT * FROM t");
  morvek_sqlite_database_exec (db, "INSERT INTO t VALUES (1)", &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_READONLY, "attempt to write a readonly database"));
  g_clear_error (&error);
  morvek_sqlite_database_close (db);
}

/* Runs a test in another working directory and comes back afterwards. */
class WorkingDirectory {
public:
  // The old directory is taken in the initialiser, before the body changes it. The working
  // directory belongs to the whole process, so no other thread may depend on relative paths while
  // such an object lives.
  explicit WorkingDirectory (const std::string &path) : previous_ (g_get_current_dir ())
  {
    EXPECT_EQ (g_chdir (path.c_str ()), 0) << path;
  }
  // Returns from the directory even when an ASSERT leaves the test early. The string is freed last
  // because the change back and its failure message both use it.
  ~WorkingDirectory ()
  {
    EXPECT_EQ (g_chdir (previous_), 0) << previous_;
    g_free (previous_);
  }

private:
  gchar *previous_;
};

/* SQLite's build may read names as URIs whatever the flags say (Debian's
 * does); without the uri argument a name is a file name all the same. The
 * process default is left as the build sets it. */
TEST_F (OpenTest, NameStartingWithFileIsAFileUnlessUriIsSet)
{
  static const struct {
    const char *name;
    gboolean uri;
    const char *file; /* the file it makes in the directory, or NULL */
  } cases[] = {
    { "file:data.db?mode=memory", FALSE, "file:data.db?mode=memory" },
    { "file:memory.db?mode=memory", TRUE, nullptr },
    { "plain.db", FALSE, "plain.db" },
  };
  // Being a local, it is destroyed before the fixture's dir_, so the process has left the
  // temporary directory by the time that object goes. The relative names in the table all resolve
  // inside it.
  WorkingDirectory here (dir_.Path (""));

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      // Two rounds tell a stored database from one in memory: the same SQL is run on each open,
      // and only a file remembers the table from the first round.
      for (const char *round : { "create", "reopen" })
        {
          SCOPED_TRACE (round);
          GError *error = nullptr;
          g_autoptr (MorvekSqliteDatabase) db =
            morvek_sqlite_database_open (c.name, MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, c.uri, &error);
          ASSERT_NE (db, nullptr) << Describe (error);
          morvek_sqlite_database_exec (db, "CREATE TABLE t (x); INSERT INTO t VALUES (1)", &error);
          // For "plain.db", "create" gives false and the SQL succeeds; "reopen" gives true and
          // CREATE TABLE fails because the table is there already. For
          // "file:memory.db?mode=memory" with the uri argument, @file is NULL, so both rounds
          // expect success on an empty database.
          const bool stored = c.file != nullptr && g_str_equal (round, "reopen");
          if (stored)
            {
              EXPECT_TRUE (IsSqliteError (error, SQLITE_ERROR, "table t already exists"));
            }
          else
            {
              EXPECT_EQ (error, nullptr) << Describe (error);
            }
          g_clear_error (&error);
          morvek_sqlite_database_close (db);
        }
      EXPECT_TRUE (c.file == nullptr || g_file_test (dir_.Path (c.file).c_str (), G_FILE_TEST_IS_REGULAR));
    }
  EXPECT_FALSE (g_file_test (dir_.Path ("memory.db").c_str (), G_FILE_TEST_EXISTS));
}

class ConnectionTest : public LibraryTest {};

TEST_F (ConnectionTest, PropertiesFollowSqlite)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  Exec (db, "CREATE TABLE t (id INTEGER PRIMARY KEY, x); INSERT INTO t (x) VALUES (1), (2), (3)");
  EXPECT_EQ (morvek_sqlite_database_get_changes (db), 3);
  EXPECT_EQ (morvek_sqlite_database_get_last_insert_rowid (db), 3);

  // The three inserts received ids 1, 2 and 3, so "id < 3" matches two rows and the count of
  // changes goes from 3 to 2. The transaction is left open so that the property and the getter can
  // both be seen to report it.
  Exec (db, "BEGIN; UPDATE t SET x = 0 WHERE id < 3");
  gboolean in_transaction = FALSE;
  gint64 changes = 0;
  g_object_get (db, "in-transaction", &in_transaction, "changes", &changes, NULL);
  EXPECT_TRUE (in_transaction);
  EXPECT_EQ (changes, 2);
  EXPECT_TRUE (morvek_sqlite_database_get_in_transaction (db));

  Exec (db, "COMMIT");
  EXPECT_FALSE (morvek_sqlite_database_get_in_transaction (db));
}

TEST_F (ConnectionTest, NewConnectionIsClosedAndStaysClosed)
{
  g_autoptr (MorvekSqliteDatabase) db = morvek_sqlite_database_new ();
  // Construct takes the type to instantiate, as a derived class would call it; given the base
  // type, it must yield an ordinary closed connection.
  g_autoptr (MorvekSqliteDatabase) derived = morvek_sqlite_database_construct (MORVEK_SQLITE_TYPE_DATABASE);
  ASSERT_TRUE (MORVEK_SQLITE_IS_DATABASE (derived));

  // Closing a connection that was never opened changes nothing and logs no failure.
  morvek_sqlite_database_close (db);
  EXPECT_FALSE (morvek_sqlite_database_get_is_open (db));
  EXPECT_FALSE (morvek_sqlite_database_get_is_open (derived));

  GError *error = nullptr;
  morvek_sqlite_database_exec (db, "CREATE TABLE t (x)", &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "database is not open"));
  g_clear_error (&error);
}

TEST_F (ConnectionTest, ClosedConnectionReadsClosedAndRefusesSql)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  // The open transaction and the inserted row give all the getters something other than their
  // closed values: before the close the row id and the changes are 1 and a transaction is active.
  // The zeros and FALSE below therefore cannot be leftovers.
  Exec (db, "CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1)");

  morvek_sqlite_database_close (db);
  // The second close finds the connection closed already and must do nothing.
  morvek_sqlite_database_close (db);

  EXPECT_FALSE (morvek_sqlite_database_get_is_open (db));
  EXPECT_EQ (morvek_sqlite_database_get_last_insert_rowid (db), 0);
  EXPECT_EQ (morvek_sqlite_database_get_changes (db), 0);
  EXPECT_FALSE (morvek_sqlite_database_get_in_transaction (db));

  GError *error = nullptr;
  morvek_sqlite_database_exec (db, "SELECT 1", &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "database is not open"));
  g_clear_error (&error);
  EXPECT_EQ (morvek_sqlite_database_prepare (db, "SELECT 1", &error), nullptr);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "database is not open"));
  g_clear_error (&error);

  /* A null error location drops the error. */
  morvek_sqlite_database_exec (db, "SELECT 1", nullptr);
}

TEST_F (ConnectionTest, InvalidPropertyIdWarns)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (db), "changes");
  GValue value = G_VALUE_INIT;
  g_value_init (&value, G_TYPE_INT64);
  // The 42 is a marker: get_property must warn about the unknown id and leave the value as it was.
  g_value_set_int64 (&value, 42);

  // The class's function is called directly because g_object_get passes the id the property was
  // installed with, so it could never deliver 99. The property spec is a real one; only the id is
  // wrong.
  G_OBJECT_GET_CLASS (db)->get_property (G_OBJECT (db), 99, &value, pspec);
  ExpectWarningEndingWith (": invalid property id 99 for \"changes\" of type 'GParamInt64' in 'MorvekSqliteDatabase'");
  EXPECT_EQ (g_value_get_int64 (&value), 42);
}

TEST_F (ConnectionTest, NullArgumentsGiveCriticalsAndFailureValues)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, "SELECT 1");
  GError *error = nullptr;

  // Each row pairs one refused argument with the critical it logs, and the calls that return
  // something check the failure value too: NULL, FALSE, or -1 for the 64-bit getters. That differs
  // from a closed connection, whose 64-bit getters return 0. The calls are std::function because
  // most of them capture the locals above, which a plain function pointer cannot do.
  const struct {
    const char *critical;
    std::function<void ()> call;
  } cases[] = {
    { "morvek_sqlite_database_close: assertion 'self != NULL' failed", [] { morvek_sqlite_database_close (nullptr); } },
    { "morvek_sqlite_database_register: assertion 'self != NULL' failed",
      [&] { morvek_sqlite_database_register (nullptr, stmt); } },
    { "morvek_sqlite_database_register: assertion 'stmt != NULL' failed",
      [&] { morvek_sqlite_database_register (db, nullptr); } },
    { "morvek_sqlite_database_unregister: assertion 'self != NULL' failed",
      [&] { morvek_sqlite_database_unregister (nullptr, stmt); } },
    { "morvek_sqlite_database_unregister: assertion 'stmt != NULL' failed",
      [&] { morvek_sqlite_database_unregister (db, nullptr); } },
    { "morvek_sqlite_database_make_error: assertion 'self != NULL' failed",
      [] { EXPECT_EQ (morvek_sqlite_database_make_error (nullptr, 1, "x"), nullptr); } },
    { "morvek_sqlite_database_get_is_open: assertion 'self != NULL' failed",
      [] { EXPECT_FALSE (morvek_sqlite_database_get_is_open (nullptr)); } },
    { "morvek_sqlite_database_get_last_insert_rowid: assertion 'self != NULL' failed",
      [] { EXPECT_EQ (morvek_sqlite_database_get_last_insert_rowid (nullptr), -1); } },
    { "morvek_sqlite_database_get_changes: assertion 'self != NULL' failed",
      [] { EXPECT_EQ (morvek_sqlite_database_get_changes (nullptr), -1); } },
    { "morvek_sqlite_database_get_in_transaction: assertion 'self != NULL' failed",
      [] { EXPECT_FALSE (morvek_sqlite_database_get_in_transaction (nullptr)); } },
    { "morvek_sqlite_database_exec: assertion 'self != NULL' failed",
      [&] { morvek_sqlite_database_exec (nullptr, "SELECT 1", &error); } },
    { "morvek_sqlite_database_exec: assertion 'sql != NULL' failed",
      [&] { morvek_sqlite_database_exec (db, nullptr, &error); } },
    { "morvek_sqlite_database_prepare: assertion 'self != NULL' failed",
      [&] { EXPECT_EQ (morvek_sqlite_database_prepare (nullptr, "SELECT 1", &error), nullptr); } },
    { "morvek_sqlite_database_prepare: assertion 'sql != NULL' failed",
      [&] { EXPECT_EQ (morvek_sqlite_database_prepare (db, nullptr, &error), nullptr); } },
  };

  for (const auto &c : cases)
    {
      c.call ();
      ExpectCritical (c.critical);
      // The calls that take an error location share this variable, and none may set it: a null
      // argument is not reported as a GError.
      EXPECT_EQ (error, nullptr);
    }

  /* The refused calls left the registry alone: the statement is released
   * exactly once, by the close. */
  morvek_sqlite_database_close (db);
  EXPECT_FALSE (morvek_sqlite_statement_get_is_valid (stmt));
}

/* Statements compiled on a second, raw connection that records in which
 * order SQLite finalises them, then wrapped as statements of @db_. */
class CloseOrderTest : public LibraryTest {
protected:
  void SetUp () override
  {
    LibraryTest::SetUp ();
    db_ = OpenMemory ();
    ASSERT_EQ (sqlite3_open (":memory:", &raw_), SQLITE_OK);
    // The profile event is raised when a statement's run ends, which for a statement stopped
    // midway is when it is finalised. The callback receives the address of finished_, so the
    // vector must outlive raw_'s last statement.
    sqlite3_trace_v2 (raw_, SQLITE_TRACE_PROFILE, RecordFinished, &finished_);
  }

  void TearDown () override
  {
    // Dropped before raw_ is closed. Unlike sqlite3_close_v2, sqlite3_close refuses with
    // SQLITE_BUSY while statements remain, which turns the next line into a check that every
    // wrapped statement was finalised.
    g_clear_object (&db_);
    EXPECT_EQ (sqlite3_close (raw_), SQLITE_OK) << "a raw statement was left unfinalised";
    LibraryTest::TearDown ();
  }

  /* A statement stopped on its first row, so that finalising it ends a
   * run, which the profile trace reports. */
  MorvekSqliteStatement *Wrap (const char *sql)
  {
    sqlite3_stmt *stmt = nullptr;
    EXPECT_EQ (sqlite3_prepare_v2 (raw_, sql, -1, &stmt, nullptr), SQLITE_OK);
    EXPECT_EQ (sqlite3_step (stmt), SQLITE_ROW);
    // The wrapper takes over the raw statement and is an entry of db_, although raw_ compiled it.
    // Closing db_ thus finalises it while raw_ stays open to report the event. The caller owns the
    // wrapper returned.
    return morvek_sqlite_statement_new (db_, stmt);
  }

  // The text is copied into a std::string at once, since the pointer from sqlite3_sql dies with
  // the statement now being finalised. Its exact wording is what identifies a statement in the
  // tests, so each test gives its statements different SQL.
  static int RecordFinished (unsigned, void *context, void *stmt, void *)
  {
    static_cast<std::vector<std::string> *> (context)->push_back (sqlite3_sql (static_cast<sqlite3_stmt *> (stmt)));
    return 0;
  }

  MorvekSqliteDatabase *db_ = nullptr;
  sqlite3 *raw_ = nullptr;
  std::vector<std::string> finished_;
};

TEST_F (CloseOrderTest, CloseReleasesStatementsNewestFirst)
{
  g_autoptr (MorvekSqliteStatement) older = Wrap ("SELECT 'older'");
  g_autoptr (MorvekSqliteStatement) newer = Wrap ("SELECT 'newer'");

  morvek_sqlite_database_close (db_);

  EXPECT_EQ (finished_, (std::vector<std::string>{ "SELECT 'newer'", "SELECT 'older'" }));
  // The wrappers outlive the close, as the test still holds references to them; what the close
  // took away is the SQLite statement inside, so they answer as invalid.
  EXPECT_FALSE (morvek_sqlite_statement_get_is_valid (older));
  EXPECT_FALSE (morvek_sqlite_statement_get_is_valid (newer));
  EXPECT_FALSE (morvek_sqlite_database_get_is_open (db_));
}

TEST_F (CloseOrderTest, StatementsAlreadyReleasedAreNotVisitedAgain)
{
  g_autoptr (MorvekSqliteStatement) closed = Wrap ("SELECT 'closed'");
  // A plain pointer, because the test gives up this reference by hand below to make the statement
  // finalise before the connection closes.
  MorvekSqliteStatement *dropped = Wrap ("SELECT 'dropped'");
  g_autoptr (MorvekSqliteStatement) live = Wrap ("SELECT 'live'");

  morvek_sqlite_statement_close (closed);
  g_object_unref (dropped);
  morvek_sqlite_database_close (db_);
  // The close of db_ has already released this statement, so closing it again must add no entry:
  // the list holds each of the three names once.
  morvek_sqlite_statement_close (live);

  EXPECT_EQ (finished_, (std::vector<std::string>{ "SELECT 'closed'", "SELECT 'dropped'", "SELECT 'live'" }));
}

TEST_F (CloseOrderTest, StatementsDroppedOldestFirstLeaveTheRestInOrder)
{
  static const char *const sql[] = { "SELECT 1", "SELECT 2", "SELECT 3", "SELECT 4", "SELECT 5" };
  MorvekSqliteStatement *stmts[G_N_ELEMENTS (sql)];
  for (gsize i = 0; i < G_N_ELEMENTS (sql); i++)
    stmts[i] = Wrap (sql[i]);

  // Takes out the oldest, one from the middle and the newest, which leaves "SELECT 2" and "SELECT
  // 4". The close then works from the newest back, so 4 is recorded before 2, and the unrefs after
  // it only free wrappers that are already released.
  g_object_unref (stmts[0]);
  g_object_unref (stmts[2]);
  g_object_unref (stmts[4]);
  morvek_sqlite_database_close (db_);
  g_object_unref (stmts[1]);
  g_object_unref (stmts[3]);

  EXPECT_EQ (finished_, (std::vector<std::string>{ "SELECT 1", "SELECT 3", "SELECT 5", "SELECT 4", "SELECT 2" }));
}

/* Each register is one more entry of the statement, here or on another
 * connection, and each unregister takes one out: a statement registered
 * twice and unregistered once is still released by its connection's
 * close, as the newest entry of that registry. Leaving a registry the
 * statement is not in changes nothing. */
TEST_F (CloseOrderTest, EachRegisterIsAnEntryAndEachUnregisterRemovesOne)
{
  g_autoptr (MorvekSqliteDatabase) other = OpenMemory ();
  g_autoptr (MorvekSqliteStatement) twice = Wrap ("SELECT 'twice'");
  g_autoptr (MorvekSqliteStatement) newer = Wrap ("SELECT 'newer'");

  // Wrap entered "twice" and then "newer". With two more entries and one removed, "twice" still
  // has an entry newer than that of "newer", whichever one was taken out. That is why it comes
  // first in the list after the close, and only once although it is entered twice.
  morvek_sqlite_database_register (db_, twice);
  morvek_sqlite_database_register (db_, twice);
  morvek_sqlite_database_unregister (db_, twice);
  // The entry made here is taken out again by the next line, so the second unregister finds
  // nothing, and "newer" was never in this registry. Closing @other must then release neither
  // statement.
  morvek_sqlite_database_register (other, twice);
  morvek_sqlite_database_unregister (other, twice);
  morvek_sqlite_database_unregister (other, twice);
  morvek_sqlite_database_unregister (other, newer);
  morvek_sqlite_database_close (other);
  EXPECT_TRUE (morvek_sqlite_statement_get_is_valid (twice));
  EXPECT_TRUE (finished_.empty ());

  morvek_sqlite_database_close (db_);
  EXPECT_EQ (finished_, (std::vector<std::string>{ "SELECT 'twice'", "SELECT 'newer'" }));

  /* Released, it may be entered by hand, more than once; a close takes
   * its entries out without releasing anything, and so does a
   * finalisation. */
  for (bool close_first : { true, false })
    {
      MorvekSqliteDatabase *third = OpenMemory ();
      morvek_sqlite_database_register (third, twice);
      morvek_sqlite_database_register (third, twice);
      if (close_first)
        morvek_sqlite_database_close (third);
      // In the second round this unref is what ends the connection, with both entries still in its
      // registry. In the first they went with the close.
      g_object_unref (third);
    }

  /* A statement finalised leaves every registry it is in. */
  g_autoptr (MorvekSqliteDatabase) fourth = OpenMemory ();
  MorvekSqliteStatement *dropped = Wrap ("SELECT 'dropped'");
  morvek_sqlite_database_register (fourth, dropped);
  morvek_sqlite_database_register (db_, dropped);
  morvek_sqlite_database_register (fourth, dropped);
  // The statement is in two registries, and more than once in @fourth. Every entry must go with
  // it, or the close below would follow a pointer to freed memory.
  g_object_unref (dropped);
  morvek_sqlite_database_close (fourth);
  EXPECT_EQ (finished_.back (), "SELECT 'dropped'");
}

class LifetimeTest : public LibraryTest {};

TEST_F (LifetimeTest, LiveStatementKeepsItsConnection)
{
  MorvekSqliteDatabase *db = OpenMemory ();
  FinalizeWatch watch (db);
  Exec (db, "CREATE TABLE t (x); INSERT INTO t VALUES (7)");
  MorvekSqliteStatement *stmt = Prepare (db, "SELECT x FROM t");

  // Gives up the test's own reference, so from here the statement alone keeps the connection
  // alive. @db must not be used directly any more.
  g_object_unref (db);
  EXPECT_FALSE (watch.finalized ());
  GError *error = nullptr;
  EXPECT_EQ (morvek_sqlite_statement_step (stmt, &error), MORVEK_SQLITE_STEP_RESULT_ROW);
  EXPECT_EQ (morvek_sqlite_statement_column_int64 (stmt, 0, &error), 7);
  EXPECT_EQ (error, nullptr);

  g_object_unref (stmt);
  EXPECT_TRUE (watch.finalized ());
}

TEST_F (LifetimeTest, ClosingTheStatementLetsTheConnectionGo)
{
  MorvekSqliteDatabase *db = OpenMemory ();
  FinalizeWatch watch (db);
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, "SELECT 1");

  g_object_unref (db);
  EXPECT_FALSE (watch.finalized ());
  // The statement object lives on, held by the test; closing it is enough to give up its hold on
  // the connection.
  morvek_sqlite_statement_close (stmt);
  EXPECT_TRUE (watch.finalized ());
}

/* Close may itself drop the last reference: the statements hold it, and
 * releasing the last of them lets it go, or a notify set off on the way
 * does. Close still finishes its work on a live object. */
TEST_F (LifetimeTest, CloseOutlivesTheLastReferenceItDrops)
{
  struct Case {
    const char *how;
    /* Closes @db, which only its statements hold, and drops @newer. */
    void (*close) (MorvekSqliteDatabase *db, MorvekSqliteStatement *newer);
  };
  static const Case cases[] = {
    { "through a borrowed pointer",
      [] (MorvekSqliteDatabase *db, MorvekSqliteStatement *newer) {
        morvek_sqlite_database_close (db);
        g_object_unref (newer);
      } },
    { "with a toggle reference that its notify drops",
      [] (MorvekSqliteDatabase *db, MorvekSqliteStatement *newer) {
        // A toggle reference is a strong one, so the connection now has a holder besides its
        // statements. Once the close has made them let go, the notify finds its reference the last
        // and removes it, which ends the object while the close is still on the stack.
        g_object_add_toggle_ref (G_OBJECT (db), DropToggleReferenceWhenLast, nullptr);
        morvek_sqlite_database_close (db);
        g_object_unref (newer);
      } },
    { "from a weak notify of the newer statement",
      [] (MorvekSqliteDatabase *db, MorvekSqliteStatement *newer) {
        // The notify runs while the newer statement is being disposed, so the close starts from
        // inside the release of one of the statements it has to deal with. No other call to close
        // is made in this case; the unref below sets it off.
        g_object_weak_ref (G_OBJECT (newer), CloseConnection, db);
        g_object_unref (newer);
      } },
  };

  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.how);
      MorvekSqliteDatabase *db = OpenMemory ();
      MorvekSqliteStatement *older = Prepare (db, "SELECT 1");
      MorvekSqliteStatement *newer = Prepare (db, "SELECT 2");
      // The watch is attached while the test still holds a reference, so the object is certain to
      // be alive.
      FinalizeWatch watch (db);
      g_object_unref (db);

      c.close (db, newer);
      EXPECT_TRUE (watch.finalized ());
      // The older statement is never closed by the test, so its being invalid shows that the close
      // went through the whole registry even though the connection was losing its last reference.
      EXPECT_FALSE (morvek_sqlite_statement_get_is_valid (older));
      g_object_unref (older);
    }
}

/* SQLite folds the write-ahead log back into the database and deletes it
 * when the last connection to the file closes. */
TEST_F (LifetimeTest, DroppingAnOpenConnectionClosesIt)
{
  TempDir dir;
  const std::string path = dir.Path ("wal.db");
  const std::string wal = path + "-wal";
  MorvekSqliteDatabase *db = Open (path);
  Exec (db, "PRAGMA journal_mode = WAL; CREATE TABLE t (x)");
  // Without this check the test could pass for the wrong reason: if no log had ever been made, its
  // absence at the end would prove nothing.
  ASSERT_TRUE (g_file_test (wal.c_str (), G_FILE_TEST_EXISTS));

  // There is no call to close: this is the only reference, so finalising the object has to close
  // the SQLite connection, and the log disappearing is the sign that it did.
  g_object_unref (db);
  EXPECT_FALSE (g_file_test (wal.c_str (), G_FILE_TEST_EXISTS));
}

class ExecTest : public LibraryTest {};

TEST_F (ExecTest, TextWithoutStatementsRunsNothing)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  // SQLite compiles such text to no statement and reports success, so exec has to treat that as
  // nothing to run. Prepare, which must return a statement, makes an error of the same kinds of
  // text.
  for (const char *sql : { "", "   \n\t", "-- a comment", "/* a comment */", ";;" })
    Exec (db, sql);
}

TEST_F (ExecTest, FailuresCarrySqliteCodeAndMessage)
{
  // Each statement is compiled only when its turn comes, so the syntax error in the second row
  // does not keep table a from being created first. The constraint rows expect the extended codes,
  // which tell UNIQUE from NOT NULL; the primary code is the same for both.
  const struct {
    const char *sql;
    gint code;
    const char *message;
  } cases[] = {
    { "CREATE TABLE a (x); INSERT INTO nosuch VALUES (1); CREATE TABLE b (x)", SQLITE_ERROR, "no such table: nosuch" },
    { "CREATE TABLE a (x); SELEC 1", SQLITE_ERROR, "near \"SELEC\": syntax error" },
    { "CREATE TABLE a (x UNIQUE); INSERT INTO a VALUES (1), (1)", SQLITE_CONSTRAINT_UNIQUE,
      "UNIQUE constraint failed: a.x" },
    { "CREATE TABLE a (x NOT NULL); INSERT INTO a VALUES (NULL)", SQLITE_CONSTRAINT_NOTNULL,
      "NOT NULL constraint failed: a.x" },
  };

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.sql);
      // A new database for each row, because every row creates table a and expects it not to exist
      // yet.
      g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
      GError *error = nullptr;

      morvek_sqlite_database_exec (db, c.sql, &error);
      EXPECT_TRUE (IsSqliteError (error, c.code, c.message));
      g_clear_error (&error);

      /* The statements before the failing one ran; none after it did. */
      Exec (db, "SELECT * FROM a");
      // This bites in the first row, whose text would create b after the failing insert: the
      // missing table shows that exec stopped there.
      morvek_sqlite_database_exec (db, "SELECT * FROM b", &error);
      EXPECT_TRUE (IsSqliteError (error, SQLITE_ERROR, "no such table: b"));
      g_clear_error (&error);
    }
}

class PrepareTest : public LibraryTest {};

TEST_F (PrepareTest, TextWithoutStatementIsAnError)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();

  for (const char *sql : { "", "  \n", "-- only a comment", "/* only a comment */" })
    {
      SCOPED_TRACE (sql);
      GError *error = nullptr;
      EXPECT_EQ (morvek_sqlite_database_prepare (db, sql, &error), nullptr);
      // SQLite sees no failure in such text, so the message is the library's own, with the generic
      // SQLITE_ERROR as its code.
      EXPECT_TRUE (IsSqliteError (error, SQLITE_ERROR, "the SQL text contains no statement"));
      g_clear_error (&error);
    }
}

TEST_F (PrepareTest, OnlyTheFirstStatementIsCompiled)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  GError *error = nullptr;
  // The text after the first semicolon is never compiled, so its bad syntax goes unreported and
  // the call succeeds.
  g_autoptr (MorvekSqliteStatement) stmt = morvek_sqlite_database_prepare (db, "SELECT 1; THIS IS NOT SQL", &error);

  ASSERT_NE (stmt, nullptr);
  EXPECT_EQ (error, nullptr);
  g_autofree gchar *sql = morvek_sqlite_statement_get_sql (stmt);
  // The statement's text ends with its own semicolon; the rest of the string is not kept. The
  // getter returns a string the caller must free.
  EXPECT_STREQ (sql, "SELECT 1;");
  EXPECT_EQ (morvek_sqlite_statement_get_column_count (stmt), 1);
}

TEST_F (PrepareTest, FailureCarriesSqliteMessageAndRegistersNothing)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  GError *error = nullptr;

  EXPECT_EQ (morvek_sqlite_database_prepare (db, "SELECT * FROM nosuch", &error), nullptr);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_ERROR, "no such table: nosuch"));
  g_clear_error (&error);

  // The text ends inside the parenthesis, so SQLite has no offending word to name and reports
  // "incomplete input" in place of the "near ..." form of a syntax error.
  EXPECT_EQ (morvek_sqlite_database_prepare (db, "SELECT (1", &error), nullptr);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_ERROR, "incomplete input"));
  g_clear_error (&error);
}

TEST_F (PrepareTest, StatementRegistersWithItsConnection)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (db, "SELECT 1");
  EXPECT_TRUE (morvek_sqlite_statement_get_is_valid (stmt));

  morvek_sqlite_database_close (db);
  EXPECT_FALSE (morvek_sqlite_statement_get_is_valid (stmt));

  GError *error = nullptr;
  // The result is ignored because the error tells the outcome. The wrapper must answer by itself
  // here: its SQLite statement went with the close and cannot be stepped.
  morvek_sqlite_statement_step (stmt, &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "statement is finalized"));
  g_clear_error (&error);
}
