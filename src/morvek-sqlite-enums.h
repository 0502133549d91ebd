/* morvek-sqlite-enums.h: the core's enumerations
 *
 * Part of the public interface of libmorveksqlite; include <morvek-sqlite.h>.
 */

#ifndef MORVEK_SQLITE_ENUMS_H
#define MORVEK_SQLITE_ENUMS_H

#if !defined(MORVEK_SQLITE_INSIDE) && !defined(MORVEK_SQLITE_COMPILATION)
#error "Only <morvek-sqlite.h> can be included directly."
#endif

#include "morvek-sqlite-types.h"

G_BEGIN_DECLS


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

G_END_DECLS

#endif /* MORVEK_SQLITE_ENUMS_H */
