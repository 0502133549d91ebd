/* The async calls that carry parameters and results, each against its
 * synchronous twin. */

#include "test-async.h"

class AsyncQueriesTest : public AsyncTest {};

TEST_F (AsyncQueriesTest, MigrateBringsTheSchemaUpAndRefusesANewerOne)
{
  TempDir dir;
  g_autoptr (MorvekSqliteDatabase) db = Open (dir.Path ("migrate.db"));
  const gchar *const steps[] = { "CREATE TABLE a (x)", "CREATE TABLE b (y); INSERT INTO b VALUES (1)", nullptr };

  Outcome migrated;
  morvek_sqlite_database_migrate_async (db, steps, nullptr, Store, &migrated);
  ASSERT_TRUE (RunUntilCalled (migrated));
  GError *error = nullptr;
  EXPECT_EQ (morvek_sqlite_database_migrate_finish (db, migrated.result, &error), 2);
  EXPECT_EQ (error, nullptr) << Describe (error);
  EXPECT_EQ (CountRows (db, "PRAGMA user_version"), 2);
  EXPECT_EQ (CountRows (db, "SELECT count (*) FROM b"), 1);

  const gchar *const fewer[] = { "CREATE TABLE a (x)", nullptr };
  GError *sync_error = nullptr;
  EXPECT_EQ (morvek_sqlite_database_migrate (db, fewer, &sync_error), -1);
  ASSERT_NE (sync_error, nullptr);
  Outcome refused;
  morvek_sqlite_database_migrate_async (db, fewer, nullptr, Store, &refused);
  ASSERT_TRUE (RunUntilCalled (refused));
  EXPECT_EQ (morvek_sqlite_database_migrate_finish (db, refused.result, &error), -1);
  EXPECT_TRUE (IsSqliteError (error, sync_error->code, sync_error->message));
  g_clear_error (&error);
  g_clear_error (&sync_error);
  EXPECT_EQ (CountRows (db, "PRAGMA user_version"), 2) << "a newer database is left untouched";
}

/* A cancel stops the running step, which is rolled back; the steps before
 * it stay, as the version says. */
TEST_F (AsyncQueriesTest, CancelledMigrationKeepsTheStepsBeforeIt)
{
  TempDir dir;
  g_autoptr (MorvekSqliteDatabase) db = Open (dir.Path ("cancel.db"));
  const gchar *const steps[] = {
    "CREATE TABLE a (x)",
    "CREATE TABLE big (x); INSERT INTO big WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x "
    "FROM c",
    nullptr,
  };
  g_autoptr (GCancellable) cancellable = g_cancellable_new ();

  Outcome migrated;
  morvek_sqlite_database_migrate_async (db, steps, cancellable, Store, &migrated);
  g_timeout_add (
    50,
    [] (gpointer data) -> gboolean {
      g_cancellable_cancel (G_CANCELLABLE (data));
      return G_SOURCE_REMOVE;
    },
    cancellable);
  ASSERT_TRUE (RunUntilCalled (migrated));

  g_autoptr (GError) error = nullptr;
  EXPECT_EQ (morvek_sqlite_database_migrate_finish (db, migrated.result, &error), -1);
  EXPECT_TRUE (IsIoError (error, G_IO_ERROR_CANCELLED));
  EXPECT_EQ (CountRows (db, "PRAGMA user_version"), 1);
  EXPECT_EQ (CountRows (db, "SELECT count (*) FROM sqlite_schema WHERE name = 'big'"), 0);
  EXPECT_FALSE (morvek_sqlite_database_get_in_transaction (db));
}
