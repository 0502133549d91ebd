/* Tests of a live MorvekSqliteQueryModel: the smallest change for each
 * write, kept row objects, unrelated tables, failures, close and drop. */

#include "test-support.h"

#include <string>
#include <vector>

namespace {

/* GIO logs a debug message when it first loads its modules, which the
 * first file monitor does: loaded before any test's log capture. */
const bool gio_loaded = [] {
  // Making the GFile does no I/O on the path, but it asks for the default GVfs, and that loads the
  // modules. The lambda runs during static initialization, so this is done before main starts.
  g_autoptr (GFile) file = g_file_new_for_path (".");
  return file != NULL;
}();

// One items-changed emission: at position, removed rows go and added rows take their place. With
// a, b, c, d, the change (1, 1, 1) replaces b, and (4, 0, 1) appends a row.
struct Change {
  guint position;
  guint removed;
  guint added;
  bool operator== (const Change &other) const
  {
    return position == other.position && removed == other.removed && added == other.added;
  }
};

// GoogleTest finds this by argument-dependent lookup, so a failed EXPECT_EQ shows (2, 1, 0) rather
// than raw bytes.
void
PrintTo (const Change &c, std::ostream *os)
{
  *os << "(" << c.position << ", " << c.removed << ", " << c.added << ")";
}

gboolean
Fire (gpointer data)
{
  *static_cast<bool *> (data) = true;
  // Returning G_SOURCE_REMOVE destroys the source, so after this has run its id must not be passed
  // to g_source_remove.
  return G_SOURCE_REMOVE;
}

/* Runs the thread-default context until @done; FALSE after 30 s. */
template <typename Predicate>
bool
RunUntil (Predicate done)
{
  bool timed_out = false;
  guint timeout = g_timeout_add (ScaledTimeoutMs (30000), Fire, &timed_out);
  // The predicate is tested before each blocking iteration, so a condition that already holds
  // returns without running anything. The timeout lives on the same default context and wakes the
  // loop if nothing else does.
  while (!done () && !timed_out)
    g_main_context_iteration (NULL, TRUE);
  // Once fired, the source is gone and removing it would log a critical message. If it has not
  // fired it must go now, because it points at a local of this call.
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
  // The query's result is of no interest. Its callback marks the point where the jobs queued ahead
  // of it have been served.
  morvek_sqlite_database_execute_async (
    db, "SELECT 1", NULL, NULL,
    [] (GObject *source, GAsyncResult *result, gpointer data) {
      // The error is discarded on purpose: a failed job marks the end of the queue as well as a
      // successful one.
      morvek_sqlite_database_execute_finish (MORVEK_SQLITE_DATABASE (source), result, NULL);
      *static_cast<bool *> (data) = true;
    },
    &done);
  // A fatal assertion leaves this function, not the test that called it; the caller goes on with
  // the failure recorded.
  ASSERT_TRUE (RunUntil ([&] { return done; }));
  while (g_main_context_iteration (NULL, FALSE))
    ;
}

// Two connections share one database file: tests write through writer_, while the model reads
// through reader_ and must learn of each commit from outside its own connection. What the model
// announces is gathered in changes_ and, after Track(), replayed into shadow_.
class LiveModelTest : public LibraryTest {
protected:
  void SetUp () override
  {
    LibraryTest::SetUp ();
    path_ = dir_.Path ("live.db");
    writer_ = Open (path_);
    // In WAL mode a commit on the writer does not have to wait for a read in progress on the
    // reader. The four rows get ids 1 to 4, so at the start a row's position is its id minus one.
    Exec (writer_, "PRAGMA journal_mode = WAL;"
                   "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
                   "CREATE TABLE other (x);"
                   "INSERT INTO t (v) VALUES ('a'), ('b'), ('c'), ('d')");
    reader_ = Open (path_);
  }
  void TearDown () override
  {
    // The handlers carry this fixture as their data, so they are cut before the model is released,
    // in case something else still holds a reference to it.
    if (model_ != nullptr)
      g_signal_handlers_disconnect_by_data (model_, this);
    g_clear_object (&model_);
    g_clear_object (&writer_);
    // Closing comes before the drain and the last unref after it, so callbacks that the close
    // brings about still run while the fixture holds the connection. A test may have closed the
    // reader itself, which makes this a second close.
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
    // Live is switched on while the first load is still under way. The wait covers that load and
    // the barrier covers the run that going live may queue. The handler is connected last, so
    // changes_ starts empty and holds nothing from the initial pages.
    model_ = morvek_sqlite_query_model_new (reader_, sql, NULL);
    morvek_sqlite_query_model_set_live (model_, TRUE);
    ASSERT_TRUE (RunUntil ([&] { return !morvek_sqlite_query_model_get_loading (model_); }));
    Barrier (reader_);
    g_signal_connect (model_, "items-changed", G_CALLBACK (OnItemsChanged), this);
  }

