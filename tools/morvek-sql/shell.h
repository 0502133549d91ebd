/* shell.h: what the parts of morvek-sql share.
 *
 * The program is split by concern: main.c reads the options and opens the
 * database; script.c splits input into statements and dot-commands, runs
 * them and reports failures; output.c writes rows in each mode;
 * commands.c holds the dot-commands, transfer.c .import and .dump;
 * real-digits.c finds the shortest digits of a real for the exact modes;
 * line-input.c reads lines from a terminal (libedit, history, Ctrl-C);
 * database.c holds the few calls into the library that its newer API
 * replaces, so each switches in one place.
 */

#ifndef MORVEK_SQL_SHELL_H
#define MORVEK_SQL_SHELL_H

#include <stdio.h>

#include "morvek-sqlite.h"

G_BEGIN_DECLS

typedef enum {
  OUTPUT_MODE_TABLE,
  OUTPUT_MODE_CSV,
  OUTPUT_MODE_TSV,
  OUTPUT_MODE_JSON,
  OUTPUT_MODE_LINE,
} OutputMode;

typedef struct {
  gchar *name;
  gchar *value;
} Param;

typedef struct {
  MorvekSqliteDatabase *db;
  /* Param, bound as text to every statement that has the name. */
  GPtrArray *params;
  OutputMode mode;
  gboolean headers;
  /* What NULL shows as in the text modes, or NULL for the mode's own. */
  gchar *nullvalue;
  gboolean timer;
  gboolean changes;
  gboolean quit;
  FILE *out;
} Shell;

/* A source of lines: standard input, a file given to .read, an SQL
 * argument or the terminal. */
typedef enum {
  INPUT_LINE,
  INPUT_END,
  /* Ctrl-C at the prompt: what was typed of the statement is dropped. */
  INPUT_CANCELLED,
} InputStatus;

typedef struct _Input Input;
struct _Input {
  /* How errors name it: "stdin", a file name, "argument 2". */
  const gchar *name;
  /* The terminal: a failure is shown and reading goes on. */
  gboolean keep_going;
  /* Stores a new line, its "\n" included, in *line; @continued says that
   * an unfinished statement waits for it. */
  InputStatus (*next_line) (Input *self, gboolean continued, gchar **line);
  gpointer data;
};

/* One value of the current row, borrowed until the next row. */
typedef struct {
  MorvekSqliteColumnType type;
  gint64 integer;
  gdouble real;
  /* Text (not necessarily valid UTF-8) or blob bytes. */
  const gchar *data;
  gsize size;
} Cell;

/* script.c */
gboolean shell_run_input (Shell *shell, Input *input);
gboolean shell_run_text (Shell *shell, const gchar *name, const gchar *text);
gboolean shell_run_file (Shell *shell, const gchar *path);
gboolean shell_run_statement (Shell *shell, const gchar *sql, GError **error);
MorvekSqliteStatement *shell_prepare (Shell *shell, const gchar *sql, const gchar *const *texts, GError **error);
void shell_print_statement (Shell *shell, const gchar *sql);

/* The error domain of failures that are not SQLite's: a bad dot-command,
 * a file that cannot be read, malformed CSV. */
#define SHELL_ERROR (shell_error_quark ())
GQuark shell_error_quark (void);

/* output.c */
typedef struct _Output Output;
Output *output_begin (Shell *shell, MorvekSqliteStatement *stmt, gint columns);
void output_row (Output *output, const Cell *cells);
void output_end (Output *output, gboolean complete);
void output_append_sql_literal (GString *out, const Cell *cell);
void output_append_quoted (GString *out, const gchar *data, gsize size, gchar quote);
gboolean output_mode_from_name (const gchar *name, OutputMode *mode);

/* real-digits.c */
gint real_shortest_digits (gdouble value, gchar *digits, gint *exponent);

/* commands.c: a failure without an error was reported where it happened
 * (in a file given to .read). */
gboolean shell_run_command (Shell *shell, const gchar *line, GError **error);

/* transfer.c */
gboolean shell_import (Shell *shell, gboolean tsv, const gchar *path, const gchar *table, GError **error);
gboolean shell_dump (Shell *shell, const gchar *table, GError **error);

/* line-input.c */
Input *terminal_input_new (Shell *shell);
void terminal_input_free (Input *input);
void terminal_set_running (gboolean running);
gboolean terminal_interrupted (void);
void terminal_set_cancellable (GCancellable *cancellable);

/* database.c */
typedef struct _Rows Rows;
Rows *rows_new (MorvekSqliteStatement *stmt, gint columns);
gboolean rows_next (Rows *rows, GError **error);
const Cell *rows_cells (Rows *rows);
void rows_free (Rows *rows);
gboolean database_set_busy_timeout (MorvekSqliteDatabase *db, gint ms, GError **error);
gboolean database_begin (MorvekSqliteDatabase *db, GError **error);
gboolean database_commit (MorvekSqliteDatabase *db, GError **error);
void database_rollback (MorvekSqliteDatabase *db);
gboolean database_backup (MorvekSqliteDatabase *db, const gchar *path, GError **error);

G_END_DECLS

#endif /* MORVEK_SQL_SHELL_H */
