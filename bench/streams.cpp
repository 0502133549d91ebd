/* streams.cpp: blob streams against raw sqlite3_blob_read/write, and the
 * library's online backup against the sqlite3 shell's .backup, in one run.
 *
 *   morvek-bench-streams [benchmark options]
 *
 * S1 writes a 64 MiB blob in 64 KiB pieces into a zeroblob, S2 reads it
 * back in 64 KiB pieces, each through a blob stream and through a raw
 * sqlite3_blob handle; every run checks the bytes. The peak resident
 * memory above the start is measured once for each, outside the timing.
 * B1 copies a 100 MB database to a new file, through MorvekSqliteBackup
 * (100 pages a step, as the shell steps) and through `sqlite3 SOURCE
 * ".backup COPY"`, which also starts a process and opens the source. */

#include "support.h"

#include <morvek-sqlite.h>

#include <benchmark/benchmark.h>
#include <glib/gstdio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

// The blob size must stay a whole multiple of the piece size: 67,108,864 / 65,536 = 1024 pieces.
// The write and read loops move a full piece at every offset, so a remainder would make the last
// piece run past the end of the blob.
static const gint kBlobSize = 64 << 20;
static const gsize kPieceSize = 64 << 10;
// 25,000 rows of 4,000 bytes give 100,000,000 bytes of payload. streams_check_copy compares this
// same count with the rows of the copy.
static const gint kBackupRows = 25000;
static const gint kBackupRowSize = 4000;
static const gint kBackupPagesPerStep = 100;

// streams_make_databases sets the three paths once, before a benchmark runs, and they stay
// allocated until the process ends.
static gchar *blob_path = NULL;
static gchar *backup_source_path = NULL;
static gchar *backup_copy_path = NULL;

G_NORETURN static void
streams_fail (const gchar *what, const gchar *message)
{
  // This ends the process without closing databases or freeing anything, so the check helpers need
  // no cleanup path and their callers go on only after success.
  fprintf (stderr, "morvek-bench-streams: %s: %s\n", what, message);
  exit (EXIT_FAILURE);
}

static void
streams_check (GError *error, const gchar *what)
{
  // A set error is not freed, since the process ends with it. After a return the error is known to
  // be NULL, which lets callers pass the same variable to the next call.
  if (G_UNLIKELY (error != NULL))
    streams_fail (what, error->message);
}

static void
streams_check_rc (sqlite3 *db, int rc, const gchar *what)
{
  // sqlite3_errmsg describes the latest call on the connection, so the check has to follow the
  // failing call directly and be given the same handle. SQLITE_ROW and SQLITE_DONE would count as
  // failures here.
  if (G_UNLIKELY (rc != SQLITE_OK))
    streams_fail (what, sqlite3_errmsg (db));
}

/* The byte at @at of what S1 writes: each piece has its own. */
static guint8
streams_piece_byte (gsize at)
{
  // The division comes first, so all offsets within a piece give the same value: offset 0 gives 1,
  // offset 65,536 gives 8. The cast wraps at 256, and as 7 is odd, 256 consecutive pieces all
  // differ before the sequence restarts: piece 255 gives 250, piece 256 gives 1 again.
  return (guint8) (at / kPieceSize * 7 + 1);
}

static void
streams_fill_piece (guint8 *piece, gsize at)
{
  memset (piece, streams_piece_byte (at), kPieceSize);
}

static void
streams_check_piece (const guint8 *piece, gsize n, gsize at)
{
  // The length is tested first, so an empty read never gets as far as indexing piece[n - 1].
  // Looking at just the two end bytes keeps the cost of the check small within the timed loop.
  if (n != kPieceSize || piece[0] != streams_piece_byte (at) || piece[n - 1] != streams_piece_byte (at))
    streams_fail ("read", "wrong bytes");
}

/* ----------------------------------------------------------- the blob */

static MorvekSqliteDatabase *
streams_open (const gchar *path)
{
  GError *error = NULL;
  // The file is created when it is missing, and a failure ends the program, so callers use the
  // result without a test and release it themselves.
  MorvekSqliteDatabase *db = morvek_sqlite_database_open (path, MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);

  streams_check (error, path);
  return db;
}

