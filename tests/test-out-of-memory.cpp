/* Out of memory inside SQLite. main() installs an allocator that fails the
 * Nth allocation SQLite makes, before SQLite initialises; the test runs one
 * workload over and over with N = 1, 2, 3, ... until a run makes fewer
 * than N allocations. GLib's allocator is left alone: it aborts on
 * failure by design. */

#include "test-support.h"

#include <functional>

namespace {

/* Counts SQLite's allocations while armed and fails the one numbered
 * fail_at (0 fails none). Single-shot: the allocations after it succeed,
 * so a failed operation can be tried again. */
struct FailingAllocator {
  sqlite3_mem_methods real;
  bool armed;
  long count;
  long fail_at;
  bool failed;
  long live; /* blocks handed out and not yet freed, armed or not */
};

FailingAllocator allocator;

bool
FailThisAllocation ()
{
  if (!allocator.armed || ++allocator.count != allocator.fail_at)
    return false;
  allocator.failed = true;
  return true;
}

void *
FailingMalloc (int size)
{
  void *block = FailThisAllocation () ? nullptr : allocator.real.xMalloc (size);
  if (block != nullptr)
    allocator.live++;
  return block;
}

void *
FailingRealloc (void *old, int size)
{
  void *block = FailThisAllocation () ? nullptr : allocator.real.xRealloc (old, size);
  if (block != nullptr && old == nullptr)
    allocator.live++;
  return block;
}

void
CountingFree (void *block)
{
  if (block != nullptr)
    allocator.live--;
  allocator.real.xFree (block);
}

void
Arm (long fail_at)
{
  allocator.count = 0;
  allocator.fail_at = fail_at;
  allocator.failed = false;
  allocator.armed = true;
}

void
Disarm ()
{
  allocator.armed = false;
}

/* What each column reader gives when an allocation inside it fails. The
 * text and blob readers report SQLite's out of memory; the others have no
 * failure of their own to report and give SQLite's null answer, through the
 * library's conversions. */
enum Reader {
  NAME,
  DECLTYPE,
  TYPE,
  INT64,
  DOUBLE,
  TEXT,
  BLOB,
  N_READERS
};
const bool reports_failure[N_READERS] = { false, false, false, false, false, true, true };
const char *const null_answers[N_READERS] = { "(null)", "(null)", "4", "0", "0", "(null)", "(null)" };

std::string
Printable (gchar *text)
{
  std::string printable = text != nullptr ? text : "(null)";
  g_free (text);
  return printable;
}

std::string
Hex (GBytes *bytes)
{
  if (bytes == nullptr)
    return "(null)";
  gsize size = 0;
  auto *data = static_cast<const guint8 *> (g_bytes_get_data (bytes, &size));
  std::string hex;
  for (gsize i = 0; i < size; i++)
    {
      char digits[3];
      g_snprintf (digits, sizeof digits, "%02x", data[i]);
      hex += digits;
    }
  g_bytes_unref (bytes);
  return hex;
}

std::string
ReadColumn (MorvekSqliteStatement *stmt, int column, Reader reader, GError **error)
{
  switch (reader)
    {
    case NAME:
      return Printable (morvek_sqlite_statement_column_name (stmt, column, error));
    case DECLTYPE:
      return Printable (morvek_sqlite_statement_column_decltype (stmt, column, error));
    case TYPE:
      return std::to_string (morvek_sqlite_statement_column_type (stmt, column, error));
    case INT64:
      return std::to_string (morvek_sqlite_statement_column_int64 (stmt, column, error));
    case DOUBLE:
      return Printable (g_strdup_printf ("%g", morvek_sqlite_statement_column_double (stmt, column, error)));
    case TEXT:
      return Printable (morvek_sqlite_statement_column_text (stmt, column, error));
    case BLOB:
      return Hex (morvek_sqlite_statement_column_blob (stmt, column, error));
    case N_READERS:
      break;
    }
  return {};
}

} // namespace

class OutOfMemoryTest : public LibraryTest {
protected:
  using Phase = std::function<bool (std::vector<std::string> &)>;

  /* Takes the error of a failed call, which must be SQLite's out of
   * memory caused by the injected failure. Returns whether there was one. */
  bool Failed (GError **error)
  {
    if (*error == nullptr)
      return false;
    EXPECT_EQ ((*error)->domain, MORVEK_SQLITE_SQLITE_ERROR);
    EXPECT_EQ ((*error)->code & 0xff, SQLITE_NOMEM) << (*error)->code << " " << (*error)->message;
    EXPECT_NE ((*error)->message[0], '\0');
    EXPECT_TRUE (allocator.failed) << "an error without a failed allocation: " << (*error)->message;
    g_clear_error (error);
    errors_++;
    return true;
  }

  /* Runs @phase, and once more when it reports an error: the failure has
   * passed by then, so the objects must work again. */
  void RunPhase (const char *name, const Phase &phase, std::vector<std::string> &transcript)
  {
    std::vector<std::string> entries;
    if (!phase (entries))
      {
        entries.clear ();
        if (!phase (entries))
          ADD_FAILURE () << name << " failed again after the failure had passed";
      }
    transcript.insert (transcript.end (), entries.begin (), entries.end ());
  }

