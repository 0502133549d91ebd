/* Tests of MorvekSqliteQueryModel: pages, values, failures, reload, and a
 * model or connection that goes away mid-load. */

#include "test-support.h"

#include <string>
#include <vector>

namespace {

/* The first page and the one after it, as the model pages a result. */
const guint first_page = 256;
// A result of 10,000 rows thus arrives as 256, 4096 and 5648 rows.
const guint second_page = 4096;

/* @n rows (i, name, half, empty) made by SQLite itself. */
std::string
Series (guint n, const char *value = "i")
{
  // The recursion stops at n - 1, so 3 gives 0, 1 and 2. Its first row is unconditional, which
  // means n must be at least 1. The value is pasted in as an SQL expression over i, so a test can
  // make one chosen row fail.
  return "WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < " + std::to_string (n) + " - 1) "
         "SELECT " + value + " AS i, printf('row-%06d', i) AS name, i * 0.5 AS half, NULL AS empty FROM s";
}

struct Change {
  guint position;
  guint removed;
  guint added;
};

/* Records what a model announces, and runs the thread-default main
 * context until its load ends. */
class ModelWatch {
public:
  // Takes no reference: the model must outlive the watch, or Detach() must be called first.
  // Connecting after the model was made misses nothing, because its news is delivered when the
  // context runs.
  explicit ModelWatch (MorvekSqliteQueryModel *model) : model_ (model)
  {
    g_signal_connect (model, "items-changed", G_CALLBACK (OnItemsChanged), this);
    g_signal_connect (model, "notify::n-items", G_CALLBACK (OnNItems), this);
    g_signal_connect (model, "notify::loading", G_CALLBACK (OnLoading), this);
    g_signal_connect (model, "notify::column-names", G_CALLBACK (OnColumnNames), this);
  }
  ~ModelWatch ()
  {
    // Null after Detach(), when the model may already be finalized.
    if (model_ != nullptr)
      g_signal_handlers_disconnect_by_data (model_, this);
  }

  /* Forget the model: it is about to go. */
  void Detach ()
  {
    g_signal_handlers_disconnect_by_data (model_, this);
    model_ = nullptr;
  }

  /* Runs the loop until the model stops loading; FALSE after 30 s (scaled). */
  bool WaitLoaded ()
  {
    // The loop runs on the context where the model of this thread delivers its pages; a null
    // context stands for the global default.
    g_autoptr (GMainLoop) loop = g_main_loop_new (g_main_context_get_thread_default (), FALSE);
    bool timed_out = false;
    TimeoutGuard guard = { loop, &timed_out };
    guint timeout = g_timeout_add (ScaledTimeoutMs (30000), TimeoutGuard::Fire, &guard);

    // Lets OnLoading() end the loop as soon as the loading property is announced.
    loop_ = loop;
    // Loading is checked again after each run, since a notification does not by itself mean the
    // load is over. A load that has already ended is not waited for at all.
    while (morvek_sqlite_query_model_get_loading (model_) && !timed_out)
      g_main_loop_run (loop);
    // The loop is released on return, so a later notification must not find the old pointer.
    loop_ = nullptr;
    // The guard is on this stack frame, so a source still waiting has to go. One that has fired
    // has removed itself.
    if (!timed_out)
      g_source_remove (timeout);
    return !timed_out;
  }

  /* Runs the loop until the first page has arrived. */
  bool WaitFirstPage ()
  {
    // Iterating one step at a time hands control back while the rest of the load is still under
    // way. A load that ends without a page stops the wait too and gives FALSE. Changes seen
    // earlier count, so this is for a new watch.
    while (changes.empty () && morvek_sqlite_query_model_get_loading (model_))
      g_main_context_iteration (g_main_context_get_thread_default (), TRUE);
    return !changes.empty ();
  }

