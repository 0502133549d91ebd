/* layout.c: rows laid out in aligned columns, in the table, column, box
 * and markdown modes.
 *
 * A column's width is in terminal cells, as a terminal draws the text: a
 * wide character (CJK, most emoji) takes two, a combining mark none. The
 * widths come from a window of the first rows (WINDOW_ROWS, or fewer once
 * they hold WINDOW_BYTES of text) and the header, or from .width; later
 * rows keep them, and a longer cell pushes the rest of its line to the
 * right. The table mode writes each cell on one line; the column, box and
 * markdown modes split a cell at its line breaks, and wrap it at the width
 * .width gave its column.
 */

#include <string.h>

#include "shell.h"

enum {
  WINDOW_ROWS = 1000,
  WINDOW_BYTES = 1 << 20,
};

/* One line of a cell: bytes [start, end) of its text, @width cells wide. */
typedef struct {
  gsize start;
  gsize end;
  gsize width;
} Piece;

struct _Layout {
  Shell *shell;
  OutputMode mode;
  gint columns;
  gchar **names;
  gsize *widths;
  /* Where a cell wraps: the width .width gave, or 0 for none. */
  gsize *limits;
  /* Right-aligned, from a negative .width. */
  gboolean *right;
  /* The column, box and markdown modes split cells into lines. */
  gboolean split;
  gboolean fixed;
  /* A row took more than one line: rows are set apart from then on. */
  gboolean multiline;
  guint64 rows_written;
  /* The window: the text of its cells one after another, and where each
   * cell ends in it. */
  GString *window_text;
  GArray *window_ends;
  guint window_rows;
  /* The pieces of each cell of the row being written, and the first piece
   * of each cell: cell i has pieces [first[i], first[i + 1]). */
  GArray *pieces;
  guint *first;
  GString *line;
};

/* The cells one character takes on a terminal. */
static gsize
char_width (gunichar c)
{
  if (g_unichar_iszerowidth (c))
    return 0;
  return g_unichar_iswide (c) ? 2 : 1;
}

/* The width of @text, valid UTF-8; ASCII takes one cell a byte. */
static gsize
text_width (const gchar *text, gsize size)
{
  gsize i = 0;

  while (i < size && (guchar) text[i] < 0x80)
    i++;
  if (i == size)
    return size;

  gsize width = i;
  for (const gchar *p = text + i, *end = text + size; p < end; p = g_utf8_next_char (p))
    width += char_width (g_utf8_get_char (p));
  return width;
}

static void
add_piece (GArray *pieces, gsize start, gsize end, gsize width)
{
  Piece piece = { start, end, width };

  g_array_append_val (pieces, piece);
}

/* Splits one line of a cell into pieces at most @limit cells wide (0: no
 * limit); a character wider than the limit still takes a piece. */
static void
wrap_line (GArray *pieces, const gchar *text, gsize start, gsize end, gsize limit)
{
  gsize width = text_width (text + start, end - start);

  if (limit == 0 || width <= limit)
    {
      add_piece (pieces, start, end, width);
      return;
    }
  gsize piece_start = start;
  width = 0;
  for (const gchar *p = text + start; p < text + end; p = g_utf8_next_char (p))
    {
      gsize w = char_width (g_utf8_get_char (p));
      if (width + w > limit && width > 0)
        {
          add_piece (pieces, piece_start, p - text, width);
          piece_start = p - text;
          width = 0;
        }
      width += w;
    }
  add_piece (pieces, piece_start, end, width);
}

/* Appends the pieces of a cell: its lines, each wrapped at @limit. */
static void
split_cell (Layout *layout, const gchar *text, gsize size, gsize limit)
{
  if (!layout->split)
    {
      add_piece (layout->pieces, 0, size, text_width (text, size));
      return;
    }
  gsize start = 0;
  for (const gchar *nl; (nl = memchr (text + start, '\n', size - start)) != NULL; start = nl + 1 - text)
    wrap_line (layout->pieces, text, start, nl - text, limit);
  wrap_line (layout->pieces, text, start, size, limit);
}

