/* morvek-sql.c: a command-line SQL client built on the library's public API.
 *
 * Statements run one at a time, in the order given, and each one's output is
 * built in full before any of it is written: a statement that fails, even
 * after some rows, leaves no partial line on standard output. The first
 * failure stops the run.
 */

#include <errno.h>
#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <json-glib/json-glib.h>

#include "morvek-sqlite.h"

enum {
  STATUS_OK = 0,
  STATUS_FAILED = 1,
  STATUS_USAGE = 2,
};

typedef struct {
  gchar *name;
  gchar *value;
} Param;

typedef struct {
  gboolean readonly;
  gboolean uri;
  gboolean json;
  GPtrArray *params;
} Options;

static const gchar summary[] = "Runs SQL statements on an SQLite database and prints what they return.\n"
                               "\n"
                               "The first argument is always the DATABASE: a file name, created when it\n"
                               "does not exist, or with --uri an SQLite URI file name. \":memory:\" names a\n"
                               "private in-memory database, which is also what is used when no argument\n"
                               "is given; so to run SQL arguments on an in-memory database, write\n"
                               "\":memory:\" first.\n"
                               "\n"
                               "Each SQL argument is run in turn and may hold several statements. With no\n"
                               "SQL argument, statements are read from standard input. Either way the text\n"
                               "is split where a statement is complete, so a \";\" inside a string, a\n"
                               "comment or a trigger body does not end it; empty statements are skipped.\n"
                               "Options come first: every argument after DATABASE is SQL.";

static const gchar description[] = "Output:\n"
                                   "  A statement that returns columns prints a table: the column names, a\n"
                                   "  rule and one line per row. NULL shows as NULL, a blob as x'…' in hex, a\n"
                                   "  real with 15 significant digits. An INSERT, REPLACE, UPDATE or DELETE\n"
                                   "  without a RETURNING clause prints \"N rows changed\"; other statements\n"
                                   "  print nothing.\n"
                                   "\n"
                                   "  With --json, each statement that returns columns prints one line: a JSON\n"
                                   "  array with one object per row, keyed by column name. Integers and reals\n"
                                   "  are numbers (an infinite real is the string \"Inf\" or \"-Inf\"), text is\n"
                                   "  a string, a blob is the string x'…' in hex, NULL is null; of columns\n"
                                   "  of the same name the object keeps one. Nothing else is printed.\n"
                                   "\n"
                                   "  Text that is not valid UTF-8 shows with replacement characters.\n"
                                   "\n"
                                   "Parameters:\n"
                                   "  --param :colour=red binds the text \"red\" to the parameter :colour in\n"
                                   "  every statement that has it; give the name with its prefix (: @ $).\n"
                                   "  Statements without it ignore it; parameters given no value are NULL.\n"
                                   "\n"
                                   "Exit status:\n"
                                   "  0 when every statement ran; 1 when the database cannot be opened or a\n"
                                   "  statement fails, which is reported as \"error CODE: message\" and stops\n"
                                   "  the run, keeping what earlier statements committed; 2 for a usage error.";

static void
param_free (gpointer data)
{
  Param *param = data;

  g_free (param->name);
  g_free (param->value);
  g_free (param);
}

static gboolean
parse_param (const gchar *option_name, const gchar *value, gpointer data, GError **error)
{
  Options *options = data;
  const gchar *equals = strchr (value, '=');

  if (equals == NULL || equals == value)
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "Cannot parse “%s” for %s: expected NAME=VALUE",
                   value, option_name);
      return FALSE;
    }

  Param *param = g_new0 (Param, 1);
  param->name = g_strndup (value, equals - value);
  param->value = g_strdup (equals + 1);
  g_ptr_array_add (options->params, param);
  return TRUE;
}

