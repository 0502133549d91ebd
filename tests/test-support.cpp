/*
 * Replaces GLib's default log handler for the length of a test and collects what arrives; a test
 * takes out the message it expects, and what is left at the end fails it. Database calls are
 * wrapped so that an error becomes a test failure carrying its text. Other helpers tie a weak
 * reference, a timer or a directory to a C++ scope, or run a main context until a condition holds.
 * A derived fixture calls LibraryTest's SetUp first and its TearDown last, so that messages from
 * its own setup and cleanup are caught too.
 */
#include "test-support.h"

#include <glib/gstdio.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

void
LibraryTest::SetUp ()
{
  /* Criticals must reach the handler, not abort the binary. */
  g_log_set_always_fatal (GLogLevelFlags (G_LOG_FATAL_MASK));
  // The handler gets this as its data, so it must be taken off again before the fixture dies,
  // which TearDown does.
  previous_handler_ = g_log_set_default_handler (Record, this);
}

void
LibraryTest::TearDown ()
{
  /* GLib hands back the previous handler but not its data; the one it
   * replaced here is GLib's own, which takes none. */
  g_log_set_default_handler (previous_handler_, nullptr);
  // The two Expect functions empty the list when they accept a message, so what remains was not
  // expected. ADD_FAILURE does not return, so every leftover is reported.
  for (const LogRecord &log : logs_)
    ADD_FAILURE () << "unexpected log message: " << log.message;
}

void
LibraryTest::Record (const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
  auto *self = static_cast<LibraryTest *> (data);
  // The level can carry flag bits, such as the one for a fatal message; the mask drops them so
  // that it compares equal to a plain level constant. The text is copied, as GLib's own lasts only
  // for the call.
  self->logs_.push_back ({ GLogLevelFlags (level & G_LOG_LEVEL_MASK), domain != nullptr, message });
}

void
LibraryTest::ExpectCritical (const std::string &text)
{
  // Guards logs_[0] against an empty list. A failing ASSERT returns from this function alone, so
  // the test goes on and TearDown still reports the messages left in the list.
  ASSERT_EQ (logs_.size (), 1u) << "expected exactly the critical: " << text;
  EXPECT_EQ (logs_[0].level, G_LOG_LEVEL_CRITICAL);
  EXPECT_FALSE (logs_[0].has_domain);
  EXPECT_EQ (logs_[0].message, text);
  logs_.clear ();
}

void
LibraryTest::ExpectWarningEndingWith (const std::string &suffix)
{
  ASSERT_EQ (logs_.size (), 1u) << "expected exactly one warning";
  const std::string &message = logs_[0].message;
  EXPECT_EQ (logs_[0].level, G_LOG_LEVEL_WARNING);
  EXPECT_FALSE (logs_[0].has_domain);
  // The size test comes first because the subtraction is unsigned and would wrap for a suffix
  // longer than the message. A message of 10 characters and a suffix of 4 are compared from
  // position 6; equal lengths fail, as some text must precede the suffix.
  EXPECT_TRUE (message.size () > suffix.size ()
               && message.compare (message.size () - suffix.size (), suffix.size (), suffix) == 0)
    << message;
  logs_.clear ();
}

MorvekSqliteDatabase *
LibraryTest::Open (const std::string &path, MorvekSqliteOpenMode mode)
{
  GError *error = nullptr;
  MorvekSqliteDatabase *db = morvek_sqlite_database_open (path.c_str (), mode, FALSE, &error);
  // EXPECT does not return, so after a failed open the caller gets nullptr and must cope with it,
  // as MemoryDatabaseTest::TearDown does.
  EXPECT_NE (db, nullptr) << path << ": " << Describe (error);
  g_clear_error (&error);
  return db;
}

MorvekSqliteDatabase *
LibraryTest::OpenMemory ()
{
  return Open (":memory:");
}

