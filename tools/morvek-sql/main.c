/* main.c: morvek-sql, an SQL shell on the library's public API.
 *
 * Reads the options, opens the database and runs what it is given: the
 * SQL arguments, else a session at the terminal when standard input is
 * one, else standard input as a script.
 */

#include <locale.h>
#include <string.h>
#include <unistd.h>

#include "shell.h"

/* The process exit statuses. The help text in description spells out the same numbers, so the two
   change together. */
enum {
  STATUS_OK = 0,
  STATUS_FAILED = 1,
  STATUS_USAGE = 2,
};

enum {
  /* The --busy-timeout entry in make_option_context repeats this number in its help text. */
  DEFAULT_BUSY_TIMEOUT_MS = 5000,
  OUTPUT_BUFFER_SIZE = 1 << 16,
};

/* What the command line asked for. The option parser writes straight into these fields through the
   pointers in make_option_context. main fills the struct with a positional initializer, so a field
   added or moved here needs the same change there. params belongs to main, which releases it after
   the run; the shell only borrows it. */
typedef struct {
  gboolean readonly;
  gboolean uri;
  gboolean json;
  gboolean csv;
  gboolean version;
  gboolean native;
  gint busy_timeout;
  GPtrArray *params;
} Options;

static const gchar summary[] =
  "Runs SQL statements and dot-commands on an SQLite database and prints what\n"
  "they return.\n"
  "\n"
  "DATABASE is a file name, created when it does not exist, or with --uri an\n"
  "SQLite URI file name; \":memory:\", also used when no argument is given,\n"
  "names a private in-memory database. A DATABASE that does not exist and\n"
  "holds a space is refused, as it is most likely SQL: write \":memory:\" first.\n"
  "\n"
  "Each SQL argument runs in turn and may hold several statements and\n"
  "dot-commands (lines starting with \".\"). With none, standard input is read:\n"
  "at a terminal as a session with line editing and history, otherwise as a\n"
  "script. Options may come anywhere; after \"--\" every argument is SQL, even\n"
  "one that starts with \"--\".";

/* Shown by --help below the list of options. It states behaviour set elsewhere: the default mode,
   the header line and the change counts are chosen in run, the exit statuses in the enum above. */
static const gchar description[] =
  "Output:\n"
  "  By default a table: the column names, a rule and one line per row; NULL\n"
  "  shows as NULL (see .nullvalue), a blob as x'…' in hex, a real with 15\n"
  "  significant digits. An INSERT, REPLACE, UPDATE or DELETE without RETURNING\n"
  "  prints \"N rows changed\". Rows are written as they are read, 256 at a\n"
  "  time.\n"
  "\n"
  "  --csv writes RFC 4180 CSV with a header line; --json one JSON array per\n"
  "  statement, an object per row (a blob is {\"blob\":\"<hex>\"}). Both write\n"
  "  values exactly and print no change counts. .help lists the dot-commands.\n"
  "\n"
  "Parameters:\n"
  "  --param :colour=red binds the text \"red\" to the parameter :colour in\n"
  "  every statement that has it; the name starts with :, @ or $.\n"
  "\n"
  "Exit status:\n"
  "  0 when everything ran; 1 when the database cannot be opened or a\n"
  "  statement or command fails, which is reported as\n"
  "  \"INPUT:LINE: error CODE: message\" and stops the run (at a terminal the\n"
  "  session goes on); 2 for a usage error.";

/* Called by GLib for each --param, with the Options given to the option group as data. The value
   is cut at its first "=", so ":id=a=b" binds the text "a=b" to ":id", and ":id=" binds an empty
   text. */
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
  /* strchr also finds the terminating NUL, so an empty value would pass this test; the check for
     "=" above has already turned it down. */
  if (strchr (":@$", value[0]) == NULL)
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "Cannot parse “%s” for %s: the name starts with :, @ or $, as in :%s", value, option_name, value);
      return FALSE;
    }

  g_autofree gchar *name = g_strndup (value, equals - value);
  params_put (options->params, param_new_text (name, equals + 1));
  return TRUE;
}

/* The context returned keeps pointers into options, which must therefore outlive the parse. The
   caller frees the context. */