/* The widest line of a cell. */
static gsize
cell_width (Layout *layout, const gchar *text, gsize size)
{
  gsize width = 0;

  g_array_set_size (layout->pieces, 0);
  split_cell (layout, text, size, 0);
  for (guint i = 0; i < layout->pieces->len; i++)
    width = MAX (width, g_array_index (layout->pieces, Piece, i).width);
  return width;
}

static void
append_repeated (GString *out, const gchar *text, gsize count)
{
  for (gsize i = 0; i < count; i++)
    g_string_append (out, text);
}

static void
append_spaces (GString *out, gsize count)
{
  static const gchar spaces[] = "                                ";

  for (; count >= sizeof spaces - 1; count -= sizeof spaces - 1)
    g_string_append_len (out, spaces, sizeof spaces - 1);
  g_string_append_len (out, spaces, count);
}

static void
write_line (Layout *layout)
{
  fwrite (layout->line->str, 1, layout->line->len, layout->shell->out);
  g_string_truncate (layout->line, 0);
}

/* A border line of the box or markdown mode, or the table and column
 * modes' rule under the header. */
static void
append_rule (Layout *layout, const gchar *left, const gchar *middle, const gchar *right, const gchar *dash,
             gsize margin)
{
  g_string_append (layout->line, left);
  for (gint i = 0; i < layout->columns; i++)
    {
      if (i > 0)
        g_string_append (layout->line, middle);
      append_repeated (layout->line, dash, layout->widths[i] + margin);
    }
  g_string_append (layout->line, right);
  g_string_append_c (layout->line, '\n');
  write_line (layout);
}

static void
append_separator (Layout *layout, gboolean top)
{
  if (layout->mode == OUTPUT_MODE_BOX)
    append_rule (layout, top ? "┌" : "├", top ? "┬" : "┼", top ? "┐" : "┤", "─", 2);
  else if (layout->mode == OUTPUT_MODE_MARKDOWN)
    append_rule (layout, "|", "|", "|", "-", 2);
  else
    append_rule (layout, "", "  ", "", "-", 0);
}

/* Cell @i's piece of line @k padded to its column, @centred or aligned as
 * its column is. In the table mode the last cell is not padded, so that
 * no line ends in blanks. */
static void
append_piece (Layout *layout, const gchar *text, gint i, guint k, gboolean centred)
{
  guint count = layout->first[i + 1] - layout->first[i];
  const Piece *piece = k < count ? &g_array_index (layout->pieces, Piece, layout->first[i] + k) : NULL;
  gsize width = piece != NULL ? piece->width : 0;
  gsize pad = layout->widths[i] > width ? layout->widths[i] - width : 0;
  gsize before = centred ? pad / 2 : layout->right[i] ? pad : 0;

  append_spaces (layout->line, before);
  if (piece != NULL)
    g_string_append_len (layout->line, text + piece->start, piece->end - piece->start);
  if (layout->mode != OUTPUT_MODE_TABLE || i + 1 < layout->columns)
    append_spaces (layout->line, pad - before);
}

/* One row, from the pieces of its cells, as many lines as its tallest
 * cell has. */
static void
append_row_lines (Layout *layout, const gchar *const *texts, gboolean centred)
{
  guint lines = 1;

  for (gint i = 0; i < layout->columns; i++)
    lines = MAX (lines, layout->first[i + 1] - layout->first[i]);
  for (guint k = 0; k < lines; k++)
    {
      gboolean framed = layout->mode == OUTPUT_MODE_BOX || layout->mode == OUTPUT_MODE_MARKDOWN;
      const gchar *bar = layout->mode == OUTPUT_MODE_BOX ? "│ " : "| ";
      gsize bar_length = strlen (bar);

      for (gint i = 0; i < layout->columns; i++)
        {
          if (framed)
            g_string_append_len (layout->line, bar, bar_length);
          else if (i > 0)
            g_string_append_len (layout->line, "  ", 2);
          append_piece (layout, texts[i], i, k, centred);
          if (framed)
            g_string_append_c (layout->line, ' ');
        }
      if (framed)
        g_string_append_len (layout->line, bar, bar_length - 1);
      g_string_append_c (layout->line, '\n');
      write_line (layout);
    }
}

