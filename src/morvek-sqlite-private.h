/* morvek-sqlite-private.h: what the library's modules share; never
 * installed. Include it before any other header. */

#ifndef MORVEK_SQLITE_PRIVATE_H
#define MORVEK_SQLITE_PRIVATE_H

#include "morvek-sqlite.h"

#include <gio/gio.h>

/* Under a GNU C++ compiler GLib's G_STRFUNC is __PRETTY_FUNCTION__, which
 * would put the whole C++ signature into every failed-assertion critical.
 * The bare name reads as a C build of the library prints it. */
#undef G_STRFUNC
#define G_STRFUNC ((const char *) (__func__))

#include <memory>

/* A compiled statement that the function holding it finalises, unless it
 * hands it on with release(). */
struct MorvekSqliteStatementFinalizer {
  void operator() (sqlite3_stmt *stmt) const { sqlite3_finalize (stmt); }
};

using OwnedStatement = std::unique_ptr<sqlite3_stmt, MorvekSqliteStatementFinalizer>;


/* GLib's mutexes and queues are futexes that ThreadSanitizer cannot see in
 * an uninstrumented GLib, so under it a hand-over between threads is
 * announced by hand: MORVEK_SQLITE_HAND_OVER (addr) on the giving side,
 * before the hand-over; MORVEK_SQLITE_TAKE_OVER (addr) on the taking side,
 * after it. Elsewhere they compile to nothing. */
#if defined(__SANITIZE_THREAD__)
#define MORVEK_SQLITE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MORVEK_SQLITE_TSAN 1
#endif
#endif

#ifdef MORVEK_SQLITE_TSAN
extern "C" void __tsan_acquire (void *addr);
extern "C" void __tsan_release (void *addr);
#define MORVEK_SQLITE_HAND_OVER(addr) __tsan_release ((void *) (addr))
#define MORVEK_SQLITE_TAKE_OVER(addr) __tsan_acquire ((void *) (addr))
#else
#define MORVEK_SQLITE_HAND_OVER(addr) ((void) (addr))
#define MORVEK_SQLITE_TAKE_OVER(addr) ((void) (addr))
#endif

/* Marks, on a thread that owns callbacks bound to it (functions.cpp), that
 * it is entering the connection of @handle, where it may have to wait for
 * the connection's mutex: a call carried to this thread from one that
 * holds that mutex fails instead of waiting for it. _enter answers what
 * _leave restores. Nothing on every other thread. */
G_GNUC_INTERNAL gpointer _morvek_sqlite_caller_enter (sqlite3 *handle);
G_GNUC_INTERNAL void _morvek_sqlite_caller_leave (gpointer before);

/* How many threads have a mark (functions.cpp): a thread makes its own
 * before it owns a callback, so while this reads 0 the calling thread owns
 * none and a mark below costs this one load. */
G_GNUC_INTERNAL extern gint _morvek_sqlite_marked_threads;

/* Whether any thread has a mark: while none has, the calling thread has
 * none to set, and a call into SQLite needs no mark around it. */
static inline bool
_morvek_sqlite_any_marked (void)
{
  return g_atomic_int_get (&_morvek_sqlite_marked_threads) != 0;
}

/* The mark of _morvek_sqlite_caller_enter() for the scope it is declared
 * in, around a call into SQLite that is made without the connection lock
 * below: a step, and every binder and reader that takes the connection's
 * mutex. */
class MorvekSqliteCallerMark {
public:
  explicit MorvekSqliteCallerMark (sqlite3 *handle) : marked_ (_morvek_sqlite_any_marked ())
  {
    if (G_UNLIKELY (marked_))
      before_ = _morvek_sqlite_caller_enter (handle);
  }
  explicit MorvekSqliteCallerMark (sqlite3_stmt *stmt) : marked_ (_morvek_sqlite_any_marked ())
  {
    if (G_UNLIKELY (marked_))
      before_ = _morvek_sqlite_caller_enter (sqlite3_db_handle (stmt));
  }
  ~MorvekSqliteCallerMark ()
  {
    if (G_UNLIKELY (marked_))
      _morvek_sqlite_caller_leave (before_);
  }
  MorvekSqliteCallerMark (const MorvekSqliteCallerMark &) = delete;
  MorvekSqliteCallerMark &operator= (const MorvekSqliteCallerMark &) = delete;

private:
  bool marked_;
  gpointer before_ = NULL;
};

