/* Online backup: copies to a file and into a connection, progress on the
 * caller's context, cancellation and failures that leave nothing behind,
 * busy destinations, and a source written to while it is copied. */

#include "test-support.h"

#include <glib/gstdio.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

/* @rows rows of @size random bytes each in a fresh table t. */
void
Fill (MorvekSqliteDatabase *db, int rows, int size)
{
  g_autofree gchar *sql = g_strdup_printf (
    "CREATE TABLE t (id INTEGER PRIMARY KEY, data BLOB);"
    "WITH RECURSIVE c (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < %d)"
    " INSERT INTO t SELECT i, randomblob (%d) FROM c",
    rows, size);
  GError *error = nullptr;
  morvek_sqlite_database_exec (db, sql, &error);
  ASSERT_EQ (error, nullptr) << Describe (error);
}

/* Every progress notification: the figures, and whether it came on the
 * thread that runs the test. */
struct Progress {
  std::vector<std::pair<int, int>> steps;
  bool on_caller_thread = true;
  GThread *caller = g_thread_self ();
  GCancellable *cancel_at_first = nullptr;
  MorvekSqliteDatabase *close_at_first = nullptr;
  /* When set, every notification writes a row into its table w. */
  MorvekSqliteDatabase *writer = nullptr;
  int writes = 0;
  /* When set, grew turns true at the first step that copied more pages. */
  int grow_beyond = 0;
  std::atomic<bool> grew{ false };

  static void Notify (GObject *object, GParamSpec *, gpointer data)
  {
    auto *self = static_cast<Progress *> (data);
    auto *backup = MORVEK_SQLITE_BACKUP (object);
    int remaining = morvek_sqlite_backup_get_remaining_pages (backup);

    self->steps.emplace_back (morvek_sqlite_backup_get_total_pages (backup), remaining);
    if (self->grow_beyond > 0)
      {
        size_t n = self->steps.size ();
        int before = n > 1 ? self->steps[n - 2].first - self->steps[n - 2].second : 0;
        if (self->steps[n - 1].first - remaining - before > self->grow_beyond)
          self->grew = true;
      }
    self->on_caller_thread = self->on_caller_thread && g_thread_self () == self->caller;
    if (self->cancel_at_first != nullptr)
      g_cancellable_cancel (self->cancel_at_first);
    if (self->close_at_first != nullptr)
      morvek_sqlite_database_close (self->close_at_first);
    if (self->writer != nullptr)
      {
        GError *error = nullptr;
        morvek_sqlite_database_exec (self->writer, "INSERT INTO w DEFAULT VALUES", &error);
        self->writes += error == nullptr;
        g_clear_error (&error);
      }
  }
};

/* Runs @backup to its callback on a main loop, with a time limit; returns
 * its error, or NULL. */
GError *
RunBackup (MorvekSqliteBackup *backup, GCancellable *cancellable = nullptr, Progress *progress = nullptr)
{
  struct Outcome {
    bool done = false;
    bool result = false;
    GError *error = nullptr;
  } outcome;

  gulong handler = progress != nullptr ? g_signal_connect (backup, "notify::remaining-pages",
                                                           G_CALLBACK (Progress::Notify), progress)
                                       : 0;
  morvek_sqlite_backup_run_async (
    backup, cancellable,
    [] (GObject *source, GAsyncResult *result, gpointer data) {
      auto *o = static_cast<Outcome *> (data);
      o->result = morvek_sqlite_backup_run_finish (MORVEK_SQLITE_BACKUP (source), result, &o->error);
      o->done = true;
    },
    &outcome);
  /* A late callback still comes here before the outcome goes. */
  IterateUntil ([&outcome] { return outcome.done; }, 60000);
  if (handler != 0)
    g_signal_handler_disconnect (backup, handler);

  EXPECT_EQ (outcome.result, outcome.error == nullptr);
  return outcome.error;
}

/* The names in @dir, sorted and joined by spaces. */
std::string
Listing (const std::string &dir)
{
  GDir *listing = g_dir_open (dir.c_str (), 0, NULL);
  std::vector<std::string> names;
  for (const gchar *name; listing != nullptr && (name = g_dir_read_name (listing)) != nullptr;)
    names.emplace_back (name);
  g_clear_pointer (&listing, g_dir_close);
  std::sort (names.begin (), names.end ());
  std::string joined;
  for (const std::string &name : names)
    joined += (joined.empty () ? "" : " ") + name;
  return joined;
}

/* Closes @source once its copy's temporary file is in @dir, that is once
 * the copy runs: polled from the main loop that waits for the copy. */
struct CloseWhenRunning {
  MorvekSqliteDatabase *source;
  std::string dir;
  guint poll = g_timeout_add (5, Poll, this);

  ~CloseWhenRunning ()
  {
    if (poll != 0)
      g_source_remove (poll);
  }

  static gboolean Poll (gpointer data)
  {
    auto *self = static_cast<CloseWhenRunning *> (data);
    if (Listing (self->dir).find ("copy.db.") == std::string::npos)
      return G_SOURCE_CONTINUE;
    morvek_sqlite_database_close (self->source);
    self->poll = 0;
    return G_SOURCE_REMOVE;
  }
};

