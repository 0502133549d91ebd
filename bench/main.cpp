/* main.cpp: runs every workload through the library and through raw SQLite,
 * on an in-memory and on a file database, and prints the cost ratios.
 *
 *   morvek-bench [benchmark options]       time every pair, print the table
 *   morvek-bench --run W DB IMPL N         run one variant once, for callgrind
 *
 * W is insert, scan, lookup or lifecycle; DB memory or file; IMPL library
 * or raw; N the rows (the iterations for lifecycle). */

#include "support.h"
#include "workload.h"

#include <benchmark/benchmark.h>
#include <glib/gstdio.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>

// Builds the test data, wraps a workload and its database in a BenchVariant, and compares what
// comes back with sums computed beforehand. The Api template argument supplies open, exec, insert,
// scan, lookup, lifecycle and close, so both implementations go through the same code. A variant
// is used in a fixed order: the constructor fills the database, prepare_run resets it, run is the
// measured part and check verifies the outcome. Both the single-run mode and the timed mode follow
// that order. A wrong answer ends the process, so a variant that miscounts never gets as far as a
// ratio.
const gchar *const bench_table_sql = "DROP TABLE IF EXISTS t;"
                                     "CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, b BLOB)";
// The id column is left out on purpose: in an empty table SQLite numbers the rows 1, 2, 3 and so
// on, and the checksums rely on row k of the data having id k + 1.
const gchar *const bench_insert_sql = "INSERT INTO t(i, r, s, b) VALUES (?1, ?2, ?3, ?4)";
// There is no ORDER BY, and none is needed: the checksum is a plain sum, which comes out the same
// in whatever order the rows arrive.
const gchar *const bench_scan_sql = "SELECT id, i, r, s, b FROM t";
const gchar *const bench_lookup_sql = "SELECT s FROM t WHERE id = ?";
const gchar *const bench_schema_sql =
  "CREATE TABLE IF NOT EXISTS person(id INTEGER PRIMARY KEY, name TEXT NOT NULL, born INTEGER);"
  "CREATE TABLE IF NOT EXISTS pet(id INTEGER PRIMARY KEY, owner INTEGER REFERENCES person(id), kind TEXT);"
  "CREATE INDEX IF NOT EXISTS pet_owner ON pet(owner);";
const gchar *const bench_lifecycle_sql[] = {
  "SELECT id, name, born FROM person WHERE id = ?",
  "INSERT INTO person(name, born) VALUES (?1, ?2)",
  "UPDATE person SET born = born + 1 WHERE name = :name",
  "SELECT p.name, count(*) FROM person p JOIN pet q ON q.owner = p.id WHERE q.kind = ? GROUP BY p.id",
  "DELETE FROM pet WHERE owner = ?",
};
const gsize bench_lifecycle_sql_count = G_N_ELEMENTS (bench_lifecycle_sql);

/* The sizes of the timed runs: rows for W1 to W3, connections for W4. */
static const gint64 bench_rows = 200000;
// An iteration is expected to report 100 statements, so 2000 of them make 200000, the same count
// as the rows of the other workloads.
static const gint64 bench_lifecycles = 2000;

// Takes printf arguments and does not return. Callers depend on that: bench_run_main has no return
// statement after its last call.
void
bench_fail (const gchar *format, ...)
{
  va_list args;

  va_start (args, format);
  fprintf (stderr, "morvek-bench: wrong answer or failure: ");
  vfprintf (stderr, format, args);
  fputc ('\n', stderr);
  va_end (args);
  exit (EXIT_FAILURE);
}

/* ------------------------------------------------------------ the data */