  std::vector<Change> changes;
  // The row count as read from the model inside each notification, so it shows whether the model
  // was already up to date when it announced the change.
  std::vector<guint> notified_n_items;
  std::vector<GThread *> threads;
  // Counts switches in both directions. The switch on at construction comes before the watch is
  // connected and is missing here.
  int loading_notifications = 0;
  int column_name_notifications = 0;
  /* How many pages had arrived when the column names did. */
  size_t changes_before_names = 0;

private:
  // Holds pointers to locals of WaitLoaded(), so it must not be used after that returns.
  struct TimeoutGuard {
    GMainLoop *loop;
    bool *timed_out;
    static gboolean Fire (gpointer data)
    {
      auto *guard = static_cast<TimeoutGuard *> (data);
      *guard->timed_out = true;
      // Both steps are needed: without the quit the loop would go on blocking, and without the
      // flag WaitLoaded() would enter it again.
      g_main_loop_quit (guard->loop);
      return G_SOURCE_REMOVE;
    }
  };

  static void OnItemsChanged (GListModel *, guint position, guint removed, guint added, gpointer data)
  {
    auto *self = static_cast<ModelWatch *> (data);
    self->changes.push_back ({ position, removed, added });
    self->threads.push_back (g_thread_self ());
  }
  static void OnNItems (GObject *, GParamSpec *, gpointer data)
  {
    auto *self = static_cast<ModelWatch *> (data);
    self->notified_n_items.push_back (g_list_model_get_n_items (G_LIST_MODEL (self->model_)));
  }
  static void OnLoading (GObject *, GParamSpec *, gpointer data)
  {
    auto *self = static_cast<ModelWatch *> (data);
    self->loading_notifications++;
    // Null when the change comes outside WaitLoaded(), as when reload() switches loading on.
    if (self->loop_ != nullptr)
      g_main_loop_quit (self->loop_);
  }
  static void OnColumnNames (GObject *, GParamSpec *, gpointer data)
  {
    auto *self = static_cast<ModelWatch *> (data);
    self->column_name_notifications++;
    // Zero here means the names were there before any row was announced.
    self->changes_before_names = self->changes.size ();
  }

  MorvekSqliteQueryModel *model_;
  GMainLoop *loop_ = nullptr;
};

/* The changes after the @start th are appends that tile [0, total). */
::testing::AssertionResult
AppendsTile (const std::vector<Change> &changes, size_t start, guint total)
{
  // The rows covered so far, and so the position where the next append must start. After (0, 0,
  // 256) and (256, 0, 4096) it is 4352. With no changes it stays 0, which is right for a load that
  // failed before its first page.
  guint expected = 0;

  for (size_t i = start; i < changes.size (); i++)
    {
      const Change &change = changes[i];
      // An empty change is refused as well, since it would announce nothing.
      if (change.position != expected || change.removed != 0 || change.added == 0)
        return ::testing::AssertionFailure () << "change " << i << " is (" << change.position << ", "
                                              << change.removed << ", " << change.added << ") after " << expected
                                              << " rows";
      expected += change.added;
    }
  // Catches changes that are in order but stop too early or go too far.
  if (expected != total)
    return ::testing::AssertionFailure () << "the changes add " << expected << " rows, not " << total;
  return ::testing::AssertionSuccess ();
}

MorvekSqliteRow *
Item (MorvekSqliteQueryModel *model, guint position)
{
  // The caller owns the returned reference and must drop it. Past the end the result is null.
  return static_cast<MorvekSqliteRow *> (g_list_model_get_item (G_LIST_MODEL (model), position));
}

// Each test gets its own in-memory database. The queries make their own rows, so no tables are set
// up.
class QueryModelTest : public LibraryTest {
protected:
  void SetUp () override
  {
    LibraryTest::SetUp ();
    db_ = OpenMemory ();
  }
  void TearDown () override
  {
    g_clear_object (&db_);
    LibraryTest::TearDown ();
  }