/* How many rows of the copy's t equal the source's, the source attached
 * to the copy as src. */
gint64
SameRows (MorvekSqliteDatabase *copy, const std::string &source_path)
{
  g_autofree gchar *attach = g_strdup_printf ("ATTACH '%s' AS src", source_path.c_str ());
  GError *error = nullptr;
  morvek_sqlite_database_exec (copy, attach, &error);
  EXPECT_EQ (error, nullptr) << Describe (error);
  g_clear_error (&error);
  return QueryInt64 (copy, "SELECT count (*) FROM main.t a JOIN src.t b USING (id) WHERE a.data = b.data");
}

} // namespace

class BackupTest : public LibraryTest {
protected:
  void SetUp () override
  {
    LibraryTest::SetUp ();
    source_path_ = dir_.Path ("source.db");
    copy_path_ = dir_.Path ("copy.db");
    source_ = Open (source_path_);
    ASSERT_NE (source_, nullptr);
    Fill (source_, 2000, 1000);
  }

  void TearDown () override
  {
    g_clear_object (&source_);
    LibraryTest::TearDown ();
  }

  /* About 32 MB more: enough pages that a copy of a page a step is still
   * going when its first notification arrives. */
  void AddPadding ()
  {
    Exec (source_, "CREATE TABLE pad AS WITH RECURSIVE c (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 8000)"
                   " SELECT randomblob (4000) AS data FROM c");
  }

  /* Leaves at @path a database cut off by a crash in the middle of a write:
   * its rollback journal, or its write-ahead log, beside it as the crash
   * left it, for whoever opens @path next to play back. */
  void LeaveACrashedDatabase (const std::string &path, bool wal)
  {
    const std::string side = path + (wal ? "-wal" : "-journal");
    g_autofree gchar *contents = nullptr;
    gsize length = 0;
    {
      g_autoptr (MorvekSqliteDatabase) db = Open (path);
      ASSERT_NE (db, nullptr);
      if (wal)
        Exec (db, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                  "CREATE TABLE old (x); INSERT INTO old VALUES (1)");
      else
        /* A small cache spills the transaction's pages, after the journal
         * is synced: from then on it is what a crash leaves. */
        Exec (db, "PRAGMA cache_size = 2; CREATE TABLE old (x); BEGIN;"
                  "WITH RECURSIVE c (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 50)"
                  " INSERT INTO old SELECT randomblob (3000) FROM c");
      ASSERT_TRUE (g_file_get_contents (side.c_str (), &contents, &length, NULL)) << side;
      if (!wal)
        Exec (db, "ROLLBACK");
    }
    ASSERT_TRUE (g_file_set_contents (side.c_str (), contents, (gssize) length, NULL));
  }

  TempDir dir_;
  std::string source_path_;
  std::string copy_path_;
  MorvekSqliteDatabase *source_ = nullptr;
};