MorvekSqliteStatement *
LibraryTest::Prepare (MorvekSqliteDatabase *db, const char *sql)
{
  GError *error = nullptr;
  MorvekSqliteStatement *stmt = morvek_sqlite_database_prepare (db, sql, &error);
  // The SQL goes into the failure text because the location reported is this line, not the
  // caller's.
  EXPECT_NE (stmt, nullptr) << sql << ": " << Describe (error);
  g_clear_error (&error);
  return stmt;
}

void
LibraryTest::Exec (MorvekSqliteDatabase *db, const char *sql)
{
  GError *error = nullptr;
  morvek_sqlite_database_exec (db, sql, &error);
  EXPECT_EQ (error, nullptr) << sql << ": " << Describe (error);
  g_clear_error (&error);
}

const char *
Describe (const GError *error)
{
  return error != nullptr ? error->message : "no error";
}

void
ExpectStep (MorvekSqliteStatement *stmt, MorvekSqliteStepResult expected)
{
  GError *error = nullptr;

  EXPECT_EQ (morvek_sqlite_statement_step (stmt, &error), expected);
  EXPECT_EQ (error, nullptr) << Describe (error);
  g_clear_error (&error);
}

gint64
QueryInt64 (MorvekSqliteDatabase *db, const char *sql)
{
  // Parses the leading decimal digits, so "42" gives 42, while the "NULL" that stands for SQL NULL
  // gives 0.
  return g_ascii_strtoll (QueryText (db, sql).c_str (), nullptr, 10);
}

std::string
QueryText (MorvekSqliteDatabase *db, const char *sql)
{
  GError *error = nullptr;
  g_autoptr (MorvekSqliteStatement) stmt = morvek_sqlite_database_prepare (db, sql, &error);
  std::string text;

  // After a failed prepare stmt is null, and the first test keeps the step from running on it.
  if (stmt != nullptr && morvek_sqlite_statement_step (stmt, &error) == MORVEK_SQLITE_STEP_RESULT_ROW
      && error == nullptr)
    {
      g_autofree gchar *value = morvek_sqlite_statement_column_text (stmt, 0, &error);
      text = value != nullptr ? value : "NULL";
    }
  EXPECT_EQ (error, nullptr) << sql << ": " << Describe (error);
  // Empty text stands for a missing row, so sql must select a value that reads as at least one
  // character.
  EXPECT_FALSE (text.empty ()) << sql << ": no row";
  g_clear_error (&error);
  return text;
}

::testing::AssertionResult
IsSqliteError (const GError *error, gint code, const char *message)
{
  if (error == nullptr)
    return ::testing::AssertionFailure () << "no error, expected " << code << " \"" << message << "\"";
  // The domain is compared too, since error codes are numbered separately in each GError domain.
  if (error->domain != MORVEK_SQLITE_SQLITE_ERROR || error->code != code || g_strcmp0 (error->message, message) != 0)
    return ::testing::AssertionFailure ()
           << "error " << g_quark_to_string (error->domain) << " " << error->code << " \"" << error->message
           << "\", expected " << code << " \"" << message << "\"";
  return ::testing::AssertionSuccess ();
}

FinalizeWatch::FinalizeWatch (gpointer object) : object_ (object)
{
  // A weak reference does not keep the object alive, so watching does not delay its end. GLib
  // holds the address of this watch, which must therefore stay in place.
  g_object_weak_ref (G_OBJECT (object), Notify, this);
}

FinalizeWatch::~FinalizeWatch ()
{
  // Once Notify has run, the object must not be touched. While it still lives, the callback has to
  // be removed, or it would later write into a watch that is gone.
  if (object_ != nullptr)
    g_object_weak_unref (G_OBJECT (object_), Notify, this);
}

void
FinalizeWatch::Notify (gpointer data, GObject *)
{
  static_cast<FinalizeWatch *> (data)->object_ = nullptr;
}

ScopedTimeout::ScopedTimeout (guint ms, std::function<bool ()> fire)
  : fire_ (std::move (fire)), source_ (g_timeout_source_new (ms))
{
  g_source_set_callback (source_, Dispatch, this, nullptr);
  g_source_attach (source_, nullptr);
}