/* Splits the cells of a row into pieces, each wrapped at the width .width
 * gave its column; says whether any cell took more than one line. A cell
 * wider than a width from the window pushes the rest of its line, as in
 * the table mode: a number or a word cut in two reads worse. */
static gboolean
split_row (Layout *layout, const gchar *const *texts, const gsize *sizes)
{
  g_array_set_size (layout->pieces, 0);
  for (gint i = 0; i < layout->columns; i++)
    {
      layout->first[i] = layout->pieces->len;
      split_cell (layout, texts[i], sizes[i], layout->limits[i]);
    }
  layout->first[layout->columns] = layout->pieces->len;
  return layout->pieces->len > (guint) layout->columns;
}

static void
write_row (Layout *layout, const gchar *const *texts, const gsize *sizes)
{
  gboolean tall = split_row (layout, texts, sizes);

  if (tall && layout->split)
    layout->multiline = TRUE;
  /* Rows of several lines are set apart, by a rule in the box and a blank
   * line in the column mode, as the sqlite3 shell does. */
  if (layout->multiline && layout->rows_written > 0)
    {
      if (layout->mode == OUTPUT_MODE_BOX)
        append_separator (layout, FALSE);
      else if (layout->mode == OUTPUT_MODE_COLUMN)
        {
          g_string_append_c (layout->line, '\n');
          write_line (layout);
        }
    }
  append_row_lines (layout, texts, FALSE);
  layout->rows_written++;
}

static void
write_header (Layout *layout)
{
  g_autofree gsize *sizes = g_new (gsize, layout->columns);
  gboolean framed = layout->mode == OUTPUT_MODE_BOX || layout->mode == OUTPUT_MODE_MARKDOWN;

  for (gint i = 0; i < layout->columns; i++)
    sizes[i] = strlen (layout->names[i]);
  if (layout->mode == OUTPUT_MODE_BOX)
    append_separator (layout, TRUE);
  if (layout->shell->headers)
    {
      split_row (layout, (const gchar *const *) layout->names, sizes);
      append_row_lines (layout, (const gchar *const *) layout->names, framed);
      append_separator (layout, FALSE);
    }
}

/* The row's cells as they lie in the window. */
static void
window_row (Layout *layout, guint row, const gchar **texts, gsize *sizes)
{
  const gsize *ends = &g_array_index (layout->window_ends, gsize, (gsize) row * layout->columns);
  gsize start = row > 0 ? ends[-1] : 0;

  for (gint i = 0; i < layout->columns; i++)
    {
      texts[i] = layout->window_text->str + start;
      sizes[i] = ends[i] - start;
      start = ends[i];
    }
}

static void
fix_widths (Layout *layout, const gchar **texts, gsize *sizes)
{
  GArray *set = layout->shell->widths;

  for (gint i = 0; i < layout->columns; i++)
    {
      gint given = set != NULL && (guint) i < set->len ? g_array_index (set, gint, i) : 0;
      layout->right[i] = given < 0;
      layout->widths[i] = (gsize) ABS (given);
      layout->limits[i] = layout->widths[i];
      if (given != 0)
        continue;
      if (layout->shell->headers)
        layout->widths[i] = cell_width (layout, layout->names[i], strlen (layout->names[i]));
      for (guint r = 0; r < layout->window_rows; r++)
        {
          window_row (layout, r, texts, sizes);
          layout->widths[i] = MAX (layout->widths[i], cell_width (layout, texts[i], sizes[i]));
        }
    }
  layout->fixed = TRUE;
}

