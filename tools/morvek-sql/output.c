/* output.c: rows written as they come, in each output mode.
 *
 * Every mode streams: each row is written as it comes from its batch. The
 * aligned modes (table, column, box, markdown) hold a window of the first
 * rows to size their columns (layout.c).
 */

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "shell.h"

struct _Output {
  Shell *shell;
  gint columns;
  /* Column names, as valid UTF-8 (line, quote, insert) or as JSON keys
   * with their quotes and colon (json); the aligned modes hand them to
   * their layout. */
  gchar **names;
  GString *line;
  guint64 rows;
  /* The aligned modes: the layout, and the cells of the row it is given. */
  Layout *layout;
  const gchar **texts;
  gsize *sizes;
  gsize *ends;
  /* The insert mode: all of a row's line before its values. */
  gchar *insert_head;
};

static const gchar hex_digits[] = "0123456789abcdef";

/* In the order of OutputMode. */
static const gchar *const mode_names[] = { "table", "csv",  "tsv",      "json",  "line",
                                           "column", "box", "markdown", "quote", "insert" };

const gchar *
output_mode_name (OutputMode mode)
{
  return mode_names[mode];
}

gboolean
output_mode_from_name (const gchar *name, OutputMode *mode)
{
  for (gsize i = 0; i < G_N_ELEMENTS (mode_names); i++)
    if (g_strcmp0 (name, mode_names[i]) == 0)
      {
        *mode = (OutputMode) i;
        return TRUE;
      }
  return FALSE;
}

/* @digits (significant, up to 17) and the decimal exponent of the first
 * one, as printf's %g writes them with a precision of @precision: plain
 * below 10^precision and from 10^-4 on, else with an exponent; no
 * trailing zeros. @buffer holds at least 32 bytes. */
static void
write_g (gchar *buffer, gboolean negative, const gchar *digits, gint exponent, gint precision)
{
  gint count = strlen (digits);
  gchar *p = buffer;

  while (count > 1 && digits[count - 1] == '0')
    count--;
  if (negative)
    *p++ = '-';
  if (exponent < -4 || exponent >= precision)
    {
      *p++ = digits[0];
      if (count > 1)
        {
          *p++ = '.';
          memcpy (p, digits + 1, count - 1);
          p += count - 1;
        }
      g_snprintf (p, 8, "e%c%02d", exponent < 0 ? '-' : '+', ABS (exponent));
      return;
    }
  if (exponent < 0)
    {
      *p++ = '0';
      *p++ = '.';
      for (gint i = -1; i > exponent; i--)
        *p++ = '0';
      memcpy (p, digits, count);
      p += count;
    }
  else
    for (gint i = 0; i < MAX (count, exponent + 1); i++)
      {
        if (i == exponent + 1)
          *p++ = '.';
        *p++ = i < count ? digits[i] : '0';
      }
  *p = '\0';
}

/* The shortest text that reads back as the same double, laid out as %g
 * lays out at least 15 digits (1e+15, 0.0001, 1e-05); and that reads as
 * a real, not an integer: 1.0, not 1. */
static void
format_exact_real (gchar *buffer, gsize size, gdouble value)
{
  gchar digits[24];
  gint exponent;

  g_assert (size >= 32);
  if (value == 0)
    {
      g_strlcpy (buffer, signbit (value) ? "-0.0" : "0.0", size);
      return;
    }
  gint length = real_shortest_digits (fabs (value), digits, &exponent);
  write_g (buffer, value < 0, digits, length - 1 + exponent, MAX (15, length));
  if (strpbrk (buffer, ".e") == NULL)
    g_strlcat (buffer, ".0", size);
}

/* What printf's %.15g writes, faster. Shortest digits that read back as
 * the double are, when they are 15 or fewer, the nearest 15-digit decimal
 * too: 15-digit decimals lie further apart than twice the step of a
 * normal double.
 * Longer ones are rounded by printf. */
static void
format_display_real (gchar *buffer, gsize size, gdouble value)
{
  gchar digits[24];
  gint exponent;

  g_assert (size >= 32);
  /* Not below the normal range, where the double's step grows. */
  if (isfinite (value) && fabs (value) >= DBL_MIN)
    {
      gint length = real_shortest_digits (fabs (value), digits, &exponent);
      if (length <= 15)
        {
          write_g (buffer, value < 0, digits, length - 1 + exponent, 15);
          return;
        }
    }
  g_snprintf (buffer, size, "%.15g", value);
}