  /* Runs until @n changes in all have been announced. */
  bool WaitChanges (size_t n)
  {
    // This returns as soon as there are enough changes and does not notice extra ones. Tests that
    // want an exact count follow it with Barrier() and then compare sizes.
    return RunUntil ([&] { return changes_.size () >= n; });
  }

  // Reads the second column, since columns count from 0. A value that is not a string, such as
  // NULL or an integer, comes back as an empty string.
  std::string Value (guint position)
  {
    g_autoptr (MorvekSqliteRow) row = MORVEK_SQLITE_ROW (g_list_model_get_item (G_LIST_MODEL (model_), position));
    g_auto (GValue) value = G_VALUE_INIT;
    morvek_sqlite_row_get_value (row, 1, &value, NULL);
    return G_VALUE_HOLDS_STRING (&value) ? g_value_get_string (&value) : "";
  }

  /* The values of column 1 of every row, as a synchronous query gives them. */
  std::vector<std::string> QueryValues (const char *sql)
  {
    // The query goes through the writer, so it sees the latest commit and owes nothing to the
    // model it is compared with.
    g_autoptr (GError) error = NULL;
    g_autoptr (MorvekSqliteRowBatch) rows = morvek_sqlite_database_query (writer_, sql, NULL, &error);
    EXPECT_NE (rows, nullptr) << Describe (error);
    if (rows == nullptr)
      return {};
    guint n_rows = 0;
    const gchar *const *texts = morvek_sqlite_row_batch_get_text_column (rows, 1, &n_rows, &error);
    EXPECT_NE (texts, nullptr) << Describe (error);
    // The strings are copied into the vector before the batch that owns them is released on
    // return.
    return texts != nullptr ? std::vector<std::string> (texts, texts + n_rows) : std::vector<std::string> ();
  }

  /* From now on shadow_ follows the model's rows through its items-changed
   * alone, as a view would. */
  void Track ()
  {
    // The starting rows are copied from the model once; after that OnItemsChanged alone keeps the
    // copy up to date. A change that is missing, doubled or misplaced then shows as a difference
    // from the query.
    shadow_.clear ();
    for (guint i = 0; i < g_list_model_get_n_items (G_LIST_MODEL (model_)); i++)
      shadow_.push_back (Value (i));
    track_ = true;
  }

  static void OnItemsChanged (GListModel *, guint position, guint removed, guint added, gpointer data)
  {
    LiveModelTest *self = static_cast<LiveModelTest *> (data);
    self->changes_.push_back ({ position, removed, added });
    if (!self->track_)
      return;
    // Checked before the erase, because iterators past the end of the vector would be undefined
    // behaviour.
    ASSERT_LE (position + removed, self->shadow_.size ());
    // Removal comes first, then insertion at the same position. For (1, 1, 1) on a, b, c, d the b
    // is erased and the model's new row 1 is put in its place. The signal comes after the model
    // has changed, so Value() reads the new rows.
    self->shadow_.erase (self->shadow_.begin () + position, self->shadow_.begin () + position + removed);
    for (guint i = 0; i < added; i++)
      self->shadow_.insert (self->shadow_.begin () + position + i, self->Value (position + i));
  }

