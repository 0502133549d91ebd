/* async.cpp: what the connection's worker costs and what it buys. Prints
 * each figure with its target:
 *
 *   - the cost of an async round trip (query_async with its callback)
 *     over the synchronous call (query), for a one-row query, median of
 *     many;
 *   - how long a cancel takes to stop a long query on the worker;
 *   - how often a 10 ms timer on the main loop fires in 2 s while the
 *     worker runs one endless step;
 *   - the main loop's worst stall while the worker reads a 1,000,000-row
 *     query into one batch.
 *
 *   morvek-bench-async [ROUND_TRIPS] */

#include <morvek-sqlite.h>

#include <stdio.h>
#include <stdlib.h>

static const gchar *const bench_one_row_sql = "SELECT s FROM t WHERE id = 4242";
static const gchar *const bench_million_rows_sql =
  "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000) SELECT x, 'row ' || x FROM c";
static const gchar *const bench_endless_sql =
  "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count (*) FROM c";

static G_NORETURN void
bench_fail (const gchar *what, const GError *error)
{
  fprintf (stderr, "morvek-bench-async: %s: %s\n", what, error != NULL ? error->message : "failed");
  exit (EXIT_FAILURE);
}

static int
bench_compare (const void *a, const void *b)
{
  gint64 x = *static_cast<const gint64 *> (a), y = *static_cast<const gint64 *> (b);
  return (x > y) - (x < y);
}

static gint64
bench_median (gint64 *samples, gsize n)
{
  qsort (samples, n, sizeof *samples, bench_compare);
  return samples[n / 2];
}

struct BenchCall {
  gboolean done;
  gint64 finished_at;
  GError *error;
};

static void
bench_exec_done (GObject *source, GAsyncResult *result, gpointer data)
{
  auto *call = static_cast<BenchCall *> (data);

  morvek_sqlite_database_exec_finish (MORVEK_SQLITE_DATABASE (source), result, &call->error);
  call->finished_at = g_get_monotonic_time ();
  call->done = TRUE;
}

static void
bench_query_done (GObject *source, GAsyncResult *result, gpointer data)
{
  auto *call = static_cast<BenchCall *> (data);
  MorvekSqliteRowBatch *batch =
    morvek_sqlite_database_query_finish (MORVEK_SQLITE_DATABASE (source), result, &call->error);

  if (batch != NULL && morvek_sqlite_row_batch_get_n_rows (batch) == 0)
    call->error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_FAILED, "no row");
  g_clear_object (&batch);
  call->finished_at = g_get_monotonic_time ();
  call->done = TRUE;
}

static void
bench_wait (BenchCall *call)
{
  while (!call->done)
    g_main_context_iteration (NULL, TRUE);
}

static MorvekSqliteDatabase *
bench_open (void)
{
  GError *error = NULL;
  MorvekSqliteDatabase *db =
    morvek_sqlite_database_open (":memory:", MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);

  if (db == NULL)
    bench_fail ("open", error);
  morvek_sqlite_database_exec (db,
                               "CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT);"
                               "INSERT INTO t SELECT value, 'text ' || value FROM generate_series (1, 10000)",
                               &error);
  if (error != NULL)
    {
      /* generate_series is an extension SQLite may lack. */
      g_clear_error (&error);
      morvek_sqlite_database_exec (db,
                                   "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                   "WHERE x < 10000) SELECT x, 'text ' || x FROM c",
                                   &error);
    }
  if (error != NULL)
    bench_fail ("fill", error);
  return db;
}

/* The median of the async call with its callback, and of the synchronous
 * call, interleaved so that both see the same machine. */
static void
bench_round_trip (MorvekSqliteDatabase *db, gsize n)
{
  gint64 *async_us = g_new (gint64, n), *sync_us = g_new (gint64, n);
  GError *error = NULL;

  for (gsize k = 0; k < n; k++)
    {
      BenchCall call = {};
      gint64 start = g_get_monotonic_time ();
      morvek_sqlite_database_query_async (db, bench_one_row_sql, NULL, NULL, bench_query_done, &call);
      bench_wait (&call);
      async_us[k] = g_get_monotonic_time () - start;
      if (call.error != NULL)
        bench_fail ("async round trip", call.error);

      start = g_get_monotonic_time ();
      MorvekSqliteRowBatch *batch = morvek_sqlite_database_query (db, bench_one_row_sql, NULL, &error);
      g_clear_object (&batch);
      sync_us[k] = g_get_monotonic_time () - start;
      if (error != NULL)
        bench_fail ("sync call", error);
    }

  gint64 async_median = bench_median (async_us, n), sync_median = bench_median (sync_us, n);
  printf ("round trip, one-row query (%zu calls): async %" G_GINT64_FORMAT " us, sync %" G_GINT64_FORMAT
          " us median; overhead %" G_GINT64_FORMAT " us (target <= 25 us)\n",
          n, async_median, sync_median, async_median - sync_median);
  g_free (async_us);
  g_free (sync_us);
}

static gboolean
bench_cancel_cb (gpointer data)
{
  auto *at = static_cast<gint64 *> (data);
  *at = g_get_monotonic_time ();
  return G_SOURCE_REMOVE;
}

