/* morvek-sqlite.h: SQLite 3 connections and prepared statements as GObjects
 *
 * The whole public interface of libmorveksqlite. Pure C; the functions are
 * documented where they are defined.
 */

#ifndef MORVEK_SQLITE_H
#define MORVEK_SQLITE_H

#include <glib-object.h>
#include <sqlite3.h>

G_BEGIN_DECLS

/**
 * MORVEK_SQLITE_API:
 *
 * Marks a function that the shared library exports.
 */
#define MORVEK_SQLITE_API __attribute__ ((visibility ("default"))) extern

/* ---------------------------------------------------------------- errors */

/**
 * MORVEK_SQLITE_SQLITE_ERROR:
 *
 * The error domain of every #GError the library reports. An error's code is
 * an SQLite result code, primary (`SQLITE_BUSY`) or extended
 * (`SQLITE_CONSTRAINT_UNIQUE`), not a member of #MorvekSqliteSqliteError:
 * compare it with SQLite's own constants.
 */
#define MORVEK_SQLITE_SQLITE_ERROR (morvek_sqlite_sqlite_error_quark ())

/**
 * MorvekSqliteSqliteError:
 * @MORVEK_SQLITE_SQLITE_ERROR_FAILED: names the domain for GObject
 *   consumers; codes in use are SQLite's result codes
 *
 * The enumeration registered for the #MORVEK_SQLITE_SQLITE_ERROR domain.
 */
typedef enum {
  MORVEK_SQLITE_SQLITE_ERROR_FAILED = 0
} MorvekSqliteSqliteError;

#define MORVEK_SQLITE_TYPE_SQLITE_ERROR (morvek_sqlite_sqlite_error_get_type ())

MORVEK_SQLITE_API GQuark morvek_sqlite_sqlite_error_quark (void);
MORVEK_SQLITE_API GType morvek_sqlite_sqlite_error_get_type (void) G_GNUC_CONST;
MORVEK_SQLITE_API GError *morvek_sqlite_sqlite_error (gint code, const gchar *message);

/* ---------------------------------------------------------- enumerations */

/**
 * MorvekSqliteOpenMode:
 * @MORVEK_SQLITE_OPEN_MODE_READONLY: open an existing database for reading
 * @MORVEK_SQLITE_OPEN_MODE_READWRITE: open an existing database for reading
 *   and writing
 * @MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE: open for reading and writing,
 *   creating the database when it does not exist; any other value opens
 *   this way too
 *
 * How morvek_sqlite_database_open() opens a database.
 */
typedef enum {
  MORVEK_SQLITE_OPEN_MODE_READONLY = 0,
  MORVEK_SQLITE_OPEN_MODE_READWRITE = 1,
  MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE = 2
} MorvekSqliteOpenMode;

/**
 * MorvekSqliteStepResult:
 * @MORVEK_SQLITE_STEP_RESULT_ROW: a result row is current and can be read
 * @MORVEK_SQLITE_STEP_RESULT_DONE: the statement has run to completion
 *
 * The outcome of morvek_sqlite_statement_step(). A failed step also returns
 * 0, so only its error tells a failure from a row.
 */
typedef enum {
  MORVEK_SQLITE_STEP_RESULT_ROW = 0,
  MORVEK_SQLITE_STEP_RESULT_DONE = 1
} MorvekSqliteStepResult;

/**
 * MorvekSqliteColumnType:
 * @MORVEK_SQLITE_COLUMN_TYPE_INTEGER: a 64-bit signed integer
 * @MORVEK_SQLITE_COLUMN_TYPE_FLOAT: a double
 * @MORVEK_SQLITE_COLUMN_TYPE_TEXT: a string
 * @MORVEK_SQLITE_COLUMN_TYPE_BLOB: a byte buffer
 * @MORVEK_SQLITE_COLUMN_TYPE_NULL: SQL NULL
 *
 * The storage class of a value in the current row. Each value is one less
 * than SQLite's fundamental type code for the same class.
 */
typedef enum {
  MORVEK_SQLITE_COLUMN_TYPE_INTEGER = 0,
  MORVEK_SQLITE_COLUMN_TYPE_FLOAT = 1,
  MORVEK_SQLITE_COLUMN_TYPE_TEXT = 2,
  MORVEK_SQLITE_COLUMN_TYPE_BLOB = 3,
  MORVEK_SQLITE_COLUMN_TYPE_NULL = 4
} MorvekSqliteColumnType;

#define MORVEK_SQLITE_TYPE_OPEN_MODE (morvek_sqlite_open_mode_get_type ())
#define MORVEK_SQLITE_TYPE_STEP_RESULT (morvek_sqlite_step_result_get_type ())
#define MORVEK_SQLITE_TYPE_COLUMN_TYPE (morvek_sqlite_column_type_get_type ())