TEST_F (BackupTest, CopiesToAFileWithProgressOnTheCallersContext)
{
  g_autoptr (MorvekSqliteBackup) backup = morvek_sqlite_backup_new (source_, copy_path_.c_str (), 50);
  EXPECT_EQ (morvek_sqlite_backup_get_total_pages (backup), 0);
  Progress progress;
  GError *error = RunBackup (backup, nullptr, &progress);
  ASSERT_EQ (error, nullptr) << Describe (error);

  gint64 pages = QueryInt64 (source_, "PRAGMA page_count");
  EXPECT_EQ (morvek_sqlite_backup_get_total_pages (backup), pages);
  EXPECT_EQ (morvek_sqlite_backup_get_remaining_pages (backup), 0);
  ASSERT_EQ (progress.steps.size (), (gsize) ((pages + 49) / 50));
  for (gsize k = 0; k < progress.steps.size (); k++)
    EXPECT_EQ (progress.steps[k], std::make_pair ((int) pages, (int) MAX (pages - 50 * (gint64) (k + 1), (gint64) 0)));
  EXPECT_TRUE (progress.on_caller_thread);
  EXPECT_EQ (Listing (dir_.Path ("")), "copy.db source.db") << "no temporary file is left";

  g_autoptr (MorvekSqliteDatabase) copy = Open (copy_path_, MORVEK_SQLITE_OPEN_MODE_READWRITE);
  ASSERT_NE (copy, nullptr);
  EXPECT_EQ (QueryText (copy, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ (SameRows (copy, source_path_), 2000);
  EXPECT_EQ (QueryInt64 (copy, "SELECT count (*) FROM t"), 2000);
}

TEST_F (BackupTest, CopiesIntoAnOpenConnectionAndRunsAgain)
{
  g_autoptr (MorvekSqliteDatabase) memory = OpenMemory ();
  Exec (memory, "CREATE TABLE old (x)");
  g_autoptr (MorvekSqliteBackup) backup = morvek_sqlite_backup_new_to_database (source_, memory, 100);
  GError *error = RunBackup (backup);
  ASSERT_EQ (error, nullptr) << Describe (error);
  EXPECT_EQ (QueryInt64 (memory, "SELECT count (*) FROM t"), 2000);
  EXPECT_EQ (QueryInt64 (memory, "SELECT count (*) FROM sqlite_schema WHERE name = 'old'"), 0);

  Exec (source_, "DELETE FROM t WHERE id > 10");
  error = RunBackup (backup);
  ASSERT_EQ (error, nullptr) << Describe (error);
  EXPECT_EQ (QueryInt64 (memory, "SELECT count (*) FROM t"), 10);
  EXPECT_EQ (QueryText (memory, "PRAGMA integrity_check"), "ok");
}

/* A call on a copy's destination connection while the copy runs, here
 * a write at each step's notification, waits for the end of the copy: a
 * call between two steps used to end the transaction the copy writes in,
 * and its last step then read freed pages. The copy ends whole, and every
 * write lands in it afterwards. */
TEST_F (BackupTest, CallsOnTheDestinationWaitForTheCopyToEnd)
{
  Exec (source_, "CREATE TABLE w (n INTEGER PRIMARY KEY)");
  g_autoptr (MorvekSqliteDatabase) memory = OpenMemory ();
  Exec (memory, "CREATE TABLE w (n INTEGER PRIMARY KEY)");
  g_autoptr (MorvekSqliteBackup) backup = morvek_sqlite_backup_new_to_database (source_, memory, 1);
  Progress progress;
  progress.writer = memory;
  GError *error = RunBackup (backup, nullptr, &progress);
  ASSERT_EQ (error, nullptr) << Describe (error);
  EXPECT_EQ (progress.writes, (int) progress.steps.size ());
  EXPECT_EQ (QueryText (memory, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ (QueryInt64 (memory, "SELECT count (*) FROM t"), 2000);
  EXPECT_EQ (QueryInt64 (memory, "SELECT count (*) FROM w"), progress.writes);
}

/* Cancelled before it starts, while a step waits for a locked source, or
 * after its first step: the file that was at the path stays as it was, and
 * nothing else is left beside it. */
TEST_F (BackupTest, ACancelledCopyLeavesNoFileBehind)
{
  enum class When { BEFORE, WHILE_LOCKED, AFTER_A_STEP };
  AddPadding ();
  g_autoptr (MorvekSqliteDatabase) locker = Open (source_path_);

  for (bool existing : { false, true })
    for (When when : { When::BEFORE, When::WHILE_LOCKED, When::AFTER_A_STEP })
      {
        if (existing)
          {
            ASSERT_TRUE (g_file_set_contents (copy_path_.c_str (), "old", 3, NULL));
          }
        g_autoptr (MorvekSqliteBackup) backup = morvek_sqlite_backup_new (source_, copy_path_.c_str (), 1);
        g_autoptr (GCancellable) cancellable = g_cancellable_new ();
        Progress progress;
        std::unique_ptr<ScopedTimeout> cancel;
        if (when == When::BEFORE)
          g_cancellable_cancel (cancellable);
        else if (when == When::WHILE_LOCKED)
          {
            Exec (locker, "BEGIN EXCLUSIVE");
            cancel = std::make_unique<ScopedTimeout> (100, [&cancellable] {
              g_cancellable_cancel (cancellable);
              return false;
            });
          }
        else
          progress.cancel_at_first = cancellable;

        GError *error = RunBackup (backup, cancellable, &progress);
        EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) << Describe (error);
        g_clear_error (&error);
        if (when == When::WHILE_LOCKED)
          Exec (locker, "COMMIT");
        EXPECT_EQ (progress.steps.empty (), when != When::AFTER_A_STEP);
        if (!progress.steps.empty ())
          {
            EXPECT_GT (progress.steps.back ().second, 0) << "it stopped before the end";
          }
        EXPECT_EQ (Listing (dir_.Path ("")), existing ? "copy.db source.db" : "source.db");
        if (existing)
          {
            g_autofree gchar *contents = nullptr;
            ASSERT_TRUE (g_file_get_contents (copy_path_.c_str (), &contents, NULL, NULL));
            EXPECT_STREQ (contents, "old");
          }
      }
}

TEST_F (BackupTest, ACancelledCopyIntoAConnectionLeavesItAsItWas)
{
  AddPadding ();
  g_autoptr (MorvekSqliteDatabase) other = Open (dir_.Path ("other.db"));
  Exec (other, "CREATE TABLE mine (x); INSERT INTO mine VALUES (42)");
  g_autoptr (MorvekSqliteBackup) backup = morvek_sqlite_backup_new_to_database (source_, other, 1);
  g_autoptr (GCancellable) cancellable = g_cancellable_new ();
  Progress progress;
  progress.cancel_at_first = cancellable;

  GError *error = RunBackup (backup, cancellable, &progress);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) << Describe (error);
  g_clear_error (&error);
  ASSERT_FALSE (progress.steps.empty ());
  EXPECT_GT (progress.steps.back ().second, 0) << "it stopped before the end";
  EXPECT_EQ (QueryInt64 (other, "SELECT x FROM mine"), 42);
  EXPECT_EQ (QueryInt64 (other, "SELECT count (*) FROM sqlite_schema WHERE name = 't'"), 0);
  EXPECT_EQ (QueryText (other, "PRAGMA integrity_check"), "ok");
}

/* A step makes no SQLite call that the worker's progress handler could
 * stop: the copy itself looks for a close between steps. Closing the
 * source while a step waits for a locked source (the copy would otherwise
 * fail with SQLITE_BUSY after its retries), or after a step, stops the
 * copy there with G_IO_ERROR_CLOSED, and the copy leaves nothing behind. */
TEST_F (BackupTest, ClosingTheSourceStopsARunningCopy)
{
  enum class When { WHILE_LOCKED, AFTER_A_STEP };
  const struct {
    const char *what;
    When when;
    bool into_connection;
  } cases[] = {
    { "to a file, while locked", When::WHILE_LOCKED, false },
    { "to a file, after a step", When::AFTER_A_STEP, false },
    { "into a connection, after a step", When::AFTER_A_STEP, true },
  };
  AddPadding ();
  g_autoptr (MorvekSqliteDatabase) locker = Open (source_path_);
  g_autoptr (MorvekSqliteDatabase) other = Open (dir_.Path ("other.db"));
  Exec (other, "CREATE TABLE mine (x); INSERT INTO mine VALUES (42)");

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.what);
      g_autoptr (MorvekSqliteBackup) backup = c.into_connection
                                                ? morvek_sqlite_backup_new_to_database (source_, other, 1)
                                                : morvek_sqlite_backup_new (source_, copy_path_.c_str (), 1);
      Progress progress;
      GError *error;
      if (c.when == When::WHILE_LOCKED)
        {
          Exec (locker, "BEGIN EXCLUSIVE");
          CloseWhenRunning closer { source_, dir_.Path ("") };
          error = RunBackup (backup, nullptr, &progress);
          Exec (locker, "COMMIT");
          EXPECT_TRUE (progress.steps.empty ());
        }
      else
        {
          progress.close_at_first = source_;
          error = RunBackup (backup, nullptr, &progress);
          ASSERT_FALSE (progress.steps.empty ());
          EXPECT_GT (progress.steps.back ().second, 0) << "it stopped before the end";
        }
      EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CLOSED)) << Describe (error);
      g_clear_error (&error);
      EXPECT_FALSE (morvek_sqlite_database_get_is_open (source_));

      EXPECT_EQ (Listing (dir_.Path ("")), "other.db source.db");
      EXPECT_EQ (QueryInt64 (other, "SELECT x FROM mine"), 42);
      EXPECT_EQ (QueryInt64 (other, "SELECT count (*) FROM sqlite_schema WHERE name = 't'"), 0);
      EXPECT_EQ (QueryText (other, "PRAGMA integrity_check"), "ok");

      g_clear_object (&source_);
      source_ = Open (source_path_);
    }
}

