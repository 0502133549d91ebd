/* Tests of transactions, nested savepoints and the busy timeout of a
 * connection. Contention between connections is in test-contention.cpp,
 * killed processes in test-killed.cpp. */

#include "test-support.h"

#include <functional>

namespace {

/* The one value past the members that a C++ enumeration can hold. */
const MorvekSqliteTransactionMode kUnknownMode = MorvekSqliteTransactionMode (3);

/* Work for morvek_sqlite_database_transaction() as a C++ callable. */
using Work = std::function<gboolean (MorvekSqliteDatabase *, GError **)>;

// Passed by address as the user data of RunWork, so it must live until the transaction call
// returns. The count lets a test tell a function that ran once from one that was skipped or run
// again.
struct Calls {
  Work work;
  int count = 0;
};

// The library takes a C function pointer, which a capturing lambda cannot become; this function
// has the needed signature and finds the real callable through user_data. The count goes up before
// the work runs, so failing work is counted too.
gboolean
RunWork (MorvekSqliteDatabase *db, gpointer user_data, GError **error)
{
  auto *calls = static_cast<Calls *> (user_data);
  calls->count++;
  return calls->work (db, error);
}

// Success is read from *error, so error must be clear on entry. With a null error a failure cannot
// be seen here and the result is TRUE.
gboolean
Insert (MorvekSqliteDatabase *db, const char *value, GError **error)
{
  // The value goes between the quotes as it is, which the failing cases below use: "')" makes
  // VALUES ('')'), where the last quote opens a string that does not end, and SQLite reports the
  // unrecognized token "')".
  g_autofree gchar *sql = g_strdup_printf ("INSERT INTO t VALUES ('%s')", value);
  morvek_sqlite_database_exec (db, sql, error);
  return error == nullptr || *error == nullptr;
}

/* The domain of the errors the tests' own functions fail with. */
GQuark
WorkErrorQuark ()
{
  // The same string gives the same quark on each call, so the functions that set the error and the
  // checks that match it agree on the domain.
  return g_quark_from_static_string ("test-work-error");
}

} // namespace

// Checks what GObject knows of the enumeration at run time. Members are compared by position, so
// the table has to follow the order of registration.
TEST (TypeRegistration, TransactionModeHasExactlyItsMembers)
{
  const struct {
    gint value;
    const char *name;
    const char *nick;
  } members[] = {
    { 0, "MORVEK_SQLITE_TRANSACTION_MODE_DEFERRED", "deferred" },
    { 1, "MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE", "immediate" },
    { 2, "MORVEK_SQLITE_TRANSACTION_MODE_EXCLUSIVE", "exclusive" },
  };
  GType type = morvek_sqlite_transaction_mode_get_type ();

  EXPECT_EQ (MORVEK_SQLITE_TYPE_TRANSACTION_MODE, type);
  EXPECT_TRUE (G_TYPE_IS_ENUM (type));
  EXPECT_STREQ (g_type_name (type), "MorvekSqliteTransactionMode");
  // The class structure that holds the value table is obtained by taking a reference, which is
  // given back after the loop.
  auto *klass = static_cast<GEnumClass *> (g_type_class_ref (type));
  // Asserted rather than expected, because the loop indexes members with the registered count and
  // would read past its end if a member were added.
  ASSERT_EQ (klass->n_values, G_N_ELEMENTS (members));
  for (guint i = 0; i < klass->n_values; i++)
    {
      EXPECT_EQ (klass->values[i].value, members[i].value);
      EXPECT_STREQ (klass->values[i].value_name, members[i].name);
      EXPECT_STREQ (klass->values[i].value_nick, members[i].nick);
    }
  g_type_class_unref (klass);
}

class BusyTimeoutTest : public LibraryTest {};