static BenchRows *
bench_rows_new (gint64 count)
{
  BenchRows *rows = g_new0 (BenchRows, 1);

  rows->count = count;
  rows->ints = g_new (gint64, count);
  rows->reals = g_new (gdouble, count);
  // One contiguous block of fixed-size strings, each with room for its terminator. g_malloc_n
  // checks the multiplication and aborts on overflow or when memory runs out, so no result here
  // needs a NULL test.
  rows->texts = (gchar (*)[BENCH_TEXT_LENGTH + 1]) g_malloc_n (count, BENCH_TEXT_LENGTH + 1);
  rows->blobs = (guint8 (*)[BENCH_BLOB_SIZE]) g_malloc_n (count, BENCH_BLOB_SIZE);
  rows->blob_size = BENCH_BLOB_SIZE;
  rows->bytes = g_new (GBytes *, count);
  for (gint64 k = 0; k < count; k++)
    {
      // Scrambles the row number by a multiplication that wraps modulo 2^64, which is well defined
      // for unsigned types. Counting from k + 1 keeps row 0 from getting all zero bits. The data
      // is the same in each run, so checksums can be compared between implementations.
      guint64 mixed = (guint64) (k + 1) * G_GUINT64_CONSTANT (0x9E3779B97F4A7C15);

      rows->ints[k] = 3 * k - 7;
      rows->reals[k] = k * 0.25;
      // Takes four bits at a time, lowest first. For k = 0 mixed is the constant itself, ending in
      // 7F4A7C15, so the text starts "51c7a4f7". The shift must stay below 64, which limits
      // BENCH_TEXT_LENGTH to 16.
      for (int j = 0; j < BENCH_TEXT_LENGTH; j++)
        rows->texts[k][j] = "0123456789abcdef"[(mixed >> (4 * j)) & 0xf];
      rows->texts[k][BENCH_TEXT_LENGTH] = '\0';
      // The eight bytes of mixed repeat along the blob, and XOR with the index makes the repeats
      // differ. In row 0, byte 0 is 0x15 and byte 8 is 0x15 ^ 8 = 0x1d.
      for (int j = 0; j < BENCH_BLOB_SIZE; j++)
        rows->blobs[k][j] = (guint8) (mixed >> (j % 8 * 8)) ^ (guint8) j;
      // g_bytes_new_static does not copy: each GBytes points into rows->blobs, which must
      // therefore outlive it.
      rows->bytes[k] = g_bytes_new_static (rows->blobs[k], BENCH_BLOB_SIZE);
    }
  return rows;
}

// Releases the GBytes before the blobs they point into, the reverse of the order in which
// bench_rows_new made them.
static void
bench_rows_free (BenchRows *rows)
{
  for (gint64 k = 0; k < rows->count; k++)
    g_bytes_unref (rows->bytes[k]);
  g_free (rows->bytes);
  g_free (rows->blobs);
  g_free (rows->texts);
  g_free (rows->reals);
  g_free (rows->ints);
  g_free (rows);
}

// Computes what a full scan must add up to, passing k + 1 as the id because SQLite numbers the
// rows from 1. The sum wraps modulo 2^64, which does no harm as both sides wrap alike.
static guint64
bench_rows_checksum (const BenchRows *rows)
{
  guint64 sum = 0;

  for (gint64 k = 0; k < rows->count; k++)
    sum += bench_row_sum (k + 1, rows->ints[k], rows->reals[k], rows->texts[k], rows->blobs[k], BENCH_BLOB_SIZE);
  return sum;
}

/* Every row once, in an order that jumps about the table. */
static gint64 *
bench_lookup_ids_new (gint64 count)
{
  gint64 *ids = g_new (gint64, count);

  // Stepping by the prime 7919 and wrapping at count gives ids from 1 to count. With 200000 rows,
  // which share no factor with 7919, each id comes up once: k = 0, 1, 2 give 1, 7920, 15839, and k
  // = 26 wraps to 5895.
  for (gint64 k = 0; k < count; k++)
    ids[k] = (k * 7919) % count + 1;
  return ids;
}

