/* pool.cpp: what a pool of WAL readers gives beside one connection.
 *
 * 1. The latency of a one-row query_async issued over and over while a
 *    1,000,000-row execute_batch_async runs (target: at most 5 ms on the
 *    pool), on the pool and on one connection; "last" is the read in
 *    flight when the batch committed.
 * 2. 8 concurrent query_async of 100,000 rows each against one, on the
 *    pool's readers (target: at least 4x one reader's throughput on 8 or
 *    more cores), with the core count.
 * 3. The WAL's largest size during SECONDS (60) of continuous reads (4
 *    at a time) and writes (64 rows of 1 KiB a commit), sampled after each
 *    commit, on the pool and on one connection (target: at most 64 MiB),
 *    with its size every tenth of the run.
 *
 *   morvek-bench-pool [SECONDS] */

#include <morvek-sqlite.h>

#include <glib/gstdio.h>
#include <sys/stat.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

static G_NORETURN void
bench_fail (const gchar *what, const GError *error)
{
  fprintf (stderr, "morvek-bench-pool: %s: %s\n", what, error != NULL ? error->message : "failed");
  exit (EXIT_FAILURE);
}

static gint64
bench_file_size (const std::string &path)
{
  struct stat info;
  return stat (path.c_str (), &info) == 0 ? (gint64) info.st_size : 0;
}

/* Either a pool or one connection, behind the same three calls. */
struct BenchTarget {
  MorvekSqlitePool *pool = nullptr;
  MorvekSqliteDatabase *db = nullptr;

  void Query (const gchar *sql, GAsyncReadyCallback callback, gpointer data) const
  {
    if (pool != nullptr)
      morvek_sqlite_pool_query_async (pool, sql, NULL, NULL, callback, data);
    else
      morvek_sqlite_database_query_async (db, sql, NULL, NULL, callback, data);
  }
  MorvekSqliteRowBatch *QueryFinish (GAsyncResult *result) const
  {
    GError *error = NULL;
    MorvekSqliteRowBatch *rows = pool != nullptr ? morvek_sqlite_pool_query_finish (pool, result, &error)
                                                 : morvek_sqlite_database_query_finish (db, result, &error);
    if (rows == NULL)
      bench_fail ("query", error);
    return rows;
  }
  void Execute (const gchar *sql, GAsyncReadyCallback callback, gpointer data) const
  {
    if (pool != nullptr)
      morvek_sqlite_pool_execute_async (pool, sql, NULL, NULL, callback, data);
    else
      morvek_sqlite_database_execute_async (db, sql, NULL, NULL, callback, data);
  }
  void ExecuteFinish (GAsyncResult *result) const
  {
    GError *error = NULL;
    gint64 changes = pool != nullptr ? morvek_sqlite_pool_execute_finish (pool, result, &error)
                                     : morvek_sqlite_database_execute_finish (db, result, &error);
    if (changes < 0)
      bench_fail ("execute", error);
  }
  MorvekSqliteDatabase *Writer () const { return pool != nullptr ? morvek_sqlite_pool_get_writer (pool) : db; }
};

static BenchTarget
bench_open (const std::string &path, bool pool, guint n_readers)
{
  GError *error = NULL;
  BenchTarget target;

  if (pool)
    {
      target.pool =
        morvek_sqlite_pool_open (path.c_str (), MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, n_readers, &error);
      if (target.pool == NULL)
        bench_fail ("open the pool", error);
      return target;
    }
  target.db = morvek_sqlite_database_open (path.c_str (), MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);
  if (target.db == NULL)
    bench_fail ("open", error);
  morvek_sqlite_database_exec (target.db, "PRAGMA journal_mode = WAL", &error);
  if (error != NULL)
    bench_fail ("WAL mode", error);
  return target;
}

static void
bench_close (BenchTarget &target)
{
  if (target.pool != nullptr)
    morvek_sqlite_pool_close (target.pool);
  if (target.db != nullptr)
    morvek_sqlite_database_close (target.db);
  while (g_main_context_iteration (NULL, FALSE))
    ;
  g_clear_object (&target.pool);
  g_clear_object (&target.db);
}

static void
bench_remove (const std::string &path)
{
  for (const char *suffix : { "", "-wal", "-shm" })
    g_unlink ((path + suffix).c_str ());
}

static void
bench_exec (MorvekSqliteDatabase *db, const gchar *sql)
{
  GError *error = NULL;
  morvek_sqlite_database_exec (db, sql, &error);
  if (error != NULL)
    bench_fail (sql, error);
}

static gint64
bench_percentile (std::vector<gint64> &values, double fraction)
{
  if (values.empty ())
    return 0;
  std::sort (values.begin (), values.end ());
  return values[(size_t) ((double) (values.size () - 1) * fraction)];
}