TEST_F (BusyTimeoutTest, DefaultsToZeroAndReadsSqlitesSetting)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  GError *error = nullptr;

  EXPECT_EQ (morvek_sqlite_database_get_busy_timeout (db), 0);
  EXPECT_TRUE (morvek_sqlite_database_set_busy_timeout (db, 2500, &error));
  EXPECT_EQ (error, nullptr);
  EXPECT_EQ (morvek_sqlite_database_get_busy_timeout (db), 2500);
  /* The wait is the library's own handler's: SQLite's own is off. */
  EXPECT_EQ (QueryInt64 (db, "PRAGMA busy_timeout"), 0);

  Exec (db, "PRAGMA busy_timeout = 40");
  EXPECT_EQ (morvek_sqlite_database_get_busy_timeout (db), 40);
  EXPECT_TRUE (morvek_sqlite_database_set_busy_timeout (db, 0, &error));
  EXPECT_EQ (morvek_sqlite_database_get_busy_timeout (db), 0);
  EXPECT_EQ (error, nullptr);
}

TEST_F (BusyTimeoutTest, NegativeOrClosedIsRefused)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  GError *error = nullptr;

  // A setting other than the default comes first, so that reading 100 after the refusal proves the
  // old value was kept.
  ASSERT_TRUE (morvek_sqlite_database_set_busy_timeout (db, 100, nullptr));
  // SQLite itself takes a negative timeout as a request to turn waiting off; the library reports
  // SQLITE_RANGE instead.
  EXPECT_FALSE (morvek_sqlite_database_set_busy_timeout (db, -1, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_RANGE, "the busy timeout must be 0 or more milliseconds, not -1"));
  g_clear_error (&error);
  EXPECT_EQ (morvek_sqlite_database_get_busy_timeout (db), 100);

  // Once closed, the getter falls back to 0 without an error, while the setter fails with
  // SQLITE_MISUSE.
  morvek_sqlite_database_close (db);
  EXPECT_EQ (morvek_sqlite_database_get_busy_timeout (db), 0);
  EXPECT_FALSE (morvek_sqlite_database_set_busy_timeout (db, 100, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "database is not open"));
  g_clear_error (&error);

  // A null connection is a programming mistake and gives a critical, not a GError, so error must
  // still be null at the end.
  EXPECT_FALSE (morvek_sqlite_database_set_busy_timeout (nullptr, 100, &error));
  ExpectCritical ("morvek_sqlite_database_set_busy_timeout: assertion 'self != NULL' failed");
  // -1 cannot be a real setting, as the setter refuses it, so it differs from the 0 of a closed
  // connection.
  EXPECT_EQ (morvek_sqlite_database_get_busy_timeout (nullptr), -1);
  ExpectCritical ("morvek_sqlite_database_get_busy_timeout: assertion 'self != NULL' failed");
  EXPECT_EQ (error, nullptr);
}

// Gives each test a fresh in-memory database with an empty one-column table t. Begin and End are
// for steps that must succeed; tests that expect a failure call the library directly and inspect
// the error.
class TransactionTest : public LibraryTest {
protected:
  void SetUp () override
  {
    LibraryTest::SetUp ();
    db_ = OpenMemory ();
    Exec (db_, "CREATE TABLE t (v TEXT)");
  }

  // Undoes SetUp in reverse order. g_clear_object accepts a null pointer, so a test may take db_
  // away and leave null behind.
  void TearDown () override
  {
    g_clear_object (&db_);
    LibraryTest::TearDown ();
  }

  /* The table's values in insertion order, or "NULL" when it is empty. */
  std::string Rows () { return QueryText (db_, "SELECT group_concat (v, ',') FROM t"); }

  // Opens one more level: a transaction when none is active, otherwise a savepoint, for which the
  // mode makes no difference.
  void Begin (MorvekSqliteTransactionMode mode = MORVEK_SQLITE_TRANSACTION_MODE_DEFERRED)
  {
    GError *error = nullptr;
    EXPECT_TRUE (morvek_sqlite_database_begin (db_, mode, &error));
    EXPECT_EQ (error, nullptr) << Describe (error);
    g_clear_error (&error);
  }

  // Commit and rollback share a signature, so the caller passes the one it wants. Each call ends
  // the innermost open level, so every Begin needs its own End unless the transaction is ended by
  // other means.
  void End (gboolean (*end) (MorvekSqliteDatabase *, GError **))
  {
    GError *error = nullptr;
    EXPECT_TRUE (end (db_, &error));
    EXPECT_EQ (error, nullptr) << Describe (error);
    g_clear_error (&error);
  }

