/* collations.cpp: the native set of collations and functions, written in
 * C with no callback into any language: the locale's order, a
 * case-insensitive order, a natural order of names with numbers, and
 * REGEXP. */

#include "morvek-sqlite-database-private.h"

#include <string.h>

namespace {

/* A text of SQLite's as a NUL-terminated string: on the stack when it is
 * short. */
class TerminatedText {
public:
  TerminatedText (const void *data, int size)
  {
    if ((gsize) size < sizeof buffer_)
      {
        memcpy (buffer_, data, size);
        buffer_[size] = '\0';
        text_ = buffer_;
      }
    else
      {
        text_ = heap_ = g_strndup (static_cast<const gchar *> (data), size);
      }
  }
  ~TerminatedText () { g_free (heap_); }
  TerminatedText (const TerminatedText &) = delete;
  TerminatedText &operator= (const TerminatedText &) = delete;

  const gchar *get () const { return text_; }

private:
  gchar buffer_[256];
  gchar *heap_ = NULL;
  const gchar *text_;
};

} // namespace

static const gchar *const morvek_sqlite_native_collations[] = { "LOCALE", "CASEFOLD", "NATURAL_ORDER", NULL };

static int
morvek_sqlite_sign (int value)
{
  return (value > 0) - (value < 0);
}

static int
morvek_sqlite_binary_order (int a_size, const void *a, int b_size, const void *b)
{
  int order = memcmp (a, b, MIN (a_size, b_size));

  return order != 0 ? morvek_sqlite_sign (order) : (a_size > b_size) - (a_size < b_size);
}

/* The locale's order (LC_COLLATE), as g_utf8_collate() gives it; texts it
 * counts equal keep their byte order, so that the order is total. */
static int
morvek_sqlite_collate_locale (void *data, int a_size, const void *a, int b_size, const void *b)
{
  (void) data;
  TerminatedText a_text (a, a_size);
  TerminatedText b_text (b, b_size);

  int order = g_utf8_collate (a_text.get (), b_text.get ());
  return order != 0 ? morvek_sqlite_sign (order) : morvek_sqlite_binary_order (a_size, a, b_size, b);
}

/* Case-insensitive over Unicode: the texts' case folds, compared by code
 * point. ASCII is folded in place; a text with other characters is folded
 * whole with g_utf8_casefold(). Texts that differ only in case are equal. */
static int
morvek_sqlite_collate_casefold (void *data, int a_size, const void *a, int b_size, const void *b)
{
  (void) data;
  auto *x = static_cast<const guchar *> (a);
  auto *y = static_cast<const guchar *> (b);
  int i = 0;

  for (; i < a_size && i < b_size; i++)
    {
      if ((x[i] | y[i]) & 0x80)
        break;
      int order = g_ascii_tolower (x[i]) - g_ascii_tolower (y[i]);
      if (order != 0)
        return morvek_sqlite_sign (order);
    }
  if (i == a_size || i == b_size)
    return (a_size - i > 0) - (b_size - i > 0);

  g_autofree gchar *a_fold = g_utf8_casefold ((const gchar *) x + i, a_size - i);
  g_autofree gchar *b_fold = g_utf8_casefold ((const gchar *) y + i, b_size - i);
  return morvek_sqlite_sign (strcmp (a_fold, b_fold));
}

/* One character of a natural comparison: ASCII folded to lower case, and
 * any other character decoded and folded the same way. */
static gunichar
morvek_sqlite_natural_char (const guchar *text, int size, int *at)
{
  guchar c = text[*at];

  if (c < 0x80)
    {
      (*at)++;
      return g_ascii_tolower (c);
    }

  const gchar *start = (const gchar *) text + *at;
  gunichar u = g_utf8_get_char_validated (start, size - *at);
  if (u == (gunichar) -1 || u == (gunichar) -2)
    {
      /* A stray byte sorts by itself, after every character. */
      (*at)++;
      return 0x110000 + c;
    }
  *at = (int) (g_utf8_next_char (start) - (const gchar *) text);
  return g_unichar_tolower (u);
}

/* Names as a person reads them: runs of digits by their numeric value
 * ("file2" before "file10"), letters without regard to case. Texts equal
 * that way are ordered by fewer leading zeros, then by their bytes, so the
 * order is total. */
static int
morvek_sqlite_collate_natural (void *data, int a_size, const void *a, int b_size, const void *b)
{
  (void) data;
  auto *x = static_cast<const guchar *> (a);
  auto *y = static_cast<const guchar *> (b);
  int i = 0;
  int j = 0;
  int zeros = 0;

  while (i < a_size && j < b_size)
    {
      if (g_ascii_isdigit (x[i]) && g_ascii_isdigit (y[j]))
        {
          int i0 = i;
          int j0 = j;
          while (i < a_size && x[i] == '0')
            i++;
          while (j < b_size && y[j] == '0')
            j++;
          if (zeros == 0)
            zeros = (i - i0) - (j - j0);

          int i1 = i;
          int j1 = j;
          while (i1 < a_size && g_ascii_isdigit (x[i1]))
            i1++;
          while (j1 < b_size && g_ascii_isdigit (y[j1]))
            j1++;
          /* More significant digits, the larger number. */
          if (i1 - i != j1 - j)
            return (i1 - i) > (j1 - j) ? 1 : -1;
          int order = memcmp (x + i, y + j, i1 - i);
          if (order != 0)
            return morvek_sqlite_sign (order);
          i = i1;
          j = j1;
          continue;
        }

      gunichar u = morvek_sqlite_natural_char (x, a_size, &i);
      gunichar v = morvek_sqlite_natural_char (y, b_size, &j);
      if (u != v)
        return u < v ? -1 : 1;
    }

  if (i < a_size || j < b_size)
    return i < a_size ? 1 : -1;
  if (zeros != 0)
    return zeros > 0 ? 1 : -1;
  return morvek_sqlite_binary_order (a_size, a, b_size, b);
}

