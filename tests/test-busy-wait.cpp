/* Waits for a lock that another connection holds on a real file, and what
 * ends them: a cancel, a close or an interrupt ends a wait at once,
 * however long the busy timeout; the timeout itself still ends with
 * SQLite's "database is locked". The busy timeout is an hour, so only
 * the stop can answer before a test's guard. */

#include "test-support.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

constexpr gint kHourMs = 3600 * 1000;
/* A guard against a wait nothing ended, never reached when a test passes
 * (scaled as the other guards are). */
const guint kGuardSeconds = ScaledTimeoutMs (30000) / 1000;

/* A VFS over the default one that counts the lock requests SQLite found
 * busy: a connection opened on it tells when it is waiting for a lock.
 * After the second refusal of a wait, its busy handler has run once. */
class LockWatch {
public:
  static const char *Install ()
  {
    static std::once_flag once;
    std::call_once (once, [] {
      real_vfs_ = sqlite3_vfs_find (nullptr);
      vfs_ = *real_vfs_;
      vfs_.zName = "morvek-test-lock-watch";
      vfs_.xOpen = Open;
      sqlite3_vfs_register (&vfs_, 0);
    });
    return vfs_.zName;
  }

  static int Refusals ()
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return refusals_;
  }

  /* Whether @count refusals came before the guard ran out. */
  static bool WaitRefusals (int count)
  {
    std::unique_lock<std::mutex> lock (mutex_);
    return cond_.wait_for (lock, std::chrono::seconds (kGuardSeconds), [count] { return refusals_ >= count; });
  }

private:
  static int Lock (sqlite3_file *file, int level)
  {
    int rc = real_methods_->xLock (file, level);
    if (rc == SQLITE_BUSY)
      {
        std::lock_guard<std::mutex> lock (mutex_);
        refusals_++;
        cond_.notify_all ();
      }
    return rc;
  }

  /* The database file keeps the default VFS's file and methods, but for
   * the lock request. */
  static int Open (sqlite3_vfs *vfs, sqlite3_filename name, sqlite3_file *file, int flags, int *out_flags)
  {
    (void) vfs;
    int rc = real_vfs_->xOpen (real_vfs_, name, file, flags, out_flags);
    if (rc != SQLITE_OK || !(flags & SQLITE_OPEN_MAIN_DB) || file->pMethods == nullptr)
      return rc;

    std::lock_guard<std::mutex> lock (mutex_);
    if (real_methods_ == nullptr)
      {
        real_methods_ = file->pMethods;
        methods_ = *real_methods_;
        methods_.xLock = Lock;
      }
    if (file->pMethods == real_methods_)
      file->pMethods = &methods_;
    return rc;
  }

  static sqlite3_vfs *real_vfs_;
  static sqlite3_vfs vfs_;
  static const sqlite3_io_methods *real_methods_;
  static sqlite3_io_methods methods_;
  static std::mutex mutex_;
  static std::condition_variable cond_;
  static int refusals_;
};

sqlite3_vfs *LockWatch::real_vfs_ = nullptr;
sqlite3_vfs LockWatch::vfs_;
const sqlite3_io_methods *LockWatch::real_methods_ = nullptr;
sqlite3_io_methods LockWatch::methods_;
std::mutex LockWatch::mutex_;
std::condition_variable LockWatch::cond_;
int LockWatch::refusals_ = 0;

/* Calls @release unless disarmed within the guard: a wait that nothing
 * else ends then ends all the same, and the test fails instead of hanging
 * (a close, or a synchronous call, blocks the test's thread meanwhile). */
class Watchdog {
public:
  explicit Watchdog (std::function<void ()> release)
    : thread_ ([this, release] {
        std::unique_lock<std::mutex> lock (mutex_);
        if (cond_.wait_for (lock, std::chrono::seconds (kGuardSeconds), [this] { return disarmed_; }))
          return;
        fired_ = true;
        lock.unlock ();
        release ();
      })
  {
  }
  ~Watchdog () { Disarm (); }

  /* Whether the guard ran out first. */
  bool Disarm ()
  {
    {
      std::lock_guard<std::mutex> lock (mutex_);
      disarmed_ = true;
      cond_.notify_all ();
    }
    if (thread_.joinable ())
      thread_.join ();
    return fired_;
  }

private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool disarmed_ = false;
  bool fired_ = false;
  std::thread thread_;
};