  TempDir dir_;
  std::string path_;
  MorvekSqliteDatabase *writer_ = nullptr;
  MorvekSqliteDatabase *reader_ = nullptr;
  MorvekSqliteQueryModel *model_ = nullptr;
  std::vector<Change> changes_;
  std::vector<std::string> shadow_;
  // While this is off, OnItemsChanged records the change and reads no rows from the model.
  bool track_ = false;
};

// A write and what it should announce. value_at_change is the value found at the change's position
// afterwards; for a delete that is the row that moved up into the gap.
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

  // The cases build on each other, so their order matters. The table goes from a b c d to a b c d
  // e, then a B c d e, then a B d e, and ends as a B C d e. Deleting id 3 leaves d at position 2,
  // and inserting id 3 again pushes it back to 3.
  const EditCase cases[] = {
    { "insert at the end", "INSERT INTO t (v) VALUES ('e')", { 4, 0, 1 }, "e" },
    { "update of one row", "UPDATE t SET v = 'B' WHERE id = 2", { 1, 1, 1 }, "B" },
    { "delete of one row", "DELETE FROM t WHERE id = 3", { 2, 1, 0 }, "d" },
    { "insert in the middle", "INSERT INTO t (id, v) VALUES (3, 'C')", { 2, 0, 1 }, "C" },
  };

  for (const EditCase &c : cases)
    {
      SCOPED_TRACE (c.name);
      // Both rows are held across the write. If they were let go, the model could make new objects
      // for the same positions, and comparing pointers would prove nothing.
      g_autoptr (GObject) first = G_OBJECT (g_list_model_get_item (G_LIST_MODEL (model_), 0));
      guint last_position = g_list_model_get_n_items (G_LIST_MODEL (model_)) - 1;
      g_autoptr (GObject) last = G_OBJECT (g_list_model_get_item (G_LIST_MODEL (model_), last_position));
      size_t before = changes_.size ();

      Exec (writer_, c.sql);
      ASSERT_TRUE (WaitChanges (before + 1));
      // The first change may have arrived while a further run is still queued. Waiting for the
      // queue to empty turns the next check into exactly one change.
      Barrier (reader_);
      ASSERT_EQ (changes_.size (), before + 1);
      EXPECT_EQ (changes_.back (), c.change);
      EXPECT_EQ (Value (c.change.position), c.value_at_change);

      /* Rows outside the change keep their objects. */
      g_autoptr (GObject) first_now = G_OBJECT (g_list_model_get_item (G_LIST_MODEL (model_), 0));
      EXPECT_EQ (first_now, first);
      guint n = g_list_model_get_n_items (G_LIST_MODEL (model_));
      // Leaves out the append, where the old last row is no longer last: its change is at 4 and
      // last_position is 3. In the other cases the last row lies behind the change, so it is still
      // found at n - 1, even if its position has shifted.
      if (c.change.position < last_position)
        {
          g_autoptr (GObject) last_now = G_OBJECT (g_list_model_get_item (G_LIST_MODEL (model_), n - 1));
          EXPECT_EQ (last_now, last);
        }
    }
}

