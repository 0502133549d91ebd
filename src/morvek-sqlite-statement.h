/* morvek-sqlite-statement.h: the prepared-statement class MorvekSqliteStatement
 *
 * Part of the public interface of libmorveksqlite; include <morvek-sqlite.h>.
 */

#ifndef MORVEK_SQLITE_STATEMENT_H
#define MORVEK_SQLITE_STATEMENT_H

#if !defined(MORVEK_SQLITE_INSIDE) && !defined(MORVEK_SQLITE_COMPILATION)
#error "Only <morvek-sqlite.h> can be included directly."
#endif

#include "morvek-sqlite-enums.h"

/* Declares the C interface to one compiled SQLite statement, wrapped as a GObject: parameters are
   bound, the statement is run, and its columns are read from the current row. A run can be driven
   a step at a time, or rows can be taken as an object or in batches. These calls share the one
   SQLite handle, its bindings and its position, so moving on in one of them changes what the
   column readers see. Once the handle is released, calls that need it report the
   statement-finalized error through their GError. */
G_BEGIN_DECLS

#define MORVEK_SQLITE_TYPE_STATEMENT (morvek_sqlite_statement_get_type ())
#define MORVEK_SQLITE_STATEMENT(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), MORVEK_SQLITE_TYPE_STATEMENT, MorvekSqliteStatement))
#define MORVEK_SQLITE_STATEMENT_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST ((klass), MORVEK_SQLITE_TYPE_STATEMENT, MorvekSqliteStatementClass))
#define MORVEK_SQLITE_IS_STATEMENT(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), MORVEK_SQLITE_TYPE_STATEMENT))
#define MORVEK_SQLITE_IS_STATEMENT_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), MORVEK_SQLITE_TYPE_STATEMENT))
#define MORVEK_SQLITE_STATEMENT_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), MORVEK_SQLITE_TYPE_STATEMENT, MorvekSqliteStatementClass))

/**
 * MorvekSqliteStatement:
 *
 * One prepared statement of a #MorvekSqliteDatabase. While it is live it
 * holds a reference on its connection.
 */
struct _MorvekSqliteStatement {
  /* GObject needs the parent instance as the first member, because casts between the two types
     reuse the same address. */
  GObject parent_instance;
  /* Keeps the handle, the owner and the end-of-run flag out of the public struct, so they can
     change without altering its layout. */
  MorvekSqliteStatementPrivate *priv;
};

/**
 * MorvekSqliteStatementClass:
 * @parent_class: the parent class
 *
 * The class of #MorvekSqliteStatement; it adds nothing to #GObjectClass.
 */
struct _MorvekSqliteStatementClass {
  /* Must stay first for the same reason as in the instance struct: GObject treats the start of
     this struct as a GObjectClass. */
  GObjectClass parent_class;
};

/* Lets g_autoptr drop one reference at scope exit; a NULL variable is skipped. Other references
   keep the object alive, so this is not the same as calling close. */
G_DEFINE_AUTOPTR_CLEANUP_FUNC (MorvekSqliteStatement, g_object_unref)

MORVEK_SQLITE_API GType morvek_sqlite_statement_get_type (void) G_GNUC_CONST;
/* Takes the type to create, so that a derived class can build itself through the same path;
   object_type must be this type or one derived from it. */
MORVEK_SQLITE_API MorvekSqliteStatement *
morvek_sqlite_statement_construct (GType object_type, MorvekSqliteDatabase *owner, sqlite3_stmt *stmt);
MORVEK_SQLITE_API MorvekSqliteStatement *morvek_sqlite_statement_new (MorvekSqliteDatabase *owner, sqlite3_stmt *stmt);
MORVEK_SQLITE_API void morvek_sqlite_statement_close (MorvekSqliteStatement *self);
MORVEK_SQLITE_API gboolean morvek_sqlite_statement_get_is_valid (MorvekSqliteStatement *self);
/* There is no GError here, so the result alone cannot explain a released statement. */
MORVEK_SQLITE_API gint morvek_sqlite_statement_get_column_count (MorvekSqliteStatement *self);
MORVEK_SQLITE_API gint morvek_sqlite_statement_get_bind_parameter_count (MorvekSqliteStatement *self);
MORVEK_SQLITE_API gchar *morvek_sqlite_statement_get_sql (MorvekSqliteStatement *self);
MORVEK_SQLITE_API gchar *morvek_sqlite_statement_get_expanded_sql (MorvekSqliteStatement *self);

/* SQLite numbers parameters from 1, so the first ? is index 1. It also refuses a bind on a
   statement that has been stepped and not reset. */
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
/* In SQLite a reset keeps the bound values, so clearing them is a separate act, after which the
   parameters read as NULL. */
MORVEK_SQLITE_API void morvek_sqlite_statement_clear_bindings (MorvekSqliteStatement *self, GError **error);

