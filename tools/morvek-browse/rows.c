/* rows.c: the list the view shows, one slot object per position over the
 * model of the rows shown. A sorted or filtered model of the same rows
 * takes the old one's place without the view learning of it: the slots
 * it shows take their new rows and say so, and the view only hears of
 * the positions added or removed at the end. GTK 4.8 makes new widgets
 * for every item it has not seen before, so a view told of a whole new
 * list rebuilds some two hundred rows; this way a sort costs it no new
 * widget, only the texts its rows draw.
 *
 * A view that has few rows (a query's, a filter's) and is shown many
 * would still make its two hundred widgets in one frame, which then
 * comes late: rows that come at the end are told to it a screenful a
 * frame until it has them all. */

#include "browse-window.h"

/* GTK 4.8's list view keeps a widget for each of about 200 items around
 * the one it shows at the top, and makes those it lacks as soon as it
 * hears of the items; each costs it a tenth of a millisecond or more.
 * Below RAMP_END items, rows arriving at the end are told to the view
 * RAMP_STEP a frame (a screenful and more, so the first frame is whole);
 * past it, the view has every widget it will make, and hears of the
 * rest at once. */
static const guint RAMP_END = 256;
static const guint RAMP_STEP = 32;

/* ---------------------------------------------------------------- slots */

G_DEFINE_FINAL_TYPE (BrowseSlot, browse_slot, G_TYPE_OBJECT)

static guint slot_changed_signal;

static void
browse_slot_finalize (GObject *object)
{
  g_clear_object (&BROWSE_SLOT (object)->row);
  G_OBJECT_CLASS (browse_slot_parent_class)->finalize (object);
}

static void
browse_slot_class_init (BrowseSlotClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = browse_slot_finalize;
  slot_changed_signal = g_signal_new ("changed", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL,
                                      G_TYPE_NONE, 0);
}

static void
browse_slot_init (BrowseSlot *slot)
{
  (void) slot;
}

/* ----------------------------------------------------------------- rows */

struct _BrowseRows {
  GObject parent_instance;
  GListModel *source;
  /* The rows the view was told of: all the source's, or fewer while
   * the rest are told a step a frame. */
  guint n_items;
  /* The slots handed out, by position, held weakly. */
  GHashTable *slots;
  /* The view whose frames pace the steps, held weakly, and the tick
   * callback that takes them. */
  GtkWidget *view;
  guint tick_id;
};

static void browse_rows_list_model_init (GListModelInterface *iface);

G_DEFINE_FINAL_TYPE_WITH_CODE (BrowseRows, browse_rows, G_TYPE_OBJECT,
                               G_IMPLEMENT_INTERFACE (G_TYPE_LIST_MODEL, browse_rows_list_model_init))

static GType
browse_rows_get_item_type (GListModel *list)
{
  (void) list;
  return BROWSE_TYPE_SLOT;
}

static guint
browse_rows_get_n_items (GListModel *list)
{
  return BROWSE_ROWS (list)->n_items;
}

static void
browse_rows_slot_gone (gpointer data, GObject *slot)
{
  BrowseRows *rows = data;
  gpointer key = GUINT_TO_POINTER (((BrowseSlot *) slot)->position);

  if (g_hash_table_lookup (rows->slots, key) == slot)
    g_hash_table_remove (rows->slots, key);
}

static gpointer
browse_rows_get_item (GListModel *list, guint position)
{
  BrowseRows *rows = BROWSE_ROWS (list);
  BrowseSlot *slot;

  if (position >= rows->n_items)
    return NULL;
  slot = g_hash_table_lookup (rows->slots, GUINT_TO_POINTER (position));
  if (slot != NULL)
    return g_object_ref (slot);
  slot = g_object_new (BROWSE_TYPE_SLOT, NULL);
  slot->position = position;
  slot->row = g_list_model_get_item (rows->source, position);
  g_object_weak_ref (G_OBJECT (slot), browse_rows_slot_gone, rows);
  g_hash_table_insert (rows->slots, GUINT_TO_POINTER (position), slot);
  return slot;
}

static void
browse_rows_list_model_init (GListModelInterface *iface)
{
  iface->get_item_type = browse_rows_get_item_type;
  iface->get_n_items = browse_rows_get_n_items;
  iface->get_item = browse_rows_get_item;
}

static guint
browse_rows_source_count (BrowseRows *rows)
{
  return rows->source != NULL ? g_list_model_get_n_items (rows->source) : 0;
}

