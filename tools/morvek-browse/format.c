/* format.c: values as a person reads them, and as they are copied. */

#include "browse-window.h"

#include <math.h>
#include <string.h>
#include <unistd.h>

/* A cell shows at most this many characters of a value; the detail pane
 * shows the whole. */
static const glong CELL_MAX_CHARS = 256;

/* The caller owns the returned string. Infinities and NaN are answered first, because NaN is not
   equal to itself and would fail the read-back test at every precision. */
gchar *
browse_format_real (gdouble value)
{
  gchar buffer[G_ASCII_DTOSTR_BUF_SIZE];

  if (isinf (value))
    return g_strdup (value > 0 ? "Inf" : "-Inf");
  if (isnan (value))
    return g_strdup ("NaN");
  /* The shortest of 15, 16 or 17 significant digits that reads back as
   * the same double: 0.1 stays "0.1", 1/3 gets the digits it needs. */
  for (gint digits = 15; digits <= 17; digits++)
    {
      gchar format[8];
      /* The doubled percent sign survives as one, so 15 digits gives "%.15g", five characters and
         a terminator within the eight. */
      g_snprintf (format, sizeof format, "%%.%dg", digits);
      /* Both g_ascii calls use a point as the decimal sign in every locale. A localized comma
         would break the read-back and the search for "." below. After the loop the buffer holds
         the last text tried. */
      g_ascii_formatd (buffer, sizeof buffer, format, value);
      if (g_ascii_strtod (buffer, NULL) == value)
        break;
    }
  /* A whole number gets ".0" so that it is told from an integer: 3.0 prints as "3" and becomes
     "3.0", while 1e20 prints as "1e+20" and stays as it is. */
  if (strpbrk (buffer, ".e") == NULL)
    return g_strconcat (buffer, ".0", NULL);
  return g_strdup (buffer);
}

gchar *
browse_format_count (guint64 count)
{
  /* glibc's ' flag groups by LC_NUMERIC; the C locale has no separator. */
  return g_strdup_printf ("%'" G_GUINT64_FORMAT, count);
}

/* Only a count of exactly 1 takes the singular, so zero reads "0 rows". */
gchar *
browse_format_rows (guint64 count)
{
  g_autofree gchar *number = browse_format_count (count);

  return g_strdup_printf ("%s %s", number, count == 1 ? "row" : "rows");
}

/* Two lower-case digits a byte with no prefix or spaces: the bytes 10 and 255 give "0aff". A NULL
   blob leaves size at 0, so data is not read and the result is an empty string. */
static gchar *
browse_blob_hex (GBytes *blob)
{
  gsize size = 0;
  const guint8 *data = blob != NULL ? g_bytes_get_data (blob, &size) : NULL;
  GString *hex = g_string_sized_new (2 * size + 1);

  for (gsize i = 0; i < size; i++)
    g_string_append_printf (hex, "%02x", data[i]);
  return g_string_free (hex, FALSE);
}

/* The short form of a value for the grid, in a new string the caller frees. Unlike
   browse_value_text it replaces line breaks, cuts long text and gives only the size of a blob. */
gchar *
browse_cell_text (MorvekSqliteRow *row, guint column)
{
  switch (morvek_sqlite_row_get_column_type (row, column, NULL))
    {
    case MORVEK_SQLITE_COLUMN_TYPE_INTEGER:
      return g_strdup_printf ("%" G_GINT64_FORMAT, morvek_sqlite_row_get_int64 (row, column, NULL));
    case MORVEK_SQLITE_COLUMN_TYPE_FLOAT:
      return browse_format_real (morvek_sqlite_row_get_double (row, column, NULL));
    case MORVEK_SQLITE_COLUMN_TYPE_TEXT:
      {
        const gchar *text = morvek_sqlite_row_get_text (row, column, NULL);
        GString *line = g_string_new (NULL);
        /* Counts characters, not bytes, so the cut does not fall inside a multi-byte UTF-8
           character. A NULL text skips the loop and gives an empty line. */
        glong n_chars = 0;

        /* One line: a line break shows as a symbol rather than cutting
         * the cell's text at its first line. */
        for (const gchar *p = text; p != NULL && *p != '\0' && n_chars < CELL_MAX_CHARS;
             p = g_utf8_next_char (p), n_chars++)
          {
            gunichar c = g_utf8_get_char (p);
            if (c == '\n')
              g_string_append (line, "↵");
            else if (c == '\r' || c == '\t')
              g_string_append_c (line, ' ');
            else
              g_string_append_unichar (line, c);
          }
        if (n_chars == CELL_MAX_CHARS)
          g_string_append (line, "…");
        return g_string_free (line, FALSE);
      }
    case MORVEK_SQLITE_COLUMN_TYPE_BLOB:
      {
        g_autoptr (GBytes) blob = morvek_sqlite_row_get_blob (row, column, NULL);
        gsize size = blob != NULL ? g_bytes_get_size (blob) : 0;
        g_autofree gchar *number = browse_format_count (size);
        return g_strdup_printf ("(%s %s)", number, size == 1 ? "byte" : "bytes");
      }
    case MORVEK_SQLITE_COLUMN_TYPE_NULL:
    default:
      /* This is the same string as a text value 'NULL'. A caller that must tell them apart has to
         look at the column type, as the grid does. */
      return g_strdup ("NULL");
    }
}

/* The whole value for copying: text uncut, a blob as hex, SQL NULL as an empty string. Integers
   and reals take the default branch to browse_cell_text, which neither cuts nor groups their
   digits. */
