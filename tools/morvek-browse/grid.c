/* grid.c: the widgets the rows are drawn with. A row is one widget that
 * draws all its cells in its own snapshot, from a Pango layout kept per
 * cell and changed only when the cell's text does, at the widths the
 * window's columns hold; the header is one widget that draws the
 * columns' titles and sort arrow, sorts on a click and resizes a column
 * when its right edge is dragged. A list view of such rows makes one
 * widget a row rather than two a cell, so a view that is shown new rows
 * (a table opened, a filter cleared) builds its rows in a few
 * milliseconds. */

#include "browse-window.h"

#include <string.h>

/* Space on either side of a cell's text, above and below it. */
static const gint CELL_PAD_X = 8;
static const gint CELL_PAD_Y = 6;
static const gint HEADER_PAD_Y = 8;
/* How near a column's right edge a press resizes it. */
static const gint RESIZE_GRIP = 5;
/* The arrow's side in pixels. The sorted column's title gives up this much width, and the arrow is
   drawn in the space left. */
static const gint ARROW_SIZE = 16;

/* -------------------------------------------------------------- columns */

static void
browse_column_clear (gpointer data)
{
  /* The array calls this for an element it removes and for those left when it is freed. It frees
     the title only, as the struct itself lies in the array's memory. */
  BrowseColumn *column = data;

  g_clear_pointer (&column->title, g_free);
}

/* The array owns the titles put in it. Elements added by growing it start zeroed, so a title not
   yet set is NULL and is skipped when cleared. */
GArray *
browse_columns_new (void)
{
  GArray *columns = g_array_new (FALSE, TRUE, sizeof (BrowseColumn));

  g_array_set_clear_func (columns, browse_column_clear);
  return columns;
}

/* The full width of the table, which each row asks for as its own width. */
gint
browse_columns_width (BrowseWindow *browse)
{
  gint total = 0;

  for (guint i = 0; i < browse->columns->len; i++)
    total += g_array_index (browse->columns, BrowseColumn, i).width;
  return total;
}

/* The left edge of a column, counted from the start of the first and without any scrolling. With
   widths 100, 80 and 120, column 2 starts at 180; an index past the last gives the full width,
   300. */
gint
browse_columns_left (BrowseWindow *browse, guint column)
{
  gint x = 0;

  for (guint i = 0; i < column && i < browse->columns->len; i++)
    x += g_array_index (browse->columns, BrowseColumn, i).width;
  return x;
}

/* The column at @x, or -1 past the last. */
static gint
browse_columns_at (BrowseWindow *browse, gdouble x)
{
  gint left = 0;

  if (x < 0)
    return -1;
  for (guint i = 0; i < browse->columns->len; i++)
    {
      left += g_array_index (browse->columns, BrowseColumn, i).width;
      /* A column holds its left edge but not its right one: with widths 100 and 80, x = 99 is
         column 0 and x = 100 is column 1. */
      if (x < left)
        return (gint) i;
    }
  return -1;
}

static void
browse_color_alpha (GdkRGBA *color, gfloat alpha)
{
  /* Multiplied rather than set, so a colour that is already partly transparent keeps that share. */
  color->alpha *= alpha;
}

/* A line at the right of a column. */
static void
browse_snapshot_separator (GtkSnapshot *snapshot, const GdkRGBA *fg, gint x, gint height)
{
  GdkRGBA line = *fg;

  browse_color_alpha (&line, 0.15f);
  /* The line takes the last pixel of the column that ends at x, so it adds nothing to the widths. */
  gtk_snapshot_append_color (snapshot, &line, &GRAPHENE_RECT_INIT ((float) x - 1, 0, 1, (float) height));
}

/* ----------------------------------------------------------------- rows */

typedef enum {
  /* Text is the zero value, so cells fresh from g_new0 start as this kind. */
  BROWSE_CELL_TEXT,
  BROWSE_CELL_NUMBER,
  BROWSE_CELL_NULL,
  BROWSE_CELL_BLOB,
} BrowseCellKind;

/* One cell's drawing state. It owns the text and the layout; the layout is NULL until the cell is
   first drawn or asked about. */
typedef struct {
  gchar *text;
  PangoLayout *layout;
  BrowseCellKind kind;
  /* Whether the layout still shows an earlier text or kind. */
  gboolean stale;
} BrowseCell;