static void
streams_exec (MorvekSqliteDatabase *db, const gchar *sql)
{
  GError *error = NULL;

  morvek_sqlite_database_exec (db, sql, &error);
  streams_check (error, sql);
}

static void
streams_library_write (MorvekSqliteDatabase *db, guint8 *piece)
{
  // The caller's buffer must hold kPieceSize bytes and is refilled before each write. That fill is
  // part of the timed work, as it is in streams_raw_write, so both sides carry the same extra
  // cost.
  GError *error = NULL;
  GOutputStream *out = morvek_sqlite_database_open_blob_output_stream (db, NULL, "b", "data", 1, &error);

  streams_check (error, "open output stream");
  for (gsize at = 0; at < (gsize) kBlobSize; at += kPieceSize)
    {
      streams_fill_piece (piece, at);
      g_output_stream_write_all (out, piece, kPieceSize, NULL, NULL, &error);
      streams_check (error, "write");
    }
  // The close is checked as a step of its own because an error can still appear while the stream
  // finishes; dropping the last reference alone would have no way to report it.
  g_output_stream_close (out, NULL, &error);
  streams_check (error, "close output stream");
  g_object_unref (out);
}

static void
streams_library_read (MorvekSqliteDatabase *db, guint8 *piece)
{
  GError *error = NULL;
  GInputStream *in = morvek_sqlite_database_open_blob_input_stream (db, NULL, "b", "data", 1, &error);

  streams_check (error, "open input stream");
  for (gsize at = 0; at < (gsize) kBlobSize; at += kPieceSize)
    {
      gsize n = 0;
      // g_input_stream_read_all goes on until the piece is full or the stream ends. An early end
      // is no error but a smaller n, which streams_check_piece then rejects.
      g_input_stream_read_all (in, piece, kPieceSize, &n, NULL, &error);
      streams_check (error, "read");
      streams_check_piece (piece, n, at);
    }
  g_input_stream_close (in, NULL, &error);
  streams_check (error, "close input stream");
  g_object_unref (in);
}

static void
streams_raw_write (sqlite3 *db, guint8 *piece)
{
  sqlite3_blob *blob = NULL;

  // The first 1 is the rowid, the second asks for write access. The blob must already have its
  // full size, since incremental writes cannot lengthen it.
  streams_check_rc (db, sqlite3_blob_open (db, "main", "b", "data", 1, 1, &blob), "blob_open");
  for (gsize at = 0; at < (gsize) kBlobSize; at += kPieceSize)
    {
      streams_fill_piece (piece, at);
      // SQLite takes int for length and offset; the largest offset here, 67,043,328, fits.
      streams_check_rc (db, sqlite3_blob_write (blob, piece, (int) kPieceSize, (int) at), "blob_write");
    }
  // Outside an explicit transaction, closing the write handle is what commits the pieces, so a
  // failed commit shows up in this result.
  streams_check_rc (db, sqlite3_blob_close (blob), "blob_close");
}

static void
streams_raw_read (sqlite3 *db, guint8 *piece)
{
  sqlite3_blob *blob = NULL;

  streams_check_rc (db, sqlite3_blob_open (db, "main", "b", "data", 1, 0, &blob), "blob_open");
  for (gsize at = 0; at < (gsize) kBlobSize; at += kPieceSize)
    {
      streams_check_rc (db, sqlite3_blob_read (blob, piece, (int) kPieceSize, (int) at), "blob_read");
      // sqlite3_blob_read either delivers all the bytes asked for or returns an error, so there is
      // no short count to pass on and the full piece size stands in for it.
      streams_check_piece (piece, kPieceSize, at);
    }
  streams_check_rc (db, sqlite3_blob_close (blob), "blob_close");
}