  bool InTransaction () { return morvek_sqlite_database_get_in_transaction (db_); }

  // An owned reference, held as a plain pointer so that a test can close the connection or steal
  // the reference.
  MorvekSqliteDatabase *db_ = nullptr;
};

TEST_F (TransactionTest, CommitKeepsAndRollbackUndoes)
{
  for (MorvekSqliteTransactionMode mode :
       { MORVEK_SQLITE_TRANSACTION_MODE_DEFERRED, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE,
         MORVEK_SQLITE_TRANSACTION_MODE_EXCLUSIVE })
    {
      SCOPED_TRACE (mode);
      // The modes share one table; without this the second pass would read "kept,kept".
      Exec (db_, "DELETE FROM t");
      Begin (mode);
      EXPECT_TRUE (InTransaction ());
      Exec (db_, "INSERT INTO t VALUES ('kept')");
      End (morvek_sqlite_database_commit);
      EXPECT_FALSE (InTransaction ());

      Begin (mode);
      Exec (db_, "INSERT INTO t VALUES ('undone')");
      End (morvek_sqlite_database_rollback);
      EXPECT_FALSE (InTransaction ());
      EXPECT_EQ (Rows (), "kept");
    }
}

/* Each inner level ends on its own; the outer one decides for all. */
TEST_F (TransactionTest, NestedBeginsAreSavepoints)
{
  // Three levels hold a, b and c. The rollback removes c alone, the first commit merges b into the
  // outer level, and the transaction is still open afterwards.
  Begin (MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE);
  Exec (db_, "INSERT INTO t VALUES ('a')");
  Begin ();
  Exec (db_, "INSERT INTO t VALUES ('b')");
  Begin ();
  Exec (db_, "INSERT INTO t VALUES ('c')");
  End (morvek_sqlite_database_rollback);
  EXPECT_EQ (Rows (), "a,b");
  End (morvek_sqlite_database_commit);
  EXPECT_TRUE (InTransaction ());
  // Opens a savepoint again at a depth that was already used and released, which must work like
  // the first time.
  Begin ();
  Exec (db_, "INSERT INTO t VALUES ('d')");
  End (morvek_sqlite_database_commit);
  End (morvek_sqlite_database_commit);
  EXPECT_FALSE (InTransaction ());
  EXPECT_EQ (Rows (), "a,b,d");

  /* Rolling the outer level back undoes what inner levels released. */
  Begin ();
  Begin ();
  Exec (db_, "INSERT INTO t VALUES ('e')");
  End (morvek_sqlite_database_commit);
  End (morvek_sqlite_database_rollback);
  EXPECT_FALSE (InTransaction ());
  EXPECT_EQ (Rows (), "a,b,d");
}

/* A transaction the caller began with its own BEGIN is the outer level. */
TEST_F (TransactionTest, BeginInsideTheCallersOwnTransactionOpensASavepoint)
{
  Exec (db_, "BEGIN");
  Exec (db_, "INSERT INTO t VALUES ('a')");
  // SAVEPOINT has no locking mode in SQLite, so EXCLUSIVE is accepted here but cannot apply to a
  // transaction that is already running.
  Begin (MORVEK_SQLITE_TRANSACTION_MODE_EXCLUSIVE);
  Exec (db_, "INSERT INTO t VALUES ('b')");
  End (morvek_sqlite_database_rollback);
  EXPECT_TRUE (InTransaction ());
  // The outer level still belongs to the caller after the inner rollback, and a plain COMMIT must
  // be able to end it.
  Exec (db_, "COMMIT");
  EXPECT_EQ (Rows (), "a");

  /* A transaction ended behind the library's back leaves no level open. */
  Begin ();
  // Two levels are open when the plain ROLLBACK ends them both inside SQLite. The next Begin has
  // to start a real transaction: if the old levels still counted, the single commit below would
  // not end it and c might not be kept.
  Begin ();
  Exec (db_, "ROLLBACK");
  Begin ();
  Exec (db_, "INSERT INTO t VALUES ('c')");
  End (morvek_sqlite_database_commit);
  EXPECT_FALSE (InTransaction ());
  EXPECT_EQ (Rows (), "a,c");
}

