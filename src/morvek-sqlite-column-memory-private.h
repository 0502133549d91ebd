/* morvek-sqlite-column-memory-private.h: the memory of a batch's column
 * arrays (column-memory.cpp); never installed. */

#ifndef MORVEK_SQLITE_COLUMN_MEMORY_PRIVATE_H
#define MORVEK_SQLITE_COLUMN_MEMORY_PRIVATE_H

#include "morvek-sqlite-basics-private.h"

/* The memory of a batch's column arrays: zeroed when new; a resize keeps
 * the first MIN (@old_size, @size) bytes and leaves the rest undefined.
 * Only _morvek_sqlite_column_memory_free() releases it. */
G_GNUC_INTERNAL gpointer _morvek_sqlite_column_memory_new0 (gsize size);
G_GNUC_INTERNAL gpointer _morvek_sqlite_column_memory_resize (gpointer data, gsize old_size, gsize size);
G_GNUC_INTERNAL void _morvek_sqlite_column_memory_free (gpointer data);

#endif /* MORVEK_SQLITE_COLUMN_MEMORY_PRIVATE_H */