/* regexp(pattern, text), which `text REGEXP pattern` calls: whether the
 * text matches. The pattern is compiled once per statement while it stays
 * the same value (SQLite keeps it as the argument's auxiliary data). */
static void
morvek_sqlite_regexp (sqlite3_context *context, int argc, sqlite3_value **argv)
{
  (void) argc;
  if (sqlite3_value_type (argv[0]) == SQLITE_NULL || sqlite3_value_type (argv[1]) == SQLITE_NULL)
    {
      sqlite3_result_null (context);
      return;
    }

  /* This call's own reference: SQLite may drop the kept one at any time,
   * even inside sqlite3_set_auxdata(). */
  g_autoptr (GRegex) regex = static_cast<GRegex *> (sqlite3_get_auxdata (context, 0));
  if (regex != NULL)
    {
      g_regex_ref (regex);
    }
  else
    {
      const gchar *pattern = (const gchar *) sqlite3_value_text (argv[0]);
      GError *error = NULL;
      if (pattern == NULL)
        {
          sqlite3_result_error_nomem (context);
          return;
        }

      /* Not G_REGEX_OPTIMIZE: PCRE's JIT code would run unseen by valgrind,
       * which reports its reads as of undefined memory. */
      regex = g_regex_new (pattern, G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT, &error);
      if (regex == NULL)
        {
          g_autofree gchar *message = g_strdup_printf ("REGEXP: %s", error->message);
          g_error_free (error);
          sqlite3_result_error (context, message, -1);
          return;
        }
      sqlite3_set_auxdata (context, 0, g_regex_ref (regex), (void (*) (void *)) g_regex_unref);
    }

  const gchar *text = (const gchar *) sqlite3_value_text (argv[1]);
  int size = sqlite3_value_bytes (argv[1]);
  if (text == NULL)
    {
      sqlite3_result_error_nomem (context);
      return;
    }
  /* GRegex reads UTF-8 only. */
  g_autofree gchar *valid = g_utf8_validate_len (text, size, NULL) ? NULL : g_utf8_make_valid (text, size);
  gboolean matched = g_regex_match_full (regex, valid != NULL ? valid : text, valid != NULL ? -1 : size, 0,
                                         G_REGEX_MATCH_DEFAULT, NULL, NULL);
  sqlite3_result_int (context, matched);
}

/**
 * morvek_sqlite_native_collation_names:
 *
 * The names of the collations that
 * morvek_sqlite_database_add_native_functions() registers: `LOCALE`,
 * `CASEFOLD` and `NATURAL_ORDER`.
 *
 * Returns: (transfer none) (array zero-terminated=1): the names
 */
const gchar *const *
morvek_sqlite_native_collation_names (void)
{
  return morvek_sqlite_native_collations;
}

/**
 * morvek_sqlite_database_add_native_functions:
 * @self: a #MorvekSqliteDatabase
 * @error: return location for a #GError, or %NULL
 *
 * Registers on the connection the native set, written in C and safe on
 * every thread:
 *
 * - `COLLATE LOCALE`: the order of the locale's `LC_COLLATE`, as
 *   g_utf8_collate() gives it;
 * - `COLLATE CASEFOLD`: case-insensitive over Unicode (texts that differ
 *   only in case are equal, as for a `UNIQUE` column);
 * - `COLLATE NATURAL_ORDER`: names with numbers as a person reads them,
 *   digits by their value ("file2" before "file10") and letters without
 *   regard to case (`NATURAL` alone is an SQL keyword);
 * - `text REGEXP pattern`, that is `regexp(pattern, text)`: 1 when the
 *   text matches the GRegex (PCRE) @pattern, compiled once per pattern and
 *   statement; NULL when either is NULL.
 *
 * Each may be used in an index
 * (`CREATE INDEX … (name COLLATE NATURAL_ORDER)`). Registering them again
 * replaces them.
 *
 * Returns: %TRUE, or %FALSE with @error set
 */
gboolean
morvek_sqlite_database_add_native_functions (MorvekSqliteDatabase *self, GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);

  sqlite3 *handle = _morvek_sqlite_database_get_handle (self);
  if (handle == NULL)
    {
      g_propagate_error (error, morvek_sqlite_sqlite_error (SQLITE_MISUSE, "database is not open"));
      return FALSE;
    }

  static int (*const compare[]) (void *, int, const void *, int, const void *) = {
    morvek_sqlite_collate_locale,
    morvek_sqlite_collate_casefold,
    morvek_sqlite_collate_natural,
  };

  MorvekSqliteConnectionLock lock (handle);
  int rc = SQLITE_OK;
  for (guint i = 0; rc == SQLITE_OK && i < G_N_ELEMENTS (compare); i++)
    rc = sqlite3_create_collation_v2 (handle, morvek_sqlite_native_collations[i], SQLITE_UTF8, NULL, compare[i], NULL);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function_v2 (handle, "regexp", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, NULL,
                                     morvek_sqlite_regexp, NULL, NULL, NULL);
  if (rc != SQLITE_OK)
    {
      g_propagate_error (error, morvek_sqlite_database_make_error (self, rc, NULL));
      return FALSE;
    }
  return TRUE;
}
