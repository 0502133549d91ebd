/* morvek-sqlite-row-batch-private.h: a result's batches of rows and the rows
 * over them: fetching one, running a statement for each of its rows and
 * reading its cells (row-batch.cpp, row.cpp); never installed. */

#ifndef MORVEK_SQLITE_ROW_BATCH_PRIVATE_H
#define MORVEK_SQLITE_ROW_BATCH_PRIVATE_H

#include "morvek-sqlite-values-private.h"

/* The column names of one result, shared by its batches and rows. */
typedef struct _MorvekSqliteColumnNames MorvekSqliteColumnNames;

G_GNUC_INTERNAL void _morvek_sqlite_column_names_unref (MorvekSqliteColumnNames *names);

/* Up to @max_rows rows (0: all) of @stmt, stepped on; @names_slot, when
 * not NULL, keeps the result's names for the next call. A statement that
 * runs to completion, or fails, is reset. NULL with @error set on failure. */
G_GNUC_INTERNAL MorvekSqliteRowBatch *_morvek_sqlite_row_batch_fetch (MorvekSqliteDatabase *db,
                                                                      sqlite3_stmt *stmt,
                                                                      MorvekSqliteColumnNames **names_slot,
                                                                      guint max_rows,
                                                                      GError **error);
/* Runs @stmt once per row of @batch inside one savepoint, released on
 * success and rolled back on failure; the total change count, or -1 with
 * @error set. */
G_GNUC_INTERNAL gint64 _morvek_sqlite_row_batch_execute (MorvekSqliteDatabase *db,
                                                         sqlite3_stmt *stmt,
                                                         MorvekSqliteRowBatch *batch,
                                                         GError **error);
/* Reads one cell; @column and @row must be in range. */
G_GNUC_INTERNAL void _morvek_sqlite_row_batch_read_cell (MorvekSqliteRowBatch *self,
                                                         guint column,
                                                         guint row,
                                                         MorvekSqliteCell *cell);
/* Whether @column is a column of @self; else FALSE with error 25. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_row_batch_check_column (MorvekSqliteRowBatch *self, guint column, GError **error);
G_GNUC_INTERNAL const gchar *_morvek_sqlite_row_batch_column_name (MorvekSqliteRowBatch *self, guint column);

/* A light row object over row @index of @batch, which it references. */
G_GNUC_INTERNAL MorvekSqliteRow *_morvek_sqlite_row_new (MorvekSqliteRowBatch *batch, guint index);

/* Makes @self take no more columns: a job on another thread is to read it. */
G_GNUC_INTERNAL void _morvek_sqlite_row_batch_freeze (MorvekSqliteRowBatch *self);

#endif /* MORVEK_SQLITE_ROW_BATCH_PRIVATE_H */