static GOptionContext *
make_option_context (Options *options)
{
  const GOptionEntry entries[] = {
    { "readonly", 0, 0, G_OPTION_ARG_NONE, &options->readonly, "Open the database for reading only", NULL },
    { "uri", 0, 0, G_OPTION_ARG_NONE, &options->uri, "Take DATABASE as an SQLite URI file name", NULL },
    { "param", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer) parse_param,
      "Bind the text VALUE to the parameter NAME, as in :id=7 (repeatable)", "NAME=VALUE" },
    { "json", 0, 0, G_OPTION_ARG_NONE, &options->json, "Print rows as JSON, one array per statement", NULL },
    { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
  };
  GOptionContext *context = g_option_context_new ("[DATABASE] [SQL…]");
  GOptionGroup *group =
    g_option_group_new ("morvek-sql", "morvek-sql options", "Show morvek-sql options", options, NULL);

  g_option_group_add_entries (group, entries);
  g_option_context_set_main_group (context, group);
  /* Options end at DATABASE, so an SQL argument may start with a comment. */
  g_option_context_set_strict_posix (context, TRUE);
  g_option_context_set_summary (context, summary);
  g_option_context_set_description (context, description);
  return context;
}

static gboolean
report (GError *error)
{
  fflush (stdout);
  fprintf (stderr, "error %d: %s\n", error->code, error->message);
  g_error_free (error);
  return FALSE;
}

/* White space and comments, as SQLite's tokenizer skips them; an unclosed
 * block comment runs to the end of the text. */
static const gchar *
skip_blank (const gchar *sql)
{
  for (;;)
    {
      if (g_ascii_isspace (*sql))
        sql++;
      else if (sql[0] == '-' && sql[1] == '-')
        sql += strcspn (sql, "\n");
      else if (sql[0] == '/' && sql[1] == '*')
        {
          const gchar *end = strstr (sql + 2, "*/");
          sql = end != NULL ? end + 2 : sql + strlen (sql);
        }
      else
        return sql;
    }
}

static gboolean
is_blank (const gchar *sql)
{
  const gchar *start = skip_blank (sql);

  return *start == '\0' || *start == ';';
}

static gboolean
is_word_char (gchar c)
{
  return g_ascii_isalnum (c) || c == '_' || (guchar) c >= 0x80;
}

static gboolean
starts_with_word (const gchar *sql, const gchar *word)
{
  gsize length = strlen (word);

  return g_ascii_strncasecmp (sql, word, length) == 0 && !is_word_char (sql[length]);
}

/* Whether a statement without result columns changes rows: an INSERT,
 * REPLACE, UPDATE or DELETE, the statements that set the connection's
 * change count. The count alone can't tell, as every other statement leaves
 * it where the last of these set it. A WITH here can only lead one of the
 * four, since WITH … SELECT has columns. */
static gboolean
is_data_change (const gchar *sql)
{
  static const gchar *const verbs[] = { "INSERT", "REPLACE", "UPDATE", "DELETE", "WITH" };
  const gchar *start = skip_blank (sql);

  for (gsize i = 0; i < G_N_ELEMENTS (verbs); i++)
    if (starts_with_word (start, verbs[i]))
      return TRUE;
  return FALSE;
}

/* A real as SQLite's printf shows it with %.15g, whatever the locale. */
static gchar *
format_real (gdouble value)
{
  gchar buffer[G_ASCII_DTOSTR_BUF_SIZE];

  if (isinf (value))
    return g_strdup (value > 0 ? "Inf" : "-Inf");
  return g_strdup (g_ascii_formatd (buffer, sizeof buffer, "%.15g", value));
}

static gchar *
format_blob (GBytes *bytes)
{
  gsize size;
  const guint8 *data = g_bytes_get_data (bytes, &size);
  GString *text = g_string_sized_new (2 * size + 3);

  g_string_append (text, "x'");
  for (gsize i = 0; i < size; i++)
    g_string_append_printf (text, "%02x", data[i]);
  g_string_append_c (text, '\'');
  return g_string_free (text, FALSE);
}

