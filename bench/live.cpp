/* live.cpp: what a live MorvekSqliteQueryModel costs and how soon it
 * follows, in a file database in WAL mode:
 *
 * - the time from a commit to the model's items-changed, the commit made
 *   through another connection of this process, and in another process
 *   (this program again, writing with SQLite alone), as a file monitor
 *   tells it, and as the monitors' own poll does where the file system
 *   gives no file monitor (this program refuses them to its monitors) or
 *   one that never fires (a network file system written from elsewhere);
 * - on 100,000 rows, one row inserted: that time against the query alone
 *   (a synchronous fetch of the same rows), and the items-changed count;
 * - a writer's 100,000-row insert with 10 live models of the table open
 *   against none, in interleaved rounds, and the writer thread's
 *   instructions for 20,000 rows counted under callgrind (where valgrind
 *   is installed);
 * - the runs that writes to a table no model reads set off;
 * - on 1,000,000 rows, one row inserted or one updated: the main thread's
 *   time per commit (the sources it dispatched from the commit until it
 *   is idle again after the items-changed), in all and its longest
 *   dispatch, the time a window would stay frozen.
 *
 *   morvek-live-bench
 *   morvek-live-bench --writer DATABASE   (the other process)
 *   morvek-live-bench --writer-insert MODELS ROWS   (one insert, for callgrind)
 *   morvek-live-bench --part latency|big|writer|unrelated|million   (one part alone) */

#include <morvek-sqlite.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <dlfcn.h>

#include <algorithm>
#include <string>
#include <vector>

static const int latency_samples = 50;
static const int poll_samples = 20;
static const int silent_samples = 4;
static const guint instr_rows = 20000;
static const guint big_rows = 100000;
static const guint million_rows = 1000000;
static const int million_samples = 9;
static const int big_samples = 9;
static const int writer_samples = 9;
static const guint n_models = 10;
static const int unrelated_writes = 100;

static void G_GNUC_NORETURN
bench_fail (const gchar *what, const GError *error)
{
  fprintf (stderr, "morvek-live-bench: %s: %s\n", what, error != NULL ? error->message : "wrong answer");
  exit (EXIT_FAILURE);
}

static void
bench_exec (MorvekSqliteDatabase *db, const gchar *sql)
{
  GError *error = NULL;
  morvek_sqlite_database_exec (db, sql, &error);
  if (error != NULL)
    bench_fail (sql, error);
}

static MorvekSqliteDatabase *
bench_open (const gchar *path)
{
  GError *error = NULL;
  MorvekSqliteDatabase *db = morvek_sqlite_database_open (path, MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);
  if (db == NULL)
    bench_fail (path, error);
  return db;
}

static double
bench_median (std::vector<double> values)
{
  std::sort (values.begin (), values.end ());
  return values[values.size () / 2];
}

static double
bench_max (const std::vector<double> &values)
{
  return *std::max_element (values.begin (), values.end ());
}

/* What this process's g_file_monitor_file() gives the change monitors:
 * GIO's monitor; none; or one of another file, which never fires. */
enum class FileMonitors { REAL, NONE, SILENT };
static FileMonitors file_monitors = FileMonitors::REAL;
static gchar *silent_path = NULL;

extern "C" GFileMonitor *
g_file_monitor_file (GFile *file, GFileMonitorFlags flags, GCancellable *cancellable, GError **error)
{
  typedef GFileMonitor *(*MonitorFile) (GFile *, GFileMonitorFlags, GCancellable *, GError **);
  static MonitorFile real = (MonitorFile) dlsym (RTLD_NEXT, "g_file_monitor_file");

  switch (file_monitors)
    {
    case FileMonitors::NONE:
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "no file monitor here");
      return NULL;
    case FileMonitors::SILENT:
      {
        g_autoptr (GFile) elsewhere = g_file_new_for_path (silent_path);
        return real (elsewhere, flags, cancellable, error);
      }
    default:
      return real (file, flags, cancellable, error);
    }
}

/* Counts a model's items-changed and when the last came. */
struct ModelCount {
  guint changes = 0;
  gint64 last = 0;
};

static void
bench_on_items_changed (GListModel *model, guint position, guint removed, guint added, gpointer data)
{
  (void) model;
  (void) position;
  (void) removed;
  (void) added;
  ModelCount *count = static_cast<ModelCount *> (data);
  count->changes++;
  count->last = g_get_monotonic_time ();
}