// The ids start at 1 and the arrays at 0, hence the - 1.
static guint64
bench_lookup_checksum (const BenchRows *rows, const gint64 *ids)
{
  guint64 sum = 0;

  for (gint64 k = 0; k < rows->count; k++)
    sum += bench_text_sum (rows->texts[ids[k] - 1]);
  return sum;
}

// Gets the expected sum from SQLite itself by preparing the statements on a scratch database in
// memory. The five statements give 3 * 16 + 1 = 49, 2, 1, 2 * 16 + 1 = 33 and 1, together 86. Each
// comes up 20 times in 100, so one iteration is worth 1720.
static guint64
bench_lifecycle_checksum (gint64 iterations)
{
  sqlite3 *db = BenchRaw::open (":memory:");
  BenchRaw::exec (db, bench_schema_sql);

  guint64 sum = 0;
  for (gsize k = 0; k < 100; k++)
    {
      sqlite3_stmt *stmt = NULL;
      sqlite3_prepare_v2 (db, bench_lifecycle_sql[k % bench_lifecycle_sql_count], -1, &stmt, NULL);
      sum += (guint64) sqlite3_column_count (stmt) * 16 + (guint64) sqlite3_bind_parameter_count (stmt);
      sqlite3_finalize (stmt);
    }
  BenchRaw::close (db);
  return sum * (guint64) iterations;
}

// Row count and checksum must both match. Callers pass 0 as the checksum of an insert, whose
// outcome carries no sum of the data.
static void
bench_expect (const char *what, BenchOutcome got, gint64 rows, guint64 checksum)
{
  if (got.rows != rows || got.checksum != checksum)
    bench_fail ("%s: %" G_GINT64_FORMAT " rows, checksum %" G_GUINT64_FORMAT "; expected %" G_GINT64_FORMAT
                " rows, checksum %" G_GUINT64_FORMAT,
                what, got.rows, got.checksum, rows, checksum);
}

/* ------------------------------------------------------ the databases */

enum class BenchWorkload {
  // The values index bench_workload_names and, plus one, give the W number in the benchmark names,
  // so the two lists must keep the same order.
  INSERT,
  SCAN,
  LOOKUP,
  LIFECYCLE
};

static const char *const bench_workload_names[] = { "insert", "scan", "lookup", "lifecycle" };

/* ":memory:", or a file of its own for each variant. */
static gchar *
bench_path_new (bool file, BenchWorkload workload, const char *implementation)
{
  if (!file)
    return g_strdup (":memory:");

  // The name is built from workload and implementation, as in scan-raw.db, so the two sides of a
  // pair never share a file. The caller frees the path.
  gchar *name = g_strdup_printf ("%s-%s.db", bench_workload_names[(int) workload], implementation);
  gchar *path = g_build_filename (bench_temporary_directory ("morvek-bench"), name, NULL);
  g_free (name);
  return path;
}

static const gchar *const bench_file_pragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF";

template <typename Api>
static typename Api::Connection *
bench_connect (const gchar *path)
{
  typename Api::Connection *db = Api::open (path);

  if (!g_str_equal (path, ":memory:"))
    Api::exec (db, bench_file_pragmas);
  return db;
}

/* ------------------------------------------------------ one variant */

/* Everything a variant needs, set up before and checked after the part
 * that is measured. */
