/* script.c: input split into statements and dot-commands, each run in turn.
 *
 * A line that starts with "." where no statement is pending is a
 * dot-command. Other text is gathered until sqlite3_complete finds a
 * statement complete, so a ";" in a string, a comment or a trigger body
 * does not end one. At the terminal a failure is shown and the session
 * goes on; in any other input the first one ends it, named by the input
 * and line.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "shell.h"

GQuark
shell_error_quark (void)
{
  return g_quark_from_static_string ("morvek-sql-error-quark");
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

static gint
count_lines (const gchar *text, const gchar *end)
{
  gint lines = 0;

  for (const gchar *p = text; p < end; p++)
    lines += *p == '\n';
  return lines;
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

/* The name GLib gives the code of a GIO failure (G_IO_ERROR_NOT_FOUND),
 * or NULL for other domains, whose numbers mean something of their own:
 * SQLite's are those its documentation lists. */
static const gchar *
gio_code_name (const GError *error)
{
  if (error->domain != G_IO_ERROR)
    return NULL;
  /* The class of a static type stays once made, and its names with it. */
  GEnumClass *codes = g_type_class_ref (G_TYPE_IO_ERROR_ENUM);
  const GEnumValue *value = g_enum_get_value (codes, error->code);
  g_type_class_unref (codes);
  return value != NULL ? value->value_name : NULL;
}

/* "input:line: error CODE: message"; at the terminal only the error. */
static void
print_failure (Shell *shell, const gchar *input, gint line, const GError *error)
{
  const gchar *name = gio_code_name (error);

  fflush (shell->out);
  if (input != NULL && line > 0)
    fprintf (stderr, "%s:%d: ", input, line);
  if (error->domain == SHELL_ERROR)
    fprintf (stderr, "%s\n", error->message);
  else if (name != NULL)
    fprintf (stderr, "error %s: %s\n", name, error->message);
  else
    fprintf (stderr, "error %d: %s\n", error->code, error->message);
}

static gboolean
bind_texts (MorvekSqliteStatement *stmt, const gchar *const *texts, GError **error)
{
  GError *failure = NULL;

  for (gint i = 0; texts != NULL && texts[i] != NULL && failure == NULL; i++)
    morvek_sqlite_statement_bind_text (stmt, i + 1, texts[i], &failure);
  if (failure != NULL)
    g_propagate_error (error, failure);
  return failure == NULL;
}

/* Prepares @sql with @texts (NULL-terminated, or NULL) bound from ?1 on:
 * the dot-commands' queries. */
MorvekSqliteStatement *
shell_prepare (Shell *shell, const gchar *sql, const gchar *const *texts, GError **error)
{
  g_autoptr (MorvekSqliteStatement) stmt = morvek_sqlite_database_prepare (shell->db, sql, error);

  if (stmt == NULL || !bind_texts (stmt, texts, error))
    return NULL;
  return g_steal_pointer (&stmt);
}

static gboolean
run_to_end (Shell *shell, MorvekSqliteStatement *stmt, GError **error)
{
  GError *failure = NULL;

  while (morvek_sqlite_statement_step (stmt, &failure) == MORVEK_SQLITE_STEP_RESULT_ROW && failure == NULL)
    ;
  if (failure != NULL)
    {
      g_propagate_error (error, failure);
      return FALSE;
    }

  g_autofree gchar *sql = morvek_sqlite_statement_get_sql (stmt);
  gboolean text_mode = shell->mode == OUTPUT_MODE_TABLE || shell->mode == OUTPUT_MODE_LINE ||
                       shell->mode == OUTPUT_MODE_COLUMN || shell->mode == OUTPUT_MODE_BOX ||
                       shell->mode == OUTPUT_MODE_MARKDOWN;
  if (shell->changes && text_mode && sql != NULL && is_data_change (sql))
    fprintf (shell->out, "%" G_GINT64_FORMAT " rows changed\n", morvek_sqlite_database_get_changes (shell->db));
  return TRUE;
}

/* Rows are written as they are read; a failure midway leaves those before
 * it written. */
static gboolean
stream_rows (Shell *shell, MorvekSqliteStatement *stmt, gint columns, GError **error)
{
  Rows *rows = rows_new (stmt, columns);
  Output *output = output_begin (shell, stmt, columns);
  GError *failure = NULL;

  while (rows_next (rows, &failure))
    output_row (output, rows_cells (rows));
  output_end (output, failure == NULL);
  rows_free (rows);

  if (failure != NULL)
    g_propagate_error (error, failure);
  return failure == NULL;
}

