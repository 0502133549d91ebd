/* statement.cpp: the prepared-statement class MorvekSqliteStatement: its
 * life, properties and runs (step, reset, next). The binders are in
 * statement-bind.cpp, the column readers in statement-columns.cpp. */

#include "morvek-sqlite-database-private.h"
#include "morvek-sqlite-row-batch-private.h"
#include "morvek-sqlite-statement-class-private.h"

enum {
  PROP_0,
  PROP_IS_VALID,
  PROP_COLUMN_COUNT,
  PROP_BIND_PARAMETER_COUNT,
  PROP_SQL,
  PROP_EXPANDED_SQL,
};

static gpointer morvek_sqlite_statement_parent_class = NULL;
static gint MorvekSqliteStatement_private_offset;
static gsize morvek_sqlite_statement_type_id__once = 0;

G_GNUC_NO_INLINE MORVEK_SQLITE_COLD void
_morvek_sqlite_statement_report_finalized (GError **error)
{
  g_propagate_error (error, morvek_sqlite_sqlite_error (SQLITE_MISUSE, "statement is finalized"));
}

G_GNUC_NO_INLINE MORVEK_SQLITE_COLD void
_morvek_sqlite_statement_report_failure (MorvekSqliteStatement *self, gint code, GError **error)
{
  g_propagate_error (error, morvek_sqlite_database_make_error (self->priv->owner, code, NULL));
}

/* A failed step's error. By the time the step returns SQLite has let go
 * of the connection's mutex, and a call on another thread (a job of the
 * worker) may have replaced the connection's error; the statement keeps
 * its own, which a reset hands back to the connection. The reset and the
 * reading of the error are made under the mutex. A failed statement is
 * reset by SQLite's next step anyway, so that step behaves as before. */
static G_GNUC_NO_INLINE MORVEK_SQLITE_COLD void
morvek_sqlite_statement_report_step_failure (MorvekSqliteStatement *self, gint code, GError **error)
{
  sqlite3_stmt *stmt = self->priv->stmt;
  MorvekSqliteConnectionLock lock (sqlite3_db_handle (stmt));

  if (sqlite3_reset (stmt) == code)
    _morvek_sqlite_statement_report_failure (self, code, error);
  else
    g_propagate_error (error, morvek_sqlite_sqlite_error (code, sqlite3_errstr (code)));
}

/* Finalises the SQLite statement before the connection reference goes:
 * dropping that reference may finalise the connection and close its
 * handle. A close, called for it, may wait for the connection's mutex; the
 * object's own end, which comes wherever its last reference drops, waits
 * for nothing and hands the SQLite statement to the connection when
 * another thread holds the mutex. The registries left are whichever hold
 * the statement, its owner's unless a caller registered it elsewhere too.
 * Running it again does nothing. */
static void
morvek_sqlite_statement_release (MorvekSqliteStatement *self, gboolean may_wait)
{
  MorvekSqliteStatementPrivate *priv = self->priv;
  sqlite3_stmt *stmt = static_cast<sqlite3_stmt *> (g_steal_pointer (&priv->stmt));

  if (stmt != NULL && may_wait)
    sqlite3_finalize (stmt);
  else if (stmt != NULL)
    _morvek_sqlite_database_let_go (priv->owner, stmt);
  g_clear_pointer (&priv->names, _morvek_sqlite_column_names_unref);
  _morvek_sqlite_database_unregister_everywhere (self);
  g_clear_object (&priv->owner);
}

static gchar *
morvek_sqlite_statement_copy_expanded_sql (sqlite3_stmt *stmt)
{
  MorvekSqliteCallerMark mark (stmt);
  char *expanded = sqlite3_expanded_sql (stmt);
  gchar *copy = g_strdup (expanded);

  sqlite3_free (expanded);
  return copy;
}

