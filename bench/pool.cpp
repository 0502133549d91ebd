/* pool.cpp: what a pool of WAL readers gives beside one connection.
 *
 * 1. The latency of a one-row query_async issued over and over while a
 *    1,000,000-row execute_batch_async runs (target: at most 5 ms on the
 *    pool), on the pool and on one connection, over ROUNDS batches; and
 *    the same reads on the pool with no write running, the floor that the
 *    machine's own load sets. Medians, p99 and worst of every read; "last"
 *    is the worst of the reads in flight when a batch committed.
 * 2. 8 concurrent query_async of 100,000 rows each against one, on the
 *    pool's readers (target: at least 4x one reader's throughput on 8 or
 *    more cores), over ROUNDS rounds: median and worst throughput, the
 *    CPU time each row took (the same for 1 and 8 readers when nothing in
 *    the pool makes the readers wait for each other), the cores the
 *    process had on average, and the involuntary context switches (the
 *    machine's other load taking the cores).
 * 3. The WAL's largest size during SECONDS (60) of continuous reads (4
 *    at a time) and writes (64 rows of 1 KiB a commit), sampled after each
 *    commit, on the pool and on one connection (target: at most 64 MiB),
 *    with its size every tenth of the run.
 *
 * Each section prints the load average of the machine before it.
 *
 *   morvek-bench-pool [SECONDS [latency|readers|wal ...]] */

#include <morvek-sqlite.h>

#include <glib/gstdio.h>
#include <sys/stat.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

// Measures asynchronous database calls from a single main loop. A section opens a fresh database
// through BenchTarget, starts its calls with a run record on the stack as callback data, and turns
// the default main context until the record says that nothing is outstanding. The callbacks store
// results in the record and usually issue the next call themselves, which keeps the load steady.
// The record must outlive its last callback, so the waiting loops test for calls in flight as well
// as for the end of the work. Errors end the process here, so callers do not handle them.
static G_NORETURN void
bench_fail (const gchar *what, const GError *error)
{
  fprintf (stderr, "morvek-bench-pool: %s: %s\n", what, error != NULL ? error->message : "failed");
  exit (EXIT_FAILURE);
}

// A file that does not exist counts as 0 bytes, which suits a WAL that has not been created yet.
static gint64
bench_file_size (const std::string &path)
{
  struct stat info;
  return stat (path.c_str (), &info) == 0 ? (gint64) info.st_size : 0;
}

/* Either a pool or one connection, behind the same three calls. */
struct BenchTarget {
  // bench_open sets exactly one of the two pointers, and the methods choose their call by whether
  // pool is set.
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
    // Must be called once from the callback of Query, on the same target. The caller owns the
    // returned batch and unrefs it.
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
    // Only a negative count means failure; 0 is a statement that changed nothing.
    if (changes < 0)
      bench_fail ("execute", error);
  }
  // Used for setup SQL that runs synchronously. Callers do not unref the result.
  MorvekSqliteDatabase *Writer () const { return pool != nullptr ? morvek_sqlite_pool_get_writer (pool) : db; }
};

static BenchTarget
bench_open (const std::string &path, bool pool, guint n_readers)
{
  GError *error = NULL;
  BenchTarget target;

  // n_readers matters only on this branch; a single connection ignores it.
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
  // A single connection is put in WAL mode by hand, so that the comparison is between two WAL
  // databases.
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
  // Runs the events that are already waiting, without blocking, while the objects still exist; the
  // references are dropped after that.
  while (g_main_context_iteration (NULL, FALSE))
    ;
  g_clear_object (&target.pool);
  g_clear_object (&target.db);
}

// In WAL mode SQLite keeps -wal and -shm files beside the database. Unlinking one that is already
// gone just fails, and the result is ignored.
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

// Sorts the caller's vector in place, so its original order is lost. The rank is rounded down:
// with 200 values, 0.99 gives 199 * 0.99 = 197.01, index 197, the third largest.
static gint64
bench_percentile (std::vector<gint64> &values, double fraction)
{
  if (values.empty ())
    return 0;
  std::sort (values.begin (), values.end ());
  return values[(size_t) ((double) (values.size () - 1) * fraction)];
}

