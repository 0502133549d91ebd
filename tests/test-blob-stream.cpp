/* Blob streams: reads, writes and seeks in pieces, a row changed under an
 * open stream, the two closes, and the asynchronous calls. */

#include "test-support.h"

#include <glib/gstdio.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

namespace {

// 100003 is no multiple of the smaller chunk sizes used below, so reading the blob in those pieces
// ends with a short one: 100003 = 7 * 14286 + 1.
constexpr gsize kPatternSize = 100003;

// The quotient term shifts the sequence by one every 251 bytes, so it does not simply repeat every
// 256, and bytes read from the wrong offset tend to show. Offset 0 gives 0, while offset 256 gives
// 7936 + 1, which is 1 modulo 256.
guint8
PatternByte (gsize at)
{
  return (guint8) (at * 31 + at / 251);
}

// The caller owns the returned reference. Each byte depends on its offset alone, so a shorter
// pattern is a prefix of a longer one.
GBytes *
PatternBytes (gsize size)
{
  guint8 *data = static_cast<guint8 *> (g_malloc (size));
  for (gsize k = 0; k < size; k++)
    data[k] = PatternByte (k);
  // The GBytes takes over the g_malloc'ed buffer without a copy and frees it with its last
  // reference, so data must not be freed here.
  return g_bytes_new_take (data, size);
}

/* Runs the default context until *@done, failing after ten seconds (once
 * a late callback has come, as it writes into the caller's memory). */
void
RunUntil (const bool *done)
{
  // The flag is a plain bool, so the callback that sets it has to run on this thread, from the
  // loop being iterated. A failed assertion returns from this helper, not from the test that
  // called it.
  ASSERT_TRUE (IterateUntil ([done] { return *done; }, 10000)) << "the callback never came";
}

/* The peak resident memory of the process so far, in KiB. */
long
PeakResidentKiB ()
{
  // ru_maxrss is a high-water mark and never falls. The difference between two calls therefore
  // counts memory that was needed briefly and has been freed since.
  struct rusage usage;
  getrusage (RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

} // namespace

// Gives each test its own in-memory database with a table b, whose row 1 holds the pattern blob.
// The helpers work on db_, so tests that need a database file open a second connection and call
// the library directly.
class BlobStreamTest : public LibraryTest {
protected:
  void SetUp () override
  {
    /* GIO reports at debug level which file system it loads, once. */
    g_vfs_get_default ();
    // The base set-up comes after the GIO call above, so that the one-time message is already out
    // when it runs.
    LibraryTest::SetUp ();
    db_ = OpenMemory ();
    // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which must
    // therefore cope with a null db_.
    ASSERT_NE (db_, nullptr);
    Exec (db_, "CREATE TABLE b (id INTEGER PRIMARY KEY, data BLOB, note TEXT)");
    g_autoptr (GBytes) pattern = PatternBytes (kPatternSize);
    InsertBlob (1, pattern);
  }

  void TearDown () override
  {
    // g_clear_object does nothing on a null pointer, so a test may drop db_ itself. Streams and
    // statements held in a test's local variables have already been released, as the body ends
    // before TearDown.
    g_clear_object (&db_);
    LibraryTest::TearDown ();
  }

  // Stores the blob through a bound parameter. The caller keeps its own reference to bytes and may
  // insert the same ones again.
  void InsertBlob (gint64 id, GBytes *bytes)
  {
    g_autoptr (MorvekSqliteStatement) insert = Prepare (db_, "INSERT INTO b (id, data) VALUES (?1, ?2)");
    GError *error = nullptr;
    morvek_sqlite_statement_bind_int64 (insert, 1, id, &error);
    morvek_sqlite_statement_bind_blob (insert, 2, bytes, &error);
    ASSERT_EQ (error, nullptr) << Describe (error);
    ExpectStep (insert, MORVEK_SQLITE_STEP_RESULT_DONE);
  }

  // Reads the blob back through plain SQL, independently of the streams, to check what they
  // stored. The caller owns the result, which outlives the statement finalised here.
  GBytes *SelectBlob (gint64 id)
  {
    g_autofree gchar *sql = g_strdup_printf ("SELECT data FROM b WHERE id = %" G_GINT64_FORMAT, id);
    g_autoptr (MorvekSqliteStatement) select = Prepare (db_, sql);
    ExpectStep (select, MORVEK_SQLITE_STEP_RESULT_ROW);
    return morvek_sqlite_statement_column_blob (select, 0, nullptr);
  }

  // Passes NULL for the schema, which means main, while OpenOutput names it, so both forms are
  // exercised. ASSERT_NE needs a void function; hence the EXPECT_NE here and the null check
  // repeated by the callers, who own the stream.
  GInputStream *OpenInput (gint64 id = 1)
  {
    GError *error = nullptr;
    GInputStream *in = morvek_sqlite_database_open_blob_input_stream (db_, NULL, "b", "data", id, &error);
    EXPECT_NE (in, nullptr) << Describe (error);
    g_clear_error (&error);
    return in;
  }

  GOutputStream *OpenOutput (gint64 id = 1)
  {
    GError *error = nullptr;
    GOutputStream *out = morvek_sqlite_database_open_blob_output_stream (db_, "main", "b", "data", id, &error);
    EXPECT_NE (out, nullptr) << Describe (error);
    g_clear_error (&error);
    return out;
  }

  MorvekSqliteDatabase *db_ = nullptr;
};

TEST_F (BlobStreamTest, ReadsInAnyChunkSize)
{
  // The sizes run from single bytes to a buffer larger than the blob, and each gets a fresh stream
  // that starts at offset 0.
  for (gsize chunk : { (gsize) 1, (gsize) 7, (gsize) 4096, (gsize) 65536, kPatternSize + 10 })
    {
      g_autoptr (GInputStream) in = OpenInput ();
      ASSERT_NE (in, nullptr);
      EXPECT_EQ (morvek_sqlite_blob_input_stream_get_size (MORVEK_SQLITE_BLOB_INPUT_STREAM (in)), (gint64) kPatternSize);

      g_autofree guint8 *buffer = static_cast<guint8 *> (g_malloc (chunk));
      gsize total = 0;
      bool same = true;
      GError *error = nullptr;
      // total grows after the inner loop has run, so total + k is the absolute offset of
      // buffer[k]. The loop ends on 0 at the end of the blob or on -1 with error set, and the
      // checks below tell the two apart.
      for (gssize n; (n = g_input_stream_read (in, buffer, chunk, NULL, &error)) > 0; total += n)
        for (gssize k = 0; k < n; k++)
          same = same && buffer[k] == PatternByte (total + k);
      EXPECT_EQ (error, nullptr) << Describe (error);
      EXPECT_EQ (total, kPatternSize) << "chunk " << chunk;
      EXPECT_TRUE (same) << "chunk " << chunk;
      // Reading at the end again must give 0 once more, not an error.
      EXPECT_EQ (g_input_stream_read (in, buffer, chunk, NULL, &error), 0) << "a second end";
      EXPECT_TRUE (g_input_stream_close (in, NULL, &error));
    }
}

TEST_F (BlobStreamTest, SeeksWithinTheBlobOnly)
{
  struct Case {
    goffset offset;
    GSeekType type;
    goffset expected; /* -1: refused, the position stays */
  };
  const goffset size = kPatternSize;
  // The cases share one stream and depend on their order: 10, then 5 further is 15, then 15 back
  // is 0. The four refusals start from the end position and must leave it there. An offset equal
  // to the size is valid, one beyond it is not.
  const Case cases[] = {
    { 10, G_SEEK_SET, 10 },       { 5, G_SEEK_CUR, 15 },  { -15, G_SEEK_CUR, 0 },   { -1, G_SEEK_END, size - 1 },
    { 0, G_SEEK_END, size },      { -1, G_SEEK_SET, -1 }, { size + 1, G_SEEK_SET, -1 }, { 1, G_SEEK_END, -1 },
    { -size - 1, G_SEEK_END, -1 }, { size, G_SEEK_SET, size },
  };

  g_autoptr (GInputStream) in = OpenInput ();
  ASSERT_NE (in, nullptr);
  GSeekable *seekable = G_SEEKABLE (in);
  EXPECT_TRUE (g_seekable_can_seek (seekable));
  EXPECT_FALSE (g_seekable_can_truncate (seekable));

  for (const Case &c : cases)
    {
      GError *error = nullptr;
      // The position is taken before each seek, because a refused seek is checked against it.
      goffset before = g_seekable_tell (seekable);
      gboolean sought = g_seekable_seek (seekable, c.offset, c.type, NULL, &error);
      EXPECT_EQ (sought, c.expected >= 0) << c.offset << " from " << c.type;
      EXPECT_EQ (g_seekable_tell (seekable), c.expected >= 0 ? c.expected : before);
      if (c.expected < 0)
        {
          EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT)) << Describe (error);
        }
      g_clear_error (&error);
    }