static gboolean
bench_timeout (gpointer data)
{
  *static_cast<bool *> (data) = true;
  return G_SOURCE_REMOVE;
}

/* Runs the main context until @done; fails after 60 s. */
template <typename Predicate>
static void
bench_run_until (Predicate done)
{
  bool timed_out = false;
  guint timeout = g_timeout_add_seconds (60, bench_timeout, &timed_out);
  while (!done () && !timed_out)
    g_main_context_iteration (NULL, TRUE);
  if (timed_out)
    bench_fail ("waiting", NULL);
  g_source_remove (timeout);
}

static void
bench_drain (void)
{
  while (g_main_context_iteration (NULL, FALSE))
    ;
}

static MorvekSqliteQueryModel *
bench_live_model (MorvekSqliteDatabase *db, const gchar *sql, guint expected_rows)
{
  MorvekSqliteQueryModel *model = morvek_sqlite_query_model_new (db, sql, NULL);
  morvek_sqlite_query_model_set_live (model, TRUE);
  bench_run_until ([&] {
    return !morvek_sqlite_query_model_get_loading (model)
           && g_list_model_get_n_items (G_LIST_MODEL (model)) == expected_rows;
  });
  /* The run that catches up once the load is over. */
  g_usleep (50000);
  bench_drain ();
  return model;
}

/* ------------------------------------------------------- the other process */

static int
bench_writer (const gchar *path)
{
  sqlite3 *db = NULL;
  if (sqlite3_open (path, &db) != SQLITE_OK)
    return EXIT_FAILURE;
  sqlite3_busy_timeout (db, 5000);
  char line[64];
  while (fgets (line, sizeof line, stdin) != NULL)
    {
      if (sqlite3_exec (db, "INSERT INTO t (v) VALUES ('other process')", NULL, NULL, NULL) != SQLITE_OK)
        return EXIT_FAILURE;
      /* CLOCK_MONOTONIC, as the reader's g_get_monotonic_time(). */
      printf ("%" G_GINT64_FORMAT "\n", g_get_monotonic_time ());
      fflush (stdout);
    }
  sqlite3_close (db);
  return EXIT_SUCCESS;
}

/* ---------------------------------------------------------------- latency */

static guint
bench_count_rows (MorvekSqliteDatabase *db)
{
  GError *error = NULL;
  g_autoptr (MorvekSqliteRowBatch) rows = morvek_sqlite_database_query (db, "SELECT count(*) FROM t", NULL, &error);
  if (rows == NULL)
    bench_fail ("count", error);
  const gint64 *column = morvek_sqlite_row_batch_get_int64_column (rows, 0, NULL, &error);
  if (column == NULL)
    bench_fail ("count", error);
  return (guint) column[0];
}

/* @samples commits of the other process, each waited for in a new live
 * model of @reader made as file_monitors now says. */
static std::vector<double>
bench_foreign_latency (const gchar *self_path, const gchar *path, MorvekSqliteDatabase *reader, int samples)
{
  g_autoptr (MorvekSqliteQueryModel) model =
    bench_live_model (reader, "SELECT id, v FROM t ORDER BY id", bench_count_rows (reader));
  ModelCount count;
  g_signal_connect (model, "items-changed", G_CALLBACK (bench_on_items_changed), &count);

  const gchar *argv[] = { self_path, "--writer", path, NULL };
  GError *error = NULL;
  g_autoptr (GSubprocess) child = g_subprocess_newv (
    argv, (GSubprocessFlags) (G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE), &error);
  if (child == NULL)
    bench_fail ("writer process", error);
  GOutputStream *to_child = g_subprocess_get_stdin_pipe (child);
  g_autoptr (GDataInputStream) from_child = g_data_input_stream_new (g_subprocess_get_stdout_pipe (child));

  std::vector<double> latencies;
  for (int i = 0; i < samples; i++)
    {
      guint before = count.changes;
      if (!g_output_stream_write_all (to_child, "x\n", 2, NULL, NULL, &error)
          || !g_output_stream_flush (to_child, NULL, &error))
        bench_fail ("writing to the writer", error);
      bench_run_until ([&] { return count.changes > before; });
      g_autofree gchar *line = g_data_input_stream_read_line (from_child, NULL, NULL, &error);
      if (line == NULL)
        bench_fail ("reading the writer", error);
      gint64 committed = g_ascii_strtoll (line, NULL, 10);
      latencies.push_back ((double) (count.last - committed) / 1000.0);
      /* Let the model's run end, and the next commit fall anywhere in
       * the poll's period. */
      g_usleep (5000 + g_random_int_range (0, 20000));
      bench_drain ();
    }
  g_output_stream_close (to_child, NULL, NULL);
  g_subprocess_wait (child, NULL, NULL);
  g_signal_handlers_disconnect_by_data (model, &count);
  return latencies;
}

