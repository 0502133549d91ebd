/* Tests of MorvekSqliteChangeMonitor: which tables each kind of write
 * reports, rollbacks, filters, foreign commits and the connection's close. */

#include "test-support.h"

#include <glib/gstdio.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

/* GIO logs a debug message when it first loads its modules, which the
 * first file monitor does: loaded before any test's log capture. */
const bool gio_loaded = [] {
  // Making a GFile asks for the default GVfs, which is what loads the modules; the path itself is
  // never opened. As the initialiser of a namespace-scope constant it runs before main.
  g_autoptr (GFile) file = g_file_new_for_path (".");
  return file != NULL;
}();

/* One emission: the tables, or "cannot tell". */
struct Emission {
  // Set when the signal passed no table list; the set below is then empty, so comparing it with
  // the expected names fails too.
  bool unknown;
  // A set, so the order in which a monitor lists its tables does not matter to a test.
  std::set<std::string> tables;
};

/* Records what a monitor emits, and runs the thread-default main context
 * until it has emitted enough. */
class MonitorWatch {
public:
  // The handler is given this object's address, so a watch must stay where it was built. It takes
  // no reference: declare it after its monitor, so that it disconnects before the monitor goes.
  explicit MonitorWatch (MorvekSqliteChangeMonitor *monitor) : monitor_ (monitor)
  {
    g_signal_connect (monitor, "changed", G_CALLBACK (OnChanged), this);
  }
  ~MonitorWatch () { g_signal_handlers_disconnect_by_data (monitor_, this); }

  /* Runs the loop until @n emissions in all; FALSE after 30 s. */
  bool Wait (size_t n)
  {
    // The timeout source writes to this local, so the source must be gone before the function
    // returns.
    bool timed_out = false;
    guint timeout = g_timeout_add (ScaledTimeoutMs (30000), Fire, &timed_out);
    // The count is of all emissions since the watch was made, not of new ones: with two already
    // recorded, Wait (2) returns at once and Wait (3) blocks for one more. The blocking iteration
    // cannot hang, as the timeout wakes it.
    while (emissions.size () < n && !timed_out)
      g_main_context_iteration (NULL, TRUE);
    // A timeout that fired has already removed itself through G_SOURCE_REMOVE, and removing an
    // unknown source id would log a critical.
    if (!timed_out)
      g_source_remove (timeout);
    return !timed_out;
  }

  /* Lets every source that is ready run, without blocking. */
  static void Drain ()
  {
    // Sources that are due later, such as a timeout still running, are not waited for: this shows
    // only that nothing more is ready now.
    while (g_main_context_iteration (NULL, FALSE))
      ;
  }

  // In order of arrival and never cleared, so tests index it from the start or compare its size
  // with an earlier one.
  std::vector<Emission> emissions;

private:
  static gboolean Fire (gpointer data)
  {
    *static_cast<bool *> (data) = true;
    return G_SOURCE_REMOVE;
  }
  static void OnChanged (MorvekSqliteChangeMonitor *, const gchar *const *tables, gpointer data)
  {
    // A NULL list, as opposed to a list of names, is how the signal says that it cannot tell.
    Emission emission = { tables == NULL, {} };
    // The list ends with NULL. When there is no list the loop starts at NULL and leaves the set
    // empty.
    for (const gchar *const *name = tables; name != NULL && *name != NULL; name++)
      emission.tables.insert (*name);
    static_cast<MonitorWatch *> (data)->emissions.push_back (emission);
  }

  MorvekSqliteChangeMonitor *monitor_;
};

// Rows matter to the cases: child 1 hangs on parent 1 for the cascade, w has one row to update,
// while u starts empty. SQLite's update hook is not called for a WITHOUT ROWID table, which makes
// w a case of its own.
const char *const schema = "PRAGMA journal_mode = WAL;"
                           "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
                           "CREATE TABLE u (id INTEGER PRIMARY KEY, v TEXT);"
                           "CREATE TABLE log (what TEXT);"
                           "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                           "CREATE TABLE child (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES parent ON DELETE CASCADE);"
                           "CREATE TABLE w (k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID;"
                           "CREATE TABLE logged (v TEXT);"
                           "CREATE TRIGGER logged_insert AFTER INSERT ON logged BEGIN INSERT INTO log VALUES (new.v); END;"
                           "INSERT INTO parent VALUES (1); INSERT INTO child VALUES (1, 1);"
                           "INSERT INTO w VALUES ('a', 1); INSERT INTO t VALUES (1, 'x');";

