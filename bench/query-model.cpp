/* query-model.cpp: what MorvekSqliteQueryModel costs on a table of
 * 1,000,000 rows of (int, 12-character text, real, NULL) in a file
 * database: the time to the first items-changed and to the end of the
 * load, against a synchronous fetch of the same rows on the caller's
 * thread, and the memory the model holds per row.
 *
 *   morvek-model-bench DATABASE
 *
 * Writes the table to DATABASE unless it is there already, and leaves it
 * there for morvek-browse's frame measurement. */

#include <morvek-sqlite.h>

#include <glib/gstdio.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

static const guint bench_rows = 1000000;
static const int bench_repetitions = 5;
/* Bytes of the values of one row: an int64, 12 bytes of text, a double
 * and a NULL. */
static const double bench_value_bytes = 8 + 12 + 8;

static void G_GNUC_NORETURN
bench_fail (const gchar *what, const GError *error)
{
  fprintf (stderr, "morvek-model-bench: %s: %s\n", what, error != NULL ? error->message : "wrong answer");
  exit (EXIT_FAILURE);
}

static double
bench_ms (gint64 microseconds)
{
  return (double) microseconds / 1000.0;
}

static void
bench_exec (MorvekSqliteDatabase *db, const gchar *sql)
{
  GError *error = NULL;

  morvek_sqlite_database_exec (db, sql, &error);
  if (error != NULL)
    bench_fail (sql, error);
}

static void
bench_make_table (const gchar *path)
{
  GError *error = NULL;
  g_autoptr (MorvekSqliteDatabase) db
    = morvek_sqlite_database_open (path, MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);
  if (db == NULL)
    bench_fail (path, error);

  bench_exec (db, "DROP TABLE IF EXISTS big; CREATE TABLE big (id INTEGER, name TEXT, score REAL, note TEXT)");
  /* The same rows as the gui test's: 1, 'name-0000001', 0.5, NULL, … */
  bench_exec (db, "INSERT INTO big WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1000000) "
                  "SELECT i, printf('name-%07d', i), i * 0.5, NULL FROM s");
}

/* ------------------------------------------------------------- the model */

struct ModelRun {
  gint64 started;
  gint64 first_items;
  gint64 loaded;
  GMainLoop *loop;
};

static void
bench_first_items (GListModel *model, guint position, guint removed, guint added, gpointer data)
{
  ModelRun *run = static_cast<ModelRun *> (data);

  (void) position;
  (void) removed;
  (void) added;
  if (run->first_items == 0)
    run->first_items = g_get_monotonic_time ();
  (void) model;
}

static void
bench_loading (GObject *model, GParamSpec *pspec, gpointer data)
{
  ModelRun *run = static_cast<ModelRun *> (data);

  (void) pspec;
  if (!morvek_sqlite_query_model_get_loading (MORVEK_SQLITE_QUERY_MODEL (model)))
    {
      run->loaded = g_get_monotonic_time ();
      g_main_loop_quit (run->loop);
    }
}

static MorvekSqliteQueryModel *
bench_load_model (MorvekSqliteDatabase *db, ModelRun *run)
{
  g_autoptr (GMainLoop) loop = g_main_loop_new (NULL, FALSE);

  *run = (ModelRun) { g_get_monotonic_time (), 0, 0, loop };
  MorvekSqliteQueryModel *model = morvek_sqlite_query_model_new (db, "SELECT * FROM big", NULL);
  g_signal_connect (model, "items-changed", G_CALLBACK (bench_first_items), run);
  g_signal_connect (model, "notify::loading", G_CALLBACK (bench_loading), run);
  g_main_loop_run (loop);
  g_signal_handlers_disconnect_by_data (model, run);

  if (morvek_sqlite_query_model_get_error (model) != NULL)
    bench_fail ("the model's load", morvek_sqlite_query_model_get_error (model));
  if (g_list_model_get_n_items (G_LIST_MODEL (model)) != bench_rows)
    bench_fail ("the model's row count", NULL);
  return model;
}

/* ---------------------------------------------------- the synchronous side */

static GPtrArray *
bench_fetch_all (MorvekSqliteDatabase *db)
{
  GError *error = NULL;
  g_autoptr (MorvekSqliteStatement) stmt = morvek_sqlite_database_prepare (db, "SELECT * FROM big", &error);
  GPtrArray *batches = g_ptr_array_new_with_free_func (g_object_unref);
  guint n_rows = 0;

  if (stmt == NULL)
    bench_fail ("prepare", error);
  for (;;)
    {
      MorvekSqliteRowBatch *batch = morvek_sqlite_statement_fetch (stmt, 4096, &error);
      if (batch == NULL)
        bench_fail ("fetch", error);
      g_ptr_array_add (batches, batch);
      n_rows += morvek_sqlite_row_batch_get_n_rows (batch);
      if (morvek_sqlite_row_batch_get_n_rows (batch) < 4096)
        break;
    }
  if (n_rows != bench_rows)
    bench_fail ("the fetched row count", NULL);
  return batches;
}

/* ---------------------------------------------------------------- report */

static int
bench_compare (const void *a, const void *b)
{
  double x = *static_cast<const double *> (a);
  double y = *static_cast<const double *> (b);

  return x < y ? -1 : x > y;
}

static double
bench_median (double *values, int n)
{
  qsort (values, n, sizeof *values, bench_compare);
  return values[n / 2];
}

static size_t
bench_heap_in_use (void)
{
  return mallinfo2 ().uordblks;
}

