/* lookup.cpp: a point lookup in one call (binds, step, the row, reset),
 * its parameters and its row each packed in one string, for the bindings
 * of scripting languages: each call into the library costs them more than
 * SQLite takes for the lookup, each argument or array of a call more
 * again, and a string is what they convert most cheaply. */

#include "morvek-sqlite-database-private.h"
#include "morvek-sqlite-statement-private.h"

namespace {

/* A number travels as 6-bit pieces, low first, each the ASCII character
 * PIECE_BASE + piece ('0' to 'o'): ASCII is what a script engine turns
 * into its own strings fastest, and it holds no NUL. */
constexpr guchar PIECE_BASE = '0';
constexpr int PIECE_BITS = 6;
constexpr guint64 PIECE_MASK = (1u << PIECE_BITS) - 1;
/* 64 bits in eleven pieces; a length in six (36 bits). */
constexpr int NUMBER_PIECES = 11;
constexpr int LENGTH_PIECES = 6;
constexpr char HEX_DIGITS[] = "0123456789abcdef";

/* One parameter as read from the packed string, bound once all are read. */
struct Parameter {
  gchar kind;
  guint64 bits;       /* an integer's or a real's bits */
  const gchar *text;  /* a text's UTF-8, within the packed string */
  gsize n_bytes;      /* its bytes, or a blob's */
  guint8 *blob;       /* a blob's bytes, owned */
};

struct Parameters {
  Parameter *items = nullptr;
  gsize n_items = 0;
  gsize n_allocated = 0;

  Parameter &add ()
  {
    if (n_items == n_allocated)
      {
        n_allocated = MAX (2 * n_allocated, 4);
        items = g_renew (Parameter, items, n_allocated);
      }
    Parameter &item = items[n_items++];
    item = Parameter ();
    return item;
  }

  ~Parameters ()
  {
    for (gsize i = 0; i < n_items; i++)
      g_free (items[i].blob);
    g_free (items);
  }
};

/* The packed string being read. */
struct Reader {
  const gchar *at;
  const gchar *end;

  gboolean piece (guint64 *value)
  {
    if (at >= end)
      return FALSE;
    guchar c = (guchar) *at;
    if (c < PIECE_BASE || c > PIECE_BASE + PIECE_MASK)
      return FALSE;
    at++;
    *value = c - PIECE_BASE;
    return TRUE;
  }

