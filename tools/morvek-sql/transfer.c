/* transfer.c: .import reads CSV or TSV into a table; .dump writes SQL that
 * recreates the database. Both stream: one record or row at a time. */

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "shell.h"

typedef struct {
  FILE *file;
  const gchar *path;
  gboolean tsv;
  /* The line the next record starts on. */
  gint line;
  gint record_line;
  /* Past the file's first bytes, where a byte-order mark may stand. */
  gboolean started;
} RecordReader;

static const gchar byte_order_mark[] = "\xef\xbb\xbf";

/* A field is a GString of text, which may hold NUL bytes, or NULL for SQL
 * NULL. */
static void
field_free (gpointer field)
{
  if (field != NULL)
    g_string_free (field, TRUE);
}

static GPtrArray *
fields_new (void)
{
  return g_ptr_array_new_with_free_func (field_free);
}

static void
add_field (GPtrArray *fields, GString *field, gboolean null)
{
  g_ptr_array_add (fields, null ? NULL : g_string_new_len (field->str, field->len));
  g_string_truncate (field, 0);
}

static gboolean
fail_at (GError **error, const RecordReader *reader, gint line, const gchar *what)
{
  g_set_error (error, SHELL_ERROR, 0, "%s:%d: %s", reader->path, line, what);
  return FALSE;
}

/* Ends at a line break: "\n" or "\r\n". */
static gboolean
at_line_end (RecordReader *reader, gint c)
{
  if (c == '\r')
    {
      gint next = getc (reader->file);
      if (next == '\n')
        return TRUE;
      if (next != EOF)
        ungetc (next, reader->file);
      return FALSE;
    }
  return c == '\n';
}

/* One quoted field, its opening quote read: "" is a quote, and line breaks
 * are part of it. Returns what follows the closing quote. */
static gint
read_quoted (RecordReader *reader, GString *field, GError **error)
{
  gint start = reader->line;

  for (;;)
    {
      gint c = getc (reader->file);

      if (c == EOF)
        {
          fail_at (error, reader, start, "a quoted field is never closed");
          return EOF;
        }
      if (c == '"')
        {
          c = getc (reader->file);
          if (c != '"')
            return c;
        }
      if (c == '\n')
        reader->line++;
      g_string_append_c (field, (gchar) c);
    }
}

/* A byte-order mark is no part of the first column's name. It is skipped
 * as it is read, with no reading ahead and rewinding, which a pipe cannot
 * do: bytes that only start like a mark are the first field's text, in
 * @field. Returns the character after them. */
static gint
skip_byte_order_mark (RecordReader *reader, GString *field)
{
  for (gsize i = 0; i < strlen (byte_order_mark); i++)
    {
      gint c = getc (reader->file);
      if (c != (guchar) byte_order_mark[i])
        {
          g_string_append_len (field, byte_order_mark, i);
          return c;
        }
    }
  return getc (reader->file);
}

/* RFC 4180: fields apart by ",", records by a line break, a field with
 * either or a quote in quotes. An empty field is NULL, a quoted empty one
 * the empty text; a text before the first quote or after the closing one
 * is an error. Returns FALSE at the end of the file or on error. */
static gboolean
read_csv_record (RecordReader *reader, GPtrArray *fields, GError **error)
{
  g_autoptr (GString) field = g_string_new (NULL);
  gint c = reader->started ? getc (reader->file) : skip_byte_order_mark (reader, field);

  reader->started = TRUE;
  if (c == EOF && field->len == 0)
    return FALSE;
  reader->record_line = reader->line;
  for (;;)
    {
      gboolean quoted = c == '"' && field->len == 0;

      if (quoted)
        {
          GError *failure = NULL;
          c = read_quoted (reader, field, &failure);
          if (failure != NULL)
            {
              g_propagate_error (error, failure);
              return FALSE;
            }
          if (c != ',' && c != EOF && c != '\n' && c != '\r')
            return fail_at (error, reader, reader->line, "text after the closing quote of a field");
        }
      else
        while (c != ',' && c != EOF && c != '\n' && c != '\r')
          {
            g_string_append_c (field, (gchar) c);
            c = getc (reader->file);
          }

      if (c == ',')
        {
          add_field (fields, field, !quoted && field->len == 0);
          c = getc (reader->file);
          continue;
        }
      if (c == EOF || at_line_end (reader, c))
        {
          add_field (fields, field, !quoted && field->len == 0);
          reader->line++;
          return TRUE;
        }
      /* A lone "\r" inside an unquoted field. */
      g_string_append_c (field, (gchar) c);
      c = getc (reader->file);
    }
}

