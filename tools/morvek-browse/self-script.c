/* self-script.c: morvek-browse driven by a script, as a person would use
 * it: it opens a file, clicks a header, types a filter, clicks a cell,
 * copies, runs a query; after each step it reads back what the window
 * shows and saves screenshots. Steps that start a load are timed, with
 * the worst gap between two frames while they ran (the window is made to
 * redraw every frame, as an animation would).
 *
 * Clicks and keys go through the X server's XTEST extension when the
 * window is on X11 and libXtst can be loaded, so that GTK's own gestures
 * and shortcuts handle them; else through the actions and functions the
 * gestures end in, which the report says.
 *
 * One step a line; blank lines and lines starting with # are skipped; the
 * words are split as a shell would split them. */

#include "self-test.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#ifdef GDK_WINDOWING_X11
#include <X11/XKBlib.h>
#include <gdk/x11/gdkx.h>
#endif

/* Drives the window through a script, step by step, inside GTK's main loop. self_script_run
   executes steps until one has to wait; that step notes its condition with self_script_wait, a 10
   ms poll watches for it, the after-paint handler then lets some frames pass, and
   self_script_end_step judges and times the step before running the next. The callbacks share one
   SelfScript. A failed step adds a line of text and the script goes on; self_script_end reports
   these lines and destroys the window, and self_script_finish must come after the main loop, as it
   frees the script. */
typedef enum {
  WAIT_NONE,
  WAIT_LOAD,
  WAIT_FILTER,
  WAIT_CLIPBOARD,
  WAIT_TIME,
  WAIT_FRAMES,
  WAIT_SCHEMA,
  WAIT_PLAN,
  WAIT_WRITER,
  WAIT_ROWS,
} WaitKind;

/* The signatures of the three XTEST calls are written out here because the library is loaded with
   dlopen. The delay is in milliseconds and is waited by the X server before the event. */
typedef int (*FakeMotionFunc) (void *display, int screen, int x, int y, unsigned long delay);
typedef int (*FakeButtonFunc) (void *display, unsigned int button, int is_press, unsigned long delay);
typedef int (*FakeKeyFunc) (void *display, unsigned int keycode, int is_press, unsigned long delay);

/* Allocated zeroed by self_script_start, shared by the signal, timer and async callbacks, and
   freed by self_script_finish. */
struct _SelfScript {
  BrowseWindow *browse;
  /* A plain struct copy: its strings still belong to the caller, who must keep them until the
     script is finished. */
  SelfTestOptions options;
  /* One NULL-terminated argument vector per step, the command first. The outer array has no NULL
     at its end; n_steps bounds it. */
  gchar ***steps;
  guint n_steps;
  /* Raised before a step runs, so during a step it is that step's number counted from 1, which is
     what the failure messages print. */
  guint next;
  GString *failures;
  gint status;
  /* Set when the window is about to be destroyed; the frame and poll handlers do nothing from then
     on. */
  gboolean finished;

  /* The step waited for. */
  WaitKind wait;
  gchar *step_name;
  gint64 step_started;
  /* A deadline on the monotonic clock in microseconds, read for timed, row and schema waits. Steps
     set it after self_script_wait, as it is counted from step_started. */
  gint64 wait_until;
  /* Frames still to pass once the condition has been met, so that the window can lay out and draw
     what is read next. */
  guint settle;
  guint loads_started;
  guint loads_done;
  /* The value of loads_started when the wait began: a higher count now means that a load of this
     step has been shown. */
  guint loads_mark;
  gchar *typing;
  /* Points into typing at the next character to enter. It is NULL before the first filter step and
     stands on the final zero byte when all is typed. */
  const gchar *typed;
  gchar *filter_target;
  gchar *clipboard;
  gboolean clipboard_read;
  /* The query plan of the last load, and what it must hold. */
  GString *plan;
  gchar *plan_expected;
  gboolean plan_read;
  /* The process that writes to the file, and when it was done. */
  GCancellable *writer_cancel;
  gboolean writer_done;
  gint64 written_at;
  guint rows_expected;

  /* When the last frame was painted, or when the step began if none was since; 0 until the first
     wait, which keeps the frames before it out of the gaps. */
  gint64 last_paint;
  gint64 worst_gap;
  /* Every gap of the step, for its median. */
  GArray *gaps;
  guint frames;
  guint tick_id;
  guint timeout_id;
  guint poll_id;
  /* The condition has been met and the settle frames are being counted down; the poll leaves the
     step alone meanwhile. */
  gboolean settling;
  /* Frames to let pass before typing, while the filter bar opens. */
  guint type_delay;
  /* Whether the window redraws every frame, as an animation would. */
  gboolean animate;

  /* XTEST, when there is one. */
  gpointer xtest;
  FakeMotionFunc fake_motion;
  FakeButtonFunc fake_button;
  FakeKeyFunc fake_key;
};

static void self_script_run (SelfScript *script);

static void
self_script_fail (SelfScript *script, const gchar *format, ...) G_GNUC_PRINTF (2, 3);

/* Only records the failure, as in "  step 3 (open a.db): ...", and lets the script go on. Text in
   failures at the end is what makes the run fail. Before the first step the message carries number
   0 and the name "start". */
static void
self_script_fail (SelfScript *script, const gchar *format, ...)
{
  va_list args;

  va_start (args, format);
  g_string_append_printf (script->failures, "  step %u (%s): ", script->next, script->step_name);
  g_string_append_vprintf (script->failures, format, args);
  g_string_append_c (script->failures, '\n');
  va_end (args);
}

/* --------------------------------------------------------------- XTEST */