  /* What is read after a seek is what lies there. */
  guint8 byte = 0;
  // The read moves the position from 4242 to 4243 and the skip of 1000 takes it to 5243, leaving
  // 94760 bytes for the oversized skip below.
  ASSERT_TRUE (g_seekable_seek (seekable, 4242, G_SEEK_SET, NULL, NULL));
  EXPECT_EQ (g_input_stream_read (in, &byte, 1, NULL, NULL), 1);
  EXPECT_EQ (byte, PatternByte (4242));
  EXPECT_EQ (g_input_stream_skip (in, 1000, NULL, NULL), 1000);
  EXPECT_EQ (g_seekable_tell (seekable), 5243);
  EXPECT_EQ (g_input_stream_skip (in, kPatternSize, NULL, NULL), (gssize) kPatternSize - 5243) << "a skip stops at the end";

  GError *error = nullptr;
  // SQLite's incremental blob I/O cannot change the size of a blob, so truncation is refused as
  // not supported.
  EXPECT_FALSE (g_seekable_truncate (seekable, 1, NULL, &error));
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) << Describe (error);
  g_clear_error (&error);
}

TEST_F (BlobStreamTest, SplicesAFileIntoAZeroblob)
{
  TempDir dir;
  const std::string path = dir.Path ("photo.bin");
  g_autoptr (GBytes) content = PatternBytes (300001);
  ASSERT_TRUE (g_file_set_contents (path.c_str (), (const gchar *) g_bytes_get_data (content, NULL),
                                    g_bytes_get_size (content), NULL));
  // The row must have its full size before the stream opens, since writing through it cannot make
  // the blob grow. The length equals that of the file, so the splice fills it exactly.
  Exec (db_, "INSERT INTO b (id, data) VALUES (2, zeroblob (300001))");

  g_autoptr (GFile) file = g_file_new_for_path (path.c_str ());
  GError *error = nullptr;
  g_autoptr (GFileInputStream) source = g_file_read (file, NULL, &error);
  ASSERT_NE (source, nullptr) << Describe (error);
  g_autoptr (GOutputStream) out = OpenOutput (2);
  ASSERT_NE (out, nullptr);

  // Splicing closes both streams when it is done, so the blob handle is already released when
  // SelectBlob reads the row.
  gssize spliced = g_output_stream_splice (
    out, G_INPUT_STREAM (source),
    (GOutputStreamSpliceFlags) (G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET), NULL,
    &error);
  EXPECT_EQ (spliced, 300001) << Describe (error);
  EXPECT_TRUE (g_output_stream_is_closed (out));

  g_autoptr (GBytes) stored = SelectBlob (2);
  EXPECT_TRUE (g_bytes_equal (stored, content));
}