/* One waiting call and how it ended. */
struct Call {
  MorvekSqliteDatabase *db = nullptr;
  GCancellable *cancellable = nullptr;
  /* The model or backup of the call. */
  GObject *object = nullptr;
  bool done = false;
  GError *error = nullptr;

  ~Call ()
  {
    if (object != nullptr)
      g_signal_handlers_disconnect_by_data (object, this);
    g_clear_object (&object);
    g_clear_object (&cancellable);
    g_clear_error (&error);
  }

  void End (GError *failure)
  {
    error = failure;
    done = true;
  }
};

void
OnExec (GObject *source, GAsyncResult *result, gpointer data)
{
  GError *error = nullptr;
  morvek_sqlite_database_exec_finish (MORVEK_SQLITE_DATABASE (source), result, &error);
  static_cast<Call *> (data)->End (error);
}

void
OnQuery (GObject *source, GAsyncResult *result, gpointer data)
{
  GError *error = nullptr;
  MorvekSqliteRowBatch *rows = morvek_sqlite_database_query_finish (MORVEK_SQLITE_DATABASE (source), result, &error);
  g_clear_object (&rows);
  static_cast<Call *> (data)->End (error);
}

void
OnBackup (GObject *source, GAsyncResult *result, gpointer data)
{
  GError *error = nullptr;
  morvek_sqlite_backup_run_finish (MORVEK_SQLITE_BACKUP (source), result, &error);
  static_cast<Call *> (data)->End (error);
}

void
OnLoading (GObject *model, GParamSpec *pspec, gpointer data)
{
  (void) pspec;
  MorvekSqliteQueryModel *self = MORVEK_SQLITE_QUERY_MODEL (model);
  if (!morvek_sqlite_query_model_get_loading (self))
    {
      const GError *error = morvek_sqlite_query_model_get_error (self);
      static_cast<Call *> (data)->End (error != nullptr ? g_error_copy (error) : nullptr);
    }
}

/* The calls that wait: each reads or writes the locked file. */
void
StartExec (Call *run, const std::string &)
{
  morvek_sqlite_database_exec_async (run->db, "INSERT INTO t VALUES (1)", run->cancellable, OnExec, run);
}

void
StartQuery (Call *run, const std::string &)
{
  morvek_sqlite_database_query_async (run->db, "SELECT count (*) FROM t", nullptr, run->cancellable, OnQuery, run);
}

void
StartModel (Call *run, const std::string &)
{
  run->object = G_OBJECT (morvek_sqlite_query_model_new (run->db, "SELECT n FROM t", nullptr));
  g_signal_connect (run->object, "notify::loading", G_CALLBACK (OnLoading), run);
}

void
StartBackup (Call *run, const std::string &copy)
{
  run->object = G_OBJECT (morvek_sqlite_backup_new (run->db, copy.c_str (), 1));
  morvek_sqlite_backup_run_async (MORVEK_SQLITE_BACKUP (run->object), run->cancellable, OnBackup, run);
}

/* A copy of another database into the locked one: the copy waits for the
 * destination's lock, through the destination's handler. */
void
StartBackupInto (Call *run, const std::string &)
{
  GError *error = nullptr;
  g_autoptr (MorvekSqliteDatabase) source =
    morvek_sqlite_database_open (":memory:", MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);
  ASSERT_NE (source, nullptr) << Describe (error);
  morvek_sqlite_database_exec (source, "CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (7)", &error);
  ASSERT_EQ (error, nullptr) << Describe (error);
  run->object = G_OBJECT (morvek_sqlite_backup_new_to_database (source, run->db, 1));
  morvek_sqlite_backup_run_async (MORVEK_SQLITE_BACKUP (run->object), run->cancellable, OnBackup, run);
}

void
OnMigrate (GObject *source, GAsyncResult *result, gpointer data)
{
  GError *error = nullptr;
  morvek_sqlite_database_migrate_finish (MORVEK_SQLITE_DATABASE (source), result, &error);
  static_cast<Call *> (data)->End (error);
}

void
StartMigrate (Call *run, const std::string &)
{
  static const gchar *const steps[] = { "CREATE TABLE m (n INTEGER)", nullptr };
  morvek_sqlite_database_migrate_async (run->db, steps, run->cancellable, OnMigrate, run);
}

/* The stops. A model is cancelled by dropping it: the next job on the
 * connection then runs at once. */
void
Cancel (Call *run)
{
  g_cancellable_cancel (run->cancellable);
}

