/* statement.cpp: the prepared-statement class MorvekSqliteStatement. */

#include "morvek-sqlite-row-batch-private.h"
#include "morvek-sqlite-statement-private.h"
#include "morvek-sqlite-statement-registry-private.h"

#include <string.h>

struct _MorvekSqliteStatementPrivate {
  MorvekSqliteDatabase *owner;
  sqlite3_stmt *stmt;
  /* The names of the result, shared by the batches and rows it gives. */
  MorvekSqliteColumnNames *names;
  MorvekSqliteRegistryEntry entry;
  /* The current run has given its last row: next and fetch give no more
   * until a reset, new values of the 0.2 binds or a step start another. */
  gboolean at_end;
};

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

/* The largest length the int length argument of sqlite3_bind_blob carries. */
static const gsize MORVEK_SQLITE_MAX_BLOB_SIZE = G_MAXINT;

/* The two error paths stay out of line and out of the way of the hot code,
 * so that an operation itself is the guard, the SQLite call and a test. */
static G_GNUC_NO_INLINE MORVEK_SQLITE_COLD void
morvek_sqlite_statement_report_finalized (GError **error)
{
  g_propagate_error (error, morvek_sqlite_sqlite_error (SQLITE_MISUSE, "statement is finalized"));
}

/* The guard of the readers that need no stack frame of their own: reached
 * by a tail call, the error path leaves the frame off the hot path. */
template <typename T>
static G_GNUC_NO_INLINE MORVEK_SQLITE_COLD T
morvek_sqlite_statement_finalized_value (GError **error, T value)
{
  morvek_sqlite_statement_report_finalized (error);
  return value;
}

/* A live statement always has its owner. */
static G_GNUC_NO_INLINE MORVEK_SQLITE_COLD void
morvek_sqlite_statement_report_failure (MorvekSqliteStatement *self, gint code, GError **error)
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
    morvek_sqlite_statement_report_failure (self, code, error);
  else
    g_propagate_error (error, morvek_sqlite_sqlite_error (code, sqlite3_errstr (code)));
}

/* SQLite's own refusal of a bind on a running statement, which it reports
 * without touching the connection's error state. */
static G_GNUC_NO_INLINE MORVEK_SQLITE_COLD void
morvek_sqlite_statement_report_running (GError **error)
{
  g_propagate_error (error, morvek_sqlite_sqlite_error (SQLITE_MISUSE, sqlite3_errstr (SQLITE_MISUSE)));
}

/* A text or blob reader got NULL from SQLite: SQL NULL, or a value SQLite
 * had no memory to convert. SQLite turns a value it failed to convert into
 * NULL, so the type no longer tells; the connection's error code does.
 * Returns whether the failure was reported. */
static G_GNUC_NO_INLINE MORVEK_SQLITE_COLD gboolean
morvek_sqlite_statement_check_null_answer (MorvekSqliteStatement *self, GError **error)
{
  if (sqlite3_errcode (sqlite3_db_handle (self->priv->stmt)) != SQLITE_NOMEM)
    return FALSE;

  morvek_sqlite_statement_report_failure (self, SQLITE_NOMEM, error);
  return TRUE;
}

/* The guard in front of every SQLite call: the live statement handle, or
 * NULL with the statement-finalized error. */
static inline sqlite3_stmt *
morvek_sqlite_statement_require_stmt (MorvekSqliteStatement *self, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  sqlite3_stmt *stmt = self->priv->stmt;
  if (G_UNLIKELY (stmt == NULL))
    morvek_sqlite_statement_report_finalized (error);
  return stmt;
}

/* Turns a failed SQLite call on the live statement into its owner's error. */
static inline void
morvek_sqlite_statement_check (MorvekSqliteStatement *self, gint code, GError **error)
{
  g_return_if_fail (self != NULL);

  if (G_UNLIKELY (code != SQLITE_OK))
    morvek_sqlite_statement_report_failure (self, code, error);
}

/* A refused bind carries the code SQLite returned with its text: it sets
 * nothing else on the connection, whose error another thread may have
 * replaced since. */