TEST_F (BlobStreamTest, AWritePastTheEndStopsThereWithNoSpace)
{
  Exec (db_, "INSERT INTO b (id, data) VALUES (2, zeroblob (10))");
  g_autoptr (GOutputStream) out = OpenOutput (2);
  ASSERT_NE (out, nullptr);
  EXPECT_EQ (morvek_sqlite_blob_output_stream_get_size (MORVEK_SQLITE_BLOB_OUTPUT_STREAM (out)), 10);
  // From offset 6 of 10, four bytes are left for the eight written below: "abcd" fits and "efgh"
  // does not.
  ASSERT_TRUE (g_seekable_seek (G_SEEKABLE (out), 6, G_SEEK_SET, NULL, NULL));

  GError *error = nullptr;
  gsize written = 0;
  // write_all repeats the write until all is taken or one fails, and reports through written what
  // went in before the error.
  EXPECT_FALSE (g_output_stream_write_all (out, "abcdefgh", 8, &written, NULL, &error));
  EXPECT_EQ (written, 4u) << "what fits is written";
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_NO_SPACE)) << Describe (error);
  EXPECT_STREQ (Describe (error), "no space left in the blob of 10 bytes");
  g_clear_error (&error);
  // The position is now at the end, so not even one byte fits, and the write fails instead of
  // returning 0.
  EXPECT_EQ (g_output_stream_write (out, "x", 1, NULL, &error), -1);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_NO_SPACE)) << Describe (error);
  g_clear_error (&error);
  // The failed writes do not spoil the close, and the bytes that did fit stay in the blob.
  EXPECT_TRUE (g_output_stream_close (out, NULL, &error)) << Describe (error);

  g_autoptr (GBytes) stored = SelectBlob (2);
  // The explicit length is needed because the data starts with zero bytes, where a C string would
  // end.
  g_autoptr (GBytes) expected = g_bytes_new ("\0\0\0\0\0\0abcd", 10);
  EXPECT_TRUE (g_bytes_equal (stored, expected));
}

