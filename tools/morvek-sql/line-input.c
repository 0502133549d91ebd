/* line-input.c: lines typed at a terminal, through libedit.
 *
 * Lines are edited and recalled with the arrow keys; the history is kept
 * in morvek-sql/history under the user's state directory
 * ($XDG_STATE_HOME, by default ~/.local/state).
 *
 * Ctrl-C: a GLib signal source, dispatched on a thread of its own,
 * interrupts the statement that is running, if any, so its step fails
 * with SQLite's 9 and the prompt comes back; a .backup under way is
 * cancelled and fails the same way. At the prompt libedit sees
 * the signal itself: the line being typed, and the unfinished statement,
 * are dropped.
 */

#include <errno.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <stdlib.h>

#include <editline/readline.h>

#include "shell.h"

enum {
  HISTORY_LINES = 1000,
};

static const gchar prompt[] = "sql> ";
static const gchar continuation_prompt[] = "...> ";

typedef struct {
  Shell *shell;
  gchar *history_path;
  GMainContext *context;
  GMainLoop *loop;
  GThread *thread;
} Terminal;

/* Nonzero while a statement runs on the shell's connection. */
static gint running;
/* The shell's connection, which .open replaces; the lock keeps it alive
 * while the signal thread interrupts it. */
G_LOCK_DEFINE_STATIC (interrupting);
static MorvekSqliteDatabase *interruptible;
/* A Ctrl-C came while running. SQLite stops a statement that is stepping,
 * but an interrupt between two statements does nothing (the next one
 * starts afresh): a run of many short ones, as .import makes, asks this. */
static gint interrupted;

/* The cancellable of a .backup under way, or NULL; the lock keeps it
 * alive while the signal thread cancels it. */
G_LOCK_DEFINE_STATIC (cancelling);
static GCancellable *cancelling;

void
terminal_set_running (gboolean value)
{
  g_atomic_int_set (&interrupted, FALSE);
  g_atomic_int_set (&running, value);
}

gboolean
terminal_interrupted (void)
{
  return g_atomic_int_get (&interrupted);
}

/* The connection a Ctrl-C interrupts, or NULL. */
static void
terminal_set_database (MorvekSqliteDatabase *db)
{
  G_LOCK (interrupting);
  g_set_object (&interruptible, db);
  G_UNLOCK (interrupting);
}

/* .open: @db takes the place of the connection a Ctrl-C interrupts, if a
 * terminal session watches one. */
void
terminal_replace_database (MorvekSqliteDatabase *db)
{
  G_LOCK (interrupting);
  if (interruptible != NULL)
    g_set_object (&interruptible, db);
  G_UNLOCK (interrupting);
}

void
terminal_set_cancellable (GCancellable *cancellable)
{
  G_LOCK (cancelling);
  g_set_object (&cancelling, cancellable);
  G_UNLOCK (cancelling);
}

static void
cancel_backup (void)
{
  G_LOCK (cancelling);
  if (cancelling != NULL)
    g_cancellable_cancel (cancelling);
  G_UNLOCK (cancelling);
}

/* On the signal thread. The connection is closed only once .open has
 * replaced it here, or once that thread is joined, which is why
 * interrupting it under the lock is safe. */
static gboolean
on_interrupt (gpointer data)
{
  (void) data;
  if (g_atomic_int_get (&running))
    {
      g_atomic_int_set (&interrupted, TRUE);
      G_LOCK (interrupting);
      if (interruptible != NULL)
        morvek_sqlite_database_interrupt (interruptible);
      G_UNLOCK (interrupting);
    }
  cancel_backup ();
  return G_SOURCE_CONTINUE;
}

static gpointer
run_signal_loop (gpointer data)
{
  Terminal *terminal = data;

  g_main_context_push_thread_default (terminal->context);
  g_main_loop_run (terminal->loop);
  g_main_context_pop_thread_default (terminal->context);
  return NULL;
}

static void
start_signal_thread (Terminal *terminal)
{
  GSource *source = g_unix_signal_source_new (SIGINT);

  terminal_set_database (terminal->shell->db);
  terminal->context = g_main_context_new ();
  terminal->loop = g_main_loop_new (terminal->context, FALSE);
  g_source_set_callback (source, on_interrupt, NULL, NULL);
  g_source_attach (source, terminal->context);
  g_source_unref (source);
  terminal->thread = g_thread_new ("morvek-sql-signals", run_signal_loop, terminal);
}

static gboolean
quit_loop (gpointer data)
{
  g_main_loop_quit (data);
  return G_SOURCE_REMOVE;
}

static void
stop_signal_thread (Terminal *terminal)
{
  g_main_context_invoke (terminal->context, quit_loop, terminal->loop);
  g_thread_join (terminal->thread);
  g_main_loop_unref (terminal->loop);
  g_main_context_unref (terminal->context);
  terminal_set_database (NULL);
}

static gchar *
make_history_path (void)
{
  g_autofree gchar *dir = g_build_filename (g_get_user_state_dir (), "morvek-sql", NULL);

  if (g_mkdir_with_parents (dir, 0700) != 0)
    {
      fprintf (stderr, "morvek-sql: no history: cannot create %s: %s\n", dir, g_strerror (errno));
      return NULL;
    }
  return g_build_filename (dir, "history", NULL);
}

/* Written after every line, so a session that is killed keeps its history. */
static void
remember (Terminal *terminal, const gchar *line)
{
  if (*line == '\0')
    return;
  add_history (line);
  if (terminal->history_path != NULL)
    write_history (terminal->history_path);
}

static InputStatus
terminal_next_line (Input *self, gboolean continued, gchar **line)
{
  Terminal *terminal = self->data;

  errno = 0;
  fflush (terminal->shell->out);
  gchar *text = readline (continued ? continuation_prompt : prompt);
  if (text == NULL)
    {
      if (errno == EINTR)
        {
          fputc ('\n', stdout);
          return INPUT_CANCELLED;
        }
      /* Ctrl-D: the next shell prompt starts on a line of its own. */
      fputc ('\n', stdout);
      return INPUT_END;
    }
  remember (terminal, text);
  *line = g_strconcat (text, "\n", NULL);
  free (text);
  return INPUT_LINE;
}

Input *
terminal_input_new (Shell *shell)
{
  Terminal *terminal = g_new0 (Terminal, 1);
  Input *input = g_new0 (Input, 1);

  terminal->shell = shell;
  terminal->history_path = make_history_path ();
  using_history ();
  stifle_history (HISTORY_LINES);
  if (terminal->history_path != NULL)
    read_history (terminal->history_path);
  start_signal_thread (terminal);

  input->name = "terminal";
  input->keep_going = TRUE;
  input->next_line = terminal_next_line;
  input->data = terminal;
  return input;
}

void
terminal_input_free (Input *input)
{
  Terminal *terminal = input->data;

  stop_signal_thread (terminal);
  g_free (terminal->history_path);
  g_free (terminal);
  g_free (input);
}