/* An exact real reads back as the same double; otherwise it has 15
 * significant digits, as SQLite prints reals. The locale's numbers are C's
 * (main sets LC_NUMERIC). */
static void
format_real (gchar *buffer, gsize size, gdouble value, gboolean exact)
{
  if (isinf (value))
    g_strlcpy (buffer, value > 0 ? "Inf" : "-Inf", size);
  else if (exact && !isnan (value))
    format_exact_real (buffer, size, value);
  else
    format_display_real (buffer, size, value);
}

static void
append_hex (GString *out, const gchar *data, gsize size)
{
  for (gsize i = 0; i < size; i++)
    {
      guchar byte = (guchar) data[i];
      g_string_append_c (out, hex_digits[byte >> 4]);
      g_string_append_c (out, hex_digits[byte & 0xf]);
    }
}

/* Digits from the right, without printf: the hottest path of a scan. */
static void
append_integer (GString *out, gint64 value)
{
  gchar buffer[24];
  gchar *end = buffer + sizeof buffer;
  gchar *p = end;
  guint64 magnitude = value < 0 ? 0 - (guint64) value : (guint64) value;

  do
    {
      *--p = (gchar) ('0' + magnitude % 10);
      magnitude /= 10;
    }
  while (magnitude > 0);
  if (value < 0)
    *--p = '-';
  g_string_append_len (out, p, end - p);
}

static void
append_real (GString *out, gdouble value, gboolean exact)
{
  gchar buffer[G_ASCII_DTOSTR_BUF_SIZE];

  format_real (buffer, sizeof buffer, value, exact);
  g_string_append (out, buffer);
}

/* What NULL shows as in the current mode. */
const gchar *
output_null_text (const Shell *shell)
{
  /* By mode, in the order of OutputMode: the column, box and markdown
   * modes show NULL as nothing, as the sqlite3 shell does. */
  static const gchar *const defaults[] = { "NULL", "", "\\N", "null", "NULL", "", "", "", "NULL", "NULL" };

  return shell->nullvalue != NULL ? shell->nullvalue : defaults[shell->mode];
}

static const gchar *
null_text (const Output *output)
{
  return output_null_text (output->shell);
}

/* CSV fields, SQL literals and SQL identifiers share one quoting rule:
 * the whole text in quotes, each quote inside written twice. */
void
output_append_quoted (GString *out, const gchar *data, gsize size, gchar quote)
{
  g_string_append_c (out, quote);
  for (gsize i = 0; i < size; i++)
    {
      if (data[i] == quote)
        g_string_append_c (out, quote);
      g_string_append_c (out, data[i]);
    }
  g_string_append_c (out, quote);
}

/* RFC 4180: a field holding a comma, a quote or a line break is quoted,
 * its quotes doubled. An empty text is quoted too, so that it differs
 * from NULL, which is an empty field. */
static void
append_csv_text (GString *out, const gchar *data, gsize size)
{
  if (size > 0 && memchr (data, ',', size) == NULL && memchr (data, '"', size) == NULL &&
      memchr (data, '\n', size) == NULL && memchr (data, '\r', size) == NULL)
    {
      g_string_append_len (out, data, size);
      return;
    }
  output_append_quoted (out, data, size, '"');
}

/* One record per line: tab, line feed, carriage return and backslash
 * are written as \t, \n, \r and \\. */
static void
append_tsv_text (GString *out, const gchar *data, gsize size)
{
  for (gsize i = 0; i < size; i++)
    switch (data[i])
      {
      case '\t':
        g_string_append (out, "\\t");
        break;
      case '\n':
        g_string_append (out, "\\n");
        break;
      case '\r':
        g_string_append (out, "\\r");
        break;
      case '\\':
        g_string_append (out, "\\\\");
        break;
      default:
        g_string_append_c (out, data[i]);
        break;
      }
}