/* One record per line, fields apart by tabs; \t, \n, \r and \\ stand for
 * themselves, and a field that is just \N is NULL. */
static void
add_tsv_field (GPtrArray *fields, const gchar *text, const gchar *end)
{
  if (end - text == 2 && memcmp (text, "\\N", 2) == 0)
    {
      g_ptr_array_add (fields, NULL);
      return;
    }
  GString *field = g_string_new (NULL);
  for (const gchar *p = text; p < end; p++)
    {
      if (*p == '\\' && p + 1 < end && p[1] != '\0' && strchr ("tnr\\", p[1]) != NULL)
        {
          p++;
          g_string_append_c (field, *p == 't' ? '\t' : *p == 'n' ? '\n' : *p == 'r' ? '\r' : '\\');
        }
      else
        g_string_append_c (field, *p);
    }
  g_ptr_array_add (fields, field);
}

static gboolean
read_tsv_record (RecordReader *reader, GPtrArray *fields)
{
  gchar *buffer = NULL;
  size_t size = 0;
  ssize_t length = getline (&buffer, &size, reader->file);

  if (length < 0)
    {
      free (buffer);
      return FALSE;
    }
  if (length > 0 && buffer[length - 1] == '\n')
    length--;
  if (length > 0 && buffer[length - 1] == '\r')
    length--;
  gboolean marked = !reader->started && g_str_has_prefix (buffer, byte_order_mark);
  reader->started = TRUE;

  /* By the line's length, as a field may hold a NUL byte; an empty line
   * is one empty field. */
  const gchar *end = buffer + length;
  const gchar *text = buffer + (marked ? strlen (byte_order_mark) : 0);
  for (const gchar *tab; (tab = memchr (text, '\t', end - text)) != NULL; text = tab + 1)
    add_tsv_field (fields, text, tab);
  add_tsv_field (fields, text, end);
  free (buffer);
  reader->record_line = reader->line++;
  return TRUE;
}

/* FALSE at the end of the file or on error. A read that fails is an error,
 * not the end: the records before it are no whole file. */
static gboolean
read_record (RecordReader *reader, GPtrArray *fields, GError **error)
{
  GError *failure = NULL;

  g_ptr_array_set_size (fields, 0);
  if (reader->tsv ? read_tsv_record (reader, fields) : read_csv_record (reader, fields, &failure))
    return TRUE;
  if (failure == NULL && ferror (reader->file))
    g_set_error (&failure, SHELL_ERROR, 0, "%s: cannot read: %s", reader->path, g_strerror (errno));
  if (failure != NULL)
    g_propagate_error (error, failure);
  return FALSE;
}

/* As SQLite quotes a name: in double quotes, each one inside doubled. */
static void
append_identifier (GString *out, const gchar *name)
{
  output_append_quoted (out, name, strlen (name), '"');
}

static gboolean
table_exists (Shell *shell, const gchar *table, gboolean *exists, GError **error)
{
  const gchar *texts[] = { table, NULL };
  g_autoptr (MorvekSqliteStatement) stmt = shell_prepare (shell, "SELECT 1 FROM pragma_table_info (?1)", texts, error);
  GError *failure = NULL;

  if (stmt == NULL)
    return FALSE;
  *exists = morvek_sqlite_statement_step (stmt, &failure) == MORVEK_SQLITE_STEP_RESULT_ROW;
  if (failure != NULL)
    g_propagate_error (error, failure);
  return failure == NULL;
}

/* The header's names, each followed by @type. */
static void
append_columns (GString *sql, GPtrArray *header, const gchar *type)
{
  g_string_append (sql, " (");
  for (guint i = 0; i < header->len; i++)
    {
      if (i > 0)
        g_string_append (sql, ", ");
      append_identifier (sql, ((GString *) g_ptr_array_index (header, i))->str);
      g_string_append (sql, type);
    }
  g_string_append_c (sql, ')');
}