class ChangeMonitorTest : public LibraryTest {
protected:
  void SetUp () override
  {
    LibraryTest::SetUp ();
    path_ = dir_.Path ("changes.db");
    writer_ = Open (path_);
    Exec (writer_, schema);
    // SQLite keeps this setting per connection, not in the file. Without it the delete from parent
    // would not cascade to child.
    Exec (writer_, "PRAGMA foreign_keys = ON");
    // Opened once the file is in WAL mode and has its schema, so no monitor on it sees the setup's
    // commits.
    reader_ = Open (path_);
  }
  void TearDown () override
  {
    g_clear_object (&writer_);
    g_clear_object (&reader_);
    // Runs what the monitors and connections left queued on the context before the base class
    // tears down.
    MonitorWatch::Drain ();
    LibraryTest::TearDown ();
  }

  TempDir dir_;
  std::string path_;
  // Makes the changes, while most monitors sit on reader_: what they report has then crossed from
  // one connection to another.
  MorvekSqliteDatabase *writer_ = nullptr;
  MorvekSqliteDatabase *reader_ = nullptr;
};

struct WriteCase {
  const char *name;
  const char *sql;
  std::set<std::string> tables;
};

TEST_F (ChangeMonitorTest, EachKindOfWriteReportsItsTables)
{
  // The cases share one database and run in order. Table u is still empty at both "script" and
  // "delete without where", yet is expected: a statement reports the tables it writes to, even if
  // it changes no row.
  const WriteCase cases[] = {
    { "plain insert", "INSERT INTO t (v) VALUES ('a')", { "t" } },
    { "script", "INSERT INTO t (v) VALUES ('b'); UPDATE u SET v = 'c'", { "t", "u" } },
    { "trigger", "INSERT INTO logged VALUES ('d')", { "logged", "log" } },
    { "foreign-key cascade", "DELETE FROM parent WHERE id = 1", { "parent", "child" } },
    { "delete without where", "DELETE FROM u", { "u" } },
    { "without rowid", "UPDATE w SET v = v + 1", { "w" } },
    { "returning", "INSERT INTO t (v) VALUES ('e') RETURNING id", { "t" } },
    { "transaction", "BEGIN; INSERT INTO t (v) VALUES ('f'); INSERT INTO u (v) VALUES ('g'); COMMIT", { "t", "u" } },
  };

  g_autoptr (MorvekSqliteChangeMonitor) monitor = morvek_sqlite_change_monitor_new (reader_, NULL);
  MonitorWatch watch (monitor);

  for (const WriteCase &c : cases)
    {
      SCOPED_TRACE (c.name);
      // One monitor serves all the cases, so each counts from where the last one stopped.
      size_t before = watch.emissions.size ();
      Exec (writer_, c.sql);
      ASSERT_TRUE (watch.Wait (before + 1));
      // Draining after the wait catches a surplus emission. The "script" case commits twice, once
      // for each statement, and must still arrive as one, since the loop does not run between
      // them.
      MonitorWatch::Drain ();
      ASSERT_EQ (watch.emissions.size (), before + 1);
      EXPECT_FALSE (watch.emissions.back ().unknown);
      EXPECT_EQ (watch.emissions.back ().tables, c.tables);
    }
}

TEST_F (ChangeMonitorTest, PreparedStatementAndAsyncWritesReport)
{
  g_autoptr (MorvekSqliteChangeMonitor) monitor = morvek_sqlite_change_monitor_new (reader_, NULL);
  MonitorWatch watch (monitor);

  /* The same statement run twice reports each time. */
  g_autoptr (MorvekSqliteStatement) insert = Prepare (writer_, "INSERT INTO u (v) VALUES ('p')");
  for (size_t i = 1; i <= 2; i++)
    {
      ExpectStep (insert, MORVEK_SQLITE_STEP_RESULT_DONE);
      morvek_sqlite_statement_reset (insert, NULL);
      ASSERT_TRUE (watch.Wait (i));
      EXPECT_EQ (watch.emissions.back ().tables, std::set<std::string> { "u" });
    }

  bool done = false;
  // The completion callback and the emission both come through the main context, in either order.
  morvek_sqlite_database_execute_async (
    writer_, "UPDATE w SET v = 7", NULL, NULL,
    [] (GObject *source, GAsyncResult *result, gpointer data) {
      g_autoptr (GError) error = NULL;
      morvek_sqlite_database_execute_finish (MORVEK_SQLITE_DATABASE (source), result, &error);
      EXPECT_EQ (error, nullptr);
      *static_cast<bool *> (data) = true;
    },
    &done);
  ASSERT_TRUE (watch.Wait (3));
  EXPECT_EQ (watch.emissions.back ().tables, std::set<std::string> { "w" });
  // The callback writes to a local, so the test must not end before it has run.
  while (!done)
    g_main_context_iteration (NULL, TRUE);
}

