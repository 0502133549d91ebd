/* morvek-browse.c: shows the tables of an SQLite database in a window.
 *
 *   morvek-browse [--table NAME] [FILE]
 *
 * The options are read before anything else happens: --help, --version
 * and a mistyped option end the program without opening a window or a
 * file. With --self-test the program checks itself instead of waiting for
 * the user (see self-test.c) and exits with its verdict.
 */

#include <locale.h>
#include <stdio.h>

#include "browse-window.h"
#include "self-test.h"

/* Turns the command line into one Options record and runs a GTK application around it. main parses
   first and ends early on a bad option or --version; otherwise it passes the record's address to
   browse_activate, which builds the window and, for a self-test, writes the started test or script
   back into the record. When the main loop has ended, main fetches the verdict from whichever was
   started and frees the strings last, because a running script still points at them. */
enum {
  STATUS_OK = 0,
  STATUS_FAILED = 1,
  STATUS_USAGE = 2,
};

/* Lives on main's stack for the whole run. The strings belong to it; running and running_script
   stay NULL unless an activation starts a self-test, and one activation sets at most one of them. */
typedef struct {
  gchar *table;
  gboolean self_test;
  gboolean version;
  gchar *path;
  SelfTestOptions test;
  SelfTest *running;
  SelfScript *running_script;
  gint status;
} Options;

/* Works on a half-filled record too, since g_free and g_strfreev accept NULL; main calls it on
   each way out, including after a failed parse. The running test or script is not released here
   but by its finish function. */
static void
options_clear (Options *options)
{
  g_free (options->table);
  g_free (options->path);
  g_strfreev (options->test.expect_cells);
  g_free (options->test.expect_error);
  g_free (options->test.screenshot);
  g_free (options->test.script);
  g_free (options->test.screenshot_dir);
}

static gboolean
parse_options (int *argc, char ***argv, Options *options, GError **error)
{
  /* Built on each call rather than static, because the entries hold addresses inside the caller's
     Options, where GLib stores the values directly. The hidden flag keeps the self-test options
     out of --help. */
  const GOptionEntry entries[] = {
    { "table", 0, 0, G_OPTION_ARG_STRING, &options->table, "Show this table first", "NAME" },
    { "version", 0, 0, G_OPTION_ARG_NONE, &options->version, "Print the versions and exit", NULL },
    { "self-test", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, &options->self_test,
      "Check the window once the table has loaded, then exit with the verdict", NULL },
    { "script", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_FILENAME, &options->test.script,
      "Self-test: drive the window by the steps of FILE", "FILE" },
    { "screenshot-dir", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_FILENAME, &options->test.screenshot_dir,
      "Self-test: where the script's screenshots go", "DIR" },
    { "expect-rows", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_INT, &options->test.expect_rows,
      "Self-test: the rows the table holds", "N" },
    { "expect-cell", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_STRING_ARRAY, &options->test.expect_cells,
      "Self-test: the next cell of the first row as shown (once per column)", "TEXT" },
    { "expect-error", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_STRING, &options->test.expect_error,
      "Self-test: the window shows an error containing TEXT", "TEXT" },
    { "screenshot", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_FILENAME, &options->test.screenshot,
      "Self-test: save a picture of the window as PNG", "FILE" },
    { "timeout", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_INT, &options->test.timeout,
      "Self-test: give up after this many seconds", "SECONDS" },
    G_OPTION_ENTRY_NULL,
  };
  g_autoptr (GOptionContext) context = g_option_context_new ("[FILE]");

  g_option_context_set_summary (context,
                                "Shows the tables of an SQLite database in a window. FILE is opened read-only;\n"
                                "without it the window asks for a file.");
  g_option_context_add_main_entries (context, entries, NULL);
  /* Parsing takes the options it knows out of argv and lowers argc, so what remains is the program
     name and the file arguments. --help prints its text and exits inside this call. */
  if (!g_option_context_parse (context, argc, argv, error))
    return FALSE;
  /* GLib keeps "--" when an argument starting with "-" follows it. */
  gint first = *argc > 1 && g_strcmp0 ((*argv)[1], "--") == 0 ? 2 : 1;
  /* Two files leave argc 3 and first 1, and 3 - 1 = 2 is refused; "-- -x.db" leaves argc 3 and
     first 2, and 3 - 2 = 1 is accepted. */
  if (*argc - first > 1)
    {
      g_set_error_literal (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "give at most one database FILE");
      return FALSE;
    }
  options->path = *argc > first ? g_strdup ((*argv)[first]) : NULL;
  if (options->self_test && options->path == NULL && options->test.script == NULL)
    {
      g_set_error_literal (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "--self-test needs a FILE or a --script");
      return FALSE;
    }
  return TRUE;
}

