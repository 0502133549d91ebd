/* commands.c: the dot-commands.
 *
 * A dot-command is one line: its name and arguments, split as a shell
 * splits words, so a file name with spaces can be quoted.
 */

#include <errno.h>
#include <string.h>

#include <glib/gstdio.h>

#include "shell.h"

/* Turns one typed line into a call: shell_run_command splits it, looks its first word up in the
   commands table, checks the argument count against that entry and runs the entry's handler.
   Handlers work on the Shell they are given: some change its settings, others print to shell->out,
   which shell_set_output redirects. The listing commands share query_lines, which prepares one
   SELECT and hands it to print_lines. Handlers index argv by the counts in their table entry, so
   the table and the handlers have to change together. */
enum {
  /* Bounds .read inside .read, so a file that reads itself ends in an error instead of recursing
     until the stack runs out. */
  READ_DEPTH_MAX = 16,
  /* The column where help texts start. A usage shorter than this shares its line with the help. */
  HELP_INDENT = 34,
  /* The longest help line, counted in bytes, which equals characters while the table's texts are
     ASCII. */
  HELP_WIDTH = 100,
};

/* @argv[0] is the command's own name, so @argc is one more than the number of arguments. The
   counts are checked before the call, which is why a handler with a min_args of 1 reads argv[1]
   untested. */
typedef gboolean (*CommandFunc) (Shell *shell, gint argc, gchar **argv, GError **error);

typedef struct {
  const gchar *name;
  /* Both limits leave out the command's name: shell_run_command compares them with argc - 1. */
  gint min_args;
  gint max_args;
  /* Serves twice: as the left column of .help and as the error text when the argument count is
     wrong. */
  const gchar *usage;
  /* Wrapped by .help at its spaces, so it holds no line breaks of its own. */
  const gchar *help;
  CommandFunc run;
} Command;

/* Accepts exactly "on" or "off", in lower case. Anything else fails and leaves @flag as it was. */
static gboolean
parse_switch (const gchar *command, const gchar *value, gboolean *flag, GError **error)
{
  /* The two words first differ in their second letter, so once either has matched, an 'n' there
     means on. */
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
  /* Kept apart from @error, which the caller may pass as NULL: the loop and the return value both
     need to know whether a step failed. */
  GError *failure = NULL;

  while (morvek_sqlite_statement_step (stmt, &failure) == MORVEK_SQLITE_STEP_RESULT_ROW && failure == NULL)
    {
      /* A NULL column gives no text and prints as an empty line. */
      g_autofree gchar *text = morvek_sqlite_statement_column_text (stmt, 0, NULL);
      if (statements)
        shell_print_statement (shell, text != NULL ? text : "");
      else
        fprintf (shell->out, "%s\n", text != NULL ? text : "");
    }
  /* Also reached after a failure, so the rows read before it are still shown. */
  fflush (shell->out);
  /* This gives failure away, so from here on its pointer is compared with NULL but no longer
     followed. */
  if (failure != NULL)
    g_propagate_error (error, failure);
  return failure == NULL;
}

static gboolean
query_lines (Shell *shell, const gchar *sql, const gchar *argument, gboolean statements, GError **error)
{
  /* The one value goes to ?1. A NULL @argument leaves the list with nothing before its end, the
     case the SQL of .schema tests with ?1 IS NULL. */
  const gchar *texts[] = { argument, NULL };
  g_autoptr (MorvekSqliteStatement) stmt = shell_prepare (shell, sql, texts, error);

  return stmt != NULL && print_lines (shell, stmt, statements, error);
}

static gboolean
command_tables (Shell *shell, gint argc, gchar **argv, GError **error)
{
  /* In LIKE a bare _ matches any character, so the escape makes the filter drop names that begin
     with "sqlite_" but keep one such as "sqlite3x". The user's pattern has no escape, so its _ and
     % are wildcards. Without one, "%" matches each name and the same SQL serves both uses. */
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
  /* Indexes that SQLite makes itself for UNIQUE or PRIMARY KEY have no SQL and are left out by the
     first test. Matching tbl_name rather than name brings a table's indexes and triggers along
     with it. TABLE is compared whole, not as a pattern, so "a_b" does not also find "axb". */
  return query_lines (shell,
                      "SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL "
                      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                      "AND (?1 IS NULL OR tbl_name = ?1 COLLATE NOCASE) ORDER BY rowid",
                      argc > 1 ? argv[1] : NULL, TRUE, error);
}