/* The widget for one row of the list. It holds a reference on the slot while bound, but only plain
   pointers to the window and the list item. The number of cells follows the data row and can
   differ from the window's column count, so code that uses both checks both. */
struct _BrowseRowCells {
  GtkWidget parent_instance;
  BrowseWindow *browse;
  GtkListItem *item;
  BrowseSlot *slot;
  BrowseCell *cells;
  guint n_cells;
};

G_DEFINE_FINAL_TYPE (BrowseRowCells, browse_row_cells, GTK_TYPE_WIDGET)

static void
browse_row_cells_free_cells (BrowseRowCells *row)
{
  for (guint i = 0; i < row->n_cells; i++)
    {
      g_free (row->cells[i].text);
      g_clear_object (&row->cells[i].layout);
    }
  /* Pointer and count are reset together, so a second call, as from a repeated dispose, finds
     nothing to free. */
  g_clear_pointer (&row->cells, g_free);
  row->n_cells = 0;
}

/* The attributes of a cell of @kind: SQL NULL in italics apart from the
 * text 'NULL', numbers with figures of one width so that they line up. */
static PangoAttrList *
browse_cell_attributes (BrowseCellKind kind)
{
  PangoAttrList *attrs = pango_attr_list_new ();

  if (kind == BROWSE_CELL_NULL)
    pango_attr_list_insert (attrs, pango_attr_style_new (PANGO_STYLE_ITALIC));
  if (kind == BROWSE_CELL_NUMBER)
    pango_attr_list_insert (attrs, pango_attr_font_features_new ("tnum"));
  return attrs;
}

/* A cell takes @text; its layout follows when the row is drawn. */
static void
browse_row_cells_set_cell (BrowseCell *cell, gchar *text, BrowseCellKind kind)
{
  /* The cell takes ownership of the text passed in. A change of kind alone makes the layout stale:
     SQL NULL and the text 'NULL' have the same characters but need different attributes. */
  if (cell->kind != kind)
    {
      cell->kind = kind;
      cell->stale = TRUE;
    }
  /* The same text keeps its layout, shaped once. */
  if (g_strcmp0 (cell->text, text) == 0)
    {
      g_free (text);
      return;
    }
  /* A new cell has NULL here, which differs from any string, so its first text is always stored. */
  g_free (cell->text);
  cell->text = text;
  cell->stale = TRUE;
}

/* The layout of @cell, made or changed only when drawn: of the rows the
 * view makes, only those on screen are drawn. The rows share the list's
 * Pango context, which has the font of their style. */
static PangoLayout *
browse_row_cells_layout (BrowseRowCells *row, BrowseCell *cell)
{
  if (cell->layout == NULL)
    {
      cell->layout = pango_layout_new (gtk_widget_get_pango_context (GTK_WIDGET (row->browse->list)));
      /* This takes effect only once a width is set, which the drawing code does before each use. */
      pango_layout_set_ellipsize (cell->layout, PANGO_ELLIPSIZE_END);
      /* Keeps paragraph separators still in the text from starting a second line, which would not
         fit the fixed row height. */
      pango_layout_set_single_paragraph_mode (cell->layout, TRUE);
      /* A new layout has no text or attributes yet, so it is filled just below whatever the flag
         said. */
      cell->stale = TRUE;
    }
  if (cell->stale)
    {
      PangoAttrList *attrs = browse_cell_attributes (cell->kind);
      pango_layout_set_attributes (cell->layout, attrs);
      /* The layout keeps its own reference to the list. */
      pango_attr_list_unref (attrs);
      pango_layout_set_text (cell->layout, cell->text, -1);
      cell->stale = FALSE;
    }
  return cell->layout;
}

/* What a screen reader says of the row: each column's title and value. */
static void
browse_row_cells_update_label (BrowseRowCells *row)
{
  GString *label = g_string_new (NULL);
  GArray *columns = row->browse->columns;

  /* Stops at the shorter of cells and columns, since either may have changed first. Two columns
     read like "id: 1, name: Ann". */
  for (guint i = 0; i < row->n_cells && i < columns->len; i++)
    g_string_append_printf (label, "%s%s: %s", i > 0 ? ", " : "", g_array_index (columns, BrowseColumn, i).title,
                            row->cells[i].text);
  gtk_accessible_update_property (GTK_ACCESSIBLE (row), GTK_ACCESSIBLE_PROPERTY_LABEL, label->str, -1);
  g_string_free (label, TRUE);
}