/* The machine's load average over the last minute, as uptime shows it. */
static double
bench_load (void)
{
  g_autofree gchar *text = NULL;
  // Without a readable /proc/loadavg the load is shown as -1.
  if (!g_file_get_contents ("/proc/loadavg", &text, NULL, NULL))
    return -1;
  // Parsing stops at the first space, so "0.52 0.58 0.59" gives 0.52, the one-minute figure.
  return g_ascii_strtod (text, NULL);
}

static const int bench_rounds = 5;

/* ------------------------------------------- 1. a read beside a batch */

struct LatencyRun {
  const BenchTarget *target;
  // Set by the batch's callback. It does not cancel the read in flight; the reads stop when that
  // one finishes and sees the flag.
  bool batch_done = false;
  // True while a query is outstanding. There is never more than one, so a single issued time is
  // enough.
  bool reading = false;
  gint64 issued = 0;
  /* With no batch: the reads stop at this time. */
  gint64 until = 0;
  // In microseconds, the unit of g_get_monotonic_time, and in order of completion, so the last
  // element is the last read.
  std::vector<gint64> latencies;
};

static void
latency_read_done (GObject *, GAsyncResult *result, gpointer data)
{
  auto *run = static_cast<LatencyRun *> (data);

  g_object_unref (run->target->QueryFinish (result));
  // The time runs from issuing the query to this callback having its result, so it includes any
  // wait in the main loop. It is taken before the next read overwrites issued.
  run->latencies.push_back (g_get_monotonic_time () - run->issued);
  run->reading = false;
  // Returning with reading false is what lets the waiting loop end. An until of 0 means no
  // deadline, and then only batch_done stops the reads.
  if (run->batch_done || (run->until != 0 && g_get_monotonic_time () >= run->until))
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
  // One callback serves both kinds of target; the source object tells which finish function
  // belongs to the call.
  gint64 changes = MORVEK_SQLITE_IS_POOL (source)
                     ? morvek_sqlite_pool_execute_batch_finish (MORVEK_SQLITE_POOL (source), result, &error)
                     : morvek_sqlite_database_execute_batch_finish (MORVEK_SQLITE_DATABASE (source), result, &error);
  if (changes < 0)
    bench_fail ("execute_batch", error);
  run->batch_done = true;
}

// Takes microseconds and prints milliseconds. A negative last prints a dash. elapsed is the total
// of all rounds, so 5000000 over 5 rounds prints as 1000 ms a batch.
static void
latency_print (const char *name, std::vector<gint64> &all, gint64 last, gint64 elapsed)
{
  gint64 max = all.empty () ? 0 : *std::max_element (all.begin (), all.end ());
  gint64 median = bench_percentile (all, 0.5);
  gint64 p99 = bench_percentile (all, 0.99);
  printf ("%-22s %8zu %10.3f %10.3f %10.3f ", name, all.size (), median / 1000.0, p99 / 1000.0, max / 1000.0);
  if (last >= 0)
    printf ("%10.3f", last / 1000.0);
  else
    printf ("%10s", "-");
  printf (" %10.0f\n", elapsed / 1000.0 / bench_rounds);
}