/* Both sides work on the same file, opened the same way. */
static MorvekSqliteDatabase *
streams_blob_database (void)
{
  MorvekSqliteDatabase *db = streams_open (blob_path);

  // WAL mode is recorded in the database file and holds for later connections, while synchronous
  // applies to this connection alone.
  streams_exec (db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF");
  return db;
}

static void
streams_bench_blob (benchmark::State &state, bool write, bool library)
{
  // The library connection is opened for the raw runs too, where it stays idle. Opening and
  // closing lie outside the state loop and are not timed.
  MorvekSqliteDatabase *db = streams_blob_database ();
  sqlite3 *raw = NULL;
  guint8 *piece = static_cast<guint8 *> (g_malloc (kPieceSize));

  if (!library)
    {
      sqlite3_open_v2 (blob_path, &raw, SQLITE_OPEN_READWRITE, NULL);
      // The raw connection finds WAL mode in the file but has to switch synchronous off for
      // itself, or the two sides would sync differently.
      streams_check_rc (raw, sqlite3_exec (raw, "PRAGMA synchronous = OFF", NULL, NULL, NULL), "pragma");
    }
  // One iteration moves the whole 64 MiB blob, through the pair of functions picked by the two
  // flags.
  for (auto _ : state)
    {
      if (library)
        (write ? streams_library_write : streams_library_read) (db, piece);
      else
        (write ? streams_raw_write : streams_raw_read) (raw, piece);
    }
  // The cast makes the product 64 bits wide: 32 iterations already come to 2^31 bytes, one more
  // than a 32-bit int holds.
  state.SetBytesProcessed ((int64_t) state.iterations () * kBlobSize);
  // In a library run raw is still NULL, which sqlite3_close accepts as a no-op.
  sqlite3_close (raw);
  g_free (piece);
  morvek_sqlite_database_close (db);
  g_object_unref (db);
}

/* ------------------------------------------------------- peak memory */

/* A field of /proc/self/status in KiB, or -1. */
static long
streams_status_kib (const gchar *field)
{
  gchar *status = NULL;
  long kib = -1;

  if (g_file_get_contents ("/proc/self/status", &status, NULL, NULL))
    {
      // The field is passed with its colon, and strtol skips the blanks after it and stops at the
      // unit: "VmRSS:   5120 kB" gives 5120.
      const gchar *line = strstr (status, field);
      if (line != NULL)
        kib = strtol (line + strlen (field), NULL, 10);
    }
  g_free (status);
  return kib;
}

/* The growth of the peak resident set above the resident set at the start
 * while @run runs once, in KiB; -1 where the peak cannot be reset. */
static long
streams_peak_growth_kib (void (*run) (bool library), bool library)
{
  /* "5" resets the peak to the resident set of now (Linux 4.0 and later);
   * g_file_set_contents would write a temporary file and rename it. */
  FILE *clear_refs = fopen ("/proc/self/clear_refs", "w");
  if (clear_refs == NULL)
    return -1;
  // fputs may only fill the stdio buffer, so the write can fail as late as fclose. Both results
  // count, and fclose stands first in its expression so that the file is closed even when fputs
  // failed.
  gboolean reset = fputs ("5", clear_refs) >= 0;
  reset = fclose (clear_refs) == 0 && reset;
  if (!reset)
    return -1;
  // The order matters: reset the peak, read the start, run, read the peak. With 20,480 KiB at the
  // start and a peak of 22,528 KiB the growth is 2,048 KiB.
  long start = streams_status_kib ("VmRSS:");
  run (library);
  return streams_status_kib ("VmHWM:") - start;
}

static void
streams_write_and_read_once (bool library)
{
  // The idle library connection is opened in both cases, so its memory weighs on both figures.
  // Writing and reading share one run, and the peak covers whichever needs more.
  MorvekSqliteDatabase *db = streams_blob_database ();
  sqlite3 *raw = NULL;
  guint8 *piece = static_cast<guint8 *> (g_malloc (kPieceSize));

  if (library)
    {
      streams_library_write (db, piece);
      streams_library_read (db, piece);
    }
  else
    {
      sqlite3_open_v2 (blob_path, &raw, SQLITE_OPEN_READWRITE, NULL);
      streams_raw_write (raw, piece);
      streams_raw_read (raw, piece);
      sqlite3_close (raw);
    }
  g_free (piece);
  morvek_sqlite_database_close (db);
  g_object_unref (db);
}

/* ------------------------------------------------------------ backup */

/* The copy both sides make has the source's rows. */
static void
streams_check_copy (void)
{
  // Opening creates a missing file, so a copy that was never made shows up as a failed prepare for
  // lack of table t. Each benchmark calls this after its loop, when the last iteration's copy is
  // the one left.
  MorvekSqliteDatabase *copy = streams_open (backup_copy_path);
  GError *error = NULL;
  MorvekSqliteStatement *count = morvek_sqlite_database_prepare (copy, "SELECT count (*) FROM t", &error);

  streams_check (error, "count");
  morvek_sqlite_statement_step (count, &error);
  streams_check (error, "count");
  if (morvek_sqlite_statement_column_int64 (count, 0, NULL) != kBackupRows)
    streams_fail ("backup", "the copy lacks rows");
  g_object_unref (count);
  g_object_unref (copy);
}

static void
streams_backup_done (GObject *source, GAsyncResult *result, gpointer data)
{
  GError *error = NULL;

  // This runs from the main context loop in streams_bench_backup_library, and data points to a
  // local of that loop, which therefore has to wait for the flag before going on.
  morvek_sqlite_backup_run_finish (MORVEK_SQLITE_BACKUP (source), result, &error);
  streams_check (error, "backup");
  *static_cast<bool *> (data) = true;
}

static void
streams_bench_backup_library (benchmark::State &state)
{
  MorvekSqliteDatabase *source = streams_open (backup_source_path);

  for (auto _ : state)
    {
      state.PauseTiming ();
      // Each iteration starts without a destination file, so it never copies over an earlier
      // result. On the first one there may be nothing to delete, and the result is ignored.
      g_unlink (backup_copy_path);
      state.ResumeTiming ();

      MorvekSqliteBackup *backup = morvek_sqlite_backup_new (source, backup_copy_path, kBackupPagesPerStep);
      bool done = false;
      morvek_sqlite_backup_run_async (backup, NULL, streams_backup_done, &done);
      // The blocking iteration sleeps until there is something to dispatch. The callback is
      // dispatched by this same loop on this thread, so a plain bool is enough.
      while (!done)
        g_main_context_iteration (NULL, TRUE);
      g_object_unref (backup);
    }
  streams_check_copy ();
  morvek_sqlite_database_close (source);
  g_object_unref (source);
}

static void
streams_bench_backup_shell (benchmark::State &state)
{
  // No command shell is involved: the whole string reaches sqlite3 as one argument, and the single
  // quotes are for the parser of its dot commands.
  gchar *command = g_strdup_printf (".backup '%s'", backup_copy_path);
  const gchar *argv[] = { "sqlite3", backup_source_path, command, NULL };

  for (auto _ : state)
    {
      state.PauseTiming ();
      g_unlink (backup_copy_path);
      state.ResumeTiming ();

      GError *error = NULL;
      gint status = 0;
      g_spawn_sync (NULL, (gchar **) argv, NULL, G_SPAWN_SEARCH_PATH, NULL, NULL, NULL, NULL, &status, &error);
      streams_check (error, "sqlite3 .backup");
      // A successful spawn says only that the process started and was waited for. This second
      // check turns a non-zero exit status or a death by signal into an error.
      g_spawn_check_wait_status (status, &error);
      streams_check (error, "sqlite3 .backup");
    }
  streams_check_copy ();
  g_free (command);
}

/* ------------------------------------------------------------- setup */

static void
streams_make_databases (void)
{
  const gchar *streams_directory = bench_temporary_directory ("morvek-bench-streams");

  // The paths come first because streams_blob_database below already reads blob_path.
  blob_path = g_build_filename (streams_directory, "blob.db", NULL);
  backup_source_path = g_build_filename (streams_directory, "source.db", NULL);
  backup_copy_path = g_build_filename (streams_directory, "copy.db", NULL);

  MorvekSqliteDatabase *db = streams_blob_database ();
  gchar *sql = g_strdup_printf ("CREATE TABLE b (id INTEGER PRIMARY KEY, data BLOB);"
                                "INSERT INTO b VALUES (1, zeroblob (%d))",
                                kBlobSize);
  streams_exec (db, sql);
  g_free (sql);
  /* S2 may run first: the blob holds what S1 writes from the start. */
  guint8 *piece = static_cast<guint8 *> (g_malloc (kPieceSize));
  streams_library_write (db, piece);
  g_free (piece);
  g_object_unref (db);

  db = streams_open (backup_source_path);
  // The recursion counts from 1 and stops once i reaches the row count, so the ids run from 1 to
  // 25,000.
  sql = g_strdup_printf ("PRAGMA synchronous = OFF; CREATE TABLE t (id INTEGER PRIMARY KEY, data BLOB);"
                         "WITH RECURSIVE c (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < %d)"
                         " INSERT INTO t SELECT i, randomblob (%d) FROM c",
                         kBackupRows, kBackupRowSize);
  streams_exec (db, sql);
  g_free (sql);
  g_object_unref (db);
}

static void
streams_print_ratios (BenchMedianReporter &reporter)
{
  printf ("\n%-14s %14s %14s %22s\n", "workload", "library ms", "reference ms", "library speed / ref");
  // The second and third names must match the registered benchmark names exactly, since they are
  // the keys of the medians.
  const char *const pairs[][3] = {
    { "S1-blob-write", "S1-blob-write/library", "S1-blob-write/raw" },
    { "S2-blob-read", "S2-blob-read/library", "S2-blob-read/raw" },
    { "B1-backup", "B1-backup/library", "B1-backup/shell" },
  };
  for (const auto &pair : pairs)
    {
      double library = reporter.medians[pair[1]];
      double reference = reporter.medians[pair[2]];
      // A pair is printed when both sides have a median, which also rules out a division by zero.
      // Speed is the inverse of time, hence reference over library: 50 ms against a reference of
      // 45 ms gives 0.900, and above 1 the library is faster.
      if (library > 0 && reference > 0)
        printf ("%-14s %14.2f %14.2f %22.3f\n", pair[0], library, reference, reference / library);
    }
  printf ("(target: at least 0.9 for S1 and S2)\n");

  // The memory runs come after all timing, so resetting and reading the peak cannot disturb a
  // measurement.
  long library_kib = streams_peak_growth_kib (streams_write_and_read_once, true);
  long raw_kib = streams_peak_growth_kib (streams_write_and_read_once, false);
  printf ("\npeak RSS above the start, 64 MiB written and read in 64 KiB pieces:\n"
          "  blob streams %7.2f MiB   raw sqlite3_blob %7.2f MiB   (target: under 8 MiB)\n",
          library_kib / 1024.0, raw_kib / 1024.0);
}

int
main (int argc, char **argv)
{
  streams_make_databases ();

  /* The pairs side by side, so that a slow spell of the machine hits both. */
  for (bool write : { true, false })
    for (bool library : { true, false })
      {
        // These names are looked up again in streams_print_ratios, so a change here has to be made
        // there too.
        std::string name = std::string (write ? "S1-blob-write/" : "S2-blob-read/") + (library ? "library" : "raw");
        benchmark::RegisterBenchmark (name.c_str (), streams_bench_blob, write, library)
          ->Unit (benchmark::kMillisecond)
          ->UseRealTime ()
          ->Repetitions (5)
          ->ReportAggregatesOnly (true);
      }
  // The iteration count is fixed at 3, so five repetitions make 15 copies. Real time is used
  // because much of the work happens outside the calling thread, where its CPU time would not show
  // it.
  benchmark::RegisterBenchmark ("B1-backup/library", streams_bench_backup_library)
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime ()
    ->Iterations (3)
    ->Repetitions (5)
    ->ReportAggregatesOnly (true);
  benchmark::RegisterBenchmark ("B1-backup/shell", streams_bench_backup_shell)
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime ()
    ->Iterations (3)
    ->Repetitions (5)
    ->ReportAggregatesOnly (true);

  /* The benchmark library prints its own options and ends the program. */
  for (int k = 1; k < argc; k++)
    if (g_str_equal (argv[k], "--help"))
      printf ("%s", "usage: morvek-bench-streams [BENCHMARK-OPTION...]\nTimes blob streams and backup against raw SQLite and the sqlite3 shell; the options of the benchmark library follow.\n");
  // Initialize takes the options it knows out of argv, so whatever is left besides the program
  // name is reported as unrecognized and ends the run.
  benchmark::Initialize (&argc, argv);
  if (benchmark::ReportUnrecognizedArguments (argc, argv))
    return EXIT_FAILURE;

  /* The backups work on the worker thread or in the shell's process. */
  BenchMedianReporter reporter (true);
  benchmark::RunSpecifiedBenchmarks (&reporter);
  benchmark::Shutdown ();
  // The ratios need the medians that the reporter gathered, so this has to follow the run.
  streams_print_ratios (reporter);
  return EXIT_SUCCESS;
}
