/* Tests of a live MorvekSqliteQueryModel: the smallest change for each
 * write, kept row objects, unrelated tables, failures, close and drop. */

#include "test-support.h"

#include <string>
#include <vector>

namespace {

/* GIO logs a debug message when it first loads its modules, which the
 * first file monitor does: loaded before any test's log capture. */
const bool gio_loaded = [] {
  g_autoptr (GFile) file = g_file_new_for_path (".");
  return file != NULL;
}();

struct Change {
  guint position;
  guint removed;
  guint added;
  bool operator== (const Change &other) const
  {
    return position == other.position && removed == other.removed && added == other.added;
  }
};

void
PrintTo (const Change &c, std::ostream *os)
{
  *os << "(" << c.position << ", " << c.removed << ", " << c.added << ")";
}

gboolean
Fire (gpointer data)
{
  *static_cast<bool *> (data) = true;
  return G_SOURCE_REMOVE;
}

/* Runs the thread-default context until @done; FALSE after 30 s. */
template <typename Predicate>
bool
RunUntil (Predicate done)
{
  bool timed_out = false;
  guint timeout = g_timeout_add (ScaledTimeoutMs (30000), Fire, &timed_out);
  while (!done () && !timed_out)
    g_main_context_iteration (NULL, TRUE);
  if (!timed_out)
    g_source_remove (timeout);
  return !timed_out;
}

/* Waits until every job queued on @db so far has ended and its callback,
 * and whatever it posted, has run. */
void
Barrier (MorvekSqliteDatabase *db)
{
  bool done = false;
  morvek_sqlite_database_execute_async (
    db, "SELECT 1", NULL, NULL,
    [] (GObject *source, GAsyncResult *result, gpointer data) {
      morvek_sqlite_database_execute_finish (MORVEK_SQLITE_DATABASE (source), result, NULL);
      *static_cast<bool *> (data) = true;
    },
    &done);
  ASSERT_TRUE (RunUntil ([&] { return done; }));
  while (g_main_context_iteration (NULL, FALSE))
    ;
}

class LiveModelTest : public LibraryTest {
protected:
  void SetUp () override
  {
    LibraryTest::SetUp ();
    path_ = dir_.Path ("live.db");
    writer_ = Open (path_);
    Exec (writer_, "PRAGMA journal_mode = WAL;"
                   "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
                   "CREATE TABLE other (x);"
                   "INSERT INTO t (v) VALUES ('a'), ('b'), ('c'), ('d')");
    reader_ = Open (path_);
  }
  void TearDown () override
  {
    if (model_ != nullptr)
      g_signal_handlers_disconnect_by_data (model_, this);
    g_clear_object (&model_);
    g_clear_object (&writer_);
    if (reader_ != nullptr)
      morvek_sqlite_database_close (reader_);
    while (g_main_context_iteration (NULL, FALSE))
      ;
    g_clear_object (&reader_);
    LibraryTest::TearDown ();
  }

  /* A live model of @sql on the reader, loaded and caught up. */
  void MakeModel (const char *sql)
  {
    model_ = morvek_sqlite_query_model_new (reader_, sql, NULL);
    morvek_sqlite_query_model_set_live (model_, TRUE);
    ASSERT_TRUE (RunUntil ([&] { return !morvek_sqlite_query_model_get_loading (model_); }));
    Barrier (reader_);
    g_signal_connect (model_, "items-changed", G_CALLBACK (OnItemsChanged), this);
  }

  /* Runs until @n changes in all have been announced. */
  bool WaitChanges (size_t n)
  {
    return RunUntil ([&] { return changes_.size () >= n; });
  }

  std::string Value (guint position)
  {
    g_autoptr (MorvekSqliteRow) row = MORVEK_SQLITE_ROW (g_list_model_get_item (G_LIST_MODEL (model_), position));
    g_auto (GValue) value = G_VALUE_INIT;
    morvek_sqlite_row_get_value (row, 1, &value, NULL);
    return G_VALUE_HOLDS_STRING (&value) ? g_value_get_string (&value) : "";
  }

  static void OnItemsChanged (GListModel *, guint position, guint removed, guint added, gpointer data)
  {
    static_cast<LiveModelTest *> (data)->changes_.push_back ({ position, removed, added });
  }