static void
bench_latency (const gchar *self_path, const gchar *dir)
{
  g_autofree gchar *path = g_build_filename (dir, "latency.db", NULL);
  g_autoptr (MorvekSqliteDatabase) writer = bench_open (path);
  bench_exec (writer, "PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
                      "INSERT INTO t (v) SELECT 'row' FROM (SELECT 1 UNION ALL SELECT 2)");
  g_autoptr (MorvekSqliteDatabase) reader = bench_open (path);

  std::vector<double> same;
  {
    g_autoptr (MorvekSqliteQueryModel) model = bench_live_model (reader, "SELECT id, v FROM t ORDER BY id", 2);
    ModelCount count;
    g_signal_connect (model, "items-changed", G_CALLBACK (bench_on_items_changed), &count);
    for (int i = 0; i < latency_samples; i++)
      {
        guint before = count.changes;
        bench_exec (writer, "INSERT INTO t (v) VALUES ('same process')");
        gint64 committed = g_get_monotonic_time ();
        bench_run_until ([&] { return count.changes > before; });
        same.push_back ((double) (count.last - committed) / 1000.0);
      }
    g_signal_handlers_disconnect_by_data (model, &count);
  }

  std::vector<double> other = bench_foreign_latency (self_path, path, reader, latency_samples);
  file_monitors = FileMonitors::NONE;
  std::vector<double> polled = bench_foreign_latency (self_path, path, reader, poll_samples);
  file_monitors = FileMonitors::SILENT;
  silent_path = g_build_filename (dir, "never-written", NULL);
  if (!g_file_set_contents (silent_path, "", 0, NULL))
    bench_fail (silent_path, NULL);
  std::vector<double> silent = bench_foreign_latency (self_path, path, reader, silent_samples);
  file_monitors = FileMonitors::REAL;

  printf ("commit to items-changed, commits of one row into a small live model:\n");
  printf ("  same process (another connection)   median %7.2f ms   max %7.2f ms   (%d commits)\n",
          bench_median (same), bench_max (same), latency_samples);
  printf ("  another process, file monitor       median %7.2f ms   max %7.2f ms   (%d commits)\n",
          bench_median (other), bench_max (other), latency_samples);
  printf ("  another process, no file monitor    median %7.2f ms   max %7.2f ms   (%d commits, 100 ms poll)\n",
          bench_median (polled), bench_max (polled), poll_samples);
  printf ("  another process, silent monitor     median %7.2f ms   max %7.2f ms   (%d commits, 2 s poll)\n",
          bench_median (silent), bench_max (silent), silent_samples);
}

/* ------------------------------------------------------ 100,000 rows */

