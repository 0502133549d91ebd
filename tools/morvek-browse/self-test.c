/* self-test.c: morvek-browse checking itself. It opens a table, measures
 * the frame gaps while the table loads, then reads back from the row
 * widgets what the window shows, saves a screenshot of the
 * window and exits with the verdict. */

#include "self-test.h"

#include <stdio.h>
#include <string.h>

/* How long the window waits between two paints. */
typedef struct {
  /* Both are monotonic microseconds. The first gap runs from the value last_paint was seeded with,
     so each phase sets it to its own starting time before it counts; left at 0, the first gap
     would span the whole monotonic clock. */
  gint64 last_paint;
  gint64 worst_gap;
  guint frames;
} FrameGaps;

/* Long enough for a few dozen frames of the window doing nothing. */
static const gint64 SELF_TEST_IDLE_TIME = 500 * G_TIME_SPAN_MILLISECOND;

struct _SelfTest {
  /* Borrowed: no reference is taken or dropped here, so the browse window must outlive the test. */
  BrowseWindow *browse;
  SelfTestOptions options;
  /* One indented line per failed check. The run passes if this is still empty once the checks and
     the screenshot are done. */
  GString *failures;
  gint64 model_made;
  /* A zero in first_items or loaded means that the moment never came, and self_test_report then
     leaves its line out. */
  gint64 first_items;
  gint64 first_painted;
  gint64 loaded;
  /* Paints with nothing loading, for comparison; then while the table
   * loads: until the first rows show (GTK makes the view's row widgets
   * then, whatever the model), and from there to the end of the load.
   * *measuring is the one counting, if any. */
  FrameGaps idle;
  FrameGaps first_rows;
  FrameGaps loading;
  FrameGaps *measuring;
  gint64 idle_since;
  gboolean painted;
  /* Frames still to draw after the load, so that the view has bound the
   * rows it shows before they are read back. */
  guint settle_frames;
  /* Set by whichever comes first, the settled window or the timeout, so that the other does
     nothing. If it is still FALSE in self_test_finish, the window went away before anything was
     checked, and that counts as a failure. */
  gboolean checked;
  gint status;
  /* A callback that ends its own source zeroes the id first, so that self_test_finish does not
     remove a source that is already gone. */
  guint poll_id;
  guint timeout_id;
  guint tick_id;
};

static void
self_test_fail (SelfTest *test, const gchar *format, ...) G_GNUC_PRINTF (2, 3);

/* Only records the failure. The checks carry on, so one run can list several mismatches. */
static void
self_test_fail (SelfTest *test, const gchar *format, ...)
{
  va_list args;

  va_start (args, format);
  g_string_append (test->failures, "  ");
  g_string_append_vprintf (test->failures, format, args);
  g_string_append_c (test->failures, '\n');
  va_end (args);
}

static gdouble
self_test_ms (gint64 microseconds)
{
  return (gdouble) microseconds / 1000.0;
}

/* ------------------------------------------------ what the window shows */

static void
self_test_check_columns (SelfTest *test, MorvekSqliteQueryModel *model)
{
  GArray *columns = test->browse->columns;
  const gchar *const *names = morvek_sqlite_query_model_get_column_names (model);
  guint n_names = names != NULL ? g_strv_length ((gchar **) names) : 0;

  if (columns->len != n_names)
    {
      self_test_fail (test, "the view has %u columns, the result %u", columns->len, n_names);
      /* The titles are compared by index, which would read past the shorter of the two lists. */
      return;
    }
  for (guint i = 0; i < n_names; i++)
    {
      const gchar *title = g_array_index (columns, BrowseColumn, i).title;
      if (g_strcmp0 (title, names[i]) != 0)
        self_test_fail (test, "column %u is titled \"%s\", not \"%s\"", i, title, names[i]);
    }
}

/* The first row's cells, as its row widget draws them. */
static void
self_test_check_first_row (SelfTest *test)
{
  /* A NULL-terminated list in column order. With { "1", "Ada", NULL } columns 0 and 1 are
     compared, and further columns go unchecked. */
  gchar **expected = test->options.expect_cells;

  for (guint i = 0; expected[i] != NULL; i++)
    {
      BrowseCellShown shown;
      if (!browse_table_cell_shown (test->browse, 0, i, &shown))
        self_test_fail (test, "the first row shows no cell in column %u", i);
      else if (g_strcmp0 (shown.text, expected[i]) != 0)
        self_test_fail (test, "the first row shows \"%s\" in column %u, not \"%s\"", shown.text, i, expected[i]);
    }
}