static void
append_json_valid_string (GString *out, const gchar *text, gsize size)
{
  g_string_append_c (out, '"');
  for (gsize i = 0; i < size; i++)
    {
      guchar c = (guchar) text[i];

      if (c == '"' || c == '\\')
        {
          g_string_append_c (out, '\\');
          g_string_append_c (out, c);
        }
      else if (c == '\n')
        g_string_append (out, "\\n");
      else if (c == '\t')
        g_string_append (out, "\\t");
      else if (c == '\r')
        g_string_append (out, "\\r");
      else if (c < 0x20)
        g_string_append_printf (out, "\\u%04x", c);
      else
        g_string_append_c (out, c);
    }
  g_string_append_c (out, '"');
}

/* Whether @text is UTF-8 throughout; a NUL byte is a character like any
 * other here, which g_utf8_validate_len() does not take. */
static gboolean
is_utf8 (const gchar *text, gsize size)
{
  const gchar *end = text + size;

  for (const gchar *nul; (nul = memchr (text, '\0', end - text)) != NULL; text = nul + 1)
    if (!g_utf8_validate_len (text, nul - text, NULL))
      return FALSE;
  return g_utf8_validate_len (text, end - text, NULL);
}

/* @text as valid UTF-8, each invalid sequence as U+FFFD and each NUL kept:
 * @text itself, or a repaired copy that *@repaired then owns; *@size
 * follows it. */
static const gchar *
valid_utf8 (const gchar *text, gsize *size, gchar **repaired)
{
  *repaired = NULL;
  if (is_utf8 (text, *size))
    return text;

  GString *valid = g_string_sized_new (*size + 8);
  const gchar *end = text + *size;
  for (;;)
    {
      const gchar *nul = memchr (text, '\0', end - text);
      g_autofree gchar *piece = g_utf8_make_valid (text, (nul != NULL ? nul : end) - text);
      g_string_append (valid, piece);
      if (nul == NULL)
        break;
      g_string_append_c (valid, '\0');
      text = nul + 1;
    }
  *size = valid->len;
  *repaired = g_string_free (valid, FALSE);
  return *repaired;
}

/* JSON text is UTF-8. */
static void
append_json_string (GString *out, const gchar *text, gsize size)
{
  g_autofree gchar *repaired = NULL;
  const gchar *valid = valid_utf8 (text, &size, &repaired);

  append_json_valid_string (out, valid, size);
}

static void
append_display_text (GString *out, const gchar *data, gsize size)
{
  g_autofree gchar *repaired = NULL;
  const gchar *valid = valid_utf8 (data, &size, &repaired);

  g_string_append_len (out, valid, size);
}

static void
append_display_blob (GString *out, const gchar *data, gsize size)
{
  g_string_append (out, "x'");
  append_hex (out, data, size);
  g_string_append_c (out, '\'');
}

static void
append_json_blob (GString *out, const gchar *data, gsize size)
{
  g_string_append (out, "{\"blob\":\"");
  append_hex (out, data, size);
  g_string_append (out, "\"}");
}

static void
append_plain_sql_text (GString *out, const gchar *data, gsize size)
{
  output_append_quoted (out, data, size, '\'');
}

/* A control character other than a tab (a CR, a NUL) stands in the
 * literal as a marker, \x0d say, that replace() turns back into the
 * character: some readers of SQL text drop or change such bytes. The
 * marker's letter is one that the text never has after a backslash, so
 * every marker in the literal is one of ours; one replace() per
 * character, so the nesting stays shallow whatever the text's length. */
static gboolean
is_escaped_control (guchar c)
{
  return c < 0x20 && c != '\t';
}

static gchar
find_marker_letter (const gchar *data, gsize size)
{
  static const gchar letters[] = "xyzXYZghijklmnopqrstuvwGHIJKLMNOPQRSTUVW";

  for (const gchar *letter = letters; *letter != '\0'; letter++)
    {
      gboolean found = FALSE;
      for (gsize i = 0; i + 1 < size && !found; i++)
        found = data[i] == '\\' && data[i + 1] == *letter;
      if (!found)
        return *letter;
    }
  return '\0';
}