static void
bench_latency (const std::string &dir)
{
  const guint n_rows = 1000000;
  // Declared before params and so destroyed after it, which keeps the array alive for as long as
  // the batch built from it.
  std::vector<gint64> ids (n_rows);
  for (guint i = 0; i < n_rows; i++)
    ids[i] = i;
  GError *error = NULL;
  g_autoptr (MorvekSqliteRowBatch) params = morvek_sqlite_row_batch_new (n_rows);
  if (!morvek_sqlite_row_batch_add_int64_column (params, ids.data (), n_rows, NULL, 0, &error))
    bench_fail ("batch", error);

  printf ("one-row query_async while a %u-row execute_batch_async runs, %d rounds, load %.1f\n", n_rows, bench_rounds,
          bench_load ());
  printf ("%-22s %8s %10s %10s %10s %10s %10s\n", "", "reads", "median ms", "p99 ms", "worst ms", "last ms",
          "batch ms");
  // Filled by the pool's pass and used below as the length of the idle run, so the two sets of
  // reads cover the same span of time.
  gint64 pool_batch_time = 0;
  for (bool pool : { true, false })
    {
      std::string path = dir + (pool ? "/latency-pool.db" : "/latency-one.db");
      BenchTarget target = bench_open (path, pool, 4);
      // The reads go to the one row of t and the batch to big. big is not emptied between rounds,
      // so it grows by a million rows each time.
      bench_exec (target.Writer (), "CREATE TABLE t (x INTEGER); CREATE TABLE big (id INTEGER, v TEXT); "
                                    "INSERT INTO t VALUES (1)");
      std::vector<gint64> all;
      gint64 last = 0, elapsed = 0;
      for (int round = 0; round < bench_rounds; round++)
        {
          LatencyRun run;
          run.target = &target;
          gint64 start = g_get_monotonic_time ();
          if (pool)
            morvek_sqlite_pool_execute_batch_async (target.pool, "INSERT INTO big VALUES (?, 'a row of text')", params,
                                                    NULL, latency_batch_done, &run);
          else
            morvek_sqlite_database_execute_batch_async (target.db, "INSERT INTO big VALUES (?, 'a row of text')",
                                                        params, NULL, latency_batch_done, &run);
          // Restarted after the batch has been issued, so the first latency leaves out the time
          // that call took. start, taken earlier, covers both.
          run.issued = g_get_monotonic_time ();
          run.reading = true;
          target.Query ("SELECT x FROM t WHERE x = 1", latency_read_done, &run);
          // Waits for the batch and also for the read that outlasts it. Leaving earlier would
          // destroy run while a callback still points to it.
          while (!run.batch_done || run.reading)
            g_main_context_iteration (NULL, TRUE);
          elapsed += g_get_monotonic_time () - start;
          // A read is outstanding for as long as the batch runs, so latencies is not empty and its
          // last element is the read that was in flight when the batch ended.
          last = MAX (last, run.latencies.back ());
          all.insert (all.end (), run.latencies.begin (), run.latencies.end ());
        }
      if (pool)
        pool_batch_time = elapsed;
      latency_print (pool ? "pool" : "one connection", all, last, elapsed);
      bench_close (target);
      bench_remove (path);
    }

  /* The same reads for as long, with no write: what the machine alone
   * costs them. */
  std::string path = dir + "/latency-idle.db";
  BenchTarget target = bench_open (path, true, 4);
  bench_exec (target.Writer (), "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)");
  LatencyRun run;
  run.target = &target;
  run.batch_done = false;
  // batch_done stays false here, so this deadline is what ends the reads.
  run.until = g_get_monotonic_time () + pool_batch_time;
  run.issued = g_get_monotonic_time ();
  run.reading = true;
  target.Query ("SELECT x FROM t WHERE x = 1", latency_read_done, &run);
  while (run.reading)
    g_main_context_iteration (NULL, TRUE);
  latency_print ("pool, no write running", run.latencies, -1, pool_batch_time);
  bench_close (target);
  bench_remove (path);
}

/* ------------------------------------------------ 2. readers at once */