/* The cells take the texts of the slot's row. */
static void
browse_row_cells_refresh (BrowseRowCells *row)
{
  /* Without a slot, or with a slot that has no row, there are no cells, and the widget draws only
     the column lines. */
  MorvekSqliteRow *data = row->slot != NULL ? row->slot->row : NULL;
  guint n_cells = data != NULL ? morvek_sqlite_row_get_n_columns (data) : 0;

  /* Cells are thrown away only when their number changes. With the same number they are reused, so
     a recycled widget keeps the layouts of texts that stay the same. */
  if (n_cells != row->n_cells)
    {
      browse_row_cells_free_cells (row);
      row->cells = g_new0 (BrowseCell, n_cells);
      row->n_cells = n_cells;
    }
  for (guint i = 0; i < n_cells; i++)
    {
      BrowseCellKind kind;
      /* The kind is taken from the column type, not from the text, and decides alignment,
         attributes and dimming. */
      switch (morvek_sqlite_row_get_column_type (data, i, NULL))
        {
        case MORVEK_SQLITE_COLUMN_TYPE_INTEGER:
        case MORVEK_SQLITE_COLUMN_TYPE_FLOAT:
          kind = BROWSE_CELL_NUMBER;
          break;
        case MORVEK_SQLITE_COLUMN_TYPE_NULL:
          kind = BROWSE_CELL_NULL;
          break;
        case MORVEK_SQLITE_COLUMN_TYPE_BLOB:
          kind = BROWSE_CELL_BLOB;
          break;
        case MORVEK_SQLITE_COLUMN_TYPE_TEXT:
        default:
          kind = BROWSE_CELL_TEXT;
          break;
        }
      /* The new string passes to the cell, which stores it or frees it. */
      browse_row_cells_set_cell (&row->cells[i], browse_cell_text (data, i), kind);
    }
  browse_row_cells_update_label (row);
  /* A redraw is enough: the size a row asks for depends on column widths and line height, not on
     its texts. */
  gtk_widget_queue_draw (GTK_WIDGET (row));
}

static void
browse_row_cells_slot_changed (BrowseSlot *slot, BrowseRowCells *row)
{
  (void) slot;
  browse_row_cells_refresh (row);
}

/* Ties the widget to a slot and shows its row at once; later changes arrive through the slot's
   "changed" signal. The old slot is let go first, or its signal would go on refreshing this
   widget. */
void
browse_row_cells_bind (BrowseRowCells *row, BrowseSlot *slot)
{
  browse_row_cells_unbind (row);
  row->slot = g_object_ref (slot);
  g_signal_connect (slot, "changed", G_CALLBACK (browse_row_cells_slot_changed), row);
  browse_row_cells_refresh (row);
}

/* Does nothing when no slot is bound. The cells keep their texts and layouts, which the next bind
   compares with the new row and reuses where they match. */
void
browse_row_cells_unbind (BrowseRowCells *row)
{
  if (row->slot == NULL)
    return;
  /* Matches both function and row, so handlers that other widgets have on the same slot stay. It
     must come before the reference is dropped, as the slot may live on. */
  g_signal_handlers_disconnect_by_func (row->slot, browse_row_cells_slot_changed, row);
  g_clear_object (&row->slot);
}

/* The row's index in the list, or -1 while it is not bound to an item. */
gint
browse_row_cells_get_position (BrowseRowCells *row)
{
  if (row->slot == NULL || gtk_list_item_get_item (row->item) == NULL)
    return -1;
  return (gint) gtk_list_item_get_position (row->item);
}

/* Takes x in the row's own coordinates, which start at column 0, so no scroll offset is added as
   it is in the header. */
gint
browse_row_cells_column_at (BrowseRowCells *row, gdouble x)
{
  return browse_columns_at (row->browse, x);
}

/* Describes a cell as it is shown. Returns FALSE and leaves shown untouched if the row has no such
   cell or the window no such column. The text still belongs to the cell and lasts only until the
   cell's next change. */