/* SQLite expires an open blob when its row changes, even in another
 * column: every later call reports SQLITE_ABORT, a read at the end too. */
TEST_F (BlobStreamTest, ARowChangedUnderneathAbortsTheNextCall)
{
  // One change for each way to disturb the row: another column, the blob itself, and removal of
  // the row.
  const char *const changes[] = {
    "UPDATE b SET note = 'changed' WHERE id = 1",
    "UPDATE b SET data = x'00' WHERE id = 1",
    "DELETE FROM b WHERE id = 1",
  };
  g_autoptr (GBytes) pattern = PatternBytes (kPatternSize);

  for (const char *change : changes)
    {
      // The previous round left row 1 changed, so it is replaced before new streams open. The
      // DELETE matters for the insert, as id is the primary key.
      Exec (db_, "DELETE FROM b WHERE id = 1");
      InsertBlob (1, pattern);
      g_autoptr (GInputStream) in = OpenInput ();
      g_autoptr (GOutputStream) out = OpenOutput ();
      ASSERT_NE (in, nullptr);
      ASSERT_NE (out, nullptr);
      guint8 buffer[16];
      GError *error = nullptr;
      ASSERT_EQ (g_input_stream_read (in, buffer, sizeof buffer, NULL, &error), 16);
      // At the end a read would normally return 0, so the -1 below shows that the expired blob is
      // noticed even with nothing left to read.
      ASSERT_TRUE (g_seekable_seek (G_SEEKABLE (in), 0, G_SEEK_END, NULL, NULL));

      Exec (db_, change);
      EXPECT_EQ (g_input_stream_read (in, buffer, sizeof buffer, NULL, &error), -1) << change;
      EXPECT_TRUE (IsSqliteError (error, SQLITE_ABORT, "query aborted")) << change;
      g_clear_error (&error);
      // This stream still stands at offset 0, so the failure comes from the expired blob and not
      // from a lack of space.
      EXPECT_EQ (g_output_stream_write (out, buffer, sizeof buffer, NULL, &error), -1) << change;
      EXPECT_TRUE (IsSqliteError (error, SQLITE_ABORT, "query aborted")) << change;
      g_clear_error (&error);
      EXPECT_EQ (g_input_stream_skip (in, 1, NULL, &error), -1) << change;
      EXPECT_TRUE (IsSqliteError (error, SQLITE_ABORT, "query aborted")) << change;
      g_clear_error (&error);
    }
}