  TempDir dir_;
  std::string path_;
  MorvekSqliteDatabase *writer_ = nullptr;
  MorvekSqliteDatabase *reader_ = nullptr;
  MorvekSqliteQueryModel *model_ = nullptr;
  std::vector<Change> changes_;
};

struct EditCase {
  const char *name;
  const char *sql;
  Change change;
  const char *value_at_change;
};

TEST_F (LiveModelTest, EachWriteIsTheSmallestChange)
{
  MakeModel ("SELECT id, v FROM t ORDER BY id");
  ASSERT_EQ (g_list_model_get_n_items (G_LIST_MODEL (model_)), 4u);

  const EditCase cases[] = {
    { "insert at the end", "INSERT INTO t (v) VALUES ('e')", { 4, 0, 1 }, "e" },
    { "update of one row", "UPDATE t SET v = 'B' WHERE id = 2", { 1, 1, 1 }, "B" },
    { "delete of one row", "DELETE FROM t WHERE id = 3", { 2, 1, 0 }, "d" },
    { "insert in the middle", "INSERT INTO t (id, v) VALUES (3, 'C')", { 2, 0, 1 }, "C" },
  };

  for (const EditCase &c : cases)
    {
      SCOPED_TRACE (c.name);
      g_autoptr (GObject) first = G_OBJECT (g_list_model_get_item (G_LIST_MODEL (model_), 0));
      guint last_position = g_list_model_get_n_items (G_LIST_MODEL (model_)) - 1;
      g_autoptr (GObject) last = G_OBJECT (g_list_model_get_item (G_LIST_MODEL (model_), last_position));
      size_t before = changes_.size ();

      Exec (writer_, c.sql);
      ASSERT_TRUE (WaitChanges (before + 1));
      Barrier (reader_);
      ASSERT_EQ (changes_.size (), before + 1);
      EXPECT_EQ (changes_.back (), c.change);
      EXPECT_EQ (Value (c.change.position), c.value_at_change);

      /* Rows outside the change keep their objects. */
      g_autoptr (GObject) first_now = G_OBJECT (g_list_model_get_item (G_LIST_MODEL (model_), 0));
      EXPECT_EQ (first_now, first);
      guint n = g_list_model_get_n_items (G_LIST_MODEL (model_));
      if (c.change.position < last_position)
        {
          g_autoptr (GObject) last_now = G_OBJECT (g_list_model_get_item (G_LIST_MODEL (model_), n - 1));
          EXPECT_EQ (last_now, last);
        }
    }
}

TEST_F (LiveModelTest, UnrelatedWritesRunNothing)
{
  /* Every run gives new values: a run would show as a change. */
  MakeModel ("SELECT id, random () AS r FROM t");
  g_autoptr (MorvekSqliteChangeMonitor) monitor = morvek_sqlite_change_monitor_new (reader_, NULL);
  bool heard = false;
  g_signal_connect (monitor, "changed", G_CALLBACK (+[] (MorvekSqliteChangeMonitor *, const gchar *const *, gpointer data) {
                      *static_cast<bool *> (data) = true;
                    }),
                    &heard);

  Exec (writer_, "INSERT INTO other VALUES (1)");
  ASSERT_TRUE (RunUntil ([&] { return heard; }));
  Barrier (reader_);
  EXPECT_TRUE (changes_.empty ());

  Exec (writer_, "UPDATE t SET v = v");
  ASSERT_TRUE (WaitChanges (1));
  EXPECT_EQ (changes_[0], (Change { 0, 4, 4 }));
  g_signal_handlers_disconnect_by_data (monitor, &heard);
}

TEST_F (LiveModelTest, ChangesDuringARunCoalesce)
{
  MakeModel ("SELECT id, v FROM t ORDER BY id");

  for (int i = 0; i < 50; i++)
    Exec (writer_, "INSERT INTO t (v) VALUES ('many')");
  ASSERT_TRUE (RunUntil ([&] { return g_list_model_get_n_items (G_LIST_MODEL (model_)) == 54; }));
  Barrier (reader_);
  EXPECT_EQ (g_list_model_get_n_items (G_LIST_MODEL (model_)), 54u);
  EXPECT_LT (changes_.size (), 50u);
  guint n = 4;
  for (const Change &c : changes_)
    {
      EXPECT_EQ (c.position, n);
      EXPECT_EQ (c.removed, 0u);
      n += c.added;
    }
}

TEST_F (LiveModelTest, FailedRunKeepsRowsAndSetsError)
{
  MakeModel ("SELECT id, v FROM t ORDER BY id");

  Exec (writer_, "ALTER TABLE t RENAME TO gone");
  ASSERT_TRUE (RunUntil ([&] { return morvek_sqlite_query_model_get_error (model_) != NULL; }));
  EXPECT_TRUE (IsSqliteError (morvek_sqlite_query_model_get_error (model_), SQLITE_ERROR, "no such table: t"));
  EXPECT_EQ (g_list_model_get_n_items (G_LIST_MODEL (model_)), 4u);
  EXPECT_TRUE (changes_.empty ());

  Exec (writer_, "ALTER TABLE gone RENAME TO t; INSERT INTO t (v) VALUES ('back')");
  ASSERT_TRUE (WaitChanges (1));
  Barrier (reader_);
  EXPECT_EQ (morvek_sqlite_query_model_get_error (model_), nullptr);
  EXPECT_EQ (changes_.back (), (Change { 4, 0, 1 }));
}

TEST_F (LiveModelTest, ForeignCommitIsFollowed)
{
  MakeModel ("SELECT id, v FROM t ORDER BY id");

  sqlite3 *foreign = NULL;
  ASSERT_EQ (sqlite3_open (path_.c_str (), &foreign), SQLITE_OK);
  ASSERT_EQ (sqlite3_exec (foreign, "INSERT INTO t (v) VALUES ('foreign')", NULL, NULL, NULL), SQLITE_OK);
  sqlite3_close (foreign);

  ASSERT_TRUE (WaitChanges (1));
  EXPECT_EQ (changes_[0], (Change { 4, 0, 1 }));
  EXPECT_EQ (Value (4), "foreign");
}

TEST_F (LiveModelTest, CloseStopsTheModel)
{
  MakeModel ("SELECT id, v FROM t ORDER BY id");

  Exec (writer_, "INSERT INTO t (v) VALUES ('late')");
  morvek_sqlite_database_close (reader_);
  ASSERT_TRUE (RunUntil ([&] { return morvek_sqlite_query_model_get_error (model_) != NULL; }));
  const GError *error = morvek_sqlite_query_model_get_error (model_);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CLOSED)) << Describe (error);
  EXPECT_FALSE (morvek_sqlite_query_model_get_live (model_));
  size_t seen = changes_.size ();

  Exec (writer_, "INSERT INTO t (v) VALUES ('after')");
  Barrier (writer_);
  EXPECT_EQ (changes_.size (), seen);
  EXPECT_EQ (g_list_model_get_n_items (G_LIST_MODEL (model_)), 4u + seen);
}

