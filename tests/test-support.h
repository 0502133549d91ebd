/* Shared fixture of the test programs: captures GLib's log so that a test
 * can assert a critical by its exact text, and fails on any message it did
 * not expect. */

#ifndef MORVEK_SQLITE_TEST_SUPPORT_H
#define MORVEK_SQLITE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "morvek-sqlite.h"

struct LogRecord {
  GLogLevelFlags level;
  bool has_domain;
  std::string message;
};

class LibraryTest : public ::testing::Test {
protected:
  void SetUp () override;
  void TearDown () override;

  /* Takes the one message logged so far, which must be a critical in the
   * default domain reading exactly @text. */
  void ExpectCritical (const std::string &text);
  /* Takes the one message logged so far, which must be a warning in the
   * default domain ending with @suffix (GObject's property warnings start
   * with a source location). */
  void ExpectWarningEndingWith (const std::string &suffix);

  /* An open connection to @path, failing the test when open fails; the
   * test owns the reference. */
  static MorvekSqliteDatabase *Open (const std::string &path,
                                     MorvekSqliteOpenMode mode = MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE);
  static MorvekSqliteDatabase *OpenMemory ();
  /* A statement prepared on @db, failing the test when prepare fails. */
  static MorvekSqliteStatement *Prepare (MorvekSqliteDatabase *db, const char *sql);
  static void Exec (MorvekSqliteDatabase *db, const char *sql);

private:
  static void Record (const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data);

  std::vector<LogRecord> logs_;
  GLogFunc previous_handler_ = nullptr;
};

/* LibraryTest with an open in-memory connection in db_, closed and dropped
 * after the test. */
class MemoryDatabaseTest : public LibraryTest {
protected:
  void SetUp () override;
  void TearDown () override;

  MorvekSqliteDatabase *db_ = nullptr;
};

/* The error's message for a failure text, or "no error". */
const char *Describe (const GError *error);

/* A step that gives @expected and no error. */
void ExpectStep (MorvekSqliteStatement *stmt, MorvekSqliteStepResult expected);

/* The first column of the one row @sql returns, failing the test when the
 * query fails or returns no row; SQL NULL reads as "NULL". */
gint64 QueryInt64 (MorvekSqliteDatabase *db, const char *sql);
std::string QueryText (MorvekSqliteDatabase *db, const char *sql);

/* A GError of the library's domain with exactly @code and @message. */
::testing::AssertionResult IsSqliteError (const GError *error, gint code, const char *message);

/* @ms for a test's guard, times MORVEK_TEST_TIMEOUT_SCALE when set: a run
 * under valgrind on two cores takes many times as long as a plain one. */
guint ScaledTimeoutMs (guint ms);

/* Iterates @context (the global default one when NULL) until @done holds;
 * fails the test after @timeout_ms (scaled) without it and returns false. A
 * callback that has not come by then may still come, and write into memory
 * of a caller that is gone: the wait goes on for it first, and the program
 * aborts when it has not come after two minutes more. */
bool IterateUntil (const std::function<bool ()> &done, guint timeout_ms, GMainContext *context = nullptr);

/* A timer on the global default context for the scope it is declared in:
 * calls @fire every @ms until @fire returns false, and never once the scope
 * has ended, however the test left it. */
class ScopedTimeout {
public:
  ScopedTimeout (guint ms, std::function<bool ()> fire);
  ~ScopedTimeout ();
  ScopedTimeout (const ScopedTimeout &) = delete;
  ScopedTimeout &operator= (const ScopedTimeout &) = delete;

private:
  static gboolean Dispatch (gpointer data);

  std::function<bool ()> fire_;
  GSource *source_;
};

/* Sets a flag when an object is finalised. */
class FinalizeWatch {
public:
  explicit FinalizeWatch (gpointer object);
  ~FinalizeWatch ();
  bool finalized () const { return object_ == nullptr; }

private:
  static void Notify (gpointer data, GObject *where_the_object_was);
  gpointer object_;
};

/* A fresh directory, removed with its files at the end of the scope. */
class TempDir {
public:
  TempDir ();
  ~TempDir ();
  /* The path of @name inside the directory. */
  std::string Path (const char *name) const;

private:
  gchar *path_;
};

#endif
