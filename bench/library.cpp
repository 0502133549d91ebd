/* library.cpp: the four workloads through the library's public API. */

#include "workload.h"

// Runs the four workloads through the GObject API and gives back a BenchOutcome, a row count plus
// a checksum, for the caller to compare with expected values. The benchmark code reaches these
// methods through a template parameter, with open and close around insert, scan and lookup, while
// lifecycle opens and closes its own connections. The statements come from the shared SQL strings,
// and each one is prepared, used and released within a single workload call. Errors end the
// process, so no method returns a failure to its caller.
const char *const BenchLibrary::name = "library";

/* Every call is checked as a careful caller would: a failure ends the run. */
static inline void
bench_library_check (GError *error, const gchar *what)
{
  // Callers reuse one GError variable for a whole workload. That works because a set error never
  // gets past this point: GLib expects the pointer to be NULL when it is passed to the next call.
  if (G_UNLIKELY (error != NULL))
    bench_fail ("library: %s: %d %s", what, error->code, error->message);
}

MorvekSqliteDatabase *
BenchLibrary::open (const gchar *path)
{
  GError *error = NULL;
  MorvekSqliteDatabase *db =
    morvek_sqlite_database_open (path, MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);

  bench_library_check (error, "open");
  return db;
}

void
BenchLibrary::exec (MorvekSqliteDatabase *db, const gchar *sql)
{
  GError *error = NULL;

  morvek_sqlite_database_exec (db, sql, &error);
  bench_library_check (error, sql);
}

void
BenchLibrary::close (MorvekSqliteDatabase *db)
{
  morvek_sqlite_database_close (db);
  // Gives up the reference that open returned, so db must not be used after this.
  g_object_unref (db);
}

static MorvekSqliteStatement *
bench_library_prepare (MorvekSqliteDatabase *db, const gchar *sql)
{
  GError *error = NULL;
  MorvekSqliteStatement *stmt = morvek_sqlite_database_prepare (db, sql, &error);

  // The SQL text doubles as the label, so a failure message shows which statement did not compile.
  bench_library_check (error, sql);
  return stmt;
}

static void
bench_library_release (MorvekSqliteStatement *stmt)
{
  morvek_sqlite_statement_close (stmt);
  g_object_unref (stmt);
}

// Needs an existing table t. All rows go into one transaction, so the cost of a commit is paid
// once and not per row. The checksum stays 0, because an insert reads nothing back.
BenchOutcome
BenchLibrary::insert (MorvekSqliteDatabase *db, const BenchRows &rows)
{
  BenchOutcome outcome = { 0, 0 };
  GError *error = NULL;

  exec (db, "BEGIN");
  MorvekSqliteStatement *stmt = bench_library_prepare (db, bench_insert_sql);
  for (gint64 k = 0; k < rows.count; k++)
    {
      morvek_sqlite_statement_bind_int64 (stmt, 1, rows.ints[k], &error);
      bench_library_check (error, "bind int64");
      morvek_sqlite_statement_bind_double (stmt, 2, rows.reals[k], &error);
      bench_library_check (error, "bind double");
      morvek_sqlite_statement_bind_text (stmt, 3, rows.texts[k], &error);
      bench_library_check (error, "bind text");
      morvek_sqlite_statement_bind_blob (stmt, 4, rows.bytes[k], &error);
      bench_library_check (error, "bind blob");
      // An INSERT without RETURNING yields no rows, so both an error and a row count as failure
      // here.
      if (morvek_sqlite_statement_step (stmt, &error) != MORVEK_SQLITE_STEP_RESULT_DONE)
        bench_fail ("library: insert step gave no DONE: %s", error != NULL ? error->message : "a row");
      // SQLite takes new bindings only on a statement that has been reset, so the next round's
      // binds depend on this.
      morvek_sqlite_statement_reset (stmt, &error);
      bench_library_check (error, "reset");
      outcome.rows++;
    }
  bench_library_release (stmt);
  exec (db, "COMMIT");
  return outcome;
}