static G_GNUC_NO_INLINE MORVEK_SQLITE_COLD void
morvek_sqlite_statement_report_bind_failure (MorvekSqliteStatement *self, gint code, GError **error)
{
  _morvek_sqlite_report_bind_refused (self->priv->owner, code, error);
}

static inline void
morvek_sqlite_statement_check_bind (MorvekSqliteStatement *self, gint code, GError **error)
{
  g_return_if_fail (self != NULL);

  if (G_UNLIKELY (code != SQLITE_OK))
    {
      morvek_sqlite_statement_report_bind_failure (self, code, error);
      return;
    }
  /* SQLite takes a bind only on a rewound statement: one that a fetch left
   * at its end, which starts a run with the values bound now. */
  self->priv->at_end = FALSE;
}

/* Finalises the SQLite statement before the connection reference goes:
 * dropping that reference may finalise the connection and close its
 * handle. The registries left are whichever hold the statement, its
 * owner's unless a caller registered it elsewhere too. Running it again
 * does nothing. */
static void
morvek_sqlite_statement_release (MorvekSqliteStatement *self)
{
  MorvekSqliteStatementPrivate *priv = self->priv;

  g_clear_pointer (&priv->stmt, sqlite3_finalize);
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

static MorvekSqliteColumnType
morvek_sqlite_column_type_from_sqlite (int type)
{
  switch (type)
    {
    case SQLITE_INTEGER:
      return MORVEK_SQLITE_COLUMN_TYPE_INTEGER;
    case SQLITE_FLOAT:
      return MORVEK_SQLITE_COLUMN_TYPE_FLOAT;
    case SQLITE_TEXT:
      return MORVEK_SQLITE_COLUMN_TYPE_TEXT;
    case SQLITE_BLOB:
      return MORVEK_SQLITE_COLUMN_TYPE_BLOB;
    default:
      return MORVEK_SQLITE_COLUMN_TYPE_NULL;
    }
}

static GBytes *
morvek_sqlite_bytes_new_empty (void)
{
  gpointer empty = g_malloc0_n (0, 1);
  GBytes *bytes = g_bytes_new (empty, 0);

  g_free (empty);
  return bytes;
}

/* The blob reader's answer when SQLite gives no bytes: an empty #GBytes
 * for SQL NULL and for a zero-length value, NULL when SQLite failed. A
 * zero-length BLOB or TEXT value keeps its type; one that SQLite failed to
 * convert reads as NULL afterwards. */
static G_GNUC_NO_INLINE MORVEK_SQLITE_COLD GBytes *
morvek_sqlite_statement_empty_blob (MorvekSqliteStatement *self, int index, GError **error)
{
  MorvekSqliteCallerMark mark (self->priv->stmt);

  if (sqlite3_column_type (self->priv->stmt, index) == SQLITE_NULL
      && morvek_sqlite_statement_check_null_answer (self, error))
    return NULL;

  return morvek_sqlite_bytes_new_empty ();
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
  morvek_sqlite_statement_release (MORVEK_SQLITE_STATEMENT (object));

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

  morvek_sqlite_statement_release (self);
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
 * morvek_sqlite_statement_bind_null:
 * @self: a #MorvekSqliteStatement
 * @index: the parameter number, from 1
 * @error: return location for a #GError, or %NULL
 *
 * Binds SQL NULL to parameter @index.
 */
void
morvek_sqlite_statement_bind_null (MorvekSqliteStatement *self, gint index, GError **error)
{
  g_return_if_fail (self != NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return;
  _morvek_sqlite_marked (stmt,
                         [=] { morvek_sqlite_statement_check_bind (self, sqlite3_bind_null (stmt, index), error); });
}

/**
 * morvek_sqlite_statement_bind_int64:
 * @self: a #MorvekSqliteStatement
 * @index: the parameter number, from 1
 * @value: the integer
 * @error: return location for a #GError, or %NULL
 *
 * Binds a 64-bit integer to parameter @index.
 */
void
morvek_sqlite_statement_bind_int64 (MorvekSqliteStatement *self, gint index, gint64 value, GError **error)
{
  g_return_if_fail (self != NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return;
  _morvek_sqlite_marked (
    stmt, [=] { morvek_sqlite_statement_check_bind (self, sqlite3_bind_int64 (stmt, index, value), error); });
}

/**
 * morvek_sqlite_statement_bind_double:
 * @self: a #MorvekSqliteStatement
 * @index: the parameter number, from 1
 * @value: the real
 * @error: return location for a #GError, or %NULL
 *
 * Binds a double to parameter @index.
 */
void
morvek_sqlite_statement_bind_double (MorvekSqliteStatement *self, gint index, gdouble value, GError **error)
{
  g_return_if_fail (self != NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return;
  _morvek_sqlite_marked (
    stmt, [=] { morvek_sqlite_statement_check_bind (self, sqlite3_bind_double (stmt, index, value), error); });
}

/**
 * morvek_sqlite_statement_bind_text:
 * @self: a #MorvekSqliteStatement
 * @index: the parameter number, from 1
 * @value: UTF-8 text, bound up to its first NUL
 * @error: return location for a #GError, or %NULL
 *
 * Binds a copy of @value to parameter @index; @value may be freed or
 * changed as soon as the call returns.
 */
void
morvek_sqlite_statement_bind_text (MorvekSqliteStatement *self, gint index, const gchar *value, GError **error)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (value != NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return;
  _morvek_sqlite_marked (stmt, [=] {
    /* SQLite owns the copy from the call on and frees it, on failure too. */
    morvek_sqlite_statement_check_bind (self, sqlite3_bind_text (stmt, index, g_strdup (value), -1, g_free), error);
  });
}

/**
 * morvek_sqlite_statement_bind_blob:
 * @self: a #MorvekSqliteStatement
 * @index: the parameter number, from 1
 * @value: the bytes; an empty #GBytes binds a zero-length BLOB, not NULL
 * @error: return location for a #GError, or %NULL
 *
 * Binds a copy of @value to parameter @index; @value may be released as
 * soon as the call returns. More than %G_MAXINT bytes fail with
 * %SQLITE_TOOBIG, leaving the previous binding in place.
 */
void
morvek_sqlite_statement_bind_blob (MorvekSqliteStatement *self, gint index, GBytes *value, GError **error)
{
  g_return_if_fail (self != NULL);
  g_return_if_fail (value != NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return;
  _morvek_sqlite_marked (stmt, [=] {
    gsize size = g_bytes_get_size (value);
    int rc;

    if (size > MORVEK_SQLITE_MAX_BLOB_SIZE)
      {
        g_propagate_error (error,
                           morvek_sqlite_sqlite_error (SQLITE_TOOBIG, "blob exceeds the maximum size sqlite can bind"));
        return;
      }

    if (size == 0)
      {
        rc = sqlite3_bind_zeroblob (stmt, index, 0);
      }
    else
      {
        gpointer copy = g_malloc (size);

        memcpy (copy, g_bytes_get_data (value, NULL), size);
        /* SQLite owns the copy from the call on and frees it, on failure too. */
        rc = sqlite3_bind_blob (stmt, index, copy, (int) size, g_free);
      }

    morvek_sqlite_statement_check_bind (self, rc, error);
  });
}

/**
 * morvek_sqlite_statement_bind_parameter_index:
 * @self: a #MorvekSqliteStatement
 * @name: the parameter's name with its prefix, as in ":id" or "$name"
 * @error: return location for a #GError, or %NULL
 *
 * Looks up the number of a named parameter, for the `bind_*` calls.
 *
 * ```c
 * gint id = morvek_sqlite_statement_bind_parameter_index (stmt, ":id", &error);
 * if (id > 0)
 *   morvek_sqlite_statement_bind_int64 (stmt, id, 42, &error);
 * ```
 *
 * The name is compared exactly, prefix included: ":id" does not find
 * `$id`. To bind by name without looking numbers up, see
 * morvek_sqlite_statement_bind_values().
 *
 * Returns: the number of the parameter called @name, or 0 when there is
 *   none; -1 with @error set when the statement is released
 */
gint
morvek_sqlite_statement_bind_parameter_index (MorvekSqliteStatement *self, const gchar *name, GError **error)
{
  g_return_val_if_fail (self != NULL, -1);
  g_return_val_if_fail (name != NULL, -1);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return -1;

  return sqlite3_bind_parameter_index (stmt, name);
}

/**
 * morvek_sqlite_statement_bind_parameter_name:
 * @self: a #MorvekSqliteStatement
 * @index: the parameter number, from 1
 * @error: return location for a #GError, or %NULL
 *
 * Gives the name of a parameter, prefix included (":id", "@id", "$id" or
 * "?5" for a numbered one). A plain `?` has no name.
 *
 * Returns: (transfer full) (nullable): a copy of the name of parameter
 *   @index with its prefix, or %NULL when it has none or does not exist
 */
gchar *
morvek_sqlite_statement_bind_parameter_name (MorvekSqliteStatement *self, gint index, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return NULL;

  return g_strdup (sqlite3_bind_parameter_name (stmt, index));
}

/**
 * morvek_sqlite_statement_clear_bindings:
 * @self: a #MorvekSqliteStatement
 * @error: return location for a #GError, or %NULL
 *
 * Sets every parameter back to NULL. A running statement, one stepped and
 * neither reset nor run to its end, keeps its bindings and fails with
 * %SQLITE_MISUSE, as a bind does.
 */
void
morvek_sqlite_statement_clear_bindings (MorvekSqliteStatement *self, GError **error)
{
  g_return_if_fail (self != NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return;
  _morvek_sqlite_marked (stmt, [=] {
    /* SQLite frees the values it clears, and the current row may still point
     * into them; unlike a bind it does not refuse a running statement. */
    if (sqlite3_stmt_busy (stmt))
      {
        morvek_sqlite_statement_report_running (error);
        return;
      }

    morvek_sqlite_statement_check (self, sqlite3_clear_bindings (stmt), error);
  });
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
  int rc = _morvek_sqlite_marked (stmt, [=] { return sqlite3_step (stmt); });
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

/**
 * morvek_sqlite_statement_column_name:
 * @self: a #MorvekSqliteStatement
 * @index: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Gives the name of a result column: its alias where the query gives one
 * (`SELECT count(*) AS n`), else a name SQLite chooses.
 *
 * Returns: (transfer full) (nullable): a copy of the column's name, or
 *   %NULL for a column out of range or with @error set when the statement
 *   is released
 */
gchar *
morvek_sqlite_statement_column_name (MorvekSqliteStatement *self, gint index, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return NULL;
  return _morvek_sqlite_marked (stmt, [=] { return g_strdup (sqlite3_column_name (stmt, index)); });
}

/**
 * morvek_sqlite_statement_column_decltype:
 * @self: a #MorvekSqliteStatement
 * @index: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Gives the type a result column was declared with in its table, such as
 * "TEXT" or "INTEGER". SQLite stores each value in its own storage class,
 * whatever the declaration: morvek_sqlite_statement_column_type() tells the
 * class of the current row's value.
 *
 * Returns: (transfer full) (nullable): a copy of the column's declared
 *   type, or %NULL for an expression, a column out of range or with @error
 *   set when the statement is released
 */
gchar *
morvek_sqlite_statement_column_decltype (MorvekSqliteStatement *self, gint index, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return NULL;
  return _morvek_sqlite_marked (stmt, [=] { return g_strdup (sqlite3_column_decltype (stmt, index)); });
}

/**
 * morvek_sqlite_statement_column_type:
 * @self: a #MorvekSqliteStatement
 * @index: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Tells the storage class of a column's value in the current row, for
 * instance to tell SQL NULL from an empty text or a 0.
 *
 * ```c
 * if (morvek_sqlite_statement_column_type (stmt, 2, &error) == MORVEK_SQLITE_COLUMN_TYPE_NULL)
 *   printf ("no price\n");
 * ```
 *
 * Call it before any other reader of the column: a reader may convert the
 * value and so change its class. A column out of range reads as NULL.
 *
 * Returns: the storage class of the column's value in the current row;
 *   %MORVEK_SQLITE_COLUMN_TYPE_INTEGER with @error set when the statement
 *   is released
 */
MorvekSqliteColumnType
morvek_sqlite_statement_column_type (MorvekSqliteStatement *self, gint index, GError **error)
{
  g_return_val_if_fail (self != NULL, MORVEK_SQLITE_COLUMN_TYPE_INTEGER);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return MORVEK_SQLITE_COLUMN_TYPE_INTEGER;
  return _morvek_sqlite_marked (
    stmt, [=] { return morvek_sqlite_column_type_from_sqlite (sqlite3_column_type (stmt, index)); });
}

/**
 * morvek_sqlite_statement_column_int64:
 * @self: a #MorvekSqliteStatement
 * @index: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Reads a column of the current row as a 64-bit integer.
 *
 * ```c
 * while (morvek_sqlite_statement_step (stmt, &error) == MORVEK_SQLITE_STEP_RESULT_ROW && error == NULL)
 *   total += morvek_sqlite_statement_column_int64 (stmt, 0, NULL);
 * ```
 *
 * A real is truncated towards zero, a text is read as far as it is a
 * number, SQL NULL and a column out of range read as 0.
 *
 * Returns: the column's value as an integer, converted by SQLite's rules;
 *   -1 with @error set when the statement is released
 */
gint64
morvek_sqlite_statement_column_int64 (MorvekSqliteStatement *self, gint index, GError **error)
{
  g_return_val_if_fail (self != NULL, -1);

  sqlite3_stmt *stmt = self->priv->stmt;
  if (G_UNLIKELY (stmt == NULL))
    return morvek_sqlite_statement_finalized_value<gint64> (error, -1);
  return _morvek_sqlite_marked (stmt, [=] { return sqlite3_column_int64 (stmt, index); });
}

/**
 * morvek_sqlite_statement_column_double:
 * @self: a #MorvekSqliteStatement
 * @index: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Reads a column of the current row as a double.
 *
 * An integer is converted, a text is read as far as it is a number, SQL
 * NULL and a column out of range read as 0.0.
 *
 * Returns: the column's value as a double, converted by SQLite's rules;
 *   -1.0 with @error set when the statement is released
 */
gdouble
morvek_sqlite_statement_column_double (MorvekSqliteStatement *self, gint index, GError **error)
{
  g_return_val_if_fail (self != NULL, -1.0);

  sqlite3_stmt *stmt = self->priv->stmt;
  if (G_UNLIKELY (stmt == NULL))
    return morvek_sqlite_statement_finalized_value<gdouble> (error, -1.0);
  return _morvek_sqlite_marked (stmt, [=] { return sqlite3_column_double (stmt, index); });
}

/**
 * morvek_sqlite_statement_column_text:
 * @self: a #MorvekSqliteStatement
 * @index: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Reads a column of the current row as UTF-8 text, a copy that outlives
 * the row.
 *
 * ```c
 * g_autofree gchar *name = morvek_sqlite_statement_column_text (stmt, 0, &error);
 * printf ("%s\n", name != NULL ? name : "(null)");
 * ```
 *
 * A number is converted to its text. SQL NULL and a column out of range
 * read as %NULL without an error; morvek_sqlite_statement_column_type()
 * tells them from a failure.
 *
 * Returns: (transfer full) (nullable): a copy of the column's value as
 *   text, up to its first NUL, or %NULL for SQL NULL; %NULL with @error
 *   set when SQLite has no memory to convert the value
 */
gchar *
morvek_sqlite_statement_column_text (MorvekSqliteStatement *self, gint index, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return NULL;
  /* Only the read is marked: what follows takes the connection lock, if
   * anything, which marks the caller itself. */
  const unsigned char *text = _morvek_sqlite_marked (stmt, [=] { return sqlite3_column_text (stmt, index); });
  if (G_UNLIKELY (text == NULL))
    {
      morvek_sqlite_statement_check_null_answer (self, error);
      return NULL;
    }

  return g_strdup ((const gchar *) text);
}

/**
 * morvek_sqlite_statement_column_blob:
 * @self: a #MorvekSqliteStatement
 * @index: the column number, from 0
 * @error: return location for a #GError, or %NULL
 *
 * Copies the column's value as bytes. SQL NULL and a zero-length blob both
 * give an empty #GBytes. The copy outlives the current row. When SQLite has
 * no memory to convert the value, the reader fails with %SQLITE_NOMEM.
 *
 * Returns: (transfer full): a new #GBytes, or %NULL with @error set
 */
GBytes *
morvek_sqlite_statement_column_blob (MorvekSqliteStatement *self, gint index, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return NULL;
  /* SQLite answers NULL for every value without bytes, and bytes only
   * with a length of at least one. */
  const void *data = _morvek_sqlite_marked (stmt, [=] { return sqlite3_column_blob (stmt, index); });
  if (G_UNLIKELY (data == NULL))
    return morvek_sqlite_statement_empty_blob (self, index, error);

  /* sqlite3_column_bytes after sqlite3_column_blob: it then counts the
   * bytes of the value as a blob, not as converted text. */
  int n = _morvek_sqlite_marked (stmt, [=] { return sqlite3_column_bytes (stmt, index); });

  gpointer copy = g_malloc0_n (n, 1);
  memcpy (copy, data, n);
  /* The GBytes takes the buffer over; no second copy. */
  return g_bytes_new_take (copy, n);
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

  int rc = _morvek_sqlite_marked (stmt, [=] { return sqlite3_step (stmt); });
  if (G_LIKELY (rc == SQLITE_ROW))
    return TRUE;
  if (rc == SQLITE_DONE)
    self->priv->at_end = TRUE;
  else
    morvek_sqlite_statement_report_step_failure (self, rc, error);
  return FALSE;
}

/**
 * morvek_sqlite_statement_column_index:
 * @self: a #MorvekSqliteStatement
 * @name: a column name (its alias where the query gives one), compared
 *   exactly
 * @error: return location for a #GError, or %NULL
 *
 * Looks up a result column by name, for the column readers.
 *
 * ```c
 * gint price = morvek_sqlite_statement_column_index (stmt, "price", &error);
 * ```
 *
 * Returns: the number of the first result column called @name, or -1 when
 *   there is none or with @error set when the statement is released
 */
gint
morvek_sqlite_statement_column_index (MorvekSqliteStatement *self, const gchar *name, GError **error)
{
  g_return_val_if_fail (self != NULL, -1);
  g_return_val_if_fail (name != NULL, -1);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return -1;
  return _morvek_sqlite_marked (stmt, [=] () -> gint {
    int n_columns = sqlite3_column_count (stmt);
    for (int i = 0; i < n_columns; i++)
      if (g_strcmp0 (sqlite3_column_name (stmt, i), name) == 0)
        return i;
    return -1;
  });
}

/**
 * morvek_sqlite_statement_bind_zeroblob:
 * @self: a #MorvekSqliteStatement
 * @index: the parameter number, from 1
 * @size: the blob's size in bytes
 * @error: return location for a #GError, or %NULL
 *
 * Binds a blob of @size zero bytes, to be written in place later. A size
 * past the connection's length limit fails with %SQLITE_TOOBIG. A
 * statement at its end is reset first: the new value starts a new run.
 */
void
morvek_sqlite_statement_bind_zeroblob (MorvekSqliteStatement *self, gint index, guint64 size, GError **error)
{
  g_return_if_fail (self != NULL);

  sqlite3_stmt *stmt = morvek_sqlite_statement_require_stmt (self, error);
  if (stmt == NULL)
    return;
  _morvek_sqlite_marked (stmt, [=] {
    _morvek_sqlite_statement_ready_to_bind (self);
    morvek_sqlite_statement_check_bind (self, sqlite3_bind_zeroblob64 (stmt, index, size), error);
  });
}