gboolean
browse_row_cells_get_cell (BrowseRowCells *row, guint column, BrowseCellShown *shown)
{
  if (column >= row->n_cells || column >= row->browse->columns->len)
    return FALSE;

  BrowseCell *cell = &row->cells[column];
  PangoLayout *layout = browse_row_cells_layout (row, cell);
  gint left = browse_columns_left (row->browse, column);
  gint width = g_array_index (row->browse->columns, BrowseColumn, column).width;
  gint text_width;

  /* Lifts the width limit to measure the whole text, since an ellipsized layout would report its
     shortened width. The snapshot sets the width again before it draws. */
  pango_layout_set_width (layout, -1);
  pango_layout_get_pixel_size (layout, &text_width, NULL);
  shown->text = cell->text;
  shown->right = cell->kind == BROWSE_CELL_NUMBER;
  shown->null = cell->kind == BROWSE_CELL_NULL;
  /* In a column of 100 pixels the padding leaves 84, so a text 90 wide counts as cut. */
  shown->cut = text_width > width - 2 * CELL_PAD_X;
  shown->area = GRAPHENE_RECT_INIT ((float) left, 0, (float) width, (float) gtk_widget_get_height (GTK_WIDGET (row)));
  return TRUE;
}

static void
browse_row_cells_measure (GtkWidget *widget,
                          GtkOrientation orientation,
                          int for_size,
                          int *minimum,
                          int *natural,
                          int *minimum_baseline,
                          int *natural_baseline)
{
  BrowseRowCells *row = BROWSE_ROW_CELLS (widget);

  (void) for_size;
  (void) minimum_baseline;
  (void) natural_baseline;
  /* Minimum and natural size are equal, so all rows are as wide as the columns together and of one
     height. GTK caches these sizes: new column widths need a resize queued on the rows. */
  if (orientation == GTK_ORIENTATION_HORIZONTAL)
    *minimum = *natural = browse_columns_width (row->browse);
  else
    *minimum = *natural = browse_line_height (row->browse) + 2 * CELL_PAD_Y;
}

static void
browse_row_cells_snapshot (GtkWidget *widget, GtkSnapshot *snapshot)
{
  BrowseRowCells *row = BROWSE_ROW_CELLS (widget);
  BrowseWindow *browse = row->browse;
  GtkStyleContext *style = gtk_widget_get_style_context (widget);
  gint height = gtk_widget_get_height (widget);
  gint position = browse_row_cells_get_position (row);
  GdkRGBA fg, accent;
  gint left = 0;

  gtk_style_context_get_color (style, &fg);
  /* A theme without this colour gets the text colour for the mark. */
  if (!gtk_style_context_lookup_color (style, "accent_bg_color", &accent))
    accent = fg;
  for (guint i = 0; i < browse->columns->len; i++)
    {
      gint width = g_array_index (browse->columns, BrowseColumn, i).width;
      /* Columns the row has no cell for still get their separator and keep their place. */
      if (i < row->n_cells)
        {
          BrowseCell *cell = &row->cells[i];
          PangoLayout *layout = browse_row_cells_layout (row, cell);
          gint text_width, text_height;

          /* The test for a position of at least 0 keeps an unbound row, at -1, from matching a
             current row of -1. */
          if (position >= 0 && position == browse->current_row && (gint) i == browse->current_column)
            {
              GdkRGBA mark = accent;
              GskRoundedRect rect;
              browse_color_alpha (&mark, 0.28f);
              /* The mark stays clear of the separator: a column from 100 to 180 is marked from 101
                 to 178, and its line takes the pixel from 179 to 180. */
              gsk_rounded_rect_init_from_rect (
                &rect, &GRAPHENE_RECT_INIT ((float) left + 1, 1, (float) width - 3, (float) height - 2), 3);
              gtk_snapshot_push_rounded_clip (snapshot, &rect);
              gtk_snapshot_append_color (snapshot, &mark, &rect.bounds);
              gtk_snapshot_pop (snapshot);
            }
          /* A column narrower than its padding would give a negative width, which Pango can take
             as no limit, so it is held to at least 1. The scale turns pixels into Pango units. */
          pango_layout_set_width (layout, MAX (width - 2 * CELL_PAD_X, 1) * PANGO_SCALE);
          pango_layout_get_pixel_size (layout, &text_width, &text_height);
          /* Uses the width measured after the limit was set, so a shortened number still ends at
             the right padding. A number 30 wide in a column from 100 to 180 starts at 180 - 8 - 30
             = 142. */
          gint x = cell->kind == BROWSE_CELL_NUMBER ? left + width - CELL_PAD_X - text_width : left + CELL_PAD_X;
          GdkRGBA color = fg;
          if (cell->kind == BROWSE_CELL_NULL || cell->kind == BROWSE_CELL_BLOB)
            browse_color_alpha (&color, 0.55f);
          gtk_snapshot_save (snapshot);
          /* A layout is drawn at the origin, so the origin is moved to the cell, with the text
             centred in height, and put back afterwards. */
          gtk_snapshot_translate (snapshot, &GRAPHENE_POINT_INIT ((float) x, (float) (height - text_height) / 2));
          gtk_snapshot_append_layout (snapshot, layout, &color);
          gtk_snapshot_restore (snapshot);
        }
      left += width;
      browse_snapshot_separator (snapshot, &fg, left, height);
    }
}

