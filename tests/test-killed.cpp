/* A process killed with SIGKILL in the middle of a transaction or of a
 * migration step: the database it leaves is whole and at its last
 * committed version. The process is kill-helper, a program of its own on
 * real files, in both journal modes. A copy to a file killed in the
 * middle, and a copy over a database another process has open. */

#include "test-support.h"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace {

/* A guard against a helper that never gets where it is killed. */
constexpr guint kGuardMs = 60000;

/* Stays attached, so that its owner removes it whether it fired or not. */
gboolean
QuitLoop (gpointer loop)
{
  g_main_loop_quit (static_cast<GMainLoop *> (loop));
  return G_SOURCE_CONTINUE;
}

/* The helper, running; killed and reaped at the end of the scope. */
class Helper {
public:
  Helper (const std::string &path, const char *journal_mode, const char *where)
  {
    const char *program = g_getenv ("MORVEK_SQLITE_KILL_HELPER");
    EXPECT_NE (program, nullptr) << "MORVEK_SQLITE_KILL_HELPER names the helper program";
    const gchar *argv[] = { program, path.c_str (), journal_mode, where, nullptr };
    GError *error = nullptr;

    if (program != nullptr)
      started_ = g_spawn_async_with_pipes (nullptr, const_cast<gchar **> (argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                           nullptr, nullptr, &pid_, nullptr, &stdout_fd_, nullptr, &error);
    EXPECT_TRUE (started_) << Describe (error);
    g_clear_error (&error);
  }

  ~Helper ()
  {
    if (started_ && !reaped_)
      KillAndReap ();
    if (stdout_fd_ >= 0)
      close (stdout_fd_);
  }

  /* The first line the helper prints, or what it printed before it ended
   * or the guard ran out. */
  std::string ReadLine ()
  {
    g_autoptr (GMainLoop) loop = g_main_loop_new (nullptr, FALSE);
    Reading reading{ loop, "" };
    guint guard = g_timeout_add (ScaledTimeoutMs (kGuardMs), QuitLoop, loop);
    guint watch = g_unix_fd_add (stdout_fd_, GIOCondition (G_IO_IN | G_IO_HUP), OnOutput, &reading);

    g_main_loop_run (loop);
    g_source_remove (watch);
    g_source_remove (guard);
    return reading.text;
  }

  /* Kills the helper and reaps it; its wait status. A SIGKILL cannot be
   * caught or ignored, so waitpid returns as soon as the kernel has ended
   * the process. */
  int KillAndReap ()
  {
    int status = -1;
    kill (pid_, SIGKILL);
    EXPECT_EQ (waitpid (pid_, &status, 0), pid_);
    g_spawn_close_pid (pid_);
    reaped_ = true;
    return status;
  }

private:
  struct Reading {
    GMainLoop *loop;
    std::string text;
  };

  static gboolean OnOutput (gint fd, GIOCondition condition, gpointer data)
  {
    auto *reading = static_cast<Reading *> (data);
    char buffer[256];
    ssize_t n = (condition & G_IO_IN) ? read (fd, buffer, sizeof buffer) : 0;

    if (n > 0)
      reading->text.append (buffer, n);
    if (n <= 0 || reading->text.find ('\n') != std::string::npos)
      g_main_loop_quit (reading->loop);
    return G_SOURCE_CONTINUE;
  }

  GPid pid_ = 0;
  gint stdout_fd_ = -1;
  bool started_ = false;
  bool reaped_ = false;
};

/* The names in @dir that start with @prefix, sorted and joined by spaces. */
std::string
Names (const std::string &dir, const std::string &prefix)
{
  GDir *listing = g_dir_open (dir.c_str (), 0, NULL);
  std::vector<std::string> names;
  for (const gchar *name; listing != nullptr && (name = g_dir_read_name (listing)) != nullptr;)
    if (g_str_has_prefix (name, prefix.c_str ()))
      names.emplace_back (name);
  g_clear_pointer (&listing, g_dir_close);
  std::sort (names.begin (), names.end ());
  std::string joined;
  for (const std::string &name : names)
    joined += (joined.empty () ? "" : " ") + name;
  return joined;
}

/* Copies a small database of this process to @path; its error, or NULL. */
GError *
CopyTo (const std::string &path)
{
  struct Outcome {
    bool done = false;
    GError *error = nullptr;
  } outcome;
  GError *error = nullptr;
  g_autoptr (MorvekSqliteDatabase) source =
    morvek_sqlite_database_open (":memory:", MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);
  morvek_sqlite_database_exec (source, "CREATE TABLE mine (x); INSERT INTO mine VALUES (42)", &error);
  EXPECT_EQ (error, nullptr) << Describe (error);
  g_clear_error (&error);
  g_autoptr (MorvekSqliteBackup) backup = morvek_sqlite_backup_new (source, path.c_str (), 1);
  morvek_sqlite_backup_run_async (
    backup, nullptr,
    [] (GObject *object, GAsyncResult *result, gpointer data) {
      auto *o = static_cast<Outcome *> (data);
      morvek_sqlite_backup_run_finish (MORVEK_SQLITE_BACKUP (object), result, &o->error);
      o->done = true;
    },
    &outcome);
  IterateUntil ([&outcome] { return outcome.done; }, kGuardMs);
  return outcome.error;
}

} // namespace