gchar *
browse_value_text (MorvekSqliteRow *row, guint column)
{
  switch (morvek_sqlite_row_get_column_type (row, column, NULL))
    {
    case MORVEK_SQLITE_COLUMN_TYPE_TEXT:
      return g_strdup (morvek_sqlite_row_get_text (row, column, NULL));
    case MORVEK_SQLITE_COLUMN_TYPE_BLOB:
      {
        g_autoptr (GBytes) blob = morvek_sqlite_row_get_blob (row, column, NULL);
        return browse_blob_hex (blob);
      }
    case MORVEK_SQLITE_COLUMN_TYPE_NULL:
      return g_strdup ("");
    default:
      return browse_cell_text (row, column);
    }
}

/* A field that holds a tab, a line break or a quote is quoted, its quotes
 * doubled, as spreadsheets read pasted text. */
static void
browse_append_tsv_field (GString *out, const gchar *text)
{
  /* Most plain values need no quotes and are appended unchanged. Otherwise a"b becomes "a""b",
     with the whole field in quotes. */
  if (strpbrk (text, "\t\n\r\"") == NULL)
    {
      g_string_append (out, text);
      return;
    }
  g_string_append_c (out, '"');
  for (const gchar *p = text; *p != '\0'; p++)
    {
      if (*p == '"')
        g_string_append_c (out, '"');
      g_string_append_c (out, *p);
    }
  g_string_append_c (out, '"');
}

/* Fields are parted by tabs and each row ends in a line break, the last one too. No title line is
   written, and zero rows give an empty string. */
gchar *
browse_rows_tsv (MorvekSqliteRow **rows, guint n_rows)
{
  GString *out = g_string_new (NULL);

  for (guint i = 0; i < n_rows; i++)
    {
      /* The column count is asked of each row, so the rows need not have the same width. */
      guint n_columns = morvek_sqlite_row_get_n_columns (rows[i]);
      for (guint column = 0; column < n_columns; column++)
        {
          g_autofree gchar *text = browse_value_text (rows[i], column);
          if (column > 0)
            g_string_append_c (out, '\t');
          browse_append_tsv_field (out, text);
        }
      g_string_append_c (out, '\n');
    }
  return g_string_free (out, FALSE);
}

/* Each line shows an offset, 16 bytes in hex and the same bytes as ASCII, with a dot for what does
   not print. With 20 bytes and a larger limit the second line starts at 00000010 and holds four
   bytes. */
gchar *
browse_hex_dump (GBytes *bytes, gsize limit)
{
  gsize size = 0;
  const guint8 *data = g_bytes_get_data (bytes, &size);
  gsize shown = MIN (size, limit);
  GString *out = g_string_new (NULL);

  for (gsize offset = 0; offset < shown; offset += 16)
    {
      g_string_append_printf (out, "%08" G_GSIZE_MODIFIER "x  ", offset);
      for (gsize i = offset; i < offset + 16; i++)
        {
          /* Past the end, three spaces stand in for two digits and a space, so the ASCII part of a
             short last line stays aligned. */
          if (i < shown)
            g_string_append_printf (out, "%02x ", data[i]);
          else
            g_string_append (out, "   ");
          if (i == offset + 7)
            g_string_append_c (out, ' ');
        }
      g_string_append (out, " ");
      for (gsize i = offset; i < offset + 16 && i < shown; i++)
        g_string_append_c (out, g_ascii_isprint (data[i]) ? (gchar) data[i] : '.');
      g_string_append_c (out, '\n');
    }
  /* Only a dump cut by the limit gets this closing line, which gives both sizes. */
  if (shown < size)
    {
      g_autofree gchar *of_shown = browse_format_count (shown);
      g_autofree gchar *of_size = browse_format_count (size);
      g_string_append_printf (out, "… the first %s of %s bytes\n", of_shown, of_size);
    }
  return g_string_free (out, FALSE);
}

/* Puts a name in SQL identifier quotes, so one with spaces or one that is a keyword, such as
   order, can stand in a statement. A quote inside is doubled: a"b becomes "a""b". The name must
   not be NULL. */
gchar *
browse_quote_identifier (const gchar *name)
{
  GString *quoted = g_string_new ("\"");

  for (const gchar *p = name; *p != '\0'; p++)
    {
      if (*p == '"')
        g_string_append_c (quoted, '"');
      g_string_append_c (quoted, *p);
    }
  g_string_append_c (quoted, '"');
  return g_string_free (quoted, FALSE);
}

gchar *
browse_open_error_message (const gchar *path, const GError *error)
{
  const gchar *reason = error != NULL ? error->message : "unknown error";
  const gchar *advice;

  /* The order matters: a missing file also fails the read test, so existence is checked first, and
     a folder is named as such before permissions are looked at. Only then does the wording of the
     error choose the advice. */
  if (access (path, F_OK) != 0)
    advice = "There is no such file. Check the name, or open another file.";
  else if (g_file_test (path, G_FILE_TEST_IS_DIR))
    advice = "It is a folder, not a file. Open a database file inside it.";
  else if (access (path, R_OK) != 0)
    advice = "You may not read it. Ask for read permission on the file, or open another file.";
  else if (strstr (reason, "not a database") != NULL)
    advice = "It is not an SQLite database, or it is encrypted or damaged. Open another file.";
  else
    advice = "Check that the file is an SQLite database you may read, or open another file.";
  return g_strdup_printf ("Cannot open “%s”: %s.\n%s", path, reason, advice);
}