static void
self_test_check_table (SelfTest *test)
{
  MorvekSqliteQueryModel *model = browse_window_get_model (test->browse);

  if (model == NULL)
    {
      self_test_fail (test, "no table is shown (error: %s)", browse_window_get_error (test->browse));
      return;
    }

  const GError *error = morvek_sqlite_query_model_get_error (model);
  if (error != NULL)
    self_test_fail (test, "the load failed: %s", error->message);

  guint n_rows = g_list_model_get_n_items (G_LIST_MODEL (model));
  /* The sign test has to come before the cast: -1 (do not check) would turn into 4294967295. An
     expectation of 0 is a real check, for an empty table. */
  if (test->options.expect_rows >= 0 && n_rows != (guint) test->options.expect_rows)
    self_test_fail (test, "the model holds %u rows, not %d", n_rows, test->options.expect_rows);

  /* Built from the model's own count, not from expect_rows, so this check holds the status line
     against the model even when no row count was asked for. */
  g_autofree gchar *status = browse_format_rows (n_rows);
  if (g_strcmp0 (browse_window_get_status (test->browse), status) != 0)
    self_test_fail (test, "the status line reads \"%s\", not \"%s\"", browse_window_get_status (test->browse),
                    status);

  self_test_check_columns (test, model);
  if (test->options.expect_cells != NULL)
    self_test_check_first_row (test);
}

static void
self_test_check_error (SelfTest *test)
{
  const gchar *shown = browse_window_get_error (test->browse);

  /* A case-sensitive substring is enough, so the expected text need not repeat the whole message. */
  if (shown == NULL)
    self_test_fail (test, "the window shows no error");
  else if (strstr (shown, test->options.expect_error) == NULL)
    self_test_fail (test, "the window shows the error \"%s\", which lacks \"%s\"", shown,
                    test->options.expect_error);
}

/* ------------------------------------------------------------ screenshot */

gboolean
self_test_save_screenshot (GtkWidget *widget, const gchar *path, GError **error)
{
  /* The widget is recorded into a snapshot, the snapshot becomes a render node, and the renderer
     of the widget's native draws that into a texture for the PNG. The widget must therefore be
     realized and have its size already. */
  int width = gtk_widget_get_width (widget);
  int height = gtk_widget_get_height (widget);
  g_autoptr (GdkPaintable) paintable = gtk_widget_paintable_new (widget);
  GtkSnapshot *snapshot = gtk_snapshot_new ();

  gdk_paintable_snapshot (paintable, GDK_SNAPSHOT (snapshot), width, height);
  /* This call consumes the snapshot, which is why it is never unreferenced here. The node is NULL
     when nothing was drawn. */
  g_autoptr (GskRenderNode) node = gtk_snapshot_free_to_node (snapshot);
  if (node == NULL)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "the window drew nothing");
      return FALSE;
    }

  GskRenderer *renderer = gtk_native_get_renderer (gtk_widget_get_native (widget));
  g_autoptr (GdkTexture) texture
    = gsk_renderer_render_texture (renderer, node, &GRAPHENE_RECT_INIT (0, 0, (float) width, (float) height));
  if (!gdk_texture_save_to_png (texture, path))
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "cannot write %s", path);
      return FALSE;
    }
  return TRUE;
}

/* ---------------------------------------------------------------- verdict */

static void
self_test_report (SelfTest *test)
{
  if (test->idle.frames > 0)
    printf ("before the table: %u frames, worst gap %.1f ms\n", test->idle.frames,
            self_test_ms (test->idle.worst_gap));
  if (test->first_items != 0)
    printf ("first rows in the view: %.1f ms after the model was made, painted at %.1f ms\n",
            self_test_ms (test->first_items - test->model_made), self_test_ms (test->first_painted - test->model_made));
  if (test->loaded != 0)
    printf ("loaded: %.1f ms after the model was made\n", self_test_ms (test->loaded - test->model_made));
  if (test->loading.frames > 0)
    printf ("while the rest loaded: %u frames, worst gap %.1f ms\n", test->loading.frames,
            self_test_ms (test->loading.worst_gap));
  if (test->options.screenshot != NULL)
    printf ("screenshot: %s\n", test->options.screenshot);
}