TEST_F (TransactionTest, EndingWithoutATransactionIsSqlitesError)
{
  // Committed at once, as no transaction is open. It must survive both failing calls.
  Exec (db_, "INSERT INTO t VALUES ('a')");
  const struct {
    gboolean (*end) (MorvekSqliteDatabase *, GError **);
    const char *message;
  } cases[] = {
    { morvek_sqlite_database_commit, "cannot commit - no transaction is active" },
    { morvek_sqlite_database_rollback, "cannot rollback - no transaction is active" },
  };

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.message);
      GError *error = nullptr;
      EXPECT_FALSE (c.end (db_, &error));
      EXPECT_TRUE (IsSqliteError (error, SQLITE_ERROR, c.message));
      g_clear_error (&error);
      EXPECT_FALSE (InTransaction ());
      EXPECT_EQ (Rows (), "a");
    }
}

/* A deferred foreign key is checked at COMMIT: the commit fails and the
 * transaction stays open for the caller to roll back. */
TEST_F (TransactionTest, FailedCommitLeavesTheTransactionOpen)
{
  // SQLite leaves foreign keys unenforced by default and ignores a change of this setting inside a
  // transaction, so it comes before Begin.
  Exec (db_, "PRAGMA foreign_keys = ON; CREATE TABLE parent (id INTEGER PRIMARY KEY);"
             "CREATE TABLE child (p REFERENCES parent DEFERRABLE INITIALLY DEFERRED)");
  GError *error = nullptr;

  Begin (MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE);
  // No parent has id 1, yet the insert succeeds because the check is deferred; the violation
  // surfaces at the commit.
  Exec (db_, "INSERT INTO child VALUES (1)");
  EXPECT_FALSE (morvek_sqlite_database_commit (db_, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed"));
  g_clear_error (&error);
  EXPECT_TRUE (InTransaction ());
  // The failed commit did not use up the level, so one rollback is still due and succeeds, taking
  // the orphan row with it.
  End (morvek_sqlite_database_rollback);
  EXPECT_EQ (QueryInt64 (db_, "SELECT count (*) FROM child"), 0);
}

TEST_F (TransactionTest, ClosedConnectionIsRefused)
{
  // Closes the connection but keeps the object, so the calls below get a valid pointer and answer
  // with an error instead of a critical.
  morvek_sqlite_database_close (db_);
  const struct {
    const char *name;
    // begin takes a mode and the others do not, so lambdas bring the three to one signature.
    std::function<gboolean (GError **)> call;
  } cases[] = {
    { "begin",
      [this] (GError **e) { return morvek_sqlite_database_begin (db_, MORVEK_SQLITE_TRANSACTION_MODE_DEFERRED, e); } },
    { "commit", [this] (GError **e) { return morvek_sqlite_database_commit (db_, e); } },
    { "rollback", [this] (GError **e) { return morvek_sqlite_database_rollback (db_, e); } },
  };

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      GError *error = nullptr;
      EXPECT_FALSE (c.call (&error));
      EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "database is not open"));
      g_clear_error (&error);
    }
}

