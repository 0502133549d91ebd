/* morvek-sqlite-error.h: the error domain
 *
 * Part of the public interface of libmorveksqlite; include <morvek-sqlite.h>.
 */

#ifndef MORVEK_SQLITE_ERROR_H
#define MORVEK_SQLITE_ERROR_H

#if !defined(MORVEK_SQLITE_INSIDE) && !defined(MORVEK_SQLITE_COMPILATION)
#error "Only <morvek-sqlite.h> can be included directly."
#endif

#include "morvek-sqlite-types.h"

G_BEGIN_DECLS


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
 * The enumeration registered for the `MORVEK_SQLITE_SQLITE_ERROR` domain,
 * whose quark [func@MorvekSqlite.SqliteError.quark] returns.
 */
typedef enum {
  MORVEK_SQLITE_SQLITE_ERROR_FAILED = 0
} MorvekSqliteSqliteError;

#define MORVEK_SQLITE_TYPE_SQLITE_ERROR (morvek_sqlite_sqlite_error_get_type ())

MORVEK_SQLITE_API GQuark morvek_sqlite_sqlite_error_quark (void);
MORVEK_SQLITE_API GType morvek_sqlite_sqlite_error_get_type (void) G_GNUC_CONST;
MORVEK_SQLITE_API GError *morvek_sqlite_sqlite_error (gint code, const gchar *message);

G_END_DECLS

#endif /* MORVEK_SQLITE_ERROR_H */