static void
append_sql_text (GString *out, const gchar *data, gsize size)
{
  guint32 present = 0;

  for (gsize i = 0; i < size; i++)
    if (is_escaped_control ((guchar) data[i]))
      present |= 1u << (guchar) data[i];
  gchar letter = present != 0 ? find_marker_letter (data, size) : '\0';
  if (letter == '\0')
    {
      /* No marker is free in this text: its bytes, cast back to text. */
      if (present != 0)
        {
          g_string_append (out, "CAST (X'");
          append_hex (out, data, size);
          g_string_append (out, "' AS TEXT)");
        }
      else
        output_append_quoted (out, data, size, '\'');
      return;
    }

  for (guint c = 0; c < 0x20; c++)
    if (present & (1u << c))
      g_string_append (out, "replace (");
  g_string_append_c (out, '\'');
  for (gsize i = 0; i < size; i++)
    {
      guchar c = (guchar) data[i];
      if (is_escaped_control (c))
        g_string_append_printf (out, "\\%c%02x", letter, c);
      else
        {
          if (c == '\'')
            g_string_append_c (out, '\'');
          g_string_append_c (out, (gchar) c);
        }
    }
  g_string_append_c (out, '\'');
  for (guint c = 0; c < 0x20; c++)
    if (present & (1u << c))
      g_string_append_printf (out, ", '\\%c%02x', char (%u))", letter, c, c);
}

static void
append_sql_blob (GString *out, const gchar *data, gsize size)
{
  g_string_append (out, "X'");
  append_hex (out, data, size);
  g_string_append_c (out, '\'');
}

/* How one kind of output writes each storage class. */
typedef struct {
  gboolean exact_reals;
  /* What an infinite real is written as, positive then negative. */
  const gchar *infinity[2];
  void (*text) (GString *out, const gchar *data, gsize size);
  void (*blob) (GString *out, const gchar *data, gsize size);
} ValueStyle;

/* The table and line modes: 15 digits; text that is not valid UTF-8 (a
 * blob cast to text, say) with replacement characters, so widths stay
 * well defined. */
static const ValueStyle display_style = { FALSE, { "Inf", "-Inf" }, append_display_text, append_display_blob };
/* CSV and TSV write values exactly: reals that read back the same, text
 * and blobs as their bytes. */
static const ValueStyle csv_style = { TRUE, { "Inf", "-Inf" }, append_csv_text, append_csv_text };
static const ValueStyle tsv_style = { TRUE, { "Inf", "-Inf" }, append_tsv_text, append_tsv_text };
/* A blob is an object, {"blob":"<hex>"}, which no text can be mistaken
 * for; an infinite real, which JSON lacks, is the string "Inf" or "-Inf". */
static const ValueStyle json_style = { TRUE, { "\"Inf\"", "\"-Inf\"" }, append_json_string, append_json_blob };
static const ValueStyle sql_style = { TRUE, { "1e999", "-1e999" }, append_sql_text, append_sql_blob };
/* The quote mode writes text in quotes as it is, line breaks and all. */
static const ValueStyle quote_style = { TRUE, { "1e999", "-1e999" }, append_plain_sql_text, append_sql_blob };

static void
append_value (GString *out, const ValueStyle *style, const Cell *cell, const gchar *null)
{
  switch (cell->type)
    {
    case MORVEK_SQLITE_COLUMN_TYPE_INTEGER:
      append_integer (out, cell->integer);
      break;
    case MORVEK_SQLITE_COLUMN_TYPE_FLOAT:
      if (isinf (cell->real))
        g_string_append (out, style->infinity[cell->real < 0]);
      else
        append_real (out, cell->real, style->exact_reals);
      break;
    case MORVEK_SQLITE_COLUMN_TYPE_TEXT:
      style->text (out, cell->data, cell->size);
      break;
    case MORVEK_SQLITE_COLUMN_TYPE_BLOB:
      style->blob (out, cell->data, cell->size);
      break;
    case MORVEK_SQLITE_COLUMN_TYPE_NULL:
    default:
      g_string_append (out, null);
      break;
    }
}

static void
append_display (GString *out, const Output *output, const Cell *cell)
{
  append_value (out, &display_style, cell, null_text (output));
}

/* The cell's value as SQL text, for .dump. */
void
output_append_sql_literal (GString *out, const Cell *cell)
{
  append_value (out, &sql_style, cell, "NULL");
}

static void
write_line (Output *output)
{
  fwrite (output->line->str, 1, output->line->len, output->shell->out);
  g_string_truncate (output->line, 0);
}

static gboolean
is_aligned (OutputMode mode)
{
  return mode == OUTPUT_MODE_TABLE || mode == OUTPUT_MODE_COLUMN || mode == OUTPUT_MODE_BOX ||
         mode == OUTPUT_MODE_MARKDOWN;
}