/* Answers @call () made under a MorvekSqliteCallerMark of @stmt. While no
 * thread has a mark, @call runs bare, without the mark's object on the
 * stack: a reader that only hands on SQLite's answer then ends in a tail
 * call into SQLite, as it would without the mark. */
template <typename Call>
static inline auto
_morvek_sqlite_marked (sqlite3_stmt *stmt, Call call) -> decltype (call ())
{
  if (G_LIKELY (!_morvek_sqlite_any_marked ()))
    return call ();
  MorvekSqliteCallerMark mark (stmt);
  return call ();
}

/* The body of every type getter: registers the type on the first call, from
 * whichever thread makes it, and answers the stored id from then on. The
 * registration also writes the type's private offset, which instance init
 * reads on the thread that won no race: the once-word hands it over. */
static inline GType
morvek_sqlite_type_id_once (gsize *type_id__once, GType (*get_type_once) (void))
{
  if (g_once_init_enter (type_id__once))
    {
      GType type_id = get_type_once ();
      MORVEK_SQLITE_HAND_OVER (type_id__once);
      g_once_init_leave (type_id__once, type_id);
    }
  MORVEK_SQLITE_TAKE_OVER (type_id__once);
  return *type_id__once;
}

/* Holds a connection's own mutex for the scope it is declared in: calls
 * made under it, and the error message read after one of them fails, are
 * not interleaved with another thread's calls on the connection. SQLite's
 * mutex is recursive, so SQLite's own calls under it take it again; a
 * connection without a mutex makes this a no-op, as it makes them. */
class MorvekSqliteConnectionLock {
public:
  explicit MorvekSqliteConnectionLock (sqlite3 *handle) : mark_ (handle), mutex_ (sqlite3_db_mutex (handle))
  {
    sqlite3_mutex_enter (mutex_);
  }
  ~MorvekSqliteConnectionLock () { sqlite3_mutex_leave (mutex_); }
  MorvekSqliteConnectionLock (const MorvekSqliteConnectionLock &) = delete;
  MorvekSqliteConnectionLock &operator= (const MorvekSqliteConnectionLock &) = delete;

private:
  MorvekSqliteCallerMark mark_;
  sqlite3_mutex *mutex_;
};

static inline void
_morvek_sqlite_mutex_lock (GMutex *mutex)
{
  g_mutex_lock (mutex);
  MORVEK_SQLITE_TAKE_OVER (mutex);
}

static inline void
_morvek_sqlite_mutex_unlock (GMutex *mutex)
{
  MORVEK_SQLITE_HAND_OVER (mutex);
  g_mutex_unlock (mutex);
}

/* The open SQLite handle of @self, or NULL once it is closed. Borrowed:
 * valid only until the connection closes. */
G_GNUC_INTERNAL sqlite3 *_morvek_sqlite_database_get_handle (MorvekSqliteDatabase *self);

/* The bits of an open mode as the int a C caller may have passed: C++ may
 * not load a value outside the enumeration through its type. */
G_GNUC_INTERNAL int _morvek_sqlite_open_mode_bits (const MorvekSqliteOpenMode *mode);

/* Opens a handle as morvek_sqlite_database_open() does for the mode of
 * @mode_bits, with @extra_flags (such as SQLITE_OPEN_FULLMUTEX) added. */
G_GNUC_INTERNAL sqlite3 *
_morvek_sqlite_database_open_handle (const gchar *path, int mode_bits, gboolean uri, int extra_flags, GError **error);

/* Gives the closed connection @self the open @handle. Only for a
 * connection no caller can reach yet (the one an async open makes). */
G_GNUC_INTERNAL void _morvek_sqlite_database_take_handle (MorvekSqliteDatabase *self, sqlite3 *handle);

/* Releases every blob handle open on @self: its blob streams fail from
 * then on, and no new one opens. The connection's close calls it before
 * closing the SQLite handle, which an open blob would keep busy. */
