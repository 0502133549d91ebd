/* workload.h: what the library and the raw SQLite implementations of each
 * workload share, so that both do the same work on the same data. */

#ifndef MORVEK_BENCH_WORKLOAD_H
#define MORVEK_BENCH_WORKLOAD_H

#include <morvek-sqlite.h>

#include <string.h>

#define BENCH_TEXT_LENGTH 16
#define BENCH_BLOB_SIZE 32

/* The rows W1 inserts, made before the clock starts. Row k (from 0) gets
 * the id k + 1. */
struct BenchRows {
  gint64 count;
  gint64 *ints;
  gdouble *reals;
  gchar (*texts)[BENCH_TEXT_LENGTH + 1];
  guint8 (*blobs)[BENCH_BLOB_SIZE];
  gsize blob_size; /* BENCH_BLOB_SIZE, read at run time as from a GBytes */
  GBytes **bytes;  /* the blobs again, as the library's callers hold them */
};

/* What a workload did: rows written or read (statements, for W4) and a
 * checksum of the values that went through the API. */
struct BenchOutcome {
  gint64 rows;
  guint64 checksum;
};

/* Cheap enough not to hide the cost under test, but it sees every value,
 * the length of every text and blob, and their first and last bytes. */
static inline guint64
bench_text_sum (const gchar *s)
{
  gsize length = s != NULL ? strlen (s) : 0;

  return length + (length > 0 ? (guint8) s[0] + (guint8) s[length - 1] : 0);
}

static inline guint64
bench_row_sum (gint64 id, gint64 i, gdouble r, const gchar *s, const guint8 *b, gsize b_length)
{
  guint64 sum = (guint64) id + (guint64) i + (guint64) (gint64) (r * 4) + bench_text_sum (s);

  return sum + b_length + (b_length > 0 ? b[0] + b[b_length - 1] : 0);
}

G_NORETURN void bench_fail (const gchar *format, ...) G_GNUC_PRINTF (1, 2);

extern const gchar *const bench_table_sql;
extern const gchar *const bench_insert_sql;
extern const gchar *const bench_scan_sql;
extern const gchar *const bench_lookup_sql;
extern const gchar *const bench_schema_sql;
extern const gchar *const bench_lifecycle_sql[];
extern const gsize bench_lifecycle_sql_count;

/* One implementation of the four workloads. Connections are opened and
 * configured outside the measured part. */
struct BenchLibrary {
  using Connection = MorvekSqliteDatabase;
  static const char *const name;
  static Connection *open (const gchar *path);
  static void exec (Connection *db, const gchar *sql);
  static void close (Connection *db);
  static BenchOutcome insert (Connection *db, const BenchRows &rows);
  static BenchOutcome scan (Connection *db);
  static BenchOutcome lookup (Connection *db, const gint64 *ids, gint64 count);
  static BenchOutcome lifecycle (const gchar *path, gint64 iterations);
};

struct BenchRaw {
  using Connection = sqlite3;
  static const char *const name;
  static Connection *open (const gchar *path);
  static void exec (Connection *db, const gchar *sql);
  static void close (Connection *db);
  static BenchOutcome insert (Connection *db, const BenchRows &rows);
  static BenchOutcome scan (Connection *db);
  static BenchOutcome lookup (Connection *db, const gint64 *ids, gint64 count);
  static BenchOutcome lifecycle (const gchar *path, gint64 iterations);
};

#endif /* MORVEK_BENCH_WORKLOAD_H */