/* SQLite's copy uses the destination's handle until it is finished, on
 * the source's worker: closing the destination meanwhile stops the copy
 * after the step under way, before its handle goes, and leaves it as it
 * was. */
TEST_F (BackupTest, ClosingTheDestinationStopsARunningCopy)
{
  AddPadding ();
  const std::string other_path = dir_.Path ("other.db");
  g_autoptr (MorvekSqliteDatabase) other = Open (other_path);
  Exec (other, "CREATE TABLE mine (x); INSERT INTO mine VALUES (42)");
  g_autoptr (MorvekSqliteBackup) backup = morvek_sqlite_backup_new_to_database (source_, other, 1);
  Progress progress;
  progress.close_at_first = other;

  GError *error = RunBackup (backup, nullptr, &progress);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CLOSED)) << Describe (error);
  EXPECT_STREQ (Describe (error), "the destination connection is closed");
  g_clear_error (&error);
  ASSERT_FALSE (progress.steps.empty ());
  EXPECT_GT (progress.steps.back ().second, 0) << "it stopped before the end";
  EXPECT_FALSE (morvek_sqlite_database_get_is_open (other));

  g_autoptr (MorvekSqliteDatabase) reopened = Open (other_path);
  EXPECT_EQ (QueryInt64 (reopened, "SELECT x FROM mine"), 42);
  EXPECT_EQ (QueryInt64 (reopened, "SELECT count (*) FROM sqlite_schema WHERE name = 't'"), 0);
  EXPECT_EQ (QueryText (reopened, "PRAGMA integrity_check"), "ok");
  Exec (reopened, "BEGIN EXCLUSIVE; COMMIT");

  /* Its source goes on working; a run into the closed connection fails. */
  EXPECT_EQ (QueryInt64 (source_, "SELECT count (*) FROM t"), 2000);
  error = RunBackup (backup);
  EXPECT_TRUE (IsSqliteError (error, SQLITE_MISUSE, "destination database is not open"));
  g_clear_error (&error);
}