static GOptionContext *
make_option_context (Options *options)
{
  const GOptionEntry entries[] = {
    { "readonly", 0, 0, G_OPTION_ARG_NONE, &options->readonly, "Open the database for reading only", NULL },
    { "uri", 0, 0, G_OPTION_ARG_NONE, &options->uri, "Take DATABASE as an SQLite URI file name", NULL },
    { "param", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer) parse_param,
      "Bind the text VALUE to the parameter NAME, as in :id=7 (repeatable)", "NAME=VALUE" },
    { "csv", 0, 0, G_OPTION_ARG_NONE, &options->csv, "Print rows as CSV", NULL },
    { "json", 0, 0, G_OPTION_ARG_NONE, &options->json, "Print rows as JSON, one array per statement", NULL },
    { "busy-timeout", 0, 0, G_OPTION_ARG_INT, &options->busy_timeout,
      "Wait up to MS milliseconds for a locked database (default 5000)", "MS" },
    { "native", 0, 0, G_OPTION_ARG_NONE, &options->native,
      "Add the native collations (LOCALE, CASEFOLD, NATURAL_ORDER) and REGEXP to each database", NULL },
    { "version", 0, 0, G_OPTION_ARG_NONE, &options->version, "Print the versions and exit", NULL },
    { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
  };
  GOptionContext *context = g_option_context_new ("[DATABASE] [SQL…]");
  GOptionGroup *group =
    g_option_group_new ("morvek-sql", "morvek-sql options", "Show morvek-sql options", options, NULL);

  /* GLib copies the entries, so the array may live on this function's stack. */
  g_option_group_add_entries (group, entries);
  /* The context takes over the group and frees it with itself. */
  g_option_context_set_main_group (context, group);
  g_option_context_set_summary (context, summary);
  g_option_context_set_description (context, description);
  return context;
}

/* Takes the error and frees it. It returns FALSE so that run can report and fail in one statement. */
static gboolean
report_open (const gchar *path, GError *error)
{
  fprintf (stderr, "%s: error %d: %s\n", path, error->code, error->message);
  g_error_free (error);
  return FALSE;
}

/* The input watches shell->db for Ctrl-C from a thread of its own, so the database must be open
   before this is called. Freeing the input joins that thread, which has to happen before run
   closes the connection. */
static gboolean
run_interactive (Shell *shell, const gchar *path)
{
  Input *input = terminal_input_new (shell);

  printf ("morvek-sql %s (SQLite %s) on %s\n"
          "Enter SQL ending in \";\", or .help; Ctrl-C stops a statement, Ctrl-D leaves.\n",
          MORVEK_SQL_VERSION, sqlite3_libversion (), path);
  gboolean ok = shell_run_input (shell, input);
  terminal_input_free (input);
  return ok;
}

/* Stops at the first argument that fails. A quit also ends the loop, but counts as success here;
   run looks at shell.failed as well. */
static gboolean
run_all (Shell *shell, const gchar *path, gchar **sql)
{
  if (sql[0] == NULL)
    return isatty (STDIN_FILENO) ? run_interactive (shell, path) : shell_run_file (shell, NULL);

  for (gint i = 0; sql[i] != NULL && !shell->quit; i++)
    {
      /* Numbers the SQL arguments alone, from 1: in "morvek-sql a.db X Y", Y is "argument 2". */
      g_autofree gchar *name = g_strdup_printf ("argument %d", i + 1);
      if (!shell_run_text (shell, name, sql[i]))
        return FALSE;
    }
  return TRUE;
}

static gboolean
run (const Options *options, const gchar *database, gchar **sql)
{
  GError *error = NULL;
  const gchar *path = database != NULL ? database : ":memory:";
  MorvekSqliteDatabase *db =
    database_open (path, options->readonly, options->uri, options->busy_timeout, options->native, &error);

  if (db == NULL)
    return report_open (path, error);

  /* Zeroed, so that the fields no command sets are still NULL in the cleanup below, and quit and
     failed start out false. */
  Shell shell = { 0 };
  shell.db = db;
  shell.filename = g_strdup (path);
  shell.readonly = options->readonly;
  shell.uri = options->uri;
  shell.busy_timeout = options->busy_timeout;
  shell.native = options->native;
  shell.params = options->params;
  /* run_options has refused --csv together with --json, so the order of these tests decides
     nothing. */
  shell.mode = options->json ? OUTPUT_MODE_JSON : options->csv ? OUTPUT_MODE_CSV : OUTPUT_MODE_TABLE;
  shell.headers = TRUE;
  shell.changes = !options->json && !options->csv;
  shell.bail = TRUE;
  shell.out = stdout;

  /* run_all comes first: shell.failed has its final value only after the run. */
  gboolean ok = run_all (&shell, path, sql) && !shell.failed;

  /* Closing rolls back a transaction left open, by a failure between BEGIN
   * and COMMIT for one; what was committed stays. */
  morvek_sqlite_database_close (shell.db);
  /* Released through shell.db, not the local db, because .open may have put another connection in
     its place. */
  g_object_unref (shell.db);
  shell_set_output (&shell, NULL, FALSE, NULL);
  g_free (shell.filename);
  g_free (shell.insert_table);
  g_clear_pointer (&shell.widths, g_array_unref);
  g_free (shell.nullvalue);
  return ok;
}