static gboolean
command_indexes (Shell *shell, gint argc, gchar **argv, GError **error)
{
  /* The pattern applies to the table's name, not the index's. There is no filter on "sqlite_"
     here, so SQLite's automatic indexes are listed too. */
  return query_lines (shell,
                      "SELECT name FROM sqlite_schema WHERE type = 'index' AND tbl_name LIKE ?1 ORDER BY name",
                      argc > 1 ? argv[1] : "%", FALSE, error);
}

/* Every collation of the connection, SQLite's own and those added to it. */
static gboolean
command_collations (Shell *shell, gint argc, gchar **argv, GError **error)
{
  (void) argc;
  (void) argv;
  return query_lines (shell, "SELECT name FROM pragma_collation_list ORDER BY name", NULL, FALSE, error);
}

/* Adds the native set to this database, and has .open add it to each it
 * opens from now on. */
static gboolean
command_native (Shell *shell, gint argc, gchar **argv, GError **error)
{
  (void) argc;
  (void) argv;
  if (!morvek_sqlite_database_add_native_functions (shell->db, error))
    return FALSE;
  /* Set only after the functions were added, so a failed .native does not make each later .open
     try them as well. */
  shell->native = TRUE;
  return TRUE;
}

/* .mode insert takes the table to insert into. */
static gboolean
command_mode (Shell *shell, gint argc, gchar **argv, GError **error)
{
  OutputMode mode;

  /* Both checks come before the first change to the shell, so a refused .mode keeps the old mode
     and its table. */
  if (!output_mode_from_name (argv[1], &mode))
    {
      g_set_error (error, SHELL_ERROR, 0,
                   ".mode: unknown mode \"%s\"; one of table, column, box, markdown, csv, tsv, json, line, "
                   "quote, insert",
                   argv[1]);
      return FALSE;
    }
  if (argc > 2 && mode != OUTPUT_MODE_INSERT)
    {
      g_set_error (error, SHELL_ERROR, 0, ".mode: only insert takes a table");
      return FALSE;
    }
  shell->mode = mode;
  /* The table belongs to the mode just left, so it goes even when the new mode is not insert. A
     plain ".mode insert" leaves it NULL, which .show prints as "table". */
  g_free (shell->insert_table);
  shell->insert_table = argc > 2 ? g_strdup (argv[2]) : NULL;
  return TRUE;
}

/* .width N…: a width per column, negative for right-aligned, 0 for a
 * width from the rows; none clears them. */
static gboolean
command_width (Shell *shell, gint argc, gchar **argv, GError **error)
{
  /* Collected apart from the shell's own array, so one bad number among several leaves the old
     widths whole. */
  g_autoptr (GArray) widths = g_array_new (FALSE, FALSE, sizeof (gint));

  for (gint i = 1; i < argc; i++)
    {
      gint64 width;
      /* Rejects trailing text such as "10x" as well as values out of range. The limits also make
         the cast to gint below lossless. */
      if (!g_ascii_string_to_signed (argv[i], 10, -10000, 10000, &width, NULL))
        {
          g_set_error (error, SHELL_ERROR, 0, ".width: \"%s\" is no width; a number of columns, -10000 to 10000",
                       argv[i]);
          return FALSE;
        }
      gint value = (gint) width;
      g_array_append_val (widths, value);
    }
  /* No widths is stored as NULL, not as an empty array. Stealing the pointer keeps the automatic
     cleanup of widths from releasing the array the shell now holds. */
  g_clear_pointer (&shell->widths, g_array_unref);
  if (widths->len > 0)
    shell->widths = g_steal_pointer (&widths);
  return TRUE;
}

/* .headers, .timer, .changes, .bail and .eqp: each sets its flag on or
 * off. */
static gboolean
command_switch (Shell *shell, gint argc, gchar **argv, GError **error)
{
  /* The name the command was called by picks the flag. Whatever is not listed falls through to
     changes, so a new switch in the table needs a branch here too. */
  gboolean *flag = strcmp (argv[0], ".headers") == 0 ? &shell->headers
                   : strcmp (argv[0], ".timer") == 0 ? &shell->timer
                   : strcmp (argv[0], ".bail") == 0  ? &shell->bail
                   : strcmp (argv[0], ".eqp") == 0   ? &shell->eqp
                                                     : &shell->changes;

  (void) argc;
  return parse_switch (argv[0], argv[1], flag, error);
}

/* Writes what follows to @path (created or emptied), or with NULL to
 * standard output again; @once, for the next statement or command alone. */
