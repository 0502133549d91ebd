/* busy-wait.cpp: how long a stop takes to end a wait for a lock. Another
 * connection holds the write lock of a file; a connection with a busy
 * timeout of a minute waits for it, and is stopped after 20 ms of waiting
 * by a cancel, a close or an interrupt. Prints, for each stop, the median
 * and the longest time from the stop to the waiting call's answer (for a
 * close, to the end of the close call and to the callback), against a
 * target of 5 ms.
 *
 *   morvek-bench-busy-wait [ROUNDS] */

#include <morvek-sqlite.h>

#include <glib/gstdio.h>

#include <stdio.h>
#include <stdlib.h>

#include <thread>

static const gint bench_busy_timeout_ms = 60000;
static const gulong bench_waiting_us = 20000;
static const gint64 bench_target_us = 5000;

static G_NORETURN void
bench_fail (const gchar *what, const GError *error)
{
  fprintf (stderr, "morvek-bench-busy-wait: %s: %s\n", what, error != NULL ? error->message : "failed");
  exit (EXIT_FAILURE);
}

static int
bench_compare (const void *a, const void *b)
{
  gint64 x = *static_cast<const gint64 *> (a), y = *static_cast<const gint64 *> (b);
  return (x > y) - (x < y);
}

struct BenchCall {
  gboolean done;
  gint64 answered_at;
  GError *error;
};

static void
bench_exec_done (GObject *source, GAsyncResult *result, gpointer data)
{
  auto *call = static_cast<BenchCall *> (data);

  morvek_sqlite_database_exec_finish (MORVEK_SQLITE_DATABASE (source), result, &call->error);
  call->answered_at = g_get_monotonic_time ();
  call->done = TRUE;
}

static MorvekSqliteDatabase *
bench_open (const gchar *path)
{
  GError *error = NULL;
  MorvekSqliteDatabase *db = morvek_sqlite_database_open (path, MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);

  if (db == NULL || !morvek_sqlite_database_set_busy_timeout (db, bench_busy_timeout_ms, &error))
    bench_fail ("open", error);
  return db;
}

enum BenchStop { BENCH_CANCEL, BENCH_CLOSE, BENCH_INTERRUPT, BENCH_INTERRUPT_SYNC };

static const char *const bench_stop_names[] = {
  "cancel of exec_async",
  "close during exec_async",
  "interrupt of exec_async",
  "interrupt of a synchronous exec",
};

/* One round: the time from the stop to the answer, and for a close the
 * time the close call itself took (in *@close_us). */
static gint64
bench_round (const gchar *path, BenchStop stop, gint64 *close_us)
{
  MorvekSqliteDatabase *db = bench_open (path);
  GError *error = NULL;
  BenchCall call = { FALSE, 0, NULL };
  gint64 stopped_at = 0;

  if (stop == BENCH_INTERRUPT_SYNC)
    {
      std::thread stopper ([db, &stopped_at] {
        g_usleep (bench_waiting_us);
        stopped_at = g_get_monotonic_time ();
        morvek_sqlite_database_interrupt (db);
      });
      morvek_sqlite_database_exec (db, "INSERT INTO t VALUES (1)", &error);
      call.answered_at = g_get_monotonic_time ();
      stopper.join ();
      call.error = error;
    }
  else
    {
      GCancellable *cancellable = g_cancellable_new ();
      morvek_sqlite_database_exec_async (db, "INSERT INTO t VALUES (1)", cancellable, bench_exec_done, &call);
      g_usleep (bench_waiting_us);
      stopped_at = g_get_monotonic_time ();
      if (stop == BENCH_CANCEL)
        g_cancellable_cancel (cancellable);
      else if (stop == BENCH_INTERRUPT)
        morvek_sqlite_database_interrupt (db);
      else
        {
          morvek_sqlite_database_close (db);
          *close_us = g_get_monotonic_time () - stopped_at;
        }
      while (!call.done)
        g_main_context_iteration (NULL, TRUE);
      g_object_unref (cancellable);
    }

  static const gint expected[] = { G_IO_ERROR_CANCELLED, G_IO_ERROR_CLOSED, SQLITE_INTERRUPT, SQLITE_INTERRUPT };
  if (call.error == NULL || call.error->code != expected[stop])
    bench_fail (bench_stop_names[stop], call.error);
  g_clear_error (&call.error);
  morvek_sqlite_database_close (db);
  g_object_unref (db);
  return call.answered_at - stopped_at;
}

static void
bench_print (const char *what, gint64 *samples, int n)
{
  qsort (samples, n, sizeof *samples, bench_compare);
  gint64 longest = samples[n - 1];
  printf ("%-40s median %7.3f ms, longest %7.3f ms (target %.0f ms) %s\n", what, samples[n / 2] / 1000.0,
          longest / 1000.0, bench_target_us / 1000.0, longest <= bench_target_us ? "ok" : "OVER");
}

int
main (int argc, char **argv)
{
  int rounds = argc > 1 ? atoi (argv[1]) : 50;
  GError *error = NULL;

  if (rounds < 1)
    {
      fprintf (stderr, "usage: morvek-bench-busy-wait [ROUNDS]\n");
      return 2;
    }

  g_autofree gchar *dir = g_dir_make_tmp ("morvek-bench-busy-XXXXXX", &error);
  if (dir == NULL)
    bench_fail ("temporary directory", error);
  g_autofree gchar *path = g_build_filename (dir, "locked.db", NULL);
  MorvekSqliteDatabase *holder = bench_open (path);
  morvek_sqlite_database_exec (holder, "CREATE TABLE t (n INTEGER); BEGIN EXCLUSIVE", &error);
  if (error != NULL)
    bench_fail ("lock", error);

  printf ("busy timeout %d ms, stopped after %lu ms of waiting, %d rounds each\n", bench_busy_timeout_ms,
          bench_waiting_us / 1000, rounds);
  gint64 *samples = g_new (gint64, rounds);
  gint64 *close_samples = g_new (gint64, rounds);
  for (int stop = BENCH_CANCEL; stop <= BENCH_INTERRUPT_SYNC; stop++)
    {
      for (int i = 0; i < rounds; i++)
        samples[i] = bench_round (path, static_cast<BenchStop> (stop), &close_samples[i]);
      bench_print (bench_stop_names[stop], samples, rounds);
      if (stop == BENCH_CLOSE)
        bench_print ("  the close call itself", close_samples, rounds);
    }

  g_free (close_samples);
  g_free (samples);
  morvek_sqlite_database_close (holder);
  g_object_unref (holder);
  g_unlink (path);
  g_autofree gchar *journal = g_strconcat (path, "-journal", NULL);
  g_unlink (journal);
  g_rmdir (dir);
  return 0;
}