  gboolean bits (int n_pieces, guint64 *value)
  {
    guint64 result = 0;
    for (int i = 0; i < n_pieces; i++)
      {
        guint64 value_piece;
        if (!piece (&value_piece))
          return FALSE;
        result |= value_piece << (i * PIECE_BITS);
      }
    *value = result;
    return TRUE;
  }
};

void
put_bits (GString *out, gchar kind, guint64 bits, int n_pieces)
{
  gchar packed[1 + NUMBER_PIECES];
  packed[0] = kind;
  for (int i = 1; i <= n_pieces; i++, bits >>= PIECE_BITS)
    packed[i] = (gchar) (PIECE_BASE + (bits & PIECE_MASK));
  g_string_append_len (out, packed, 1 + n_pieces);
}

int
hex_value (guchar c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

/* UTF-16 code units of valid UTF-8: what a JavaScript string's length
 * counts. */
gsize
utf16_length (const gchar *text, gsize n_bytes)
{
  gsize units = 0;
  for (gsize i = 0; i < n_bytes; i++)
    {
      guchar byte = (guchar) text[i];
      units += (byte & 0xc0) != 0x80;
      units += byte >= 0xf0;
    }
  return units;
}

} // namespace

static void
morvek_sqlite_lookup_malformed (GError **error, gsize parameter, const gchar *what)
{
  _morvek_sqlite_set_error (error, SQLITE_MISMATCH, "parameter %" G_GSIZE_FORMAT ": %s", parameter, what);
}

/* Every parameter of @packed, read and checked before anything is bound. */
static gboolean
morvek_sqlite_lookup_read_parameters (const gchar *packed, gint n_parameters, Parameters &parameters, GError **error)
{
  gsize n_bytes = strlen (packed);
  if (!g_utf8_validate_len (packed, n_bytes, NULL))
    {
      _morvek_sqlite_set_error (error, SQLITE_MISMATCH, "the packed parameters are not UTF-8");
      return FALSE;
    }

  Reader reader = { packed, packed + n_bytes };
  while (reader.at < reader.end)
    {
      Parameter &item = parameters.add ();
      gsize parameter = parameters.n_items;
      gchar kind = *reader.at++;
      item.kind = kind;
      switch (kind)
        {
        case 'n':
          break;
        case 'i':
        case 'd':
          if (!reader.bits (NUMBER_PIECES, &item.bits))
            {
              morvek_sqlite_lookup_malformed (error, parameter, "a number is cut short");
              return FALSE;
            }
          break;
        case 's':
          {
            guint64 units;
            if (!reader.bits (LENGTH_PIECES, &units))
              {
                morvek_sqlite_lookup_malformed (error, parameter, "a text has no length");
                return FALSE;
              }
            item.text = reader.at;
            for (; units > 0 && reader.at < reader.end; reader.at = g_utf8_next_char (reader.at))
              {
                guint64 width = (guchar) *reader.at >= 0xf0 ? 2 : 1;
                if (width > units)
                  break;
                units -= width;
              }
            if (units > 0)
              {
                morvek_sqlite_lookup_malformed (error, parameter, "a text is cut short");
                return FALSE;
              }
            item.n_bytes = (gsize) (reader.at - item.text);
            break;
          }
        case 'b':
          {
            guint64 size;
            if (!reader.bits (LENGTH_PIECES, &size))
              {
                morvek_sqlite_lookup_malformed (error, parameter, "a blob has no length");
                return FALSE;
              }
            /* The length is checked against what is there before anything
             * is allocated for it. */
            if ((guint64) (reader.end - reader.at) / 2 < size)
              {
                morvek_sqlite_lookup_malformed (error, parameter, "a blob is cut short");
                return FALSE;
              }
            item.n_bytes = (gsize) size;
            item.blob = (guint8 *) g_malloc (MAX (item.n_bytes, 1));
            for (gsize i = 0; i < item.n_bytes; i++, reader.at += 2)
              {
                int high = hex_value ((guchar) reader.at[0]), low = hex_value ((guchar) reader.at[1]);
                if (high < 0 || low < 0)
                  {
                    morvek_sqlite_lookup_malformed (error, parameter, "a blob's bytes are not hexadecimal");
                    return FALSE;
                  }
                item.blob[i] = (guint8) (high << 4 | low);
              }
            break;
          }
        default:
          _morvek_sqlite_set_error (error, SQLITE_MISMATCH, "parameter %" G_GSIZE_FORMAT ": no kind of value is '%c'",
                                    parameter, kind);
          return FALSE;
        }
    }

  if (parameters.n_items != (gsize) n_parameters)
    {
      _morvek_sqlite_set_error (error, SQLITE_RANGE, "%" G_GSIZE_FORMAT " values for a statement of %d parameters",
                                parameters.n_items, n_parameters);
      return FALSE;
    }
  return TRUE;
}

/* Binds the parameters read, in order; a failure leaves none bound. */
static gboolean
morvek_sqlite_lookup_bind (MorvekSqliteStatement *self, const Parameters &parameters, GError **error)
{
  GError *bind_error = NULL;

  for (gsize i = 0; i < parameters.n_items && bind_error == NULL; i++)
    {
      const Parameter &item = parameters.items[i];
      gint index = (gint) i + 1;
      switch (item.kind)
        {
        case 'i':
          morvek_sqlite_statement_bind_int64 (self, index, (gint64) item.bits, &bind_error);
          break;
        case 'd':
          {
            gdouble value;
            memcpy (&value, &item.bits, sizeof value);
            morvek_sqlite_statement_bind_double (self, index, value, &bind_error);
            break;
          }
        case 's':
          morvek_sqlite_statement_bind_text_len (self, index, (const guint8 *) item.text, item.n_bytes, &bind_error);
          break;
        case 'b':
          {
            /* The binder copies the bytes. */
            g_autoptr (GBytes) blob = g_bytes_new_static (item.blob, item.n_bytes);
            morvek_sqlite_statement_bind_blob (self, index, blob, &bind_error);
            break;
          }
        default:
          morvek_sqlite_statement_bind_null (self, index, &bind_error);
          break;
        }
    }

  if (bind_error != NULL)
    {
      morvek_sqlite_statement_clear_bindings (self, NULL);
      g_propagate_error (error, bind_error);
      return FALSE;
    }
  return TRUE;
}

/* The current row, packed cell by cell. */
static gboolean
morvek_sqlite_lookup_pack_row (MorvekSqliteStatement *self, GString *out, GError **error)
{
  gint n_columns = morvek_sqlite_statement_get_column_count (self);

  for (gint c = 0; c < n_columns; c++)
    {
      GError *read_error = NULL;
      switch (morvek_sqlite_statement_column_type (self, c, &read_error))
        {
        case MORVEK_SQLITE_COLUMN_TYPE_INTEGER:
          {
            gint64 value = morvek_sqlite_statement_column_int64 (self, c, &read_error);
            put_bits (out, 'i', (guint64) value, NUMBER_PIECES);
            break;
          }
        case MORVEK_SQLITE_COLUMN_TYPE_FLOAT:
          {
            gdouble value = morvek_sqlite_statement_column_double (self, c, &read_error);
            guint64 bits;
            memcpy (&bits, &value, sizeof bits);
            put_bits (out, 'd', bits, NUMBER_PIECES);
            break;
          }
        case MORVEK_SQLITE_COLUMN_TYPE_TEXT:
          {
            gsize n_bytes = 0;
            const gchar *text = (const gchar *) morvek_sqlite_statement_column_text_len (self, c, &n_bytes, &read_error);
            if (read_error != NULL)
              break;
            /* The text up to its first NUL, as the text readers give it. */
            const gchar *nul = n_bytes > 0 ? (const gchar *) memchr (text, '\0', n_bytes) : NULL;
            if (nul != NULL)
              n_bytes = (gsize) (nul - text);
            g_autofree gchar *valid = NULL;
            if (n_bytes > 0 && !g_utf8_validate_len (text, n_bytes, NULL))
              {
                valid = g_utf8_make_valid (text, (gssize) n_bytes);
                text = valid;
                n_bytes = strlen (valid);
              }
            put_bits (out, 's', utf16_length (text, n_bytes), LENGTH_PIECES);
            g_string_append_len (out, text, (gssize) n_bytes);
            break;
          }
        case MORVEK_SQLITE_COLUMN_TYPE_BLOB:
          {
            g_autoptr (GBytes) blob = morvek_sqlite_statement_column_blob (self, c, &read_error);
            if (read_error != NULL)
              break;
            gsize size = 0;
            const guint8 *data = blob != NULL ? (const guint8 *) g_bytes_get_data (blob, &size) : NULL;
            put_bits (out, 'b', size, LENGTH_PIECES);
            gsize start = out->len;
            g_string_set_size (out, start + 2 * size);
            for (gsize i = 0; i < size; i++)
              {
                out->str[start + 2 * i] = HEX_DIGITS[data[i] >> 4];
                out->str[start + 2 * i + 1] = HEX_DIGITS[data[i] & 0xf];
              }
            break;
          }
        default:
          g_string_append_c (out, 'n');
          break;
        }
      if (read_error != NULL)
        {
          g_propagate_error (error, read_error);
          return FALSE;
        }
    }
  return TRUE;
}

/**
 * morvek_sqlite_statement_lookup_packed:
 * @self: a #MorvekSqliteStatement
 * @params: (nullable): the parameters packed as below, one after the other
 *   in parameter order; %NULL binds nothing, leaving the parameters as
 *   they were bound
 * @error: return location for a #GError, or %NULL
 *
 * A point lookup in one call: binds @params, steps, packs the first row
 * and resets the statement, ready for the next lookup. It is made for the
 * bindings of scripting languages, for which one string each way costs
 * far less than a call per parameter and per column, or a #GVariant or
 * #GValue per value.
 *
 * A value is packed as a letter and what follows it. A number is packed
 * in 6-bit pieces, low first, each as the ASCII character `0` plus the
 * piece (`0` to `o`): eleven pieces for 64 bits, six for a length.
 *
 * - `n`: NULL.
 * - `i`: an integer, its 64 bits (two's complement) in eleven pieces.
 * - `d`: a real, the 64 bits of its IEEE 754 double in eleven pieces.
 * - `s`: a text, its length in UTF-16 code units (what a JavaScript
 *   string's `length` counts) in six pieces, then the text.
 * - `b`: a blob, its length in bytes in six pieces, then its bytes in
 *   lowercase hexadecimal, two digits each.
 *
 * Every parameter is read and checked before the first is bound: as many
 * values as the statement has parameters, or %SQLITE_RANGE; a value cut
 * short or an unknown letter, %SQLITE_MISMATCH naming the parameter. A
 * failed bind leaves no parameter bound. A failed step fails as
 * morvek_sqlite_statement_step() does, and the statement is reset all
 * the same.
 *
 * The row comes packed the same way, one value per column in column
 * order. A text ends at its first NUL, as morvek_sqlite_statement_column_text()
 * gives it, and bytes that are not UTF-8 come as U+FFFD.
 *
 * Returns: (transfer full) (nullable): the first row, packed; %NULL
 *   without an error when the statement gives no row, or with @error set
 */
gchar *
morvek_sqlite_statement_lookup_packed (MorvekSqliteStatement *self, const gchar *params, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  /* A closed statement fails as its own calls do. */
  if (!morvek_sqlite_statement_get_is_valid (self))
    {
      morvek_sqlite_statement_reset (self, error);
      return NULL;
    }

  if (params != NULL)
    {
      Parameters parameters;
      if (!morvek_sqlite_lookup_read_parameters (params, morvek_sqlite_statement_get_bind_parameter_count (self),
                                                 parameters, error))
        return NULL;
      if (!morvek_sqlite_lookup_bind (self, parameters, error))
        return NULL;
    }

  GError *step_error = NULL;
  MorvekSqliteStepResult result = morvek_sqlite_statement_step (self, &step_error);
  GString *row = NULL;
  if (step_error == NULL && result == MORVEK_SQLITE_STEP_RESULT_ROW)
    {
      row = g_string_sized_new (64);
      if (!morvek_sqlite_lookup_pack_row (self, row, &step_error))
        g_string_free (g_steal_pointer (&row), TRUE);
    }
  /* After a failed step the reset only repeats its error. */
  morvek_sqlite_statement_reset (self, NULL);
  if (step_error != NULL)
    {
      g_propagate_error (error, step_error);
      return NULL;
    }
  return row != NULL ? g_string_free (row, FALSE) : NULL;
}