TEST_F (ChangeMonitorTest, RollbackReportsNothingAndFilterKeepsToItsTables)
{
  // Upper case on purpose: the filter has to match table u without regard to case, and the
  // emission still spells the name "u".
  const gchar *const watched[] = { "U", NULL };
  g_autoptr (MorvekSqliteChangeMonitor) all = morvek_sqlite_change_monitor_new (reader_, NULL);
  g_autoptr (MorvekSqliteChangeMonitor) some = morvek_sqlite_change_monitor_new (reader_, watched);
  MonitorWatch watch_all (all);
  MonitorWatch watch_some (some);

  Exec (writer_, "BEGIN; INSERT INTO u (v) VALUES ('gone'); ROLLBACK");
  Exec (writer_, "INSERT INTO t (v) VALUES ('kept')");
  Exec (writer_, "INSERT INTO u (v) VALUES ('kept')");
  // The insert into u is the last commit and the only one this filter lets through.
  ASSERT_TRUE (watch_some.Wait (1));
  ASSERT_TRUE (watch_all.Wait (1));
  MonitorWatch::Drain ();

  /* Both commits may join one emission of the unfiltered monitor; the
   * rolled-back insert into u never shows before them. */
  std::set<std::string> seen;
  for (const Emission &e : watch_all.emissions)
    seen.insert (e.tables.begin (), e.tables.end ());
  EXPECT_EQ (seen, (std::set<std::string> { "t", "u" }));
  // The commit into t comes first, so the first emission holds t, alone or with u. An emission of
  // u alone here would be the rolled-back insert.
  EXPECT_NE (watch_all.emissions.front ().tables, std::set<std::string> { "u" });
  ASSERT_EQ (watch_some.emissions.size (), 1u);
  EXPECT_EQ (watch_some.emissions[0].tables, std::set<std::string> { "u" });
}

TEST_F (ChangeMonitorTest, ForeignCommitAndSchemaChangeCannotTell)
{
  g_autoptr (MorvekSqliteChangeMonitor) monitor = morvek_sqlite_change_monitor_new (reader_, NULL);
  MonitorWatch watch (monitor);

  /* A connection the library did not open. */
  sqlite3 *foreign = NULL;
  // Opened with plain SQLite, so the library sees that the file changed but not which tables were
  // written.
  ASSERT_EQ (sqlite3_open (path_.c_str (), &foreign), SQLITE_OK);
  ASSERT_EQ (sqlite3_exec (foreign, "INSERT INTO t (v) VALUES ('foreign')", NULL, NULL, NULL), SQLITE_OK);
  sqlite3_close (foreign);
  ASSERT_TRUE (watch.Wait (1));
  EXPECT_TRUE (watch.emissions.back ().unknown);

  // A schema change is reported as unknown even when the library's own connection makes it.
  Exec (writer_, "CREATE TABLE later (x)");
  ASSERT_TRUE (watch.Wait (2));
  EXPECT_TRUE (watch.emissions.back ().unknown);

  /* A trigger made since: the statement's write set is learnt again. */
  g_autoptr (MorvekSqliteStatement) insert = Prepare (writer_, "INSERT INTO later VALUES (1)");
  ExpectStep (insert, MORVEK_SQLITE_STEP_RESULT_DONE);
  morvek_sqlite_statement_reset (insert, NULL);
  ASSERT_TRUE (watch.Wait (3));
  EXPECT_EQ (watch.emissions.back ().tables, std::set<std::string> { "later" });
  Exec (writer_, "CREATE TRIGGER later_log AFTER INSERT ON later BEGIN INSERT INTO log VALUES ('l'); END");
  ASSERT_TRUE (watch.Wait (4));
  // The statement is the one prepared before the trigger existed, and it must now report log as
  // well. The insert commits as the step returns DONE, so no reset is needed before waiting.
  ExpectStep (insert, MORVEK_SQLITE_STEP_RESULT_DONE);
  ASSERT_TRUE (watch.Wait (5));
  EXPECT_EQ (watch.emissions.back ().tables, (std::set<std::string> { "later", "log" }));
}