/* How many rows a view told of @from of them may be told of now: a step
 * more while it has few, else all (and all when the source has fewer).
 * A view that does not draw (not yet realized) draws no late frame
 * either. */
static guint
browse_rows_reach (BrowseRows *rows, guint from)
{
  guint n_source = browse_rows_source_count (rows);

  if (from >= RAMP_END || rows->view == NULL || !gtk_widget_get_realized (rows->view))
    return n_source;
  return MIN (n_source, from + RAMP_STEP);
}

/* The slots from @first up to @end take the source's rows at their
 * positions. */
static void
browse_rows_refill (BrowseRows *rows, guint first, guint end)
{
  GHashTableIter iter;
  gpointer key, value;
  g_autoptr (GPtrArray) changed = g_ptr_array_new_with_free_func (g_object_unref);
  guint n_source = rows->source != NULL ? g_list_model_get_n_items (rows->source) : 0;

  g_hash_table_iter_init (&iter, rows->slots);
  while (g_hash_table_iter_next (&iter, &key, &value))
    {
      BrowseSlot *slot = value;
      if (slot->position < first || slot->position >= end)
        continue;
      g_clear_object (&slot->row);
      if (slot->position < n_source)
        slot->row = g_list_model_get_item (rows->source, slot->position);
      g_ptr_array_add (changed, g_object_ref (slot));
    }
  /* Emitted after the walk: a handler may drop the last reference to a
   * slot, which leaves the table. */
  for (guint i = 0; i < changed->len; i++)
    g_signal_emit (changed->pdata[i], slot_changed_signal, 0);
}

static gboolean browse_rows_tick (GtkWidget *view, GdkFrameClock *clock, gpointer data);

/* Rows the view was not told of yet are told at its next frames. */
static void
browse_rows_pace (BrowseRows *rows)
{
  if (rows->tick_id != 0 || rows->n_items >= browse_rows_source_count (rows) || rows->view == NULL)
    return;
  rows->tick_id = gtk_widget_add_tick_callback (rows->view, browse_rows_tick, rows, NULL);
}

/* Tells the view of the next step of rows at the end. */
static void
browse_rows_grow (BrowseRows *rows)
{
  guint n_old = rows->n_items;
  guint reach = browse_rows_reach (rows, n_old);

  if (reach <= n_old)
    return;
  rows->n_items = reach;
  /* A slot of these positions that outlived an earlier list takes its
   * row from this one. */
  browse_rows_refill (rows, n_old, G_MAXUINT);
  g_list_model_items_changed (G_LIST_MODEL (rows), n_old, 0, reach - n_old);
}

static gboolean
browse_rows_tick (GtkWidget *view, GdkFrameClock *clock, gpointer data)
{
  BrowseRows *rows = data;

  (void) view;
  (void) clock;
  browse_rows_grow (rows);
  if (rows->n_items < browse_rows_source_count (rows))
    return G_SOURCE_CONTINUE;
  rows->tick_id = 0;
  return G_SOURCE_REMOVE;
}

static void
browse_rows_resize (BrowseRows *rows, guint first)
{
  guint n_old = rows->n_items;
  /* Fewer rows than shown are all told at once; more, in steps. */
  guint n_new = browse_rows_reach (rows, n_old);
  guint shared = MIN (n_old, n_new);

  first = MIN (first, shared);
  rows->n_items = n_new;
  browse_rows_refill (rows, first, G_MAXUINT);
  if (n_old != n_new)
    g_list_model_items_changed (G_LIST_MODEL (rows), shared, n_old - shared, n_new - shared);
  browse_rows_pace (rows);
}

/* The source itself changed (rows arriving, or a live model following
 * its data): its change is passed on as it came (rows arriving at the
 * end in steps while the view has few), and only the slots of
 * positions that were replaced take new rows, so the view keeps its
 * selection and scroll position. A slot of a removed row leaves the
 * table; those after the change move with their rows. */