/* Whether @sql is an EXPLAIN QUERY PLAN, whose rows are shown as a tree. */
static gboolean
is_query_plan (const gchar *sql)
{
  const gchar *p = skip_blank (sql);

  if (!starts_with_word (p, "EXPLAIN"))
    return FALSE;
  p = skip_blank (p + strlen ("EXPLAIN"));
  return starts_with_word (p, "QUERY") && starts_with_word (skip_blank (p + strlen ("QUERY")), "PLAN");
}

typedef struct {
  gint64 id;
  gint64 parent;
  gchar *detail;
} PlanStep;

static void
plan_step_clear (gpointer data)
{
  g_free (((PlanStep *) data)->detail);
}

/* The steps under @parent, each after @prefix and a branch, "`--" for the
 * last, then the steps under it, as the sqlite3 shell draws the tree. */
static void
print_plan_steps (Shell *shell, GArray *steps, gint64 parent, GString *prefix)
{
  for (guint i = 0; i < steps->len; i++)
    {
      const PlanStep *step = &g_array_index (steps, PlanStep, i);
      if (step->parent != parent)
        continue;

      gboolean last = TRUE;
      for (guint j = i + 1; j < steps->len && last; j++)
        last = g_array_index (steps, PlanStep, j).parent != parent;
      fprintf (shell->out, "%s%s%s\n", prefix->str, last ? "`--" : "|--", step->detail);

      gsize length = prefix->len;
      g_string_append (prefix, last ? "   " : "|  ");
      print_plan_steps (shell, steps, step->id, prefix);
      g_string_truncate (prefix, length);
    }
}

/* Reads the rows of an EXPLAIN QUERY PLAN (id, parent, notused, detail)
 * and draws them as a tree under "QUERY PLAN". */
static gboolean
print_query_plan (Shell *shell, MorvekSqliteStatement *stmt, GError **error)
{
  g_autoptr (GArray) steps = g_array_new (FALSE, FALSE, sizeof (PlanStep));
  g_autoptr (GString) prefix = g_string_new (NULL);
  GError *failure = NULL;

  g_array_set_clear_func (steps, plan_step_clear);
  while (morvek_sqlite_statement_step (stmt, &failure) == MORVEK_SQLITE_STEP_RESULT_ROW && failure == NULL)
    {
      PlanStep step = { morvek_sqlite_statement_column_int64 (stmt, 0, NULL),
                        morvek_sqlite_statement_column_int64 (stmt, 1, NULL),
                        morvek_sqlite_statement_column_text (stmt, 3, NULL) };
      if (step.detail == NULL)
        step.detail = g_strdup ("");
      g_array_append_val (steps, step);
    }
  if (failure != NULL)
    {
      g_propagate_error (error, failure);
      return FALSE;
    }
  if (steps->len > 0)
    {
      fprintf (shell->out, "QUERY PLAN\n");
      print_plan_steps (shell, steps, 0, prefix);
    }
  return TRUE;
}

/* .eqp on: the plan of @sql before it runs. A statement that has none
 * (BEGIN) or does not compile here shows nothing: running it reports
 * its own failure. */
static void
print_plan_of (Shell *shell, const gchar *sql)
{
  g_autofree gchar *explain = g_strconcat ("EXPLAIN QUERY PLAN ", sql, NULL);
  g_autoptr (MorvekSqliteStatement) stmt = morvek_sqlite_database_prepare (shell->db, explain, NULL);

  if (stmt != NULL)
    print_query_plan (shell, stmt, NULL);
  if (stmt != NULL)
    morvek_sqlite_statement_reset (stmt, NULL);
}

static gboolean
execute (Shell *shell, MorvekSqliteStatement *stmt, const gchar *sql, GError **error)
{
  gint columns = morvek_sqlite_statement_get_column_count (stmt);

  if (!params_bind (shell->params, stmt, error))
    return FALSE;
  if (is_query_plan (sql))
    return print_query_plan (shell, stmt, error);
  if (shell->eqp)
    print_plan_of (shell, sql);
  if (columns == 0)
    return run_to_end (shell, stmt, error);
  return stream_rows (shell, stmt, columns, error);
}

/* Writes out what is buffered. Output lost (a full disk, a closed pipe) is
 * a failure of the statement or command that wrote it, so a script stops
 * there rather than going on as if the rows had been saved. */