void
DropModel (Call *run)
{
  g_signal_handlers_disconnect_by_data (run->object, run);
  g_clear_object (&run->object);
  morvek_sqlite_database_query_async (run->db, "SELECT 1", nullptr, nullptr, OnQuery, run);
}

void
Close (Call *run)
{
  morvek_sqlite_database_close (run->db);
}

void
Interrupt (Call *run)
{
  morvek_sqlite_database_interrupt (run->db);
}

} // namespace

class BusyWaitTest : public LibraryTest {
protected:
  void SetUp () override
  {
    LibraryTest::SetUp ();
    path_ = dir_.Path ("locked.db");
    holder_ = Open (path_);
    Exec (holder_, "PRAGMA journal_mode = DELETE; CREATE TABLE t (n INTEGER);"
                   "WITH RECURSIVE s (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 100) "
                   "INSERT INTO t SELECT n FROM s");
  }

  void TearDown () override
  {
    g_clear_object (&holder_);
    LibraryTest::TearDown ();
  }

  /* A connection to the locked file that waits up to @busy_timeout. */
  MorvekSqliteDatabase *OpenWatched (gint busy_timeout)
  {
    const std::string uri = std::string ("file:") + path_ + "?vfs=" + LockWatch::Install ();
    GError *error = nullptr;
    MorvekSqliteDatabase *db = morvek_sqlite_database_open (uri.c_str (), MORVEK_SQLITE_OPEN_MODE_READWRITE, TRUE, &error);
    if (db != nullptr)
      morvek_sqlite_database_set_busy_timeout (db, busy_timeout, &error);
    EXPECT_EQ (error, nullptr) << Describe (error);
    g_clear_error (&error);
    return db;
  }

  /* Takes the write lock again after a test case had to release it. */
  void HoldLock ()
  {
    if (!morvek_sqlite_database_get_in_transaction (holder_))
      Exec (holder_, "BEGIN EXCLUSIVE");
  }

  /* Ends the holder's transaction, from any thread. */
  void ReleaseLock ()
  {
    std::lock_guard<std::mutex> lock (release_mutex_);
    if (morvek_sqlite_database_get_in_transaction (holder_))
      Exec (holder_, "ROLLBACK");
  }

  TempDir dir_;
  std::string path_;
  MorvekSqliteDatabase *holder_ = nullptr;
  std::mutex release_mutex_;
};

TEST_F (BusyWaitTest, CancelCloseAndInterruptEndAnAsyncWait)
{
  const struct {
    const char *name;
    void (*start) (Call *, const std::string &);
    void (*stop) (Call *);
    GQuark domain;
    gint code;
  } cases[] = {
    { "exec_async, cancelled", StartExec, Cancel, G_IO_ERROR, G_IO_ERROR_CANCELLED },
    { "exec_async, closed", StartExec, Close, G_IO_ERROR, G_IO_ERROR_CLOSED },
    { "exec_async, interrupted", StartExec, Interrupt, MORVEK_SQLITE_SQLITE_ERROR, SQLITE_INTERRUPT },
    { "query_async, cancelled", StartQuery, Cancel, G_IO_ERROR, G_IO_ERROR_CANCELLED },
    { "query_async, closed", StartQuery, Close, G_IO_ERROR, G_IO_ERROR_CLOSED },
    { "query_async, interrupted", StartQuery, Interrupt, MORVEK_SQLITE_SQLITE_ERROR, SQLITE_INTERRUPT },
    /* The query after the dropped model's load succeeds. */
    { "query model, dropped", StartModel, DropModel, 0, 0 },
    { "query model, closed", StartModel, Close, G_IO_ERROR, G_IO_ERROR_CLOSED },
    { "query model, interrupted", StartModel, Interrupt, MORVEK_SQLITE_SQLITE_ERROR, SQLITE_INTERRUPT },
    { "backup, cancelled", StartBackup, Cancel, G_IO_ERROR, G_IO_ERROR_CANCELLED },
    { "backup, source closed", StartBackup, Close, G_IO_ERROR, G_IO_ERROR_CLOSED },
    { "backup, source interrupted", StartBackup, Interrupt, MORVEK_SQLITE_SQLITE_ERROR, SQLITE_INTERRUPT },
    { "backup into a connection, cancelled", StartBackupInto, Cancel, G_IO_ERROR, G_IO_ERROR_CANCELLED },
    { "backup into a connection, destination closed", StartBackupInto, Close, G_IO_ERROR, G_IO_ERROR_CLOSED },
    { "backup into a connection, destination interrupted", StartBackupInto, Interrupt, MORVEK_SQLITE_SQLITE_ERROR,
      SQLITE_INTERRUPT },
    { "migrate_async, cancelled", StartMigrate, Cancel, G_IO_ERROR, G_IO_ERROR_CANCELLED },
  };

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      Call run;
      run.db = OpenWatched (kHourMs);
      ASSERT_NE (run.db, nullptr);
      EXPECT_EQ (morvek_sqlite_database_get_busy_timeout (run.db), kHourMs);
      run.cancellable = g_cancellable_new ();
      const int refusals = LockWatch::Refusals ();

      HoldLock ();
      c.start (&run, dir_.Path ("copy.db"));
      EXPECT_TRUE (LockWatch::WaitRefusals (refusals + 2)) << "the call never waited for the lock";
      {
        Watchdog watchdog ([this] { ReleaseLock (); });
        c.stop (&run);
        while (!run.done)
          g_main_context_iteration (nullptr, TRUE);
        EXPECT_FALSE (watchdog.Disarm ()) << "nothing ended the wait within " << kGuardSeconds << " s";
      }

      if (c.domain == 0)
        {
          EXPECT_EQ (run.error, nullptr) << Describe (run.error);
        }
      else if (c.domain == MORVEK_SQLITE_SQLITE_ERROR)
        {
          EXPECT_TRUE (IsSqliteError (run.error, c.code, "interrupted"));
        }
      else
        {
          EXPECT_TRUE (run.error != nullptr && run.error->domain == c.domain && run.error->code == c.code)
            << Describe (run.error);
        }

      morvek_sqlite_database_close (run.db);
      g_clear_object (&run.object);
      g_object_unref (run.db);
      EXPECT_FALSE (g_file_test (dir_.Path ("copy.db").c_str (), G_FILE_TEST_EXISTS));
    }
}

