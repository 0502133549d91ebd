/* commands.c: the dot-commands.
 *
 * A dot-command is one line: its name and arguments, split as a shell
 * splits words, so a file name with spaces can be quoted.
 */

#include <string.h>

#include <glib/gstdio.h>

#include "shell.h"

enum {
  READ_DEPTH_MAX = 16,
};

typedef gboolean (*CommandFunc) (Shell *shell, gint argc, gchar **argv, GError **error);

typedef struct {
  const gchar *name;
  gint min_args;
  gint max_args;
  const gchar *usage;
  const gchar *help;
  CommandFunc run;
} Command;

static gboolean
parse_switch (const gchar *command, const gchar *value, gboolean *flag, GError **error)
{
  if (g_strcmp0 (value, "on") == 0 || g_strcmp0 (value, "off") == 0)
    {
      *flag = value[1] == 'n';
      return TRUE;
    }
  g_set_error (error, SHELL_ERROR, 0, "%s: expected on or off, not \"%s\"", command, value);
  return FALSE;
}

/* Prints the first column of every row of @stmt, one per line, or as
 * @statements, each ended by its ";". */
static gboolean
print_lines (Shell *shell, MorvekSqliteStatement *stmt, gboolean statements, GError **error)
{
  GError *failure = NULL;

  while (morvek_sqlite_statement_step (stmt, &failure) == MORVEK_SQLITE_STEP_RESULT_ROW && failure == NULL)
    {
      g_autofree gchar *text = morvek_sqlite_statement_column_text (stmt, 0, NULL);
      if (statements)
        shell_print_statement (shell, text != NULL ? text : "");
      else
        fprintf (shell->out, "%s\n", text != NULL ? text : "");
    }
  fflush (shell->out);
  if (failure != NULL)
    g_propagate_error (error, failure);
  return failure == NULL;
}

static gboolean
query_lines (Shell *shell, const gchar *sql, const gchar *argument, gboolean statements, GError **error)
{
  const gchar *texts[] = { argument, NULL };
  g_autoptr (MorvekSqliteStatement) stmt = shell_prepare (shell, sql, texts, error);

  return stmt != NULL && print_lines (shell, stmt, statements, error);
}

static gboolean
command_tables (Shell *shell, gint argc, gchar **argv, GError **error)
{
  return query_lines (shell,
                      "SELECT name FROM sqlite_schema WHERE type IN ('table', 'view') "
                      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name LIKE ?1 ORDER BY name",
                      argc > 1 ? argv[1] : "%", FALSE, error);
}

/* In the order of creation, so each table comes before its indexes and
 * triggers, and each view after what it reads. */
static gboolean
command_schema (Shell *shell, gint argc, gchar **argv, GError **error)
{
  return query_lines (shell,
                      "SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL "
                      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                      "AND (?1 IS NULL OR tbl_name = ?1 COLLATE NOCASE) ORDER BY rowid",
                      argc > 1 ? argv[1] : NULL, TRUE, error);
}

static gboolean
command_mode (Shell *shell, gint argc, gchar **argv, GError **error)
{
  (void) argc;
  if (output_mode_from_name (argv[1], &shell->mode))
    return TRUE;
  g_set_error (error, SHELL_ERROR, 0, ".mode: unknown mode \"%s\"; one of table, csv, tsv, json, line", argv[1]);
  return FALSE;
}

/* .headers, .timer and .changes: each sets its flag on or off. */
static gboolean
command_switch (Shell *shell, gint argc, gchar **argv, GError **error)
{
  gboolean *flag = strcmp (argv[0], ".headers") == 0 ? &shell->headers
                   : strcmp (argv[0], ".timer") == 0 ? &shell->timer
                                                     : &shell->changes;

  (void) argc;
  return parse_switch (argv[0], argv[1], flag, error);
}

static gboolean
command_nullvalue (Shell *shell, gint argc, gchar **argv, GError **error)
{
  (void) argc;
  (void) error;
  g_free (shell->nullvalue);
  shell->nullvalue = g_strdup (argv[1]);
  return TRUE;
}

static gboolean
command_import (Shell *shell, gint argc, gchar **argv, GError **error)
{
  gboolean tsv = FALSE;
  gint first = 1;

  if (g_strcmp0 (argv[1], "--csv") == 0 || g_strcmp0 (argv[1], "--tsv") == 0)
    {
      tsv = argv[1][2] == 't';
      first = 2;
    }
  if (argc - first != 2)
    {
      g_set_error (error, SHELL_ERROR, 0, "usage: .import [--csv|--tsv] FILE TABLE");
      return FALSE;
    }
  return shell_import (shell, tsv, argv[first], argv[first + 1], error);
}

static gboolean
command_dump (Shell *shell, gint argc, gchar **argv, GError **error)
{
  return shell_dump (shell, argc > 1 ? argv[1] : NULL, error);
}

/* Whether @path is a file that a database of the connection, the main one
 * or one attached, is read from: a copy renamed over it would pull the
 * file from under the connection, whose every write then fails. */