TEST_F (BlobStreamTest, OpenFailuresAreSqliteErrors)
{
  struct Case {
    const char *schema;
    const char *table;
    const char *column;
    gint64 rowid;
    const char *message;
  };
  // A BLOB column converts nothing, so 5 stays an integer. SQLite opens only blob and text values
  // this way, hence the two type errors expected for rows 2 and 3.
  Exec (db_, "INSERT INTO b (id, data) VALUES (2, 5), (3, NULL)");
  // The first message names main although the schema passed is NULL, which shows the default at
  // work.
  const Case cases[] = {
    { NULL, "nope", "data", 1, "no such table: main.nope" },
    { "nodb", "b", "data", 1, "no such table: nodb.b" },
    { NULL, "b", "nope", 1, "no such column: \"nope\"" },
    { NULL, "b", "data", 9, "no such rowid: 9" },
    { NULL, "b", "data", 2, "cannot open value of type integer" },
    { NULL, "b", "data", 3, "cannot open value of type null" },
  };

  for (const Case &c : cases)
    for (bool output : { false, true })
      {
        GError *error = nullptr;
        // The two functions return different pointer types, so both results are cast to gpointer
        // to give the conditional expression one type.
        gpointer stream = output ? (gpointer) morvek_sqlite_database_open_blob_output_stream (
                                     db_, c.schema, c.table, c.column, c.rowid, &error)
                                 : (gpointer) morvek_sqlite_database_open_blob_input_stream (
                                     db_, c.schema, c.table, c.column, c.rowid, &error);
        EXPECT_EQ (stream, nullptr);
        EXPECT_TRUE (IsSqliteError (error, SQLITE_ERROR, c.message));
        g_clear_error (&error);
      }

  // A NULL table or column is a caller's mistake, caught by a precondition: the call returns null
  // and logs a critical message instead of setting a GError.
  EXPECT_EQ (morvek_sqlite_database_open_blob_input_stream (db_, NULL, NULL, "data", 1, NULL), nullptr);
  ExpectCritical ("morvek_sqlite_database_open_blob_input_stream: assertion 'table != NULL' failed");
  EXPECT_EQ (morvek_sqlite_database_open_blob_output_stream (db_, NULL, "b", NULL, 1, NULL), nullptr);
  ExpectCritical ("morvek_sqlite_database_open_blob_output_stream: assertion 'column != NULL' failed");
}

/* An open blob locks its table against DROP; the stream's close lets go. */
TEST_F (BlobStreamTest, ClosingTheStreamReleasesTheBlob)
{
  FinalizeWatch db_watch (db_);
  g_autoptr (GInputStream) in = OpenInput ();
  ASSERT_NE (in, nullptr);

  GError *error = nullptr;
  // Called directly because the statement is meant to fail, and its error is what is checked.
  morvek_sqlite_database_exec (db_, "DROP TABLE b", &error);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_LOCKED, "database table is locked"));
  g_clear_error (&error);

  EXPECT_TRUE (g_input_stream_close (in, NULL, &error));
  Exec (db_, "DROP TABLE b");
  guint8 byte;
  // Once closed, the stream refuses reads with GIO's own closed error, whatever has become of the
  // table.
  EXPECT_EQ (g_input_stream_read (in, &byte, 1, NULL, &error), -1);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CLOSED)) << Describe (error);
  g_clear_error (&error);

  /* The stream holds the connection until it is finalised. */
  g_clear_object (&db_);
  EXPECT_FALSE (db_watch.finalized ());
  g_clear_object (&in);
  EXPECT_TRUE (db_watch.finalized ());
}

/* The connection's close releases the blob, committing what was written,
 * and the stream fails from then on; the file's lock is gone. */