static void
browse_row_cells_dispose (GObject *object)
{
  BrowseRowCells *row = BROWSE_ROW_CELLS (object);

  /* Unbinding comes first, so that the slot cannot signal a row whose cells are gone. Both calls
     do nothing the second time, as dispose may run more than once. */
  browse_row_cells_unbind (row);
  browse_row_cells_free_cells (row);
  G_OBJECT_CLASS (browse_row_cells_parent_class)->dispose (object);
}

static void
browse_row_cells_class_init (BrowseRowCellsClass *klass)
{
  GtkWidgetClass *widget_class = GTK_WIDGET_CLASS (klass);

  G_OBJECT_CLASS (klass)->dispose = browse_row_cells_dispose;
  widget_class->measure = browse_row_cells_measure;
  widget_class->snapshot = browse_row_cells_snapshot;
  gtk_widget_class_set_css_name (widget_class, "rowcells");
  gtk_widget_class_set_accessible_role (widget_class, GTK_ACCESSIBLE_ROLE_GROUP);
}

static void
browse_row_cells_init (BrowseRowCells *row)
{
  /* Clips what is drawn to the row's own bounds. */
  gtk_widget_set_overflow (GTK_WIDGET (row), GTK_OVERFLOW_HIDDEN);
}

/* Makes an empty row that shows nothing until it is bound. It takes no reference on the window or
   the item, so both must outlive its use of them. */
GtkWidget *
browse_row_cells_new (BrowseWindow *browse, GtkListItem *item)
{
  BrowseRowCells *row = g_object_new (BROWSE_TYPE_ROW_CELLS, NULL);

  row->browse = browse;
  row->item = item;
  return GTK_WIDGET (row);
}

/* --------------------------------------------------------------- header */

struct _BrowseHeader {
  /* The header keeps one title layout for each column, in column order, and a reference to the
     adjustment that scrolls the table. Of resizing and pressed at most one is 0 or more: a press
     either drags an edge or may become a click. */
  GtkWidget parent_instance;
  BrowseWindow *browse;
  GtkAdjustment *hadjustment;
  GPtrArray *layouts;
  /* The column whose right edge is dragged, or -1, and its width then. */
  gint resizing;
  gint resize_from;
  gint pressed;
};

G_DEFINE_FINAL_TYPE (BrowseHeader, browse_header, GTK_TYPE_WIDGET)

static gdouble
browse_header_offset (BrowseHeader *header)
{
  /* How far the table is scrolled to the right. Added to an x in the widget it gives an x among
     the columns; taken from a column's position it gives the place on the widget. */
  return header->hadjustment != NULL ? gtk_adjustment_get_value (header->hadjustment) : 0;
}

/* The column whose right edge is within reach of @x, or -1. */
static gint
browse_header_edge_at (BrowseHeader *header, gdouble x)
{
  BrowseWindow *browse = header->browse;
  gint right = 0;

  for (guint i = 0; i < browse->columns->len; i++)
    {
      right += g_array_index (browse->columns, BrowseColumn, i).width;
      /* Reaches to both sides: an edge at 100 answers for 95 to 105. The last column can thus be
         gripped from just outside it. Where two edges are in reach, the left one wins. */
      if (ABS (x - right) <= RESIZE_GRIP)
        return (gint) i;
    }
  return -1;
}