static void
bench_big (const gchar *dir)
{
  g_autofree gchar *path = g_build_filename (dir, "big.db", NULL);
  g_autoptr (MorvekSqliteDatabase) writer = bench_open (path);
  bench_exec (writer, "PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, score REAL);"
                      "INSERT INTO t (v, score) WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 100000) "
                      "SELECT printf('name-%07d', i), i * 0.5 FROM s");
  g_autoptr (MorvekSqliteDatabase) reader = bench_open (path);
  const gchar *sql = "SELECT id, v, score FROM t ORDER BY id";
  g_autoptr (MorvekSqliteQueryModel) model = bench_live_model (reader, sql, big_rows);
  ModelCount count;
  g_signal_connect (model, "items-changed", G_CALLBACK (bench_on_items_changed), &count);

  /* The other process's insert, as this process sees it: a commit it
   * cannot name, through a connection the library did not open. */
  sqlite3 *foreign = NULL;
  if (sqlite3_open (path, &foreign) != SQLITE_OK)
    bench_fail ("open", NULL);
  /* Heard when the model hears: its run starts then. */
  g_autoptr (MorvekSqliteChangeMonitor) monitor = morvek_sqlite_change_monitor_new (reader, NULL);
  gint64 heard = 0;
  g_signal_connect (monitor, "changed", G_CALLBACK (+[] (MorvekSqliteChangeMonitor *, const gchar *const *, gpointer data) {
                      *static_cast<gint64 *> (data) = g_get_monotonic_time ();
                    }),
                    &heard);

  std::vector<double> live, run, alone;
  guint changes = 0;
  for (int i = 0; i < big_samples; i++)
    {
      guint before = count.changes;
      sqlite3_exec (foreign, "INSERT INTO t (v, score) VALUES ('new', 0)", NULL, NULL, NULL);
      gint64 committed = g_get_monotonic_time ();
      bench_run_until ([&] { return count.changes > before; });
      live.push_back ((double) (count.last - committed) / 1000.0);
      run.push_back ((double) (count.last - heard) / 1000.0);
      g_usleep (50000);
      bench_drain ();
      changes += count.changes - before;

      GError *error = NULL;
      gint64 start = g_get_monotonic_time ();
      g_autoptr (MorvekSqliteRowBatch) rows = morvek_sqlite_database_query (reader, sql, NULL, &error);
      if (rows == NULL)
        bench_fail ("query", error);
      alone.push_back ((double) (g_get_monotonic_time () - start) / 1000.0);
    }
  sqlite3_close (foreign);
  g_signal_handlers_disconnect_by_data (monitor, &heard);

  printf ("100,000-row live model, one row inserted by a foreign connection (%d times):\n", big_samples);
  printf ("  commit to items-changed              median %6.2f ms\n", bench_median (live));
  printf ("  changed to items-changed (run, diff) median %6.2f ms\n", bench_median (run));
  printf ("  the query alone (synchronous fetch)  median %6.2f ms   run and diff / query %.2fx\n",
          bench_median (alone), bench_median (run) / bench_median (alone));
  printf ("  items-changed per insert             %.2f\n", (double) changes / big_samples);
  g_signal_handlers_disconnect_by_data (model, &count);
}

/* -------------------------------------------- 1,000,000 rows, main thread */

/* The main thread's time in dispatching sources. */
struct MainThreadTime {
  double total = 0;
  double longest = 0;
};

/* One iteration of the default context, as g_main_context_iteration()
 * does it, timing only the dispatch; TRUE when a source was dispatched. */
static bool
bench_timed_iteration (bool block, MainThreadTime *time)
{
  static std::vector<GPollFD> fds (16);
  GMainContext *context = g_main_context_default ();
  gint priority = 0;
  gint timeout = 0;
  gint n_fds;

  if (!g_main_context_acquire (context))
    bench_fail ("main context", NULL);
  g_main_context_prepare (context, &priority);
  while ((n_fds = g_main_context_query (context, priority, &timeout, fds.data (), (gint) fds.size ()))
         > (gint) fds.size ())
    fds.resize (n_fds);
  g_poll (fds.data (), n_fds, block ? timeout : 0);
  gint64 start = g_get_monotonic_time ();
  bool ready = g_main_context_check (context, priority, fds.data (), n_fds);
  if (ready)
    g_main_context_dispatch (context);
  double took = (double) (g_get_monotonic_time () - start) / 1000.0;
  g_main_context_release (context);
  time->total += took;
  time->longest = std::max (time->longest, took);
  return ready;
}