/* A synchronous call waits on the caller's thread; another thread
 * interrupts it. */
TEST_F (BusyWaitTest, InterruptEndsASynchronousWait)
{
  const struct {
    const char *name;
    const char *sql;
  } cases[] = {
    { "a write", "INSERT INTO t VALUES (1)" },
    { "a read", "SELECT count (*) FROM t" },
  };

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      g_autoptr (MorvekSqliteDatabase) db = OpenWatched (kHourMs);
      ASSERT_NE (db, nullptr);
      HoldLock ();
      const int refusals = LockWatch::Refusals ();
      Watchdog watchdog ([this] { ReleaseLock (); });
      std::thread stopper ([&] {
        if (LockWatch::WaitRefusals (refusals + 2))
          morvek_sqlite_database_interrupt (db);
      });

      GError *error = nullptr;
      morvek_sqlite_database_exec (db, c.sql, &error);
      stopper.join ();
      EXPECT_FALSE (watchdog.Disarm ()) << "nothing ended the wait within " << kGuardSeconds << " s";
      EXPECT_TRUE (IsSqliteError (error, SQLITE_INTERRUPT, "interrupted"));
      g_clear_error (&error);

      /* The interrupt ended that call only. */
      morvek_sqlite_database_set_busy_timeout (db, 0, nullptr);
      morvek_sqlite_database_exec (db, c.sql, &error);
      EXPECT_TRUE (IsSqliteError (error, SQLITE_BUSY, "database is locked"));
      g_clear_error (&error);
    }
}

/* The library's wait tries the lock as often as SQLite's own, then gives
 * up as it does. */
TEST_F (BusyWaitTest, TheBusyTimeoutEndsAsSqlitesOwn)
{
  int tries[2];
  HoldLock ();
  for (int own = 0; own < 2; own++)
    {
      SCOPED_TRACE (own ? "SQLite's own wait" : "the library's wait");
      g_autoptr (MorvekSqliteDatabase) db = OpenWatched (own ? 0 : 60);
      ASSERT_NE (db, nullptr);
      if (own)
        Exec (db, "PRAGMA busy_timeout = 60");
      EXPECT_EQ (morvek_sqlite_database_get_busy_timeout (db), 60);
      const int refusals = LockWatch::Refusals ();
      GError *error = nullptr;

      morvek_sqlite_database_exec (db, "INSERT INTO t VALUES (1)", &error);
      EXPECT_TRUE (IsSqliteError (error, SQLITE_BUSY, "database is locked"));
      g_clear_error (&error);
      tries[own] = LockWatch::Refusals () - refusals;
    }
  EXPECT_EQ (tries[0], tries[1]);
  EXPECT_GT (tries[0], 1);
}
