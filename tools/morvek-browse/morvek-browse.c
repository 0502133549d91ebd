/* morvek-browse.c: shows the tables of an SQLite database in a window.
 *
 *   morvek-browse [--table NAME] FILE
 *
 * With --self-test the program checks itself instead of waiting for the
 * user (see self-test.c) and exits with its verdict.
 */

#include <locale.h>
#include <stdio.h>

#include "browse-window.h"
#include "self-test.h"

/* Turns the command line into Options, opens one window on the database file and iterates the
   default main context until that window is destroyed. In a self-test run the window is created
   without selecting a table, because the self-test opens it later itself and ends the run by
   destroying the window. The self-test borrows the option strings, so they are freed after its
   verdict has been collected. The exit status is 2 for a bad command line, the verdict after a
   self-test, and 0 otherwise. */
typedef struct {
  gchar *table;
  gboolean self_test;
  SelfTestOptions test;
} Options;

/* Works on partly filled options too, as after a failed parse: g_free() and g_strfreev() accept
   NULL. */
static void
options_clear (Options *options)
{
  g_free (options->table);
  g_strfreev (options->test.expect_cells);
  g_free (options->test.expect_error);
  g_free (options->test.screenshot);
}

static gboolean
parse_options (int *argc, char ***argv, Options *options, GError **error)
{
  const GOptionEntry entries[] = {
    { "table", 0, 0, G_OPTION_ARG_STRING, &options->table, "Show this table first", "NAME" },
    { "self-test", 0, 0, G_OPTION_ARG_NONE, &options->self_test,
      "Check the window once the table has loaded, then exit with the verdict", NULL },
    { "expect-rows", 0, 0, G_OPTION_ARG_INT, &options->test.expect_rows, "Self-test: the rows the table holds",
      "N" },
    { "expect-cell", 0, 0, G_OPTION_ARG_STRING_ARRAY, &options->test.expect_cells,
      "Self-test: the next cell of the first row as shown (once per column)", "TEXT" },
    { "expect-error", 0, 0, G_OPTION_ARG_STRING, &options->test.expect_error,
      "Self-test: the window shows an error containing TEXT", "TEXT" },
    { "screenshot", 0, 0, G_OPTION_ARG_FILENAME, &options->test.screenshot,
      "Self-test: save a picture of the window as PNG", "FILE" },
    { "timeout", 0, 0, G_OPTION_ARG_INT, &options->test.timeout, "Self-test: give up after this many seconds",
      "SECONDS" },
    G_OPTION_ENTRY_NULL,
  };
  g_autoptr (GOptionContext) context = g_option_context_new ("FILE");

  g_option_context_set_summary (context, "Shows the tables of an SQLite database.");
  g_option_context_add_main_entries (context, entries, NULL);
  if (!g_option_context_parse (context, argc, argv, error))
    return FALSE;
  /* Parsing has taken the known options out of argv, and the program name still counts, so 2 means
     exactly one FILE. */
  if (*argc != 2)
    {
      g_set_error_literal (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "give one database FILE");
      return FALSE;
    }
  return TRUE;
}

static void
quit_on_destroy (GtkWidget *window, gpointer done)
{
  (void) window;
  *(gboolean *) done = TRUE;
}

int
main (int argc, char **argv)
{
  /* An expect_rows of -1 turns the row count check off, so that 0 can be asked for as a real
     count; the timeout defaults to 60 seconds. */
  Options options = { NULL, FALSE, { -1, NULL, NULL, NULL, 60 } };
  g_autoptr (GError) error = NULL;
  gboolean done = FALSE;
  SelfTest *test = NULL;
  int status = 0;

  setlocale (LC_ALL, "");
  if (!parse_options (&argc, &argv, &options, &error))
    {
      fprintf (stderr, "morvek-browse: %s\n", error->message);
      options_clear (&options);
      return 2;
    }

  gtk_init ();
  BrowseWindow *browse = browse_window_new (argv[1], options.table, !options.self_test);
  GtkWindow *window = browse_window_get_window (browse);
  g_signal_connect (window, "destroy", G_CALLBACK (quit_on_destroy), &done);
  if (options.self_test)
    test = self_test_start (browse, &options.test);

  /* Comes after self_test_start(), which has to be connected to "realize" before the window is
     first shown. */
  gtk_window_present (window);
  /* TRUE makes each iteration sleep until there is something to do; quit_on_destroy() sets the
     flag that ends the loop. */
  while (!done)
    g_main_context_iteration (NULL, TRUE);

  if (test != NULL)
    status = self_test_finish (test);
  options_clear (&options);
  return status;
}