/* The area is in the header's own coordinates, so a column scrolled out to the left has a negative
   x. For an index past the last it returns FALSE and leaves area untouched. */
gboolean
browse_header_get_column_area (BrowseHeader *header, guint column, graphene_rect_t *area)
{
  BrowseWindow *browse = header->browse;

  if (column >= browse->columns->len)
    return FALSE;
  *area = GRAPHENE_RECT_INIT ((float) (browse_columns_left (browse, column) - browse_header_offset (header)), 0,
                              (float) g_array_index (browse->columns, BrowseColumn, column).width,
                              (float) gtk_widget_get_height (GTK_WIDGET (header)));
  return TRUE;
}

/* Rebuilds the title layouts and the accessible label from the window's columns and sort state. It
   has to be called after titles, columns or sorting change, as drawing uses the stored layouts. */
void
browse_header_update (BrowseHeader *header)
{
  BrowseWindow *browse = header->browse;
  GString *label = g_string_new (NULL);

  /* Shrinking the array to nothing also releases the old layouts, through its free function. */
  g_ptr_array_set_size (header->layouts, 0);
  for (guint i = 0; i < browse->columns->len; i++)
    {
      BrowseColumn *column = &g_array_index (browse->columns, BrowseColumn, i);
      PangoLayout *layout = gtk_widget_create_pango_layout (GTK_WIDGET (header), column->title);
      PangoAttrList *attrs = pango_attr_list_new ();

      pango_attr_list_insert (attrs, pango_attr_weight_new (PANGO_WEIGHT_BOLD));
      pango_layout_set_attributes (layout, attrs);
      pango_attr_list_unref (attrs);
      pango_layout_set_ellipsize (layout, PANGO_ELLIPSIZE_END);
      g_ptr_array_add (header->layouts, layout);
      g_string_append_printf (label, "%s%s", i > 0 ? ", " : "", column->title);
      /* A sort column that matches no index leaves every title without a sort note. */
      if ((gint) i == browse->sort_column)
        g_string_append (label, browse->sort_order == GTK_SORT_DESCENDING ? " (sorted descending)"
                                                                          : " (sorted ascending)");
    }
  gtk_accessible_update_property (GTK_ACCESSIBLE (header), GTK_ACCESSIBLE_PROPERTY_LABEL, label->str, -1);
  g_string_free (label, TRUE);
  gtk_widget_queue_draw (GTK_WIDGET (header));
}

static void
browse_header_measure (GtkWidget *widget,
                       GtkOrientation orientation,
                       int for_size,
                       int *minimum,
                       int *natural,
                       int *minimum_baseline,
                       int *natural_baseline)
{
  BrowseHeader *header = BROWSE_HEADER (widget);

  (void) for_size;
  (void) minimum_baseline;
  (void) natural_baseline;
  /* As wide as the view it heads, which scrolls it. */
  if (orientation == GTK_ORIENTATION_HORIZONTAL)
    *minimum = *natural = 0;
  else
    *minimum = *natural = browse_line_height (header->browse) + 2 * HEADER_PAD_Y;
}

/* Draws within the right padding of the column that ends at right, already in scrolled
   coordinates. With right at 180 the arrow starts at 180 - 8 - 16 = 156. */
static void
browse_header_snapshot_arrow (BrowseHeader *header, GtkSnapshot *snapshot, const GdkRGBA *fg, gint right, gint height)
{
  GtkWidget *widget = GTK_WIDGET (header);
  GtkIconTheme *theme = gtk_icon_theme_get_for_display (gtk_widget_get_display (widget));
  const gchar *name = header->browse->sort_order == GTK_SORT_DESCENDING ? "pan-down-symbolic" : "pan-up-symbolic";
  g_autoptr (GtkIconPaintable) icon = gtk_icon_theme_lookup_icon (
    theme, name, NULL, ARROW_SIZE, gtk_widget_get_scale_factor (widget), gtk_widget_get_direction (widget), 0);

  gtk_snapshot_save (snapshot);
  gtk_snapshot_translate (snapshot, &GRAPHENE_POINT_INIT ((float) (right - CELL_PAD_X - ARROW_SIZE),
                                                          (float) (height - ARROW_SIZE) / 2));
  /* The symbolic icon is painted in the text colour, so it follows the theme as the titles do. */
  gtk_symbolic_paintable_snapshot_symbolic (GTK_SYMBOLIC_PAINTABLE (icon), GDK_SNAPSHOT (snapshot), ARROW_SIZE,
                                            ARROW_SIZE, fg, 1);
  gtk_snapshot_restore (snapshot);
}

