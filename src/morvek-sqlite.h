/* morvek-sqlite.h: SQLite 3 connections and prepared statements as GObjects
 *
 * The one header callers include; it brings in the header of every class.
 * Pure C; the functions are documented where they are defined.
 */

#ifndef MORVEK_SQLITE_H
#define MORVEK_SQLITE_H

#define MORVEK_SQLITE_INSIDE

#include "morvek-sqlite-types.h"
#include "morvek-sqlite-error.h"
#include "morvek-sqlite-enums.h"
#include "morvek-sqlite-database.h"
#include "morvek-sqlite-statement.h"
#include "morvek-sqlite-result-code.h"
#include "morvek-sqlite-row-batch.h"
#include "morvek-sqlite-row.h"
#include "morvek-sqlite-query-model.h"
#include "morvek-sqlite-blob-input-stream.h"
#include "morvek-sqlite-blob-output-stream.h"
#include "morvek-sqlite-backup.h"
#include "morvek-sqlite-pool.h"
#include "morvek-sqlite-functions.h"
#include "morvek-sqlite-change-monitor.h"
#include "morvek-sqlite-lookup.h"
#include "morvek-sqlite-requests.h"

#undef MORVEK_SQLITE_INSIDE

#endif /* MORVEK_SQLITE_H */
