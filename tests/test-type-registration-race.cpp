/* The type getters called first from many threads at once. Its own
 * program, so that no type is registered before the threads start. */

#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>
#include <vector>

#include "morvek-sqlite.h"

namespace {

struct Getter {
  const char *name;
  GType (*get_type) (void);
};

const Getter getters[] = {
  { "MorvekSqliteSqliteError", morvek_sqlite_sqlite_error_get_type },
  { "MorvekSqliteOpenMode", morvek_sqlite_open_mode_get_type },
  { "MorvekSqliteStepResult", morvek_sqlite_step_result_get_type },
  { "MorvekSqliteColumnType", morvek_sqlite_column_type_get_type },
  { "MorvekSqliteDatabase", morvek_sqlite_database_get_type },
  { "MorvekSqliteStatement", morvek_sqlite_statement_get_type },
};
constexpr size_t kGetters = G_N_ELEMENTS (getters);
constexpr int kThreads = 16;

} // namespace

TEST (TypeRegistrationRace, ConcurrentFirstCallsAgreeOnOneType)
{
  for (const Getter &getter : getters)
    ASSERT_EQ (g_type_from_name (getter.name), G_TYPE_INVALID) << getter.name << " is registered already";

  pthread_barrier_t start;
  ASSERT_EQ (pthread_barrier_init (&start, nullptr, kThreads), 0);
  std::vector<std::vector<GType> > seen (kThreads, std::vector<GType> (kGetters));
  std::vector<std::thread> threads;

  /* Each thread walks the getters from a different one, so that every
   * getter has first callers racing for it. */
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back ([&start, &seen, t] {
      pthread_barrier_wait (&start);
      for (size_t i = 0; i < kGetters; i++)
        {
          size_t g = (t + i) % kGetters;
          seen[t][g] = getters[g].get_type ();
        }
    });
  for (std::thread &thread : threads)
    thread.join ();
  pthread_barrier_destroy (&start);

  for (size_t g = 0; g < kGetters; g++)
    {
      SCOPED_TRACE (getters[g].name);
      const GType type = g_type_from_name (getters[g].name);
      EXPECT_NE (type, G_TYPE_INVALID);
      for (int t = 0; t < kThreads; t++)
        EXPECT_EQ (seen[t][g], type) << "thread " << t;
      EXPECT_EQ (getters[g].get_type (), type);
    }
}