/* Text that is not valid UTF-8 (a blob cast to text, say) is shown with
 * replacement characters, so widths and JSON strings stay well defined. */
static gchar *
read_text (MorvekSqliteStatement *stmt, gint column)
{
  gchar *raw = morvek_sqlite_statement_column_text (stmt, column, NULL);
  gchar *text = g_utf8_make_valid (raw != NULL ? raw : "", -1);

  g_free (raw);
  return text;
}

static gchar *
read_blob (MorvekSqliteStatement *stmt, gint column)
{
  GBytes *bytes = morvek_sqlite_statement_column_blob (stmt, column, NULL);
  gchar *text = format_blob (bytes);

  g_bytes_unref (bytes);
  return text;
}

/* The column readers below pass no error: on a live statement, at a row,
 * with a column number below the column count, they cannot fail. */
static gchar *
format_cell (MorvekSqliteStatement *stmt, gint column)
{
  switch (morvek_sqlite_statement_column_type (stmt, column, NULL))
    {
    case MORVEK_SQLITE_COLUMN_TYPE_INTEGER:
      return g_strdup_printf ("%" G_GINT64_FORMAT, morvek_sqlite_statement_column_int64 (stmt, column, NULL));
    case MORVEK_SQLITE_COLUMN_TYPE_FLOAT:
      return format_real (morvek_sqlite_statement_column_double (stmt, column, NULL));
    case MORVEK_SQLITE_COLUMN_TYPE_TEXT:
      return read_text (stmt, column);
    case MORVEK_SQLITE_COLUMN_TYPE_BLOB:
      return read_blob (stmt, column);
    case MORVEK_SQLITE_COLUMN_TYPE_NULL:
    default:
      return g_strdup ("NULL");
    }
}

static void
add_json_real (JsonBuilder *builder, gdouble value)
{
  if (isinf (value))
    {
      gchar *text = format_real (value);
      json_builder_add_string_value (builder, text);
      g_free (text);
    }
  else
    json_builder_add_double_value (builder, value);
}

/* Adds @text as a string value and frees it. */
static void
add_json_string_take (JsonBuilder *builder, gchar *text)
{
  json_builder_add_string_value (builder, text);
  g_free (text);
}

static void
add_json_cell (JsonBuilder *builder, MorvekSqliteStatement *stmt, gint column)
{
  switch (morvek_sqlite_statement_column_type (stmt, column, NULL))
    {
    case MORVEK_SQLITE_COLUMN_TYPE_INTEGER:
      json_builder_add_int_value (builder, morvek_sqlite_statement_column_int64 (stmt, column, NULL));
      break;
    case MORVEK_SQLITE_COLUMN_TYPE_FLOAT:
      add_json_real (builder, morvek_sqlite_statement_column_double (stmt, column, NULL));
      break;
    case MORVEK_SQLITE_COLUMN_TYPE_TEXT:
      add_json_string_take (builder, read_text (stmt, column));
      break;
    case MORVEK_SQLITE_COLUMN_TYPE_BLOB:
      add_json_string_take (builder, read_blob (stmt, column));
      break;
    case MORVEK_SQLITE_COLUMN_TYPE_NULL:
    default:
      json_builder_add_null_value (builder);
      break;
    }
}

static gchar **
read_column_names (MorvekSqliteStatement *stmt, gint columns)
{
  gchar **names = g_new0 (gchar *, columns + 1);

  for (gint i = 0; i < columns; i++)
    {
      gchar *name = morvek_sqlite_statement_column_name (stmt, i, NULL);
      names[i] = name != NULL ? name : g_strdup ("");
    }
  return names;
}

static void
widen (gsize *widths, gchar **cells)
{
  for (gsize i = 0; cells[i] != NULL; i++)
    widths[i] = MAX (widths[i], (gsize) g_utf8_strlen (cells[i], -1));
}

/* Columns are two spaces apart; the last one is not padded, so no line
 * ends in blanks. */