TEST_F (BackupTest, FailuresSayWhatWentWrong)
{
  g_autoptr (MorvekSqliteDatabase) closed = OpenMemory ();
  morvek_sqlite_database_close (closed);
  struct Case {
    const char *what;
    MorvekSqliteBackup *backup;
    GQuark domain;
    gint code;
    std::string message;
  };
  const std::string missing = dir_.Path ("no-such-dir") + "/copy.db";
  const std::string taken = dir_.Path ("taken");
  ASSERT_EQ (g_mkdir (taken.c_str (), 0700), 0);
  const std::string blocked = dir_.Path ("blocked.db");
  ASSERT_EQ (g_mkdir ((blocked + "-journal").c_str (), 0700), 0);
  const Case cases[] = {
    { "closed destination", morvek_sqlite_backup_new_to_database (source_, closed, 10), MORVEK_SQLITE_SQLITE_ERROR,
      SQLITE_MISUSE, "destination database is not open" },
    { "closed source", morvek_sqlite_backup_new (closed, copy_path_.c_str (), 10), G_IO_ERROR, G_IO_ERROR_CLOSED,
      "the source connection is closed" },
    { "itself", morvek_sqlite_backup_new_to_database (source_, source_, 10), MORVEK_SQLITE_SQLITE_ERROR, SQLITE_ERROR,
      "source and destination must be distinct" },
    { "missing directory", morvek_sqlite_backup_new (source_, missing.c_str (), 10), G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
      "cannot create a file beside " + missing + ": No such file or directory" },
    { "a directory in the way", morvek_sqlite_backup_new (source_, taken.c_str (), 1000), G_IO_ERROR,
      G_IO_ERROR_IS_DIRECTORY, "cannot rename the copy to " + taken + ": Is a directory" },
    { "a journal that cannot go", morvek_sqlite_backup_new (source_, blocked.c_str (), 1000), G_IO_ERROR,
      G_IO_ERROR_IS_DIRECTORY, "cannot remove the stale " + blocked + "-journal: Is a directory" },
  };

  for (const Case &c : cases)
    {
      GError *error = RunBackup (c.backup);
      ASSERT_NE (error, nullptr) << c.what;
      EXPECT_EQ (error->domain, c.domain) << c.what;
      EXPECT_EQ (error->code, c.code) << c.what;
      EXPECT_EQ (error->message, c.message) << c.what;
      g_clear_error (&error);
      g_object_unref (c.backup);
    }
  EXPECT_EQ (Listing (dir_.Path ("")), "blocked.db-journal source.db taken");

  EXPECT_EQ (morvek_sqlite_backup_new (source_, copy_path_.c_str (), 0), nullptr);
  ExpectCritical ("morvek_sqlite_backup_new: assertion 'pages_per_step > 0' failed");
  EXPECT_EQ (morvek_sqlite_backup_new_to_database (source_, NULL, 1), nullptr);
  ExpectCritical ("morvek_sqlite_backup_new_to_database: assertion 'destination != NULL' failed");
}

TEST_F (BackupTest, ASecondRunWhileOneGoesIsRefused)
{
  g_autoptr (MorvekSqliteBackup) backup = morvek_sqlite_backup_new (source_, copy_path_.c_str (), 1);
  struct Outcome {
    int calls = 0;
    GError *errors[2] = { nullptr, nullptr };
  } outcome;
  GAsyncReadyCallback done = [] (GObject *source, GAsyncResult *result, gpointer data) {
    auto *o = static_cast<Outcome *> (data);
    morvek_sqlite_backup_run_finish (MORVEK_SQLITE_BACKUP (source), result, &o->errors[o->calls++]);
  };
  morvek_sqlite_backup_run_async (backup, NULL, done, &outcome);
  morvek_sqlite_backup_run_async (backup, NULL, done, &outcome);
  ASSERT_TRUE (IterateUntil ([&outcome] { return outcome.calls == 2; }, 20000));

  EXPECT_TRUE (g_error_matches (outcome.errors[0], G_IO_ERROR, G_IO_ERROR_PENDING)) << Describe (outcome.errors[0]);
  EXPECT_STREQ (Describe (outcome.errors[0]), "the backup is already running");
  EXPECT_EQ (outcome.errors[1], nullptr) << Describe (outcome.errors[1]);
  g_clear_error (&outcome.errors[0]);
  g_clear_error (&outcome.errors[1]);

  /* A run that never started leaves the backup free to run again. */
  g_autoptr (GCancellable) cancellable = g_cancellable_new ();
  g_cancellable_cancel (cancellable);
  GError *error = RunBackup (backup, cancellable);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) << Describe (error);
  g_clear_error (&error);
  error = RunBackup (backup);
  EXPECT_EQ (error, nullptr) << Describe (error);
  g_clear_error (&error);
}

/* The copy replaces a database that crashed at the path. The journal or
 * log that the crash left beside it belongs to the database replaced:
 * played back into the copy, it would overwrite the copy's first pages
 * with the old database's. */
TEST_F (BackupTest, ACopyOverACrashedDatabaseLeavesNothingOfItToPlayBack)
{
  for (bool wal : { false, true })
    {
      SCOPED_TRACE (wal ? "write-ahead log" : "rollback journal");
      LeaveACrashedDatabase (copy_path_, wal);
      ASSERT_NE (Listing (dir_.Path ("")), "copy.db source.db");

      g_autoptr (MorvekSqliteBackup) backup = morvek_sqlite_backup_new (source_, copy_path_.c_str (), 100);
      GError *error = RunBackup (backup);
      ASSERT_EQ (error, nullptr) << Describe (error);
      EXPECT_EQ (Listing (dir_.Path ("")), "copy.db source.db");

      g_autoptr (MorvekSqliteDatabase) copy = Open (copy_path_, MORVEK_SQLITE_OPEN_MODE_READWRITE);
      ASSERT_NE (copy, nullptr);
      EXPECT_EQ (QueryText (copy, "PRAGMA integrity_check"), "ok");
      EXPECT_EQ (QueryInt64 (copy, "SELECT count (*) FROM sqlite_schema WHERE name = 'old'"), 0);
      EXPECT_EQ (SameRows (copy, source_path_), 2000);
      g_clear_object (&copy);
      g_unlink (copy_path_.c_str ());
    }
}