G_GNUC_INTERNAL void _morvek_sqlite_database_release_blobs (MorvekSqliteDatabase *self);

/* Stops every copy into @self, which runs on its source's worker, and
 * waits for its end; no new one starts from then on. The connection's
 * close calls it before closing the SQLite handle, which a copy uses until
 * it is finished. */
G_GNUC_INTERNAL void _morvek_sqlite_database_release_backups (MorvekSqliteDatabase *self);

/* ------------------------------------------------ the connection's worker
 * One thread and one FIFO queue per connection, started by the first async
 * call (worker.cpp). */

typedef struct _MorvekSqliteWorker MorvekSqliteWorker;

/* What the connection keeps of its worker. @lock guards the other fields;
 * @closing is set once no job may be queued any more (a close is under
 * way or done). */
typedef struct {
  GMutex lock;
  MorvekSqliteWorker *worker;
  gboolean closing;
} MorvekSqliteWorkerSlot;

G_GNUC_INTERNAL MorvekSqliteWorkerSlot *_morvek_sqlite_database_get_worker_slot (MorvekSqliteDatabase *self);

/* Runs on the connection's worker thread. @handle is the open connection.
 * Reads its input with g_task_get_task_data (task) and its cancellable with
 * g_task_get_cancellable (task); must return @task exactly once with a
 * g_task_return_* call, and must reset or finalise every statement it stepped
 * before returning. */
typedef void (*MorvekSqliteJobFunc) (GTask *task, MorvekSqliteDatabase *db, sqlite3 *handle);

/* Queues @func for @task on @self's worker, starting the worker on first use.
 * Takes its own reference on @task (and one on @self until the job is done)
 * and turns the task's check-cancellable off: a job that completed reports
 * what it did even when a cancel came too late to stop it. When the job
 * cannot be queued (connection closed or closing, SQLite built without
 * threads or the connection not in serialized mode) @task is returned at
 * once with the error (G_IO_ERROR_CLOSED, or MORVEK_SQLITE_SQLITE_ERROR 21)
 * and @func never runs. A job whose cancellable is cancelled before it
 * starts never runs: the worker returns it with G_IO_ERROR_CANCELLED. A job
 * still queued when the connection closes never runs: it ends with
 * G_IO_ERROR_CLOSED. While @func runs, a progress handler installed by the
 * worker (and only on the worker's own SQLite calls) interrupts SQLite when
 * the job's cancellable is cancelled or the connection is being closed;
 * @func reports that with _morvek_sqlite_worker_return_error(). */
G_GNUC_INTERNAL void
_morvek_sqlite_database_queue_job (MorvekSqliteDatabase *self, GTask *task, MorvekSqliteJobFunc func);

/* How the worker treats a job beyond running it in its turn. */
typedef enum {
  MORVEK_SQLITE_JOB_DEFAULT = 0,
  /* The job opens the connection: it is accepted while the connection is
   * still closed. */
  MORVEK_SQLITE_JOB_OPENS = 1 << 0,
  /* The job closes the connection: no job is accepted after it, and a
   * close that overtakes it completes it with TRUE. */
  MORVEK_SQLITE_JOB_CLOSES = 1 << 1,
} MorvekSqliteJobFlags;

/* _morvek_sqlite_database_queue_job() with @flags. */
G_GNUC_INTERNAL void _morvek_sqlite_worker_queue (MorvekSqliteDatabase *self,
                                                  GTask *task,
                                                  MorvekSqliteJobFunc func,
                                                  MorvekSqliteJobFlags flags);

/* From a job of MORVEK_SQLITE_JOB_OPENS: gives @self the @handle it
 * opened and watches it for the worker's cancels. */
G_GNUC_INTERNAL void _morvek_sqlite_worker_adopt (MorvekSqliteDatabase *self, sqlite3 *handle);

/* TRUE when the running job has been asked to stop: its cancellable is
 * cancelled or its connection is closing. Helps @func tell SQLite's
 * SQLITE_INTERRUPT from its own cancel. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_worker_job_cancelled (GTask *task);

/* Returns @task with @error (taken), unless @error is SQLite's interrupt
 * of a stopped job: then with G_IO_ERROR_CANCELLED for a cancel, or
 * G_IO_ERROR_CLOSED when a close stopped it. */