static void
append_line (GString *out, gchar **cells, const gsize *widths)
{
  for (gsize i = 0; cells[i] != NULL; i++)
    {
      g_string_append (out, cells[i]);
      if (cells[i + 1] == NULL)
        break;
      for (gsize pad = g_utf8_strlen (cells[i], -1); pad < widths[i] + 2; pad++)
        g_string_append_c (out, ' ');
    }
  g_string_append_c (out, '\n');
}

static void
append_rule (GString *out, const gsize *widths, gint columns)
{
  for (gint i = 0; i < columns; i++)
    {
      if (i > 0)
        g_string_append (out, "  ");
      for (gsize dash = 0; dash < widths[i]; dash++)
        g_string_append_c (out, '-');
    }
  g_string_append_c (out, '\n');
}

static void
append_table (GString *out, gchar **names, GPtrArray *rows)
{
  gint columns = g_strv_length (names);
  gsize *widths = g_new0 (gsize, columns);

  widen (widths, names);
  for (guint r = 0; r < rows->len; r++)
    widen (widths, g_ptr_array_index (rows, r));

  append_line (out, names, widths);
  append_rule (out, widths, columns);
  for (guint r = 0; r < rows->len; r++)
    append_line (out, g_ptr_array_index (rows, r), widths);
  g_free (widths);
}

static gchar **
read_row (MorvekSqliteStatement *stmt, gint columns)
{
  gchar **cells = g_new0 (gchar *, columns + 1);

  for (gint i = 0; i < columns; i++)
    cells[i] = format_cell (stmt, i);
  return cells;
}

static gboolean
collect_table (MorvekSqliteStatement *stmt, gint columns, GString *out, GError **error)
{
  GPtrArray *rows = g_ptr_array_new_with_free_func ((GDestroyNotify) g_strfreev);
  GError *failure = NULL;

  while (morvek_sqlite_statement_step (stmt, &failure) == MORVEK_SQLITE_STEP_RESULT_ROW && failure == NULL)
    g_ptr_array_add (rows, read_row (stmt, columns));

  if (failure == NULL)
    {
      gchar **names = read_column_names (stmt, columns);
      append_table (out, names, rows);
      g_strfreev (names);
    }
  else
    g_propagate_error (error, failure);

  g_ptr_array_unref (rows);
  return failure == NULL;
}

/* json-glib 1.6 appends ".0" to each real it writes without a ".", which
 * turns 1e+100 into 1e+100.0, not JSON. Drops that suffix where it follows
 * an exponent outside a string; elsewhere the text stays as generated. */
static void
repair_exponents (gchar *json)
{
  gboolean in_string = FALSE;
  gchar *out = json;

  for (const gchar *p = json; *p != '\0';)
    {
      if (in_string && *p == '\\' && p[1] != '\0')
        *out++ = *p++;
      else if (*p == '"')
        in_string = !in_string;
      else if (!in_string && (*p == 'e' || *p == 'E') && strchr ("+-0123456789", p[1]) != NULL)
        {
          *out++ = *p++;
          do
            *out++ = *p++;
          while (g_ascii_isdigit (*p));
          if (p[0] == '.' && p[1] == '0')
            p += 2;
          continue;
        }
      *out++ = *p++;
    }
  *out = '\0';
}

static void
append_json (GString *out, JsonBuilder *builder)
{
  JsonNode *root = json_builder_get_root (builder);
  JsonGenerator *generator = json_generator_new ();

  json_generator_set_root (generator, root);
  gchar *text = json_generator_to_data (generator, NULL);
  repair_exponents (text);
  g_string_append (out, text);
  g_string_append_c (out, '\n');

  g_free (text);
  g_object_unref (generator);
  json_node_unref (root);
}