static gboolean
flush_output (Shell *shell, GError **error)
{
  if (fflush (shell->out) == 0 && !ferror (shell->out))
    return TRUE;
  gint saved_errno = errno;
  /* At the terminal the session goes on: the next output tries afresh. */
  clearerr (shell->out);
  g_set_error (error, SHELL_ERROR, 0, "cannot write the output: %s", g_strerror (saved_errno));
  return FALSE;
}

/* Runs one statement and writes its output. Blank text (white space,
 * comments, a lone ";") is no statement and is skipped. */
gboolean
shell_run_statement (Shell *shell, const gchar *sql, GError **error)
{
  if (is_blank (sql))
    return TRUE;

  gint64 start = g_get_monotonic_time ();
  g_autoptr (MorvekSqliteStatement) stmt = morvek_sqlite_database_prepare (shell->db, sql, error);
  if (stmt == NULL)
    return FALSE;

  terminal_set_running (TRUE);
  gboolean ok = execute (shell, stmt, sql, error);
  terminal_set_running (FALSE);
  /* Resetting ends the statement's read transaction at once, not when
   * the object goes. */
  morvek_sqlite_statement_reset (stmt, NULL);
  if (ok)
    ok = flush_output (shell, error);
  else
    fflush (shell->out);

  if (shell->timer)
    fprintf (stderr, "time: %.3f s\n", (g_get_monotonic_time () - start) / 1e6);
  shell_end_once (shell);
  return ok;
}

/* Writes @sql, a statement as sqlite_schema keeps it, with the ";" that
 * ends it. The kept text may end in a comment, which would swallow a ";"
 * written right after it: after a line comment it goes on a new line, an
 * unclosed block comment is closed first. */