/* A copy over a database that a connection of this process has open in
 * WAL mode, or over the source itself, fails and leaves it as it was. */
TEST_F (BackupTest, ACopyOverADatabaseInUseIsRefused)
{
  g_autoptr (MorvekSqliteDatabase) other = Open (copy_path_);
  Exec (other, "PRAGMA journal_mode = WAL; CREATE TABLE kept (x); INSERT INTO kept VALUES (1)");
  const std::string before = Listing (dir_.Path (""));
  ASSERT_EQ (before, "copy.db copy.db-shm copy.db-wal source.db");

  const struct {
    std::string path;
    GIOErrorEnum code;
    std::string message;
  } cases[] = {
    { copy_path_, G_IO_ERROR_BUSY, "cannot replace " + copy_path_ + ": the database there is in use by another connection" },
    { source_path_, G_IO_ERROR_INVALID_ARGUMENT, "cannot replace " + source_path_ + ": it is the source database" },
  };
  for (const auto &c : cases)
    {
      g_autoptr (MorvekSqliteBackup) backup = morvek_sqlite_backup_new (source_, c.path.c_str (), 100);
      GError *error = RunBackup (backup);
      EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, c.code)) << Describe (error);
      EXPECT_EQ (std::string (Describe (error)), c.message);
      g_clear_error (&error);
      EXPECT_EQ (Listing (dir_.Path ("")), before);
    }
  EXPECT_EQ (QueryInt64 (other, "SELECT count (*) FROM kept"), 1);
  Exec (other, "INSERT INTO kept VALUES (2)");
  EXPECT_EQ (QueryInt64 (source_, "SELECT count (*) FROM t"), 2000);
}

/* A reader on the destination blocks the copy's commit: the step is tried
 * again until the reader lets go, and gives up if it never does. */
TEST_F (BackupTest, BusyStepsAreRetriedForAWhile)
{
  const std::string other_path = dir_.Path ("other.db");
  g_autoptr (MorvekSqliteDatabase) other = Open (other_path);
  Exec (other, "CREATE TABLE mine (x); INSERT INTO mine VALUES (1)");
  g_autoptr (MorvekSqliteDatabase) reader = Open (other_path);
  g_autoptr (MorvekSqliteStatement) read = Prepare (reader, "SELECT name FROM sqlite_schema");

  for (bool lets_go : { true, false })
    {
      ExpectStep (read, MORVEK_SQLITE_STEP_RESULT_ROW);
      std::unique_ptr<ScopedTimeout> let_go;
      if (lets_go)
        let_go = std::make_unique<ScopedTimeout> (300, [&read] {
          morvek_sqlite_statement_reset (read, NULL);
          return false;
        });
      g_autoptr (MorvekSqliteBackup) backup = morvek_sqlite_backup_new_to_database (source_, other, 100);
      gint64 start = g_get_monotonic_time ();
      GError *error = RunBackup (backup);
      gint64 waited_ms = (g_get_monotonic_time () - start) / 1000;
      if (lets_go)
        {
          EXPECT_EQ (error, nullptr) << Describe (error);
          EXPECT_GE (waited_ms, 300);
        }
      else
        {
          EXPECT_TRUE (IsSqliteError (error, SQLITE_BUSY, "database is locked"));
          EXPECT_GE (waited_ms, 4000) << "it gives up after some seconds";
          morvek_sqlite_statement_reset (read, NULL);
        }
      g_clear_error (&error);
    }
  EXPECT_EQ (QueryInt64 (other, "SELECT count (*) FROM t"), 2000);
}

/* Writes through the source connection itself go into the copy as it
 * runs: the copy never starts over. */