MORVEK_SQLITE_API GType morvek_sqlite_open_mode_get_type (void) G_GNUC_CONST;
MORVEK_SQLITE_API GType morvek_sqlite_step_result_get_type (void) G_GNUC_CONST;
MORVEK_SQLITE_API GType morvek_sqlite_column_type_get_type (void) G_GNUC_CONST;

/* ------------------------------------------------------------ the types */

#define MORVEK_SQLITE_TYPE_DATABASE (morvek_sqlite_database_get_type ())
#define MORVEK_SQLITE_DATABASE(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), MORVEK_SQLITE_TYPE_DATABASE, MorvekSqliteDatabase))
#define MORVEK_SQLITE_DATABASE_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST ((klass), MORVEK_SQLITE_TYPE_DATABASE, MorvekSqliteDatabaseClass))
#define MORVEK_SQLITE_IS_DATABASE(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), MORVEK_SQLITE_TYPE_DATABASE))
#define MORVEK_SQLITE_IS_DATABASE_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), MORVEK_SQLITE_TYPE_DATABASE))
#define MORVEK_SQLITE_DATABASE_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), MORVEK_SQLITE_TYPE_DATABASE, MorvekSqliteDatabaseClass))

#define MORVEK_SQLITE_TYPE_STATEMENT (morvek_sqlite_statement_get_type ())
#define MORVEK_SQLITE_STATEMENT(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), MORVEK_SQLITE_TYPE_STATEMENT, MorvekSqliteStatement))
#define MORVEK_SQLITE_STATEMENT_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST ((klass), MORVEK_SQLITE_TYPE_STATEMENT, MorvekSqliteStatementClass))
#define MORVEK_SQLITE_IS_STATEMENT(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), MORVEK_SQLITE_TYPE_STATEMENT))
#define MORVEK_SQLITE_IS_STATEMENT_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), MORVEK_SQLITE_TYPE_STATEMENT))
#define MORVEK_SQLITE_STATEMENT_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), MORVEK_SQLITE_TYPE_STATEMENT, MorvekSqliteStatementClass))

typedef struct _MorvekSqliteDatabase MorvekSqliteDatabase;
typedef struct _MorvekSqliteDatabaseClass MorvekSqliteDatabaseClass;
typedef struct _MorvekSqliteDatabasePrivate MorvekSqliteDatabasePrivate;

typedef struct _MorvekSqliteStatement MorvekSqliteStatement;
typedef struct _MorvekSqliteStatementClass MorvekSqliteStatementClass;
typedef struct _MorvekSqliteStatementPrivate MorvekSqliteStatementPrivate;

/**
 * MorvekSqliteDatabase:
 *
 * One SQLite connection. Only morvek_sqlite_database_open() makes an open
 * one; a closed connection never reopens.
 */
struct _MorvekSqliteDatabase {
  GObject parent_instance;
  MorvekSqliteDatabasePrivate *priv;
};

/**
 * MorvekSqliteDatabaseClass:
 * @parent_class: the parent class
 *
 * The class of #MorvekSqliteDatabase; it adds nothing to #GObjectClass.
 */
struct _MorvekSqliteDatabaseClass {
  GObjectClass parent_class;
};

/**
 * MorvekSqliteStatement:
 *
 * One prepared statement of a #MorvekSqliteDatabase. While it is live it
 * holds a reference on its connection.
 */
struct _MorvekSqliteStatement {
  GObject parent_instance;
  MorvekSqliteStatementPrivate *priv;
};

/**
 * MorvekSqliteStatementClass:
 * @parent_class: the parent class
 *
 * The class of #MorvekSqliteStatement; it adds nothing to #GObjectClass.
 */
struct _MorvekSqliteStatementClass {
  GObjectClass parent_class;
};

G_DEFINE_AUTOPTR_CLEANUP_FUNC (MorvekSqliteDatabase, g_object_unref)
G_DEFINE_AUTOPTR_CLEANUP_FUNC (MorvekSqliteStatement, g_object_unref)

/* ------------------------------------------------------------ connection */

MORVEK_SQLITE_API GType morvek_sqlite_database_get_type (void) G_GNUC_CONST;
MORVEK_SQLITE_API MorvekSqliteDatabase *morvek_sqlite_database_construct (GType object_type);
MORVEK_SQLITE_API MorvekSqliteDatabase *morvek_sqlite_database_new (void);
MORVEK_SQLITE_API MorvekSqliteDatabase *
morvek_sqlite_database_open (const gchar *path, MorvekSqliteOpenMode mode, gboolean uri, GError **error);
MORVEK_SQLITE_API void morvek_sqlite_database_close (MorvekSqliteDatabase *self);
MORVEK_SQLITE_API void morvek_sqlite_database_register (MorvekSqliteDatabase *self, MorvekSqliteStatement *stmt);
MORVEK_SQLITE_API void morvek_sqlite_database_unregister (MorvekSqliteDatabase *self, MorvekSqliteStatement *stmt);
MORVEK_SQLITE_API GError *
morvek_sqlite_database_make_error (MorvekSqliteDatabase *self, gint code, const gchar *message);
MORVEK_SQLITE_API gboolean morvek_sqlite_database_get_is_open (MorvekSqliteDatabase *self);
MORVEK_SQLITE_API gint64 morvek_sqlite_database_get_last_insert_rowid (MorvekSqliteDatabase *self);
MORVEK_SQLITE_API gint64 morvek_sqlite_database_get_changes (MorvekSqliteDatabase *self);
MORVEK_SQLITE_API gboolean morvek_sqlite_database_get_in_transaction (MorvekSqliteDatabase *self);
MORVEK_SQLITE_API void morvek_sqlite_database_exec (MorvekSqliteDatabase *self, const gchar *sql, GError **error);
MORVEK_SQLITE_API MorvekSqliteStatement *
morvek_sqlite_database_prepare (MorvekSqliteDatabase *self, const gchar *sql, GError **error);