static void
browse_header_snapshot (GtkWidget *widget, GtkSnapshot *snapshot)
{
  BrowseHeader *header = BROWSE_HEADER (widget);
  BrowseWindow *browse = header->browse;
  gint height = gtk_widget_get_height (widget);
  gint left = 0;
  GdkRGBA fg;

  gtk_style_context_get_color (gtk_widget_get_style_context (widget), &fg);
  /* The columns can be wider than the header. The clip is set before the scroll translation, so it
     stays fixed to the widget while the columns slide beneath it. */
  gtk_snapshot_push_clip (snapshot,
                          &GRAPHENE_RECT_INIT (0, 0, (float) gtk_widget_get_width (widget), (float) height));
  gtk_snapshot_translate (snapshot, &GRAPHENE_POINT_INIT ((float) -browse_header_offset (header), 0));
  /* Also bounded by the layouts, in case the columns have changed since the last
     browse_header_update. */
  for (guint i = 0; i < browse->columns->len && i < header->layouts->len; i++)
    {
      gint width = g_array_index (browse->columns, BrowseColumn, i).width;
      gboolean sorted = (gint) i == browse->sort_column;
      PangoLayout *layout = g_ptr_array_index (header->layouts, i);
      gint text_height;

      /* The sorted column leaves room for its arrow: at a width of 100 the title gets 100 - 16 -
         16 = 68 pixels. */
      pango_layout_set_width (layout, MAX (width - 2 * CELL_PAD_X - (sorted ? ARROW_SIZE : 0), 1) * PANGO_SCALE);
      pango_layout_get_pixel_size (layout, NULL, &text_height);
      gtk_snapshot_save (snapshot);
      gtk_snapshot_translate (snapshot,
                              &GRAPHENE_POINT_INIT ((float) (left + CELL_PAD_X), (float) (height - text_height) / 2));
      gtk_snapshot_append_layout (snapshot, layout, &fg);
      gtk_snapshot_restore (snapshot);
      if (sorted)
        browse_header_snapshot_arrow (header, snapshot, &fg, left + width, height);
      left += width;
      browse_snapshot_separator (snapshot, &fg, left, height);
    }
  gtk_snapshot_pop (snapshot);
}

static void
browse_header_drag_begin (GtkGestureDrag *gesture, gdouble x, gdouble y, BrowseHeader *header)
{
  gdouble at = x + browse_header_offset (header);

  (void) gesture;
  (void) y;
  /* The edge is tested before the column, so a press near an edge resizes and does not sort. */
  header->resizing = browse_header_edge_at (header, at);
  header->pressed = header->resizing < 0 ? browse_columns_at (header->browse, at) : -1;
  if (header->resizing >= 0)
    header->resize_from = g_array_index (header->browse->columns, BrowseColumn, header->resizing).width;
}

static void
browse_header_drag_update (GtkGestureDrag *gesture, gdouble dx, gdouble dy, BrowseHeader *header)
{
  (void) gesture;
  (void) dy;
  /* The columns may have been replaced by fewer during the drag, so the index is checked again on
     each update. */
  if (header->resizing < 0 || (guint) header->resizing >= header->browse->columns->len)
    return;
  /* dx counts from the start of the drag, not from the last event, so it is added to the starting
     width. From 120, offsets of 15 and then 25 give 135 and then 145. */
  browse_table_resize_column (header->browse, (guint) header->resizing, header->resize_from + (gint) dx);
}

static void
browse_header_drag_end (GtkGestureDrag *gesture, gdouble dx, gdouble dy, BrowseHeader *header)
{
  (void) gesture;
  /* A press that did not move is a click. */
  if (header->resizing < 0 && header->pressed >= 0 && ABS (dx) < 4 && ABS (dy) < 4)
    browse_table_header_click (header->browse, (guint) header->pressed);
  /* Both are cleared after each gesture, so nothing of it carries over to the next. */
  header->resizing = -1;
  header->pressed = -1;
}