/* A column of type TEXT per header field. */
static gboolean
create_table (Shell *shell, const gchar *table, GPtrArray *header, GError **error)
{
  g_autoptr (GString) sql = g_string_new ("CREATE TABLE ");
  GError *failure = NULL;

  append_identifier (sql, table);
  append_columns (sql, header, " TEXT");
  morvek_sqlite_database_exec (shell->db, sql->str, &failure);
  if (failure != NULL)
    g_propagate_error (error, failure);
  return failure == NULL;
}

static MorvekSqliteStatement *
prepare_insert (Shell *shell, const gchar *table, GPtrArray *header, GError **error)
{
  g_autoptr (GString) sql = g_string_new ("INSERT INTO ");

  append_identifier (sql, table);
  append_columns (sql, header, "");
  /* A text holding a NUL byte is bound as its bytes, and cast back. */
  g_string_append (sql, " VALUES (");
  for (guint i = 0; i < header->len; i++)
    g_string_append_printf (sql, i > 0 ? ", CAST (?%u AS TEXT)" : "CAST (?%u AS TEXT)", i + 1);
  g_string_append_c (sql, ')');
  return morvek_sqlite_database_prepare (shell->db, sql->str, error);
}

static gboolean
insert_record (MorvekSqliteStatement *insert, GPtrArray *fields, GError **error)
{
  GError *failure = NULL;

  for (guint i = 0; i < fields->len && failure == NULL; i++)
    {
      const GString *text = g_ptr_array_index (fields, i);
      if (text == NULL)
        morvek_sqlite_statement_bind_null (insert, i + 1, &failure);
      else if (memchr (text->str, '\0', text->len) == NULL)
        morvek_sqlite_statement_bind_text (insert, i + 1, text->str, &failure);
      else
        {
          g_autoptr (GBytes) bytes = g_bytes_new (text->str, text->len);
          morvek_sqlite_statement_bind_blob (insert, i + 1, bytes, &failure);
        }
    }
  if (failure == NULL)
    morvek_sqlite_statement_step (insert, &failure);
  if (failure == NULL)
    morvek_sqlite_statement_reset (insert, &failure);
  if (failure != NULL)
    g_propagate_error (error, failure);
  return failure == NULL;
}

static gboolean
check_header (RecordReader *reader, GPtrArray *header, GError **error)
{
  for (guint i = 0; i < header->len; i++)
    if (g_ptr_array_index (header, i) == NULL || ((const GString *) g_ptr_array_index (header, i))->len == 0)
      return fail_at (error, reader, reader->record_line, "the header names a column with an empty name");
  return TRUE;
}

/* The rows after the header, each into the header's columns. */
static gboolean
insert_records (Shell *shell, RecordReader *reader, MorvekSqliteStatement *insert, guint columns, gint64 *count,
                GError **error)
{
  g_autoptr (GPtrArray) fields = fields_new ();
  GError *failure = NULL;

  (void) shell;
  while (read_record (reader, fields, &failure))
    {
      /* Most of an import's time goes between its inserts, reading. */
      if (terminal_interrupted ())
        {
          g_set_error_literal (error, MORVEK_SQLITE_SQLITE_ERROR, SQLITE_INTERRUPT, sqlite3_errstr (SQLITE_INTERRUPT));
          return FALSE;
        }
      if (fields->len != columns)
        {
          g_autofree gchar *what = g_strdup_printf ("expected %u fields, found %u", columns, fields->len);
          return fail_at (error, reader, reader->record_line, what);
        }
      if (!insert_record (insert, fields, &failure))
        {
          g_prefix_error (&failure, "%s:%d: ", reader->path, reader->record_line);
          break;
        }
      (*count)++;
    }
  if (failure != NULL)
    g_propagate_error (error, failure);
  return failure == NULL;
}