/* 5,000 rows arrive in three pages; a run's new rows are one batch. */
TEST_F (LiveModelTest, ChangesAnywhereInAManyPageResult)
{
  // The series starts at 5 because ids 1 to 4 exist, which gives 5,000 rows whose position is the
  // id minus one. The pages hold 256, 4096 and 648 rows, so id 257 opens the second page and id
  // 4352 closes it.
  Exec (writer_, "INSERT INTO t (v) WITH RECURSIVE s(i) AS (SELECT 5 UNION ALL SELECT i + 1 FROM s WHERE i < 5000) "
                 "SELECT printf('r%d', i) FROM s");
  const char *sql = "SELECT id, v FROM t ORDER BY id";
  MakeModel (sql);
  ASSERT_EQ (g_list_model_get_n_items (G_LIST_MODEL (model_)), 5000u);
  Track ();

  // Each case starts from the rows the previous one left. The delete and re-insert of id 4352
  // bring the count back to 5000, the append at position 5000 makes it 5001, and the last case
  // starts from an empty table.
  const struct {
    const char *name;
    const char *sql;
    bool changes;
    Change change;
  } cases[] = {
    { "the first row", "UPDATE t SET v = 'first' WHERE id = 1", true, { 0, 1, 1 } },
    { "the first row of the second page", "UPDATE t SET v = 'second page' WHERE id = 257", true, { 256, 1, 1 } },
    { "the last row of the second page, deleted", "DELETE FROM t WHERE id = 4352", true, { 4351, 1, 0 } },
    { "a row inserted in the middle", "INSERT INTO t (id, v) VALUES (4352, 'back')", true, { 4351, 0, 1 } },
    { "the last row", "UPDATE t SET v = 'last' WHERE id = 5000", true, { 4999, 1, 1 } },
    { "a row inserted at the end", "INSERT INTO t (v) VALUES ('end')", true, { 5000, 0, 1 } },
    { "no row", "UPDATE t SET v = v", false, {} },
    { "every row", "UPDATE t SET v = v || '!'", true, { 0, 5001, 5001 } },
    { "every row deleted", "DELETE FROM t", true, { 0, 5001, 0 } },
    { "a row inserted into none", "INSERT INTO t (v) VALUES ('alone')", true, { 0, 0, 1 } },
  };

  // A write that changes no value gives no items-changed to wait for. This separate monitor on the
  // same connection tells when the commit has been noticed, so the check for no change is not made
  // too early.
  g_autoptr (MorvekSqliteChangeMonitor) monitor = morvek_sqlite_change_monitor_new (reader_, NULL);
  guint heard = 0;
  g_signal_connect (monitor, "changed", G_CALLBACK (+[] (MorvekSqliteChangeMonitor *, const gchar *const *, gpointer data) {
                      (*static_cast<guint *> (data))++;
                    }),
                    &heard);
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      guint n = g_list_model_get_n_items (G_LIST_MODEL (model_));
      // The last case begins with an empty model, where there is no row to hold and n - 1 would
      // wrap around.
      g_autoptr (GObject) first = n > 0 ? G_OBJECT (g_list_model_get_item (G_LIST_MODEL (model_), 0)) : NULL;
      g_autoptr (GObject) last = n > 0 ? G_OBJECT (g_list_model_get_item (G_LIST_MODEL (model_), n - 1)) : NULL;
      size_t before = changes_.size ();
      guint heard_before = heard;

      Exec (writer_, c.sql);
      ASSERT_TRUE (RunUntil ([&] { return heard > heard_before; }));
      if (c.changes)
        {
          ASSERT_TRUE (WaitChanges (before + 1));
        }
      Barrier (reader_);
      ASSERT_EQ (changes_.size (), before + (c.changes ? 1 : 0));
      if (c.changes)
        {
          EXPECT_EQ (changes_.back (), c.change);
        }
      // Comparing the replayed rows with a fresh query checks the content of the new rows as well
      // as the numbers in the change.
      EXPECT_EQ (shadow_, QueryValues (sql));

      /* Rows outside the change keep their objects. */
      guint now = g_list_model_get_n_items (G_LIST_MODEL (model_));
      // The first row is outside the change when the change starts behind it, or when there was
      // none.
      if (first != NULL && (!c.changes || c.change.position > 0))
        {
          g_autoptr (GObject) first_now = G_OBJECT (g_list_model_get_item (G_LIST_MODEL (model_), 0));
          EXPECT_EQ (first_now, first);
        }
      // The old last row survives if the changed range ends before it. Deleting at 4351 gives
      // 4352, below 5000, so it is checked; the append at 5000 of 5000 rows is not, since another
      // row is last then.
      if (last != NULL && (!c.changes || c.change.position + c.change.removed < n))
        {
          g_autoptr (GObject) last_now = G_OBJECT (g_list_model_get_item (G_LIST_MODEL (model_), now - 1));
          EXPECT_EQ (last_now, last);
        }
    }
  // The counter is a local that goes out of scope before the monitor is released.
  g_signal_handlers_disconnect_by_data (monitor, &heard);
}