TEST_F (TransactionTest, BadArgumentsGiveCriticalsAndRunNothing)
{
  // Would leave a row "ran" and a count of 1 if any of the refused calls reached it; both are
  // checked at the end.
  Calls calls{ [] (MorvekSqliteDatabase *db, GError **error) { return Insert (db, "ran", error); } };
  GError *error = nullptr;

  // The modes run from 0 to 2, so 3 is the first value that has to be refused.
  EXPECT_FALSE (morvek_sqlite_database_begin (db_, kUnknownMode, &error));
  ExpectCritical ("morvek_sqlite_database_begin: mode 3 is not a MorvekSqliteTransactionMode");
  EXPECT_FALSE (morvek_sqlite_database_transaction (db_, kUnknownMode, RunWork, &calls, &error));
  ExpectCritical ("morvek_sqlite_database_transaction: mode 3 is not a MorvekSqliteTransactionMode");
  EXPECT_FALSE (
    morvek_sqlite_database_transaction (db_, MORVEK_SQLITE_TRANSACTION_MODE_DEFERRED, nullptr, nullptr, &error));
  ExpectCritical ("morvek_sqlite_database_transaction: assertion 'func != NULL' failed");
  EXPECT_FALSE (
    morvek_sqlite_database_transaction (nullptr, MORVEK_SQLITE_TRANSACTION_MODE_DEFERRED, RunWork, &calls, &error));
  ExpectCritical ("morvek_sqlite_database_transaction: assertion 'self != NULL' failed");
  EXPECT_FALSE (morvek_sqlite_database_begin (nullptr, MORVEK_SQLITE_TRANSACTION_MODE_DEFERRED, &error));
  ExpectCritical ("morvek_sqlite_database_begin: assertion 'self != NULL' failed");
  EXPECT_FALSE (morvek_sqlite_database_commit (nullptr, &error));
  ExpectCritical ("morvek_sqlite_database_commit: assertion 'self != NULL' failed");
  EXPECT_FALSE (morvek_sqlite_database_rollback (nullptr, &error));
  ExpectCritical ("morvek_sqlite_database_rollback: assertion 'self != NULL' failed");

  // One error variable serves all the calls: criticals leave it unset, so it is still null here.
  EXPECT_EQ (error, nullptr);
  EXPECT_EQ (calls.count, 0);
  EXPECT_FALSE (InTransaction ());
  EXPECT_EQ (Rows (), "NULL");
}

/* What the transaction's function does, and what the call makes of it:
 * the error reported, the rows left, whether a transaction stays open. */
