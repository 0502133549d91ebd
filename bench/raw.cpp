/* raw.cpp: the four workloads through SQLite's C API, making the copies the
 * library makes: a g_strdup of every bound text and a g_malloc copy of every
 * bound blob, both freed by SQLite with g_free; a g_strdup of every text
 * read and a new GBytes of every blob read. */

#include "workload.h"

// Runs the insert, scan, lookup and lifecycle workloads directly on a sqlite3 handle. The caller
// opens the connection for the first three, while lifecycle opens and closes one of its own in
// each pass. Statements come from bench_raw_prepare, and the result goes back by value as a row
// count and a checksum, so nothing is kept between calls. A result code that fails a check goes to
// bench_fail, which does not return, so the code after a check may rely on success.
const char *const BenchRaw::name = "raw";

// Accepts SQLITE_OK alone, so the results of sqlite3_step, where success is SQLITE_ROW or
// SQLITE_DONE, are compared by the callers themselves.
static inline void
bench_raw_check (sqlite3 *db, int rc, const gchar *what)
{
  if (G_UNLIKELY (rc != SQLITE_OK))
    bench_fail ("raw: %s: %d %s", what, rc, sqlite3_errmsg (db));
}

sqlite3 *
BenchRaw::open (const gchar *path)
{
  sqlite3 *db = NULL;
  int rc = sqlite3_open_v2 (path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, NULL);

  bench_raw_check (db, rc, "open");
  sqlite3_extended_result_codes (db, 1);
  return db;
}

void
BenchRaw::exec (sqlite3 *db, const gchar *sql)
{
  char *message = NULL;
  int rc = sqlite3_exec (db, sql, NULL, NULL, &message);

  if (rc != SQLITE_OK)
    bench_fail ("raw: %s: %d %s", sql, rc, message);
  sqlite3_free (message);
}

void
BenchRaw::close (sqlite3 *db)
{
  sqlite3_close (db);
}

static sqlite3_stmt *
bench_raw_prepare (sqlite3 *db, const gchar *sql)
{
  sqlite3_stmt *stmt = NULL;

  bench_raw_check (db, sqlite3_prepare_v2 (db, sql, -1, &stmt, NULL), sql);
  return stmt;
}

static inline GBytes *
bench_raw_column_bytes (sqlite3_stmt *stmt, int index)
{
  // The pointer belongs to the statement and dies at the next step, reset or finalize, hence the
  // copy below.
  const void *data = sqlite3_column_blob (stmt, index);
  int n = sqlite3_column_bytes (stmt, index);

  if (data == NULL || n < 1)
    {
      // A NULL column and a zero-length blob both end here as an empty GBytes, so scan can use the
      // result without a NULL test.
      gpointer empty = g_malloc0_n (0, 1);
      GBytes *bytes = g_bytes_new (empty, 0);

      g_free (empty);
      return bytes;
    }

  gpointer copy = g_malloc0_n (n, 1);
  memcpy (copy, data, n);
  return g_bytes_new_take (copy, n);
}

BenchOutcome
BenchRaw::insert (sqlite3 *db, const BenchRows &rows)
{
  BenchOutcome outcome = { 0, 0 };

  // One transaction spans all the rows; without it every insert would commit on its own and the
  // commits would dominate the time.
  exec (db, "BEGIN");
  sqlite3_stmt *stmt = bench_raw_prepare (db, bench_insert_sql);
  for (gint64 k = 0; k < rows.count; k++)
    {
      bench_raw_check (db, sqlite3_bind_int64 (stmt, 1, rows.ints[k]), "bind int64");
      bench_raw_check (db, sqlite3_bind_double (stmt, 2, rows.reals[k]), "bind double");
      // SQLite owns the copy from here and frees it even when the bind fails, so there is no
      // g_free on this side.
      bench_raw_check (db, sqlite3_bind_text (stmt, 3, g_strdup (rows.texts[k]), -1, g_free), "bind text");
      gpointer blob = g_malloc (rows.blob_size);
      memcpy (blob, rows.blobs[k], rows.blob_size);
      bench_raw_check (db, sqlite3_bind_blob (stmt, 4, blob, (int) rows.blob_size, g_free), "bind blob");
      int rc = sqlite3_step (stmt);
      if (rc != SQLITE_DONE)
        bench_fail ("raw: insert step gave %d: %s", rc, sqlite3_errmsg (db));
      // A finished statement has to be reset before it can be bound and run again.
      sqlite3_reset (stmt);
      outcome.rows++;
    }
  sqlite3_finalize (stmt);
  exec (db, "COMMIT");
  return outcome;
}

BenchOutcome
BenchRaw::scan (sqlite3 *db)
{
  BenchOutcome outcome = { 0, 0 };
  sqlite3_stmt *stmt = bench_raw_prepare (db, bench_scan_sql);
  int rc;

  while ((rc = sqlite3_step (stmt)) == SQLITE_ROW)
    {
      gint64 id = sqlite3_column_int64 (stmt, 0);
      gint64 i = sqlite3_column_int64 (stmt, 1);
      gdouble r = sqlite3_column_double (stmt, 2);
      gchar *s = g_strdup ((const gchar *) sqlite3_column_text (stmt, 3));
      GBytes *b = bench_raw_column_bytes (stmt, 4);

      gsize b_length;
      const guint8 *b_data = (const guint8 *) g_bytes_get_data (b, &b_length);
      outcome.checksum += bench_row_sum (id, i, r, s, b_data, b_length);
      outcome.rows++;
      g_bytes_unref (b);
      g_free (s);
    }
  // The loop also ends on an error, and only SQLITE_DONE means that every row was read.
  if (rc != SQLITE_DONE)
    bench_fail ("raw: scan step gave %d: %s", rc, sqlite3_errmsg (db));
  sqlite3_finalize (stmt);
  return outcome;
}

BenchOutcome
BenchRaw::lookup (sqlite3 *db, const gint64 *ids, gint64 count)
{
  BenchOutcome outcome = { 0, 0 };
  sqlite3_stmt *stmt = bench_raw_prepare (db, bench_lookup_sql);

  for (gint64 k = 0; k < count; k++)
    {
      bench_raw_check (db, sqlite3_bind_int64 (stmt, 1, ids[k]), "bind id");
      // An id without a row gives SQLITE_DONE, which ends the program just as an error does.
      if (sqlite3_step (stmt) != SQLITE_ROW)
        bench_fail ("raw: no row for id %" G_GINT64_FORMAT, ids[k]);
      gchar *s = g_strdup ((const gchar *) sqlite3_column_text (stmt, 0));
      outcome.checksum += bench_text_sum (s);
      outcome.rows++;
      g_free (s);
      sqlite3_reset (stmt);
    }
  sqlite3_finalize (stmt);
  return outcome;
}

BenchOutcome
BenchRaw::lifecycle (const gchar *path, gint64 iterations)
{
  BenchOutcome outcome = { 0, 0 };

  for (gint64 n = 0; n < iterations; n++)
    {
      sqlite3 *db = open (path);
      exec (db, bench_schema_sql);
      for (gsize k = 0; k < 100; k++)
        {
          sqlite3_stmt *stmt = bench_raw_prepare (db, bench_lifecycle_sql[k % bench_lifecycle_sql_count]);
          // The statement is compiled but not stepped; 5 columns and 1 parameter add 5 * 16 + 1 =
          // 81.
          outcome.checksum +=
            (guint64) sqlite3_column_count (stmt) * 16 + (guint64) sqlite3_bind_parameter_count (stmt);
          outcome.rows++;
          sqlite3_finalize (stmt);
        }
      close (db);
    }
  return outcome;
}