struct ReadersRun {
  const BenchTarget *target;
  // Queries whose callback has not run yet. The callbacks are dispatched by the main loop in the
  // thread that issued the queries, so the counters need no lock.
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

struct ReadersRound {
  double rows_per_s;
  /* CPU time of the whole process per 100,000 rows, in ms. */
  double cpu_ms;
  long involuntary;
  /* The cores the process had on average: CPU time over elapsed time. */
  double cpus;
};

// User plus system time in microseconds: 1.25 s and 0.05 s give 1300000.
static gint64
bench_cpu_us (const struct rusage &usage)
{
  return (gint64) usage.ru_utime.tv_sec * 1000000 + usage.ru_utime.tv_usec + (gint64) usage.ru_stime.tv_sec * 1000000
         + usage.ru_stime.tv_usec;
}

static ReadersRound
bench_readers_once (const BenchTarget &target, int n_readers)
{
  ReadersRun run;
  run.target = &target;
  struct rusage before, after;
  // RUSAGE_SELF covers all threads of the process, so work done on other threads is counted too.
  getrusage (RUSAGE_SELF, &before);
  gint64 start = g_get_monotonic_time ();
  // The queries are all issued before the loop below starts to turn, so they are in flight
  // together.
  for (int i = 0; i < n_readers; i++, run.pending++)
    target.Query ("SELECT id, v FROM big", readers_done, &run);
  while (run.pending > 0)
    g_main_context_iteration (NULL, TRUE);
  gint64 elapsed = g_get_monotonic_time () - start;
  getrusage (RUSAGE_SELF, &after);
  ReadersRound round;
  // For example, 8 queries of 100000 rows in 0.4 s with 640 ms of CPU time give 2000000 rows/s,
  // 640 / 8 = 80 ms per 100,000 rows, and 640 / 400 = 1.6 cores.
  round.rows_per_s = run.rows / (elapsed / 1e6);
  round.cpu_ms = (bench_cpu_us (after) - bench_cpu_us (before)) / 1000.0 / (run.rows / 100000.0);
  round.involuntary = after.ru_nivcsw - before.ru_nivcsw;
  round.cpus = (bench_cpu_us (after) - bench_cpu_us (before)) / (double) elapsed;
  return round;
}

static void
bench_readers_print (const char *name, std::vector<ReadersRound> &rounds, double base)
{
  std::vector<double> rates, cpu, cpus;
  long involuntary = 0;
  for (const ReadersRound &round : rounds)
    {
      rates.push_back (round.rows_per_s);
      cpu.push_back (round.cpu_ms);
      cpus.push_back (round.cpus);
      involuntary += round.involuntary;
    }
  // Each column is sorted on its own, so the medians on one line may come from different rounds.
  std::sort (rates.begin (), rates.end ());
  std::sort (cpu.begin (), cpu.end ());
  std::sort (cpus.begin (), cpus.end ());
  // With 10 rounds this is index 5, the upper of the two middle values. bench_readers picks its
  // base in the same way, so the ratio compares like with like.
  double median = rates[rates.size () / 2];
  // A base of 0 marks the line that is itself the reference and prints 1.00x. The context switches
  // are an average per round, rounded down.
  printf ("%-12s %14.0f %14.0f %14.0f %8.2fx %12.2f %10.2f %10ld\n", name, median, rates.front (), rates.back (),
          base > 0 ? median / base : 1.0, cpu[cpu.size () / 2], cpus[cpus.size () / 2],
          involuntary / (long) rounds.size ());
}

static void
bench_readers (const std::string &dir)
{
  std::string path = dir + "/readers.db";
  BenchTarget target = bench_open (path, true, 8);
  // The LIMIT is what ends the recursion, at 100000 rows.
  bench_exec (target.Writer (), "CREATE TABLE big (id INTEGER, v TEXT); "
                                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 100000) "
                                "INSERT INTO big SELECT x, printf('row %d of text', x) FROM c");

  /* Every reader opened and warm before the timing. */
  bench_readers_once (target, 8);
  const int rounds = 2 * bench_rounds;
  std::vector<ReadersRound> one, eight;
  printf ("\nquery_async of 100000 rows on the pool's readers, %d rounds, %u cores, load %.1f\n", rounds,
          g_get_num_processors (), bench_load ());
  // The two cases alternate, so a change in the machine's load falls on both and not on one.
  for (int round = 0; round < rounds; round++)
    {
      one.push_back (bench_readers_once (target, 1));
      eight.push_back (bench_readers_once (target, 8));
    }
  printf ("%-12s %14s %14s %14s %9s %12s %10s %10s\n", "", "median rows/s", "worst rows/s", "best rows/s", "ratio",
          "CPU ms/100k", "cores had", "preempted");
  std::vector<double> base;
  for (const ReadersRound &round : one)
    base.push_back (round.rows_per_s);
  std::sort (base.begin (), base.end ());
  bench_readers_print ("1 reader", one, 0);
  bench_readers_print ("8 readers", eight, base[base.size () / 2]);
  bench_close (target);
  bench_remove (path);
}

