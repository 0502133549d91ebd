/* Tests of schema migrations by PRAGMA user_version. Concurrent migrations
 * are in test-contention.cpp, a migration killed midway in
 * test-killed.cpp. */

#include "test-support.h"

#include <glib/gstdio.h>

namespace {

/* Three steps; none of them could run twice. */
const char *const kSteps[] = {
  "CREATE TABLE fruit (name TEXT UNIQUE); INSERT INTO fruit VALUES ('apple')",
  "ALTER TABLE fruit ADD COLUMN price REAL; UPDATE fruit SET price = 0.5",
  "CREATE TABLE basket (fruit TEXT REFERENCES fruit (name)); INSERT INTO basket VALUES ('apple')",
  nullptr,
};

// The first step of kSteps alone. It leaves a database at version 1 that the full list can take on
// from there, with two steps still to run.
const char *const kFirstStep[] = { kSteps[0], nullptr };

// Only the terminator: a valid list of zero steps, whose target is version 0. A null list is a
// different case and is refused.
const char *const kNoSteps[] = { nullptr };

// The second step creates pear, then inserts a second 'apple' into the UNIQUE column filled by the
// first. The CREATE succeeds before the INSERT fails, so a surviving pear would show a half-undone
// step.
const char *const kSecondStepFails[] = {
  kSteps[0],
  "CREATE TABLE pear (x); INSERT INTO fruit VALUES ('apple')",
  kSteps[2],
  nullptr,
};

// The COMMIT ends the transaction the step runs in, so pear stays although the version remains 1.
const char *const kSecondStepCommits[] = {
  kSteps[0],
  "CREATE TABLE pear (x); COMMIT",
  nullptr,
};

/* What the database holds, as one line: its version and its tables. */
const char *const kSchemaQuery = "SELECT (SELECT user_version FROM pragma_user_version) || ':' || "
                                 "coalesce ((SELECT group_concat (name, ',') FROM "
                                 "(SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name)), '')";

} // namespace

// Gives each test one connection to a real file, which a second connection can open and whose
// bytes can be compared.
class MigrateTest : public LibraryTest {
protected:
  void SetUp () override
  {
    LibraryTest::SetUp ();
    path_ = dir_.Path ("migrated.db");
    db_ = Open (path_);
  }

  void TearDown () override
  {
    // Releases the connection while dir_, a member destroyed later with the fixture, still exists.
    g_clear_object (&db_);
    LibraryTest::TearDown ();
  }

  /* The database file's bytes. */
  std::string ReadFile ()
  {
    g_autofree gchar *contents = nullptr;
    gsize length = 0;
    EXPECT_TRUE (g_file_get_contents (path_.c_str (), &contents, &length, nullptr));
    // The length is passed because a database file contains zero bytes, which would cut a plain C
    // string short.
    return std::string (contents, length);
  }

  TempDir dir_;
  std::string path_;
  MorvekSqliteDatabase *db_ = nullptr;
};

/* From a start (SQL run first), the steps give a version, or -1 and an
 * error, and leave the database holding what the schema query shows. */
TEST_F (MigrateTest, StepsBringTheDatabaseToTheirVersion)
{
  const struct {
    const char *name;
    // Null carries on with the database the case before left, so the order of the rows matters:
    // the second needs the first's version 3. An empty string starts from a new file.
    const char *start;
    const char *const *steps;
    gint version;
    // Compared only when message is set; an extended code such as SQLITE_CONSTRAINT_UNIQUE, not
    // just its primary code.
    gint code;
    const char *message;
    const char *schema;
  } cases[] = {
    { "new database, every step", "", kSteps, 3, 0, nullptr, "3:basket,fruit" },
    { "up to date, no step runs", nullptr, kSteps, 3, 0, nullptr, "3:basket,fruit" },
    { "no steps on a new database", "", kNoSteps, 0, 0, nullptr, "0:" },
    { "partway, the rest runs",
      "CREATE TABLE fruit (name TEXT UNIQUE, price REAL); INSERT INTO fruit VALUES ('apple', 0.5);"
      "PRAGMA user_version = 2",
      kSteps, 3, 0, nullptr, "3:basket,fruit" },
    { "second step fails: the first is kept, the second undone whole", "", kSecondStepFails, -1,
      SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: fruit.name", "1:fruit" },
    { "a step that commits itself", "", kSecondStepCommits, -1, SQLITE_MISUSE,
      "migration step 1 ended its transaction; a step must not COMMIT or ROLLBACK", "1:fruit,pear" },
  };

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      if (c.start != nullptr)
        {
          // The old connection goes first; otherwise it would still hold the removed file while a
          // new one is made under the same path.
          g_clear_object (&db_);
          g_remove (path_.c_str ());
          db_ = Open (path_);
          Exec (db_, c.start);
        }
      GError *error = nullptr;

      EXPECT_EQ (morvek_sqlite_database_migrate (db_, c.steps, &error), c.version);
      if (c.message == nullptr)
        EXPECT_EQ (error, nullptr) << Describe (error);
      else
        EXPECT_TRUE (IsSqliteError (error, c.code, c.message));
      g_clear_error (&error);
      // Holds after failures too: no outcome may leave the connection inside a step's transaction.
      EXPECT_FALSE (morvek_sqlite_database_get_in_transaction (db_));
      EXPECT_EQ (QueryText (db_, kSchemaQuery), c.schema);
    }
}