class KilledTest : public LibraryTest {};

TEST_F (KilledTest, DatabaseStaysAtItsLastCommittedVersion)
{
  const struct {
    const char *journal_mode;
    const char *where;
    const char *journal;
    /* Where the uncommitted pages went: into the database file itself,
     * its originals kept in the journal, or into the log. */
    const char *dirty_file;
  } cases[] = {
    { "delete", "transaction", "-journal", "" },
    { "delete", "migrate", "-journal", "" },
    { "wal", "transaction", "-wal", "-wal" },
    { "wal", "migrate", "-wal", "-wal" },
  };
  TempDir dir;

  for (const auto &c : cases)
    {
      SCOPED_TRACE (std::string (c.journal_mode) + " " + c.where);
      const std::string path = dir.Path ((std::string (c.journal_mode) + "-" + c.where + ".db").c_str ());
      Helper helper (path, c.journal_mode, c.where);
      ASSERT_EQ (helper.ReadLine (), "holding\n");

      /* The helper is inside its write: it holds the write lock, and its
       * changes have reached the files. */
      {
        g_autoptr (MorvekSqliteDatabase) other = Open (path);
        GError *error = nullptr;
        EXPECT_FALSE (morvek_sqlite_database_begin (other, MORVEK_SQLITE_TRANSACTION_MODE_IMMEDIATE, &error));
        EXPECT_TRUE (IsSqliteError (error, SQLITE_BUSY, "database is locked"));
        g_clear_error (&error);
      }
      EXPECT_TRUE (g_file_test ((path + c.journal).c_str (), G_FILE_TEST_IS_REGULAR));
      GStatBuf dirty;
      ASSERT_EQ (g_stat ((path + c.dirty_file).c_str (), &dirty), 0);
      EXPECT_GT (dirty.st_size, 1024 * 1024);

      int status = helper.KillAndReap ();
      EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL) << "wait status " << status;

      g_autoptr (MorvekSqliteDatabase) db = Open (path);
      EXPECT_EQ (QueryText (db, "PRAGMA integrity_check"), "ok");
      EXPECT_EQ (QueryInt64 (db, "PRAGMA user_version"), 1);
      EXPECT_EQ (QueryText (db, "SELECT count (*) || ' rows, ' || max (n) FROM t"), "100 rows, 100");
      std::printf ("figures: killed inside %s (journal mode %s, %s at %lld bytes): integrity ok, version 1, 100 rows\n",
                   c.where, c.journal_mode, (std::string ("db") + c.dirty_file).c_str (), (long long) dirty.st_size);
    }
}

/* A copy killed in the middle leaves its temporary file and journal beside
 * the destination. A copy meanwhile leaves them alone while their process
 * lives; the first copy after it died removes them. */
TEST_F (KilledTest, TheNextCopyRemovesWhatAKilledCopyLeft)
{
  TempDir dir;
  const std::string path = dir.Path ("copy.db");
  Helper helper (path, "delete", "backup");
  ASSERT_EQ (helper.ReadLine (), "holding\n");
  const std::string left = Names (dir.Path (""), "copy.db.");
  ASSERT_TRUE (g_regex_match_simple ("^copy\\.db\\.[[:alnum:]]{6} copy\\.db\\.[[:alnum:]]{6}-journal$", left.c_str (),
                                     GRegexCompileFlags (0), GRegexMatchFlags (0)))
    << left;

  GError *error = CopyTo (path);
  EXPECT_EQ (error, nullptr) << Describe (error);
  g_clear_error (&error);
  EXPECT_EQ (Names (dir.Path (""), "copy.db."), left) << "the running copy keeps its files";

  int status = helper.KillAndReap ();
  EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL) << "wait status " << status;
  EXPECT_EQ (Names (dir.Path (""), "copy.db."), left);

  error = CopyTo (path);
  EXPECT_EQ (error, nullptr) << Describe (error);
  g_clear_error (&error);
  EXPECT_EQ (Names (dir.Path (""), "copy.db"), "copy.db copy.db-source copy.db-source-journal");
  g_autoptr (MorvekSqliteDatabase) copy = Open (path);
  EXPECT_EQ (QueryInt64 (copy, "SELECT x FROM mine"), 42);
}

/* A copy over a database that another process has open in WAL mode fails
 * and leaves it, its log and its rows as they are. */
TEST_F (KilledTest, ACopyOverADatabaseOpenInAnotherProcessIsRefused)
{
  TempDir dir;
  const std::string path = dir.Path ("shared.db");
  Helper helper (path, "wal", "transaction");
  ASSERT_EQ (helper.ReadLine (), "holding\n");
  const std::string before = Names (dir.Path (""), "shared.db");

  GError *error = CopyTo (path);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_BUSY)) << Describe (error);
  EXPECT_EQ (std::string (Describe (error)),
             "cannot replace " + path + ": the database there is in use by another connection");
  g_clear_error (&error);
  EXPECT_EQ (Names (dir.Path (""), "shared.db"), before);
  EXPECT_EQ (before, "shared.db shared.db-shm shared.db-wal");

  helper.KillAndReap ();
  g_autoptr (MorvekSqliteDatabase) db = Open (path);
  EXPECT_EQ (QueryText (db, "SELECT count (*) || ' rows, ' || max (n) FROM t"), "100 rows, 100");
}