/* The display texts of the row's cells, one after another in the output's
 * line, handed to the layout. */
static void
aligned_row (Output *output, const Cell *cells)
{
  g_string_truncate (output->line, 0);
  for (gint i = 0; i < output->columns; i++)
    {
      append_display (output->line, output, &cells[i]);
      output->ends[i] = output->line->len;
    }
  for (gint i = 0; i < output->columns; i++)
    {
      gsize start = i > 0 ? output->ends[i - 1] : 0;
      output->texts[i] = output->line->str + start;
      output->sizes[i] = output->ends[i] - start;
    }
  layout_row (output->layout, output->texts, output->sizes);
  g_string_truncate (output->line, 0);
}

static void
line_row (Output *output, const Cell *cells)
{
  gsize width = 0;

  for (gint i = 0; i < output->columns; i++)
    width = MAX (width, layout_text_width (output->names[i]));
  if (output->rows > 0)
    g_string_append_c (output->line, '\n');
  for (gint i = 0; i < output->columns; i++)
    {
      g_string_append (output->line, output->names[i]);
      for (gsize pad = layout_text_width (output->names[i]); pad < width; pad++)
        g_string_append_c (output->line, ' ');
      g_string_append (output->line, " = ");
      append_display (output->line, output, &cells[i]);
      g_string_append_c (output->line, '\n');
    }
  write_line (output);
}

static void
json_row (Output *output, const Cell *cells)
{
  g_string_append (output->line, output->rows > 0 ? ",{" : "{");
  for (gint i = 0; i < output->columns; i++)
    {
      if (i > 0)
        g_string_append_c (output->line, ',');
      g_string_append (output->line, output->names[i]);
      append_value (output->line, &json_style, &cells[i], "null");
    }
  g_string_append_c (output->line, '}');
  write_line (output);
}

static void
delimited_row (Output *output, const Cell *cells)
{
  gboolean csv = output->shell->mode == OUTPUT_MODE_CSV;

  for (gint i = 0; i < output->columns; i++)
    {
      if (i > 0)
        g_string_append_c (output->line, csv ? ',' : '\t');
      append_value (output->line, csv ? &csv_style : &tsv_style, &cells[i], null_text (output));
    }
  g_string_append (output->line, csv ? "\r\n" : "\n");
  write_line (output);
}

/* Values as SQL literals, apart by commas: a row of the quote mode, or
 * the VALUES of the insert mode. */
static void
append_literals (Output *output, const ValueStyle *style, const Cell *cells)
{
  for (gint i = 0; i < output->columns; i++)
    {
      if (i > 0)
        g_string_append_c (output->line, ',');
      append_value (output->line, style, &cells[i], "NULL");
    }
}

static void
quote_row (Output *output, const Cell *cells)
{
  append_literals (output, &quote_style, cells);
  g_string_append_c (output->line, '\n');
  write_line (output);
}

static void
insert_row (Output *output, const Cell *cells)
{
  g_string_append (output->line, output->insert_head);
  append_literals (output, &sql_style, cells);
  g_string_append (output->line, ");\n");
  write_line (output);
}

/* A name as SQL writes it: bare when it can be, else in double quotes. */
void
output_append_name (GString *out, const gchar *name)
{
  gsize length = strlen (name);
  gboolean bare = length > 0 && !g_ascii_isdigit (name[0]) && !sqlite3_keyword_check (name, (int) length);

  for (gsize i = 0; i < length && bare; i++)
    bare = g_ascii_isalnum (name[i]) || name[i] == '_';
  if (bare)
    g_string_append (out, name);
  else
    output_append_quoted (out, name, length, '"');
}

/* "INSERT INTO table(a,b) VALUES(", the columns named when the headers
 * are on. */
static gchar *
make_insert_head (Shell *shell, gchar **names, gint columns)
{
  GString *head = g_string_new ("INSERT INTO ");

  output_append_name (head, shell->insert_table != NULL ? shell->insert_table : "table");
  if (shell->headers)
    {
      g_string_append_c (head, '(');
      for (gint i = 0; i < columns; i++)
        {
          if (i > 0)
            g_string_append_c (head, ',');
          output_append_name (head, names[i]);
        }
      g_string_append_c (head, ')');
    }
  g_string_append (head, " VALUES(");
  return g_string_free (head, FALSE);
}