void
shell_print_statement (Shell *shell, const gchar *sql)
{
  static const gchar *const ends[] = { ";", "\n;", " */;" };
  g_autoptr (GString) text = g_string_new (NULL);

  for (gsize i = 0; i < G_N_ELEMENTS (ends); i++)
    {
      g_string_printf (text, "%s%s", sql, ends[i]);
      if (sqlite3_complete (text->str))
        {
          fprintf (shell->out, "%s\n", text->str);
          return;
        }
    }
  /* No text SQLite keeps gets here; the plain ";" as ever. */
  fprintf (shell->out, "%s;\n", sql);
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

typedef struct {
  Shell *shell;
  Input *input;
  GString *pending;
  /* The input line on which the pending text starts. */
  gint line;
} Reader;

/* A failure without an error was reported where it happened (in a file
 * given to .read). At the terminal the input and line go unsaid. */
static void
report (Reader *reader, gint line, GError *error)
{
  if (!reader->input->keep_going)
    reader->shell->failed = TRUE;
  if (error == NULL)
    return;
  /* After the ^C the terminal echoed, on a line of its own. */
  if (reader->input->keep_going && g_error_matches (error, MORVEK_SQLITE_SQLITE_ERROR, SQLITE_INTERRUPT))
    fputc ('\n', stderr);
  print_failure (reader->shell, reader->input->keep_going ? NULL : reader->input->name, line, error);
  g_error_free (error);
}

/* Runs @sql, which starts on the reader's line; a failure is reported
 * with the line of its first word. */
static gboolean
run_located (Reader *reader, const gchar *sql)
{
  GError *error = NULL;

  if (shell_run_statement (reader->shell, sql, &error))
    return TRUE;
  gint line = reader->line + count_lines (sql, skip_blank (sql));
  report (reader, line, error);
  return FALSE;
}

/* Runs and removes the complete statements at the head of the pending
 * text; an incomplete one stays for more lines to finish it. */
static gboolean
run_complete (Reader *reader)
{
  gsize length;

  while ((length = complete_length (reader->pending)) > 0)
    {
      g_autofree gchar *sql = g_strndup (reader->pending->str, length);

      g_string_erase (reader->pending, 0, length);
      gboolean ok = run_located (reader, sql);
      reader->line += count_lines (sql, sql + length);
      if (!ok)
        return FALSE;
    }
  return TRUE;
}

/* A .once is for the next statement or command, not the one that gave it. */
static gboolean
run_command_line (Reader *reader, const gchar *line, gint number)
{
  Shell *shell = reader->shell;
  GError *error = NULL;
  guint serial = shell->output_serial;

  gboolean ok = shell_run_command (shell, line, &error) && flush_output (shell, &error);
  if (shell->output_serial == serial)
    shell_end_once (shell);
  if (!ok)
    report (reader, number, error);
  return ok;
}

/* Runs what one line completes. At the terminal a failure drops the rest
 * of the pending text and the session goes on. */
static gboolean
take_line (Reader *reader, const gchar *line, gint number)
{
  gboolean ok;

  if (is_blank (reader->pending->str) && *skip_blank (line) == '.')
    {
      g_string_truncate (reader->pending, 0);
      reader->line = number + 1;
      ok = run_command_line (reader, skip_blank (line), number);
    }
  else
    {
      if (reader->pending->len == 0)
        reader->line = number;
      g_string_append (reader->pending, line);
      ok = run_complete (reader);
    }
  gboolean go_on = reader->input->keep_going || !reader->shell->bail;
  if (!ok && go_on)
    g_string_truncate (reader->pending, 0);
  return ok || go_on;
}

/* Runs every statement and dot-command of @input; what follows the last
 * ";" runs as a last statement of its own, so "SELECT 1" needs no ";".
 * Not at the terminal: there a statement runs once its ";" is typed, and
 * one still waiting for it when Ctrl-D leaves is dropped. */
gboolean
shell_run_input (Shell *shell, Input *input)
{
  Reader reader = { shell, input, g_string_new (NULL), 1 };
  gboolean ok = TRUE;
  gint number = 0;
  gchar *line = NULL;
  InputStatus status;

  while (ok && !shell->quit &&
         (status = input->next_line (input, !is_blank (reader.pending->str), &line)) != INPUT_END)
    {
      if (status == INPUT_CANCELLED)
        {
          g_string_truncate (reader.pending, 0);
          continue;
        }
      ok = take_line (&reader, line, ++number);
      g_clear_pointer (&line, g_free);
    }
  if (ok && !shell->quit && !input->keep_going)
    ok = run_located (&reader, reader.pending->str) || !shell->bail;

  g_string_free (reader.pending, TRUE);
  return ok;
}

typedef struct {
  const gchar *next;
} TextSource;

static InputStatus
text_next_line (Input *self, gboolean continued, gchar **line)
{
  TextSource *source = self->data;
  const gchar *end;

  (void) continued;
  if (source->next == NULL)
    return INPUT_END;
  end = strchr (source->next, '\n');
  if (end == NULL)
    {
      *line = g_strdup (source->next);
      source->next = NULL;
    }
  else
    {
      *line = g_strndup (source->next, end + 1 - source->next);
      source->next = end[1] != '\0' ? end + 1 : NULL;
    }
  return INPUT_LINE;
}

gboolean
shell_run_text (Shell *shell, const gchar *name, const gchar *text)
{
  TextSource source = { *text != '\0' ? text : NULL };
  Input input = { name, FALSE, text_next_line, &source };

  return shell_run_input (shell, &input);
}

typedef struct {
  FILE *file;
  gboolean failed;
} FileSource;

static InputStatus
file_next_line (Input *self, gboolean continued, gchar **line)
{
  FileSource *source = self->data;
  gchar *buffer = NULL;
  size_t size = 0;

  (void) continued;
  if (getline (&buffer, &size, source->file) < 0)
    {
      source->failed = ferror (source->file);
      free (buffer);
      return INPUT_END;
    }
  /* getline's buffer comes from malloc; the caller frees with g_free. */
  *line = g_strdup (buffer);
  free (buffer);
  return INPUT_LINE;
}

static gboolean
run_stream (Shell *shell, const gchar *name, FILE *file)
{
  FileSource source = { file, FALSE };
  Input input = { name, FALSE, file_next_line, &source };
  gboolean ok = shell_run_input (shell, &input);

  if (ok && source.failed)
    {
      fprintf (stderr, "%s: cannot read: %s\n", name, g_strerror (errno));
      return FALSE;
    }
  return ok;
}

/* Standard input, or a file given to .read; "-" is standard input. */
gboolean
shell_run_file (Shell *shell, const gchar *path)
{
  if (path == NULL || strcmp (path, "-") == 0)
    return run_stream (shell, "stdin", stdin);

  FILE *file = fopen (path, "r");
  if (file == NULL)
    {
      fprintf (stderr, "%s: cannot open: %s\n", path, g_strerror (errno));
      return FALSE;
    }
  gboolean ok = run_stream (shell, path, file);
  fclose (file);
  return ok;
}