  /* Open, exec a schema, insert a row through bound parameters, read it
   * back with every reader, close. Returns what the calls answered. */
  std::vector<std::string> RunWorkload ()
  {
    std::vector<std::string> transcript;
    MorvekSqliteDatabase *db = nullptr;
    GError *error = nullptr;

    RunPhase (
      "open",
      [&] (std::vector<std::string> &) {
        db = morvek_sqlite_database_open (":memory:", MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);
        return !Failed (&error) && db != nullptr;
      },
      transcript);
    if (db == nullptr)
      return transcript;

    RunPhase (
      "schema",
      [&] (std::vector<std::string> &) {
        morvek_sqlite_database_exec (db,
                                     "CREATE TABLE IF NOT EXISTS t (i INTEGER, r REAL, s TEXT, b BLOB, n);"
                                     "CREATE INDEX IF NOT EXISTS t_s ON t (s)",
                                     &error);
        return !Failed (&error);
      },
      transcript);

    RunPhase (
      "insert",
      [&] (std::vector<std::string> &entries) {
        g_autoptr (MorvekSqliteStatement) insert =
          morvek_sqlite_database_prepare (db, "INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)", &error);
        if (Failed (&error))
          return false;
        const guint8 blob[] = { 0x00, 0x01, 0xfe, 0xff };
        g_autoptr (GBytes) bytes = g_bytes_new_static (blob, sizeof blob);
        const std::function<void ()> binds[] = {
          [&] { morvek_sqlite_statement_bind_int64 (insert, 1, 42, &error); },
          [&] { morvek_sqlite_statement_bind_double (insert, 2, 2.5, &error); },
          [&] { morvek_sqlite_statement_bind_text (insert, 3, "h\xc3\xa9llo", &error); },
          [&] { morvek_sqlite_statement_bind_blob (insert, 4, bytes, &error); },
          [&] { morvek_sqlite_statement_bind_null (insert, 5, &error); },
        };
        for (const auto &bind : binds)
          {
            bind ();
            if (Failed (&error))
              return false;
          }
        entries.push_back ("insert " + std::to_string (morvek_sqlite_statement_step (insert, &error)));
        return !Failed (&error);
      },
      transcript);

    RunPhase (
      "select",
      [&] (std::vector<std::string> &entries) {
        g_autoptr (MorvekSqliteStatement) select =
          morvek_sqlite_database_prepare (db, "SELECT i, r, s, b, n, i || s AS joined FROM t", &error);
        if (Failed (&error))
          return false;
        entries.push_back ("step " + std::to_string (morvek_sqlite_statement_step (select, &error)));
        if (Failed (&error))
          return false;
        for (int column = 0; column < 6; column++)
          for (int reader = 0; reader < N_READERS; reader++)
            {
              const bool failed_before = allocator.failed;
              std::string value = ReadColumn (select, column, Reader (reader), &error);
              const bool failed_here = !failed_before && allocator.failed;
              SCOPED_TRACE ("column " + std::to_string (column) + " reader " + std::to_string (reader));
              if (failed_here)
                {
                  EXPECT_EQ (value, null_answers[reader]);
                  EXPECT_EQ (error != nullptr, reports_failure[reader]) << Describe (error);
                  reader_failures_++;
                }
              else
                {
                  EXPECT_EQ (error, nullptr) << Describe (error);
                }
              if (Failed (&error))
                return false;
              entries.push_back (std::to_string (column) + "." + std::to_string (reader) + " " + value);
            }
        entries.push_back ("step " + std::to_string (morvek_sqlite_statement_step (select, &error)));
        if (Failed (&error))
          return false;
        morvek_sqlite_statement_close (select);
        return true;
      },
      transcript);

    morvek_sqlite_database_close (db);
    g_object_unref (db);
    return transcript;
  }

  int errors_ = 0;
  int reader_failures_ = 0;
};

TEST_F (OutOfMemoryTest, EveryFailedAllocationIsReportedAsOutOfMemory)
{
  Arm (0);
  const std::vector<std::string> expected = RunWorkload ();
  Disarm ();
  const long allocations = allocator.count;
  const long in_use = allocator.live;
  ASSERT_EQ (errors_, 0);
  ASSERT_GT (allocations, 0);

  long fail_at = 1;
  for (;; fail_at++)
    {
      SCOPED_TRACE ("allocation " + std::to_string (fail_at));
      Arm (fail_at);
      const std::vector<std::string> transcript = RunWorkload ();
      Disarm ();
      if (!allocator.failed)
        break;

      EXPECT_EQ (transcript, expected);
      EXPECT_EQ (allocator.live, in_use) << "SQLite blocks left unfreed";
      if (HasFailure ())
        break;
    }

  EXPECT_EQ (fail_at - 1, allocations) << "the runs stopped before the last allocation point";
  std::cout << "[          ] " << (fail_at - 1) << " allocation points failed in turn: " << errors_
            << " errors reported as out of memory, " << reader_failures_ << " column readers met a failed allocation"
            << std::endl;
}

int
main (int argc, char **argv)
{
  /* Lookaside would serve most small allocations from a per-connection
   * pool, out of the failing allocator's reach. */
  if (sqlite3_config (SQLITE_CONFIG_GETMALLOC, &allocator.real) != SQLITE_OK)
    g_error ("SQLite is already initialised");
  sqlite3_mem_methods failing = allocator.real;
  failing.xMalloc = FailingMalloc;
  failing.xRealloc = FailingRealloc;
  failing.xFree = CountingFree;
  if (sqlite3_config (SQLITE_CONFIG_MALLOC, &failing) != SQLITE_OK
      || sqlite3_config (SQLITE_CONFIG_LOOKASIDE, 0, 0) != SQLITE_OK || sqlite3_initialize () != SQLITE_OK)
    g_error ("cannot install the failing allocator");

  ::testing::InitGoogleTest (&argc, argv);
  return RUN_ALL_TESTS ();
}