/* A reload while a run is on its way: the run compared against rows the
 * reload removed, so the model takes the reload's rows and one more run,
 * never a change worked out for rows it no longer has. */
TEST_F (LiveModelTest, ReloadDuringARun)
{
  // The three ways a reload and a run can cross: the run asked for first, the reload first, or a
  // commit noticed by a live model just before the reload.
  enum class Order { LIVE_THEN_RELOAD, RELOAD_THEN_LIVE, RELOAD_WHEN_HEARD };
  const struct {
    const char *name;
    Order order;
  } cases[] = {
    { "the run queued before the reload", Order::LIVE_THEN_RELOAD },
    { "the run asked for during the reload", Order::RELOAD_THEN_LIVE },
    { "a commit's run and a reload", Order::RELOAD_WHEN_HEARD },
  };
  const char *sql = "SELECT id, v FROM t ORDER BY id";

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      // Each round uses a new model, and the first one finds none to drop. The table is not reset,
      // so rows from earlier rounds stay and the expected values are queried anew.
      if (model_ != nullptr)
        g_signal_handlers_disconnect_by_data (model_, this);
      g_clear_object (&model_);
      changes_.clear ();
      // MakeModel() would go live at once; here the moment of going live is what the cases vary.
      model_ = morvek_sqlite_query_model_new (reader_, sql, NULL);
      ASSERT_TRUE (RunUntil ([&] { return !morvek_sqlite_query_model_get_loading (model_); }));
      g_signal_connect (model_, "items-changed", G_CALLBACK (OnItemsChanged), this);
      Track ();

      switch (c.order)
        {
        case Order::LIVE_THEN_RELOAD:
          // Committed while the model is loaded but not live, so its rows are out of date when the
          // run and the reload start together.
          Exec (writer_, "INSERT INTO t (v) VALUES ('unseen')");
          morvek_sqlite_query_model_set_live (model_, TRUE);
          morvek_sqlite_query_model_reload (model_);
          break;
        case Order::RELOAD_THEN_LIVE:
          Exec (writer_, "INSERT INTO t (v) VALUES ('unseen')");
          morvek_sqlite_query_model_reload (model_);
          morvek_sqlite_query_model_set_live (model_, TRUE);
          break;
        case Order::RELOAD_WHEN_HEARD:
          {
            morvek_sqlite_query_model_set_live (model_, TRUE);
            // Lets the run that going live may queue come to its end, so the one that meets the
            // reload is due to the commit below.
            Barrier (reader_);
            g_autoptr (MorvekSqliteChangeMonitor) monitor = morvek_sqlite_change_monitor_new (reader_, NULL);
            bool heard = false;
            g_signal_connect (monitor, "changed",
                              G_CALLBACK (+[] (MorvekSqliteChangeMonitor *, const gchar *const *, gpointer data) {
                                *static_cast<bool *> (data) = true;
                              }),
                              &heard);
            Exec (writer_, "UPDATE t SET v = 'seen' WHERE id = 1");
            ASSERT_TRUE (RunUntil ([&] { return heard; }));
            morvek_sqlite_query_model_reload (model_);
            g_signal_handlers_disconnect_by_data (monitor, &heard);
          }
          break;
        }
      ASSERT_TRUE (RunUntil ([&] { return !morvek_sqlite_query_model_get_loading (model_); }));
      // The first barrier waits for the run that crossed the reload. Its callback may queue one
      // more run, which lies behind that barrier, so a second one is needed.
      Barrier (reader_);
      Barrier (reader_);

      std::vector<std::string> expected = QueryValues (sql);
      EXPECT_EQ (g_list_model_get_n_items (G_LIST_MODEL (model_)), expected.size ());
      // shadow_ shows that the announced changes add up, and the values read below show what the
      // model holds. Either could be wrong while the other is right.
      EXPECT_EQ (shadow_, expected);
      std::vector<std::string> values;
      for (guint i = 0; i < g_list_model_get_n_items (G_LIST_MODEL (model_)); i++)
        values.push_back (Value (i));
      EXPECT_EQ (values, expected);
      EXPECT_EQ (morvek_sqlite_query_model_get_error (model_), nullptr);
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
  // Without this wait the test could pass simply because the commit had not been noticed yet.
  ASSERT_TRUE (RunUntil ([&] { return heard; }));
  Barrier (reader_);
  EXPECT_TRUE (changes_.empty ());

  // The values stay as they are, but the write touches the table the query reads. The query runs
  // again, and new random numbers make all four rows differ, hence (0, 4, 4).
  Exec (writer_, "UPDATE t SET v = v");
  ASSERT_TRUE (WaitChanges (1));
  EXPECT_EQ (changes_[0], (Change { 0, 4, 4 }));
  g_signal_handlers_disconnect_by_data (monitor, &heard);
}