/* Called as an idle once the frames have settled, or directly by self_test_timeout. The return
   value matters only in the first case. */
static gboolean
self_test_check (gpointer data)
{
  SelfTest *test = data;
  GtkWindow *window = browse_window_get_window (test->browse);
  g_autoptr (GError) error = NULL;

  if (test->checked)
    return G_SOURCE_REMOVE;
  test->checked = TRUE;

  if (test->options.expect_error != NULL)
    self_test_check_error (test);
  else
    self_test_check_table (test);

  /* Comes before the failures are counted, so a picture that cannot be written fails the run too. */
  if (test->options.screenshot != NULL
      && !self_test_save_screenshot (GTK_WIDGET (window), test->options.screenshot, &error))
    self_test_fail (test, "screenshot: %s", error->message);

  self_test_report (test);
  if (test->failures->len > 0)
    {
      fprintf (stderr, "morvek-browse self-test failed:\n%s", test->failures->str);
      test->status = 1;
    }
  /* Must stay last, since the checks and the screenshot all read the live window. */
  gtk_window_destroy (window);
  return G_SOURCE_REMOVE;
}

/* Notes the failure and then runs the usual checks all the same, so the report also tells how far
   the window got. */
static gboolean
self_test_timeout (gpointer data)
{
  SelfTest *test = data;

  test->timeout_id = 0;
  self_test_fail (test, "gave up after %d s", test->options.timeout);
  self_test_check (test);
  return G_SOURCE_REMOVE;
}

/* ------------------------------------------------------------ watching */

static void
self_test_measure (FrameGaps *gaps, gint64 now)
{
  /* With last_paint at 1000000 and now at 1016700 the gap is 16700 microseconds, reported as 16.7
     ms. */
  gaps->worst_gap = MAX (gaps->worst_gap, now - gaps->last_paint);
  gaps->last_paint = now;
  gaps->frames++;
}

static void self_test_start_ticking (SelfTest *test);

/* Once the window is up, it first draws for a while with nothing to load,
 * then opens the table. */
static void
self_test_after_paint (GdkFrameClock *clock, SelfTest *test)
{
  /* Drives the phases: the first paint starts the idle measurement, 500 ms later the table is
     opened, self_test_table_shown switches to first_rows, and the first paint after rows arrived
     switches to loading. After the load, only the settling countdown is left. */
  gint64 now = g_get_monotonic_time ();

  (void) clock;
  if (!test->painted)
    {
      test->painted = TRUE;
      test->idle_since = now;
      test->idle.last_paint = now;
      test->measuring = &test->idle;
      self_test_start_ticking (test);
      return;
    }
  /* Counted before the phase may change, so the paint that shows the first rows still closes the
     last gap of first_rows. */
  if (test->measuring != NULL)
    self_test_measure (test->measuring, now);
  /* The first paint after the first page has shown its rows. */
  if (test->measuring == &test->first_rows && test->first_items != 0)
    {
      test->first_painted = now;
      /* Seeded with this paint, so the next gap starts here and not at zero. */
      test->loading = (FrameGaps) { now, 0, 0 };
      test->measuring = &test->loading;
    }
  if (test->measuring == &test->idle && now - test->idle_since >= SELF_TEST_IDLE_TIME)
    {
      /* Cleared before the table is selected: if the window reports the new model from within that
         call, self_test_table_shown sets measuring, and clearing it afterwards would lose the
         phase. */
      test->measuring = NULL;
      browse_window_select_table (test->browse);
    }
  /* From 3, two paints ask for another one and the third reaches 0. The check then waits for an
     idle, so that it does not destroy the window from inside its own frame clock's signal. */
  if (test->settle_frames > 0 && --test->settle_frames == 0)
    g_idle_add (self_test_check, test);
  else if (test->settle_frames > 0)
    gtk_widget_queue_draw (GTK_WIDGET (browse_window_get_window (test->browse)));
}

static void
self_test_realized (GtkWidget *window, SelfTest *test)
{
  /* A widget has no frame clock before it is realized, hence the detour through "realize". */
  g_signal_connect (gtk_widget_get_frame_clock (window), "after-paint", G_CALLBACK (self_test_after_paint), test);
}

/* Asks for a full redraw every frame while the table loads, as an
 * animation would: the gaps between paints then show whether the window
 * could draw at all. */