TEST_F (LiveModelTest, ModelDroppedDuringARun)
{
  MakeModel ("WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < 20000) "
             "SELECT s.i, t.v FROM s, t");

  Exec (writer_, "INSERT INTO t (v) VALUES ('x')");
  /* The run the insert set off is queued or running: drop the model. */
  ASSERT_TRUE (RunUntil ([&] { return g_main_context_pending (NULL) == FALSE; }));
  FinalizeWatch watch (model_);
  g_signal_handlers_disconnect_by_data (model_, this);
  g_clear_object (&model_);
  EXPECT_TRUE (watch.finalized ());
  Barrier (reader_);
}

TEST_F (LiveModelTest, LiveIsAProperty)
{
  g_autoptr (MorvekSqliteQueryModel) model = morvek_sqlite_query_model_new (reader_, "SELECT v FROM t", NULL);
  gboolean live = TRUE;
  g_object_get (model, "live", &live, NULL);
  EXPECT_FALSE (live);
  g_object_set (model, "live", TRUE, NULL);
  EXPECT_TRUE (morvek_sqlite_query_model_get_live (model));
  morvek_sqlite_query_model_set_live (model, FALSE);
  EXPECT_FALSE (morvek_sqlite_query_model_get_live (model));
  ASSERT_TRUE (RunUntil ([&] { return !morvek_sqlite_query_model_get_loading (model); }));
  Barrier (reader_);
}

TEST_F (LiveModelTest, LiveOnAClosedConnectionStaysOff)
{
  g_autoptr (MorvekSqliteQueryModel) model = morvek_sqlite_query_model_new (reader_, "SELECT v FROM t", NULL);
  ASSERT_TRUE (RunUntil ([&] { return !morvek_sqlite_query_model_get_loading (model); }));
  morvek_sqlite_database_close (reader_);
  guint notified = 0;
  g_signal_connect (model, "notify::live", G_CALLBACK (+[] (GObject *, GParamSpec *, gpointer data) {
                      (*static_cast<guint *> (data))++;
                    }),
                    &notified);

  morvek_sqlite_query_model_set_live (model, TRUE);
  EXPECT_FALSE (morvek_sqlite_query_model_get_live (model));
  EXPECT_EQ (notified, 0u);
  const GError *error = morvek_sqlite_query_model_get_error (model);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CLOSED)) << Describe (error);
  g_signal_handlers_disconnect_by_data (model, &notified);
}

} // namespace