ScopedTimeout::~ScopedTimeout ()
{
  // Destroying the source stops Dispatch from running with a dead this. The reference kept from
  // g_timeout_source_new makes the pointer valid here even when fire_ returned false and GLib has
  // already removed the source.
  g_source_destroy (source_);
  g_source_unref (source_);
}

gboolean
ScopedTimeout::Dispatch (gpointer data)
{
  return static_cast<ScopedTimeout *> (data)->fire_ () ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

TempDir::TempDir () : path_ (g_dir_make_tmp ("morvek-sqlite-XXXXXX", nullptr))
{
  EXPECT_NE (path_, nullptr);
}

TempDir::~TempDir ()
{
  GDir *dir = g_dir_open (path_, 0, nullptr);
  // g_rmdir takes an empty directory only, so the entries go first. The loop does not descend:
  // tests should put plain files here, not filled subdirectories.
  for (const gchar *name; dir != nullptr && (name = g_dir_read_name (dir)) != nullptr;)
    g_remove (Path (name).c_str ());
  g_clear_pointer (&dir, g_dir_close);
  g_rmdir (path_);
  g_free (path_);
}

std::string
TempDir::Path (const char *name) const
{
  return std::string (path_) + G_DIR_SEPARATOR_S + name;
}

guint
ScaledTimeoutMs (guint ms)
{
  // Worked out at the first call and kept for the whole run, so the variable must be set before
  // that. Unset, zero or non-numeric text gives 1; with "4", 500 ms become 2000.
  static const guint scale = [] {
    const char *value = g_getenv ("MORVEK_TEST_TIMEOUT_SCALE");
    guint64 parsed = value != NULL ? g_ascii_strtoull (value, NULL, 10) : 0;
    return parsed > 0 ? (guint) parsed : 1u;
  }();
  return ms * scale;
}

bool
IterateUntil (const std::function<bool ()> &done, guint timeout_ms, GMainContext *context)
{
  // Callers pass the plain time. Scaling it beforehand would apply the factor twice: at 4, 100 ms
  // would become 1600.
  timeout_ms = ScaledTimeoutMs (timeout_ms);
  const gint64 grace_us = 120 * G_USEC_PER_SEC;
  /* Wakes the context now and then for what another thread does without
   * posting anything to it, such as finalising a connection. */
  GSource *tick = g_timeout_source_new (5);
  g_source_set_callback (tick, [] (gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach (tick, context);

  gint64 deadline = g_get_monotonic_time () + (gint64) timeout_ms * 1000;
  bool in_time = true;
  // The condition is tested before the clock, so one that already holds returns true without an
  // iteration.
  while (!done ())
    {
      if (g_get_monotonic_time () > deadline)
        {
          // The first pass over the deadline fails the test and sets a new one; the second aborts.
          // With 1000 ms after scaling, that is a failure after about 1 s and an abort after about
          // 121 s.
          if (!in_time)
            {
              fprintf (stderr, "a callback given up on after %u ms had not come two minutes later\n", timeout_ms);
              abort ();
            }
          ADD_FAILURE () << "gave up waiting after " << timeout_ms << " ms";
          in_time = false;
          deadline = g_get_monotonic_time () + grace_us;
        }
      // Blocks until a source is ready; tick sees to that every 5 ms or so, which bounds how late
      // done and the deadline are looked at.
      g_main_context_iteration (context, TRUE);
    }

  g_source_destroy (tick);
  g_source_unref (tick);
  // Stays false when the condition came true only during the extra wait.
  return in_time;
}

void
MemoryDatabaseTest::SetUp ()
{
  LibraryTest::SetUp ();
  db_ = OpenMemory ();
}

void
MemoryDatabaseTest::TearDown ()
{
  // Null when the open in SetUp failed. The connection is closed explicitly first, so its closing
  // does not depend on this being the last reference.
  if (db_ != nullptr)
    morvek_sqlite_database_close (db_);
  g_clear_object (&db_);
  LibraryTest::TearDown ();
}