/* The resident bytes of the process's anonymous mappings other than the
 * heap: where the column arrays of large batches live (a model's pages of
 * 65,536 rows among them), which the heap figure does not see. */
static size_t
bench_mapped_resident (void)
{
  g_autofree gchar *smaps = NULL;
  size_t total = 0;
  gboolean anonymous = FALSE;

  if (!g_file_get_contents ("/proc/self/smaps", &smaps, NULL, NULL))
    return 0;
  g_auto (GStrv) lines = g_strsplit (smaps, "\n", -1);
  for (gchar **line = lines; *line != NULL; line++)
    {
      unsigned long start, end, inode;
      char perms[8], offset[32], device[16];
      int consumed = 0;
      if (sscanf (*line, "%lx-%lx %7s %31s %15s %lu %n", &start, &end, perms, offset, device, &inode, &consumed) == 6)
        anonymous = inode == 0 && (*line)[consumed] == '\0';
      else if (anonymous && g_str_has_prefix (*line, "Rss:"))
        total += (size_t) g_ascii_strtoull (*line + 4, NULL, 10) * 1024;
    }
  return total;
}

int
main (int argc, char **argv)
{
  GError *error = NULL;
  double first_items[bench_repetitions];
  double loaded[bench_repetitions];
  double fetched[bench_repetitions];

  g_autoptr (GOptionContext) options = g_option_context_new ("DATABASE");
  g_option_context_set_summary (options,
                                "Times the query model over the million-row table of DATABASE, a file that is\n"
                                "made with the table when it does not exist yet.");
  if (!g_option_context_parse (options, &argc, &argv, &error))
    {
      fprintf (stderr, "morvek-model-bench: %s\n", error->message);
      g_error_free (error);
      return 2;
    }
  /* GLib keeps a "--" that comes before an argument starting with "-". */
  if (argc > 1 && g_str_equal (argv[1], "--"))
    {
      argv[1] = argv[0];
      argv++;
      argc--;
    }
  if (argc != 2)
    {
      fprintf (stderr, "usage: morvek-model-bench DATABASE (see --help)\n");
      return 2;
    }
  /* One arena for every thread, so that the heap figures see what the
   * worker allocates too. */
  mallopt (M_ARENA_MAX, 1);

  if (!g_file_test (argv[1], G_FILE_TEST_EXISTS))
    bench_make_table (argv[1]);
  g_autoptr (MorvekSqliteDatabase) db
    = morvek_sqlite_database_open (argv[1], MORVEK_SQLITE_OPEN_MODE_READONLY, FALSE, &error);
  if (db == NULL)
    bench_fail (argv[1], error);

  /* The first load also tells the mapped memory a model holds: nothing
   * was mapped for large arrays before it, so what it maps is its own.
   * It warms the page cache and the worker for the timed loads too. */
  ModelRun run;
  size_t mapped_before = bench_mapped_resident ();
  MorvekSqliteQueryModel *first = bench_load_model (db, &run);
  double mapped_bytes = (double) (bench_mapped_resident () - mapped_before) / bench_rows;
  g_object_unref (first);

  for (int k = 0; k < bench_repetitions; k++)
    {
      gint64 start = g_get_monotonic_time ();
      g_ptr_array_unref (bench_fetch_all (db));
      fetched[k] = bench_ms (g_get_monotonic_time () - start);

      g_object_unref (bench_load_model (db, &run));
      first_items[k] = bench_ms (run.first_items - run.started);
      loaded[k] = bench_ms (run.loaded - run.started);
    }

  /* What the model holds: the heap it gives back when it goes. */
  MorvekSqliteQueryModel *model = bench_load_model (db, &run);
  size_t with_model = bench_heap_in_use ();
  guint rows_alive = g_type_get_instance_count (MORVEK_SQLITE_TYPE_ROW);
  g_object_unref (model);
  double model_bytes = (double) (with_model - bench_heap_in_use ()) / bench_rows;

  GPtrArray *batches = bench_fetch_all (db);
  size_t with_batches = bench_heap_in_use ();
  g_ptr_array_unref (batches);
  double batch_bytes = (double) (with_batches - bench_heap_in_use ()) / bench_rows;

  double fetch_median = bench_median (fetched, bench_repetitions);
  double loaded_median = bench_median (loaded, bench_repetitions);
  printf ("Query model: %u rows of (int, 12-character text, real, NULL), file database, median of %d runs\n",
          bench_rows, bench_repetitions);
  printf ("  query_model_new to the first items-changed  %8.2f ms   (target < 20 ms)\n",
          bench_median (first_items, bench_repetitions));
  printf ("  query_model_new to loading false            %8.2f ms   (%.2fx the synchronous fetch)\n",
          loaded_median, loaded_median / fetch_median);
  printf ("  synchronous fetch, 4096-row batches         %8.2f ms   (blocks its thread throughout)\n",
          fetch_median);
  printf ("  memory the model holds per row              %8.1f B    (heap %.1f B, mapped %.1f B; values %.0f B: %.2fx,"
          " target <= 2x)\n",
          model_bytes + mapped_bytes, model_bytes, mapped_bytes, bench_value_bytes,
          (model_bytes + mapped_bytes) / bench_value_bytes);
  printf ("  memory of the fetched batches per row       %8.1f B\n", batch_bytes);
  if (g_getenv ("GOBJECT_DEBUG") != NULL && strstr (g_getenv ("GOBJECT_DEBUG"), "instance-count") != NULL)
    printf ("  row objects alive after the load            %8u     (none until asked for)\n", rows_alive);
  return 0;
}