TEST_F (TransactionTest, FunctionDecidesBetweenCommitAndRollback)
{
  // A null message marks a case that must commit. Otherwise code selects the check: a positive one
  // is an SQLite error code, and -1 stands for the test's own error domain. In rows, "NULL" means
  // that the table is empty.
  const struct {
    const char *name;
    Work work;
    gint code;
    const char *message;
    const char *rows;
  } cases[] = {
    { "returns TRUE", [] (MorvekSqliteDatabase *db, GError **error) { return Insert (db, "a", error); }, 0, nullptr,
      "a" },
    { "fails in SQL",
      [] (MorvekSqliteDatabase *db, GError **error) { return Insert (db, "a", error) && Insert (db, "')", error); },
      SQLITE_ERROR, "unrecognized token: \"')\"", "NULL" },
    { "fails with its own error",
      [] (MorvekSqliteDatabase *db, GError **error) {
        // The insert has to succeed first: g_set_error_literal needs an error that is still clear,
        // and the row shows that the rollback removes work already done.
        Insert (db, "a", error);
        g_set_error_literal (error, WorkErrorQuark (), 7, "no more apples");
        return FALSE;
      },
      -1, "no more apples", "NULL" },
    { "returns FALSE without an error",
      [] (MorvekSqliteDatabase *db, GError **error) { return Insert (db, "a", error) && FALSE; }, SQLITE_ABORT,
      "the transaction was rolled back: its function returned FALSE without an error", "NULL" },
    { "commits itself",
      [] (MorvekSqliteDatabase *db, GError **error) {
        // The function's commit ends the transaction itself, so the row stays although the call
        // then returns FALSE with SQLITE_MISUSE. A FALSE result therefore does not prove that
        // nothing was written.
        return Insert (db, "a", error) && morvek_sqlite_database_commit (db, error);
      },
      SQLITE_MISUSE, "the transaction was ended inside its function", "a" },
    { "leaves an inner level open",
      [] (MorvekSqliteDatabase *db, GError **error) {
        // The inner level is a savepoint that the function leaves open. Committing the outer level
        // must take it along, so the row is kept and no transaction remains.
        return morvek_sqlite_database_begin (db, MORVEK_SQLITE_TRANSACTION_MODE_DEFERRED, error)
               && Insert (db, "a", error);
      },
      0, nullptr, "a" },
    { "catches an inner transaction's failure",
      [] (MorvekSqliteDatabase *db, GError **error) {
        // The inner function inserts a row and returns FALSE, so its savepoint is rolled back and
        // "inner" is missing from the expected rows.
        Calls inner{ [] (MorvekSqliteDatabase *d, GError **e) { return Insert (d, "inner", e) && FALSE; } };
        Insert (db, "outer", error);
        // Null is passed for the error, so the inner failure does not set the outer one and the
        // work can go on. Should the inner call succeed, the function returns false and the case
        // fails.
        if (morvek_sqlite_database_transaction (db, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, RunWork, &inner, nullptr))
          return false;
        return inner.count == 1 && Insert (db, "after", error);
      },
      0, nullptr, "outer,after" },
    { "nests a transaction that commits, then fails",
      [] (MorvekSqliteDatabase *db, GError **error) {
        // The inner commit merely merges its savepoint into the outer level, so the failing insert
        // after it still undoes the row "inner".
        Calls inner{ [] (MorvekSqliteDatabase *d, GError **e) { return Insert (d, "inner", e); } };
        return morvek_sqlite_database_transaction (db, MORVEK_SQLITE_TRANSACTION_MODE_DEFERRED, RunWork, &inner, error)
               && Insert (db, "')", error);
      },
      SQLITE_ERROR, "unrecognized token: \"')\"", "NULL" },
  };

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      // All cases share the connection, so rows kept by one must not reach the next.
      Exec (db_, "DELETE FROM t");
      // A new object for each case starts the count at 0, so the check for 1 shows that the
      // function ran once in this case.
      Calls calls{ c.work };
      GError *error = nullptr;

      gboolean committed =
        morvek_sqlite_database_transaction (db_, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, RunWork, &calls, &error);
      EXPECT_EQ (calls.count, 1);
      // The call's result must agree with the error: TRUE goes with none, FALSE with one that is
      // set.
      EXPECT_EQ (committed, c.message == nullptr);
      if (c.message == nullptr)
        EXPECT_EQ (error, nullptr) << Describe (error);
      else if (c.code < 0)
        EXPECT_TRUE (g_error_matches (error, WorkErrorQuark (), 7)) << Describe (error);
      else
        EXPECT_TRUE (IsSqliteError (error, c.code, c.message));
      g_clear_error (&error);
      EXPECT_FALSE (InTransaction ());
      EXPECT_EQ (Rows (), c.rows);
    }
}

/* Inside an open transaction the whole call is one savepoint. */
TEST_F (TransactionTest, NestedTransactionRollsBackOnlyItsOwnChanges)
{
  // Inserts a row and then returns FALSE without setting an error, which the library reports as
  // SQLITE_ABORT.
  Calls failing{ [] (MorvekSqliteDatabase *db, GError **error) { return Insert (db, "inner", error) && FALSE; } };
  GError *error = nullptr;

  Begin (MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE);
  Exec (db_, "INSERT INTO t VALUES ('outer')");
  EXPECT_FALSE (
    morvek_sqlite_database_transaction (db_, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, RunWork, &failing, &error));
  EXPECT_EQ (error->code, SQLITE_ABORT);
  g_clear_error (&error);
  // The failed inner call must leave the caller's level open, so the commit below still has a
  // transaction to end and keeps "outer".
  EXPECT_TRUE (InTransaction ());
  End (morvek_sqlite_database_commit);
  EXPECT_EQ (Rows (), "outer");
}

/* The commit of a deferred foreign key fails: the call rolls back rather
 * than leave its transaction open. */