static void
morvek_sqlite_statement_get_property (GObject *object, guint property_id, GValue *value, GParamSpec *pspec)
{
  MorvekSqliteStatement *self = MORVEK_SQLITE_STATEMENT (object);

  switch (property_id)
    {
    case PROP_IS_VALID:
      g_value_set_boolean (value, morvek_sqlite_statement_get_is_valid (self));
      break;
    case PROP_COLUMN_COUNT:
      g_value_set_int (value, morvek_sqlite_statement_get_column_count (self));
      break;
    case PROP_BIND_PARAMETER_COUNT:
      g_value_set_int (value, morvek_sqlite_statement_get_bind_parameter_count (self));
      break;
    case PROP_SQL:
      g_value_take_string (value, morvek_sqlite_statement_get_sql (self));
      break;
    case PROP_EXPANDED_SQL:
      g_value_take_string (value, morvek_sqlite_statement_get_expanded_sql (self));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
morvek_sqlite_statement_finalize (GObject *object)
{
  morvek_sqlite_statement_release (MORVEK_SQLITE_STATEMENT (object), FALSE);

  G_OBJECT_CLASS (morvek_sqlite_statement_parent_class)->finalize (object);
}

static void
morvek_sqlite_statement_class_init (gpointer klass, gpointer class_data)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  const GParamFlags flags = (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);

  (void) class_data;
  morvek_sqlite_statement_parent_class = g_type_class_peek_parent (klass);
  g_type_class_adjust_private_offset (klass, &MorvekSqliteStatement_private_offset);

  object_class->get_property = morvek_sqlite_statement_get_property;
  object_class->finalize = morvek_sqlite_statement_finalize;

  /**
   * MorvekSqliteStatement:is-valid:
   *
   * Whether the statement is live, that is not yet released.
   */
  g_object_class_install_property (object_class, PROP_IS_VALID,
                                   g_param_spec_boolean ("is-valid", "is-valid", "is-valid", FALSE, flags));

  /**
   * MorvekSqliteStatement:column-count:
   *
   * The number of columns in the statement's result rows; 0 when released.
   */
  g_object_class_install_property (
    object_class, PROP_COLUMN_COUNT,
    g_param_spec_int ("column-count", "column-count", "column-count", G_MININT, G_MAXINT, 0, flags));

  /**
   * MorvekSqliteStatement:bind-parameter-count:
   *
   * The highest parameter number of the statement; 0 when released.
   */
  g_object_class_install_property (object_class, PROP_BIND_PARAMETER_COUNT,
                                   g_param_spec_int ("bind-parameter-count", "bind-parameter-count",
                                                     "bind-parameter-count", G_MININT, G_MAXINT, 0, flags));

  /**
   * MorvekSqliteStatement:sql:
   *
   * The statement's SQL text; %NULL when released.
   */
  g_object_class_install_property (object_class, PROP_SQL, g_param_spec_string ("sql", "sql", "sql", NULL, flags));

  /**
   * MorvekSqliteStatement:expanded-sql:
   *
   * The statement's SQL text with the current bindings written in; %NULL
   * when released.
   */
  g_object_class_install_property (object_class, PROP_EXPANDED_SQL,
                                   g_param_spec_string ("expanded-sql", "expanded-sql", "expanded-sql", NULL, flags));
}

static void
morvek_sqlite_statement_instance_init (GTypeInstance *instance, gpointer klass)
{
  MorvekSqliteStatement *self = (MorvekSqliteStatement *) instance;

  (void) klass;
  self->priv = (MorvekSqliteStatementPrivate *) G_STRUCT_MEMBER_P (self, MorvekSqliteStatement_private_offset);
}

static GType
morvek_sqlite_statement_get_type_once (void)
{
  static const GTypeInfo info = {
    sizeof (MorvekSqliteStatementClass),
    NULL, /* base_init */
    NULL, /* base_finalize */
    morvek_sqlite_statement_class_init,
    NULL, /* class_finalize */
    NULL, /* class_data */
    sizeof (MorvekSqliteStatement),
    0, /* n_preallocs */
    morvek_sqlite_statement_instance_init,
    NULL, /* value_table */
  };
  GType type_id = g_type_register_static (G_TYPE_OBJECT, "MorvekSqliteStatement", &info, (GTypeFlags) 0);

  MorvekSqliteStatement_private_offset = g_type_add_instance_private (type_id, sizeof (MorvekSqliteStatementPrivate));
  return type_id;
}

MorvekSqliteRegistryEntry *
_morvek_sqlite_statement_get_registry_entry (MorvekSqliteStatement *self)
{
  return &self->priv->entry;
}

/**
 * morvek_sqlite_statement_get_type:
 *
 * Registers #MorvekSqliteStatement on the first call.
 *
 * Returns: the #GType of #MorvekSqliteStatement
 */
GType
morvek_sqlite_statement_get_type (void)
{
  return morvek_sqlite_type_id_once (&morvek_sqlite_statement_type_id__once, morvek_sqlite_statement_get_type_once);
}

/**
 * morvek_sqlite_statement_construct: (skip)
 * @object_type: #MorvekSqliteStatement or a type derived from it
 * @owner: the connection @stmt was compiled on
 * @stmt: (transfer full): a compiled SQLite statement
 *
 * Wraps @stmt in a statement object of @object_type, which from now on
 * alone finalises it, references @owner and enters itself in @owner's
 * registry. With a %NULL argument nothing is made and @stmt stays the
 * caller's.
 *
 * Returns: (transfer full): a new live statement
 */
MorvekSqliteStatement *
morvek_sqlite_statement_construct (GType object_type, MorvekSqliteDatabase *owner, sqlite3_stmt *stmt)
{
  g_return_val_if_fail (owner != NULL, NULL);
  g_return_val_if_fail (stmt != NULL, NULL);

  auto *self = static_cast<MorvekSqliteStatement *> (g_object_new (object_type, NULL));
  MorvekSqliteStatementPrivate *priv = self->priv;

  /* owner before stmt: a live statement always has its connection. */
  priv->owner = static_cast<MorvekSqliteDatabase *> (g_object_ref (owner));
  priv->stmt = stmt;
  morvek_sqlite_database_register (owner, self);
  return self;
}

/**
 * morvek_sqlite_statement_new: (skip)
 * @owner: the connection @stmt was compiled on
 * @stmt: (transfer full): a compiled SQLite statement
 *
 * morvek_sqlite_statement_construct() for #MorvekSqliteStatement itself.
 * morvek_sqlite_database_prepare() is the usual way to make a statement.
 *
 * Returns: (transfer full): a new live statement
 */
MorvekSqliteStatement *
morvek_sqlite_statement_new (MorvekSqliteDatabase *owner, sqlite3_stmt *stmt)
{
  return morvek_sqlite_statement_construct (MORVEK_SQLITE_TYPE_STATEMENT, owner, stmt);
}

/**
 * morvek_sqlite_statement_close:
 * @self: a #MorvekSqliteStatement
 *
 * Releases the statement: finalises the SQLite statement, leaves the
 * connection's registry and drops the reference on the connection. The
 * object stays valid; a second close does nothing.
 */
void
morvek_sqlite_statement_close (MorvekSqliteStatement *self)
{
  g_return_if_fail (self != NULL);

  morvek_sqlite_statement_release (self, TRUE);
}

/**
 * morvek_sqlite_statement_get_is_valid:
 * @self: a #MorvekSqliteStatement
 *
 * Tells whether the statement is still live.
 *
 * A statement is live from morvek_sqlite_database_prepare() until
 * morvek_sqlite_statement_close() or the close of its connection releases
 * it. A released statement stays a valid object, but every call that needs
 * SQLite fails with %SQLITE_MISUSE, "statement is finalized". This is the
 * #MorvekSqliteStatement:is-valid property.
 *
 * Returns: whether the statement is live
 */
gboolean
morvek_sqlite_statement_get_is_valid (MorvekSqliteStatement *self)
{
  g_return_val_if_fail (self != NULL, FALSE);

  return self->priv->stmt != NULL;
}

/**
 * morvek_sqlite_statement_get_column_count:
 * @self: a #MorvekSqliteStatement
 *
 * Gives the number of columns of the statement's result rows.
 *
 * A statement that returns no rows, such as an `INSERT` without `RETURNING`,
 * has 0 columns. The count is known as soon as the statement is prepared,
 * before any step. This is the #MorvekSqliteStatement:column-count property.
 *
 * Returns: the number of result columns, 0 when released
 */
gint
morvek_sqlite_statement_get_column_count (MorvekSqliteStatement *self)
{
  g_return_val_if_fail (self != NULL, -1);

  sqlite3_stmt *stmt = self->priv->stmt;
  return stmt != NULL ? sqlite3_column_count (stmt) : 0;
}

/**
 * morvek_sqlite_statement_get_bind_parameter_count:
 * @self: a #MorvekSqliteStatement
 *
 * Gives the number of the statement's highest parameter.
 *
 * Parameters are numbered from 1; a named one (`:name`, `@name`, `$name`)
 * has a number too, found with morvek_sqlite_statement_bind_parameter_index().
 * `?5` alone gives 5. This is the
 * #MorvekSqliteStatement:bind-parameter-count property.
 *
 * Returns: the highest parameter number, 0 when released
 */
gint
morvek_sqlite_statement_get_bind_parameter_count (MorvekSqliteStatement *self)
{
  g_return_val_if_fail (self != NULL, -1);

  sqlite3_stmt *stmt = self->priv->stmt;
  return stmt != NULL ? sqlite3_bind_parameter_count (stmt) : 0;
}

/**
 * morvek_sqlite_statement_get_sql:
 * @self: a #MorvekSqliteStatement
 *
 * Gives the SQL text the statement was compiled from.
 *
 * Only the first statement of the text given to
 * morvek_sqlite_database_prepare() is kept. This is the
 * #MorvekSqliteStatement:sql property.
 *
 * Returns: (transfer full) (nullable): a copy of the statement's SQL text,
 *   or %NULL when released
 */
gchar *
morvek_sqlite_statement_get_sql (MorvekSqliteStatement *self)
{
  g_return_val_if_fail (self != NULL, NULL);

  sqlite3_stmt *stmt = self->priv->stmt;
  return stmt != NULL ? g_strdup (sqlite3_sql (stmt)) : NULL;
}

/**
 * morvek_sqlite_statement_get_expanded_sql:
 * @self: a #MorvekSqliteStatement
 *
 * Gives the statement's SQL text with the current bindings written in, as
 * SQL literals, for logging and debugging.
 *
 * ```c
 * morvek_sqlite_statement_bind_int64 (stmt, 1, 42, &error);
 * g_autofree gchar *sql = morvek_sqlite_statement_get_expanded_sql (stmt);
 * g_debug ("running %s", sql); // "SELECT name FROM fruit WHERE id = 42"
 * ```
 *
 * This is the #MorvekSqliteStatement:expanded-sql property.
 *
 * Returns: (transfer full) (nullable): the SQL text with the current
 *   bindings written in, or %NULL when released or when SQLite cannot
 *   expand it
 */
gchar *
morvek_sqlite_statement_get_expanded_sql (MorvekSqliteStatement *self)
{
  g_return_val_if_fail (self != NULL, NULL);

  sqlite3_stmt *stmt = self->priv->stmt;
  return stmt != NULL ? morvek_sqlite_statement_copy_expanded_sql (stmt) : NULL;
}

/**
 * morvek_sqlite_statement_step:
 * @self: a #MorvekSqliteStatement
 * @error: return location for a #GError, or %NULL
 *
 * Runs the statement up to its next result row. A failure, %SQLITE_BUSY
 * included, is reported at once and nothing is retried; the failed
 * statement is left reset, as SQLite's next step would reset it, so it
 * may be bound again. As in SQLite, a step after the end runs the
 * statement again from its start.
 *
 * Returns: %MORVEK_SQLITE_STEP_RESULT_ROW or %MORVEK_SQLITE_STEP_RESULT_DONE;
 *   0 with @error set on failure
 */
MorvekSqliteStepResult
morvek_sqlite_statement_step (MorvekSqliteStatement *self, GError **error)
{
  g_return_val_if_fail (self != NULL, MORVEK_SQLITE_STEP_RESULT_ROW);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return MORVEK_SQLITE_STEP_RESULT_ROW;

  self->priv->at_end = FALSE;
  /* A failure is reported under the connection lock, which marks the
   * caller itself. */
  int rc = _morvek_sqlite_stepped (stmt, [stmt] { return sqlite3_step (stmt); });
  _morvek_sqlite_database_finalize_handed (self->priv->owner);
  if (G_LIKELY (rc == SQLITE_ROW))
    return MORVEK_SQLITE_STEP_RESULT_ROW;
  if (G_LIKELY (rc == SQLITE_DONE))
    {
      self->priv->at_end = TRUE;
      return MORVEK_SQLITE_STEP_RESULT_DONE;
    }

  morvek_sqlite_statement_report_step_failure (self, rc, error);
  return MORVEK_SQLITE_STEP_RESULT_ROW;
}

/**
 * morvek_sqlite_statement_reset:
 * @self: a #MorvekSqliteStatement
 * @error: return location for a #GError, or %NULL
 *
 * Rewinds the statement to run again from the start, keeping its bindings,
 * also once it has reached its end. The outcome of an earlier failed step
 * is not reported again.
 */
void
morvek_sqlite_statement_reset (MorvekSqliteStatement *self, GError **error)
{
  g_return_if_fail (self != NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return;
  _morvek_sqlite_marked (stmt, [=] {
    /* The code repeats the last step's failure, which that step reported. */
    self->priv->at_end = FALSE;
    sqlite3_reset (stmt);
  });
}

sqlite3_stmt *
_morvek_sqlite_statement_require_handle (MorvekSqliteStatement *self, GError **error)
{
  return morvek_sqlite_statement_require_stmt (self, error);
}

MorvekSqliteDatabase *
_morvek_sqlite_statement_get_owner (MorvekSqliteStatement *self)
{
  return self->priv->owner;
}

MorvekSqliteColumnNames **
_morvek_sqlite_statement_get_names_slot (MorvekSqliteStatement *self)
{
  return &self->priv->names;
}

gboolean
_morvek_sqlite_statement_get_at_end (MorvekSqliteStatement *self)
{
  return self->priv->at_end;
}

void
_morvek_sqlite_statement_set_at_end (MorvekSqliteStatement *self, gboolean at_end)
{
  self->priv->at_end = at_end;
}

void
_morvek_sqlite_statement_ready_to_bind (MorvekSqliteStatement *self)
{
  if (self->priv->at_end)
    {
      sqlite3_reset (self->priv->stmt);
      self->priv->at_end = FALSE;
    }
}

/**
 * morvek_sqlite_statement_next:
 * @self: a #MorvekSqliteStatement
 * @error: return location for a #GError, or %NULL
 *
 * Steps to the next result row, for the loop
 * `while (morvek_sqlite_statement_next (stmt, &error))`, which ends at the
 * last row and on failure alike: only @error tells them apart. A released
 * statement fails as morvek_sqlite_statement_step() does. After the last
 * row, however reached (this call, morvek_sqlite_statement_fetch() or a
 * step), it answers %FALSE without running the statement again, until
 * morvek_sqlite_statement_reset(), new values through
 * morvek_sqlite_statement_bind_values() or
 * morvek_sqlite_statement_bind_value(), or morvek_sqlite_statement_step()
 * starts another run.
 *
 * ```c
 * while (morvek_sqlite_statement_next (stmt, &error))
 *   {
 *     g_autofree gchar *body = morvek_sqlite_statement_column_text (stmt, 0, NULL);
 *     printf ("%s\n", body);
 *   }
 * if (error != NULL)
 *   g_printerr ("%s\n", error->message);
 * ```
 *
 * Returns: %TRUE when a row is current; %FALSE at the end, or with @error
 *   set on failure
 */
gboolean
morvek_sqlite_statement_next (MorvekSqliteStatement *self, GError **error)
{
  g_return_val_if_fail (self != NULL, FALSE);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return FALSE;

  /* Past the end SQLite would start the statement again. */
  if (G_UNLIKELY (self->priv->at_end))
    return FALSE;

  int rc = _morvek_sqlite_stepped (stmt, [stmt] { return sqlite3_step (stmt); });
  _morvek_sqlite_database_finalize_handed (self->priv->owner);
  if (G_LIKELY (rc == SQLITE_ROW))
    return TRUE;
  if (rc == SQLITE_DONE)
    self->priv->at_end = TRUE;
  else
    morvek_sqlite_statement_report_step_failure (self, rc, error);
  return FALSE;
}