static gboolean
is_open_database (Shell *shell, const gchar *path, gboolean *open, GError **error)
{
  g_autoptr (MorvekSqliteStatement) stmt =
    shell_prepare (shell, "SELECT file FROM pragma_database_list WHERE file <> ''", NULL, error);
  GError *failure = NULL;
  GStatBuf target, file;

  *open = FALSE;
  if (stmt == NULL)
    return FALSE;
  if (g_stat (path, &target) != 0)
    return TRUE;
  while (!*open && morvek_sqlite_statement_step (stmt, &failure) == MORVEK_SQLITE_STEP_RESULT_ROW &&
         failure == NULL)
    {
      g_autofree gchar *name = morvek_sqlite_statement_column_text (stmt, 0, NULL);
      *open = name != NULL && g_stat (name, &file) == 0 && file.st_dev == target.st_dev &&
              file.st_ino == target.st_ino;
    }
  if (failure != NULL)
    g_propagate_error (error, failure);
  return failure == NULL;
}

static gboolean
command_backup (Shell *shell, gint argc, gchar **argv, GError **error)
{
  gboolean open = FALSE;

  (void) argc;
  if (!is_open_database (shell, argv[1], &open, error))
    return FALSE;
  if (open)
    {
      g_set_error (error, SHELL_ERROR, 0, ".backup: %s is a database this session has open; copy it to another file",
                   argv[1]);
      return FALSE;
    }
  return database_backup (shell->db, argv[1], error);
}

static gboolean
command_read (Shell *shell, gint argc, gchar **argv, GError **error)
{
  static gint depth;

  (void) argc;
  if (depth >= READ_DEPTH_MAX)
    {
      g_set_error (error, SHELL_ERROR, 0, ".read: files nested more than %d deep", READ_DEPTH_MAX);
      return FALSE;
    }
  depth++;
  gboolean ok = shell_run_file (shell, argv[1]);
  depth--;
  return ok;
}

static gboolean
command_quit (Shell *shell, gint argc, gchar **argv, GError **error)
{
  (void) argc;
  (void) argv;
  (void) error;
  shell->quit = TRUE;
  return TRUE;
}

static gboolean command_help (Shell *shell, gint argc, gchar **argv, GError **error);

static const Command commands[] = {
  { ".tables", 0, 1, ".tables [PATTERN]", "List tables and views, or those whose name is LIKE PATTERN", command_tables },
  { ".schema", 0, 1, ".schema [TABLE]", "Show the SQL that created everything, or TABLE and its indexes",
    command_schema },
  { ".mode", 1, 1, ".mode table|csv|tsv|json|line", "Choose how rows are printed", command_mode },
  { ".headers", 1, 1, ".headers on|off", "Print column names in table, csv and tsv modes", command_switch },
  { ".nullvalue", 1, 1, ".nullvalue TEXT", "Show NULL as TEXT in table, line, csv and tsv modes",
    command_nullvalue },
  { ".import", 2, 3, ".import [--csv|--tsv] FILE TABLE",
    "Insert the rows of FILE into TABLE (created from the header when missing), in one transaction",
    command_import },
  { ".dump", 0, 1, ".dump [TABLE]", "Print SQL that recreates the database, or TABLE", command_dump },
  { ".backup", 1, 1, ".backup FILE", "Copy the database to FILE, replacing it", command_backup },
  { ".read", 1, 1, ".read FILE", "Run the statements and commands of FILE", command_read },
  { ".timer", 1, 1, ".timer on|off", "Show the time each statement takes", command_switch },
  { ".changes", 1, 1, ".changes on|off", "Print how many rows each change touched", command_switch },
  { ".help", 0, 0, ".help", "Show this list", command_help },
  { ".quit", 0, 0, ".quit", "Leave (so does Ctrl-D at the terminal)", command_quit },
};

static gboolean
command_help (Shell *shell, gint argc, gchar **argv, GError **error)
{
  (void) argc;
  (void) argv;
  (void) error;
  for (gsize i = 0; i < G_N_ELEMENTS (commands); i++)
    fprintf (shell->out, "%-34s %s\n", commands[i].usage, commands[i].help);
  fflush (shell->out);
  return TRUE;
}

static const Command *
find_command (const gchar *name)
{
  for (gsize i = 0; i < G_N_ELEMENTS (commands); i++)
    if (strcmp (commands[i].name, name) == 0)
      return &commands[i];
  return NULL;
}

/* Runs the dot-command on @line. */
gboolean
shell_run_command (Shell *shell, const gchar *line, GError **error)
{
  g_auto (GStrv) argv = NULL;
  gint argc = 0;
  GError *failure = NULL;
  gsize length = strlen (line);

  /* The line's end is no part of its last word: g_shell_parse_argv takes
   * a "\n" for a blank, but the "\r" before it (a script with CRLF line
   * ends) for text. */
  if (length > 0 && line[length - 1] == '\n')
    length--;
  if (length > 0 && line[length - 1] == '\r')
    length--;
  g_autofree gchar *words = g_strndup (line, length);

  if (!g_shell_parse_argv (words, &argc, &argv, &failure))
    {
      g_set_error (error, SHELL_ERROR, 0, "cannot read the command: %s", failure->message);
      g_error_free (failure);
      return FALSE;
    }

  const Command *command = find_command (argv[0]);
  if (command == NULL)
    {
      g_set_error (error, SHELL_ERROR, 0, "unknown command \"%s\"; .help lists the commands", argv[0]);
      return FALSE;
    }
  if (argc - 1 < command->min_args || argc - 1 > command->max_args)
    {
      g_set_error (error, SHELL_ERROR, 0, "usage: %s", command->usage);
      return FALSE;
    }
  return command->run (shell, argc, argv, error);
}
