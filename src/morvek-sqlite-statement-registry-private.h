/* morvek-sqlite-statement-registry-private.h: a connection's registry of
 * its live statements, which its close releases (database.cpp); the
 * entries live in the statement. Never installed. */

#ifndef MORVEK_SQLITE_STATEMENT_REGISTRY_PRIVATE_H
#define MORVEK_SQLITE_STATEMENT_REGISTRY_PRIVATE_H

#include "morvek-sqlite-basics-private.h"

/* One entry of a statement in a connection's registry of live
 * statements: the list node, whose data is the statement, the connection
 * whose list holds the node (NULL while the entry is unused) and the
 * statement's entry made before this one. */
typedef struct _MorvekSqliteRegistryLink MorvekSqliteRegistryLink;
struct _MorvekSqliteRegistryLink {
  GList link;
  MorvekSqliteDatabase *registry;
  MorvekSqliteRegistryLink *older;
};

/* A statement's entries, newest first from @newest (NULL while it is in
 * no registry). @first is the statement's own: the one entry a statement
 * usually has takes no allocation, and leaving takes no search; an entry
 * made while @first is in use is allocated. */
typedef struct {
  MorvekSqliteRegistryLink first;
  MorvekSqliteRegistryLink *newest;
} MorvekSqliteRegistryEntry;

G_GNUC_INTERNAL MorvekSqliteRegistryEntry *_morvek_sqlite_statement_get_registry_entry (MorvekSqliteStatement *self);
/* Takes @stmt out of every registry it is entered in. */
G_GNUC_INTERNAL void _morvek_sqlite_database_unregister_everywhere (MorvekSqliteStatement *stmt);

#endif /* MORVEK_SQLITE_STATEMENT_REGISTRY_PRIVATE_H */