/* ------------------------------------------- 1. a read beside a batch */

struct LatencyRun {
  const BenchTarget *target;
  bool batch_done = false;
  bool reading = false;
  gint64 issued = 0;
  std::vector<gint64> latencies;
};

static void
latency_read_done (GObject *, GAsyncResult *result, gpointer data)
{
  auto *run = static_cast<LatencyRun *> (data);

  g_object_unref (run->target->QueryFinish (result));
  run->latencies.push_back (g_get_monotonic_time () - run->issued);
  run->reading = false;
  if (run->batch_done)
    return;
  run->reading = true;
  run->issued = g_get_monotonic_time ();
  run->target->Query ("SELECT x FROM t WHERE x = 1", latency_read_done, run);
}

static void
latency_batch_done (GObject *source, GAsyncResult *result, gpointer data)
{
  auto *run = static_cast<LatencyRun *> (data);
  GError *error = NULL;
  gint64 changes = MORVEK_SQLITE_IS_POOL (source)
                     ? morvek_sqlite_pool_execute_batch_finish (MORVEK_SQLITE_POOL (source), result, &error)
                     : morvek_sqlite_database_execute_batch_finish (MORVEK_SQLITE_DATABASE (source), result, &error);
  if (changes < 0)
    bench_fail ("execute_batch", error);
  run->batch_done = true;
}

static void
bench_latency (const std::string &dir)
{
  const guint n_rows = 1000000;
  std::vector<gint64> ids (n_rows);
  for (guint i = 0; i < n_rows; i++)
    ids[i] = i;

  printf ("one-row query_async while a %u-row execute_batch_async runs\n", n_rows);
  printf ("%-16s %8s %12s %12s %12s %12s\n", "", "reads", "median ms", "p99 ms", "max ms", "last ms");
  for (bool pool : { true, false })
    {
      std::string path = dir + (pool ? "/latency-pool.db" : "/latency-one.db");
      BenchTarget target = bench_open (path, pool, 4);
      bench_exec (target.Writer (), "CREATE TABLE t (x INTEGER); CREATE TABLE big (id INTEGER, v TEXT); "
                                    "INSERT INTO t VALUES (1)");

      GError *error = NULL;
      g_autoptr (MorvekSqliteRowBatch) params = morvek_sqlite_row_batch_new (n_rows);
      if (!morvek_sqlite_row_batch_add_int64_column (params, ids.data (), n_rows, NULL, 0, &error))
        bench_fail ("batch", error);

      LatencyRun run;
      run.target = &target;
      if (pool)
        morvek_sqlite_pool_execute_batch_async (target.pool, "INSERT INTO big VALUES (?, 'a row of text')", params,
                                                NULL, latency_batch_done, &run);
      else
        morvek_sqlite_database_execute_batch_async (target.db, "INSERT INTO big VALUES (?, 'a row of text')",
                                                    params, NULL, latency_batch_done, &run);
      run.issued = g_get_monotonic_time ();
      run.reading = true;
      target.Query ("SELECT x FROM t WHERE x = 1", latency_read_done, &run);
      while (!run.batch_done || run.reading)
        g_main_context_iteration (NULL, TRUE);

      size_t n = run.latencies.size ();
      gint64 last = run.latencies.back ();
      gint64 max = *std::max_element (run.latencies.begin (), run.latencies.end ());
      gint64 median = bench_percentile (run.latencies, 0.5);
      gint64 p99 = bench_percentile (run.latencies, 0.99);
      printf ("%-16s %8zu %12.3f %12.3f %12.3f %12.3f\n", pool ? "pool" : "one connection", n, median / 1000.0,
              p99 / 1000.0, max / 1000.0, last / 1000.0);
      bench_close (target);
      bench_remove (path);
    }
}

/* ------------------------------------------------ 2. readers at once */

struct ReadersRun {
  const BenchTarget *target;
  int pending = 0;
  guint rows = 0;
};

static void
readers_done (GObject *, GAsyncResult *result, gpointer data)
{
  auto *run = static_cast<ReadersRun *> (data);
  MorvekSqliteRowBatch *rows = run->target->QueryFinish (result);

  run->rows += morvek_sqlite_row_batch_get_n_rows (rows);
  g_object_unref (rows);
  run->pending--;
}

static double
bench_readers_once (const BenchTarget &target, int n_readers)
{
  ReadersRun run;
  run.target = &target;
  gint64 start = g_get_monotonic_time ();
  for (int i = 0; i < n_readers; i++, run.pending++)
    target.Query ("SELECT id, v FROM big", readers_done, &run);
  while (run.pending > 0)
    g_main_context_iteration (NULL, TRUE);
  gint64 elapsed = g_get_monotonic_time () - start;
  return run.rows / (elapsed / 1e6);
}

