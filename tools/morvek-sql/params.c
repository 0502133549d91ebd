/* params.c: named parameters, from --param and .parameter, bound to every
 * statement that has their name. */

#include <string.h>

#include "shell.h"

void
param_free (gpointer data)
{
  Param *param = data;

  g_free (param->name);
  g_clear_pointer (&param->bytes, g_bytes_unref);
  g_free (param);
}

Param *
param_new_text (const gchar *name, const gchar *text)
{
  Param *param = g_new0 (Param, 1);

  param->name = g_strdup (name);
  param->type = MORVEK_SQLITE_COLUMN_TYPE_TEXT;
  param->bytes = g_bytes_new (text, strlen (text));
  return param;
}

static gint
find_param (GPtrArray *params, const gchar *name)
{
  for (guint i = 0; i < params->len; i++)
    if (strcmp (((Param *) g_ptr_array_index (params, i))->name, name) == 0)
      return (gint) i;
  return -1;
}

/* Sets @param (taken), replacing a parameter of its name. */
void
params_put (GPtrArray *params, Param *param)
{
  gint index = find_param (params, param->name);

  if (index >= 0)
    g_ptr_array_remove_index (params, index);
  g_ptr_array_add (params, param);
}

static void
bind_param (MorvekSqliteStatement *stmt, gint index, const Param *param, GError **error)
{
  switch (param->type)
    {
    case MORVEK_SQLITE_COLUMN_TYPE_INTEGER:
      morvek_sqlite_statement_bind_int64 (stmt, index, param->integer, error);
      break;
    case MORVEK_SQLITE_COLUMN_TYPE_FLOAT:
      morvek_sqlite_statement_bind_double (stmt, index, param->real, error);
      break;
    case MORVEK_SQLITE_COLUMN_TYPE_TEXT:
      {
        gsize size;
        const gchar *data = g_bytes_get_data (param->bytes, &size);
        /* The bytes end in no NUL: a copy that does. */
        g_autofree gchar *text = g_strndup (data != NULL ? data : "", size);
        morvek_sqlite_statement_bind_text (stmt, index, text, error);
      }
      break;
    case MORVEK_SQLITE_COLUMN_TYPE_BLOB:
      morvek_sqlite_statement_bind_blob (stmt, index, param->bytes, error);
      break;
    case MORVEK_SQLITE_COLUMN_TYPE_NULL:
    default:
      morvek_sqlite_statement_bind_null (stmt, index, error);
      break;
    }
}

/* Binds each parameter to @stmt where it has the name; a name it lacks is
 * no error. */
gboolean
params_bind (GPtrArray *params, MorvekSqliteStatement *stmt, GError **error)
{
  for (guint i = 0; i < params->len; i++)
    {
      const Param *param = g_ptr_array_index (params, i);
      GError *failure = NULL;
      gint index = morvek_sqlite_statement_bind_parameter_index (stmt, param->name, &failure);

      if (failure == NULL && index > 0)
        bind_param (stmt, index, param, &failure);
      if (failure != NULL)
        {
          g_propagate_error (error, failure);
          return FALSE;
        }
    }
  return TRUE;
}

/* The value of @expression, an SQL expression evaluated once, or NULL
 * when it does not evaluate. */
static Param *
evaluate (Shell *shell, const gchar *name, const gchar *expression)
{
  g_autofree gchar *sql = g_strdup_printf ("SELECT %s", expression);
  g_autoptr (MorvekSqliteStatement) stmt = morvek_sqlite_database_prepare (shell->db, sql, NULL);
  GError *failure = NULL;

  if (stmt == NULL || morvek_sqlite_statement_get_column_count (stmt) != 1 ||
      morvek_sqlite_statement_step (stmt, &failure) != MORVEK_SQLITE_STEP_RESULT_ROW)
    {
      g_clear_error (&failure);
      return NULL;
    }

  Param *param = g_new0 (Param, 1);
  param->name = g_strdup (name);
  param->type = morvek_sqlite_statement_column_type (stmt, 0, NULL);
  if (param->type == MORVEK_SQLITE_COLUMN_TYPE_INTEGER)
    param->integer = morvek_sqlite_statement_column_int64 (stmt, 0, NULL);
  else if (param->type == MORVEK_SQLITE_COLUMN_TYPE_FLOAT)
    param->real = morvek_sqlite_statement_column_double (stmt, 0, NULL);
  else if (param->type != MORVEK_SQLITE_COLUMN_TYPE_NULL)
    param->bytes = morvek_sqlite_statement_column_blob (stmt, 0, NULL);
  morvek_sqlite_statement_reset (stmt, NULL);
  return param;
}