gboolean
shell_set_output (Shell *shell, const gchar *path, gboolean once, GError **error)
{
  FILE *file = stdout;

  /* Opened before the old output is touched, so a path that cannot be opened leaves output going
     where it went. */
  if (path != NULL && (file = fopen (path, "w")) == NULL)
    {
      g_set_error (error, SHELL_ERROR, 0, "%s: cannot open: %s", path, g_strerror (errno));
      return FALSE;
    }
  fflush (shell->out);
  /* The shell closes the files it opened itself, but standard output stays open to be returned to. */
  if (shell->out != stdout)
    fclose (shell->out);
  shell->out = file;
  g_free (shell->output_name);
  /* g_strdup of NULL is NULL, which stands for standard output and is what .show tests. */
  shell->output_name = g_strdup (path);
  shell->once = once;
  /* Goes up with each successful change, even to the same path, so a number kept from earlier
     tells whether the output was set again since. */
  shell->output_serial++;
  return TRUE;
}

/* After the statement or command that .once was for. */
void
shell_end_once (Shell *shell)
{
  /* With no path there is nothing to open, so this cannot fail and needs no error. It also clears
     once, which makes a second call do nothing. */
  if (shell->once)
    shell_set_output (shell, NULL, FALSE, NULL);
}

static gboolean
command_output (Shell *shell, gint argc, gchar **argv, GError **error)
{
  /* Serves .output and .once, told apart by argv[0]. The table demands a FILE for .once, so only
     .output gets here without one and goes back to standard output. */
  return shell_set_output (shell, argc > 1 ? argv[1] : NULL, strcmp (argv[0], ".once") == 0, error);
}

/* .open [--readonly] [FILE]: the new database replaces the old once it is
 * open; one that fails to open leaves the old in place. Without FILE, a
 * new in-memory database. */
static gboolean
command_open (Shell *shell, gint argc, gchar **argv, GError **error)
{
  gboolean readonly = FALSE;
  gint first = 1;

  if (argc > 1 && strcmp (argv[1], "--readonly") == 0)
    {
      readonly = TRUE;
      first = 2;
    }
  /* first is the index of FILE, if there is one. ".open --readonly a.db" has argc 3 and first 2,
     leaving 1 word, which is accepted; ".open a b" has first 1, leaving 2, which is refused. A
     word starting with "--" is taken for a mistyped option, so a file of such a name has to be
     written as "./--name". */
  if (argc - first > 1 || (argc > first && argv[first][0] == '-' && argv[first][1] == '-'))
    {
      g_set_error (error, SHELL_ERROR, 0, "usage: .open [--readonly] [FILE]");
      return FALSE;
    }

  const gchar *path = argc > first ? argv[first] : ":memory:";
  GError *failure = NULL;
  /* The new connection takes over the session's URI setting, busy timeout and native functions, so
     these outlast an .open. */
  MorvekSqliteDatabase *db = database_open (path, readonly, shell->uri, shell->busy_timeout, shell->native, &failure);
  if (db == NULL)
    {
      g_prefix_error (&failure, "%s: ", path);
      g_propagate_error (error, failure);
      return FALSE;
    }
  /* A Ctrl-C interrupts the new connection from here on, and no longer
   * reaches the old one once it is closed. */
  terminal_replace_database (db);
  morvek_sqlite_database_close (shell->db);
  g_object_unref (shell->db);
  shell->db = db;
  shell->readonly = readonly;
  g_free (shell->filename);
  /* Copied because path may point into argv, which is freed when the command ends. */
  shell->filename = g_strdup (path);
  return TRUE;
}

static void
append_c_string (GString *out, const gchar *text)
{
  /* g_strescape writes bytes outside ASCII in octal as well, so "é" in UTF-8 shows as "\303\251". */
  g_autofree gchar *escaped = g_strescape (text, NULL);

  g_string_append_printf (out, "\"%s\"", escaped);
}