TEST_F (BlobStreamTest, ClosingTheConnectionFirstFailsTheStreamCleanly)
{
  TempDir dir;
  const std::string path = dir.Path ("blobs.db");
  // A database file, unlike the in-memory one, lets a second connection check below what was
  // committed and whether the lock is gone.
  g_autoptr (MorvekSqliteDatabase) file = Open (path);
  ASSERT_NE (file, nullptr);
  Exec (file, "CREATE TABLE b (id INTEGER PRIMARY KEY, data BLOB); INSERT INTO b VALUES (1, zeroblob (8))");
  GError *error = nullptr;
  g_autoptr (GOutputStream) out = morvek_sqlite_database_open_blob_output_stream (file, NULL, "b", "data", 1, &error);
  g_autoptr (GInputStream) in = morvek_sqlite_database_open_blob_input_stream (file, NULL, "b", "data", 1, &error);
  ASSERT_EQ (error, nullptr) << Describe (error);
  ASSERT_EQ (g_output_stream_write (out, "blob", 4, NULL, &error), 4);

  // The file variable keeps its reference to the end of the test, so what follows is the effect of
  // the close and not of finalisation.
  morvek_sqlite_database_close (file);
  guint8 buffer[4];
  EXPECT_EQ (g_output_stream_write (out, "more", 4, NULL, &error), -1);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CLOSED)) << Describe (error);
  EXPECT_STREQ (Describe (error), "the database connection is closed");
  g_clear_error (&error);
  EXPECT_EQ (g_input_stream_read (in, buffer, 4, NULL, &error), -1);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CLOSED)) << Describe (error);
  g_clear_error (&error);
  // Closing a stream still succeeds after its connection has gone, although reading and writing
  // fail.
  EXPECT_TRUE (g_output_stream_close (out, NULL, &error)) << Describe (error);
  EXPECT_TRUE (g_input_stream_close (in, NULL, &error)) << Describe (error);
  // Opening a stream on the closed connection reports an SQLite misuse error, unlike the streams
  // already open, which report a GIO one.
  EXPECT_EQ (morvek_sqlite_database_open_blob_input_stream (file, NULL, "b", "data", 1, &error), nullptr);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "database is not open"));
  g_clear_error (&error);

  g_autoptr (MorvekSqliteDatabase) other = Open (path);
  ASSERT_NE (other, nullptr);
  // BEGIN IMMEDIATE takes the write lock at once, so it would fail if the first connection still
  // held a lock for its blob write. COMMIT gives the lock back.
  Exec (other, "BEGIN IMMEDIATE; COMMIT");
  g_autoptr (MorvekSqliteStatement) select = Prepare (other, "SELECT data FROM b");
  ExpectStep (select, MORVEK_SQLITE_STEP_RESULT_ROW);
  g_autoptr (GBytes) stored = morvek_sqlite_statement_column_blob (select, 0, &error);
  // Four bytes were written before the close, and the other four keep the zeros of the zeroblob.
  // The refused "more" must not appear.
  g_autoptr (GBytes) expected = g_bytes_new ("blob\0\0\0\0", 8);
  EXPECT_TRUE (g_bytes_equal (stored, expected));
}

/* A reader on one thread while the connection closes on another: every
 * read gives the blob's bytes or the close's error, and nothing else. */
TEST_F (BlobStreamTest, ACloseOnAnotherThreadCutsReadsOffSafely)
{
  g_autoptr (GInputStream) in = OpenInput ();
  ASSERT_NE (in, nullptr);
  // Shared by both threads, hence atomic. The failure string is not: the reader alone writes it,
  // and this thread looks at it after the join.
  std::atomic<int> reads{ 0 };
  std::string failure;

  std::thread reader ([&] {
    guint8 buffer[512];
    for (;;)
      {
        GError *error = nullptr;
        // Each round rewinds and reads the first 512 bytes. The close may fall before either call,
        // so an error from the seek or from the read ends the loop, and only the closed error is
        // acceptable.
        if (!g_seekable_seek (G_SEEKABLE (in), 0, G_SEEK_SET, NULL, &error)
            || g_input_stream_read (in, buffer, sizeof buffer, NULL, &error) < 0)
          {
            if (!g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CLOSED))
              failure = Describe (error);
            g_clear_error (&error);
            return;
          }
        if (buffer[511] != PatternByte (511))
          failure = "wrong bytes";
        reads++;
      }
  });
  // A hundred good reads first make sure that the reader is well into its loop when the connection
  // closes.
  while (reads < 100)
    g_thread_yield ();
  morvek_sqlite_database_close (db_);
  // The join must come before failure is read and before the stream and the captured variables go
  // out of scope.
  reader.join ();
  EXPECT_EQ (failure, "");
}