template <typename Api> struct BenchVariant {
  BenchWorkload workload;
  // Rows for insert, scan and lookup; iterations for lifecycle.
  gint64 n;
  gchar *path;
  BenchRows *rows = NULL;
  gint64 *ids = NULL;
  // Stays NULL for lifecycle, which is handed the path instead of an open connection.
  typename Api::Connection *db = NULL;
  gint64 expected_rows = 0;
  guint64 expected_checksum = 0;

  BenchVariant (BenchWorkload w, bool file, gint64 count) : workload (w), n (count)
  {
    path = bench_path_new (file, w, Api::name);
    if (workload == BenchWorkload::LIFECYCLE)
      {
        if (file)
          {
            // Opening and closing once creates the file and puts it in WAL mode. SQLite records
            // that mode in the file, so connections opened later find it set.
            db = bench_connect<Api> (path);
            Api::close (db);
            db = NULL;
          }
        expected_rows = 100 * n;
        expected_checksum = bench_lifecycle_checksum (n);
        // Leaves rows, ids and db NULL; the destructor copes with that.
        return;
      }

    rows = bench_rows_new (n);
    db = bench_connect<Api> (path);
    // Drops the table first, because the file may still hold the rows of an earlier variant with
    // the same name.
    Api::exec (db, bench_table_sql);
    expected_rows = n;
    expected_checksum = bench_rows_checksum (rows);
    if (workload == BenchWorkload::INSERT)
      return;

    // The setup is checked as well, so a broken insert or scan shows up before anything is
    // measured.
    bench_expect ("setup insert", Api::insert (db, *rows), n, 0);
    bench_expect ("setup scan", Api::scan (db), n, expected_checksum);
    if (workload == BenchWorkload::LOOKUP)
      {
        ids = bench_lookup_ids_new (n);
        // A lookup reads just the text column, so the sum of whole rows, used a moment ago for the
        // setup scan, gives way to a sum of texts.
        expected_checksum = bench_lookup_checksum (rows, ids);
      }
  }

  // Frees what the raw pointers own. The struct has no copy constructor of its own, so a copy
  // would free it all twice: pass variants by reference.
  ~BenchVariant ()
  {
    if (db != NULL)
      Api::close (db);
    g_free (ids);
    if (rows != NULL)
      bench_rows_free (rows);
    g_free (path);
  }

  /* W1 inserts into an empty table every time. */
  void prepare_run ()
  {
    // Without this reset a second insert run would append to the first, and the scan in check
    // would find 2n rows. Scan and lookup keep the table that the constructor filled.
    if (workload == BenchWorkload::INSERT)
      Api::exec (db, bench_table_sql);
  }

  BenchOutcome run ()
  {
    switch (workload)
      {
      case BenchWorkload::INSERT:
        return Api::insert (db, *rows);
      case BenchWorkload::SCAN:
        return Api::scan (db);
      case BenchWorkload::LOOKUP:
        return Api::lookup (db, ids, n);
      case BenchWorkload::LIFECYCLE:
      default:
        return Api::lifecycle (path, n);
      }
  }

  void check (BenchOutcome outcome)
  {
    gchar *what = g_strdup_printf ("%s/%s", bench_workload_names[(int) workload], Api::name);

    /* What W1 wrote is checked by scanning it. */
    if (workload == BenchWorkload::INSERT)
      {
        // Two checks: the insert's own outcome first, then a scan that replaces it and goes
        // through the common comparison below.
        bench_expect (what, outcome, expected_rows, 0);
        outcome = Api::scan (db);
      }
    bench_expect (what, outcome, expected_rows, expected_checksum);
    g_free (what);
  }
};

/* ------------------------------------------------------ callgrind mode */

/* The one function callgrind counts (--toggle-collect): the workload
 * itself, without the setup and the checks around it. */
template <typename Api>
static G_GNUC_NO_INLINE BenchOutcome
bench_measured_workload (BenchVariant<Api> &variant)
{
  return variant.run ();
}

template <typename Api>
static int
bench_run_once (BenchWorkload workload, bool file, gint64 n)
{
  // The constructor does the whole setup and check ends the process on a mismatch, so the line
  // printed below appears only after a correct answer.
  BenchVariant<Api> variant (workload, file, n);

  variant.prepare_run ();
  variant.check (bench_measured_workload (variant));
  printf ("%s/%s/%s N=%" G_GINT64_FORMAT ": checked\n", bench_workload_names[(int) workload], file ? "file" : "memory",
          Api::name, n);
  return EXIT_SUCCESS;
}