/* The settings, one a line, as the sqlite3 shell shows its own. */
static gboolean
command_show (Shell *shell, gint argc, gchar **argv, GError **error)
{
  /* Indexed by the flags themselves, so each must be exactly 0 or 1. parse_switch stores the
     result of a comparison, which is. */
  static const gchar *const switches[] = { "off", "on" };
  g_autoptr (GString) mode = g_string_new (output_mode_name (shell->mode));
  g_autoptr (GString) nullvalue = g_string_new (NULL);
  g_autoptr (GString) output = g_string_new (NULL);
  g_autoptr (GString) widths = g_string_new (NULL);

  (void) argc;
  (void) argv;
  (void) error;
  if (shell->mode == OUTPUT_MODE_INSERT)
    {
      g_string_append_c (mode, ' ');
      output_append_name (mode, shell->insert_table != NULL ? shell->insert_table : "table");
    }
  append_c_string (nullvalue, output_null_text (shell));
  if (shell->output_name != NULL)
    append_c_string (output, shell->output_name);
  else
    g_string_append (output, "stdout");
  /* A NULL array gives an empty line. Widths of -5, 0 and 10 print as "-5 0 10". */
  for (guint i = 0; shell->widths != NULL && i < shell->widths->len; i++)
    g_string_append_printf (widths, i > 0 ? " %d" : "%d", g_array_index (shell->widths, gint, i));

  /* Holds pointers into the strings above, so it is built after the last append: a GString may
     move its text as it grows. */
  const gchar *const settings[][2] = {
    { "bail", switches[shell->bail] },
    { "changes", switches[shell->changes] },
    { "eqp", switches[shell->eqp] },
    { "headers", switches[shell->headers] },
    { "mode", mode->str },
    { "nullvalue", nullvalue->str },
    { "output", output->str },
    { "timer", switches[shell->timer] },
    { "width", widths->str },
    { "filename", shell->filename },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (settings); i++)
    fprintf (shell->out, "%12s: %s\n", settings[i][0], settings[i][1]);
  return TRUE;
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

  /* The third character, 'c' or 't', tells the two options apart. With neither, the file is read
     as CSV. */
  if (g_strcmp0 (argv[1], "--csv") == 0 || g_strcmp0 (argv[1], "--tsv") == 0)
    {
      tsv = argv[1][2] == 't';
      first = 2;
    }
  /* The table allows 2 or 3 arguments, but the option takes one of them. ".import --csv FILE"
     leaves 1 word and ".import a b c" leaves 3, so both end here. */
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
  /* The return value says whether the question could be answered, and @open holds the answer.
     Databases without a file, in memory or temporary, have an empty name and are skipped. */
  g_autoptr (MorvekSqliteStatement) stmt =
    shell_prepare (shell, "SELECT file FROM pragma_database_list WHERE file <> ''", NULL, error);
  GError *failure = NULL;
  GStatBuf target, file;

  *open = FALSE;
  if (stmt == NULL)
    return FALSE;
  /* A target that cannot be looked up, as when it does not exist yet, counts as not open. */
  if (g_stat (path, &target) != 0)
    return TRUE;
  /* Files are compared by device and inode, not by name, so a relative path, a symbolic link or a
     second hard link to an open database is recognised too. The first match ends the search. */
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
  /* Static because the nesting runs through shell_run_file and back into this function, with no
     argument to carry a count. It starts at 0, so 16 files can be open inside one another and the
     17th is refused. */
  static gint depth;

  (void) argc;
  if (depth >= READ_DEPTH_MAX)
    {
      g_set_error (error, SHELL_ERROR, 0, ".read: files nested more than %d deep", READ_DEPTH_MAX);
      return FALSE;
    }
  depth++;
  /* The result is held until depth is lowered again, so a file that fails does not use up a level
     for good. shell_run_file takes no error, so FALSE from here can come with @error unset. */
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
  /* Only raises a flag and returns as usual, so shell_run_command still releases the line and its
     words. */
  shell->quit = TRUE;
  return TRUE;
}

/* Declared ahead because the table names command_help while command_help walks the table. */
static gboolean command_help (Shell *shell, gint argc, gchar **argv, GError **error);

/* .help prints the entries in this order. Lowering a min_args needs a look at the handler first:
   .mode, .read and .backup, among others, use argv[1] without testing for NULL. */
