/* morvek-sqlite-types.h: the export macro and the class names every header shares
 *
 * Part of the public interface of libmorveksqlite; include <morvek-sqlite.h>.
 */

#ifndef MORVEK_SQLITE_TYPES_H
#define MORVEK_SQLITE_TYPES_H

#if !defined(MORVEK_SQLITE_INSIDE) && !defined(MORVEK_SQLITE_COMPILATION)
#error "Only <morvek-sqlite.h> can be included directly."
#endif

#include <glib-object.h>
#include <sqlite3.h>

G_BEGIN_DECLS

/**
 * MORVEK_SQLITE_API:
 *
 * Marks a function that the shared library exports.
 */
#define MORVEK_SQLITE_API __attribute__ ((visibility ("default"))) extern

typedef struct _MorvekSqliteDatabase MorvekSqliteDatabase;
typedef struct _MorvekSqliteDatabaseClass MorvekSqliteDatabaseClass;
typedef struct _MorvekSqliteDatabasePrivate MorvekSqliteDatabasePrivate;

typedef struct _MorvekSqliteStatement MorvekSqliteStatement;
typedef struct _MorvekSqliteStatementClass MorvekSqliteStatementClass;
typedef struct _MorvekSqliteStatementPrivate MorvekSqliteStatementPrivate;

typedef struct _MorvekSqliteQueryModel MorvekSqliteQueryModel;
typedef struct _MorvekSqliteQueryModelClass MorvekSqliteQueryModelClass;
typedef struct _MorvekSqliteQueryModelPrivate MorvekSqliteQueryModelPrivate;
typedef struct _MorvekSqliteRowBatch MorvekSqliteRowBatch;
typedef struct _MorvekSqliteRowBatchClass MorvekSqliteRowBatchClass;
typedef struct _MorvekSqliteRowBatchPrivate MorvekSqliteRowBatchPrivate;

typedef struct _MorvekSqliteRow MorvekSqliteRow;
typedef struct _MorvekSqliteRowClass MorvekSqliteRowClass;
typedef struct _MorvekSqliteRowPrivate MorvekSqliteRowPrivate;

G_END_DECLS

#endif /* MORVEK_SQLITE_TYPES_H */