/* The text after the first @words words of @line, without the blanks
 * around it. */
static gchar *
words_after (const gchar *line, gint words)
{
  const gchar *p = line;

  for (gint i = 0; i < words; i++)
    {
      p += strspn (p, " \t");
      p += strcspn (p, " \t");
    }
  return g_strstrip (g_strdup (p));
}

/* VALUE as the sqlite3 shell takes it: an SQL literal or expression, so
 * 7 is an integer, 'a b' a text, x'00' a blob; anything that does not
 * evaluate (a bare word) is the text itself. It is tried as the word the
 * command's quoting made of it, then as typed, where x'00' keeps its
 * quotes. */
static Param *
evaluate_value (Shell *shell, const gchar *name, const gchar *value)
{
  Param *param = evaluate (shell, name, value);
  g_autofree gchar *typed = shell->command_line != NULL ? words_after (shell->command_line, 3) : NULL;

  if (param == NULL && typed != NULL && strcmp (typed, value) != 0)
    param = evaluate (shell, name, typed);
  return param != NULL ? param : param_new_text (name, value);
}

static gint
compare_names (gconstpointer a, gconstpointer b)
{
  return strcmp ((*(const Param *const *) a)->name, (*(const Param *const *) b)->name);
}

/* Each parameter by name, its value as an SQL literal, as the sqlite3
 * shell lists them. */
static void
list_params (Shell *shell)
{
  /* A copy would free the parameters with the array: the pointers alone. */
  g_autoptr (GPtrArray) sorted = g_ptr_array_sized_new (shell->params->len);
  g_autoptr (GString) line = g_string_new (NULL);
  gsize width = 0;

  for (guint i = 0; i < shell->params->len; i++)
    g_ptr_array_add (sorted, g_ptr_array_index (shell->params, i));
  g_ptr_array_sort (sorted, compare_names);
  for (guint i = 0; i < sorted->len; i++)
    width = MAX (width, strlen (((Param *) g_ptr_array_index (sorted, i))->name));
  for (guint i = 0; i < sorted->len; i++)
    {
      const Param *param = g_ptr_array_index (sorted, i);
      Cell cell = { param->type, param->integer, param->real, NULL, 0 };

      if (param->bytes != NULL)
        cell.data = g_bytes_get_data (param->bytes, &cell.size);
      g_string_printf (line, "%-*s ", (int) width, param->name);
      output_append_sql_literal (line, &cell);
      g_string_append_c (line, '\n');
      fwrite (line->str, 1, line->len, shell->out);
    }
}

static gboolean
check_name (const gchar *name, GError **error)
{
  if (strchr (":@$", name[0]) != NULL && name[1] != '\0')
    return TRUE;
  g_set_error (error, SHELL_ERROR, 0, ".parameter: the name starts with :, @ or $, as in :%s", name);
  return FALSE;
}

/* .parameter list|clear|set NAME VALUE|unset NAME */
gboolean
params_command (Shell *shell, gint argc, gchar **argv, GError **error)
{
  const gchar *action = argv[1];

  if (strcmp (action, "list") == 0 && argc == 2)
    list_params (shell);
  else if (strcmp (action, "clear") == 0 && argc == 2)
    g_ptr_array_set_size (shell->params, 0);
  else if (strcmp (action, "set") == 0 && argc == 4)
    {
      if (!check_name (argv[2], error))
        return FALSE;
      params_put (shell->params, evaluate_value (shell, argv[2], argv[3]));
    }
  else if (strcmp (action, "unset") == 0 && argc == 3)
    {
      gint index = find_param (shell->params, argv[2]);
      if (index >= 0)
        g_ptr_array_remove_index (shell->params, index);
    }
  else
    {
      g_set_error (error, SHELL_ERROR, 0, "usage: .parameter list|clear|set NAME VALUE|unset NAME");
      return FALSE;
    }
  return TRUE;
}