TEST_F (TransactionTest, FailedCommitOfTransactionIsRolledBack)
{
  Exec (db_, "PRAGMA foreign_keys = ON; CREATE TABLE parent (id INTEGER PRIMARY KEY);"
             "CREATE TABLE child (p REFERENCES parent DEFERRABLE INITIALLY DEFERRED)");
  // Returns TRUE whatever happens, so the library goes on to COMMIT, and the missing parent is
  // found there and not inside the function.
  Calls calls{ [] (MorvekSqliteDatabase *db, GError **error) {
    morvek_sqlite_database_exec (db, "INSERT INTO child VALUES (1)", error);
    return TRUE;
  } };
  GError *error = nullptr;

  EXPECT_FALSE (
    morvek_sqlite_database_transaction (db_, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, RunWork, &calls, &error));
  EXPECT_TRUE (IsSqliteError (error, SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed"));
  g_clear_error (&error);
  // Unlike a plain morvek_sqlite_database_commit, which leaves the transaction open for its
  // caller, this call has to end what it began.
  EXPECT_FALSE (InTransaction ());
  EXPECT_EQ (QueryInt64 (db_, "SELECT count (*) FROM child"), 0);
}

TEST_F (TransactionTest, FunctionThatClosesTheConnectionGetsAClearError)
{
  // result is what the function returns after closing the connection. Even TRUE cannot lead to a
  // commit by then, so all three cases expect FALSE.
  const struct {
    const char *name;
    gboolean result;
    bool sets_error;
  } cases[] = {
    { "returns TRUE", TRUE, false },
    { "returns FALSE", FALSE, false },
    { "fails with its own error", FALSE, true },
  };
  // A file instead of a memory database, because the rows have to be counted through a new
  // connection after the first one is closed.
  TempDir dir;

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      const std::string path = dir.Path ("closed.db");
      g_autoptr (MorvekSqliteDatabase) db = Open (path);
      // The cases use the same file, so from the second one on the table is already there.
      Exec (db, "CREATE TABLE IF NOT EXISTS t (v TEXT)");
      // The insert comes before the close so that there is a change to lose: SQLite rolls back an
      // open transaction when its connection closes.
      Calls calls{ [&c] (MorvekSqliteDatabase *d, GError **error) {
        Insert (d, "a", error);
        morvek_sqlite_database_close (d);
        if (c.sets_error)
          g_set_error_literal (error, WorkErrorQuark (), 7, "gave up");
        return c.result;
      } };
      GError *error = nullptr;

      EXPECT_FALSE (
        morvek_sqlite_database_transaction (db, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, RunWork, &calls, &error));
      // An error set by the function takes precedence over the library's own message about the
      // closed database.
      if (c.sets_error)
        EXPECT_TRUE (g_error_matches (error, WorkErrorQuark (), 7)) << Describe (error);
      else
        EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE,
                                    "the database was closed inside the transaction, which was rolled back"));
      g_clear_error (&error);
      EXPECT_FALSE (morvek_sqlite_database_get_is_open (db));

      // A fresh connection sees what reached the file. Zero rows proves the rollback, and also
      // leaves the table empty for the next case.
      g_autoptr (MorvekSqliteDatabase) reopened = Open (path);
      EXPECT_EQ (QueryInt64 (reopened, "SELECT count (*) FROM t"), 0);
    }
}

/* The function may drop the caller's last reference: the connection lives
 * until the call has ended the transaction. */
TEST_F (TransactionTest, ConnectionOutlivesAFunctionThatDropsItsReference)
{
  // Leaves db_ null, so TearDown does not release a reference that the function below has already
  // dropped.
  MorvekSqliteDatabase *db = g_steal_pointer (&db_);
  FinalizeWatch watch (db);
  bool alive_after_unref = false;
  Calls calls{ [&] (MorvekSqliteDatabase *d, GError **error) {
    // Gives up the caller's reference in the middle of the call. The insert that follows, and the
    // commit after it, work only if the library holds one of its own.
    g_object_unref (d);
    alive_after_unref = !watch.finalized ();
    return Insert (d, "a", error);
  } };
  GError *error = nullptr;

  EXPECT_TRUE (
    morvek_sqlite_database_transaction (db, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, RunWork, &calls, &error));
  EXPECT_EQ (error, nullptr) << Describe (error);
  EXPECT_TRUE (alive_after_unref);
  // The library's reference must be gone when the call returns, or the connection would leak. From
  // here on db points to a finalized object and must not be used.
  EXPECT_TRUE (watch.finalized ());
}