TEST_F (BlobStreamTest, AsyncReadsAndWritesRunAlongsideOtherWork)
{
  // Row 2 is three bytes shorter than the pattern in row 1, so the copy has to stop by count and
  // not at the end of its source.
  Exec (db_, "INSERT INTO b (id, data) VALUES (2, zeroblob (100000)); CREATE TABLE log (n INTEGER)");
  g_autoptr (GInputStream) in = OpenInput ();
  g_autoptr (GOutputStream) out = OpenOutput (2);
  ASSERT_NE (in, nullptr);
  ASSERT_NE (out, nullptr);

  /* Meanwhile the connection is busy with statements on another thread,
   * which yields after each: under valgrind, which runs one thread at a
   * time, a thread that never yields lets the worker and the main loop
   * run only when its time slice ends. */
  std::atomic<bool> stop{ false };
  std::thread other ([&] {
    while (!stop)
      {
        // These statements touch the log table alone. A change to row 1 or 2 of b would expire the
        // blobs being copied.
        morvek_sqlite_database_exec (db_, "INSERT INTO log VALUES (1); DELETE FROM log", NULL);
        std::this_thread::yield ();
      }
  });

  // The state handed from callback to callback. One buffer is enough because a read starts after
  // the previous write has finished, and the reverse. It must outlive the whole chain, as the
  // calls work on the buffer in place.
  struct Copy {
    GInputStream *in;
    GOutputStream *out;
    guint8 buffer[4099];
    gsize copied;
    bool done;
    GError *error;
  } copy = { in, out, {}, 0, false, nullptr };

  // Static, so that the inner lambda can name it without a capture: a lambda that captures does
  // not convert to a plain C callback. The two start each other in turn until a read returns 0 or
  // something fails.
  static GAsyncReadyCallback on_written = [] (GObject *source, GAsyncResult *result, gpointer data) {
    auto *c = static_cast<Copy *> (data);
    gsize written = 0;
    if (!g_output_stream_write_all_finish (G_OUTPUT_STREAM (source), result, &written, &c->error))
      {
        c->done = true;
        return;
      }
    c->copied += written;
    // The count is capped at what row 2 still has to take. 100000 is 24 pieces of 4099 and a last
    // one of 1624; after that the count is 0, the read returns 0 and the chain ends.
    g_input_stream_read_async (c->in, c->buffer, MIN (sizeof c->buffer, 100000 - c->copied), G_PRIORITY_DEFAULT, NULL,
                               [] (GObject *in_source, GAsyncResult *in_result, gpointer in_data) {
                                 auto *k = static_cast<Copy *> (in_data);
                                 gssize n = g_input_stream_read_finish (G_INPUT_STREAM (in_source), in_result, &k->error);
                                 if (n <= 0)
                                   {
                                     k->done = true;
                                     return;
                                   }
                                 g_output_stream_write_all_async (k->out, k->buffer, n, G_PRIORITY_DEFAULT, NULL,
                                                                  on_written, k);
                               },
                               c);
  };
  // An empty write starts the chain: on_written runs with nothing written and issues the first
  // read.
  g_output_stream_write_all_async (out, "", 0, G_PRIORITY_DEFAULT, NULL, on_written, &copy);
  RunUntil (&copy.done);
  // The other thread uses db_ and stop, so it is ended and joined before the results are checked.
  stop = true;
  other.join ();

  EXPECT_EQ (copy.error, nullptr) << Describe (copy.error);
  g_clear_error (&copy.error);
  EXPECT_EQ (copy.copied, 100000u);
  ASSERT_TRUE (g_output_stream_close (out, NULL, NULL));
  g_autoptr (GBytes) stored = SelectBlob (2);
  g_autoptr (GBytes) pattern = PatternBytes (kPatternSize);
  // The expected bytes are the first 100000 of the pattern, taken as a slice that shares its data.
  g_autoptr (GBytes) prefix = g_bytes_new_from_bytes (pattern, 0, 100000);
  EXPECT_TRUE (g_bytes_equal (stored, prefix));
}