  MorvekSqliteQueryModel *New (const std::string &sql, GVariant *params = nullptr)
  {
    // The new model belongs to the caller and is loading from the start, so a ModelWatch should be
    // attached before the context runs again.
    return morvek_sqlite_query_model_new (db_, sql.c_str (), params);
  }

  MorvekSqliteDatabase *db_ = nullptr;
};

TEST_F (QueryModelTest, PagesArriveInOrderWithEveryValueExact)
{
  const guint n_rows = 10000;
  g_autoptr (MorvekSqliteQueryModel) model = New (Series (n_rows));
  ModelWatch watch (model);

  // Nothing has run the context yet, so the model must be loading and empty however fast the query
  // is.
  EXPECT_TRUE (morvek_sqlite_query_model_get_loading (model));
  EXPECT_EQ (g_list_model_get_n_items (G_LIST_MODEL (model)), 0u);
  ASSERT_TRUE (watch.WaitLoaded ());

  EXPECT_FALSE (morvek_sqlite_query_model_get_loading (model));
  EXPECT_EQ (morvek_sqlite_query_model_get_error (model), nullptr);
  // The one notification is the switch off at the end.
  EXPECT_EQ (watch.loading_notifications, 1);
  ASSERT_EQ (g_list_model_get_n_items (G_LIST_MODEL (model)), n_rows);
  ASSERT_EQ (watch.changes.size (), 3u);
  EXPECT_EQ (watch.changes[0].added, first_page);
  EXPECT_EQ (watch.changes[1].added, second_page);
  EXPECT_TRUE (AppendsTile (watch.changes, 0, n_rows));
  // Running totals, not page sizes: 256, then 4352, then 10,000.
  EXPECT_EQ (watch.notified_n_items, (std::vector<guint>{ first_page, first_page + second_page, n_rows }));

  /* The names come before the first page, so a view can make its columns
   * first. */
  EXPECT_EQ (watch.column_name_notifications, 1);
  EXPECT_EQ (watch.changes_before_names, 0u);
  const gchar *const *names = morvek_sqlite_query_model_get_column_names (model);
  ASSERT_NE (names, nullptr);
  EXPECT_EQ (g_strv_length ((gchar **) names), 4u);
  EXPECT_STREQ (names[0], "i");
  EXPECT_STREQ (names[3], "empty");

  EXPECT_EQ (g_list_model_get_item_type (G_LIST_MODEL (model)), MORVEK_SQLITE_TYPE_ROW);
  // Every row is read, so a slip at a page border such as 255 to 256 cannot hide. Halves are exact
  // in binary, so the doubles can be compared for equality.
  for (guint i = 0; i < n_rows; i++)
    {
      g_autoptr (MorvekSqliteRow) row = Item (model, i);
      g_autofree gchar *name = g_strdup_printf ("row-%06u", i);
      ASSERT_NE (row, nullptr);
      ASSERT_EQ (morvek_sqlite_row_get_int64 (row, 0, NULL), (gint64) i);
      ASSERT_STREQ (morvek_sqlite_row_get_text (row, 1, NULL), name);
      ASSERT_EQ (morvek_sqlite_row_get_double (row, 2, NULL), i * 0.5);
      ASSERT_EQ (morvek_sqlite_row_get_column_type (row, 3, NULL), MORVEK_SQLITE_COLUMN_TYPE_NULL);
    }
}

TEST_F (QueryModelTest, APositionGivesTheSameRowWhileItIsHeldAndNothingPastTheEnd)
{
  g_autoptr (MorvekSqliteQueryModel) model = New (Series (3000));
  ModelWatch watch (model);
  ASSERT_TRUE (watch.WaitLoaded ());

  // Positions end at 2999, so 3000 is the first one outside; G_MAXUINT checks that the range test
  // does not overflow.
  EXPECT_EQ (Item (model, 3000), nullptr);
  EXPECT_EQ (Item (model, G_MAXUINT), nullptr);

  // A plain pointer, because the reference has to be dropped by hand at a chosen moment below.
  MorvekSqliteRow *held = Item (model, 2999);
  g_autoptr (MorvekSqliteRow) again = Item (model, 2999);
  EXPECT_EQ (held, again);
  // Leaves held as the last reference the test has, so the unref below can finalize the row.
  g_clear_object (&again);

  /* Dropped by every holder, a row is made anew, with the same values. */
  FinalizeWatch gone (held);
  g_object_unref (held);
  // The model itself must not keep the row alive, or a large result would keep an object for each
  // row ever asked for.
  EXPECT_TRUE (gone.finalized ());
  g_autoptr (MorvekSqliteRow) remade = Item (model, 2999);
  EXPECT_EQ (morvek_sqlite_row_get_int64 (remade, 0, NULL), 2999);

  /* Far more rows than the cache keeps before it sweeps: none is lost. */
  for (guint i = 0; i < 3000; i++)
    g_object_unref (Item (model, i));
  // The row in remade was held all through the sweep, so the same object has to come back rather
  // than a second one for this position.
  g_autoptr (MorvekSqliteRow) still = Item (model, 2999);
  EXPECT_EQ (still, remade);
}

TEST_F (QueryModelTest, ParametersBindAsTheStatementBindsThem)
{
  // i < 7 leaves 0 to 6, seven rows, and the name takes out row 3, which makes six. The cast
  // matters because the x format reads a 64-bit integer from the variable arguments.
  g_autoptr (MorvekSqliteQueryModel) model
    = New ("SELECT i FROM (" + Series (100) + ") WHERE i < ?1 AND name <> ?2",
           g_variant_new ("(xs)", (gint64) 7, "row-000003"));
  ModelWatch watch (model);
  ASSERT_TRUE (watch.WaitLoaded ());

  EXPECT_EQ (morvek_sqlite_query_model_get_error (model), nullptr);
  EXPECT_EQ (g_list_model_get_n_items (G_LIST_MODEL (model)), 6u);
}

// The SQL is a std::string because one case builds it with Series(); the other texts are literals.
struct FailureCase {
  const char *what;
  std::string sql;
  gint code;
  const char *message;
  /* Rows that arrived before the failure, and stay. */
  guint rows;
};

TEST_F (QueryModelTest, AFailedLoadEndsWithTheErrorAndTheRowsBeforeIt)
{
  // The last case fails at row 5000, inside the third page, which starts at 4352. The 648 good
  // rows before it in that page are not delivered, so 4352 remain. abs() overflows on the smallest
  // 64-bit integer, written as a subtraction because its digits alone would be read as a
  // floating-point number.
  const FailureCase cases[] = {
    { "no such table", "SELECT * FROM nosuch", SQLITE_ERROR, "no such table: nosuch", 0 },
    { "syntax", "SELEC 1", SQLITE_ERROR, "near \"SELEC\": syntax error", 0 },
    { "no statement", " -- nothing", SQLITE_ERROR, "the SQL text contains no statement", 0 },
    { "failure in the third page", Series (10000, "CASE WHEN i = 5000 THEN abs(-9223372036854775807 - 1) ELSE i END"),
      SQLITE_ERROR, "integer overflow", first_page + second_page },
  };

  for (const FailureCase &c : cases)
    {
      SCOPED_TRACE (c.what);
      g_autoptr (MorvekSqliteQueryModel) model = New (c.sql);
      ModelWatch watch (model);
      ASSERT_TRUE (watch.WaitLoaded ());

      EXPECT_FALSE (morvek_sqlite_query_model_get_loading (model));
      EXPECT_EQ (watch.loading_notifications, 1);
      EXPECT_TRUE (IsSqliteError (morvek_sqlite_query_model_get_error (model), c.code, c.message));
      EXPECT_EQ (g_list_model_get_n_items (G_LIST_MODEL (model)), c.rows);
      EXPECT_TRUE (AppendsTile (watch.changes, 0, c.rows));

      // g_object_get hands out a copy, which the test has to free, while the getter above lends
      // the model's own error.
      GError *property = NULL;
      g_object_get (model, "error", &property, NULL);
      EXPECT_TRUE (IsSqliteError (property, c.code, c.message));
      g_clear_error (&property);
    }
}

TEST_F (QueryModelTest, ReloadCancelsTheRunningLoadAndStartsAgain)
{
  // Large enough that most of the rows are still to come when the first page has been seen.
  const guint n_rows = 100000;
  g_autoptr (MorvekSqliteQueryModel) model = New (Series (n_rows));
  ModelWatch watch (model);

  ASSERT_TRUE (watch.WaitFirstPage ());
  ASSERT_TRUE (morvek_sqlite_query_model_get_loading (model));
  guint before = g_list_model_get_n_items (G_LIST_MODEL (model));
  // The index that the reload's own change will have, since the changes so far fill the places
  // before it.
  size_t reload_at = watch.changes.size ();
  morvek_sqlite_query_model_reload (model);

  /* Everything goes at once; the load stays on, without a notification. */
  ASSERT_EQ (watch.changes.size (), reload_at + 1);
  EXPECT_EQ (watch.changes[reload_at].position, 0u);
  EXPECT_EQ (watch.changes[reload_at].removed, before);
  EXPECT_EQ (watch.changes[reload_at].added, 0u);
  EXPECT_EQ (g_list_model_get_n_items (G_LIST_MODEL (model)), 0u);
  EXPECT_TRUE (morvek_sqlite_query_model_get_loading (model));
  // Loading was on before the reload and is on after it, so there is no change of value to
  // announce.
  EXPECT_EQ (watch.loading_notifications, 0);

  /* No page of the cancelled load arrives after that. */
  ASSERT_TRUE (watch.WaitLoaded ());
  EXPECT_EQ (morvek_sqlite_query_model_get_error (model), nullptr);
  // Starts behind the removal. A late page of the cancelled load would appear here at a wrong
  // position or push the total too high.
  EXPECT_TRUE (AppendsTile (watch.changes, reload_at + 1, n_rows));
  g_autoptr (MorvekSqliteRow) last = Item (model, n_rows - 1);
  EXPECT_EQ (morvek_sqlite_row_get_int64 (last, 0, NULL), (gint64) n_rows - 1);

  /* A reload after the end runs the query once more. */
  size_t second_reload_at = watch.changes.size ();
  morvek_sqlite_query_model_reload (model);
  EXPECT_TRUE (morvek_sqlite_query_model_get_loading (model));
  ASSERT_TRUE (watch.WaitLoaded ());
  // One for the end of the first load, one for the second reload switching loading on, and one for
  // its end.
  EXPECT_EQ (watch.loading_notifications, 3);
  EXPECT_TRUE (AppendsTile (watch.changes, second_reload_at + 1, n_rows));
}

TEST_F (QueryModelTest, AModelDroppedMidLoadGoesAtOnce)
{
  MorvekSqliteQueryModel *model = New (Series (100000));
  ModelWatch watch (model);
  ASSERT_TRUE (watch.WaitFirstPage ());

  FinalizeWatch gone (model);
  // The watch is destroyed after the model, so it must let go before the unref.
  watch.Detach ();
  g_object_unref (model);
  // Shows that the running load does not keep the model alive with a reference of its own.
  EXPECT_TRUE (gone.finalized ());

  /* The connection goes on serving; the stopped job's pages are dropped
   * unseen. */
  g_autoptr (MorvekSqliteQueryModel) next = New (Series (10));
  ModelWatch next_watch (next);
  ASSERT_TRUE (next_watch.WaitLoaded ());
  EXPECT_EQ (g_list_model_get_n_items (G_LIST_MODEL (next)), 10u);
}

TEST_F (QueryModelTest, AConnectionClosedMidLoadEndsTheLoad)
{
  // A million rows leave the load far from its end when the connection is closed.
  g_autoptr (MorvekSqliteQueryModel) model = New (Series (1000000));
  ModelWatch watch (model);
  ASSERT_TRUE (watch.WaitFirstPage ());

  morvek_sqlite_database_close (db_);
  ASSERT_TRUE (watch.WaitLoaded ());

  const GError *error = morvek_sqlite_query_model_get_error (model);
  ASSERT_NE (error, nullptr);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CLOSED)) << Describe (error);
  guint n_rows = g_list_model_get_n_items (G_LIST_MODEL (model));
  // How many pages got through before the close depends on timing, so the count is checked as a
  // range. The tiling below still has to be exact.
  EXPECT_GE (n_rows, first_page);
  EXPECT_LT (n_rows, 1000000u);
  EXPECT_TRUE (AppendsTile (watch.changes, 0, n_rows));

  /* What arrived stays readable after the close. */
  g_autoptr (MorvekSqliteRow) row = Item (model, first_page - 1);
  EXPECT_EQ (morvek_sqlite_row_get_int64 (row, 0, NULL), (gint64) first_page - 1);
}