static void
self_script_load_xtest (SelfScript *script)
{
#ifdef GDK_WINDOWING_X11
  /* GTK may be built with X11 and still run on another display, such as Wayland; xtest then stays
     NULL and the steps use their fallbacks. */
  if (!GDK_IS_X11_DISPLAY (gdk_display_get_default ()))
    return;
  script->xtest = dlopen ("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
  if (script->xtest == NULL)
    return;
  script->fake_motion = (FakeMotionFunc) dlsym (script->xtest, "XTestFakeMotionEvent");
  script->fake_button = (FakeButtonFunc) dlsym (script->xtest, "XTestFakeButtonEvent");
  script->fake_key = (FakeKeyFunc) dlsym (script->xtest, "XTestFakeKeyEvent");
  /* All three functions or none: the callers test only xtest before they use any of them. */
  if (script->fake_motion == NULL || script->fake_button == NULL || script->fake_key == NULL)
    {
      dlclose (script->xtest);
      script->xtest = NULL;
    }
#else
  (void) script;
#endif
}

/* Moves the pointer to the middle of @area of @widget and clicks
 * @button. */
static gboolean
self_script_click (SelfScript *script, GtkWidget *widget, const graphene_rect_t *area, guint button)
{
#ifdef GDK_WINDOWING_X11
  GtkNative *native = gtk_widget_get_native (widget);
  GdkSurface *surface = gtk_native_get_surface (native);
  Display *display = gdk_x11_display_get_xdisplay (gdk_display_get_default ());
  graphene_point_t point;
  double dx, dy;
  int root_x, root_y;
  Window child;

  /* FALSE tells the caller that nothing was sent, so it can call the action itself. The point also
     fails to compute when the widget and its native share no common ancestor. */
  if (script->xtest == NULL
      || !gtk_widget_compute_point (widget, GTK_WIDGET (native),
                                    &GRAPHENE_POINT_INIT (area->origin.x + area->size.width / 2.0f,
                                                          area->origin.y + area->size.height / 2.0f),
                                    &point))
    return FALSE;
  /* The widget's coordinates start inside the window's shadow, the surface's outside it; the
     transform is that offset. With an offset of 14, a point at 100.5 becomes 114 on the surface
     before X translates it to the root window. */
  gtk_native_get_surface_transform (native, &dx, &dy);
  XTranslateCoordinates (display, gdk_x11_surface_get_xid (surface), DefaultRootWindow (display),
                         (int) (point.x + dx), (int) (point.y + dy), &root_x, &root_y, &child);
  /* Screen -1 stands for the screen the pointer is on. The motion has to come first, as a button
     event happens wherever the pointer is. */
  script->fake_motion (display, -1, root_x, root_y, 0);
  script->fake_button (display, button, True, 0);
  script->fake_button (display, button, False, 0);
  /* Without the flush the requests could stay in Xlib's buffer. The window sees the click only
     when the main loop next reads events, which is why the steps wait after it. */
  XFlush (display);
  return TRUE;
#else
  (void) script;
  (void) widget;
  (void) area;
  (void) button;
  return FALSE;
#endif
}

/* Presses the primary button at (@x, @y) of @widget, moves the pointer
 * @dx sideways and releases it there. */
static gboolean
self_script_drag (SelfScript *script, GtkWidget *widget, gdouble x, gdouble y, gdouble dx)
{
#ifdef GDK_WINDOWING_X11
  GtkNative *native = gtk_widget_get_native (widget);
  GdkSurface *surface = gtk_native_get_surface (native);
  Display *display = gdk_x11_display_get_xdisplay (gdk_display_get_default ());
  graphene_point_t point;
  double sx, sy;
  int root_x, root_y;
  Window child;

  if (script->xtest == NULL
      || !gtk_widget_compute_point (widget, GTK_WIDGET (native), &GRAPHENE_POINT_INIT ((float) x, (float) y), &point))
    return FALSE;
  gtk_native_get_surface_transform (native, &sx, &sy);
  XTranslateCoordinates (display, gdk_x11_surface_get_xid (surface), DefaultRootWindow (display),
                         (int) (point.x + sx), (int) (point.y + sy), &root_x, &root_y, &child);
  script->fake_motion (display, -1, root_x, root_y, 0);
  script->fake_button (display, GDK_BUTTON_PRIMARY, True, 0);
  /* In steps, as a hand moves, each after the one before. */
  for (int i = 1; i <= 4; i++)
    script->fake_motion (display, -1, root_x + (int) (dx * i / 4), root_y, 20);
  /* With dx 50 the moves above reach 12, 25, 37 and 50 pixels from the start, fractions cut off.
     The delay keeps the release from coming together with the last move. */
  script->fake_button (display, GDK_BUTTON_PRIMARY, False, 20);
  XFlush (display);
  return TRUE;
#else
  (void) script;
  (void) widget;
  (void) x;
  (void) y;
  (void) dx;
  return FALSE;
#endif
}

/* Presses and releases @keyval, with Control held when @control. */
static gboolean
self_script_key (SelfScript *script, guint keyval, gboolean control)
{
#ifdef GDK_WINDOWING_X11
  Display *display;
  KeyCode code, shift, ctrl;
  gboolean shifted;

  if (script->xtest == NULL)
    return FALSE;
  display = gdk_x11_display_get_xdisplay (gdk_display_get_default ());
  /* A keysym that no key of the current layout gives has code 0; the caller then enters the text
     in another way. */
  code = XKeysymToKeycode (display, keyval);
  if (code == 0)
    return FALSE;
  shift = XKeysymToKeycode (display, GDK_KEY_Shift_L);
  ctrl = XKeysymToKeycode (display, GDK_KEY_Control_L);
  /* If the key gives something else when pressed alone, Shift is taken to be needed: for "A" the
     plain key gives "a", so Shift is held, while "a" itself goes without. */
  shifted = XkbKeycodeToKeysym (display, code, 0, 0) != keyval;
  /* The modifiers go down before the key and come up after it in reverse order, so none stays held
     for the next step. */
  if (control)
    script->fake_key (display, ctrl, True, 0);
  if (shifted)
    script->fake_key (display, shift, True, 0);
  script->fake_key (display, code, True, 0);
  script->fake_key (display, code, False, 0);
  if (shifted)
    script->fake_key (display, shift, False, 0);
  if (control)
    script->fake_key (display, ctrl, False, 0);
  XFlush (display);
  return TRUE;
#else
  (void) script;
  (void) keyval;
  (void) control;
  return FALSE;
#endif
}

/* ----------------------------------------------- what the window shows */

static void
self_script_collect (GtkWidget *widget, const gchar *type_name, GPtrArray *found)
{
  /* Unmapped widgets are passed over, so rows that are not on screen do not count. The type name
     must match exactly; a subclass is not found. The array borrows the widgets and holds no
     reference. */
  if (gtk_widget_get_mapped (widget) && strcmp (G_OBJECT_TYPE_NAME (widget), type_name) == 0)
    g_ptr_array_add (found, widget);
  for (GtkWidget *child = gtk_widget_get_first_child (widget); child != NULL;
       child = gtk_widget_get_next_sibling (child))
    self_script_collect (child, type_name, found);
}

/* The cell at @row and @column as its row widget draws it, and the
 * widget, or NULL when no row shows it. */
static GtkWidget *
self_script_cell (SelfScript *script, guint row, gint column, BrowseCellShown *shown)
{
  /* A negative column is refused before the cast would turn it into a huge one. Callers may read
     *shown only when the result is not NULL. */
  if (column < 0 || !browse_table_cell_shown (script->browse, row, (guint) column, shown))
    return NULL;
  return GTK_WIDGET (browse_table_row_widget (script->browse, row));
}

/* The count shown beside @name in the sidebar, or NULL when no row of it
 * shows. */
static const gchar *
self_script_sidebar_count (SelfScript *script, const gchar *name)
{
  g_autoptr (GPtrArray) labels = g_ptr_array_new ();

  self_script_collect (GTK_WIDGET (script->browse->sidebar), "GtkLabel", labels);
  for (guint i = 0; i < labels->len; i++)
    {
      /* The count is the label right after the name's label, so a label with the right text but no
         label beside it is passed over. The string returned belongs to that label. */
      GtkWidget *next = gtk_widget_get_next_sibling (labels->pdata[i]);
      if (strcmp (gtk_label_get_text (labels->pdata[i]), name) == 0 && GTK_IS_LABEL (next))
        return gtk_label_get_text (GTK_LABEL (next));
    }
  return NULL;
}

static gchar *
self_script_buffer_text (GtkTextView *view)
{
  GtkTextIter start, end;

  gtk_text_buffer_get_bounds (gtk_text_view_get_buffer (view), &start, &end);
  return gtk_text_buffer_get_text (gtk_text_view_get_buffer (view), &start, &end, FALSE);
}

/* -------------------------------------------------------------- waiting */

static void
self_script_wait (SelfScript *script, WaitKind wait)
{
  /* Call this before the action that may start a load: the mark is taken here, and a load shown
     earlier would count as an old one and leave the step waiting for another. */
  script->wait = wait;
  /* The default of three frames; a step that needs longer overwrites it after this call, as
     click-cell does for the menu and drag-header-edge after a drag. */
  script->settle = 3;
  script->settling = FALSE;
  script->loads_mark = script->loads_started;
  script->step_started = g_get_monotonic_time ();
  /* The first gap counts from the step's start. */
  script->last_paint = script->step_started;
  script->worst_gap = 0;
  g_array_set_size (script->gaps, 0);
  script->frames = 0;
}

static gboolean
self_script_load_done (SelfScript *script)
{
  BrowseWindow *browse = script->browse;

  /* A file that could not be opened brings no rows to wait for, so the step ends at once and a
     later expect-error can read the message. */
  if (browse->open_error != NULL)
    return TRUE;
  /* Done once the view was told of every row too. */
  if (browse_window_get_busy (browse) || browse_rows_get_growing (browse->rows))
    return FALSE;
  /* Being idle is not enough, since the load may not have begun: either a new one was shown since
     the mark, or the window shows an error with the schema loaded, which ends a step whose query
     failed. */
  return script->loads_started > script->loads_mark
         || (browse->schema_loaded && browse_window_get_error (browse) != NULL);
}

static gboolean
self_script_waited (SelfScript *script, gint64 now)
{
  BrowseWindow *browse = script->browse;

  switch (script->wait)
    {
    case WAIT_LOAD:
      return self_script_load_done (script);
    case WAIT_FILTER:
      /* Text still to type, a filter the window has not taken over yet, or a load under way each
         keep the step waiting. Both filter strings are NULL when there is no filter, and g_strcmp0
         treats them as equal. */
      return *script->typed == '\0' && g_strcmp0 (browse->filter, script->filter_target) == 0
             && self_script_load_done (script);
    case WAIT_CLIPBOARD:
      return script->clipboard_read;
    case WAIT_PLAN:
      return script->plan_read;
    case WAIT_WRITER:
      return script->writer_done;
    case WAIT_ROWS:
      /* The guard: rows that never come fail the step, not the run. */
      return g_list_model_get_n_items (G_LIST_MODEL (browse->rows)) == script->rows_expected
             || now >= script->wait_until;
    case WAIT_TIME:
      return now >= script->wait_until;
    /* Ends when the schema page has its first column row or at the deadline; passing the deadline
       is no failure here, and a later expect step finds what is missing. */
    case WAIT_SCHEMA:
      return gtk_widget_get_first_child (GTK_WIDGET (browse->schema_columns)) != NULL || now >= script->wait_until;
    /* Nothing to wait for but the settle frames, which the after-paint handler counts. */
    case WAIT_FRAMES:
    case WAIT_NONE:
    default:
      return TRUE;
    }
}

/* Types the next character of a filter, one a frame, as a person types. */
static void
self_script_type_next (SelfScript *script)
{
  gunichar c = g_utf8_get_char (script->typed);
  const gchar *after = g_utf8_next_char (script->typed);

  /* When no key can be sent, the bytes of this one character are inserted at the end of the entry:
     the length is 1 for "a" and 2 for "é". */
  if (!self_script_key (script, gdk_unicode_to_keyval (c), FALSE))
    {
      GtkEditable *entry = GTK_EDITABLE (script->browse->search_entry);
      int position = -1;
      gtk_editable_insert_text (entry, script->typed, (int) (after - script->typed), &position);
    }
  script->typed = after;
}

static gint
self_script_compare_gaps (gconstpointer a, gconstpointer b)
{
  gint64 x = *(const gint64 *) a;
  gint64 y = *(const gint64 *) b;

  /* Compared rather than subtracted, because the difference of two 64-bit values may not fit the
     gint returned. */
  return x < y ? -1 : x > y;
}

static gint64
self_script_median (GArray *gaps)
{
  if (gaps->len == 0)
    return 0;
  /* Sorts the step's own array, so the order of the gaps is lost; the next wait empties it anyway.
     With an even count the upper middle one is taken: 10, 16, 20, 40 gives index 2, so 20. */
  g_array_sort (gaps, self_script_compare_gaps);
  return g_array_index (gaps, gint64, gaps->len / 2);
}

static void
self_script_end_step (SelfScript *script, gint64 now)
{
  /* The plan is judged here and not in its callback, so that the failure is recorded while the
     step is still the current one. */
  if (script->wait == WAIT_PLAN && strstr (script->plan->str, script->plan_expected) == NULL)
    self_script_fail (script, "the plan \"%s\" lacks \"%s\"", script->plan->str, script->plan_expected);
  if (script->wait == WAIT_ROWS)
    {
      /* The wait ends at the right count or at the deadline, and counting again tells which. It
         also catches rows that changed during the settle frames. */
      guint shown = g_list_model_get_n_items (G_LIST_MODEL (script->browse->rows));
      if (shown != script->rows_expected)
        self_script_fail (script, "the view shows %u rows", shown);
      else
        printf ("%s: shown %.1f ms after the writer exited\n", script->step_name,
                (gdouble) (now - script->written_at) / 1000.0);
    }
  /* The times are kept in microseconds and printed in milliseconds. The total includes the settle
     frames, as now is taken at the last of them. */
  if (script->wait == WAIT_LOAD || script->wait == WAIT_FILTER || script->wait == WAIT_TIME)
    printf ("%s: %.1f ms, %u frames, median gap %.1f ms, worst gap %.1f ms\n", script->step_name,
            (gdouble) (now - script->step_started) / 1000.0, script->frames,
            (gdouble) self_script_median (script->gaps) / 1000.0, (gdouble) script->worst_gap / 1000.0);
  /* Cleared before the next step runs, because self_script_run may begin another wait within this
     very call, and clearing afterwards would wipe it out. */
  script->wait = WAIT_NONE;
  script->settling = FALSE;
  self_script_run (script);
}

/* Frames: counted and timed; a filter is typed one character a frame, and
 * a step that is done waits a few frames more, so that the view has
 * bound the rows it shows before they are read back. */
static void
self_script_after_paint (GdkFrameClock *clock, SelfScript *script)
{
  gint64 now = g_get_monotonic_time ();
  GtkWidget *window = GTK_WIDGET (script->browse);

  (void) clock;
  if (script->finished)
    return;
  if (script->last_paint != 0)
    {
      gint64 gap = now - script->last_paint;
      script->worst_gap = MAX (script->worst_gap, gap);
      g_array_append_val (script->gaps, gap);
    }
  script->last_paint = now;
  script->frames++;
  /* Typing comes before settling: as long as characters are left, each frame either counts down
     the delay or enters one of them. */
  if (script->typed != NULL && *script->typed != '\0')
    {
      if (script->type_delay > 0)
        script->type_delay--;
      else
        self_script_type_next (script);
      /* Asks for the next frame. Typing advances only when a frame is painted, and an idle window
         would paint none. */
      gtk_widget_queue_draw (window);
      return;
    }
  if (!script->settling)
    return;
  /* With settle at 3, three frames bring it to 0 and the fourth ends the step. */
  if (script->settle > 0)
    {
      script->settle--;
      gtk_widget_queue_draw (window);
      return;
    }
  self_script_end_step (script, now);
}

/* Whether the step waited for is done is looked at apart from the frames:
 * a window that has nothing to draw does not paint. */
static gboolean
self_script_poll (gpointer data)
{
  SelfScript *script = data;

  if (script->finished || script->wait == WAIT_NONE || script->settling)
    return G_SOURCE_CONTINUE;
  /* A filter still being typed cannot be done, whatever the window shows, so its condition is not
     looked at until the last character is in. */
  if ((script->typed == NULL || *script->typed == '\0') && self_script_waited (script, g_get_monotonic_time ()))
    {
      script->settling = TRUE;
      /* The rest happens after a paint, so a window with nothing to draw must be made to draw. */
      gtk_widget_queue_draw (GTK_WIDGET (script->browse));
    }
  return G_SOURCE_CONTINUE;
}

static gboolean
self_script_tick (GtkWidget *window, GdkFrameClock *clock, gpointer data)
{
  SelfScript *script = data;

  (void) clock;
  /* Off until the script says "animate on". With it, each frame asks for the next, so that a long
     gap means a blocked main loop and not an idle window. */
  if (script->animate)
    gtk_widget_queue_draw (window);
  return G_SOURCE_CONTINUE;
}

static void
self_script_clipboard_read (GObject *source, GAsyncResult *result, gpointer data)
{
  SelfScript *script = data;

  g_free (script->clipboard);
  /* NULL when the clipboard holds no text or could not be read. The step ends either way, and the
     next expect-clipboard reports it as "(none)". */
  script->clipboard = gdk_clipboard_read_text_finish (GDK_CLIPBOARD (source), result, NULL);
  script->clipboard_read = TRUE;
}

static void
self_script_plan_read (GObject *source, GAsyncResult *result, gpointer data)
{
  SelfScript *script = data;
  g_autoptr (GError) error = NULL;
  g_autoptr (MorvekSqliteRowBatch) batch
    = morvek_sqlite_database_query_finish (MORVEK_SQLITE_DATABASE (source), result, &error);

  g_string_truncate (script->plan, 0);
  /* A failed query puts its message in place of the plan, so the step's failure shows the reason. */
  if (batch == NULL)
    g_string_append (script->plan, error->message);
  /* The lines of the plan are joined by "; ", so a script can look for a part of any of them. */
  for (guint i = 0; batch != NULL && i < morvek_sqlite_row_batch_get_n_rows (batch); i++)
    {
      g_autoptr (MorvekSqliteRow) row = morvek_sqlite_row_batch_get_row (batch, i, NULL);
      /* id, parent, notused, detail */
      g_string_append_printf (script->plan, "%s%s", i > 0 ? "; " : "", morvek_sqlite_row_get_text (row, 3, NULL));
    }
  script->plan_read = TRUE;
}

static void
self_script_writer_exited (GObject *source, GAsyncResult *result, gpointer data)
{
  g_autoptr (GError) error = NULL;
  gboolean ok = g_subprocess_wait_check_finish (G_SUBPROCESS (source), result, &error);
  SelfScript *script;

  /* Cancelled: the script is gone. */
  if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return;
  script = data;
  /* A writer that exits with a status other than 0 counts as failed too. The step ends all the
     same, so that the script does not wait for a process that is gone. */
  if (!ok)
    self_script_fail (script, "the writer failed: %s", error->message);
  script->written_at = g_get_monotonic_time ();
  script->writer_done = TRUE;
}

static void
self_script_shown (BrowseWindow *browse, MorvekSqliteQueryModel *model, gpointer data)
{
  SelfScript *script = data;

  (void) browse;
  (void) model;
  script->loads_started++;
}

static void
self_script_loaded (BrowseWindow *browse, MorvekSqliteQueryModel *model, gpointer data)
{
  SelfScript *script = data;

  (void) browse;
  (void) model;
  script->loads_done++;
}

/* ---------------------------------------------------------------- steps */

static gboolean
self_script_expect_text (SelfScript *script, const gchar *what, const gchar *shown, const gchar *expected)
{
  /* NULL stands for "nothing shown" on both sides and matches only itself; expect-sidebar uses
     this for a row that must not show. */
  if (g_strcmp0 (shown, expected) == 0)
    return TRUE;
  self_script_fail (script, "%s is \"%s\", not \"%s\"", what, shown != NULL ? shown : "(none)", expected);
  return FALSE;
}

static void
self_script_screenshot (SelfScript *script, const gchar *name)
{
  g_autofree gchar *file = g_strconcat (name, ".png", NULL);
  g_autofree gchar *path
    = g_build_filename (script->options.screenshot_dir != NULL ? script->options.screenshot_dir : ".", file, NULL);
  g_autoptr (GError) error = NULL;

  if (self_test_save_screenshot (GTK_WIDGET (script->browse), path, &error))
    printf ("screenshot: %s\n", file);
  else
    self_script_fail (script, "screenshot: %s", error->message);
}

static gint
self_script_int (const gchar *text)
{
  /* Text that does not start with a number gives 0, and whatever follows the digits is ignored. A
     leading sign is read: "+40" is 40, and an empty string is 0. */
  return (gint) g_ascii_strtoll (text, NULL, 10);
}

/* Runs one step; FALSE when it waits for the window. */
static gboolean
self_script_step (SelfScript *script, gchar **argv)
{
  /* TRUE means the step is over, passed or failed, and the next may run at once. Before returning
     FALSE a step must have called self_script_wait, or nothing would resume the script. */
  BrowseWindow *browse = script->browse;
  const gchar *command = argv[0];
  guint argc = g_strv_length (argv);

/* argc counts the command too: "click-cell 0" has argc 2 and needs 3, so the step fails. The macro
   returns from self_script_step, which moves on to the next step. */
#define NEED(n)                                                                                                       \
  if (argc < (n) + 1)                                                                                                 \
    {                                                                                                                 \
      self_script_fail (script, "needs %d arguments", (n));                                                           \
      return TRUE;                                                                                                    \
    }

  /* The argument is in milliseconds: 50 sets the deadline 50,000 microseconds after the step
     began. With "animate on" this measures the frames of a window at rest. */
  if (strcmp (command, "idle") == 0)
    {
      NEED (1);
      self_script_wait (script, WAIT_TIME);
      script->wait_until = script->step_started + self_script_int (argv[1]) * G_TIME_SPAN_MILLISECOND;
      return FALSE;
    }
  if (strcmp (command, "open") == 0)
    {
      NEED (1);
      self_script_wait (script, WAIT_LOAD);
      g_clear_pointer (&browse->initial_table, g_free);
      browse->select_on_load = TRUE;
      browse_window_open (browse, argv[1]);
      return FALSE;
    }
  if (strcmp (command, "drop") == 0)
    {
      /* As a file dragged from Files ends its drag on the window. */
      NEED (1);
      g_autoptr (GListModel) controllers = gtk_widget_observe_controllers (GTK_WIDGET (browse));
      /* Borrowed: the reference taken in the loop is dropped at once, and the window keeps its
         controller alive. */
      GtkDropTarget *target = NULL;
      for (guint i = 0; target == NULL && i < g_list_model_get_n_items (controllers); i++)
        {
          g_autoptr (GObject) controller = g_list_model_get_item (controllers, i);
          if (GTK_IS_DROP_TARGET (controller))
            target = GTK_DROP_TARGET (controller);
        }
      if (target == NULL)
        {
          self_script_fail (script, "the window takes no drop");
          return TRUE;
        }
      GValue value = G_VALUE_INIT;
      GSList *files = g_slist_prepend (NULL, g_file_new_for_path (argv[1]));
      gboolean taken = FALSE;
      g_value_init (&value, GDK_TYPE_FILE_LIST);
      /* Hands the list and its file over to the value, so unsetting the value after the signal
         frees both. */
      g_value_take_boxed (&value, files);
      self_script_wait (script, WAIT_LOAD);
      g_signal_emit_by_name (target, "drop", &value, 10.0, 10.0, &taken);
      g_value_unset (&value);
      if (!taken)
        self_script_fail (script, "the window refused the drop");
      return FALSE;
    }
  if (strcmp (command, "select") == 0)
    {
      NEED (1);
      BrowseEntry *entry = browse_sidebar_find (browse, argv[1]);
      if (entry == NULL)
        {
          self_script_fail (script, "the sidebar has no \"%s\"", argv[1]);
          return TRUE;
        }
      /* Selecting what is already shown starts no load, and waiting for one would last until the
         script's timeout. */
      if (entry == browse->shown)
        return TRUE;
      self_script_wait (script, WAIT_LOAD);
      browse_sidebar_select (browse, entry);
      return FALSE;
    }
  if (strcmp (command, "click-header") == 0)
    {
      NEED (1);
      gint column = self_script_int (argv[1]);
      graphene_rect_t area;
      if (column < 0 || !browse_header_get_column_area (BROWSE_HEADER (browse->header), (guint) column, &area))
        {
          self_script_fail (script, "no header shows for column %d", column);
          return TRUE;
        }
      self_script_wait (script, WAIT_LOAD);
      /* Without XTEST the function behind the click is called, so the sort is tested but not the
         gesture that leads to it. */
      if (!self_script_click (script, browse->header, &area, GDK_BUTTON_PRIMARY))
        browse_table_header_click (browse, (guint) column);
      return FALSE;
    }
  if (strcmp (command, "filter") == 0)
    {
      NEED (1);
      self_script_wait (script, WAIT_FILTER);
      /* An empty argument removes the filter. Nothing is typed then, and the step waits for the
         filter to become NULL and for the load that follows. */
      if (*argv[1] == '\0')
        {
          /* Escape leaves the filter and clears it. */
          if (!self_script_key (script, GDK_KEY_Escape, FALSE))
            g_signal_emit_by_name (browse->search_entry, "stop-search");
        }
      else if (!self_script_key (script, GDK_KEY_f, TRUE))
        gtk_widget_activate_action (GTK_WIDGET (browse), "win.find", NULL);
      /* typed points into typing, so the two are replaced together. */
      g_free (script->typing);
      script->typing = g_strdup (argv[1]);
      script->typed = script->typing;
      script->type_delay = 3;
      /* Starts the frames that do the typing; the first three pass by while the bar opens. */
      gtk_widget_queue_draw (GTK_WIDGET (browse));
      g_free (script->filter_target);
      script->filter_target = *argv[1] != '\0' ? g_strdup (argv[1]) : NULL;
      return FALSE;
    }
  if (strcmp (command, "click-cell") == 0)
    {
      NEED (2);
      BrowseCellShown shown;
      /* Fails for a cell that is not on screen: there must be a drawn row to click. */
      GtkWidget *row = self_script_cell (script, (guint) self_script_int (argv[1]), self_script_int (argv[2]), &shown);
      if (row == NULL)
        {
          self_script_fail (script, "no cell shows at row %s, column %s", argv[1], argv[2]);
          return TRUE;
        }
      /* click-cell ROW COLUMN [menu]: the secondary button opens the
       * cell's menu. */
      gboolean menu = argc > 3 && strcmp (argv[3], "menu") == 0;
      self_script_wait (script, WAIT_FRAMES);
      /* The menu gets 20 frames to open, so that a screenshot or expect-menu after it finds it
         shown. */
      script->settle = menu ? 20 : 3;
      if (!self_script_click (script, row, &shown.area, menu ? GDK_BUTTON_SECONDARY : GDK_BUTTON_PRIMARY))
        {
          browse_table_set_current (browse, (guint) self_script_int (argv[1]), (guint) self_script_int (argv[2]));
          if (menu)
            gtk_popover_popup (GTK_POPOVER (browse->cell_menu));
        }
      return FALSE;
    }
  if (strcmp (command, "key") == 0)
    {
      NEED (1);
      guint keyval = gdk_keyval_from_name (argv[1]);
      self_script_wait (script, WAIT_FRAMES);
      /* There is no general action behind a key, so unlike a click this step fails when no event
         can be sent. */
      if (!self_script_key (script, keyval, argc > 2 && strcmp (argv[2], "control") == 0))
        self_script_fail (script, "no XTEST to press %s with", argv[1]);
      return FALSE;
    }
  if (strcmp (command, "copy") == 0)
    {
      NEED (1);
      /* "copy auto" runs win.copy; any other word is added to the name, so "copy x" runs
         win.copy-x. */
      g_autofree gchar *action = strcmp (argv[1], "auto") == 0 ? g_strdup ("win.copy")
                                                                : g_strconcat ("win.copy-", argv[1], NULL);
      gtk_widget_activate_action (GTK_WIDGET (browse), action, NULL);
      /* Reset before the read is started, as a TRUE left by an earlier copy would end the wait at
         once. The answer arrives later, through the main loop. */
      script->clipboard_read = FALSE;
      self_script_wait (script, WAIT_CLIPBOARD);
      gdk_clipboard_read_text_async (gtk_widget_get_clipboard (GTK_WIDGET (browse)), NULL,
                                     self_script_clipboard_read, script);
      return FALSE;
    }
  if (strcmp (command, "expect-plan") == 0)
    {
      /* What SQLite's plan for the rows shown holds: "USING INDEX name"
       * for a sort an index serves. */
      NEED (1);
      if (browse->loaded_sql == NULL || browse->meta_db == NULL)
        {
          self_script_fail (script, "nothing was loaded");
          return TRUE;
        }
      /* The statement last loaded is explained with the same parameters, so that the plan belongs
         to the rows on screen. */
      g_autofree gchar *sql = g_strconcat ("EXPLAIN QUERY PLAN ", browse->loaded_sql, NULL);
      g_free (script->plan_expected);
      script->plan_expected = g_strdup (argv[1]);
      script->plan_read = FALSE;
      self_script_wait (script, WAIT_PLAN);
      morvek_sqlite_database_query_async (browse->meta_db, sql, browse->loaded_params, NULL, self_script_plan_read,
                                          script);
      return FALSE;
    }
  if (strcmp (command, "read-clipboard") == 0)
    {
      script->clipboard_read = FALSE;
      self_script_wait (script, WAIT_CLIPBOARD);
      gdk_clipboard_read_text_async (gtk_widget_get_clipboard (GTK_WIDGET (browse)), NULL,
                                     self_script_clipboard_read, script);
      return FALSE;
    }
  if (strcmp (command, "sql") == 0)
    {
      NEED (1);
      gtk_revealer_set_reveal_child (browse->sql_revealer, TRUE);
      /* The text is replaced before the action runs, so that the query is the script's and not one
         left in the pane. */
      gtk_text_buffer_set_text (gtk_text_view_get_buffer (browse->sql_text), argv[1], -1);
      self_script_wait (script, WAIT_LOAD);
      gtk_widget_activate_action (GTK_WIDGET (browse), "win.run-query", NULL);
      return FALSE;
    }
  if (strcmp (command, "page") == 0)
    {
      NEED (1);
      gtk_stack_set_visible_child_name (browse->content, argv[1]);
      self_script_wait (script, strcmp (argv[1], "schema") == 0 ? WAIT_SCHEMA : WAIT_FRAMES);
      /* Two seconds at most for the schema page. The other pages wait for frames and do not look
         at this deadline. */
      script->wait_until = script->step_started + 2 * G_TIME_SPAN_SECOND;
      return FALSE;
    }
  if (strcmp (command, "animate") == 0)
    {
      NEED (1);
      script->animate = strcmp (argv[1], "on") == 0;
      gtk_widget_queue_draw (GTK_WIDGET (browse));
      return TRUE;
    }
  if (strcmp (command, "write") == 0)
    {
      /* write PROGRAM ARGUMENTS...: another process that writes to the
       * file; the step ends when it exits. */
      NEED (1);
      g_autoptr (GError) error = NULL;
      /* The words after the command are the program and its arguments; g_strfreev-style vectors
         end with NULL, so the rest of argv can be passed as it is. */
      g_autoptr (GSubprocess) writer = g_subprocess_newv ((const gchar *const *) argv + 1, G_SUBPROCESS_FLAGS_NONE, &error);
      if (writer == NULL)
        {
          self_script_fail (script, "%s", error->message);
          return TRUE;
        }
      self_script_wait (script, WAIT_WRITER);
      script->writer_done = FALSE;
      /* The running operation holds its own reference to the process. The cancellable lets
         self_script_finish detach a callback that would otherwise reach a freed script. */
      g_subprocess_wait_check_async (writer, script->writer_cancel, self_script_writer_exited, script);
      return FALSE;
    }
  if (strcmp (command, "wait-rows") == 0)
    {
      /* wait-rows N [SECONDS]: until the view shows N rows, as a live
       * model or a load after a commit brings them, for ten seconds (or
       * SECONDS) at most. */
      NEED (1);
      self_script_wait (script, WAIT_ROWS);
      script->rows_expected = (guint) self_script_int (argv[1]);
      /* "wait-rows 500 3" ends at 500 rows or after three seconds, whichever comes first;
         self_script_end_step then tells which it was. */
      script->wait_until = script->step_started + (argc > 2 ? self_script_int (argv[2]) : 10) * G_TIME_SPAN_SECOND;
      return FALSE;
    }
  if (strcmp (command, "expect-selected") == 0)
    {
      /* expect-selected ROW: the one row selected. */
      NEED (1);
      g_autoptr (GtkBitset) selected = gtk_selection_model_get_selection (GTK_SELECTION_MODEL (browse->selection));
      /* With exactly one row selected the smallest member is that row. Otherwise the text becomes
         "0 rows" or "3 rows", which no plain row number matches, and the message says what was
         selected. */
      guint64 n = gtk_bitset_get_size (selected);
      g_autofree gchar *shown
        = n == 1 ? g_strdup_printf ("%u", gtk_bitset_get_minimum (selected))
                 : g_strdup_printf ("%" G_GUINT64_FORMAT " rows", n);
      self_script_expect_text (script, "the selected row", shown, argv[1]);
      return TRUE;
    }
  if (strcmp (command, "expect-live") == 0)
    {
      /* expect-live yes|no: whether the rows shown follow the data. */
      NEED (1);
      gboolean live = browse->model != NULL && morvek_sqlite_query_model_get_live (browse->model);
      self_script_expect_text (script, "following the data", live ? "yes" : "no", argv[1]);
      return TRUE;
    }
  if (strcmp (command, "screenshot") == 0)
    {
      NEED (1);
      self_script_screenshot (script, argv[1]);
      return TRUE;
    }
  if (strcmp (command, "expect-cell") == 0)
    {
      NEED (3);
      BrowseCellShown shown;
      GtkWidget *row = self_script_cell (script, (guint) self_script_int (argv[1]), self_script_int (argv[2]), &shown);
      g_autofree gchar *what = g_strdup_printf ("the cell at row %s, column %s", argv[1], argv[2]);
      /* The text is read only when a row was found; a cell that is not on screen is reported as
         "(none)". */
      self_script_expect_text (script, what, row != NULL ? shown.text : NULL, argv[3]);
      return TRUE;
    }
  if (strcmp (command, "expect-look") == 0)
    {
      /* expect-look ROW COLUMN right|left null|value */
      NEED (4);
      BrowseCellShown shown;
      if (self_script_cell (script, (guint) self_script_int (argv[1]), self_script_int (argv[2]), &shown) == NULL)
        {
          self_script_fail (script, "no cell shows at row %s, column %s", argv[1], argv[2]);
          return TRUE;
        }
      gboolean right = shown.right;
      gboolean null = shown.null;
      /* Any word other than "right" expects the left side, and below any word other than "null"
         expects a value. The two are judged apart, so one step can report both. */
      if (right != (strcmp (argv[3], "right") == 0))
        self_script_fail (script, "the cell is aligned %s", right ? "right" : "left");
      if (null != (strcmp (argv[4], "null") == 0))
        self_script_fail (script, "the cell looks %s", null ? "like SQL NULL" : "like a value");
      return TRUE;
    }
  if (strcmp (command, "drag-header-edge") == 0)
    {
      /* drag-header-edge COLUMN DX: a drag of the column's right edge in
       * the header, which then expect-width reads. */
      NEED (2);
      gint column = self_script_int (argv[1]);
      graphene_rect_t area;
      if (column < 0 || !browse_header_get_column_area (BROWSE_HEADER (browse->header), (guint) column, &area))
        {
          self_script_fail (script, "no header shows for column %d", column);
          return TRUE;
        }
      self_script_wait (script, WAIT_FRAMES);
      script->settle = 10;
      /* The drag starts one pixel inside the right edge, halfway down the header. The fallback
         sets the width the drag aims at: 120 px and a DX of 40 make 160. */
      if (!self_script_drag (script, browse->header, area.origin.x + area.size.width - 1,
                             area.origin.y + area.size.height / 2, self_script_int (argv[2])))
        browse_table_resize_column (browse, (guint) column, (gint) area.size.width + self_script_int (argv[2]));
      return FALSE;
    }
  if (strcmp (command, "expect-width") == 0)
    {
      /* expect-width COLUMN natural|natural+DX: the column's width, from
       * the width its content asks for; within 2 px after a drag, whose
       * pointer lands on whole pixels of the screen. */
      NEED (2);
      gint column = self_script_int (argv[1]);
      if (column < 0 || (guint) column >= browse->columns->len)
        {
          self_script_fail (script, "there is no column %d", column);
          return TRUE;
        }
      BrowseColumn *shown = &g_array_index (browse->columns, BrowseColumn, column);
      /* Skips the seven letters of "natural" and reads the rest as a number. With a natural width
         of 120, "natural+40" expects 160 and accepts 158 to 162, while "natural" expects exactly
         120. */
      gint expected = shown->natural + (g_str_has_prefix (argv[2], "natural") ? self_script_int (argv[2] + 7) : 0);
      if (ABS (shown->width - expected) > (expected != shown->natural ? 2 : 0))
        self_script_fail (script, "column %d is %d px wide, not %d (%s)", column, shown->width, expected, argv[2]);
      return TRUE;
    }
  if (strcmp (command, "expect-spare") == 0)
    {
      /* expect-spare: the columns fit, each at the width its content asks
       * for, and the window's spare width is left at the right, given to
       * no column. */
      gint available = gtk_widget_get_width (gtk_widget_get_parent (GTK_WIDGET (browse->list)));
      gint total = browse_columns_width (browse);
      /* Equal widths fail too, as there would be no spare room left at the right. */
      if (total >= available)
        self_script_fail (script, "the columns take %d px of %d", total, available);
      for (guint i = 0; i < browse->columns->len; i++)
        {
          BrowseColumn *shown = &g_array_index (browse->columns, BrowseColumn, i);
          if (shown->width != shown->natural)
            self_script_fail (script, "column %u is %d px wide, its content %d", i, shown->width, shown->natural);
        }
      /* A first row that is not drawn is passed over. One that is must be at least as wide as the
         columns, or its last cells would be cut. */
      BrowseRowCells *row = browse_table_row_widget (browse, 0);
      if (row != NULL && gtk_widget_get_width (GTK_WIDGET (row)) < total)
        self_script_fail (script, "the first row is %d px wide, its columns %d", gtk_widget_get_width (GTK_WIDGET (row)),
                          total);
      return TRUE;
    }
  if (strcmp (command, "expect-cut") == 0)
    {
      /* expect-cut ROW COLUMN yes|no: whether the cell's text is cut. */
      NEED (3);
      BrowseCellShown shown;
      if (self_script_cell (script, (guint) self_script_int (argv[1]), self_script_int (argv[2]), &shown) == NULL)
        {
          self_script_fail (script, "no cell shows at row %s, column %s", argv[1], argv[2]);
          return TRUE;
        }
      self_script_expect_text (script, "the cell cut", shown.cut ? "yes" : "no", argv[3]);
      return TRUE;
    }
  if (strcmp (command, "expect-fits") == 0)
    {
      NEED (1);
      gint column = self_script_int (argv[1]);
      /* Looks at the first 20 rows and stops at the first one without a drawn cell, so a short
         table is no failure. One cut cell is enough to fail, and the others are not listed. */
      for (guint row = 0; row < 20; row++)
        {
          BrowseCellShown shown;
          if (self_script_cell (script, row, column, &shown) == NULL)
            break;
          if (shown.cut)
            {
              self_script_fail (script, "\"%s\" is cut in a cell of %.0f px", shown.text, shown.area.size.width);
              break;
            }
        }
      return TRUE;
    }
  if (strcmp (command, "expect-menu") == 0)
    {
      NEED (1);
      gboolean shown = gtk_widget_get_mapped (browse->cell_menu);
      if (shown != (strcmp (argv[1], "shown") == 0))
        self_script_fail (script, "the cell's menu is %s", shown ? "shown" : "not shown");
      return TRUE;
    }
  if (strcmp (command, "expect-rows") == 0)
    {
      /* expect-rows N: the rows of the model shown, and those the view
       * was told of, which are the same once a load is done. */
      NEED (1);
      g_autofree gchar *shown = g_strdup_printf (
        "%u", browse->model != NULL ? g_list_model_get_n_items (G_LIST_MODEL (browse->model)) : 0);
      g_autofree gchar *in_view = g_strdup_printf ("%u", g_list_model_get_n_items (G_LIST_MODEL (browse->rows)));
      self_script_expect_text (script, "the number of rows", shown, argv[1]);
      self_script_expect_text (script, "the number of rows in the view", in_view, argv[1]);
      return TRUE;
    }
  if (strcmp (command, "expect-status") == 0)
    {
      NEED (1);
      self_script_expect_text (script, "the status line", browse_window_get_status (browse), argv[1]);
      return TRUE;
    }
  if (strcmp (command, "expect-title") == 0)
    {
      NEED (1);
      self_script_expect_text (script, "the title", adw_window_title_get_title (browse->title), argv[1]);
      return TRUE;
    }
  if (strcmp (command, "expect-shown") == 0)
    {
      NEED (1);
      self_script_expect_text (script, "the table shown", browse->shown != NULL ? browse->shown->name : NULL, argv[1]);
      return TRUE;
    }
  if (strcmp (command, "expect-sidebar") == 0)
    {
      /* expect-sidebar NAME COUNT, or NAME - for a row that does not show */
      NEED (2);
      g_autofree gchar *what = g_strdup_printf ("the sidebar's count of \"%s\"", argv[1]);
      self_script_expect_text (script, what, self_script_sidebar_count (script, argv[1]),
                               strcmp (argv[2], "-") == 0 ? NULL : argv[2]);
      return TRUE;
    }
  if (strcmp (command, "expect-error") == 0)
    {
      NEED (1);
      const gchar *error = browse_window_get_error (browse);
      if (error == NULL || strstr (error, argv[1]) == NULL)
        self_script_fail (script, "the error shown is \"%s\", which lacks \"%s\"", error != NULL ? error : "(none)",
                          argv[1]);
      return TRUE;
    }
  if (strcmp (command, "expect-no-error") == 0)
    {
      const gchar *error = browse_window_get_error (browse);
      if (error != NULL)
        self_script_fail (script, "the window shows the error \"%s\"", error);
      return TRUE;
    }
  if (strcmp (command, "expect-detail") == 0)
    {
      NEED (1);
      g_autofree gchar *text = browse_detail_get_text (browse);
      /* Turns escapes such as \n into the characters they mean: a step has to fit on one line, but
         the text expected may have several. */
      g_autofree gchar *expected = g_strcompress (argv[1]);
      self_script_expect_text (script, "the detail pane", text, expected);
      return TRUE;
    }
  if (strcmp (command, "expect-detail-info") == 0)
    {
      NEED (1);
      self_script_expect_text (script, "the detail pane's line", gtk_label_get_text (browse->detail_info), argv[1]);
      return TRUE;
    }
  if (strcmp (command, "expect-schema") == 0)
    {
      NEED (1);
      g_autofree gchar *text = self_script_buffer_text (browse->schema_text);
      if (strstr (text, argv[1]) == NULL)
        self_script_fail (script, "the schema page shows \"%s\", which lacks \"%s\"", text, argv[1]);
      return TRUE;
    }
  if (strcmp (command, "expect-schema-columns") == 0)
    {
      NEED (1);
      guint n = 0;
      for (GtkWidget *row = gtk_widget_get_first_child (GTK_WIDGET (browse->schema_columns)); row != NULL;
           row = gtk_widget_get_next_sibling (row))
        n++;
      g_autofree gchar *shown = g_strdup_printf ("%u", n);
      self_script_expect_text (script, "the schema page's columns", shown, argv[1]);
      return TRUE;
    }
  if (strcmp (command, "expect-clipboard") == 0)
    {
      NEED (1);
      g_autofree gchar *expected = g_strcompress (argv[1]);
      /* Compares with the text of the last copy or read-clipboard step; the clipboard is not read
         again here. */
      self_script_expect_text (script, "the clipboard", script->clipboard, expected);
      return TRUE;
    }
  self_script_fail (script, "unknown step");
  return TRUE;
#undef NEED
}

static void
self_script_end (SelfScript *script)
{
  /* Set first, so that a frame or poll coming during the shutdown no longer touches the window. */
  script->finished = TRUE;
  if (script->tick_id != 0)
    gtk_widget_remove_tick_callback (GTK_WIDGET (script->browse), script->tick_id);
  script->tick_id = 0;
  printf ("renderer: %s\n", G_OBJECT_TYPE_NAME (gtk_native_get_renderer (GTK_NATIVE (script->browse))));
  printf ("input: %s\n", script->xtest != NULL ? "clicks and keys through XTEST"
                                                : "no XTEST: the gestures' actions were called directly");
  if (script->failures->len > 0)
    {
      fprintf (stderr, "morvek-browse self-test failed:\n%s", script->failures->str);
      script->status = 1;
    }
  /* With its last window gone the application leaves the main loop, and control returns to main,
     which calls self_script_finish. */
  gtk_window_destroy (GTK_WINDOW (script->browse));
}

static void
self_script_run (SelfScript *script)
{
  while (script->next < script->n_steps)
    {
      /* Steps that need no wait run one after another in this loop without a return to GTK. A row
         of expect steps therefore reads the window as the last waiting step left it. */
      gchar **argv = script->steps[script->next++];
      g_free (script->step_name);
      script->step_name = g_strjoinv (" ", argv);
      /* The script pauses here; self_script_end_step calls this function again when the wait is
         over. */
      if (!self_script_step (script, argv))
        return;
    }
  self_script_end (script);
}

static gboolean
self_script_timeout (gpointer data)
{
  SelfScript *script = data;

  /* The source removes itself by the return value below, so its id must be forgotten, or
     self_script_finish would try to remove it again. */
  script->timeout_id = 0;
  self_script_fail (script, "gave up after %d s (filter %s, typed \"%s\", search bar %s, %s)", script->options.timeout,
                    script->browse->filter != NULL ? script->browse->filter : "none",
                    gtk_editable_get_text (GTK_EDITABLE (script->browse->search_entry)),
                    gtk_search_bar_get_search_mode (script->browse->search_bar) ? "open" : "closed",
                    browse_window_get_busy (script->browse) ? "busy" : "idle");
  /* Set after the message, which still needs the number of the step that hung; nothing more is run
     from here. */
  script->next = script->n_steps;
  self_script_end (script);
  return G_SOURCE_REMOVE;
}

static gboolean
self_script_begin (gpointer data)
{
  SelfScript *script = data;

  self_script_run (script);
  return G_SOURCE_REMOVE;
}

static void
self_script_mapped (GtkWidget *window, SelfScript *script)
{
  /* The frame clock is there once the window is realized, which a mapped window is, so the
     handlers are connected here and not in self_script_start. */
  g_signal_connect (gtk_widget_get_frame_clock (window), "after-paint", G_CALLBACK (self_script_after_paint), script);
  script->tick_id = gtk_widget_add_tick_callback (window, self_script_tick, script, NULL);
  /* The first step waits for an idle moment, so that it does not run in the middle of the mapping. */
  g_idle_add (self_script_begin, script);
}

static gboolean
self_script_parse (SelfScript *script, GError **error)
{
  g_autofree gchar *text = NULL;
  GPtrArray *steps = g_ptr_array_new ();

  if (!g_file_get_contents (script->options.script, &text, NULL, error))
    return FALSE;
  gchar **lines = g_strsplit (text, "\n", -1);
  for (guint i = 0; lines[i] != NULL; i++)
    {
      /* Strips in place and returns a pointer into the same line, so line is not freed on its own. */
      gchar *line = g_strstrip (lines[i]);
      gchar **argv = NULL;
      if (*line == '\0' || *line == '#')
        continue;
      /* Quotes work as in a shell: filter '' has one empty argument, which is how a script clears
         the filter. */
      if (!g_shell_parse_argv (line, NULL, &argv, error))
        {
          g_prefix_error (error, "line %u: ", i + 1);
          g_strfreev (lines);
          g_ptr_array_free (steps, TRUE);
          return FALSE;
        }
      g_ptr_array_add (steps, argv);
    }
  g_strfreev (lines);
  script->n_steps = steps->len;
  /* Frees the wrapper and keeps the array of steps, which belongs to the script from here on. The
     length has to be saved before this. */
  script->steps = (gchar ***) g_ptr_array_free (steps, FALSE);
  return TRUE;
}

SelfScript *
self_script_start (BrowseWindow *browse, const SelfTestOptions *options)
{
  SelfScript *script = g_new0 (SelfScript, 1);
  g_autoptr (GError) error = NULL;

  script->browse = browse;
  script->options = *options;
  script->failures = g_string_new (NULL);
  script->plan = g_string_new (NULL);
  script->gaps = g_array_new (FALSE, FALSE, sizeof (gint64));
  script->writer_cancel = g_cancellable_new ();
  script->step_name = g_strdup ("start");
  /* A script that cannot be read is not reported to the caller but recorded as a failure. n_steps
     is still 0 then, so once the window is mapped the run goes straight to its end and reports it. */
  if (!self_script_parse (script, &error))
    {
      self_script_fail (script, "%s", error->message);
      script->next = script->n_steps;
    }
  self_script_load_xtest (script);
  /* Watches the loads before the window is mapped, so that the counters do not miss one the first
     step starts. */
  browse_window_set_watch (browse, self_script_shown, self_script_loaded, script);
  g_signal_connect (browse, "map", G_CALLBACK (self_script_mapped), script);
  /* The limit covers the whole script, not each step. */
  script->timeout_id = g_timeout_add_seconds (options->timeout, self_script_timeout, script);
  script->poll_id = g_timeout_add (10, self_script_poll, script);
  return script;
}

gint
self_script_finish (SelfScript *script)
{
  /* A window closed before the last step leaves finished FALSE, and that counts as a failure even
     if no step had failed. */
  gint status = script->finished ? script->status : 1;

  g_clear_handle_id (&script->timeout_id, g_source_remove);
  g_clear_handle_id (&script->poll_id, g_source_remove);
  /* Comes before the script is freed: a writer still running then reports a cancelled wait, and
     its callback returns without touching the script. */
  g_cancellable_cancel (script->writer_cancel);
  g_clear_object (&script->writer_cancel);
  for (guint i = 0; i < script->n_steps; i++)
    g_strfreev (script->steps[i]);
  g_free (script->steps);
  g_string_free (script->failures, TRUE);
  g_string_free (script->plan, TRUE);
  g_array_unref (script->gaps);
  g_free (script->plan_expected);
  g_free (script->step_name);
  g_free (script->typing);
  g_free (script->filter_target);
  g_free (script->clipboard);
  if (script->xtest != NULL)
    dlclose (script->xtest);
  g_free (script);
  return status;
}