static int
bench_run_main (int argc, char **argv)
{
  // Six counts the program name and --run along with the four values.
  if (argc != 6)
    bench_fail ("usage: %s --run insert|scan|lookup|lifecycle memory|file library|raw N", argv[0]);

  int workload = -1;
  for (int w = 0; w < (int) G_N_ELEMENTS (bench_workload_names); w++)
    if (g_str_equal (argv[2], bench_workload_names[w]))
      workload = w;
  bool file = g_str_equal (argv[3], "file");
  // Text that is not a number parses as 0 and is turned away by the n < 1 test.
  gint64 n = g_ascii_strtoll (argv[5], NULL, 10);
  if (workload < 0 || (!file && !g_str_equal (argv[3], "memory")) || n < 1)
    bench_fail ("unknown variant %s/%s/%s N=%s", argv[2], argv[3], argv[4], argv[5]);

  if (g_str_equal (argv[4], BenchLibrary::name))
    return bench_run_once<BenchLibrary> ((BenchWorkload) workload, file, n);
  if (g_str_equal (argv[4], BenchRaw::name))
    return bench_run_once<BenchRaw> ((BenchWorkload) workload, file, n);
  bench_fail ("unknown implementation %s", argv[4]);
}

/* ------------------------------------------------ google benchmark mode */

template <typename Api>
static void
bench_timed (benchmark::State &state, BenchWorkload workload, bool file)
{
  gint64 n = workload == BenchWorkload::LIFECYCLE ? bench_lifecycles : bench_rows;
  // Built outside the loop, so the setup is not timed. The benchmark library may call this
  // function several times while it looks for an iteration count, and each call builds a new
  // variant.
  BenchVariant<Api> variant (workload, file, n);

  for (auto _ : state)
    {
      // Resetting the table and checking the answer are kept off the clock, which leaves run alone
      // between ResumeTiming and PauseTiming.
      state.PauseTiming ();
      variant.prepare_run ();
      state.ResumeTiming ();

      BenchOutcome outcome = variant.run ();

      state.PauseTiming ();
      variant.check (outcome);
      state.ResumeTiming ();
    }
}

/* ------------------------------------------------- the statement registry */

/* Statements a registry holds at once when the program keeps many alive. */
static const gint64 bench_registry_statements = 80000;

/* Prepares bench_registry_statements statements on one connection, then
 * times dropping them, oldest first or newest first: each drop takes the
 * statement out of its connection's registry. */
static void
bench_registry (benchmark::State &state, bool oldest_first)
{
  // Stays NULL until a call fails; bench_fail then ends the program, so the error is never reused
  // or freed.
  GError *error = NULL;
  MorvekSqliteDatabase *db =
    morvek_sqlite_database_open (":memory:", MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);
  if (db == NULL)
    bench_fail ("open: %s", error->message);
  MorvekSqliteStatement **stmts = g_new (MorvekSqliteStatement *, bench_registry_statements);

  for (auto _ : state)
    {
      state.PauseTiming ();
      for (gint64 k = 0; k < bench_registry_statements; k++)
        if ((stmts[k] = morvek_sqlite_database_prepare (db, "SELECT 1", &error)) == NULL)
          bench_fail ("prepare: %s", error->message);
      state.ResumeTiming ();

      // Both orders drop all the statements: at k = 0 the index is 0 for oldest first and 79999
      // for newest first.
      for (gint64 k = 0; k < bench_registry_statements; k++)
        g_object_unref (stmts[oldest_first ? k : bench_registry_statements - 1 - k]);
    }

  // Lets the library report a rate per statement instead of per pass of 80000.
  state.SetItemsProcessed (state.iterations () * bench_registry_statements);
  g_free (stmts);
  morvek_sqlite_database_close (db);
  g_object_unref (db);
}