TEST_F (QueryModelTest, AClosedConnectionFailsTheLoad)
{
  morvek_sqlite_database_close (db_);
  // Making a model on a closed connection still gives an object; the failure is reported through
  // its error, like that of any other load.
  g_autoptr (MorvekSqliteQueryModel) model = New ("SELECT 1");
  ModelWatch watch (model);
  ASSERT_TRUE (watch.WaitLoaded ());

  EXPECT_TRUE (g_error_matches (morvek_sqlite_query_model_get_error (model), G_IO_ERROR, G_IO_ERROR_CLOSED));
  EXPECT_EQ (g_list_model_get_n_items (G_LIST_MODEL (model)), 0u);
  EXPECT_TRUE (watch.changes.empty ());
}

// Passed to the thread by pointer. The thread fills in all but the connection, and the test reads
// the results after the join, which makes them visible to it.
struct ThreadRun {
  MorvekSqliteDatabase *db;
  std::vector<GThread *> threads;
  guint n_items;
  bool loaded;
};

gpointer
LoadOnOwnContext (gpointer data)
{
  auto *run = static_cast<ThreadRun *> (data);
  g_autoptr (GMainContext) context = g_main_context_new ();

  // Must come before the model is made, because the model delivers on the context that is the
  // thread's default at that moment.
  g_main_context_push_thread_default (context);
  {
    // The inner block ends the watch and then the model while their context is still the thread's
    // default.
    g_autoptr (MorvekSqliteQueryModel) model = morvek_sqlite_query_model_new (run->db, Series (20000).c_str (), NULL);
    ModelWatch watch (model);
    run->loaded = watch.WaitLoaded ();
    // Copied out because the watch ends with this block.
    run->threads = watch.threads;
    run->n_items = g_list_model_get_n_items (G_LIST_MODEL (model));
  }
  g_main_context_pop_thread_default (context);
  return NULL;
}

TEST_F (QueryModelTest, ChangesComeOnTheContextOfTheThreadThatMadeTheModel)
{
  ThreadRun run = { db_, {}, 0, false };
  GThread *thread = g_thread_new ("model-owner", LoadOnOwnContext, &run);
  // g_thread_join takes over one reference. This second one keeps the GThread alive, so its
  // address still means the same thread when it is compared below.
  GThread *owner = g_thread_ref (thread);

  /* The default context is not the model's: running it delivers nothing. */
  while (g_main_context_iteration (NULL, FALSE))
    ;
  g_thread_join (thread);

  ASSERT_TRUE (run.loaded);
  EXPECT_EQ (run.n_items, 20000u);
  // Without this check an empty list would let the loop below pass.
  ASSERT_FALSE (run.threads.empty ());
  for (GThread *seen : run.threads)
    EXPECT_EQ (seen, owner);
  g_thread_unref (owner);
}

} // namespace