static void
browse_activate (GtkApplication *app, Options *options)
{
  /* A script opens its file itself. */
  const gchar *path = options->test.script != NULL ? NULL : options->path;
  BrowseWindow *browse = browse_window_new (app, path, options->table, !options->self_test);

  /* Started before the window is presented: the script begins from the window's "map" signal and
     would miss it if the handler were connected later. */
  if (options->self_test && options->test.script != NULL)
    options->running_script = self_script_start (browse, &options->test);
  else if (options->self_test)
    options->running = self_test_start (browse, &options->test);
  gtk_window_present (GTK_WINDOW (browse));
}

int
main (int argc, char **argv)
{
  Options options = { 0 };
  g_autoptr (GError) error = NULL;

  /* Filled by position, so the values must follow the field order of SelfTestOptions. Set before
     parsing, so that an option given overwrites its default and one left out keeps it. */
  options.test = (SelfTestOptions) { -1, NULL, NULL, NULL, 60, NULL, NULL };
  /* Must precede the parsing: GLib converts string arguments from the locale's encoding to UTF-8. */
  setlocale (LC_ALL, "");
  if (!parse_options (&argc, &argv, &options, &error))
    {
      fprintf (stderr, "morvek-browse: %s (see morvek-browse --help)\n", error->message);
      options_clear (&options);
      return STATUS_USAGE;
    }
  if (options.version)
    {
      printf ("morvek-browse %s (SQLite %s, GTK %u.%u.%u, libadwaita %u.%u.%u)\n", MORVEK_BROWSE_VERSION,
              sqlite3_libversion (), gtk_get_major_version (), gtk_get_minor_version (), gtk_get_micro_version (),
              adw_get_major_version (), adw_get_minor_version (), adw_get_micro_version ());
      options_clear (&options);
      return STATUS_OK;
    }

  /* A self-test's report is read line by line, also when it is cut short. */
  if (options.self_test)
    setvbuf (stdout, NULL, _IOLBF, 0);
  g_set_application_name ("Database Browser");
  /* One process per window: a second morvek-browse is not handed to the
   * first, and tests running side by side stay apart. */
  g_autoptr (AdwApplication) app = adw_application_new ("org.morvek.Browse", G_APPLICATION_NON_UNIQUE);
  g_signal_connect (app, "activate", G_CALLBACK (browse_activate), &options);
  const gchar *accels_open[] = { "<Control>o", NULL };
  const gchar *accels_find[] = { "<Control>f", NULL };
  const gchar *accels_close[] = { "<Control>w", NULL };
  const gchar *accels_quit[] = { "<Control>q", NULL };
  const gchar *accels_detail[] = { "F9", NULL };
  const gchar *accels_sql[] = { "<Control>e", NULL };
  const gchar *accels_reload[] = { "F5", "<Control>r", NULL };
  const gchar *accels_help[] = { "<Control>question", NULL };
  /* The prefix says where an action is looked up: "win." in the window, "app." on the application,
     while "window.close" is one that GtkWindow brings itself. Each list of keys ends with NULL. */
  gtk_application_set_accels_for_action (GTK_APPLICATION (app), "win.open", accels_open);
  gtk_application_set_accels_for_action (GTK_APPLICATION (app), "win.find", accels_find);
  gtk_application_set_accels_for_action (GTK_APPLICATION (app), "window.close", accels_close);
  gtk_application_set_accels_for_action (GTK_APPLICATION (app), "app.quit", accels_quit);
  gtk_application_set_accels_for_action (GTK_APPLICATION (app), "win.show-detail", accels_detail);
  gtk_application_set_accels_for_action (GTK_APPLICATION (app), "win.show-sql", accels_sql);
  gtk_application_set_accels_for_action (GTK_APPLICATION (app), "win.reload", accels_reload);
  gtk_application_set_accels_for_action (GTK_APPLICATION (app), "win.show-help-overlay", accels_help);

  /* Connected swapped, so that g_application_quit receives the application and not the action. The
     action map takes its own reference, which lets the local one go. */
  GSimpleAction *quit = g_simple_action_new ("quit", NULL);
  g_signal_connect_swapped (quit, "activate", G_CALLBACK (g_application_quit), app);
  g_action_map_add_action (G_ACTION_MAP (app), G_ACTION (quit));
  g_object_unref (quit);

  /* The options are read: GApplication sees none of them. */
  char *no_args[] = { argv[0], NULL };
  /* Returns once the last window is gone or app.quit ran. Without a self-test its status is the
     exit status; otherwise the verdict below replaces it. */
  options.status = g_application_run (G_APPLICATION (app), 1, no_args);
  if (options.running != NULL)
    options.status = self_test_finish (options.running);
  if (options.running_script != NULL)
    options.status = self_script_finish (options.running_script);
  gint status = options.status;
  options_clear (&options);
  return status;
}