static void
browse_header_motion (GtkEventControllerMotion *motion, gdouble x, gdouble y, BrowseHeader *header)
{
  /* Uses the same edge test as the press, so the resize cursor shows just where a drag would
     resize. A NULL name brings the default cursor back. */
  gboolean edge = browse_header_edge_at (header, x + browse_header_offset (header)) >= 0;

  (void) motion;
  (void) y;
  gtk_widget_set_cursor_from_name (GTK_WIDGET (header), edge ? "col-resize" : NULL);
}

static void
browse_header_scrolled (GtkAdjustment *adjustment, BrowseHeader *header)
{
  (void) adjustment;
  /* Scrolling changes only the offset used in drawing, so the header is redrawn without a new
     layout. */
  gtk_widget_queue_draw (GTK_WIDGET (header));
}

static void
browse_header_dispose (GObject *object)
{
  BrowseHeader *header = BROWSE_HEADER (object);

  /* The adjustment can outlive the header and has it as plain handler data, so the handler is
     removed before the reference is given up. */
  if (header->hadjustment != NULL)
    g_signal_handlers_disconnect_by_data (header->hadjustment, header);
  g_clear_object (&header->hadjustment);
  g_clear_pointer (&header->layouts, g_ptr_array_unref);
  G_OBJECT_CLASS (browse_header_parent_class)->dispose (object);
}

static void
browse_header_class_init (BrowseHeaderClass *klass)
{
  GtkWidgetClass *widget_class = GTK_WIDGET_CLASS (klass);

  G_OBJECT_CLASS (klass)->dispose = browse_header_dispose;
  widget_class->measure = browse_header_measure;
  widget_class->snapshot = browse_header_snapshot;
  gtk_widget_class_set_css_name (widget_class, "tableheader");
  gtk_widget_class_set_accessible_role (widget_class, GTK_ACCESSIBLE_ROLE_GROUP);
}

static void
browse_header_init (BrowseHeader *header)
{
  header->layouts = g_ptr_array_new_with_free_func (g_object_unref);
  header->resizing = -1;
  header->pressed = -1;
}

/* Takes a reference on the adjustment, but none on the window. The header shows no titles until
   browse_header_update is called. */
GtkWidget *
browse_header_new (BrowseWindow *browse, GtkAdjustment *hadjustment)
{
  BrowseHeader *header = g_object_new (BROWSE_TYPE_HEADER, NULL);
  GtkGesture *drag = gtk_gesture_drag_new ();
  GtkEventController *motion = gtk_event_controller_motion_new ();

  header->browse = browse;
  header->hadjustment = g_object_ref (hadjustment);
  g_signal_connect (hadjustment, "value-changed", G_CALLBACK (browse_header_scrolled), header);
  g_signal_connect (drag, "drag-begin", G_CALLBACK (browse_header_drag_begin), header);
  g_signal_connect (drag, "drag-update", G_CALLBACK (browse_header_drag_update), header);
  g_signal_connect (drag, "drag-end", G_CALLBACK (browse_header_drag_end), header);
  /* The widget takes ownership of the controller, so there is nothing to release here. */
  gtk_widget_add_controller (GTK_WIDGET (header), GTK_EVENT_CONTROLLER (drag));
  g_signal_connect (motion, "motion", G_CALLBACK (browse_header_motion), header);
  gtk_widget_add_controller (GTK_WIDGET (header), motion);
  return GTK_WIDGET (header);
}

/* ------------------------------------------------------------ line height */

gint
browse_line_height (BrowseWindow *browse)
{
  /* Measured once and kept in the window, with 0 meaning not yet measured. A change of font has no
     effect on row and header heights until the field is set back to 0. */
  if (browse->line_height == 0)
    {
      PangoContext *context = gtk_widget_get_pango_context (GTK_WIDGET (browse));
      g_autoptr (PangoLayout) layout = pango_layout_new (context);
      PangoRectangle logical;

      /* An accented capital and a letter with a descender. The logical height is the font's line
         height, not just that of the ink. */
      pango_layout_set_text (layout, "Ág", -1);
      pango_layout_get_pixel_extents (layout, NULL, &logical);
      browse->line_height = logical.height;
    }
  return browse->line_height;
}