TEST_F (ChangeMonitorTest, CloseStopsTheMonitorWithoutASignal)
{
  g_autoptr (MorvekSqliteChangeMonitor) monitor = morvek_sqlite_change_monitor_new (reader_, NULL);
  MonitorWatch watch (monitor);
  bool cancelled = false;
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
  g_signal_connect (monitor, "notify::cancelled", G_CALLBACK (+[] (GObject *, GParamSpec *, gpointer data) {
                      *static_cast<bool *> (data) = true;
                    }),
                    &cancelled);

  /* A commit waits for the context when the connection closes. */
  Exec (reader_, "INSERT INTO t (v) VALUES ('last')");
  // The loop has not run since the insert, so its report is still pending here and must be
  // dropped, not delivered.
  morvek_sqlite_database_close (reader_);
  while (!cancelled)
    g_main_context_iteration (NULL, TRUE);
  Exec (writer_, "INSERT INTO t (v) VALUES ('after')");
  MonitorWatch::Drain ();

  EXPECT_TRUE (morvek_sqlite_change_monitor_is_cancelled (monitor));
  EXPECT_TRUE (watch.emissions.empty ());
  // The flag is declared after the monitor and so is destroyed first; the handler must not outlive
  // it.
  g_signal_handlers_disconnect_by_data (monitor, &cancelled);
}

TEST_F (ChangeMonitorTest, CancelAndRateLimit)
{
  g_autoptr (MorvekSqliteChangeMonitor) monitor = morvek_sqlite_change_monitor_new (reader_, NULL);
  MonitorWatch watch (monitor);

  morvek_sqlite_change_monitor_set_rate_limit (monitor, 100);
  EXPECT_EQ (morvek_sqlite_change_monitor_get_rate_limit (monitor), 100);
  Exec (writer_, "INSERT INTO t (v) VALUES ('1')");
  ASSERT_TRUE (watch.Wait (1));
  /* Within the limit: the two commits join one emission. */
  Exec (writer_, "INSERT INTO t (v) VALUES ('2')");
  Exec (writer_, "INSERT INTO u (v) VALUES ('3')");
  ASSERT_TRUE (watch.Wait (2));
  EXPECT_EQ (watch.emissions[1].tables, (std::set<std::string> { "t", "u" }));

  Exec (writer_, "INSERT INTO t (v) VALUES ('4')");
  // The commit of '4' came before the cancel but was not yet emitted: the count has to stay at 2.
  morvek_sqlite_change_monitor_cancel (monitor);
  MonitorWatch::Drain ();
  EXPECT_EQ (watch.emissions.size (), 2u);
  EXPECT_TRUE (morvek_sqlite_change_monitor_is_cancelled (monitor));
}

TEST_F (ChangeMonitorTest, InMemoryDatabaseSeesItsOwnCommits)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  Exec (db, "CREATE TABLE m (x)");
  // Made after the table, so the first emission is the insert's and not the unknown one of a
  // schema change.
  g_autoptr (MorvekSqliteChangeMonitor) monitor = morvek_sqlite_change_monitor_new (db, NULL);
  MonitorWatch watch (monitor);

  Exec (db, "INSERT INTO m VALUES (1)");
  ASSERT_TRUE (watch.Wait (1));
  EXPECT_EQ (watch.emissions[0].tables, std::set<std::string> { "m" });
  morvek_sqlite_database_close (db);
  MonitorWatch::Drain ();
}

/* Holds a statement inside its step, its connection's mutex taken, until
 * released; or, for a transaction, between two of its statements. */
struct WriteGate {
  /* Standard rather than GLib's: ThreadSanitizer sees these. */
  std::mutex lock;
  std::condition_variable cond;
  // Both flags are guarded by the lock and only ever go from false to true, so a gate serves one
  // write.
  bool entered = false;
  bool released = false;