static void
bench_readers (const std::string &dir)
{
  std::string path = dir + "/readers.db";
  BenchTarget target = bench_open (path, true, 8);
  bench_exec (target.Writer (), "CREATE TABLE big (id INTEGER, v TEXT); "
                                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 100000) "
                                "INSERT INTO big SELECT x, printf('row %d of text', x) FROM c");

  /* Every reader opened and warm before the timing. */
  bench_readers_once (target, 8);
  double best_one = 0, best_eight = 0;
  for (int round = 0; round < 5; round++)
    {
      best_one = MAX (best_one, bench_readers_once (target, 1));
      best_eight = MAX (best_eight, bench_readers_once (target, 8));
    }
  printf ("\nquery_async of 100000 rows on the pool's readers, best of 5, %u cores\n", g_get_num_processors ());
  printf ("%-16s %16s\n", "", "rows/s");
  printf ("%-16s %16.0f\n", "1 reader", best_one);
  printf ("%-16s %16.0f (%.2fx)\n", "8 readers", best_eight, best_eight / best_one);
  bench_close (target);
  bench_remove (path);
}

/* --------------------------------------------------- 3. the WAL's size */

struct WalRun {
  const BenchTarget *target;
  std::string wal;
  gint64 end = 0;
  gint64 start = 0;
  int reading = 0;
  bool writing = true;
  gint64 max = 0;
  guint commits = 0;
  std::vector<gint64> samples;
  gint64 next_sample = 0;
  gint64 sample_every = 0;
};

static void
wal_read_done (GObject *, GAsyncResult *result, gpointer data)
{
  auto *run = static_cast<WalRun *> (data);

  g_object_unref (run->target->QueryFinish (result));
  if (g_get_monotonic_time () >= run->end)
    {
      run->reading--;
      return;
    }
  run->target->Query ("SELECT count(*), sum(length(b)) FROM w", wal_read_done, run);
}

static void
wal_write_done (GObject *, GAsyncResult *result, gpointer data)
{
  auto *run = static_cast<WalRun *> (data);

  run->target->ExecuteFinish (result);
  run->commits++;
  gint64 size = bench_file_size (run->wal);
  run->max = MAX (run->max, size);
  gint64 now = g_get_monotonic_time ();
  if (now >= run->next_sample)
    {
      run->samples.push_back (size);
      run->next_sample += run->sample_every;
    }
  if (now >= run->end)
    {
      run->writing = false;
      return;
    }
  run->target->Execute ("INSERT INTO w SELECT randomblob(1024) FROM rows64", wal_write_done, run);
}

static void
bench_wal (const std::string &dir, double seconds)
{
  printf ("\nthe WAL during %.0f s of continuous reads (4 at a time) and writes (64 KiB a commit)\n", seconds);
  printf ("%-16s %10s %12s   size every %.0f s (MiB)\n", "", "commits", "max MiB", seconds / 10);
  for (bool pool : { true, false })
    {
      std::string path = dir + (pool ? "/wal-pool.db" : "/wal-one.db");
      BenchTarget target = bench_open (path, pool, 4);
      bench_exec (target.Writer (), "CREATE TABLE w (b BLOB); CREATE VIEW rows64 AS WITH RECURSIVE c(x) AS "
                                    "(SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 64) SELECT x FROM c");

      WalRun run;
      run.target = &target;
      run.wal = path + "-wal";
      run.start = g_get_monotonic_time ();
      run.end = run.start + (gint64) (seconds * 1e6);
      run.sample_every = (gint64) (seconds * 1e5);
      run.next_sample = run.start + run.sample_every;
      for (int i = 0; i < 4; i++, run.reading++)
        target.Query ("SELECT count(*), sum(length(b)) FROM w", wal_read_done, &run);
      target.Execute ("INSERT INTO w SELECT randomblob(1024) FROM rows64", wal_write_done, &run);
      while (run.writing || run.reading > 0)
        g_main_context_iteration (NULL, TRUE);

      printf ("%-16s %10u %12.1f  ", pool ? "pool" : "one connection", run.commits, run.max / 1048576.0);
      for (gint64 sample : run.samples)
        printf (" %.1f", sample / 1048576.0);
      printf ("\n");
      bench_close (target);
      bench_remove (path);
    }
}

int
main (int argc, char **argv)
{
  double seconds = argc > 1 ? g_ascii_strtod (argv[1], NULL) : 60;
  GError *error = NULL;
  g_autofree gchar *dir = g_dir_make_tmp ("morvek-bench-pool-XXXXXX", &error);
  if (dir == NULL)
    bench_fail ("temporary directory", error);

  bench_latency (dir);
  bench_readers (dir);
  bench_wal (dir, seconds);
  g_rmdir (dir);
  return EXIT_SUCCESS;
}