static void
bench_million (const gchar *dir)
{
  g_autofree gchar *path = g_build_filename (dir, "million.db", NULL);
  g_autoptr (MorvekSqliteDatabase) writer = bench_open (path);
  bench_exec (writer, "PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, score REAL);"
                      "INSERT INTO t (v, score) WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1000000) "
                      "SELECT printf('name-%07d', i), i * 0.5 FROM s");
  g_autoptr (MorvekSqliteDatabase) reader = bench_open (path);
  g_autoptr (MorvekSqliteQueryModel) model =
    bench_live_model (reader, "SELECT id, v, score FROM t ORDER BY id", million_rows);
  ModelCount count;
  g_signal_connect (model, "items-changed", G_CALLBACK (bench_on_items_changed), &count);
  /* A few rows handed out, as a view on the top of the list holds them. */
  std::vector<GObject *> shown;
  for (guint i = 0; i < 50; i++)
    shown.push_back (G_OBJECT (g_list_model_get_item (G_LIST_MODEL (model), i)));

  /* Inserts at the end share every old row as the start; updates in the
   * middle share half at the start and half at the end. */
  const struct {
    const gchar *name;
    const gchar *sql;
  } edits[] = {
    { "one row inserted at the end", "INSERT INTO t (v, score) VALUES ('new', 0)" },
    { "one row updated in the middle", "UPDATE t SET score = score + 1 WHERE id = 500000" },
  };
  printf ("1,000,000-row live model, the main thread's time per commit (%d commits each):\n", million_samples);
  for (const auto &edit : edits)
    {
      std::vector<double> totals, longest;
      for (int i = 0; i < million_samples; i++)
        {
          MainThreadTime time;
          guint before = count.changes;
          bench_exec (writer, edit.sql);
          bool timed_out = false;
          guint timeout = g_timeout_add_seconds (60, bench_timeout, &timed_out);
          while (count.changes == before && !timed_out)
            bench_timed_iteration (true, &time);
          if (timed_out)
            bench_fail ("waiting", NULL);
          g_source_remove (timeout);
          /* What follows the change on the main thread, such as the old
           * rows' release. */
          g_usleep (20000);
          while (bench_timed_iteration (false, &time))
            ;
          if (count.changes != before + 1)
            bench_fail ("one items-changed per commit", NULL);
          totals.push_back (time.total);
          longest.push_back (time.longest);
        }
      printf ("  %-30s in all   median %7.2f ms   worst %7.2f ms\n", edit.name, bench_median (totals),
              bench_max (totals));
      printf ("  %-30s longest  median %7.2f ms   worst %7.2f ms\n", "", bench_median (longest), bench_max (longest));
    }
  for (GObject *row : shown)
    g_object_unref (row);
  g_signal_handlers_disconnect_by_data (model, &count);
}

/* ---------------------------------------------------------- writer cost */

/* The insert itself: callgrind counts inside this function alone. */
static G_GNUC_NO_INLINE void
bench_measured_workload (MorvekSqliteDatabase *writer, MorvekSqliteStatement *insert, guint rows)
{
  GError *error = NULL;
  bench_exec (writer, "BEGIN");
  for (guint i = 0; i < rows; i++)
    {
      morvek_sqlite_statement_bind_int64 (insert, 1, i, NULL);
      morvek_sqlite_statement_bind_text (insert, 2, "some text", NULL);
      if (morvek_sqlite_statement_step (insert, &error) != MORVEK_SQLITE_STEP_RESULT_DONE)
        bench_fail ("insert", error);
      morvek_sqlite_statement_reset (insert, NULL);
    }
  bench_exec (writer, "COMMIT");
}

static double
bench_insert (MorvekSqliteDatabase *writer, guint rows)
{
  GError *error = NULL;
  g_autoptr (MorvekSqliteStatement) insert =
    morvek_sqlite_database_prepare (writer, "INSERT INTO w (a, b) VALUES (?, ?)", &error);
  if (insert == NULL)
    bench_fail ("prepare", error);
  gint64 start = g_get_monotonic_time ();
  bench_measured_workload (writer, insert, rows);
  return (double) (g_get_monotonic_time () - start) / 1000.0;
}

/* Live models of w open on connections of their own. */
struct LiveModels {
  std::vector<MorvekSqliteDatabase *> readers;
  std::vector<MorvekSqliteQueryModel *> models;

  LiveModels (const gchar *path, guint n)
  {
    for (guint m = 0; m < n; m++)
      {
        readers.push_back (bench_open (path));
        models.push_back (bench_live_model (readers.back (), "SELECT a, b FROM w", 0));
      }
  }
  /* The models follow after the commit, on their own workers. */
  void Follow (guint rows)
  {
    for (MorvekSqliteQueryModel *model : models)
      bench_run_until ([&] { return g_list_model_get_n_items (G_LIST_MODEL (model)) == rows; });
  }
  ~LiveModels ()
  {
    for (size_t m = 0; m < models.size (); m++)
      {
        g_object_unref (models[m]);
        morvek_sqlite_database_close (readers[m]);
        g_object_unref (readers[m]);
      }
    bench_drain ();
  }
};