TEST_F (LiveModelTest, ChangesDuringARunCoalesce)
{
  MakeModel ("SELECT id, v FROM t ORDER BY id");

  // The main context is not run between these commits, so their notices pile up and one run can
  // take in several of them.
  for (int i = 0; i < 50; i++)
    Exec (writer_, "INSERT INTO t (v) VALUES ('many')");
  ASSERT_TRUE (RunUntil ([&] { return g_list_model_get_n_items (G_LIST_MODEL (model_)) == 54; }));
  Barrier (reader_);
  EXPECT_EQ (g_list_model_get_n_items (G_LIST_MODEL (model_)), 54u);
  EXPECT_LT (changes_.size (), 50u);
  // Each change must append exactly where the previous one ended. If the first were (4, 0, 30),
  // the next would have to start at 34.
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

  // The prepared query names a table that no longer exists, so the next run fails while the model
  // already holds good rows.
  Exec (writer_, "ALTER TABLE t RENAME TO gone");
  ASSERT_TRUE (RunUntil ([&] { return morvek_sqlite_query_model_get_error (model_) != NULL; }));
  EXPECT_TRUE (IsSqliteError (morvek_sqlite_query_model_get_error (model_), SQLITE_ERROR, "no such table: t"));
  EXPECT_EQ (g_list_model_get_n_items (G_LIST_MODEL (model_)), 4u);
  EXPECT_TRUE (changes_.empty ());

  Exec (writer_, "ALTER TABLE gone RENAME TO t; INSERT INTO t (v) VALUES ('back')");
  ASSERT_TRUE (WaitChanges (1));
  Barrier (reader_);
  EXPECT_EQ (morvek_sqlite_query_model_get_error (model_), nullptr);
  // The kept rows are what the next successful run is compared with, so only the new row is
  // announced and the old four are not reloaded.
  EXPECT_EQ (changes_.back (), (Change { 4, 0, 1 }));
}