static gboolean
import_records (Shell *shell, RecordReader *reader, const gchar *table, gint64 *count, GError **error)
{
  g_autoptr (GPtrArray) header = fields_new ();
  gboolean exists = FALSE;
  GError *failure = NULL;

  if (!read_record (reader, header, &failure))
    {
      if (failure == NULL)
        fail_at (&failure, reader, reader->line, "no header line naming the columns");
      g_propagate_error (error, failure);
      return FALSE;
    }
  if (!check_header (reader, header, error) || !table_exists (shell, table, &exists, error))
    return FALSE;
  if (!exists && !create_table (shell, table, header, error))
    return FALSE;

  /* A column the table lacks fails here, on the header's line. */
  gint header_line = reader->record_line;
  g_autoptr (MorvekSqliteStatement) insert = prepare_insert (shell, table, header, &failure);
  if (insert == NULL)
    {
      g_prefix_error (&failure, "%s:%d: ", reader->path, header_line);
      g_propagate_error (error, failure);
      return FALSE;
    }
  return insert_records (shell, reader, insert, header->len, count, error);
}

/* Inserts the records of @path into @table in one transaction, the first
 * record naming the columns: a missing table is created with them. On any
 * failure nothing is kept. */
gboolean
shell_import (Shell *shell, gboolean tsv, const gchar *path, const gchar *table, GError **error)
{
  FILE *file = fopen (path, "r");
  gint64 count = 0;

  if (file == NULL)
    {
      g_set_error (error, SHELL_ERROR, 0, "%s: cannot open: %s", path, g_strerror (errno));
      return FALSE;
    }
  RecordReader reader = { file, path, tsv, 1, 1, FALSE };
  terminal_set_running (TRUE);
  gboolean begun = database_begin (shell->db, error);
  gboolean ok = begun && import_records (shell, &reader, table, &count, error) && database_commit (shell->db, error);
  terminal_set_running (FALSE);
  /* Only a level this import began is rolled back, never the user's own
   * transaction around it. */
  if (begun && !ok)
    database_rollback (shell->db);
  fclose (file);

  if (ok && shell->changes)
    fprintf (shell->out, "%" G_GINT64_FORMAT " rows imported\n", count);
  return ok;
}

/* The quoted names of @table's columns, and the SELECT of its rows. */
static gboolean
read_dump_columns (Shell *shell, const gchar *table, GString *names, GString *select, GError **error)
{
  const gchar *texts[] = { table, NULL };
  g_autoptr (MorvekSqliteStatement) stmt =
    shell_prepare (shell, "SELECT name FROM pragma_table_xinfo (?1) WHERE hidden = 0", texts, error);
  GError *failure = NULL;

  if (stmt == NULL)
    return FALSE;
  while (morvek_sqlite_statement_step (stmt, &failure) == MORVEK_SQLITE_STEP_RESULT_ROW && failure == NULL)
    {
      g_autofree gchar *name = morvek_sqlite_statement_column_text (stmt, 0, NULL);
      if (names->len > 0)
        g_string_append_c (names, ',');
      append_identifier (names, name);
    }
  if (failure != NULL)
    {
      g_propagate_error (error, failure);
      return FALSE;
    }
  g_string_printf (select, "SELECT %s FROM ", names->str);
  append_identifier (select, table);
  return TRUE;
}

static gboolean
dump_rows (Shell *shell, const gchar *table, GError **error)
{
  g_autoptr (GString) names = g_string_new (NULL);
  g_autoptr (GString) sql = g_string_new (NULL);
  GError *failure = NULL;

  if (!read_dump_columns (shell, table, names, sql, error))
    return FALSE;
  if (names->len == 0)
    return TRUE;

  g_autoptr (GString) head = g_string_new ("INSERT INTO ");
  append_identifier (head, table);
  g_string_append_printf (head, " (%s) VALUES (", names->str);
  g_autoptr (MorvekSqliteStatement) select = morvek_sqlite_database_prepare (shell->db, sql->str, error);
  if (select == NULL)
    return FALSE;

  gint n = morvek_sqlite_statement_get_column_count (select);
  Rows *rows = rows_new (select, n);
  g_autoptr (GString) line = g_string_new (NULL);
  while (rows_next (rows, &failure))
    {
      g_string_assign (line, head->str);
      for (gint i = 0; i < n; i++)
        {
          if (i > 0)
            g_string_append_c (line, ',');
          output_append_sql_literal (line, &rows_cells (rows)[i]);
        }
      g_string_append (line, ");\n");
      fwrite (line->str, 1, line->len, shell->out);
    }
  rows_free (rows);
  if (failure != NULL)
    g_propagate_error (error, failure);
  return failure == NULL;
}