static gboolean
collect_json (MorvekSqliteStatement *stmt, gint columns, GString *out, GError **error)
{
  gchar **names = read_column_names (stmt, columns);
  JsonBuilder *builder = json_builder_new ();
  GError *failure = NULL;

  json_builder_begin_array (builder);
  while (morvek_sqlite_statement_step (stmt, &failure) == MORVEK_SQLITE_STEP_RESULT_ROW && failure == NULL)
    {
      json_builder_begin_object (builder);
      for (gint i = 0; i < columns; i++)
        {
          json_builder_set_member_name (builder, names[i]);
          add_json_cell (builder, stmt, i);
        }
      json_builder_end_object (builder);
    }
  json_builder_end_array (builder);

  if (failure == NULL)
    append_json (out, builder);
  else
    g_propagate_error (error, failure);

  g_object_unref (builder);
  g_strfreev (names);
  return failure == NULL;
}

static gboolean
run_to_end (MorvekSqliteDatabase *db, MorvekSqliteStatement *stmt, gboolean json, GString *out, GError **error)
{
  GError *failure = NULL;

  while (morvek_sqlite_statement_step (stmt, &failure) == MORVEK_SQLITE_STEP_RESULT_ROW && failure == NULL)
    ;
  if (failure != NULL)
    {
      g_propagate_error (error, failure);
      return FALSE;
    }

  gchar *sql = morvek_sqlite_statement_get_sql (stmt);
  if (!json && sql != NULL && is_data_change (sql))
    g_string_append_printf (out, "%" G_GINT64_FORMAT " rows changed\n", morvek_sqlite_database_get_changes (db));
  g_free (sql);
  return TRUE;
}

static gboolean
bind_params (MorvekSqliteStatement *stmt, GPtrArray *params, GError **error)
{
  for (guint i = 0; i < params->len; i++)
    {
      const Param *param = g_ptr_array_index (params, i);
      GError *failure = NULL;
      gint index = morvek_sqlite_statement_bind_parameter_index (stmt, param->name, &failure);

      if (failure == NULL && index > 0)
        morvek_sqlite_statement_bind_text (stmt, index, param->value, &failure);
      if (failure != NULL)
        {
          g_propagate_error (error, failure);
          return FALSE;
        }
    }
  return TRUE;
}

static gboolean
execute (MorvekSqliteDatabase *db, MorvekSqliteStatement *stmt, const Options *options, GString *out, GError **error)
{
  gint columns = morvek_sqlite_statement_get_column_count (stmt);

  if (!bind_params (stmt, options->params, error))
    return FALSE;
  if (columns == 0)
    return run_to_end (db, stmt, options->json, out, error);
  if (options->json)
    return collect_json (stmt, columns, out, error);
  return collect_table (stmt, columns, out, error);
}

/* Runs one statement and prints its output, or reports its failure and
 * prints nothing. Blank text (white space, comments, a lone ";") is no
 * statement and is skipped. */
static gboolean
run_statement (MorvekSqliteDatabase *db, const gchar *sql, const Options *options)
{
  if (is_blank (sql))
    return TRUE;

  GError *error = NULL;
  MorvekSqliteStatement *stmt = morvek_sqlite_database_prepare (db, sql, &error);
  if (stmt == NULL)
    return report (error);

  GString *out = g_string_new (NULL);
  gboolean ok = execute (db, stmt, options, out, &error);
  g_object_unref (stmt);

  if (ok)
    {
      fwrite (out->str, 1, out->len, stdout);
      fflush (stdout);
    }
  g_string_free (out, TRUE);
  return ok ? TRUE : report (error);
}

/* The length of the first complete statement at the head of @pending, up
 * to and including the ";" that ends it, or 0 when none is complete yet. */
static gsize
complete_length (GString *pending)
{
  for (gchar *semicolon = strchr (pending->str, ';'); semicolon != NULL; semicolon = strchr (semicolon + 1, ';'))
    {
      gchar after = semicolon[1];

      semicolon[1] = '\0';
      gboolean complete = sqlite3_complete (pending->str);
      semicolon[1] = after;
      if (complete)
        return semicolon + 1 - pending->str;
    }
  return 0;
}