static gboolean
self_test_tick (GtkWidget *window, GdkFrameClock *clock, gpointer data)
{
  (void) clock;
  (void) data;
  /* GTK paints only when something changed. Without this request a quiet window would leave long
     gaps that say nothing about blocking. */
  gtk_widget_queue_draw (window);
  return G_SOURCE_CONTINUE;
}

static void
self_test_start_ticking (SelfTest *test)
{
  /* Ticking normally still runs from the idle phase when self_test_table_shown asks for it again;
     a second callback would overwrite the id of the first. */
  if (test->tick_id != 0)
    return;
  test->tick_id
    = gtk_widget_add_tick_callback (GTK_WIDGET (browse_window_get_window (test->browse)), self_test_tick, test, NULL);
}

static void
self_test_stop_ticking (SelfTest *test)
{
  if (test->tick_id == 0)
    return;
  gtk_widget_remove_tick_callback (GTK_WIDGET (browse_window_get_window (test->browse)), test->tick_id);
  test->tick_id = 0;
}

static void
self_test_first_items (GListModel *model, guint position, guint removed, guint added, SelfTest *test)
{
  (void) position;
  (void) removed;
  (void) added;
  test->first_items = g_get_monotonic_time ();
  /* Only the first change is of interest. A table without rows may never get here, and first_items
     then stays 0. */
  g_signal_handlers_disconnect_by_func (model, self_test_first_items, test);
}

static void
self_test_settle (SelfTest *test)
{
  test->settle_frames = 3;
  /* The ticking may have stopped, so the countdown needs this first paint to get going;
     self_test_after_paint asks for the others. */
  gtk_widget_queue_draw (GTK_WIDGET (browse_window_get_window (test->browse)));
}

static void
self_test_table_shown (BrowseWindow *browse, MorvekSqliteQueryModel *model, gpointer data)
{
  SelfTest *test = data;

  (void) browse;
  test->model_made = g_get_monotonic_time ();
  test->first_items = 0;
  test->loaded = 0;
  /* Seeded with the model's creation, so the wait for the first paint after it counts as a gap as
     well. */
  test->first_rows = (FrameGaps) { test->model_made, 0, 0 };
  test->loading = (FrameGaps) { 0, 0, 0 };
  test->measuring = &test->first_rows;
  g_signal_connect (model, "items-changed", G_CALLBACK (self_test_first_items), test);
  self_test_start_ticking (test);
}

static void
self_test_table_loaded (BrowseWindow *browse, MorvekSqliteQueryModel *model, gpointer data)
{
  SelfTest *test = data;

  (void) browse;
  (void) model;
  test->loaded = g_get_monotonic_time ();
  test->measuring = NULL;
  self_test_stop_ticking (test);
  /* When an error is expected, self_test_poll_error starts the settling instead. */
  if (test->options.expect_error == NULL)
    self_test_settle (test);
}

/* In the error case nothing may load at all: look for the error instead. */
static gboolean
self_test_poll_error (gpointer data)
{
  SelfTest *test = data;

  if (browse_window_get_error (test->browse) == NULL)
    return G_SOURCE_CONTINUE;
  test->poll_id = 0;
  self_test_settle (test);
  return G_SOURCE_REMOVE;
}

SelfTest *
self_test_start (BrowseWindow *browse, const SelfTestOptions *options)
{
  SelfTest *test = g_new0 (SelfTest, 1);
  GtkWindow *window = browse_window_get_window (browse);

  test->browse = browse;
  /* A shallow copy: the strings and the cell list still belong to the caller and must stay valid
     until the test is finished. */
  test->options = *options;
  test->failures = g_string_new (NULL);
  browse_window_set_watch (browse, self_test_table_shown, self_test_table_loaded, test);
  /* The window must not be realized yet, or the signal has already passed and no paint is ever
     seen. */
  g_signal_connect (window, "realize", G_CALLBACK (self_test_realized), test);
  if (options->expect_error != NULL)
    test->poll_id = g_timeout_add (20, self_test_poll_error, test);
  test->timeout_id = g_timeout_add_seconds (options->timeout, self_test_timeout, test);
  return test;
}

gint
self_test_finish (SelfTest *test)
{
  /* Read before the test is freed. Closing the window by hand before the checks ran gives 1. */
  gint status = test->checked ? test->status : 1;

  g_clear_handle_id (&test->poll_id, g_source_remove);
  g_clear_handle_id (&test->timeout_id, g_source_remove);
  g_string_free (test->failures, TRUE);
  g_free (test);
  return status;
}