G_GNUC_INTERNAL void _morvek_sqlite_worker_return_error (GTask *task, GError *error);

/* SQLite calls for a job, or for the statement cache, which both threads
 * compile through. Each reports a failure as @db's error, read under the
 * connection's mutex so that a call on the other thread in between cannot
 * replace SQLite's message. _morvek_sqlite_job_prepare: the first
 * statement of @sql, compiled with sqlite3_prepare_v3()'s @prepare_flags,
 * or NULL (with @error set on failure; without, when @sql holds no
 * statement), *@tail set past it. _morvek_sqlite_job_step: SQLite's
 * result code. */
G_GNUC_INTERNAL sqlite3_stmt *_morvek_sqlite_job_prepare (MorvekSqliteDatabase *db,
                                                          sqlite3 *handle,
                                                          const gchar *sql,
                                                          unsigned int prepare_flags,
                                                          const gchar **tail,
                                                          GError **error);
G_GNUC_INTERNAL int
_morvek_sqlite_job_step (MorvekSqliteDatabase *db, sqlite3 *handle, sqlite3_stmt *stmt, GError **error);

/* Between two SQLite calls of a job: TRUE, with SQLite's interrupt error
 * set (which _morvek_sqlite_worker_return_error() reports as the cancel or
 * close it is), when the job has been asked to stop. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_job_check_cancelled (GTask *task, GError **error);

/* Stops the worker of @self, if it has one, before the connection closes:
 * no job is accepted any more, queued jobs end with G_IO_ERROR_CLOSED, the
 * running one is interrupted, and the thread is joined (or, when this runs
 * on the worker itself, left to end on its own). Safe to call again. */
G_GNUC_INTERNAL void _morvek_sqlite_worker_shutdown (MorvekSqliteDatabase *self);
/* morvek_sqlite_database_exec() reporting its outcome: TRUE, or FALSE with
 * @error set. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_database_try_exec (MorvekSqliteDatabase *self,
                                                           const gchar *sql,
                                                           GError **error);

/* The first column of the first row @sql returns, as an integer. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_database_query_int64 (MorvekSqliteDatabase *self,
                                                              const gchar *sql,
                                                              gint64 *value,
                                                              GError **error);

/* The rows the statement just run changed, given the connection's total
 * count of changes before it: 0 for one that changes none, however many
 * the statement before it changed. Read under the connection's mutex. */
G_GNUC_INTERNAL gint64 _morvek_sqlite_changes_since (sqlite3 *handle, sqlite3_int64 total_before);

/* Sets *@error, when @error is not NULL, to a new error of the library's
 * domain with @code and the formatted message. */
G_GNUC_INTERNAL void _morvek_sqlite_set_error (GError **error, gint code, const gchar *format, ...) G_GNUC_PRINTF (3, 4);

/* Reports an SQLite refusal of a binding, @rc, with SQLite's text for it. */
G_GNUC_INTERNAL void _morvek_sqlite_report_bind_refused (MorvekSqliteDatabase *db, int rc, GError **error);

/* ------------------------------------------------------------ statements */

/* The live SQLite statement of @self, or NULL with the same error as
 * every statement call on a released statement. */
G_GNUC_INTERNAL sqlite3_stmt *_morvek_sqlite_statement_require_handle (MorvekSqliteStatement *self, GError **error);
/* The connection of a live statement. Borrowed. */
G_GNUC_INTERNAL MorvekSqliteDatabase *_morvek_sqlite_statement_get_owner (MorvekSqliteStatement *self);
/* Whether the current run of @self has given its last row; next and fetch
 * then give none until a reset, new values of the 0.2 binds or a step
 * start another. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_statement_get_at_end (MorvekSqliteStatement *self);
G_GNUC_INTERNAL void _morvek_sqlite_statement_set_at_end (MorvekSqliteStatement *self, gboolean at_end);
/* Before new bindings of the 0.2 calls on the live statement @self: one at
 * its end is reset, which SQLite requires before a bind, and so leaves
 * its end. */