BenchOutcome
BenchLibrary::scan (MorvekSqliteDatabase *db)
{
  BenchOutcome outcome = { 0, 0 };
  GError *error = NULL;
  MorvekSqliteStatement *stmt = bench_library_prepare (db, bench_scan_sql);

  while (morvek_sqlite_statement_step (stmt, &error) == MORVEK_SQLITE_STEP_RESULT_ROW)
    {
      bench_library_check (error, "scan step");
      gint64 id = morvek_sqlite_statement_column_int64 (stmt, 0, &error);
      gint64 i = morvek_sqlite_statement_column_int64 (stmt, 1, &error);
      gdouble r = morvek_sqlite_statement_column_double (stmt, 2, &error);
      gchar *s = morvek_sqlite_statement_column_text (stmt, 3, &error);
      GBytes *b = morvek_sqlite_statement_column_blob (stmt, 4, &error);
      // Comes before s and b are used, since a failed read may leave nothing to sum.
      bench_library_check (error, "scan column");

      gsize b_length;
      const guint8 *b_data = (const guint8 *) g_bytes_get_data (b, &b_length);
      outcome.checksum += bench_row_sum (id, i, r, s, b_data, b_length);
      outcome.rows++;
      g_bytes_unref (b);
      g_free (s);
    }
  // The loop ends both at the last row and on an error; this check tells the two apart.
  bench_library_check (error, "scan step");
  bench_library_release (stmt);
  return outcome;
}

BenchOutcome
BenchLibrary::lookup (MorvekSqliteDatabase *db, const gint64 *ids, gint64 count)
{
  BenchOutcome outcome = { 0, 0 };
  GError *error = NULL;
  MorvekSqliteStatement *stmt = bench_library_prepare (db, bench_lookup_sql);

  for (gint64 k = 0; k < count; k++)
    {
      morvek_sqlite_statement_bind_int64 (stmt, 1, ids[k], &error);
      bench_library_check (error, "bind id");
      // The id is the primary key, so one step fetches the only possible row. The statement is
      // then reset without stepping on to DONE.
      if (morvek_sqlite_statement_step (stmt, &error) != MORVEK_SQLITE_STEP_RESULT_ROW || error != NULL)
        bench_fail ("library: no row for id %" G_GINT64_FORMAT, ids[k]);
      gchar *s = morvek_sqlite_statement_column_text (stmt, 0, &error);
      bench_library_check (error, "lookup column");
      outcome.checksum += bench_text_sum (s);
      outcome.rows++;
      g_free (s);
      morvek_sqlite_statement_reset (stmt, &error);
      bench_library_check (error, "reset");
    }
  bench_library_release (stmt);
  return outcome;
}

BenchOutcome
BenchLibrary::lifecycle (const gchar *path, gint64 iterations)
{
  BenchOutcome outcome = { 0, 0 };

  for (gint64 n = 0; n < iterations; n++)
    {
      MorvekSqliteDatabase *db = open (path);
      // In memory each new connection starts empty and creates the schema; on a file it is there
      // after the first round and IF NOT EXISTS skips it.
      exec (db, bench_schema_sql);
      for (gsize k = 0; k < 100; k++)
        {
          MorvekSqliteStatement *stmt = bench_library_prepare (db, bench_lifecycle_sql[k % bench_lifecycle_sql_count]);
          // Must stay the same formula as in bench_lifecycle_checksum. Three result columns and
          // one parameter give 3 * 16 + 1 = 49.
          outcome.checksum += (guint64) morvek_sqlite_statement_get_column_count (stmt) * 16
                              + (guint64) morvek_sqlite_statement_get_bind_parameter_count (stmt);
          outcome.rows++;
          bench_library_release (stmt);
        }
      close (db);
    }
  return outcome;
}