/* From the cancel to the callback, for a query that never ends by itself. */
static void
bench_cancel (MorvekSqliteDatabase *db, gsize n)
{
  gint64 *latency = g_new (gint64, n), worst = 0;

  for (gsize k = 0; k < n; k++)
    {
      GCancellable *cancellable = g_cancellable_new ();
      BenchCall call = {};
      gint64 cancelled_at = 0;

      morvek_sqlite_database_exec_async (db, bench_endless_sql, cancellable, bench_exec_done, &call);
      g_timeout_add (20, bench_cancel_cb, &cancelled_at);
      while (cancelled_at == 0)
        g_main_context_iteration (NULL, TRUE);
      g_cancellable_cancel (cancellable);
      cancelled_at = g_get_monotonic_time ();
      bench_wait (&call);
      if (!g_error_matches (call.error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        bench_fail ("cancel", call.error);
      g_clear_error (&call.error);
      g_object_unref (cancellable);
      latency[k] = call.finished_at - cancelled_at;
      worst = MAX (worst, latency[k]);
    }

  printf ("cancel of a running query (%zu runs): answered in %" G_GINT64_FORMAT " us median, %" G_GINT64_FORMAT
          " us worst (target < 100000 us)\n",
          n, bench_median (latency, n), worst);
  g_free (latency);
}

struct BenchTicks {
  gint64 last;
  gint64 worst;
  gint count;
};

static gboolean
bench_tick (gpointer data)
{
  auto *ticks = static_cast<BenchTicks *> (data);
  gint64 now = g_get_monotonic_time ();

  ticks->worst = MAX (ticks->worst, now - ticks->last);
  ticks->last = now;
  ticks->count++;
  return G_SOURCE_CONTINUE;
}

static gboolean
bench_quit (gpointer data)
{
  *static_cast<gboolean *> (data) = TRUE;
  return G_SOURCE_REMOVE;
}

/* A 10 ms timer on the main loop for 2 s while the worker counts rows
 * without end, in one step that returns nothing before its cancel. */
static void
bench_tick_rate (MorvekSqliteDatabase *db)
{
  GCancellable *cancellable = g_cancellable_new ();
  BenchCall call = {};
  BenchTicks ticks = { g_get_monotonic_time (), 0, 0 };
  gboolean over = FALSE;

  morvek_sqlite_database_exec_async (db, bench_endless_sql, cancellable, bench_exec_done, &call);
  guint timer = g_timeout_add (10, bench_tick, &ticks);
  g_timeout_add (2000, bench_quit, &over);
  while (!over)
    g_main_context_iteration (NULL, TRUE);
  g_source_remove (timer);
  gint count = ticks.count;
  g_cancellable_cancel (cancellable);
  bench_wait (&call);
  if (!g_error_matches (call.error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    bench_fail ("endless step", call.error);
  g_clear_error (&call.error);
  g_object_unref (cancellable);

  printf ("10 ms timer during one endless step on the worker: %d ticks in 2 s (target >= 190), "
          "longest gap %.2f ms\n",
          count, ticks.worst / 1000.0);
}

/* The same 1 ms timer with nothing else running, for as long: what the
 * machine's scheduler alone costs the loop. */
static gint64
bench_idle_stall (gint64 duration_us)
{
  BenchTicks ticks = { g_get_monotonic_time (), 0, 0 };
  gboolean over = FALSE;
  guint timer = g_timeout_add (1, bench_tick, &ticks);

  g_timeout_add ((guint) (duration_us / 1000), bench_quit, &over);
  while (!over)
    g_main_context_iteration (NULL, TRUE);
  g_source_remove (timer);
  return MAX (ticks.worst - 1000, 0);
}

/* A 1 ms timer on the main loop while the worker reads a million rows: the
 * longest gap between two ticks, less the 1 ms the timer waits anyway. */
static void
bench_stall (MorvekSqliteDatabase *db)
{
  BenchTicks ticks = { g_get_monotonic_time (), 0, 0 };
  BenchCall call = {};
  guint timer = g_timeout_add (1, bench_tick, &ticks);
  gint64 start = g_get_monotonic_time ();

  morvek_sqlite_database_query_async (db, bench_million_rows_sql, NULL, NULL, bench_query_done, &call);
  bench_wait (&call);
  if (call.error != NULL)
    bench_fail ("million rows", call.error);
  g_source_remove (timer);

  gint64 duration = call.finished_at - start;
  printf ("main loop during a 1,000,000-row query on the worker (%" G_GINT64_FORMAT
          " ms): worst stall %.2f ms (target < 5 ms); with nothing running: %.2f ms\n",
          duration / 1000, MAX (ticks.worst - 1000, 0) / 1000.0, bench_idle_stall (duration) / 1000.0);
}

int
main (int argc, char **argv)
{
  g_autoptr (GOptionContext) options = g_option_context_new ("[ROUND-TRIPS]");
  g_option_context_set_summary (options,
                                "Times the worker: ROUND-TRIPS exec_async round trips (20000 when not given),\n"
                                "cancels, and the main loop's stalls during a long query.");
  GError *error = NULL;
  if (!g_option_context_parse (options, &argc, &argv, &error))
    {
      fprintf (stderr, "morvek-bench-async: %s\n", error->message);
      g_error_free (error);
      return 2;
    }
  gchar *end = NULL;
  gsize round_trips = argc > 1 ? (gsize) g_ascii_strtoull (argv[1], &end, 10) : 20000;
  if (argc > 2 || (argc > 1 && (end == argv[1] || *end != '\0' || round_trips == 0)))
    {
      fprintf (stderr, "usage: morvek-bench-async [ROUND-TRIPS] (a positive number; see --help)\n");
      return 2;
    }
  MorvekSqliteDatabase *db = bench_open ();

  bench_round_trip (db, MAX (round_trips, 1));
  bench_cancel (db, 20);
  bench_tick_rate (db);
  bench_stall (db);

  morvek_sqlite_database_close (db);
  g_object_unref (db);
  return EXIT_SUCCESS;
}