/* ------------------------------------------------------------- statement */

MORVEK_SQLITE_API GType morvek_sqlite_statement_get_type (void) G_GNUC_CONST;
MORVEK_SQLITE_API MorvekSqliteStatement *
morvek_sqlite_statement_construct (GType object_type, MorvekSqliteDatabase *owner, sqlite3_stmt *stmt);
MORVEK_SQLITE_API MorvekSqliteStatement *morvek_sqlite_statement_new (MorvekSqliteDatabase *owner, sqlite3_stmt *stmt);
MORVEK_SQLITE_API void morvek_sqlite_statement_close (MorvekSqliteStatement *self);
MORVEK_SQLITE_API gboolean morvek_sqlite_statement_get_is_valid (MorvekSqliteStatement *self);
MORVEK_SQLITE_API gint morvek_sqlite_statement_get_column_count (MorvekSqliteStatement *self);
MORVEK_SQLITE_API gint morvek_sqlite_statement_get_bind_parameter_count (MorvekSqliteStatement *self);
MORVEK_SQLITE_API gchar *morvek_sqlite_statement_get_sql (MorvekSqliteStatement *self);
MORVEK_SQLITE_API gchar *morvek_sqlite_statement_get_expanded_sql (MorvekSqliteStatement *self);

MORVEK_SQLITE_API void morvek_sqlite_statement_bind_null (MorvekSqliteStatement *self, gint index, GError **error);
MORVEK_SQLITE_API void
morvek_sqlite_statement_bind_int64 (MorvekSqliteStatement *self, gint index, gint64 value, GError **error);
MORVEK_SQLITE_API void
morvek_sqlite_statement_bind_double (MorvekSqliteStatement *self, gint index, gdouble value, GError **error);
MORVEK_SQLITE_API void
morvek_sqlite_statement_bind_text (MorvekSqliteStatement *self, gint index, const gchar *value, GError **error);
MORVEK_SQLITE_API void
morvek_sqlite_statement_bind_blob (MorvekSqliteStatement *self, gint index, GBytes *value, GError **error);
MORVEK_SQLITE_API gint morvek_sqlite_statement_bind_parameter_index (MorvekSqliteStatement *self,
                                                                     const gchar *name,
                                                                     GError **error);
MORVEK_SQLITE_API gchar *
morvek_sqlite_statement_bind_parameter_name (MorvekSqliteStatement *self, gint index, GError **error);
MORVEK_SQLITE_API void morvek_sqlite_statement_clear_bindings (MorvekSqliteStatement *self, GError **error);

MORVEK_SQLITE_API MorvekSqliteStepResult morvek_sqlite_statement_step (MorvekSqliteStatement *self, GError **error);
MORVEK_SQLITE_API void morvek_sqlite_statement_reset (MorvekSqliteStatement *self, GError **error);
MORVEK_SQLITE_API gchar *morvek_sqlite_statement_column_name (MorvekSqliteStatement *self, gint index, GError **error);
MORVEK_SQLITE_API gchar *
morvek_sqlite_statement_column_decltype (MorvekSqliteStatement *self, gint index, GError **error);
MORVEK_SQLITE_API MorvekSqliteColumnType morvek_sqlite_statement_column_type (MorvekSqliteStatement *self,
                                                                              gint index,
                                                                              GError **error);
MORVEK_SQLITE_API gint64 morvek_sqlite_statement_column_int64 (MorvekSqliteStatement *self, gint index, GError **error);
MORVEK_SQLITE_API gdouble morvek_sqlite_statement_column_double (MorvekSqliteStatement *self,
                                                                 gint index,
                                                                 GError **error);
MORVEK_SQLITE_API gchar *morvek_sqlite_statement_column_text (MorvekSqliteStatement *self, gint index, GError **error);
MORVEK_SQLITE_API GBytes *morvek_sqlite_statement_column_blob (MorvekSqliteStatement *self, gint index, GError **error);

G_END_DECLS

#endif /* MORVEK_SQLITE_H */
