/* handed-statements.cpp: the SQLite statements a connection is handed by
 * statement objects that went while another thread held its mutex
 * (morvek-sqlite-database-private.h), and their finalising by the next
 * thread that holds it. */

#include "morvek-sqlite-database-private.h"

gint _morvek_sqlite_handed_statements = 0;

void
_morvek_sqlite_handed_init (MorvekSqliteHandedStatements *handed)
{
  g_mutex_init (&handed->lock);
}

void
_morvek_sqlite_handed_clear (MorvekSqliteHandedStatements *handed)
{
  g_mutex_clear (&handed->lock);
}

/* Finalises the statements of @list and frees it. Each finalise takes the
 * connection's mutex, which the caller holds already or waits for. */
static void
morvek_sqlite_handed_finalize_list (GSList *list)
{
  for (GSList *node = list; node != NULL; node = node->next)
    {
      sqlite3_finalize (static_cast<sqlite3_stmt *> (node->data));
      g_atomic_int_add (&_morvek_sqlite_handed_statements, -1);
    }
  g_slist_free (list);
}

static GSList *
morvek_sqlite_handed_take (MorvekSqliteHandedStatements *handed)
{
  _morvek_sqlite_mutex_lock (&handed->lock);
  GSList *list = static_cast<GSList *> (g_steal_pointer (&handed->list));
  _morvek_sqlite_mutex_unlock (&handed->lock);
  return list;
}

void
_morvek_sqlite_handed_finalize_held (MorvekSqliteHandedStatements *handed)
{
  morvek_sqlite_handed_finalize_list (morvek_sqlite_handed_take (handed));
}

void
_morvek_sqlite_handed_finalize_every (MorvekSqliteHandedStatements *handed)
{
  _morvek_sqlite_mutex_lock (&handed->lock);
  GSList *list = static_cast<GSList *> (g_steal_pointer (&handed->list));
  handed->closed = TRUE;
  _morvek_sqlite_mutex_unlock (&handed->lock);
  morvek_sqlite_handed_finalize_list (list);
}

void
_morvek_sqlite_handed_let_go (MorvekSqliteHandedStatements *handed, sqlite3_stmt *stmt)
{
  sqlite3_mutex *mutex = sqlite3_db_mutex (sqlite3_db_handle (stmt));

  /* Without a mutex, no other thread is inside the connection. The mutex
   * is recursive: a thread inside a step of its own takes it again. */
  if (mutex == NULL)
    {
      sqlite3_finalize (stmt);
      return;
    }
  if (sqlite3_mutex_try (mutex) == SQLITE_OK)
    {
      sqlite3_finalize (stmt);
      _morvek_sqlite_handed_finalize_held (handed);
      sqlite3_mutex_leave (mutex);
      return;
    }

  _morvek_sqlite_mutex_lock (&handed->lock);
  gboolean closed = handed->closed;
  if (!closed)
    {
      handed->list = g_slist_prepend (handed->list, stmt);
      g_atomic_int_inc (&_morvek_sqlite_handed_statements);
    }
  _morvek_sqlite_mutex_unlock (&handed->lock);

  /* A close that took the handed statements already waits for the mutex
   * anyway, so this one may too. */
  if (closed)
    {
      sqlite3_finalize (stmt);
      return;
    }
  /* The holder may have let go of the mutex, and looked for handed
   * statements, between the try above and the hand-over: try again. */
  _morvek_sqlite_handed_finalize_now (handed);
}

void
_morvek_sqlite_handed_finalize_now (MorvekSqliteHandedStatements *handed)
{
  sqlite3_mutex *mutex = NULL;
  GSList *list = NULL;

  /* The mutex is only tried, never waited for, under the lock: while the
   * list holds a statement, the close has not taken it and the handle is
   * open. */
  _morvek_sqlite_mutex_lock (&handed->lock);
  if (handed->list != NULL)
    {
      mutex = sqlite3_db_mutex (sqlite3_db_handle (static_cast<sqlite3_stmt *> (handed->list->data)));
      if (sqlite3_mutex_try (mutex) == SQLITE_OK)
        list = static_cast<GSList *> (g_steal_pointer (&handed->list));
      else
        mutex = NULL;
    }
  _morvek_sqlite_mutex_unlock (&handed->lock);

  if (mutex == NULL)
    return;
  morvek_sqlite_handed_finalize_list (list);
  sqlite3_mutex_leave (mutex);
}