TEST_F (BlobStreamTest, AsyncCallsFailWithTheCloseOrTheCancel)
{
  g_autoptr (GInputStream) in = OpenInput ();
  ASSERT_NE (in, nullptr);
  struct Outcome {
    bool done;
    gssize n;
    GError *error;
  };
  // Finishes the read and keeps its result. The done flag is set last, as RunUntil returns on it
  // and the outcome is checked right after.
  GAsyncReadyCallback on_read = [] (GObject *source, GAsyncResult *result, gpointer data) {
    auto *o = static_cast<Outcome *> (data);
    o->n = g_input_stream_read_finish (G_INPUT_STREAM (source), result, &o->error);
    o->done = true;
  };
  guint8 buffer[8];

  g_autoptr (GCancellable) cancellable = g_cancellable_new ();
  // Cancelled before the read starts, so the outcome does not depend on timing. The error still
  // arrives through the callback.
  g_cancellable_cancel (cancellable);
  Outcome cancelled = { false, 0, nullptr };
  g_input_stream_read_async (in, buffer, sizeof buffer, G_PRIORITY_DEFAULT, cancellable, on_read, &cancelled);
  RunUntil (&cancelled.done);
  EXPECT_EQ (cancelled.n, -1);
  EXPECT_TRUE (g_error_matches (cancelled.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) << Describe (cancelled.error);
  g_clear_error (&cancelled.error);

  // The cancelled read has finished and the stream itself is still open, so the closed error below
  // comes from the connection's close.
  morvek_sqlite_database_close (db_);
  Outcome closed = { false, 0, nullptr };
  g_input_stream_read_async (in, buffer, sizeof buffer, G_PRIORITY_DEFAULT, NULL, on_read, &closed);
  RunUntil (&closed.done);
  EXPECT_EQ (closed.n, -1);
  EXPECT_TRUE (g_error_matches (closed.error, G_IO_ERROR, G_IO_ERROR_CLOSED)) << Describe (closed.error);
  g_clear_error (&closed.error);
}

/* 64 MiB through 64 KiB pieces, both ways, on a file: the process grows
 * by far less than the blob. */
TEST_F (BlobStreamTest, A64MiBBlobStreamsInConstantMemory)
{
  // 64 << 20 is 67108864, the length given to zeroblob below, and makes 1024 pieces of 64 KiB.
  constexpr gsize kBlob = 64 << 20;
  constexpr gsize kChunk = 64 << 10;
  TempDir dir;
  g_autoptr (MorvekSqliteDatabase) file = Open (dir.Path ("big.db"));
  ASSERT_NE (file, nullptr);
  Exec (file, "CREATE TABLE b (id INTEGER PRIMARY KEY, data BLOB); INSERT INTO b VALUES (1, zeroblob (67108864))");
  // Measured after the row has been created, so that memory used for the zeroblob counts towards
  // the baseline and not towards the streams.
  long start = PeakResidentKiB ();

  GError *error = nullptr;
  g_autofree guint8 *chunk = static_cast<guint8 *> (g_malloc (kChunk));
  g_autoptr (GOutputStream) out = morvek_sqlite_database_open_blob_output_stream (file, NULL, "b", "data", 1, &error);
  ASSERT_NE (out, nullptr) << Describe (error);
  for (gsize at = 0; at < kBlob; at += kChunk)
    {
      // Each piece is filled with its own number, which memset reduces to a byte: piece 255 holds
      // 255 and piece 256 holds 0 again.
      memset (chunk, (int) (at / kChunk), kChunk);
      ASSERT_TRUE (g_output_stream_write_all (out, chunk, kChunk, NULL, NULL, &error)) << Describe (error);
    }
  ASSERT_TRUE (g_output_stream_close (out, NULL, &error)) << Describe (error);

  g_autoptr (GInputStream) in = morvek_sqlite_database_open_blob_input_stream (file, NULL, "b", "data", 1, &error);
  ASSERT_NE (in, nullptr) << Describe (error);
  gsize total = 0;
  bool same = true;
  // total is still the offset where this piece starts, so total / kChunk is its number. Comparing
  // the first and last byte also catches a read that strays into a neighbouring piece.
  for (gssize n; (n = g_input_stream_read (in, chunk, kChunk, NULL, &error)) > 0; total += n)
    same = same && chunk[0] == (guint8) (total / kChunk) && chunk[n - 1] == (guint8) (total / kChunk);
  EXPECT_EQ (error, nullptr) << Describe (error);
  EXPECT_EQ (total, kBlob);
  EXPECT_TRUE (same);
  // The limit is 24 MiB against a blob of 64 MiB, so holding the whole blob in memory even once,
  // in either direction, would push the peak over it.
  EXPECT_LT (PeakResidentKiB () - start, 24 * 1024) << "KiB more at the peak";
}