static const Command commands[] = {
  { ".tables", 0, 1, ".tables [PATTERN]", "List tables and views, or those whose name is LIKE PATTERN", command_tables },
  { ".schema", 0, 1, ".schema [TABLE]", "Show the SQL that created everything, or TABLE and its indexes",
    command_schema },
  { ".indexes", 0, 1, ".indexes [TABLE]", "List indexes, or those of the tables whose name is LIKE TABLE",
    command_indexes },
  { ".collations", 0, 0, ".collations", "List the collations of the database's connection", command_collations },
  { ".native", 0, 0, ".native",
    "Add the native collations LOCALE, CASEFOLD and NATURAL_ORDER and the REGEXP function to this database "
    "and each one opened after it",
    command_native },
  { ".mode", 1, 2, ".mode MODE [TABLE]",
    "Choose how rows are printed: table (the default), column, box, markdown, csv, tsv, json, line, quote, "
    "or insert into TABLE",
    command_mode },
  { ".headers", 1, 1, ".headers on|off", "Print column names (on); box and markdown leave the header out too",
    command_switch },
  { ".width", 0, G_MAXINT, ".width [N ...]",
    "Widths of the aligned modes' columns, in terminal cells: negative aligns right, 0 sizes from the rows",
    command_width },
  { ".nullvalue", 1, 1, ".nullvalue TEXT", "Show NULL as TEXT in the text modes (table: NULL, csv: nothing)",
    command_nullvalue },
  { ".parameter", 1, 3, ".parameter list|clear|set NAME VALUE|unset NAME",
    "Named parameters bound to every statement that has them; VALUE is an SQL literal, or else text",
    params_command },
  { ".output", 0, 1, ".output [FILE]", "Write output to FILE, or to standard output again", command_output },
  { ".once", 1, 1, ".once FILE", "Write the output of the next statement or command alone to FILE",
    command_output },
  { ".open", 0, 2, ".open [--readonly] [FILE]", "Close the database and open FILE, or a new in-memory one",
    command_open },
  { ".show", 0, 0, ".show", "Show the settings", command_show },
  { ".eqp", 1, 1, ".eqp on|off", "Show each statement's query plan before its rows", command_switch },
  { ".bail", 1, 1, ".bail on|off",
    "In a script, stop at the first failure (on, the default) or report it and go on (the exit status is 1)",
    command_switch },
  { ".import", 2, 3, ".import [--csv|--tsv] FILE TABLE",
    "Insert the rows of FILE into TABLE in one transaction; the header names the columns, by name, and "
    "creates TABLE when missing; an empty CSV field is NULL, \"\" the empty text",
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
  g_autoptr (GString) line = g_string_new (NULL);

  /* Each help in a column of its own, wrapped at HELP_WIDTH; a usage too
   * long for its column has a line to itself. */
  for (gsize i = 0; i < G_N_ELEMENTS (commands); i++)
    {
      g_auto (GStrv) words = g_strsplit (commands[i].help, " ", -1);

      g_string_assign (line, commands[i].usage);
      /* The usage of .parameter is 47 bytes long, so it is printed alone and its help starts on
         the next line. That of .import, at 32, still fits beside its help. */
      if (line->len >= HELP_INDENT)
        {
          fprintf (shell->out, "%s\n", line->str);
          g_string_truncate (line, 0);
        }
      for (gchar **word = words; *word != NULL; word++)
        {
          /* At 95 bytes a word of 4 still fits, since 95 + 1 + 4 is 100, while one of 5 starts a
             new line. The first test holds only once a word stands on the line, so a word too long
             for any line is printed as it is instead of leaving blank lines before it. */
          if (line->len > HELP_INDENT && line->len + 1 + strlen (*word) > HELP_WIDTH)
            {
              fprintf (shell->out, "%s\n", line->str);
              g_string_truncate (line, 0);
            }
          /* Fills up to the help column, after the usage on an entry's first line and from the
             left edge on a wrapped one. */
          while (line->len < HELP_INDENT)
            g_string_append_c (line, ' ');
          /* A line exactly at the indent has no word yet, so a space goes only between words. */
          if (line->len > HELP_INDENT)
            g_string_append_c (line, ' ');
          g_string_append (line, *word);
        }
      /* The loop prints a line only when the next word overflows it, so the last one is still
         waiting here. */
      fprintf (shell->out, "%s\n", line->str);
    }
  fflush (shell->out);
  return TRUE;
}

/* Matches the whole name, case included, so neither ".tab" nor ".TABLES" finds .tables. The result
   points into the static table and is not to be freed. */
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
  /* ".quit\r\n" is 7 bytes, cut to 6 and then to 5. The copy has to outlive the handler, as
     command_line points to it below. */
  g_autofree gchar *words = g_strndup (line, length);

  /* Fails on an unclosed quote and also on a blank line, so after it argv[0] exists. */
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
  /* ".mode" alone has argc 1, so 0 arguments against a min_args of 1, and gets its usage as the
     error. */
  if (argc - 1 < command->min_args || argc - 1 > command->max_args)
    {
      g_set_error (error, SHELL_ERROR, 0, "usage: %s", command->usage);
      return FALSE;
    }
  /* Lets a handler see the line as typed, with the quotes that splitting removes. The pointer is
     borrowed and cleared right after the run, before words is freed on return. */
  shell->command_line = words;
  gboolean ok = command->run (shell, argc, argv, error);
  shell->command_line = NULL;
  return ok;
}