TEST_F (LiveModelTest, ForeignCommitIsFollowed)
{
  MakeModel ("SELECT id, v FROM t ORDER BY id");

  // A plain SQLite handle, so the commit does not pass through the library and has to be noticed
  // in the file.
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
  // The close follows the commit at once, so the run for that row may or may not finish first.
  // Both outcomes are accepted.
  morvek_sqlite_database_close (reader_);
  ASSERT_TRUE (RunUntil ([&] { return morvek_sqlite_query_model_get_error (model_) != NULL; }));
  const GError *error = morvek_sqlite_query_model_get_error (model_);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CLOSED)) << Describe (error);
  EXPECT_FALSE (morvek_sqlite_query_model_get_live (model_));
  // Each change so far can only be the one appended row, so the count of changes is also the count
  // of rows added to the first four.
  size_t seen = changes_.size ();

  Exec (writer_, "INSERT INTO t (v) VALUES ('after')");
  // The reader is closed, so the barrier goes through the writer; it also drains the context,
  // giving a stray change the chance to show.
  Barrier (writer_);
  EXPECT_EQ (changes_.size (), seen);
  EXPECT_EQ (g_list_model_get_n_items (G_LIST_MODEL (model_)), 4u + seen);
}

TEST_F (LiveModelTest, ModelDroppedDuringARun)
{
  // The join gives 20,001 rows for each row of t, 80,004 at first and 100,005 after the insert, so
  // a run takes long enough to be caught.
  MakeModel ("WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < 20000) "
             "SELECT s.i, t.v FROM s, t");

  Exec (writer_, "INSERT INTO t (v) VALUES ('x')");
  /* The run the insert set off is queued or running: drop the model. */
  ASSERT_TRUE (RunUntil ([&] { return g_main_context_pending (NULL) == FALSE; }));
  FinalizeWatch watch (model_);
  g_signal_handlers_disconnect_by_data (model_, this);
  g_clear_object (&model_);
  // Finalized by this one unref, which shows that the run holds no strong reference to the model.
  EXPECT_TRUE (watch.finalized ());
  // The run's remaining callbacks are delivered here, with the model already gone.
  Barrier (reader_);
}

TEST_F (LiveModelTest, LiveIsAProperty)
{
  g_autoptr (MorvekSqliteQueryModel) model = morvek_sqlite_query_model_new (reader_, "SELECT v FROM t", NULL);
  // Starts as TRUE so that the FALSE below must have been written by g_object_get.
  gboolean live = TRUE;
  g_object_get (model, "live", &live, NULL);
  EXPECT_FALSE (live);
  g_object_set (model, "live", TRUE, NULL);
  EXPECT_TRUE (morvek_sqlite_query_model_get_live (model));
  morvek_sqlite_query_model_set_live (model, FALSE);
  EXPECT_FALSE (morvek_sqlite_query_model_get_live (model));
  ASSERT_TRUE (RunUntil ([&] { return !morvek_sqlite_query_model_get_loading (model); }));
  // The run that the short live period may have queued ends before the model is released.
  Barrier (reader_);
}

TEST_F (LiveModelTest, LiveOnAClosedConnectionStaysOff)
{
  g_autoptr (MorvekSqliteQueryModel) model = morvek_sqlite_query_model_new (reader_, "SELECT v FROM t", NULL);
  ASSERT_TRUE (RunUntil ([&] { return !morvek_sqlite_query_model_get_loading (model); }));
  morvek_sqlite_database_close (reader_);
  // Connected after the load has ended and before going live, so a single notification would be
  // counted.
  guint notified = 0;
  g_signal_connect (model, "notify::live", G_CALLBACK (+[] (GObject *, GParamSpec *, gpointer data) {
                      (*static_cast<guint *> (data))++;
                    }),
                    &notified);

  morvek_sqlite_query_model_set_live (model, TRUE);
  EXPECT_FALSE (morvek_sqlite_query_model_get_live (model));
  EXPECT_EQ (notified, 0u);
  // The load itself succeeded, so this error comes from the attempt to go live.
  const GError *error = morvek_sqlite_query_model_get_error (model);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CLOSED)) << Describe (error);
  g_signal_handlers_disconnect_by_data (model, &notified);
}

} // namespace