static void
flush_window (Layout *layout)
{
  g_autofree const gchar **texts = g_new (const gchar *, layout->columns);
  g_autofree gsize *sizes = g_new (gsize, layout->columns);

  fix_widths (layout, texts, sizes);
  /* One row of several lines in the window sets every row apart. */
  for (guint r = 0; r < layout->window_rows && layout->split && !layout->multiline; r++)
    {
      window_row (layout, r, texts, sizes);
      layout->multiline = split_row (layout, texts, sizes);
    }
  write_header (layout);
  for (guint r = 0; r < layout->window_rows; r++)
    {
      window_row (layout, r, texts, sizes);
      write_row (layout, texts, sizes);
    }
  g_string_free (layout->window_text, TRUE);
  g_array_unref (layout->window_ends);
  layout->window_text = NULL;
  layout->window_ends = NULL;
  layout->window_rows = 0;
}

/* Starts the layout of rows of @columns cells under @names, valid UTF-8
 * (taken). */
Layout *
layout_new (Shell *shell, gchar **names, gint columns)
{
  Layout *layout = g_new0 (Layout, 1);

  layout->shell = shell;
  layout->mode = shell->mode;
  layout->columns = columns;
  layout->names = names;
  layout->widths = g_new0 (gsize, columns);
  layout->limits = g_new0 (gsize, columns);
  layout->right = g_new0 (gboolean, columns);
  layout->split = shell->mode != OUTPUT_MODE_TABLE;
  layout->window_text = g_string_sized_new (4096);
  layout->window_ends = g_array_new (FALSE, FALSE, sizeof (gsize));
  layout->pieces = g_array_new (FALSE, FALSE, sizeof (Piece));
  layout->first = g_new0 (guint, columns + 1);
  layout->line = g_string_sized_new (256);
  return layout;
}

/* Lays out one row: @texts, valid UTF-8, @sizes bytes each. */
void
layout_row (Layout *layout, const gchar *const *texts, const gsize *sizes)
{
  if (layout->fixed)
    {
      write_row (layout, texts, sizes);
      return;
    }
  for (gint i = 0; i < layout->columns; i++)
    {
      g_string_append_len (layout->window_text, texts[i], sizes[i]);
      gsize end = layout->window_text->len;
      g_array_append_val (layout->window_ends, end);
    }
  layout->window_rows++;
  if (layout->window_rows >= WINDOW_ROWS || layout->window_text->len >= WINDOW_BYTES)
    flush_window (layout);
}

/* Ends the layout, also after a failure midway: what was read is written
 * and a box is closed. A result without rows shows its header in the
 * table mode alone, and nothing after a failure; the other modes show
 * nothing for it, as the sqlite3 shell does. */
void
layout_end (Layout *layout, gboolean complete)
{
  gboolean rows = layout->rows_written > 0 || layout->window_rows > 0;

  if (!layout->fixed && (rows || (complete && layout->mode == OUTPUT_MODE_TABLE)))
    flush_window (layout);
  if (layout->mode == OUTPUT_MODE_BOX && rows)
    append_rule (layout, "└", "┴", "┘", "─", 2);

  if (layout->window_text != NULL)
    g_string_free (layout->window_text, TRUE);
  g_clear_pointer (&layout->window_ends, g_array_unref);
  g_array_unref (layout->pieces);
  g_string_free (layout->line, TRUE);
  g_strfreev (layout->names);
  g_free (layout->first);
  g_free (layout->right);
  g_free (layout->limits);
  g_free (layout->widths);
  g_free (layout);
}

/* The width of @text, valid UTF-8, in terminal cells: for the line mode's
 * names. */
gsize
layout_text_width (const gchar *text)
{
  return text_width (text, strlen (text));
}