static MorvekSqliteDatabase *
bench_writer_database (const gchar *path)
{
  MorvekSqliteDatabase *writer = bench_open (path);
  bench_exec (writer, "PRAGMA journal_mode = WAL; CREATE TABLE w (a INTEGER, b TEXT); CREATE TABLE t (x)");
  return writer;
}

/* One insert with @n live models open, for callgrind. */
static int
bench_writer_insert (guint n, guint rows)
{
  GError *error = NULL;
  g_autofree gchar *dir = g_dir_make_tmp ("morvek-live-bench-XXXXXX", &error);
  if (dir == NULL)
    bench_fail ("temporary directory", error);
  g_autofree gchar *path = g_build_filename (dir, "writer.db", NULL);
  {
    g_autoptr (MorvekSqliteDatabase) writer = bench_writer_database (path);
    LiveModels open (path, n);
    bench_insert (writer, rows);
    open.Follow (rows);
  }
  g_autofree gchar *command = g_strdup_printf ("rm -rf '%s'", dir);
  return system (command) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

/* The writer thread's instructions for one insert of instr_rows rows with
 * @n live models open, under callgrind; 0 when it cannot be counted. */
static GSubprocess *
bench_count_start (const gchar *self_path, const gchar *valgrind, const gchar *out, guint n)
{
  g_autofree gchar *out_option = g_strdup_printf ("--callgrind-out-file=%s", out);
  g_autofree gchar *models = g_strdup_printf ("%u", n);
  g_autofree gchar *rows = g_strdup_printf ("%u", instr_rows);
  const gchar *argv[] = { valgrind, "--tool=callgrind", "--collect-atstart=no",
                          "--toggle-collect=*bench_measured_workload*", out_option, self_path, "--writer-insert",
                          models, rows, NULL };
  GError *error = NULL;
  GSubprocess *child = g_subprocess_newv (argv, G_SUBPROCESS_FLAGS_STDERR_SILENCE, &error);
  if (child == NULL)
    bench_fail ("valgrind", error);
  return child;
}

static guint64
bench_count_finish (GSubprocess *child, const gchar *out)
{
  g_autofree gchar *text = NULL;
  if (!g_subprocess_wait_check (child, NULL, NULL) || !g_file_get_contents (out, &text, NULL, NULL))
    return 0;
  const gchar *summary = strstr (text, "\nsummary: ");
  return summary != NULL ? g_ascii_strtoull (summary + 10, NULL, 10) : 0;
}

static void
bench_writer_cost (const gchar *self_path, const gchar *dir)
{
  g_autofree gchar *path = g_build_filename (dir, "writer.db", NULL);
  g_autoptr (MorvekSqliteDatabase) writer = bench_writer_database (path);

  /* Rounds of both, in turn first, so that neither gains from the
   * other's warm cache or a quieter moment of the machine. */
  std::vector<double> none, with_models;
  for (int i = 0; i < writer_samples; i++)
    for (int turn = 0; turn < 2; turn++)
      {
        bench_exec (writer, "DELETE FROM w");
        if ((turn == 0) == (i % 2 == 0))
          none.push_back (bench_insert (writer, big_rows));
        else
          {
            LiveModels open (path, n_models);
            with_models.push_back (bench_insert (writer, big_rows));
            open.Follow (big_rows);
          }
      }

  double ratio = bench_median (with_models) / bench_median (none);
  printf ("writer: 100,000 rows inserted in one transaction (%d interleaved rounds):\n", writer_samples);
  printf ("  no live model                        median %7.2f ms\n", bench_median (none));
  printf ("  %u live models of the table           median %7.2f ms   ratio %.3fx\n", n_models,
          bench_median (with_models), ratio);
  /* Counted after the timing, which callgrind's processes would disturb. */
  g_autofree gchar *valgrind = g_find_program_in_path ("valgrind");
  if (valgrind == NULL)
    {
      printf ("  (no valgrind: instructions not counted)\n");
      return;
    }
  g_autofree gchar *out_none = g_build_filename (dir, "none.cg", NULL);
  g_autofree gchar *out_models = g_build_filename (dir, "models.cg", NULL);
  g_autoptr (GSubprocess) count_none = bench_count_start (self_path, valgrind, out_none, 0);
  g_autoptr (GSubprocess) count_models = bench_count_start (self_path, valgrind, out_models, n_models);
  guint64 ir_none = bench_count_finish (count_none, out_none);
  guint64 ir_models = bench_count_finish (count_models, out_models);
  if (ir_none == 0 || ir_models == 0)
    bench_fail ("callgrind", NULL);
  printf ("writer thread's instructions, %u rows under callgrind:\n", instr_rows);
  printf ("  no live model                        %12" G_GUINT64_FORMAT "\n", ir_none);
  printf ("  %u live models of the table           %12" G_GUINT64_FORMAT "   ratio %.3fx\n", n_models, ir_models,
          (double) ir_models / (double) ir_none);
}

/* ------------------------------------------------------- unrelated writes */

static void
bench_unrelated (const gchar *dir)
{
  g_autofree gchar *path = g_build_filename (dir, "unrelated.db", NULL);
  g_autoptr (MorvekSqliteDatabase) writer = bench_open (path);
  bench_exec (writer, "PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY); CREATE TABLE other (x);"
                      "INSERT INTO t VALUES (1), (2), (3)");
  g_autoptr (MorvekSqliteDatabase) reader = bench_open (path);

  /* random() makes each run a change: every run would show. */
  std::vector<MorvekSqliteQueryModel *> models;
  ModelCount count;
  for (guint m = 0; m < n_models; m++)
    {
      models.push_back (bench_live_model (reader, "SELECT id, random () FROM t", 3));
      g_signal_connect (models.back (), "items-changed", G_CALLBACK (bench_on_items_changed), &count);
    }
  g_autoptr (MorvekSqliteChangeMonitor) monitor = morvek_sqlite_change_monitor_new (reader, NULL);
  guint heard = 0;
  g_signal_connect (monitor, "changed", G_CALLBACK (+[] (MorvekSqliteChangeMonitor *, const gchar *const *, gpointer data) {
                      (*static_cast<guint *> (data))++;
                    }),
                    &heard);

  for (int i = 0; i < unrelated_writes; i++)
    {
      bench_exec (writer, "INSERT INTO other VALUES (1)");
      bench_run_until ([&] { return heard > (guint) i; });
    }
  g_usleep (100000);
  bench_drain ();
  printf ("%d writes to a table none of %u live models reads: %u runs of their queries\n", unrelated_writes, n_models,
          count.changes);
  g_signal_handlers_disconnect_by_data (monitor, &heard);
  for (MorvekSqliteQueryModel *model : models)
    {
      g_signal_handlers_disconnect_by_data (model, &count);
      g_object_unref (model);
    }
}

int
main (int argc, char **argv)
{
  if (argc == 3 && strcmp (argv[1], "--writer") == 0)
    return bench_writer (argv[2]);
  if (argc == 4 && strcmp (argv[1], "--writer-insert") == 0)
    return bench_writer_insert ((guint) atoi (argv[2]), (guint) atoi (argv[3]));

  g_autofree gchar *self_path = g_file_read_link ("/proc/self/exe", NULL);
  GError *error = NULL;
  g_autofree gchar *dir = g_dir_make_tmp ("morvek-live-bench-XXXXXX", &error);
  if (dir == NULL)
    bench_fail ("temporary directory", error);

  const gchar *part = argc == 3 && strcmp (argv[1], "--part") == 0 ? argv[2] : NULL;
  const gchar *self = self_path != NULL ? self_path : argv[0];
  if (part == NULL || strcmp (part, "latency") == 0)
    bench_latency (self, dir);
  if (part == NULL || strcmp (part, "big") == 0)
    bench_big (dir);
  if (part == NULL || strcmp (part, "million") == 0)
    bench_million (dir);
  if (part == NULL || strcmp (part, "writer") == 0)
    bench_writer_cost (self, dir);
  if (part == NULL || strcmp (part, "unrelated") == 0)
    bench_unrelated (dir);

  g_autofree gchar *command = g_strdup_printf ("rm -rf '%s'", dir);
  if (system (command) != 0)
    return EXIT_FAILURE;
  return EXIT_SUCCESS;
}