/* --------------------------------------------------- 3. the WAL's size */

struct WalRun {
  const BenchTarget *target;
  std::string wal;
  // A deadline in monotonic microseconds. Reads and writes check it separately when they complete,
  // so each finishes its last call and issues no more.
  gint64 end = 0;
  gint64 start = 0;
  // The number of read chains still going, not of reads done: a chain that issues its next query
  // leaves it alone.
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
  // Past the deadline the chain ends and is counted off. Before it, the next query goes out at
  // once, which keeps four reads going.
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
  // The maximum looks at the size after each commit, so a peak between two samples still counts.
  run->max = MAX (run->max, size);
  gint64 now = g_get_monotonic_time ();
  if (now >= run->next_sample)
    {
      run->samples.push_back (size);
      // Moves on by a fixed step and not from now, so a late commit does not shift the later
      // samples. With steps of 6 s, a commit at 6.4 s is recorded and the next sample is still due
      // at 12 s.
      run->next_sample += run->sample_every;
    }
  if (now >= run->end)
    {
      run->writing = false;
      return;
    }
  // Each write is issued from the callback of the one before, so there is never more than one at a
  // time.
  run->target->Execute ("INSERT INTO w SELECT randomblob(1024) FROM rows64", wal_write_done, run);
}

static void
bench_wal (const std::string &dir, double seconds)
{
  printf ("\nthe WAL during %.0f s of continuous reads (4 at a time) and writes (64 KiB a commit), load %.1f\n",
          seconds, bench_load ());
  printf ("%-16s %10s %12s   size every %.0f s (MiB)\n", "", "commits", "max MiB", seconds / 10);
  for (bool pool : { true, false })
    {
      std::string path = dir + (pool ? "/wal-pool.db" : "/wal-one.db");
      BenchTarget target = bench_open (path, pool, 4);
      // The view yields 64 rows, so one INSERT that selects a 1024-byte blob from each writes 64
      // KiB in a single commit.
      bench_exec (target.Writer (), "CREATE TABLE w (b BLOB); CREATE VIEW rows64 AS WITH RECURSIVE c(x) AS "
                                    "(SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 64) SELECT x FROM c");

      WalRun run;
      run.target = &target;
      // SQLite names the WAL after the database with -wal appended.
      run.wal = path + "-wal";
      run.start = g_get_monotonic_time ();
      // Seconds become microseconds; 1e5 in the next line gives a tenth of the run. For 60 s the
      // run lasts 60000000 and a sample falls due each 6000000.
      run.end = run.start + (gint64) (seconds * 1e6);
      run.sample_every = (gint64) (seconds * 1e5);
      run.next_sample = run.start + run.sample_every;
      for (int i = 0; i < 4; i++, run.reading++)
        target.Query ("SELECT count(*), sum(length(b)) FROM w", wal_read_done, &run);
      target.Execute ("INSERT INTO w SELECT randomblob(1024) FROM rows64", wal_write_done, &run);
      // The writer and the four read chains stop independently, so both conditions are needed
      // before run may go out of scope.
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

  /* The sections named after SECONDS, or all of them. */
  bool all = argc <= 2;
  // The names start at argv[2], after SECONDS. Once one is given, all is false and only the named
  // sections run; a name that matches nothing is ignored.
  auto wanted = [&] (const char *name) {
    for (int i = 2; i < argc; i++)
      if (strcmp (argv[i], name) == 0)
        return true;
    return all;
  };
  if (wanted ("latency"))
    bench_latency (dir);
  if (wanted ("readers"))
    bench_readers (dir);
  if (wanted ("wal"))
    bench_wal (dir, seconds);
  // Removes the directory only if it is empty, so the sections have to delete their own databases
  // first.
  g_rmdir (dir);
  return EXIT_SUCCESS;
}