/* A step after the last row starts another run, whereas next and fetch stay at the end until
   something restarts the statement. */
MORVEK_SQLITE_API MorvekSqliteStepResult morvek_sqlite_statement_step (MorvekSqliteStatement *self, GError **error);
MORVEK_SQLITE_API void morvek_sqlite_statement_reset (MorvekSqliteStatement *self, GError **error);
MORVEK_SQLITE_API gchar *morvek_sqlite_statement_column_name (MorvekSqliteStatement *self, gint index, GError **error);
MORVEK_SQLITE_API gchar *
morvek_sqlite_statement_column_decltype (MorvekSqliteStatement *self, gint index, GError **error);
MORVEK_SQLITE_API MorvekSqliteColumnType morvek_sqlite_statement_column_type (MorvekSqliteStatement *self,
                                                                              gint index,
                                                                              GError **error);
/* SQLite numbers columns from 0, unlike parameters. Zero is also a valid stored value, so a caller
   has to look at the error to tell a failure from a real 0. */
MORVEK_SQLITE_API gint64 morvek_sqlite_statement_column_int64 (MorvekSqliteStatement *self, gint index, GError **error);
MORVEK_SQLITE_API gdouble morvek_sqlite_statement_column_double (MorvekSqliteStatement *self,
                                                                 gint index,
                                                                 GError **error);
/* The string carries no length, so text with an embedded zero byte looks cut short to C string
   functions; column_text_len reports the size as well. */
MORVEK_SQLITE_API gchar *morvek_sqlite_statement_column_text (MorvekSqliteStatement *self, gint index, GError **error);
MORVEK_SQLITE_API GBytes *morvek_sqlite_statement_column_blob (MorvekSqliteStatement *self, gint index, GError **error);

/* Values, rows and bulk binding: statement.cpp, values.cpp, row-batch.cpp */
MORVEK_SQLITE_API gboolean morvek_sqlite_statement_next (MorvekSqliteStatement *self, GError **error);
MORVEK_SQLITE_API gint
morvek_sqlite_statement_column_index (MorvekSqliteStatement *self, const gchar *name, GError **error);
MORVEK_SQLITE_API void
morvek_sqlite_statement_column_value (MorvekSqliteStatement *self, gint index, GValue *value, GError **error);
MORVEK_SQLITE_API void
morvek_sqlite_statement_bind_value (MorvekSqliteStatement *self, gint index, const GValue *value, GError **error);
MORVEK_SQLITE_API void
morvek_sqlite_statement_bind_values (MorvekSqliteStatement *self, GVariant *params, GError **error);
MORVEK_SQLITE_API void
morvek_sqlite_statement_bind_zeroblob (MorvekSqliteStatement *self, gint index, guint64 size, GError **error);
/* The explicit length allows text that holds zero bytes or has no terminator. */
MORVEK_SQLITE_API void morvek_sqlite_statement_bind_text_len (MorvekSqliteStatement *self,
                                                             gint index,
                                                             const guint8 *value,
                                                             gsize length,
                                                             GError **error);
/* The const result is borrowed. SQLite's column text lasts until the statement is stepped, reset
   or finalised, or the column is converted to another type, so copy it to keep it longer. */
MORVEK_SQLITE_API const guint8 *
morvek_sqlite_statement_column_text_len (MorvekSqliteStatement *self, gint index, gsize *length, GError **error);
MORVEK_SQLITE_API gint64
morvek_sqlite_statement_execute (MorvekSqliteStatement *self, gint64 *last_insert_rowid, GError **error);
MORVEK_SQLITE_API guint8 *
morvek_sqlite_statement_next_types (MorvekSqliteStatement *self, gsize *n_columns, GError **error);
/* Batches and rows of one result share a single set of column names, which the statement holds
   between fetches. */
MORVEK_SQLITE_API MorvekSqliteRowBatch *
morvek_sqlite_statement_fetch (MorvekSqliteStatement *self, guint max_rows, GError **error);
MORVEK_SQLITE_API MorvekSqliteRow *morvek_sqlite_statement_get_row (MorvekSqliteStatement *self, GError **error);
/* One step and its row's values in one call: step-values.cpp */
MORVEK_SQLITE_API GValue *
morvek_sqlite_statement_step_values (MorvekSqliteStatement *self, guint *n_values, GError **error);
MORVEK_SQLITE_API gint64 morvek_sqlite_statement_execute_batch (MorvekSqliteStatement *self,
                                                                MorvekSqliteRowBatch *batch,
                                                                GError **error);

/* Closes the C linkage opened above. The library is written in C++, and without this linkage its
   exported names would be mangled and C callers could not link to them. */
G_END_DECLS

#endif /* MORVEK_SQLITE_STATEMENT_H */