  void Set (bool WriteGate::*flag)
  {
    std::lock_guard<std::mutex> guard (lock);
    this->*flag = true;
    cond.notify_all ();
  }
  void WaitFor (bool WriteGate::*flag)
  {
    std::unique_lock<std::mutex> guard (lock);
    // The predicate covers a flag set before the wait began as well as a spurious wakeup.
    cond.wait (guard, [&] { return this->*flag; });
  }
  /* The SQL function hold(): SQL NULL, once released. */
  static void Hold (const GValue *, guint, GValue *, gpointer data, GError **)
  {
    WriteGate *gate = static_cast<WriteGate *> (data);
    gate->Set (&WriteGate::entered);
    gate->WaitFor (&WriteGate::released);
  }
};

struct OpenWriteCase {
  const char *name;
  // In memory, the writing thread and the monitor share one connection; with a file, writer_
  // writes and the monitor is on reader_.
  bool memory;
  bool in_step;
};

/* Connections listen only while a monitor exists: one made while another
 * thread is writing must still hear of that write's commit. */
TEST_F (ChangeMonitorTest, MonitorMadeDuringAWriteOnAnotherThreadHearsItsCommit)
{
  const OpenWriteCase cases[] = {
    { "file, transaction open", false, false },
    { "file, statement running", false, true },
    { "in memory, transaction open", true, false },
    { "in memory, statement running", true, true },
  };

  for (const OpenWriteCase &c : cases)
    {
      SCOPED_TRACE (c.name);
      g_autoptr (MorvekSqliteDatabase) memory = c.memory ? OpenMemory () : NULL;
      if (memory != NULL)
        Exec (memory, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
      // Declared inside the loop, so each case starts with both gate flags false.
      struct Job {
        MorvekSqliteDatabase *db;
        bool in_step;
        WriteGate gate;
      } job;
      job.db = c.memory ? memory : writer_;
      job.in_step = c.in_step;
      // The function runs on the writer thread, not on the one that registers it here, hence the
      // any-thread flag.
      ASSERT_TRUE (morvek_sqlite_database_create_function (job.db, "hold", 0, MORVEK_SQLITE_FUNCTION_FLAGS_ANY_THREAD,
                                                           WriteGate::Hold, &job.gate, NULL, NULL));

      GThread *thread = g_thread_new (
        "writer",
        [] (gpointer data) -> gpointer {
          Job *job = static_cast<Job *> (data);
          if (job->in_step)
            Exec (job->db, "INSERT INTO t (v) VALUES (hold ())");
          else
            {
              // The script leaves its transaction open, so the gate holds the thread between two
              // calls, with no statement running.
              Exec (job->db, "BEGIN; INSERT INTO t (v) VALUES ('open')");
              job->gate.Set (&WriteGate::entered);
              job->gate.WaitFor (&WriteGate::released);
              Exec (job->db, "COMMIT");
            }
          return NULL;
        },
        &job);
      // Without this wait the monitor could be made before the write began, and the case would
      // test nothing.
      job.gate.WaitFor (&WriteGate::entered);
      // In the in-step cases the writer holds its connection's mutex until the release below, so
      // this call has to return without waiting for that mutex, or the test would deadlock.
      g_autoptr (MorvekSqliteChangeMonitor) monitor =
        morvek_sqlite_change_monitor_new (c.memory ? memory : reader_, NULL);
      MonitorWatch watch (monitor);
      job.gate.Set (&WriteGate::released);
      g_thread_join (thread);

      ASSERT_TRUE (watch.Wait (1));
      const Emission &heard = watch.emissions[0];
      // Either answer is right for the write that was already open; naming other tables without t
      // is not.
      EXPECT_TRUE (heard.unknown || heard.tables.count ("t") == 1);
      /* The connection is heard by name from then on: at once, or, when
       * it was busy, once the monitor's context has tried it again. */
      for (int i = 0; i < 100 && watch.emissions.back ().unknown; i++)
        {
          Exec (job.db, "INSERT INTO t (v) VALUES ('next')");
          ASSERT_TRUE (watch.Wait (watch.emissions.size () + 1));
        }
      EXPECT_EQ (watch.emissions.back ().tables, std::set<std::string> { "t" });
      // The function's data points into job, which ends with this iteration, so it is removed
      // first.
      ASSERT_TRUE (morvek_sqlite_database_remove_function (job.db, "hold", 0, NULL));
    }
}

/* Made by a function that the very statement that writes runs, on its
 * thread: the connection starts listening inside that statement, which
 * SQLite does not time, and its commit is heard when the connection's
 * next statement ends. */
TEST_F (ChangeMonitorTest, MonitorMadeInsideTheWritingStatementHearsItsCommit)
{
  struct Made {
    MorvekSqliteDatabase *db;
    MorvekSqliteChangeMonitor *monitor;
  } made = { OpenMemory (), NULL };
  Exec (made.db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  ASSERT_TRUE (morvek_sqlite_database_create_function (
    made.db, "watch", 0, MORVEK_SQLITE_FUNCTION_FLAGS_NONE,
    [] (const GValue *, guint, GValue *, gpointer data, GError **) {
      Made *made = static_cast<Made *> (data);
      made->monitor = morvek_sqlite_change_monitor_new (made->db, NULL);
    },
    &made, NULL, NULL));

  // A single row, so the function runs once and makes one monitor.
  Exec (made.db, "INSERT INTO t (v) VALUES (watch ())");
  ASSERT_NE (made.monitor, nullptr);
  {
    MonitorWatch watch (made.monitor);
    // Writes nothing itself, so whatever is heard after it comes from the insert.
    Exec (made.db, "SELECT 1");
    EXPECT_TRUE (watch.Wait (1));
    for (const Emission &heard : watch.emissions)
      EXPECT_TRUE (heard.unknown || heard.tables.count ("t") == 1);
  }

  EXPECT_TRUE (morvek_sqlite_database_remove_function (made.db, "watch", 0, NULL));
  g_object_unref (made.monitor);
  g_object_unref (made.db);
}

TEST_F (ChangeMonitorTest, AttachedFileReachesItsOwnMonitors)
{
  std::string other = dir_.Path ("other.db");
  g_autoptr (MorvekSqliteDatabase) other_db = Open (other);
  Exec (other_db, "CREATE TABLE x (v)");
  g_autoptr (MorvekSqliteChangeMonitor) of_other = morvek_sqlite_change_monitor_new (other_db, NULL);
  g_autoptr (MorvekSqliteChangeMonitor) of_main = morvek_sqlite_change_monitor_new (reader_, NULL);
  MonitorWatch watch_other (of_other);
  MonitorWatch watch_main (of_main);

  std::string attach = "ATTACH '" + other + "' AS aux";
  Exec (writer_, attach.c_str ());
  // The table is reported to the other file's monitor as plain "x", without the schema name it was
  // attached under.
  Exec (writer_, "INSERT INTO aux.x VALUES (1)");
  Exec (writer_, "INSERT INTO main.t (v) VALUES ('main')");
  ASSERT_TRUE (watch_other.Wait (1));
  ASSERT_TRUE (watch_main.Wait (1));
  MonitorWatch::Drain ();
  EXPECT_EQ (watch_other.emissions[0].tables, std::set<std::string> { "x" });
  // Exactly one emission after draining: the commit to the attached file did not reach the main
  // file's monitor.
  ASSERT_EQ (watch_main.emissions.size (), 1u);
  EXPECT_EQ (watch_main.emissions[0].tables, std::set<std::string> { "t" });
}

TEST_F (ChangeMonitorTest, DeletedFileIsReported)
{
  g_autoptr (MorvekSqliteChangeMonitor) monitor = morvek_sqlite_change_monitor_new (reader_, NULL);
  MonitorWatch watch (monitor);

  // The connections still have the file open; no commit goes with the deletion, so there are no
  // tables to name.
  ASSERT_EQ (g_unlink (path_.c_str ()), 0);
  ASSERT_TRUE (watch.Wait (1));
  EXPECT_TRUE (watch.emissions[0].unknown);
}

TEST_F (ChangeMonitorTest, NewOnClosedConnectionIsCritical)
{
  morvek_sqlite_database_close (reader_);
  EXPECT_EQ (morvek_sqlite_change_monitor_new (reader_, NULL), nullptr);
  // The expected text includes the asserted expression, so renaming that variable in the library
  // breaks this test. A closed connection fails on its handle, a NULL one on db.
  ExpectCritical ("morvek_sqlite_change_monitor_new: assertion 'handle != NULL' failed");
  EXPECT_EQ (morvek_sqlite_change_monitor_new (NULL, NULL), nullptr);
  ExpectCritical ("morvek_sqlite_change_monitor_new: assertion 'db != NULL' failed");
}

} // namespace