static void
browse_rows_source_changed (GListModel *source, guint position, guint removed, guint added, BrowseRows *rows)
{
  guint n_source = browse_rows_source_count (rows);
  g_autoptr (GPtrArray) moved = g_ptr_array_new ();
  GHashTableIter iter;
  gpointer value;

  (void) source;
  if (rows->n_items < n_source - added + removed)
    {
      /* The view was not told of every row yet: a change past those it
       * has is told with the steps to come; one among them replaces
       * every row from it on, as many as it had. */
      if (position >= rows->n_items)
        return;
      removed = rows->n_items - position;
      added = MIN (n_source, rows->n_items) - position;
    }
  else if (position == rows->n_items && removed == 0)
    {
      /* Rows arriving at the end: the view may be told of them in steps. */
      added = browse_rows_reach (rows, rows->n_items) - rows->n_items;
    }
  guint kept = MIN (removed, added);

  g_hash_table_iter_init (&iter, rows->slots);
  while (g_hash_table_iter_next (&iter, NULL, &value))
    {
      BrowseSlot *slot = value;
      if (slot->position < position + kept)
        continue;
      g_hash_table_iter_remove (&iter);
      if (slot->position < position + removed)
        g_object_weak_unref (G_OBJECT (slot), browse_rows_slot_gone, rows);
      else
        g_ptr_array_add (moved, slot);
    }
  for (guint i = 0; i < moved->len; i++)
    {
      BrowseSlot *slot = moved->pdata[i];
      slot->position = slot->position - removed + added;
      g_hash_table_insert (rows->slots, GUINT_TO_POINTER (slot->position), slot);
    }
  rows->n_items = rows->n_items - removed + added;
  browse_rows_refill (rows, position, position + kept);
  if (removed != added)
    g_list_model_items_changed (G_LIST_MODEL (rows), position + kept, removed - kept, added - kept);
  browse_rows_pace (rows);
}

static void
browse_rows_dispose (GObject *object)
{
  BrowseRows *rows = BROWSE_ROWS (object);

  if (rows->source != NULL)
    g_signal_handlers_disconnect_by_data (rows->source, rows);
  g_clear_object (&rows->source);
  browse_rows_set_view (rows, NULL);
  G_OBJECT_CLASS (browse_rows_parent_class)->dispose (object);
}

static void
browse_rows_finalize (GObject *object)
{
  BrowseRows *rows = BROWSE_ROWS (object);
  GHashTableIter iter;
  gpointer value;

  g_hash_table_iter_init (&iter, rows->slots);
  while (g_hash_table_iter_next (&iter, NULL, &value))
    g_object_weak_unref (value, browse_rows_slot_gone, rows);
  g_hash_table_unref (rows->slots);
  G_OBJECT_CLASS (browse_rows_parent_class)->finalize (object);
}

static void
browse_rows_class_init (BrowseRowsClass *klass)
{
  G_OBJECT_CLASS (klass)->dispose = browse_rows_dispose;
  G_OBJECT_CLASS (klass)->finalize = browse_rows_finalize;
}

static void
browse_rows_init (BrowseRows *rows)
{
  rows->slots = g_hash_table_new (NULL, NULL);
}

BrowseRows *
browse_rows_new (void)
{
  return g_object_new (BROWSE_TYPE_ROWS, NULL);
}

void
browse_rows_set_source (BrowseRows *rows, GListModel *source, gboolean same_rows)
{
  guint n_old = rows->n_items;

  if (rows->source != NULL)
    g_signal_handlers_disconnect_by_data (rows->source, rows);
  g_set_object (&rows->source, source);
  if (source != NULL)
    g_signal_connect (source, "items-changed", G_CALLBACK (browse_rows_source_changed), rows);
  if (same_rows)
    {
      browse_rows_resize (rows, 0);
      return;
    }
  /* Other rows: the view starts afresh, with the widgets of as many rows
   * as it had (the same slots, which it takes back). */
  rows->n_items = browse_rows_reach (rows, n_old);
  browse_rows_refill (rows, 0, G_MAXUINT);
  g_list_model_items_changed (G_LIST_MODEL (rows), 0, n_old, rows->n_items);
  browse_rows_pace (rows);
}

static void
browse_rows_view_gone (gpointer data, GObject *view)
{
  BrowseRows *rows = data;

  (void) view;
  /* Its tick callbacks went with it. */
  rows->view = NULL;
  rows->tick_id = 0;
}

void
browse_rows_set_view (BrowseRows *rows, GtkWidget *view)
{
  if (rows->view != NULL)
    {
      if (rows->tick_id != 0)
        gtk_widget_remove_tick_callback (rows->view, rows->tick_id);
      rows->tick_id = 0;
      g_object_weak_unref (G_OBJECT (rows->view), browse_rows_view_gone, rows);
    }
  rows->view = view;
  if (view != NULL)
    g_object_weak_ref (G_OBJECT (view), browse_rows_view_gone, rows);
  browse_rows_pace (rows);
}

gboolean
browse_rows_get_growing (BrowseRows *rows)
{
  return rows->n_items < browse_rows_source_count (rows);
}
