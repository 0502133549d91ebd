/* morvek-sqlite-query-model-private.h: what the list model's modules
 * share (query-model.cpp, query-model-live.cpp); never installed. */

#ifndef MORVEK_SQLITE_QUERY_MODEL_PRIVATE_H
#define MORVEK_SQLITE_QUERY_MODEL_PRIVATE_H

#include "morvek-sqlite-basics-private.h"

typedef struct _MorvekSqliteQueryLoad MorvekSqliteQueryLoad;
typedef struct _MorvekSqliteQueryLive MorvekSqliteQueryLive;

/* Rows [start, start + n_rows) of the result. */
typedef struct {
  guint start;
  guint n_rows;
  MorvekSqliteRowBatch *batch;
} MorvekSqliteQueryPage;

struct _MorvekSqliteQueryModelPrivate {
  MorvekSqliteDatabase *db;
  gchar *sql;
  GVariant *params;
  MorvekSqliteQueryLoad *load;
  GArray *pages;
  guint n_items;
  gchar **column_names;
  GError *error;
  /* The rows handed out, by position, held weakly: the same position gives
   * the same object for as long as anyone keeps it. Emptied entries are
   * swept once the table has doubled since the last sweep. */
  GHashTable *rows;
  guint rows_sweep_at;
  /* What follows the data while the model is live; NULL otherwise. */
  MorvekSqliteQueryLive *live;
};

/* The names of @stmt's result columns, "" for one SQLite gives none (it
 * does so only when out of memory), so that the vector is as long as the
 * result is wide. */
G_GNUC_INTERNAL gchar **_morvek_sqlite_query_column_names (sqlite3_stmt *stmt);
/* Takes @column_names as the model's, notifying column-names when they
 * differ from those it had. */
G_GNUC_INTERNAL void _morvek_sqlite_query_model_set_column_names (MorvekSqliteQueryModel *self, gchar **column_names);

/* Starts following the data: a change monitor, and one run of the query. */
G_GNUC_INTERNAL void _morvek_sqlite_query_model_live_start (MorvekSqliteQueryModel *self);
/* Stops following it; a run on its way is dropped. Safe when not live. */
G_GNUC_INTERNAL void _morvek_sqlite_query_model_live_stop (MorvekSqliteQueryModel *self);
/* A paged load ended: a change that waited for it runs the query now. */
G_GNUC_INTERNAL void _morvek_sqlite_query_model_live_load_ended (MorvekSqliteQueryModel *self);

#endif /* MORVEK_SQLITE_QUERY_MODEL_PRIVATE_H */