TEST_F (BackupTest, WritesThroughTheSourceConnectionContinueTheCopy)
{
  Exec (source_, "CREATE TABLE w (n INTEGER PRIMARY KEY)");
  g_autoptr (MorvekSqliteBackup) backup = morvek_sqlite_backup_new (source_, copy_path_.c_str (), 5);
  std::atomic<bool> stop{ false };
  std::thread writer ([&] {
    while (!stop)
      morvek_sqlite_database_exec (source_, "INSERT INTO w DEFAULT VALUES", NULL);
  });
  Progress progress;
  GError *error = RunBackup (backup, nullptr, &progress);
  stop = true;
  writer.join ();
  ASSERT_EQ (error, nullptr) << Describe (error);
  ASSERT_FALSE (progress.steps.empty ());
  for (gsize k = 1; k < progress.steps.size (); k++)
    EXPECT_GE (progress.steps[k].first - progress.steps[k].second,
               progress.steps[k - 1].first - progress.steps[k - 1].second)
      << "step " << k << " began the copy over";

  g_autoptr (MorvekSqliteDatabase) copy = Open (copy_path_, MORVEK_SQLITE_OPEN_MODE_READWRITE);
  EXPECT_EQ (QueryText (copy, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ (QueryInt64 (copy, "SELECT count (*) FROM w"), QueryInt64 (copy, "SELECT coalesce (max (n), 0) FROM w"));
  EXPECT_LE (QueryInt64 (copy, "SELECT count (*) FROM w"), QueryInt64 (source_, "SELECT count (*) FROM w"));
  EXPECT_EQ (SameRows (copy, source_path_), 2000);
}

/* A thread whose calls keep the source connection busy makes a step wait
 * for the call under way: such a step is followed by a larger one, so that
 * the copy needs few waits. The copy ends whole. The thread stops once a
 * larger step came, or after a thousand calls; whether a step waited at
 * all is up to the scheduler. */
TEST_F (BackupTest, ACopyEndsWholeWhileAnotherThreadKeepsTheSourceBusy)
{
  g_autoptr (MorvekSqliteBackup) backup = morvek_sqlite_backup_new (source_, copy_path_.c_str (), 5);
  Progress progress;
  progress.grow_beyond = 5;
  std::atomic<bool> stop{ false };
  std::atomic<int> started{ 0 };
  std::thread reader ([&] {
    for (int calls = 0; calls < 1000 && !stop && !progress.grew; calls++)
      {
        started++;
        morvek_sqlite_database_exec (
          source_, "WITH RECURSIVE c (x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000) SELECT count (*) FROM c",
          NULL);
      }
  });
  while (started == 0)
    g_thread_yield ();
  GError *error = RunBackup (backup, nullptr, &progress);
  stop = true;
  reader.join ();
  ASSERT_EQ (error, nullptr) << Describe (error);

  /* Whether a step waited, and so whether a larger one came, is up to the
   * scheduler: on a busy machine the thread can keep every step out until
   * its calls end. The copy is whole either way. */
  g_autoptr (MorvekSqliteDatabase) copy = Open (copy_path_, MORVEK_SQLITE_OPEN_MODE_READWRITE);
  EXPECT_EQ (SameRows (copy, source_path_), 2000);
}

/* Other threads call into the source connection back to back for as long
 * as the copy runs, each call a short read: SQLite's mutex is not fair,
 * and one of them can take it again at each release while the copy waits
 * for it. The copy is handed the connection when it waits, at its start,
 * at each step and at its end: it ends, whole, with the threads still
 * calling. Under valgrind, which runs one thread at a time, a start or an
 * end that waited for the mutex like any call did not come for minutes. */
TEST_F (BackupTest, ACopyEndsWhileOtherThreadsCallOnTheSourceWithoutPause)
{
  const struct {
    const char *name;
    int threads;
    const char *sql;
  } cases[] = {
    { "one thread, a point read", 1, "SELECT data FROM t WHERE id = 1000" },
    { "one thread, a count of 5000", 1,
      "WITH RECURSIVE c (x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000) SELECT count (*) FROM c" },
    { "three threads, a point read", 3, "SELECT data FROM t WHERE id = 1000" },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      g_remove (copy_path_.c_str ());
      g_autoptr (MorvekSqliteBackup) backup = morvek_sqlite_backup_new (source_, copy_path_.c_str (), 1);
      std::atomic<bool> stop{ false };
      std::atomic<int> calls{ 0 };
      std::vector<std::thread> callers;
      for (int k = 0; k < c.threads; k++)
        callers.emplace_back ([&] {
          while (!stop)
            {
              morvek_sqlite_database_exec (source_, c.sql, NULL);
              calls++;
            }
        });
      while (calls < c.threads)
        g_thread_yield ();
      GError *error = RunBackup (backup);
      int calls_by_the_end = calls;
      stop = true;
      for (std::thread &caller : callers)
        caller.join ();
      ASSERT_EQ (error, nullptr) << Describe (error);
      EXPECT_GT (calls_by_the_end, c.threads) << "the threads kept calling while the copy ran";

      g_autoptr (MorvekSqliteDatabase) copy = Open (copy_path_, MORVEK_SQLITE_OPEN_MODE_READWRITE);
      EXPECT_EQ (SameRows (copy, source_path_), 2000);
    }
}

/* A SQL function that calls into its own connection runs inside the step
 * that called it, which holds the connection's mutex: a copy that waits
 * for that mutex meanwhile is handed it after the step, and the
 * function's calls, made from inside, go on at once. A call that waited
 * for the copy's turn would wait for a mutex its own thread holds. */
TEST_F (BackupTest, ASqlFunctionCallingItsConnectionGoesOnWhileACopyWaits)
{
  struct Function {
    MorvekSqliteDatabase *db;
    std::string dir;
    std::atomic<bool> called{ false };
    std::atomic<bool> give_up{ false };
    int calls_while_copying = 0;

    static void Call (const GValue *, guint, GValue *result, gpointer data, GError **)
    {
      auto *self = static_cast<Function *> (data);
      self->called = true;
      /* The copy's file is made just before it enters the source. */
      while (Listing (self->dir).find ("copy.db.") == std::string::npos && !self->give_up)
        g_thread_yield ();
      for (; self->calls_while_copying < 2000 && !self->give_up; self->calls_while_copying++)
        g_object_unref (Prepare (self->db, "SELECT 1"));
      g_value_init (result, G_TYPE_INT64);
      g_value_set_int64 (result, self->calls_while_copying);
    }
  } function;
  function.db = source_;
  function.dir = dir_.Path ("");
  /* A first copy sets the worker up on the source, so that the second
   * makes its file before it first waits for the source. */
  g_autoptr (MorvekSqliteBackup) first = morvek_sqlite_backup_new (source_, dir_.Path ("first.db").c_str (), 100);
  GError *error = RunBackup (first);
  ASSERT_EQ (error, nullptr) << Describe (error);
  ASSERT_TRUE (morvek_sqlite_database_create_function (source_, "calls_in", 0, MORVEK_SQLITE_FUNCTION_FLAGS_ANY_THREAD,
                                                       Function::Call, &function, NULL, NULL));
  /* Stepped bare, as an application steps its statements. */
  g_autoptr (MorvekSqliteStatement) stmt = Prepare (source_, "SELECT calls_in ()");
  std::thread stepper ([&stmt] { ExpectStep (stmt, MORVEK_SQLITE_STEP_RESULT_ROW); });
  while (!function.called)
    g_thread_yield ();

  g_autoptr (MorvekSqliteBackup) backup = morvek_sqlite_backup_new (source_, copy_path_.c_str (), 5);
  /* Ends the function's calls when they wait, so that the copy ends. */
  ScopedTimeout give_up (ScaledTimeoutMs (20000), [&function] {
    function.give_up = true;
    return false;
  });
  error = RunBackup (backup);
  stepper.join ();
  EXPECT_EQ (morvek_sqlite_statement_column_int64 (stmt, 0, NULL), 2000) << "the function's calls waited for the copy";
  ASSERT_EQ (error, nullptr) << Describe (error);
  g_autoptr (MorvekSqliteDatabase) copy = Open (copy_path_, MORVEK_SQLITE_OPEN_MODE_READWRITE);
  EXPECT_EQ (SameRows (copy, source_path_), 2000);
}

/* About 100 MB in WAL mode while other connections keep inserting, one
 * on a thread of its own and one between the steps: each of their commits
 * makes SQLite start the copy over, until the rest goes in one step. The
 * copy is the source as it was at one moment. */
TEST_F (BackupTest, A100MBDatabaseCopiesWhileAnotherConnectionWrites)
{
  const std::string path = dir_.Path ("big.db");
  g_autoptr (MorvekSqliteDatabase) big = Open (path);
  Exec (big, "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF");
  Fill (big, 25000, 4000);
  Exec (big, "CREATE TABLE w (n INTEGER PRIMARY KEY)");

  std::atomic<bool> stop{ false };
  std::atomic<int> written{ 0 };
  std::thread writer ([&] {
    g_autoptr (MorvekSqliteDatabase) other = morvek_sqlite_database_open (
      path.c_str (), MORVEK_SQLITE_OPEN_MODE_READWRITE, FALSE, NULL);
    morvek_sqlite_database_exec (other, "PRAGMA busy_timeout = 10000; PRAGMA synchronous = OFF", NULL);
    while (!stop)
      {
        GError *error = nullptr;
        morvek_sqlite_database_exec (other, "INSERT INTO w DEFAULT VALUES", &error);
        if (error == nullptr)
          written++;
        g_clear_error (&error);
      }
  });
  while (written < 10)
    g_thread_yield ();

  g_autoptr (MorvekSqliteBackup) backup = morvek_sqlite_backup_new (big, copy_path_.c_str (), 256);
  g_autoptr (MorvekSqliteDatabase) between = Open (path, MORVEK_SQLITE_OPEN_MODE_READWRITE);
  Exec (between, "PRAGMA busy_timeout = 10000");
  Progress progress;
  progress.writer = between;
  GError *error = RunBackup (backup, nullptr, &progress);
  int written_by_the_end = written + progress.writes;
  stop = true;
  writer.join ();
  ASSERT_EQ (error, nullptr) << Describe (error);
  EXPECT_LT (progress.steps.size (), (gsize) progress.steps.back ().first / 256)
    << "after a few restarts the rest went in one step";
  EXPECT_EQ (progress.steps.back ().second, 0);

  g_autoptr (MorvekSqliteDatabase) copy = Open (copy_path_, MORVEK_SQLITE_OPEN_MODE_READWRITE);
  EXPECT_EQ (QueryText (copy, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ (SameRows (copy, path), 25000);
  gint64 copied = QueryInt64 (copy, "SELECT count (*) FROM w");
  EXPECT_EQ (copied, QueryInt64 (copy, "SELECT coalesce (max (n), 0) FROM w")) << "the writes up to one moment";
  EXPECT_GE (copied, 11) << "at least the thread's first rows and one between the steps";
  EXPECT_LE (copied, written_by_the_end);
}
