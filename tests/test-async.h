/* What the async tests share: a callback that keeps its result, and a
 * fixture that runs the main loop until a condition holds. */

#ifndef MORVEK_SQLITE_TEST_ASYNC_H
#define MORVEK_SQLITE_TEST_ASYNC_H

#include "test-support.h"

#include <functional>

/* An endless stream of rows, for a job that runs until it is stopped. */
inline const char *const kEndlessRows =
  "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c";
/* One endless step: SQLite counts the rows before it returns any. */
inline const char *const kEndlessCount =
  "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count (*) FROM c";

/* What a callback received: how often it ran and the result to finish.
 * One that goes before its callback came, as when a test failed before it
 * waited, runs the main context until it comes: the callback writes here. */
struct Outcome {
  int calls = 0;
  GAsyncResult *result = nullptr;
  gint64 when = 0;
  int order = -1;

  Outcome () = default;
  Outcome (const Outcome &) = delete;
  Outcome &operator= (const Outcome &) = delete;
  ~Outcome ()
  {
    if (calls == 0)
      IterateUntil ([this] { return calls > 0; }, 20000);
    g_clear_object (&result);
  }
};

inline int callbacks_so_far = 0;

inline void
Store (GObject *, GAsyncResult *result, gpointer data)
{
  auto *outcome = static_cast<Outcome *> (data);

  outcome->calls++;
  outcome->when = g_get_monotonic_time ();
  outcome->order = callbacks_so_far++;
  g_set_object (&outcome->result, result);
}

/* The error of an exec_async, or nullptr. */
inline GError *
ExecError (MorvekSqliteDatabase *db, Outcome &outcome)
{
  GError *error = nullptr;
  gboolean done = morvek_sqlite_database_exec_finish (db, outcome.result, &error);
  EXPECT_EQ (done, error == nullptr);
  return error;
}

inline ::testing::AssertionResult
IsIoError (const GError *error, gint code)
{
  if (error == nullptr)
    return ::testing::AssertionFailure () << "no error, expected G_IO_ERROR " << code;
  if (error->domain != G_IO_ERROR || error->code != code)
    return ::testing::AssertionFailure () << "error " << g_quark_to_string (error->domain) << " " << error->code
                                          << " \"" << error->message << "\", expected G_IO_ERROR " << code;
  return ::testing::AssertionSuccess ();
}

inline gint64
CountRows (MorvekSqliteDatabase *db, const char *sql)
{
  GError *error = nullptr;
  g_autoptr (MorvekSqliteStatement) stmt = morvek_sqlite_database_prepare (db, sql, &error);
  EXPECT_NE (stmt, nullptr) << Describe (error);
  if (stmt == nullptr)
    {
      g_clear_error (&error);
      return -1;
    }
  morvek_sqlite_statement_step (stmt, &error);
  gint64 count = morvek_sqlite_statement_column_int64 (stmt, 0, &error);
  EXPECT_EQ (error, nullptr) << Describe (error);
  g_clear_error (&error);
  return count;
}

class AsyncTest : public LibraryTest {
protected:
  void SetUp () override
  {
    LibraryTest::SetUp ();
    callbacks_so_far = 0;
  }

  /* Iterates the default main context until @done holds; fails the test
   * after @timeout_ms without it, once whatever is late has come. */
  static bool RunUntil (const std::function<bool ()> &done, guint timeout_ms = 20000)
  {
    return IterateUntil (done, timeout_ms);
  }

  static bool RunUntilCalled (Outcome &outcome)
  {
    return RunUntil ([&outcome] { return outcome.calls > 0; });
  }

  /* Runs the context a little longer, so that a second call of a callback
   * would show. */
  static void Drain ()
  {
    while (g_main_context_iteration (nullptr, FALSE))
      ;
  }

  static MorvekSqliteDatabase *OpenAsync (const std::string &path)
  {
    Outcome opened;
    morvek_sqlite_database_open_async (path.c_str (), MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, nullptr, Store,
                                       &opened);
    if (!RunUntilCalled (opened))
      return nullptr;
    GError *error = nullptr;
    MorvekSqliteDatabase *db = morvek_sqlite_database_open_finish (opened.result, &error);
    EXPECT_NE (db, nullptr) << Describe (error);
    g_clear_error (&error);
    return db;
  }
};

#endif