/* Runs and removes the complete statements at the head of @pending; an
 * incomplete one stays for more text to finish it. */
static gboolean
run_complete (MorvekSqliteDatabase *db, GString *pending, const Options *options)
{
  gsize length;

  while ((length = complete_length (pending)) > 0)
    {
      gchar *sql = g_strndup (pending->str, length);
      gboolean ok;

      g_string_erase (pending, 0, length);
      ok = run_statement (db, sql, options);
      g_free (sql);
      if (!ok)
        return FALSE;
    }
  return TRUE;
}

/* Runs every statement of @text; what follows the last ";" runs as a last
 * statement of its own, so "SELECT 1" needs no ";". */
static gboolean
run_text (MorvekSqliteDatabase *db, const gchar *text, const Options *options)
{
  GString *pending = g_string_new (text);
  gboolean ok = run_complete (db, pending, options) && run_statement (db, pending->str, options);

  g_string_free (pending, TRUE);
  return ok;
}

/* Statements from standard input run as soon as they are complete, so a
 * session typed at a terminal answers each statement at its ";". */
static gboolean
run_stdin (MorvekSqliteDatabase *db, const Options *options)
{
  GString *pending = g_string_new (NULL);
  gchar chunk[4096];
  gboolean ok = TRUE;

  while (ok && fgets (chunk, sizeof chunk, stdin) != NULL)
    {
      g_string_append (pending, chunk);
      ok = run_complete (db, pending, options);
    }
  if (ok && ferror (stdin))
    {
      fprintf (stderr, "morvek-sql: cannot read standard input: %s\n", g_strerror (errno));
      ok = FALSE;
    }
  if (ok)
    ok = run_statement (db, pending->str, options);

  g_string_free (pending, TRUE);
  return ok;
}

/* SQLite reads the file only when a statement needs it; reading the schema
 * version first reports a file that is no database before any statement
 * runs, even one such as SELECT 1 that reads nothing. */
static gboolean
check_readable (MorvekSqliteDatabase *db)
{
  GError *error = NULL;

  morvek_sqlite_database_exec (db, "PRAGMA schema_version", &error);
  return error == NULL ? TRUE : report (error);
}

static gboolean
run_all (MorvekSqliteDatabase *db, const Options *options, gchar **args)
{
  if (args[0] == NULL || args[1] == NULL)
    return run_stdin (db, options);

  for (gchar **sql = args + 1; *sql != NULL; sql++)
    if (!run_text (db, *sql, options))
      return FALSE;
  return TRUE;
}

static gboolean
run (const Options *options, gchar **args)
{
  GError *error = NULL;
  const gchar *path = args[0] != NULL ? args[0] : ":memory:";
  MorvekSqliteOpenMode mode =
    options->readonly ? MORVEK_SQLITE_OPEN_MODE_READONLY : MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE;
  MorvekSqliteDatabase *db = morvek_sqlite_database_open (path, mode, options->uri, &error);

  if (db == NULL)
    return report (error);

  gboolean ok = check_readable (db) && run_all (db, options, args);

  /* Closing rolls back a transaction left open, by a failure between BEGIN
   * and COMMIT for one; what was committed stays. */
  morvek_sqlite_database_close (db);
  g_object_unref (db);
  return ok;
}

int
main (int argc, char **argv)
{
  Options options = { FALSE, FALSE, FALSE, NULL };
  GError *error = NULL;
  int status;

  setlocale (LC_ALL, "");
  options.params = g_ptr_array_new_with_free_func (param_free);
  GOptionContext *context = make_option_context (&options);

  if (!g_option_context_parse (context, &argc, &argv, &error))
    {
      fprintf (stderr, "%s: %s\n", g_get_prgname (), error->message);
      g_error_free (error);
      status = STATUS_USAGE;
    }
  else
    status = run (&options, argv + 1) ? STATUS_OK : STATUS_FAILED;

  g_option_context_free (context);
  g_ptr_array_unref (options.params);
  return status;
}
