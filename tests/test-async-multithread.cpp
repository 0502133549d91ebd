/* The async calls in a process whose SQLite runs in multi-thread mode:
 * main() sets it before SQLite initialises, so that connections opened the
 * usual way have no mutex of their own. Such a connection cannot be shared
 * with a worker, and says so; open_async opens in serialized mode all the
 * same. */

#include "test-async.h"

class AsyncMultiThreadTest : public AsyncTest {};

TEST_F (AsyncMultiThreadTest, ConnectionWithoutMutexRefusesAsyncCalls)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  Outcome outcome;
  morvek_sqlite_database_exec_async (db, "SELECT 1", nullptr, Store, &outcome);
  EXPECT_EQ (outcome.calls, 0) << "refused, but from the main loop";
  ASSERT_TRUE (RunUntilCalled (outcome));

  g_autoptr (GError) error = ExecError (db, outcome);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "the connection is not in serialized threading mode"));
  Exec (db, "SELECT 1");
}

TEST_F (AsyncMultiThreadTest, OpenAsyncOpensInSerializedMode)
{
  TempDir dir;
  g_autoptr (MorvekSqliteDatabase) db = OpenAsync (dir.Path ("serialized.db"));
  ASSERT_NE (db, nullptr);

  Outcome outcome;
  morvek_sqlite_database_exec_async (db, "CREATE TABLE t (x); INSERT INTO t VALUES (1)", nullptr, Store, &outcome);
  ASSERT_TRUE (RunUntilCalled (outcome));
  g_autoptr (GError) error = ExecError (db, outcome);
  EXPECT_EQ (error, nullptr) << Describe (error);
  EXPECT_EQ (CountRows (db, "SELECT count (*) FROM t"), 1);
}

int
main (int argc, char **argv)
{
  if (sqlite3_config (SQLITE_CONFIG_MULTITHREAD) != SQLITE_OK)
    g_error ("SQLite is already initialised");
  testing::InitGoogleTest (&argc, argv);
  return RUN_ALL_TESTS ();
}
