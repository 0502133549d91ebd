/* shell.h: what the parts of morvek-sql share.
 *
 * The program is split by concern: main.c reads the options and opens the
 * database; script.c splits input into statements and dot-commands, runs
 * them and reports failures; output.c writes rows in each mode;
 * commands.c holds the dot-commands, transfer.c .import and .dump;
 * layout.c lines up the columns of the table, column, box and markdown
 * modes; params.c holds the named parameters (--param, .parameter);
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
  OUTPUT_MODE_COLUMN,
  OUTPUT_MODE_BOX,
  OUTPUT_MODE_MARKDOWN,
  OUTPUT_MODE_QUOTE,
  OUTPUT_MODE_INSERT,
} OutputMode;

/* A named parameter and its value: text from --param, any type from
 * .parameter set. */
typedef struct {
  gchar *name;
  MorvekSqliteColumnType type;
  gint64 integer;
  gdouble real;
  /* The text's or the blob's bytes. */
  GBytes *bytes;
} Param;

typedef struct {
  MorvekSqliteDatabase *db;
  /* What the database was opened as, and how .open opens another. */
  gchar *filename;
  gboolean readonly;
  gboolean uri;
  gint busy_timeout;
  /* --native or .native: the library's native functions and collations
   * on this database and every one .open opens after it. */
  gboolean native;
  /* Param, bound to every statement that has the name. */
  GPtrArray *params;
  OutputMode mode;
  /* The insert mode's table, or NULL for "table". */
  gchar *insert_table;
  gboolean headers;
  /* What NULL shows as in the text modes, or NULL for the mode's own. */
  gchar *nullvalue;
  /* .width: gint per column, 0 for a width from the rows; NULL for none. */
  GArray *widths;
  gboolean timer;
  gboolean changes;
  /* .eqp: each statement's query plan before its rows. */
  gboolean eqp;
  /* Not at the terminal, a failure ends the run; with .bail off it is
   * reported, the run goes on, and it ends with status 1 (@failed). */
  gboolean bail;
  gboolean failed;
  gboolean quit;
  FILE *out;
  /* .output FILE: its name; NULL for standard output. .once: the next
   * statement or command alone writes there. */
  gchar *output_name;
  gboolean once;
  /* Counts the changes of the output, so that a .once after a .once is
   * not ended by the first. */
  guint output_serial;
  /* The text of the dot-command being run, as it was typed. */
  const gchar *command_line;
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
const gchar *output_mode_name (OutputMode mode);
const gchar *output_null_text (const Shell *shell);
void output_append_name (GString *out, const gchar *name);

/* params.c */
void param_free (gpointer data);
Param *param_new_text (const gchar *name, const gchar *text);
void params_put (GPtrArray *params, Param *param);
gboolean params_bind (GPtrArray *params, MorvekSqliteStatement *stmt, GError **error);
gboolean params_command (Shell *shell, gint argc, gchar **argv, GError **error);

/* layout.c */
typedef struct _Layout Layout;
Layout *layout_new (Shell *shell, gchar **names, gint columns);
void layout_row (Layout *layout, const gchar *const *texts, const gsize *sizes);
void layout_end (Layout *layout, gboolean complete);
gsize layout_text_width (const gchar *text);

/* real-digits.c */
gint real_shortest_digits (gdouble value, gchar *digits, gint *exponent);

/* commands.c: a failure without an error was reported where it happened
 * (in a file given to .read). */
gboolean shell_run_command (Shell *shell, const gchar *line, GError **error);
gboolean shell_set_output (Shell *shell, const gchar *path, gboolean once, GError **error);
void shell_end_once (Shell *shell);

/* transfer.c */
gboolean shell_import (Shell *shell, gboolean tsv, const gchar *path, const gchar *table, GError **error);
gboolean shell_dump (Shell *shell, const gchar *table, GError **error);

/* line-input.c */
Input *terminal_input_new (Shell *shell);
void terminal_input_free (Input *input);
void terminal_set_running (gboolean running);
gboolean terminal_interrupted (void);
void terminal_set_cancellable (GCancellable *cancellable);
void terminal_replace_database (MorvekSqliteDatabase *db);

/* database.c */
typedef struct _Rows Rows;
Rows *rows_new (MorvekSqliteStatement *stmt, gint columns);
gboolean rows_next (Rows *rows, GError **error);
const Cell *rows_cells (Rows *rows);
void rows_free (Rows *rows);
MorvekSqliteDatabase *
database_open (const gchar *path, gboolean readonly, gboolean uri, gint busy_timeout, gboolean native,
               GError **error);
gboolean database_begin (MorvekSqliteDatabase *db, GError **error);
gboolean database_commit (MorvekSqliteDatabase *db, GError **error);
void database_rollback (MorvekSqliteDatabase *db);
gboolean database_backup (MorvekSqliteDatabase *db, const gchar *path, GError **error);

G_END_DECLS

#endif /* MORVEK_SQL_SHELL_H */
