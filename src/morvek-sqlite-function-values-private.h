/* morvek-sqlite-function-values-private.h: the values of SQL functions
 * between SQLite and GLib (function-values.cpp); never installed. */

#ifndef MORVEK_SQLITE_FUNCTION_VALUES_PRIVATE_H
#define MORVEK_SQLITE_FUNCTION_VALUES_PRIVATE_H

#include "morvek-sqlite-basics-private.h"

/* Sets @out (unset) to @value: an int64, a double, a string (SQLite's own
 * while the call lasts, or a repaired copy of text that is not UTF-8), a
 * #GBytes or, for SQL NULL, a %NULL variant. */
G_GNUC_INTERNAL void _morvek_sqlite_value_from_sqlite (sqlite3_value *value, GValue *out);

/* Sets the result of @context to @value (unset: NULL), or fails it with
 * SQLITE_MISMATCH naming the function @name and the value's type. */
G_GNUC_INTERNAL void
_morvek_sqlite_result_from_value (sqlite3_context *context, const gchar *name, const GValue *value);

/* Fails the statement with the callback's @error: one of the library's
 * domain as it is, message and code; any other with SQLITE_ERROR, its
 * message after @name (and after the class of a JavaScript exception). */
G_GNUC_INTERNAL void _morvek_sqlite_result_error (sqlite3_context *context, const gchar *name, const GError *error);

#endif /* MORVEK_SQLITE_FUNCTION_VALUES_PRIVATE_H */