/* A virtual table's shadow tables (an FTS index's data, say) are left out:
 * its CREATE makes them again, and its rows are dumped through it. */
static gboolean
dump_schema (Shell *shell, const gchar *table, gboolean tables, GError **error)
{
  const gchar *texts[] = { table, NULL };
  g_autoptr (MorvekSqliteStatement) stmt =
    shell_prepare (shell,
                   "SELECT name, sql FROM sqlite_schema WHERE sql IS NOT NULL "
                   "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND (type = 'table') = ?2 "
                   "AND name NOT IN (SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'shadow') "
                   "AND (?1 IS NULL OR tbl_name = ?1 COLLATE NOCASE) ORDER BY rowid",
                   texts, error);
  GError *failure = NULL;

  if (stmt == NULL)
    return FALSE;
  morvek_sqlite_statement_bind_int64 (stmt, 2, tables, NULL);
  while (failure == NULL && morvek_sqlite_statement_step (stmt, &failure) == MORVEK_SQLITE_STEP_RESULT_ROW &&
         failure == NULL)
    {
      g_autofree gchar *name = morvek_sqlite_statement_column_text (stmt, 0, NULL);
      g_autofree gchar *sql = morvek_sqlite_statement_column_text (stmt, 1, NULL);
      shell_print_statement (shell, sql);
      if (tables)
        dump_rows (shell, name, &failure);
    }
  if (failure != NULL)
    g_propagate_error (error, failure);
  return failure == NULL;
}

/* Tables with their rows first, then indexes, triggers and views, each
 * group in the order of creation; then the AUTOINCREMENT counters. */
static gboolean
dump_sequences (Shell *shell, const gchar *table, GError **error)
{
  gboolean exists = FALSE;

  if (table != NULL || !table_exists (shell, "sqlite_sequence", &exists, error))
    return table != NULL;
  if (!exists)
    return TRUE;
  fprintf (shell->out, "DELETE FROM sqlite_sequence;\n");
  return dump_rows (shell, "sqlite_sequence", error);
}

/* The version a migration left and the application's id, each when not 0,
 * so that a restored copy is taken for what it was. */
static gboolean
dump_header_pragmas (Shell *shell, GError **error)
{
  static const gchar *const pragmas[] = { "user_version", "application_id" };

  for (gsize i = 0; i < G_N_ELEMENTS (pragmas); i++)
    {
      g_autofree gchar *sql = g_strdup_printf ("PRAGMA %s", pragmas[i]);
      g_autoptr (MorvekSqliteStatement) stmt = shell_prepare (shell, sql, NULL, error);
      GError *failure = NULL;

      if (stmt == NULL)
        return FALSE;
      gint64 value = morvek_sqlite_statement_step (stmt, &failure) == MORVEK_SQLITE_STEP_RESULT_ROW
                       ? morvek_sqlite_statement_column_int64 (stmt, 0, &failure)
                       : 0;
      if (failure != NULL)
        {
          g_propagate_error (error, failure);
          return FALSE;
        }
      if (value != 0)
        fprintf (shell->out, "PRAGMA %s = %" G_GINT64_FORMAT ";\n", pragmas[i], value);
    }
  return TRUE;
}

/* SQL text that recreates the database, or @table with its indexes and
 * triggers, in one transaction. */
gboolean
shell_dump (Shell *shell, const gchar *table, GError **error)
{
  GError *failure = NULL;

  /* Its reads share one snapshot: a savepoint opens a read transaction
   * outside a transaction and nests inside one. */
  morvek_sqlite_database_exec (shell->db, "SAVEPOINT morvek_sql_dump", &failure);
  if (failure != NULL)
    {
      g_propagate_error (error, failure);
      return FALSE;
    }
  fprintf (shell->out, "BEGIN TRANSACTION;\n");
  terminal_set_running (TRUE);
  gboolean ok = dump_schema (shell, table, TRUE, error) && dump_schema (shell, table, FALSE, error) &&
                dump_sequences (shell, table, error) && (table != NULL || dump_header_pragmas (shell, error));
  terminal_set_running (FALSE);
  morvek_sqlite_database_exec (shell->db, "RELEASE morvek_sql_dump", NULL);
  if (ok)
    fprintf (shell->out, "COMMIT;\n");
  fflush (shell->out);
  return ok;
}