/* A name that is not a file and holds a space was most likely meant as SQL. */
static gboolean
check_database_argument (const Options *options, const gchar *path)
{
  /* "select 1" is refused unless a file has that name, while "new.db" holds no space and goes on
     to be created. A URI is not a plain file name, so the file test would say nothing about it. */
  if (path == NULL || options->uri || strchr (path, ' ') == NULL || g_file_test (path, G_FILE_TEST_EXISTS))
    return TRUE;
  fprintf (stderr,
           "%s: no database “%s”: the first argument names the database; "
           "to run SQL on an in-memory one, write \":memory:\" before it\n",
           g_get_prgname (), path);
  return FALSE;
}

static int
run_options (Options *options, const gchar *database, gchar **sql)
{
  /* Comes before the other checks, so --version succeeds whatever else was given, and opens no
     database. */
  if (options->version)
    {
      printf ("morvek-sql %s (SQLite %s)\n", MORVEK_SQL_VERSION, sqlite3_libversion ());
      return STATUS_OK;
    }
  if (options->csv && options->json)
    {
      fprintf (stderr, "%s: --csv and --json exclude each other\n", g_get_prgname ());
      return STATUS_USAGE;
    }
  if (options->busy_timeout < 0)
    {
      fprintf (stderr, "%s: --busy-timeout takes a number of milliseconds, 0 or more\n", g_get_prgname ());
      return STATUS_USAGE;
    }
  if (!check_database_argument (options, database))
    return STATUS_USAGE;
  return run (options, database, sql) ? STATUS_OK : STATUS_FAILED;
}

/* Where "--" stands among the arguments, or @argc. GLib's parser keeps a
 * "--" that an argument starting with "-" follows, so the arguments after
 * it are split off here and never parsed as options. A "--" that is the
 * value of an option is that value. */
static gint
find_end_of_options (gint argc, char **argv)
{
  for (gint i = 1; i < argc; i++)
    {
      if (strcmp (argv[i], "--") == 0)
        return i;
      /* Steps over the value: in "--param -- x" the "--" is skipped. The form "--param=NAME=VALUE"
         is one argument and needs no step. An option added with a separate value must be listed
         here too. */
      if (strcmp (argv[i], "--param") == 0 || strcmp (argv[i], "--busy-timeout") == 0)
        i++;
    }
  return argc;
}

/* The database is the first argument before "--", if any; the SQL, the
 * arguments after it and all those after "--", which @tail starts with
 * (argv's closing NULL when there is none). */
static int
run_arguments (Options *options, gint argc, char **argv, char **tail)
{
  /* Holds argv's strings without owning them, so it has no free function. */
  g_autoptr (GPtrArray) sql = g_ptr_array_new ();
  const gchar *database = argc > 1 ? argv[1] : NULL;

  for (gint i = 2; i < argc; i++)
    g_ptr_array_add (sql, argv[i]);
  /* For "a.db X -- --y" the SQL is X and --y. For "-- X" alone there is no database argument, and
     X runs in memory. */
  for (char **arg = *tail != NULL ? tail + 1 : tail; *arg != NULL; arg++)
    g_ptr_array_add (sql, *arg);
  /* run_all finds the end of the list by this NULL. */
  g_ptr_array_add (sql, NULL);
  return run_options (options, database, (gchar **) sql->pdata);
}

int
main (int argc, char **argv)
{
  Options options = { FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, DEFAULT_BUSY_TIMEOUT_MS, NULL };
  GError *error = NULL;
  int status;

  setlocale (LC_ALL, "");
  /* Reals are written and read with a ".", whatever the locale. */
  setlocale (LC_NUMERIC, "C");
  /* Has to precede the first output to stdout. A terminal gets each line as it is finished; a file
     or pipe gets larger blocks. */
  setvbuf (stdout, NULL, isatty (STDOUT_FILENO) ? _IOLBF : _IOFBF, OUTPUT_BUFFER_SIZE);
  /* Must exist before the parse, as parse_param adds to it. */
  options.params = g_ptr_array_new_with_free_func (param_free);
  GOptionContext *context = make_option_context (&options);
  gint end = find_end_of_options (argc, argv);
  /* The parser reorders the array it is given: a copy of the part before
   * "--", whose strings stay argv's. */
  gint options_argc = end;
  /* One slot more than is copied, so the array stays NULL-terminated. Only the array is freed, not
     the strings. */
  g_autofree char **options_argv = g_new0 (char *, end + 1);
  memcpy (options_argv, argv, end * sizeof (char *));

  /* Leaves the program name and the arguments that are not options, and lowers options_argc to
     match. --help prints its text and exits in here. */
  if (!g_option_context_parse (context, &options_argc, &options_argv, &error))
    {
      fprintf (stderr, "%s: %s\n", g_get_prgname (), error->message);
      g_error_free (error);
      status = STATUS_USAGE;
    }
  else
    status = run_arguments (&options, options_argc, options_argv, argv + end);

  g_option_context_free (context);
  g_ptr_array_unref (options.params);
  return status;
}