G_GNUC_INTERNAL void _morvek_sqlite_statement_ready_to_bind (MorvekSqliteStatement *self);

/* --------------------------------------------------------------- results */

/* The memory of a batch's column arrays: zeroed when new; a resize keeps
 * the first MIN (@old_size, @size) bytes and leaves the rest undefined.
 * Only _morvek_sqlite_column_memory_free() releases it. */
G_GNUC_INTERNAL gpointer _morvek_sqlite_column_memory_new0 (gsize size);
G_GNUC_INTERNAL gpointer _morvek_sqlite_column_memory_resize (gpointer data, gsize old_size, gsize size);
G_GNUC_INTERNAL void _morvek_sqlite_column_memory_free (gpointer data);

/* The column names of one result, shared by its batches and rows. */
typedef struct _MorvekSqliteColumnNames MorvekSqliteColumnNames;

G_GNUC_INTERNAL void _morvek_sqlite_column_names_unref (MorvekSqliteColumnNames *names);
/* Where a statement keeps the names of its result between fetches. */
G_GNUC_INTERNAL MorvekSqliteColumnNames **_morvek_sqlite_statement_get_names_slot (MorvekSqliteStatement *self);

/* One value of a batch or of a statement's current row. Text and blob
 * point into storage that @owner (a batch), or else the statement's
 * current row, keeps alive. */
typedef struct {
  MorvekSqliteColumnType type;
  gint64 int64_value;
  gdouble double_value;
  const gchar *text;
  const guint8 *blob;
  gsize blob_size;
  GObject *owner;
} MorvekSqliteCell;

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

/* ---------------------------------------------------------------- values */

/* Binds @params (a tuple, an a{sv} or NULL for none) to @stmt: checks
 * every value first, so that a refused set binds nothing. */
G_GNUC_INTERNAL gboolean _morvek_sqlite_bind_params (MorvekSqliteDatabase *db,
                                                     sqlite3_stmt *stmt,
                                                     GVariant *params,
                                                     GError **error);
/* Sets @value (unset) to @cell's value: an int64, a double, a string, a
 * #GBytes or, for SQL NULL, a %NULL variant. */
G_GNUC_INTERNAL void _morvek_sqlite_cell_to_value (const MorvekSqliteCell *cell, GValue *value);

/* ------------------------------------------------- the statement cache */

/* Compiled statements of one connection, kept by SQL text for reuse. */
typedef struct _MorvekSqliteStatementCache MorvekSqliteStatementCache;

/* A compiled statement for @sql, from the cache of *@cache (made on first
 * use) or newly compiled; the caller owns it until it gives it back. */
G_GNUC_INTERNAL sqlite3_stmt *_morvek_sqlite_statement_cache_take (MorvekSqliteStatementCache **cache,
                                                                   MorvekSqliteDatabase *db,
                                                                   const gchar *sql,
                                                                   GError **error);
/* Resets @stmt, taken for @sql, clears its bindings and keeps it as the
 * most recently used, finalising the least recently used one past the
 * cache's size. */
G_GNUC_INTERNAL void
_morvek_sqlite_statement_cache_give (MorvekSqliteStatementCache *cache, const gchar *sql, sqlite3_stmt *stmt);
/* Finalises every kept statement and frees the cache; NULL does nothing. */
G_GNUC_INTERNAL void _morvek_sqlite_statement_cache_free (MorvekSqliteStatementCache *cache);
/* The connection's cache slot. */
G_GNUC_INTERNAL MorvekSqliteStatementCache **_morvek_sqlite_database_get_cache_slot (MorvekSqliteDatabase *self);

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

/* ------------------------------------------- what the async jobs share */

/* The statement cache of the worker this runs on: the worker's jobs keep
 * their compiled statements there, apart from the caller's. Only on a
 * worker's thread. */
G_GNUC_INTERNAL MorvekSqliteStatementCache **_morvek_sqlite_worker_get_cache (void);

/* Makes @self take no more columns: a job on another thread is to read it. */
G_GNUC_INTERNAL void _morvek_sqlite_row_batch_freeze (MorvekSqliteRowBatch *self);

#endif /* MORVEK_SQLITE_PRIVATE_H */