/* A version the steps do not reach is refused before anything is written:
 * the file keeps every byte. */
TEST_F (MigrateTest, UnknownVersionIsRefusedAndLeftUntouched)
{
  // One version past each end of the range: three steps accept 0 to 3, so 4 and -1 are the nearest
  // refused.
  const struct {
    gint version;
    const char *message;
  } cases[] = {
    { 4, "the database is at version 4; the migration steps reach versions 0 to 3" },
    { -1, "the database is at version -1; the migration steps reach versions 0 to 3" },
  };

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.version);
      // IF NOT EXISTS because both rounds use the same file: the second finds the table already
      // made and only moves the version from 4 to -1.
      g_autofree gchar *start =
        g_strdup_printf ("CREATE TABLE IF NOT EXISTS newer (x); PRAGMA user_version = %d", c.version);
      Exec (db_, start);
      const std::string before = ReadFile ();
      GError *error = nullptr;

      EXPECT_EQ (morvek_sqlite_database_migrate (db_, kSteps, &error), -1);
      EXPECT_TRUE (IsSqliteError (error, SQLITE_ERROR, c.message));
      g_clear_error (&error);
      // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both binary files on a mismatch.
      EXPECT_TRUE (ReadFile () == before) << "the file changed";
      EXPECT_EQ (QueryInt64 (db_, "PRAGMA user_version"), c.version);
      EXPECT_FALSE (morvek_sqlite_database_get_in_transaction (db_));
    }
}

TEST_F (MigrateTest, OpenTransactionOrClosedConnectionIsRefused)
{
  GError *error = nullptr;

  Exec (db_, "BEGIN");
  EXPECT_EQ (morvek_sqlite_database_migrate (db_, kSteps, &error), -1);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_ERROR, "cannot start a transaction within a transaction"));
  g_clear_error (&error);
  // The refusal leaves the caller's own transaction open, for the caller to end.
  EXPECT_TRUE (morvek_sqlite_database_get_in_transaction (db_));
  Exec (db_, "ROLLBACK");
  EXPECT_EQ (QueryText (db_, kSchemaQuery), "0:");

  // Closes the connection but keeps the object, so the next call gets a valid pointer and reports
  // an ordinary error.
  morvek_sqlite_database_close (db_);
  EXPECT_EQ (morvek_sqlite_database_migrate (db_, kSteps, &error), -1);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "database is not open"));
  g_clear_error (&error);

  // A null argument logs a critical and sets no error. The database is still closed here, yet the
  // message is about steps: arguments are checked before the connection's state.
  EXPECT_EQ (morvek_sqlite_database_migrate (db_, nullptr, &error), -1);
  ExpectCritical ("morvek_sqlite_database_migrate: assertion 'steps != NULL' failed");
  EXPECT_EQ (morvek_sqlite_database_migrate (nullptr, kSteps, &error), -1);
  ExpectCritical ("morvek_sqlite_database_migrate: assertion 'self != NULL' failed");
  EXPECT_EQ (error, nullptr);
}

/* Each step takes the write lock first: while another connection holds it
 * and no busy timeout is set, no step runs. */
TEST_F (MigrateTest, LockedDatabaseFailsWithBusyAndStaysAtItsVersion)
{
  g_autoptr (MorvekSqliteDatabase) other = Open (path_);
  GError *error = nullptr;

  ASSERT_EQ (morvek_sqlite_database_migrate (db_, kFirstStep, &error), 1);
  // IMMEDIATE takes the write lock at once, without having to write anything.
  Exec (other, "BEGIN IMMEDIATE");
  EXPECT_EQ (morvek_sqlite_database_migrate (db_, kSteps, &error), -1);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_BUSY, "database is locked"));
  g_clear_error (&error);
  Exec (other, "ROLLBACK");
  EXPECT_EQ (QueryInt64 (db_, "PRAGMA user_version"), 1);
}