// The name doubles as the key under which bench_print_ratios finds the median, so registration and
// lookup must both build it here. Workload 1 on a file gives "W2-scan/file/library".
static std::string
bench_name (int workload, bool file, const char *implementation)
{
  return std::string ("W") + std::to_string (workload + 1) + "-" + bench_workload_names[workload] + "/"
         + (file ? "file" : "memory") + "/" + implementation;
}

static void
bench_print_ratios (const BenchMedianReporter &reporter)
{
  printf ("\n%-14s %-7s %14s %14s %8s\n", "workload", "db", "library cpu ms", "raw cpu ms", "ratio");
  for (int w = 0; w < (int) G_N_ELEMENTS (bench_workload_names); w++)
    for (bool file : { false, true })
      {
        auto library = reporter.medians.find (bench_name (w, file, BenchLibrary::name));
        auto raw = reporter.medians.find (bench_name (w, file, BenchRaw::name));
        // A benchmark that did not run, for example because a filter left it out, has no median,
        // and a ratio needs both halves of the pair.
        if (library == reporter.medians.end () || raw == reporter.medians.end ())
          continue;
        // Above 1 the library costs more CPU time than raw SQLite: 12 ms against 10 ms prints
        // 1.200.
        printf ("W%d %-11s %-7s %14.2f %14.2f %8.3f\n", w + 1, bench_workload_names[w], file ? "file" : "memory",
                library->second, raw->second, library->second / raw->second);
      }
}

int
main (int argc, char **argv)
{
  // Handled before benchmark::Initialize, which would otherwise get to see these arguments.
  if (argc > 1 && g_str_equal (argv[1], "--run"))
    return bench_run_main (argc, argv);

  for (int w = 0; w < (int) G_N_ELEMENTS (bench_workload_names); w++)
    for (bool file : { false, true })
      {
        /* Each pair side by side, so that a slow spell of the machine hits
         * both alike. */
        benchmark::RegisterBenchmark (bench_name (w, file, BenchLibrary::name).c_str (), bench_timed<BenchLibrary>,
                                      (BenchWorkload) w, file)
          ->Unit (benchmark::kMillisecond)
          ->Repetitions (5)
          ->ReportAggregatesOnly (true);
        benchmark::RegisterBenchmark (bench_name (w, file, BenchRaw::name).c_str (), bench_timed<BenchRaw>,
                                      (BenchWorkload) w, file)
          ->Unit (benchmark::kMillisecond)
          ->Repetitions (5)
          ->ReportAggregatesOnly (true);
      }

  // One iteration for each repetition, because an iteration first prepares 80000 statements off
  // the clock; left to itself the library would repeat that until enough timed work had built up.
  for (bool oldest_first : { true, false })
    benchmark::RegisterBenchmark (oldest_first ? "registry/drop-oldest-first" : "registry/drop-newest-first",
                                  bench_registry, oldest_first)
      ->Unit (benchmark::kMillisecond)
      ->Iterations (1)
      ->Repetitions (5)
      ->ReportAggregatesOnly (true);

  /* The benchmark library prints its own options and ends the program. */
  for (int k = 1; k < argc; k++)
    if (g_str_equal (argv[k], "--help"))
      printf ("%s", "usage: morvek-bench [BENCHMARK-OPTION...]\n       morvek-bench --run insert|scan|lookup|lifecycle memory|file library|raw N\nTimes the library against raw SQLite; the options of the benchmark library follow.\n");
  // Removes the options it knows from argv, so whatever is left is unknown and ends the program
  // with a failure.
  benchmark::Initialize (&argc, argv);
  if (benchmark::ReportUnrecognizedArguments (argc, argv))
    return EXIT_FAILURE;

  BenchMedianReporter reporter (false);
  benchmark::RunSpecifiedBenchmarks (&reporter);
  benchmark::Shutdown ();
  // The medians exist only once the benchmarks have run, so the table comes last.
  bench_print_ratios (reporter);
  return EXIT_SUCCESS;
}