static void
write_quote_header (Output *output)
{
  for (gint i = 0; i < output->columns; i++)
    {
      if (i > 0)
        g_string_append_c (output->line, ',');
      output_append_quoted (output->line, output->names[i], strlen (output->names[i]), '\'');
    }
  g_string_append_c (output->line, '\n');
  write_line (output);
}

static gchar **
read_names (MorvekSqliteStatement *stmt, gint columns, gboolean json)
{
  gchar **names = g_new0 (gchar *, columns + 1);

  for (gint i = 0; i < columns; i++)
    {
      g_autofree gchar *name = morvek_sqlite_statement_column_name (stmt, i, NULL);
      const gchar *raw = name != NULL ? name : "";

      if (json)
        {
          GString *key = g_string_new (NULL);
          append_json_string (key, raw, strlen (raw));
          g_string_append_c (key, ':');
          names[i] = g_string_free (key, FALSE);
        }
      else
        names[i] = g_utf8_make_valid (raw, -1);
    }
  return names;
}

static void
write_delimited_header (Output *output)
{
  Cell cell = { MORVEK_SQLITE_COLUMN_TYPE_TEXT, 0, 0, NULL, 0 };
  Cell *cells = g_new0 (Cell, output->columns);

  for (gint i = 0; i < output->columns; i++)
    {
      cell.data = output->names[i];
      cell.size = strlen (cell.data);
      cells[i] = cell;
    }
  delimited_row (output, cells);
  g_free (cells);
}

/* Starts the output of a statement with @columns result columns. */
Output *
output_begin (Shell *shell, MorvekSqliteStatement *stmt, gint columns)
{
  Output *output = g_new0 (Output, 1);
  OutputMode mode = shell->mode;
  gboolean delimited = mode == OUTPUT_MODE_CSV || mode == OUTPUT_MODE_TSV;

  output->shell = shell;
  output->columns = columns;
  output->names = read_names (stmt, columns, mode == OUTPUT_MODE_JSON);
  output->line = g_string_sized_new (256);
  if (is_aligned (mode))
    {
      output->layout = layout_new (shell, g_steal_pointer (&output->names), columns);
      output->texts = g_new0 (const gchar *, columns);
      output->sizes = g_new0 (gsize, columns);
      output->ends = g_new0 (gsize, columns);
    }
  else if (mode == OUTPUT_MODE_JSON)
    {
      g_string_append_c (output->line, '[');
      write_line (output);
    }
  else if (mode == OUTPUT_MODE_INSERT)
    output->insert_head = make_insert_head (shell, output->names, columns);
  else if (mode == OUTPUT_MODE_QUOTE && shell->headers)
    write_quote_header (output);
  else if (delimited && shell->headers)
    write_delimited_header (output);
  return output;
}

void
output_row (Output *output, const Cell *cells)
{
  switch (output->shell->mode)
    {
    case OUTPUT_MODE_TABLE:
    case OUTPUT_MODE_COLUMN:
    case OUTPUT_MODE_BOX:
    case OUTPUT_MODE_MARKDOWN:
      aligned_row (output, cells);
      break;
    case OUTPUT_MODE_CSV:
    case OUTPUT_MODE_TSV:
      delimited_row (output, cells);
      break;
    case OUTPUT_MODE_JSON:
      json_row (output, cells);
      break;
    case OUTPUT_MODE_QUOTE:
      quote_row (output, cells);
      break;
    case OUTPUT_MODE_INSERT:
      insert_row (output, cells);
      break;
    case OUTPUT_MODE_LINE:
    default:
      line_row (output, cells);
      break;
    }
  output->rows++;
}

/* Ends the output, also after a failure midway: what was read is written
 * and a JSON array is closed (see layout_end for the aligned modes). */
void
output_end (Output *output, gboolean complete)
{
  if (output->layout != NULL)
    layout_end (output->layout, complete);
  else if (output->shell->mode == OUTPUT_MODE_JSON)
    {
      g_string_append (output->line, "]\n");
      write_line (output);
    }
  fflush (output->shell->out);

  g_free (output->insert_head);
  g_free (output->texts);
  g_free (output->sizes);
  g_free (output->ends);
  g_string_free (output->line, TRUE);
  g_strfreev (output->names);
  g_free (output);
}
