/* fuzz-api.cpp: drives the whole API from fuzzer input.
 *
 * The input is read as a program: each operation byte picks an API call on
 * one of two connections and a handful of statement slots, and the bytes
 * after it pick the SQL, the parameter or column index and the value;
 * transactions run nested operations inside their functions. A
 * connection is in memory or on a file database that both may share, so
 * that one meets the other's locks. The caller's side is as unkind as the
 * API allows: it drops its reference to a connection and goes on through a
 * borrowed pointer while statements keep it alive, hangs weak references
 * whose notify closes or drops objects, runs dispose, passes a NULL or an
 * already set error location, binds values past the blob limit over memory
 * that must never be read, and reads columns with SQLite's heap exhausted.
 * No object or required argument is ever NULL (criticals for misuse are
 * tested elsewhere), so any message GLib logs is a fault and aborts, but
 * for GLib's warning about an error set over a preset one.
 *
 * The worker's side runs too: async calls with a cancellable cancelled
 * before or after the call, a close, a close_async or a dropped reference
 * right behind them, callbacks that close or drop in turn, several calls
 * in flight while other operations go on; list models reloaded, read and
 * dropped mid-load; blob streams read, written and seeked at once or on
 * the worker; backups to files and into the other connection; batches
 * built column by column; schema changes between fetches. Results are
 * waited for by running the caller's main context until the callback has
 * run, never for a time; each callback must run once, on the caller's
 * thread. Every input ends with all references dropped, every callback
 * run and every object finalised, so ASan's leak check sees everything
 * the library allocated. */

#include "morvek-sqlite.h"
#include "morvek-sqlite-database-private.h"
#include "open-mode.h"
#include "thread-roots.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <glib/gstdio.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <string>

namespace {

const char *const sql_dictionary[] = {
  "CREATE TABLE IF NOT EXISTS t (a INTEGER PRIMARY KEY, b TEXT, c BLOB, d REAL, e)",
  "CREATE TABLE IF NOT EXISTS u (x UNIQUE NOT NULL, y CHECK (y <> 'bad'))",
  "INSERT INTO t (b, c, d, e) VALUES (?1, ?2, ?3, ?4)",
  "INSERT INTO t VALUES (:a, @b, $c, ?, ?)",
  "INSERT INTO u VALUES (?1, ?2)",
  "INSERT OR REPLACE INTO t (a, b) VALUES (?1, ?2)",
  "SELECT * FROM t",
  "SELECT a, b, c, d, e, typeof (e), length (c) FROM t WHERE b = ?1 OR a > ?2",
  "SELECT ?1, ?2, ?3, :name, @other, $third, ?99",
  "SELECT x, y FROM u ORDER BY x",
  "SELECT 1, 2.5, 'text', x'00ff', NULL",
  "SELECT zeroblob (?1), randomblob (16), hex (?2), quote (?3)",
  "SELECT count (*) FROM t; SELECT 2",
  "UPDATE t SET b = ?1 WHERE a = ?2",
  "DELETE FROM t WHERE a % 2 = 0",
  "DELETE FROM u",
  "DROP TABLE IF EXISTS u",
  "BEGIN",
  "BEGIN IMMEDIATE",
  "COMMIT",
  "ROLLBACK",
  "SAVEPOINT s",
  "RELEASE s",
  "ROLLBACK TO s",
  "PRAGMA user_version = 7",
  "PRAGMA user_version = -1",
  "RELEASE morvek_sqlite_2",
  "ROLLBACK TO morvek_sqlite_2",
  "PRAGMA integrity_check",
  "WITH RECURSIVE n (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) SELECT i, printf ('%05d', i) FROM n",
  "SELECT 2.5, 7, -0.0, 1e308, x'', '', ?1",
  "BEGIN EXCLUSIVE",
  "INSERT INTO t (b, c) VALUES (hex (randomblob (64)), randomblob (64))",
  "PRAGMA journal_mode = WAL",
  "PRAGMA journal_mode = DELETE",
  "PRAGMA locking_mode = EXCLUSIVE",
  "PRAGMA busy_timeout = 0",
  "DROP TABLE IF EXISTS t",
  "SELECT * FROM nosuch",
  "SELEC 1",
  "SELECT (1",
  "",
  "  -- only a comment",
  ";",
  /* Schema changes under statements that are compiled or running. */
  "ALTER TABLE t ADD COLUMN f",
  "ALTER TABLE t DROP COLUMN e",
  "ALTER TABLE t RENAME COLUMN b TO bb",
  "DROP TABLE IF EXISTS t; CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT, c BLOB)",
  "DROP TABLE IF EXISTS t; CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT, c BLOB, d REAL, e, f, g)",
  "CREATE INDEX IF NOT EXISTS tb ON t (b)",
  /* Text that is not UTF-8, and text with a NUL inside. */
  "SELECT CAST (x'c328' AS TEXT), CAST (x'ff' AS TEXT) || 'a', CAST (x'80' AS TEXT)",
  "INSERT INTO t (b, c) VALUES (CAST (x'c328ff00fe' AS TEXT), CAST (x'e282' AS TEXT))",
  "UPDATE t SET b = CAST (randomblob (8) AS TEXT), e = CAST (x'c0af' AS TEXT)",
  "SELECT 'a' || char (0) || 'b', length ('a' || char (0) || 'b')",
  "SELECT zeroblob (?1) AS z, ?2 AS v",
};

/* Each applied between two fetches by SCHEMA_CHANGE: a statement compiled
 * or running before it must then read the columns the table has. */
const char *const schema_changes[] = {
  "CREATE TABLE IF NOT EXISTS t (a INTEGER PRIMARY KEY, b TEXT, c BLOB, d REAL, e)",
  "ALTER TABLE t ADD COLUMN f",
  "ALTER TABLE t ADD COLUMN g DEFAULT 'g'",
  "ALTER TABLE t DROP COLUMN e",
  "DROP TABLE IF EXISTS t; CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT, c BLOB)",
  "DROP TABLE IF EXISTS t; CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT, c BLOB, d REAL, e, f, g)",
  "DROP TABLE IF EXISTS t; CREATE TABLE t (a INTEGER PRIMARY KEY)",
  "ALTER TABLE t RENAME TO t2; ALTER TABLE t2 RENAME TO t",
  "CREATE INDEX IF NOT EXISTS tb ON t (b)",
  "DROP INDEX IF EXISTS tb",
  "INSERT INTO t (b, c) VALUES (CAST (x'c328' AS TEXT), zeroblob (40))",
};

/* Text values, injection attempts among them: bound as parameters they
 * must come back as data, never run. */
const char *const text_dictionary[] = {
  "",
  "plain",
  "'); DROP TABLE t; --",
  "\"; DELETE FROM u; --",
  "1 OR 1=1",
  "%s%n%s%n",
  "?1 :name @x $y",
  "h\xc3\xa9llo w\xc3\xb6rld",
  "\xff\xfe invalid \xc3 utf-8 \x80",
  "\xc3\x28",
  "\xed\xa0\x80 surrogate",
  "\xf4\x90\x80\x80 past U+10FFFF",
  "bad",
};

const int interesting_indexes[] = { 0, -1, G_MININT, G_MAXINT, 1000, 32766, 32767 };

constexpr size_t kSlots = 4;
constexpr size_t kConnections = 2;
constexpr size_t kMaxOperations = 200;

/* Blob sizes past what the library binds: one past the limit, one whose
 * low 32 bits make a small int, and a larger one. All views of one mapping
 * that has no access rights: any read of it faults. */
const gsize oversize_sizes[] = { gsize (G_MAXINT) + 1, gsize (G_MAXUINT32) + 2, gsize (1) << 33 };
void *oversize_map;

/* The directory of the shared file database, and the names a connection
 * may be opened with: on the file, in memory, and names that must fail. */
gchar *work_dir;
enum Name {
  NAME_MEMORY,
  NAME_SHARED,
  NAME_SHARED_URI,          /* "file:" + shared path, a URI only with the flag */
  NAME_SHARED_URI_READONLY, /* the same with ?mode=ro */
  NAME_MEMORY_URI,          /* "file:" + a path + "?mode=memory" */
  NAME_MISSING,             /* in a directory that does not exist */
  NAME_DIRECTORY,           /* the directory itself */
  NAME_COPY,                /* where a backup copies to */
  N_NAMES
};
std::string names[N_NAMES];

enum Operation {
  OPEN,
  EXEC,
  PREPARE,
  BIND_NULL,
  BIND_INT64,
  BIND_DOUBLE,
  BIND_TEXT,
  BIND_BLOB,
  BIND_PARAMETER_INDEX,
  BIND_PARAMETER_NAME,
  CLEAR_BINDINGS,
  STEP,
  RESET,
  READ_COLUMN,
  READ_PROPERTIES,
  CLOSE_STATEMENT,
  DROP_STATEMENT,
  CLOSE_DATABASE,
  DROP_DATABASE,
  ECHO_TEXT,
  BIND_VALUES,
  NEXT,
  FETCH,
  GET_ROW,
  EXECUTE_BATCH,
  DATABASE_QUERY,
  BIND_OVERSIZE,
  READ_WITHOUT_MEMORY,
  WEAK_NOTIFY,
  RUN_DISPOSE,
  BEGIN,
  COMMIT,
  ROLLBACK,
  TRANSACTION,
  MIGRATE,
  SET_BUSY_TIMEOUT,
  /* The worker: a call on it, a cancel, a wait, one turn of the caller's
   * main context, and SQLite's interrupt. */
  ASYNC_CALL,
  ASYNC_CANCEL,
  ASYNC_WAIT,
  ITERATE,
  INTERRUPT,
  BIND_ZEROBLOB,
  BIND_VALUE,
  COLUMN_INDEX,
  WRAP_STATEMENT,
  REGISTRY,
  SCHEMA_CHANGE,
  MODEL_NEW,
  MODEL_RELOAD,
  MODEL_READ,
  MODEL_WAIT,
  MODEL_DROP,
  BLOB_OPEN,
  BLOB_IO,
  BLOB_DROP,
  BACKUP_NEW,
  BACKUP_READ,
  BUILD_BATCH,
  NEW_CLOSED,
  CODES_AND_TYPES,
  N_OPERATIONS,
};

/* The calls ASYNC_CALL makes. */
enum AsyncKind {
  ASYNC_OPEN,
  ASYNC_EXEC,
  ASYNC_EXECUTE,
  ASYNC_QUERY,
  ASYNC_EXECUTE_BATCH,
  ASYNC_MIGRATE,
  ASYNC_CLOSE,
  ASYNC_BACKUP,
  ASYNC_READ,
  ASYNC_WRITE,
  ASYNC_CLOSE_STREAM,
  N_ASYNC_KINDS,
};

/* What the caller does right after an async call. */
enum AsyncThen {
  THEN_WAIT,
  THEN_CANCEL,
  THEN_CLOSE,
  THEN_CLOSE_ASYNC,
  THEN_DROP,
  THEN_LEAVE, /* in flight while the next operations run */
  N_THENS,
};

/* What a callback does once it has finished its call. */
enum AfterCallback {
  AFTER_NOTHING,
  AFTER_CLOSE,
  AFTER_DROP,
  AFTER_CANCEL_ALL,
  N_AFTERS,
};

/* Checks of four faults the library had, each of which can be switched
 * off to fuzz past a regression of it while it is mended:
 * - a fetch past the end of a result gives empty batches until a reset or
 *   a new binding, instead of starting the query again;
 * - a statement compiled before a schema change reads the columns the
 *   table has, not the old ones;
 * - a second register of one statement leaves two entries, each
 *   unregister removing one;
 * - a synchronous call reads the connection's error under its mutex, so
 *   a failing job of the worker beside it cannot free the message first.
 *   Switched off, the harness lets no job run beside its synchronous
 *   calls: each operation but a cancel, a wait or a turn of the main
 *   context first waits for every call in flight, and a model's load is
 *   waited for before anything else happens. */
constexpr bool kFetchStopsAtEnd = true;
constexpr bool kColumnsFollowSchema = true;
constexpr bool kRegisterTwice = true;
constexpr bool kErrorsUnderMutex = true;

constexpr size_t kModels = 2;
constexpr guint kMaxPending = 6;
/* Far longer than any call of the fuzzer takes: a callback that has not
 * come by then never will. */
constexpr guint kCallbackDeadline = 20;
/* A backup whose destination the caller's thread holds locked tries again
 * for seconds; a caller that waits this long cancels what it can. */
constexpr guint kGiveUpAfterMs = 50;

/* Parameter sets in GVariant's text form: every kind the binder takes or
 * refuses. Raw input is parsed as one too. */
const char *const params_dictionary[] = {
  "(1, 'two', 3.5)",
  "(true, byte 7, int16 -3, uint16 9, uint32 4, int64 -9223372036854775808)",
  "(uint64 18446744073709551615,)",
  "(@ay [0x00, 0xff], @ay [], ())",
  "(<<1>>, @mi nothing, @ms 'x', objectpath '/a', signature 'g')",
  "(['a'],)",
  "({'k': 'v'},)",
  "((1, 2),)",
  "()",
  "{'name': <1>, 'other': <'x'>, 'third': <()>}",
  "{':name': <1>, 'name': <2>}",
  "{'nosuch': <1>}",
  "@a{sv} {}",
  "[1, 2]",
  "'text'",
};

/* Transactions nest through functions that run operations of their own;
 * the depth is bounded so that the input, not the stack, runs out. */
constexpr int kMaxNesting = 4;
constexpr size_t kMaxOperationsInside = 8;
constexpr size_t kMaxSteps = 3;

/* What a weak notify does when its object goes. */
enum NotifyAction {
  NOTIFY_CLOSE_CONNECTION,
  NOTIFY_DROP_CONNECTION,
  NOTIFY_DROP_STATEMENT,
  N_NOTIFY_ACTIONS,
};

/* How an operation passes its error location. */
enum ErrorMode {
  ERROR_LOCAL,
  ERROR_NONE,   /* NULL */
  ERROR_PRESET, /* an error already set: GLib warns and keeps it */
  N_ERROR_MODES,
};

/* SQL from raw input can run for ever (a recursive query without end, say):
 * each operation gets a budget of virtual machine steps, after which SQLite
 * interrupts it with SQLITE_INTERRUPT. */
constexpr int kProgressPeriod = 1000;
constexpr int kProgressBudget = 2000;
/* Shared by the caller's thread and the workers, reset by each operation. */
gint progress_calls;

/* A connection has one progress handler, and the worker takes it to stop
 * its jobs. The library's calls to set it land here (its sources are
 * linked into this program), so that the budget stays in front of
 * whatever handler the library keeps. */
struct ProgressHandler {
  int (*func) (void *);
  void *data;
};
GMutex progress_lock;
GHashTable *progress_handlers; /* sqlite3 * -> ProgressHandler */

int
OverBudget (void *db)
{
  if (g_atomic_int_add (&progress_calls, 1) >= kProgressBudget)
    return 1;
  ProgressHandler handler = {};
  g_mutex_lock (&progress_lock);
  if (auto *kept = static_cast<ProgressHandler *> (g_hash_table_lookup (progress_handlers, db)))
    handler = *kept;
  g_mutex_unlock (&progress_lock);
  return handler.func != NULL ? handler.func (handler.data) : 0;
}

void
InstallBudget (sqlite3 *db, int (*func) (void *), void *data)
{
  using SetHandler = void (*) (sqlite3 *, int, int (*) (void *), void *);
  static SetHandler real = reinterpret_cast<SetHandler> (dlsym (RTLD_NEXT, "sqlite3_progress_handler"));

  const ProgressHandler handler = { func, data };
  g_mutex_lock (&progress_lock);
  if (func != NULL)
    g_hash_table_insert (progress_handlers, db, g_memdup2 (&handler, sizeof handler));
  else
    g_hash_table_remove (progress_handlers, db);
  g_mutex_unlock (&progress_lock);
  real (db, kProgressPeriod, OverBudget, db);
}

/* A raw PRAGMA could make a connection wait minutes for a lock that the
 * same thread holds on the other connection; waits stay short. */
constexpr gint64 kMaxBusyTimeout = 5;

int
Authorize (void *, int action, const char *name, const char *value, const char *, const char *)
{
  if (action != SQLITE_PRAGMA || name == NULL || value == NULL || g_ascii_strcasecmp (name, "busy_timeout") != 0)
    return SQLITE_OK;
  gchar *end = NULL;
  gint64 ms = g_ascii_strtoll (value, &end, 10);
  return end != value && *end == '\0' && ms <= kMaxBusyTimeout ? SQLITE_OK : SQLITE_DENY;
}

/* The heap SQLite may use; READ_WITHOUT_MEMORY takes it away for a moment. */
constexpr sqlite3_int64 kHeapLimit = 64 * 1024 * 1024;

/* Runs on every connection SQLite opens, the library's among them. Without
 * lookaside every allocation goes to the heap, where the limit reaches it. */
int
LimitConnection (sqlite3 *db, const char **, const sqlite3_api_routines *)
{
  /* A handle SQLite hands out again starts without the library's. */
  InstallBudget (db, NULL, NULL);
  sqlite3_set_authorizer (db, Authorize, NULL);
  sqlite3_limit (db, SQLITE_LIMIT_LENGTH, 1 << 20);
  sqlite3_db_config (db, SQLITE_DBCONFIG_LOOKASIDE, NULL, 0, 0);
  return SQLITE_OK;
}

/* Set while an operation passes an error location that holds an error. */
bool preset_error_active;

/* Any log message means the library saw misuse where there was none, but
 * for GLib's own warning about an error set over a preset one. */
void
AbortOnLog (const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
  if (preset_error_active && (level & G_LOG_LEVEL_WARNING) != 0
      && g_str_has_prefix (message, "GError set over the top of a previous GError"))
    return;
  g_printerr ("unexpected log message (%s, %d): %s\n", domain != NULL ? domain : "default", level, message);
  abort ();
}

/* Checks an error of an operation that may fail, and drops it. */
void
TakeError (GError *error)
{
  if (error == NULL)
    return;
  if (error->domain != MORVEK_SQLITE_SQLITE_ERROR || error->message == NULL)
    abort ();
  g_error_free (error);
}

/* Checks that an error is the one @code and drops it. */
void
TakeErrorWithCode (GError *error, gint code)
{
  if (error == NULL || error->code != code)
    abort ();
  TakeError (error);
}

/* Checks an error of a call that may also fail as GIO's calls do
 * (cancelled, closed, pending, no space), and drops it. */
void
TakeAnyError (GError *error)
{
  if (error == NULL)
    return;
  if ((error->domain != MORVEK_SQLITE_SQLITE_ERROR && error->domain != G_IO_ERROR) || error->message == NULL)
    abort ();
  g_error_free (error);
}

gboolean
NeverCalledBack (gpointer)
{
  g_printerr ("the main context waited %u s for a callback that never came\n", kCallbackDeadline);
  abort ();
}

gboolean
SetFlag (gpointer flag)
{
  *static_cast<bool *> (flag) = true;
  return G_SOURCE_REMOVE;
}

/* Runs the caller's main context until @done holds: a callback, a model's
 * last page or the last finalisation. Nothing here waits for a time; a
 * long wait calls @give_up once. */
template <typename Done, typename GiveUp>
void
IterateUntil (Done done, GiveUp give_up)
{
  if (done ())
    return;
  bool late = false, gave_up = false;
  GSource *guard = g_timeout_source_new_seconds (kCallbackDeadline);
  GSource *patience = g_timeout_source_new (kGiveUpAfterMs);
  g_source_set_callback (guard, NeverCalledBack, NULL, NULL);
  g_source_set_callback (patience, SetFlag, &late, NULL);
  g_source_attach (guard, NULL);
  g_source_attach (patience, NULL);
  while (!done ())
    {
      g_main_context_iteration (NULL, TRUE);
      if (late && !gave_up)
        {
          gave_up = true;
          give_up ();
        }
    }
  g_source_destroy (patience);
  g_source_unref (patience);
  g_source_destroy (guard);
  g_source_unref (guard);
}

template <typename Done>
void
IterateUntil (Done done)
{
  IterateUntil (done, [] {});
}

GQuark
PresetErrorQuark (void)
{
  return g_quark_from_static_string ("fuzz-preset-error-quark");
}

/* Objects made and not yet finalised: every input must end at zero. The
 * last reference may go on a worker, which then wakes the caller's
 * context up for the count. */
gint live_objects;
GThread *main_thread;

void
ObjectFinalized (gpointer)
{
  g_atomic_int_dec_and_test (&live_objects);
  g_main_context_wakeup (NULL);
}

void
Track (gpointer object)
{
  if (object == NULL)
    return;
  g_atomic_int_inc (&live_objects);
  g_object_set_data_full (G_OBJECT (object), "fuzz-live", &live_objects, ObjectFinalized);
}

/* The databases and copies of one input, and whatever a backup left. */
void
RemoveFiles (void)
{
  GDir *dir = g_dir_open (work_dir, 0, NULL);
  if (dir == NULL)
    return;
  for (const gchar *name; (name = g_dir_read_name (dir)) != NULL;)
    {
      g_autofree gchar *path = g_build_filename (work_dir, name, NULL);
      g_remove (path);
    }
  g_dir_close (dir);
}

class Session {
public:
  explicit Session (FuzzedDataProvider &input)
      : input_ (input), dropped_before_database_ (input.ConsumeIntegralInRange<size_t> (0, kSlots))
  {
    RemoveFiles ();
  }
  ~Session ()
  {
    ending_ = true;
    DropAll ();
    /* The harness's own holds go last; then every call still in flight
     * calls back, once. */
    g_ptr_array_remove_range (held_, 0, held_->len);
    Quiesce ();
    g_ptr_array_unref (pending_);
    g_ptr_array_unref (held_);
    /* Whatever the input did, no object outlives the references to it. A
     * worker may still be letting go of its job's references. */
    if (!used_worker_ && g_atomic_int_get (&live_objects) != 0)
      abort ();
    IterateUntil ([] { return g_atomic_int_get (&live_objects) == 0; });
    RemoveFiles ();
  }

  void Run ()
  {
    for (size_t n = 0; n < kMaxOperations && input_.remaining_bytes () > 0; n++)
      {
        Operation operation = Operation (input_.ConsumeIntegralInRange<int> (0, N_OPERATIONS - 1));
        BeginErrors ();
        Perform (operation);
        EndErrors ();
      }
  }

private:
  /* A model and the count its items-changed emissions add up to. */
  struct ModelSlot {
    MorvekSqliteQueryModel *model = NULL;
    guint n_items = 0;
  };

  /* A connection as the caller holds it: by its own reference, or, once it
   * dropped that, by a pointer that stays valid while statements keep the
   * connection alive (GObject clears it at finalisation). */
  struct Connection {
    MorvekSqliteDatabase *owned = NULL;
    MorvekSqliteDatabase *borrowed = NULL;
  };

  /* What a weak notify does, freed once it has run. */
  struct Notify {
    Session *session;
    NotifyAction action;
    size_t target;
  };

  /* Drops the references in an order the input picked: some statements
   * before the connections, the others after them. */
  void DropAll ()
  {
    for (ModelSlot &slot : models_)
      g_clear_object (&slot.model);
    g_clear_object (&in_);
    g_clear_object (&out_);
    g_clear_object (&backup_);
    for (size_t i = 0; i < dropped_before_database_; i++)
      g_clear_object (&slots_[i]);
    for (Connection &connection : connections_)
      DropConnection (connection);
    for (MorvekSqliteStatement *&slot : slots_)
      g_clear_object (&slot);
    /* What the harness holds goes after this, and may notify. */
    for (Connection &connection : connections_)
      if (connection.borrowed != NULL)
        {
          g_object_remove_weak_pointer (G_OBJECT (connection.borrowed), (gpointer *) &connection.borrowed);
          connection.borrowed = NULL;
        }
  }

  static void DropConnection (Connection &connection)
  {
    if (connection.owned == NULL)
      return;
    if (connection.borrowed == NULL)
      {
        connection.borrowed = connection.owned;
        g_object_add_weak_pointer (G_OBJECT (connection.borrowed), (gpointer *) &connection.borrowed);
      }
    g_clear_object (&connection.owned);
  }

  MorvekSqliteDatabase *Db (size_t index)
  {
    Connection &connection = connections_[index];
    return connection.owned != NULL ? connection.owned : connection.borrowed;
  }

  Connection &PickConnection () { return connections_[input_.ConsumeIntegralInRange<size_t> (0, kConnections - 1)]; }

  MorvekSqliteDatabase *PickDb () { return Db (input_.ConsumeIntegralInRange<size_t> (0, kConnections - 1)); }

  /* ------------------------------------------------ error locations */

  void BeginErrors ()
  {
    switch (input_.ConsumeIntegralInRange<int> (0, 7))
      {
      case 0:
        mode_ = ERROR_NONE;
        break;
      case 1:
        mode_ = ERROR_PRESET;
        error_ = g_error_new_literal (PresetErrorQuark (), 1, "preset");
        break;
      default:
        mode_ = ERROR_LOCAL;
        break;
      }
    preset_error_active = mode_ == ERROR_PRESET;
  }

  void EndErrors ()
  {
    Settle ();
    g_clear_error (&error_);
    preset_error_active = false;
  }

  /* The error location every call of the operation gets. */
  GError **Err () { return mode_ == ERROR_NONE ? NULL : &error_; }

  /* Whether the call's error can be looked at. */
  bool Checked () const { return mode_ == ERROR_LOCAL; }

  /* After a call: a reported error is checked and dropped; a preset one
   * must be exactly as it was. */
  void Settle ()
  {
    if (mode_ == ERROR_LOCAL)
      TakeError (g_steal_pointer (&error_));
    else if (mode_ == ERROR_PRESET
             && (error_ == NULL || error_->domain != PresetErrorQuark () || strcmp (error_->message, "preset") != 0))
      abort ();
  }

  /* ------------------------------------------------- input values */

  std::string Sql ()
  {
    switch (input_.ConsumeIntegralInRange<int> (0, 3))
      {
      case 0:
        return input_.ConsumeRandomLengthString (256);
      case 1:
        return PickSql () + input_.ConsumeRandomLengthString (64);
      default:
        return PickSql ();
      }
  }

  std::string PickSql ()
  {
    return sql_dictionary[input_.ConsumeIntegralInRange<size_t> (0, G_N_ELEMENTS (sql_dictionary) - 1)];
  }

  std::string Text ()
  {
    if (input_.ConsumeBool ())
      return input_.ConsumeRandomLengthString (128);
    return text_dictionary[input_.ConsumeIntegralInRange<size_t> (0, G_N_ELEMENTS (text_dictionary) - 1)];
  }

  int Index ()
  {
    if (input_.ConsumeIntegralInRange<int> (0, 7) == 0)
      return interesting_indexes[input_.ConsumeIntegralInRange<size_t> (0, G_N_ELEMENTS (interesting_indexes) - 1)];
    return input_.ConsumeIntegralInRange<int> (-2, 9);
  }

  size_t SlotIndex () { return input_.ConsumeIntegralInRange<size_t> (0, kSlots - 1); }

  MorvekSqliteStatement *&Slot () { return slots_[SlotIndex ()]; }

  /* ---------------------------------------------------- operations */

  void Perform (Operation operation)
  {
    g_atomic_int_set (&progress_calls, 0);
    if (!kErrorsUnderMutex && operation != ASYNC_CANCEL && operation != ASYNC_WAIT && operation != ITERATE)
      Quiesce ();
    switch (operation)
      {
      case OPEN:
        Open (PickConnection ());
        break;
        case EXEC: {
          MorvekSqliteDatabase *db = PickDb ();
          std::string sql = Sql ();
          if (db != NULL)
            morvek_sqlite_database_exec (db, sql.c_str (), Err ());
          break;
        }
      case PREPARE:
        Prepare ();
        break;
      case ECHO_TEXT:
        EchoText ();
        break;
        case DATABASE_QUERY: {
          MorvekSqliteDatabase *db = PickDb ();
          if (db != NULL)
            DatabaseQuery (db);
          break;
        }
        case CLOSE_DATABASE: {
          /* Through a borrowed pointer too: close may then drop the last
           * reference itself. */
          MorvekSqliteDatabase *db = PickDb ();
          if (db != NULL)
            morvek_sqlite_database_close (db);
          break;
        }
      case DROP_DATABASE:
        DropConnection (PickConnection ());
        break;
      case WEAK_NOTIFY:
        AddWeakNotify ();
        break;
        case RUN_DISPOSE: {
          GObject *object = input_.ConsumeBool () ? G_OBJECT (PickDb ()) : G_OBJECT (Slot ());
          if (object != NULL)
            g_object_run_dispose (object);
          break;
        }
      case BEGIN:
      case COMMIT:
      case ROLLBACK:
      case TRANSACTION:
      case MIGRATE:
        case SET_BUSY_TIMEOUT: {
          MorvekSqliteDatabase *db = PickDb ();
          if (db != NULL)
            PerformOnTransaction (operation, db);
          break;
        }
      case ASYNC_CALL:
        AsyncCall ();
        break;
        case ASYNC_CANCEL: {
          Pending *pending = PickPending ();
          if (pending != NULL && pending->cancellable != NULL)
            g_cancellable_cancel (pending->cancellable);
          break;
        }
        case ASYNC_WAIT: {
          if (input_.ConsumeBool ())
            Quiesce ();
          else if (Pending *pending = PickPending ())
            WaitFor (pending);
          break;
        }
      case ITERATE:
        for (int i = input_.ConsumeIntegralInRange<int> (1, 4); i > 0; i--)
          g_main_context_iteration (NULL, FALSE);
        break;
        case INTERRUPT: {
          MorvekSqliteDatabase *db = PickDb ();
          if (db != NULL)
            morvek_sqlite_database_interrupt (db);
          break;
        }
      case WRAP_STATEMENT:
        WrapStatement ();
        break;
      case REGISTRY:
        Registry ();
        break;
        case SCHEMA_CHANGE: {
          /* Through either connection, the file's other one among them. */
          MorvekSqliteDatabase *db = PickDb ();
          const char *change = schema_changes[input_.ConsumeIntegralInRange<size_t> (0, G_N_ELEMENTS (schema_changes) - 1)];
          if (db != NULL)
            morvek_sqlite_database_exec (db, change, Err ());
          break;
        }
      case MODEL_NEW:
        ModelNew ();
        break;
      case MODEL_RELOAD:
      case MODEL_READ:
      case MODEL_WAIT:
      case MODEL_DROP:
        ModelOperation (operation);
        break;
      case BLOB_OPEN:
        BlobOpen ();
        break;
      case BLOB_IO:
        BlobIo ();
        break;
      case BLOB_DROP:
        if (input_.ConsumeBool ())
          g_clear_object (&in_);
        else
          g_clear_object (&out_);
        break;
      case BACKUP_NEW:
        BackupNew ();
        break;
      case BACKUP_READ:
        BackupRead ();
        break;
      case BUILD_BATCH:
        BuildBatchOperation ();
        break;
      case NEW_CLOSED:
        NewClosed ();
        break;
      case CODES_AND_TYPES:
        CodesAndTypes ();
        break;
      default:
        PerformOnStatement (operation, SlotIndex ());
        break;
      }
  }

  /* Each call's result agrees with its error. */
  void PerformOnTransaction (Operation operation, MorvekSqliteDatabase *db)
  {
    /* Only the members: any other mode is a critical, tested elsewhere. */
    auto mode = MorvekSqliteTransactionMode (input_.ConsumeIntegralInRange<int> (0, 2));
    gboolean done = FALSE;

    switch (operation)
      {
      case BEGIN:
        done = morvek_sqlite_database_begin (db, mode, Err ());
        break;
      case COMMIT:
        done = morvek_sqlite_database_commit (db, Err ());
        break;
      case ROLLBACK:
        done = morvek_sqlite_database_rollback (db, Err ());
        break;
      case TRANSACTION:
        if (depth_ >= kMaxNesting)
          return;
        done = morvek_sqlite_database_transaction (db, mode, RunInside, this, Err ());
        break;
      case MIGRATE:
        done = Migrate (db);
        break;
      default:
        done = morvek_sqlite_database_set_busy_timeout (db, input_.ConsumeIntegralInRange<gint> (-2, 2), Err ());
        break;
      }

    if (Checked () && done != (error_ == NULL))
      abort ();
  }

  /* A transaction's function: a few operations of any kind (closing or
   * dropping the connection among them), each with its own error location,
   * then success, failure without an error, or failure with one. */
  static gboolean RunInside (MorvekSqliteDatabase *, gpointer data, GError **error)
  {
    auto *self = static_cast<Session *> (data);
    const size_t n = self->input_.ConsumeIntegralInRange<size_t> (0, kMaxOperationsInside);
    const ErrorMode outer_mode = self->mode_;
    GError *outer_error = g_steal_pointer (&self->error_);

    self->depth_++;
    for (size_t i = 0; i < n && self->input_.remaining_bytes () > 0; i++)
      {
        Operation operation = Operation (self->input_.ConsumeIntegralInRange<int> (0, N_OPERATIONS - 1));
        self->BeginErrors ();
        self->Perform (operation);
        self->EndErrors ();
      }
    self->depth_--;
    self->mode_ = outer_mode;
    self->error_ = outer_error;
    preset_error_active = outer_mode == ERROR_PRESET;

    switch (self->input_.ConsumeIntegralInRange<int> (0, 2))
      {
      case 0:
        return TRUE;
      case 1:
        return FALSE;
      default:
        g_set_error_literal (error, MORVEK_SQLITE_SQLITE_ERROR, SQLITE_ABORT, "the function gave up");
        return FALSE;
      }
  }

  /* Up to three steps from the SQL picks; the version reached is never
   * past them. */
  gboolean Migrate (MorvekSqliteDatabase *db)
  {
    std::string scripts[kMaxSteps];
    const char *steps[kMaxSteps + 1] = {};
    const size_t n = input_.ConsumeIntegralInRange<size_t> (0, kMaxSteps);

    for (size_t i = 0; i < n; i++)
      {
        scripts[i] = Sql ();
        steps[i] = scripts[i].c_str ();
      }
    gint version = morvek_sqlite_database_migrate (db, steps, Err ());
    if (version > (gint) n)
      abort ();
    return version >= 0;
  }

  void Open (Connection &connection)
  {
    /* Any mode, in the enumeration or not. */
    const Name name = Name (input_.ConsumeIntegralInRange<int> (0, N_NAMES - 1));
    const gint mode = input_.ConsumeIntegralInRange<gint> (-1, 4);
    const gboolean uri = input_.ConsumeBool ();
    if (connection.owned != NULL || connection.borrowed != NULL)
      return;

    connection.owned = fuzz_open_with_mode (names[name].c_str (), mode, uri, Err ());
    Track (connection.owned);
    if (!Checked ())
      return;
    if ((connection.owned == NULL) != (error_ != NULL))
      abort ();
    /* Without the uri flag a "file:" name is a file below a directory
     * "file:" of the working directory, which does not exist. */
    if (!uri && g_str_has_prefix (names[name].c_str (), "file:") && connection.owned != NULL)
      abort ();
  }

  void Prepare ()
  {
    MorvekSqliteDatabase *db = PickDb ();
    const size_t index = SlotIndex ();
    std::string sql = Sql ();
    if (db == NULL)
      return;

    MorvekSqliteStatement *stmt = morvek_sqlite_database_prepare (db, sql.c_str (), Err ());
    Track (stmt);
    if (Checked () && (stmt == NULL) != (error_ != NULL))
      abort ();
    if (stmt != NULL)
      PutInSlot (index, stmt, db, sql);
  }

  static void OnWeakNotify (gpointer data, GObject *)
  {
    Notify *notify = static_cast<Notify *> (data);
    Session *session = notify->session;

    switch (notify->action)
      {
        case NOTIFY_CLOSE_CONNECTION: {
          MorvekSqliteDatabase *db = session->Db (notify->target);
          if (db != NULL)
            morvek_sqlite_database_close (db);
          break;
        }
      case NOTIFY_DROP_CONNECTION:
        DropConnection (session->connections_[notify->target]);
        break;
      case NOTIFY_DROP_STATEMENT:
        g_clear_object (&session->slots_[notify->target]);
        break;
      case N_NOTIFY_ACTIONS:
        break;
      }
    g_free (notify);
  }

  /* A weak reference on a connection or a statement whose notify closes
   * or drops another object, or the same. */
  void AddWeakNotify ()
  {
    GObject *object = input_.ConsumeBool () ? G_OBJECT (PickDb ()) : G_OBJECT (Slot ());
    NotifyAction action = NotifyAction (input_.ConsumeIntegralInRange<int> (0, N_NOTIFY_ACTIONS - 1));
    size_t target =
      input_.ConsumeIntegralInRange<size_t> (0, (action == NOTIFY_DROP_STATEMENT ? kSlots : kConnections) - 1);
    if (object == NULL)
      return;

    Notify *notify = g_new (Notify, 1);
    *notify = { this, action, target };
    g_object_weak_ref (object, OnWeakNotify, notify);
  }

  void PerformOnStatement (Operation operation, size_t slot)
  {
    MorvekSqliteStatement *&stmt = slots_[slot];
    if (stmt == NULL)
      return;
    /* Only a reader leaves a statement at the end a fetch ran it to. */
    const bool was_at_end = at_end_[slot];
    at_end_[slot] = false;

    switch (operation)
      {
      case BIND_NULL:
        morvek_sqlite_statement_bind_null (stmt, Index (), Err ());
        break;
      case BIND_INT64:
        morvek_sqlite_statement_bind_int64 (stmt, Index (), input_.ConsumeIntegral<gint64> (), Err ());
        break;
      case BIND_DOUBLE:
        morvek_sqlite_statement_bind_double (stmt, Index (), input_.ConsumeFloatingPoint<double> (), Err ());
        break;
        case BIND_TEXT: {
          int index = Index ();
          morvek_sqlite_statement_bind_text (stmt, index, Text ().c_str (), Err ());
          break;
        }
        case BIND_BLOB: {
          int index = Index ();
          std::string bytes = input_.ConsumeRandomLengthString (128);
          g_autoptr (GBytes) blob = g_bytes_new (bytes.data (), bytes.size ());
          morvek_sqlite_statement_bind_blob (stmt, index, blob, Err ());
          break;
        }
      case BIND_OVERSIZE:
        BindOversize (stmt);
        break;
      case BIND_PARAMETER_INDEX:
        morvek_sqlite_statement_bind_parameter_index (stmt, Text ().c_str (), Err ());
        break;
      case BIND_PARAMETER_NAME:
        g_free (morvek_sqlite_statement_bind_parameter_name (stmt, Index (), Err ()));
        break;
      case CLEAR_BINDINGS:
        /* The current row may read the values: a running statement keeps
         * them and refuses, as a released one does, with code 21. */
        morvek_sqlite_statement_clear_bindings (stmt, Err ());
        if (on_row_[slot] && Checked ())
          TakeErrorWithCode (g_steal_pointer (&error_), SQLITE_MISUSE);
        break;
        case STEP: {
          MorvekSqliteStepResult result = morvek_sqlite_statement_step (stmt, Err ());
          on_row_[slot] = Checked () && error_ == NULL && result == MORVEK_SQLITE_STEP_RESULT_ROW;
          fresh_[slot] = false;
          break;
        }
      case RESET:
        morvek_sqlite_statement_reset (stmt, Err ());
        on_row_[slot] = false;
        fresh_[slot] = true;
        break;
      case READ_COLUMN:
        ReadColumn (stmt, Index ());
        at_end_[slot] = was_at_end;
        break;
      case READ_WITHOUT_MEMORY:
        /* SQLite's heap is the process's: not while a worker may use it. */
        if (used_worker_)
          break;
        ReadWithoutMemory (stmt, Index ());
        on_row_[slot] = false;
        fresh_[slot] = true;
        break;
      case READ_PROPERTIES:
        ReadProperties (stmt);
        at_end_[slot] = was_at_end;
        break;
      case CLOSE_STATEMENT:
        morvek_sqlite_statement_close (stmt);
        on_row_[slot] = false;
        break;
      case DROP_STATEMENT:
        g_clear_object (&stmt);
        on_row_[slot] = false;
        break;
        case BIND_VALUES: {
          g_autoptr (GVariant) params = Params ();
          morvek_sqlite_statement_bind_values (stmt, params, Err ());
          break;
        }
        case NEXT: {
          gboolean on_row = morvek_sqlite_statement_next (stmt, Err ());
          if (on_row && Checked () && error_ != NULL)
            abort ();
          if (kFetchStopsAtEnd && on_row && was_at_end)
            abort ();
          on_row_[slot] = on_row && Checked ();
          fresh_[slot] = false;
          break;
        }
        case FETCH: {
          const guint max_rows = input_.ConsumeIntegralInRange<guint> (0, 5);
          const bool fresh = fresh_[slot];
          g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_statement_fetch (stmt, max_rows, Err ());
          if (Checked () && (batch == NULL) != (error_ != NULL))
            abort ();
          if (batch != NULL)
            {
              const guint n_rows = morvek_sqlite_row_batch_get_n_rows (batch);
              ReadBatch (batch);
              if (kFetchStopsAtEnd && was_at_end && n_rows != 0)
                abort ();
              /* A statement run from its start reads the table as it is now,
               * whatever changed its schema since it was compiled. */
              if (kColumnsFollowSchema && fresh && slot_sql_[slot] == "SELECT * FROM t"
                  && morvek_sqlite_row_batch_get_n_columns (batch) != TableWidth (slot_db_[slot]))
                abort ();
              at_end_[slot] = max_rows == 0 || n_rows < max_rows;
            }
          /* A short batch ends the result; a full one may leave the
           * statement on its last row. Either way nothing below relies on
           * which. */
          on_row_[slot] = false;
          fresh_[slot] = false;
          break;
        }
        case GET_ROW: {
          g_autoptr (MorvekSqliteRow) row = morvek_sqlite_statement_get_row (stmt, Err ());
          if (row != NULL)
            ReadRow (row);
          ReadValue (stmt, Index ());
          at_end_[slot] = was_at_end;
          break;
        }
      case EXECUTE_BATCH:
        ExecuteBatch (stmt);
        on_row_[slot] = false;
        fresh_[slot] = false;
        break;
        case BIND_ZEROBLOB: {
          /* Up to the length limit, one past it, and far past it. */
          static const guint64 sizes[] = { 1 << 20, (1 << 20) + 1, guint64 (G_MAXINT) + 1, G_MAXUINT64 };
          const int index = Index ();
          const guint64 size = input_.ConsumeBool ()
                                 ? input_.ConsumeIntegralInRange<guint64> (0, 64)
                                 : sizes[input_.ConsumeIntegralInRange<size_t> (0, G_N_ELEMENTS (sizes) - 1)];
          morvek_sqlite_statement_bind_zeroblob (stmt, index, size, Err ());
          break;
        }
      case BIND_VALUE:
        BindValue (stmt);
        break;
        case COLUMN_INDEX: {
          /* A name the statement has, or any text: the index found names it. */
          const int column = Index ();
          g_autofree gchar *name = input_.ConsumeBool () ? morvek_sqlite_statement_column_name (stmt, column, NULL)
                                                         : g_strdup (Text ().c_str ());
          if (name == NULL)
            break;
          gint found = morvek_sqlite_statement_column_index (stmt, name, Err ());
          g_autofree gchar *back = found >= 0 ? morvek_sqlite_statement_column_name (stmt, found, NULL) : NULL;
          if (found >= 0 && g_strcmp0 (back, name) != 0)
            abort ();
          at_end_[slot] = was_at_end;
          break;
        }
      default:
        break;
      }
  }

  /* The bytes are never read: the size alone refuses them, and the
   * previous binding stays. */
  void BindOversize (MorvekSqliteStatement *stmt)
  {
    const int index = Index ();
    const gsize size = oversize_sizes[input_.ConsumeIntegralInRange<size_t> (0, G_N_ELEMENTS (oversize_sizes) - 1)];
    g_autoptr (GBytes) blob = g_bytes_new_static (oversize_map, size);
    const bool live = morvek_sqlite_statement_get_is_valid (stmt);

    morvek_sqlite_statement_bind_blob (stmt, index, blob, Err ());
    if (Checked () && live)
      TakeErrorWithCode (g_steal_pointer (&error_), SQLITE_TOOBIG);
  }

  /* A parameter set from the dictionary or parsed from raw input; NULL
   * (no parameters) when the text does not parse. */
  GVariant *Params ()
  {
    std::string text = input_.ConsumeBool ()
                         ? params_dictionary[input_.ConsumeIntegralInRange<size_t> (0, G_N_ELEMENTS (params_dictionary) - 1)]
                         : input_.ConsumeRandomLengthString (128);
    /* GLib's parser itself logs a critical for text that is not UTF-8. */
    if (!g_utf8_validate (text.c_str (), -1, NULL))
      return NULL;
    /* The parser's result is not floating: the caller owns it as it is. */
    return g_variant_parse (NULL, text.c_str (), NULL, NULL, NULL);
  }

  void DatabaseQuery (MorvekSqliteDatabase *db)
  {
    GError *error = NULL;
    std::string sql = Sql ();
    g_autoptr (GVariant) params = Params ();

    switch (input_.ConsumeIntegralInRange<int> (0, 2))
      {
      case 0:
        if ((morvek_sqlite_database_execute (db, sql.c_str (), params, &error) < 0) != (error != NULL))
          abort ();
        break;
      case 1:
        {
          g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_database_query (db, sql.c_str (), params, &error);
          if ((batch == NULL) != (error != NULL))
            abort ();
          if (batch != NULL)
            ReadBatch (batch);
        }
        break;
      default:
        {
          g_autoptr (MorvekSqliteRow) row = morvek_sqlite_database_query_row (db, sql.c_str (), params, &error);
          if (row != NULL && error != NULL)
            abort ();
          if (row != NULL)
            ReadRow (row);
        }
        break;
      }
    TakeError (error);
  }

  /* Every array of every column, one column past the end as well: each
   * array has a value per row, and a cell's class says where it is. Then
   * the same of a slice of the later half, down to one row; a slice's
   * blob bytes start at its offsets[0]. A @built batch keeps what it was
   * given under a NULL flag. */
  static void ReadBatch (MorvekSqliteRowBatch *batch, bool built = false)
  {
    guint n_rows = morvek_sqlite_row_batch_get_n_rows (batch);
    guint n_columns = morvek_sqlite_row_batch_get_n_columns (batch);
    const gchar *const *names = morvek_sqlite_row_batch_get_column_names (batch);
    if (names == NULL || g_strv_length ((gchar **) names) != n_columns)
      abort ();

    GError *error = NULL;
    guint n = 0;
    if (morvek_sqlite_row_batch_get_int64_column (batch, n_columns, &n, &error) != NULL || n != 0
        || error == NULL || error->code != SQLITE_RANGE)
      abort ();
    g_clear_error (&error);

    for (guint c = 0; c < n_columns; c++)
      {
        guint n_offsets = 0;
        gsize size = 0;
        const guint8 *types = morvek_sqlite_row_batch_get_cell_types (batch, c, &n, &error);
        const gint64 *ints = morvek_sqlite_row_batch_get_int64_column (batch, c, &n, &error);
        const gchar *const *texts = morvek_sqlite_row_batch_get_text_column (batch, c, &n, &error);
        const guint8 *blob = morvek_sqlite_row_batch_get_blob_column (batch, c, &size, &error);
        const gsize *offsets = morvek_sqlite_row_batch_get_blob_offsets (batch, c, &n_offsets, &error);
        GBytes *bytes = morvek_sqlite_row_batch_get_int64_column_bytes (batch, c, &error);
        guint n_nulls = 0, n_doubles = 0;
        const guint8 *nulls = morvek_sqlite_row_batch_get_null_mask (batch, c, &n_nulls, &error);
        const gdouble *doubles = morvek_sqlite_row_batch_get_double_column (batch, c, &n_doubles, &error);
        if (error != NULL || n != n_rows || n_offsets != n_rows + 1 || offsets[n_rows] - offsets[0] != size
            || g_bytes_get_size (bytes) != n_rows * sizeof (gint64) || n_nulls != n_rows || n_doubles != n_rows
            || (n_rows > 0 && (nulls == NULL || doubles == NULL)))
          abort ();
        g_bytes_unref (bytes);
        for (guint row = 0; row < n_rows; row++)
          {
            gboolean is_blob = types[row] == MORVEK_SQLITE_COLUMN_TYPE_BLOB;
            gboolean is_text = types[row] == MORVEK_SQLITE_COLUMN_TYPE_TEXT;
            gboolean is_number = types[row] <= MORVEK_SQLITE_COLUMN_TYPE_FLOAT;
            gboolean as_given = built && types[row] == MORVEK_SQLITE_COLUMN_TYPE_NULL;
            if (offsets[row] > offsets[row + 1] || (!is_blob && !as_given && offsets[row] != offsets[row + 1])
                || (texts[row] != NULL) != is_text || (!is_number && !as_given && ints[row] != 0)
                || (nulls[row] != 0) != (types[row] == MORVEK_SQLITE_COLUMN_TYPE_NULL))
              abort ();
            if (offsets[row + 1] > offsets[row] && blob == NULL)
              abort ();
          }
        ReadTextData (batch, c, types, texts);
        morvek_sqlite_row_batch_get_column_type (batch, c, NULL);
        morvek_sqlite_row_batch_get_column_is_mixed (batch, c, NULL);
      }
    if (n_rows > 0)
      {
        g_autoptr (MorvekSqliteRow) row = morvek_sqlite_row_batch_get_row (batch, n_rows - 1, NULL);
        ReadRow (row);
      }
    if (n_rows > 1)
      {
        g_autoptr (MorvekSqliteRowBatch) slice = morvek_sqlite_row_batch_get_slice (batch, n_rows / 2, n_rows, &error);
        if (slice == NULL || morvek_sqlite_row_batch_get_n_rows (slice) != n_rows - n_rows / 2)
          abort ();
        ReadBatch (slice, built);
      }
  }

  /* The text bytes of a column by their offsets agree with its strings: a
   * text cell spans its bytes, its first NUL where the string ends, and one
   * NUL after it; any other cell spans nothing. */
  static void ReadTextData (MorvekSqliteRowBatch *batch, guint c, const guint8 *types, const gchar *const *texts)
  {
    guint n_rows = morvek_sqlite_row_batch_get_n_rows (batch);
    gsize size = 0;
    guint n_offsets = 0;
    GError *error = NULL;
    const guint8 *data = morvek_sqlite_row_batch_get_text_data (batch, c, &size, &error);
    g_autofree gsize *offsets = morvek_sqlite_row_batch_get_text_offsets (batch, c, &n_offsets, &error);
    if (error != NULL || data == NULL || n_offsets != n_rows + 1 || offsets[0] != 0 || offsets[n_rows] != size)
      abort ();
    for (guint row = 0; row < n_rows; row++)
      {
        gsize span = offsets[row + 1] - offsets[row];
        if (offsets[row] > offsets[row + 1] || (types[row] == MORVEK_SQLITE_COLUMN_TYPE_TEXT) != (span > 0))
          abort ();
        if (span > 0
            && (data[offsets[row + 1] - 1] != 0 || strlen (texts[row]) >= span
                || memcmp (texts[row], data + offsets[row], strlen (texts[row])) != 0))
          abort ();
      }
  }

  /* Every reader on every column, one past the end as well: the name of a
   * column finds a column of that name at or before it. */
  static void ReadRow (MorvekSqliteRow *row)
  {
    const guint n_columns = morvek_sqlite_row_get_n_columns (row);
    for (guint c = 0; c <= n_columns; c++)
      {
        GError *error = NULL;
        const gchar *name = morvek_sqlite_row_get_column_name (row, c, &error);
        if ((name == NULL) != (error != NULL) || (c == n_columns) != (name == NULL))
          abort ();
        g_clear_error (&error);
        if (name != NULL)
          {
            gint found = morvek_sqlite_row_get_column_index (row, name);
            if (found < 0 || found > (gint) c || g_strcmp0 (morvek_sqlite_row_get_column_name (row, found, NULL), name) != 0)
              abort ();
          }
        const MorvekSqliteColumnType type = morvek_sqlite_row_get_column_type (row, c, &error);
        g_clear_error (&error);
        morvek_sqlite_row_get_int64 (row, c, &error);
        g_clear_error (&error);
        morvek_sqlite_row_get_double (row, c, &error);
        g_clear_error (&error);
        const gchar *text = morvek_sqlite_row_get_text (row, c, &error);
        if ((text != NULL && error != NULL)
            || (type == MORVEK_SQLITE_COLUMN_TYPE_TEXT && c < n_columns && text == NULL && error == NULL))
          abort ();
        g_clear_error (&error);
        GValue value = G_VALUE_INIT;
        morvek_sqlite_row_get_value (row, c, &value, &error);
        if ((error != NULL) == G_IS_VALUE (&value))
          abort ();
        if (G_IS_VALUE (&value))
          g_value_unset (&value);
        g_clear_error (&error);
        GBytes *blob = morvek_sqlite_row_get_blob (row, c, &error);
        if ((blob == NULL) != (error != NULL))
          abort ();
        g_clear_pointer (&blob, g_bytes_unref);
        g_clear_error (&error);
      }
  }

  static void ReadValue (MorvekSqliteStatement *stmt, int index)
  {
    GError *error = NULL;
    GValue value = G_VALUE_INIT;

    morvek_sqlite_statement_column_value (stmt, index, &value, &error);
    if ((error != NULL) == G_IS_VALUE (&value))
      abort ();
    if (G_IS_VALUE (&value))
      g_value_unset (&value);
    g_clear_error (&error);
  }

  /* The rows another slot fetches, run through this statement. The fetch
   * moves the source as a FETCH of its own would: off its row. */
  void ExecuteBatch (MorvekSqliteStatement *stmt)
  {
    const size_t source_slot = SlotIndex ();
    MorvekSqliteStatement *source = slots_[source_slot];
    GError *error = NULL;

    if (source == NULL)
      return;
    on_row_[source_slot] = false;
    fresh_[source_slot] = false;
    at_end_[source_slot] = false;
    g_autoptr (MorvekSqliteRowBatch) batch =
      morvek_sqlite_statement_fetch (source, input_.ConsumeIntegralInRange<guint> (0, 5), &error);
    if (batch != NULL && morvek_sqlite_statement_execute_batch (stmt, batch, &error) < 0 && error == NULL)
      abort ();
    TakeError (error);
  }

  /* Every reader on one column, valid or not. A live statement's blob
   * reader answers NULL only with an error. */
  void ReadColumn (MorvekSqliteStatement *stmt, int index)
  {
    const bool live = morvek_sqlite_statement_get_is_valid (stmt);

    g_free (morvek_sqlite_statement_column_name (stmt, index, Err ()));
    Settle ();
    g_free (morvek_sqlite_statement_column_decltype (stmt, index, Err ()));
    Settle ();
    morvek_sqlite_statement_column_type (stmt, index, Err ());
    Settle ();
    morvek_sqlite_statement_column_int64 (stmt, index, Err ());
    Settle ();
    morvek_sqlite_statement_column_double (stmt, index, Err ());
    Settle ();
    g_free (morvek_sqlite_statement_column_text (stmt, index, Err ()));
    Settle ();
    GBytes *blob = morvek_sqlite_statement_column_blob (stmt, index, Err ());
    if (Checked () && live && (blob == NULL) != (error_ != NULL))
      abort ();
    g_clear_pointer (&blob, g_bytes_unref);
  }

  /* The text and blob readers with no heap left to SQLite: a value that is
   * not NULL either reads or fails with SQLITE_NOMEM, never as NULL. */
  void ReadWithoutMemory (MorvekSqliteStatement *stmt, int index)
  {
    const MorvekSqliteColumnType type = morvek_sqlite_statement_column_type (stmt, index, NULL);
    const bool value = morvek_sqlite_statement_get_is_valid (stmt) && type != MORVEK_SQLITE_COLUMN_TYPE_NULL;
    const bool number = type == MORVEK_SQLITE_COLUMN_TYPE_INTEGER || type == MORVEK_SQLITE_COLUMN_TYPE_FLOAT;
    const sqlite3_int64 soft = sqlite3_soft_heap_limit64 (-1);

    sqlite3_hard_heap_limit64 (1);
    gchar *text = morvek_sqlite_statement_column_text (stmt, index, Err ());
    if (Checked () && value && text == NULL && error_ == NULL)
      abort ();
    g_free (text);
    Settle ();
    GBytes *blob = morvek_sqlite_statement_column_blob (stmt, index, Err ());
    if (Checked () && value && number && blob != NULL && g_bytes_get_size (blob) == 0 && error_ == NULL)
      abort ();
    g_clear_pointer (&blob, g_bytes_unref);
    sqlite3_hard_heap_limit64 (kHeapLimit);
    sqlite3_soft_heap_limit64 (soft);

    /* A caller resets after such a failure. SQLite 3.40 keeps it in the
     * statement: the next step fails, yet leaves the old row readable,
     * and converting a value of that row leaks SQLite's buffer. */
    morvek_sqlite_statement_reset (stmt, NULL);
  }

  void ReadProperties (MorvekSqliteStatement *stmt)
  {
    gboolean valid = FALSE;
    gint columns = 0, parameters = 0;
    gchar *sql = NULL, *expanded = NULL;

    g_object_get (stmt, "is-valid", &valid, "column-count", &columns, "bind-parameter-count", &parameters, "sql", &sql,
                  "expanded-sql", &expanded, NULL);
    if (!valid && (columns != 0 || parameters != 0 || sql != NULL || expanded != NULL))
      abort ();
    g_free (sql);
    g_free (expanded);
    sql = morvek_sqlite_statement_get_sql (stmt);
    expanded = morvek_sqlite_statement_get_expanded_sql (stmt);
    if (morvek_sqlite_statement_get_is_valid (stmt) != valid || morvek_sqlite_statement_get_column_count (stmt) != columns
        || morvek_sqlite_statement_get_bind_parameter_count (stmt) != parameters || (sql == NULL) != !valid)
      abort ();
    g_free (sql);
    g_free (expanded);

    for (size_t i = 0; i < kConnections; i++)
      if (MorvekSqliteDatabase *db = Db (i))
        {
          gboolean open = FALSE, in_transaction = FALSE;
          gint64 rowid = 0, changes = 0;
          g_object_get (db, "is-open", &open, "last-insert-rowid", &rowid, "changes", &changes, "in-transaction",
                        &in_transaction, NULL);
          /* A job in flight may open or end a transaction in between. */
          if (open != morvek_sqlite_database_get_is_open (db)
              || (Unanswered () == 0 && in_transaction != morvek_sqlite_database_get_in_transaction (db)))
            abort ();
          morvek_sqlite_database_get_last_insert_rowid (db);
          morvek_sqlite_database_get_changes (db);
          if (morvek_sqlite_database_get_busy_timeout (db) > kMaxBusyTimeout)
            abort ();
        }
  }

  /* Whatever the text holds, bound to a parameter it comes back as the
   * same text, up to its first NUL. */
  void EchoText ()
  {
    std::string text = Text ();
    MorvekSqliteDatabase *db = PickDb ();
    if (db == NULL || !morvek_sqlite_database_get_is_open (db) || !Checked ())
      return;

    g_autoptr (MorvekSqliteStatement) echo = morvek_sqlite_database_prepare (db, "SELECT ?1", &error_);
    if (echo == NULL)
      return;
    morvek_sqlite_statement_bind_text (echo, 1, text.c_str (), &error_);
    if (error_ == NULL && morvek_sqlite_statement_step (echo, &error_) == MORVEK_SQLITE_STEP_RESULT_ROW
        && error_ == NULL)
      {
        g_autofree gchar *back = morvek_sqlite_statement_column_text (echo, 0, &error_);
        if (back == NULL || strcmp (back, text.c_str ()) != 0)
          abort ();
      }
  }

  /* ------------------------------------------------ the worker's calls */

  /* An async call in flight, and what its callback found. */
  struct Pending {
    Session *session;
    AsyncKind kind;
    AfterCallback after;
    /* What the call was made on (the callback's source object), and the
     * connection that a close or a drop after it aims at. */
    GObject *source;
    MorvekSqliteDatabase *db;
    GCancellable *cancellable;
    bool cancelled_before;
    size_t n_steps;
    int calls;
    guint8 buffer[64];
    gsize size;
  };

  static void FreePending (gpointer data)
  {
    auto *pending = static_cast<Pending *> (data);
    g_clear_object (&pending->source);
    g_clear_object (&pending->db);
    g_clear_object (&pending->cancellable);
    g_free (pending);
  }

  guint Unanswered () const
  {
    guint n = 0;
    for (guint i = 0; i < pending_->len; i++)
      n += static_cast<Pending *> (g_ptr_array_index (pending_, i))->calls == 0;
    return n;
  }

  void WaitFor (const Pending *pending)
  {
    IterateUntil ([pending] { return pending->calls > 0; }, [this] { CancelAll (); });
  }

  /* Every call in flight has called back, and no model loads. */
  void Quiesce ()
  {
    IterateUntil (
      [this] {
        for (const ModelSlot &slot : models_)
          if (slot.model != NULL && morvek_sqlite_query_model_get_loading (slot.model))
            return false;
        return Unanswered () == 0;
      },
      [this] { CancelAll (); });
  }

  void CancelAll ()
  {
    for (guint i = 0; i < pending_->len; i++)
      if (GCancellable *cancellable = static_cast<Pending *> (g_ptr_array_index (pending_, i))->cancellable)
        g_cancellable_cancel (cancellable);
  }

  /* Keeps @object to the end of the input: see held_. */
  void Hold (gpointer object)
  {
    g_ptr_array_add (held_, g_object_ref (object));
    used_worker_ = true;
  }

  /* A call that was cancelled before it was made ends as GIO's calls do.
   * A close completes whatever its cancellable, and GIO ends a stream's
   * empty read or write, or its close once closed, before it looks. */
  static bool StopsWhenCancelled (AsyncKind kind)
  {
    return kind != ASYNC_CLOSE && kind != ASYNC_READ && kind != ASYNC_WRITE && kind != ASYNC_CLOSE_STREAM;
  }

  /* Exactly once, on the caller's thread, from its source object; the
   * result agrees with its error. */
  static void OnAsyncDone (GObject *source, GAsyncResult *result, gpointer data)
  {
    auto *pending = static_cast<Pending *> (data);
    GError *error = NULL;
    gboolean done = FALSE;

    if (g_thread_self () != main_thread || ++pending->calls != 1 || source != pending->source)
      abort ();
    switch (pending->kind)
      {
        case ASYNC_OPEN: {
          MorvekSqliteDatabase *db = morvek_sqlite_database_open_finish (result, &error);
          done = db != NULL;
          if (db != NULL)
            pending->session->Adopt (db);
          break;
        }
      case ASYNC_EXEC:
        done = morvek_sqlite_database_exec_finish (MORVEK_SQLITE_DATABASE (source), result, &error);
        break;
      case ASYNC_EXECUTE:
        done = morvek_sqlite_database_execute_finish (MORVEK_SQLITE_DATABASE (source), result, &error) >= 0;
        break;
        case ASYNC_QUERY: {
          g_autoptr (MorvekSqliteRowBatch) batch =
            morvek_sqlite_database_query_finish (MORVEK_SQLITE_DATABASE (source), result, &error);
          done = batch != NULL;
          if (batch != NULL)
            ReadBatch (batch);
          break;
        }
      case ASYNC_EXECUTE_BATCH:
        done = morvek_sqlite_database_execute_batch_finish (MORVEK_SQLITE_DATABASE (source), result, &error) >= 0;
        break;
        case ASYNC_MIGRATE: {
          gint version = morvek_sqlite_database_migrate_finish (MORVEK_SQLITE_DATABASE (source), result, &error);
          if (version > (gint) pending->n_steps)
            abort ();
          done = version >= 0;
          break;
        }
      case ASYNC_CLOSE:
        /* A close always completes. */
        if (!morvek_sqlite_database_close_finish (MORVEK_SQLITE_DATABASE (source), result, &error))
          abort ();
        done = TRUE;
        break;
      case ASYNC_BACKUP:
        done = morvek_sqlite_backup_run_finish (MORVEK_SQLITE_BACKUP (source), result, &error);
        break;
        case ASYNC_READ: {
          gssize n = g_input_stream_read_finish (G_INPUT_STREAM (source), result, &error);
          if (n > (gssize) pending->size)
            abort ();
          done = n >= 0;
          break;
        }
        case ASYNC_WRITE: {
          gssize n = g_output_stream_write_finish (G_OUTPUT_STREAM (source), result, &error);
          if (n > (gssize) pending->size)
            abort ();
          done = n >= 0;
          break;
        }
      case ASYNC_CLOSE_STREAM:
        done = G_IS_INPUT_STREAM (source) ? g_input_stream_close_finish (G_INPUT_STREAM (source), result, &error)
                                          : g_output_stream_close_finish (G_OUTPUT_STREAM (source), result, &error);
        break;
      case N_ASYNC_KINDS:
        abort ();
      }
    if (done != (error == NULL))
      abort ();
    if (pending->cancelled_before && StopsWhenCancelled (pending->kind) && (error == NULL || error->domain != G_IO_ERROR))
      abort ();
    TakeAnyError (error);
    pending->session->AfterCall (pending);
  }

  void AfterCall (const Pending *pending)
  {
    switch (pending->after)
      {
      case AFTER_CLOSE:
        if (pending->db != NULL)
          morvek_sqlite_database_close (pending->db);
        break;
      case AFTER_DROP:
        DropConnectionOf (pending->db);
        break;
      case AFTER_CANCEL_ALL:
        CancelAll ();
        break;
      default:
        break;
      }
  }

  /* A connection that open_async made takes a free place, or goes (as
   * all do once the input has ended). */
  void Adopt (MorvekSqliteDatabase *db)
  {
    Track (db);
    if (ending_)
      {
        g_object_unref (db);
        return;
      }
    Hold (db);
    for (Connection &connection : connections_)
      if (connection.owned == NULL && connection.borrowed == NULL)
        {
          connection.owned = db;
          return;
        }
    g_object_unref (db);
  }

  void DropConnectionOf (MorvekSqliteDatabase *db)
  {
    for (size_t i = 0; i < kConnections; i++)
      if (db != NULL && Db (i) == db)
        DropConnection (connections_[i]);
  }

  /* The call is made on @object, and a close or drop after it aims at @db. */
  void Aim (Pending *pending, gpointer object, MorvekSqliteDatabase *db)
  {
    pending->source = G_OBJECT (g_object_ref (object));
    pending->db = db != NULL ? MORVEK_SQLITE_DATABASE (g_object_ref (db)) : NULL;
    Hold (object);
    if (db != NULL)
      Hold (db);
  }

  /* Makes the call; false when the input leaves nothing to make it on. */
  bool StartCall (Pending *pending)
  {
    GCancellable *cancellable = pending->cancellable;

    switch (pending->kind)
      {
        case ASYNC_OPEN: {
          const Name name = Name (input_.ConsumeIntegralInRange<int> (0, N_NAMES - 1));
          const gint mode = input_.ConsumeIntegralInRange<gint> (-1, 4);
          const gboolean uri = input_.ConsumeBool ();
          used_worker_ = true;
          fuzz_open_async_with_mode (names[name].c_str (), mode, uri, cancellable, OnAsyncDone, pending);
          return true;
        }
        case ASYNC_EXEC: {
          MorvekSqliteDatabase *db = PickDb ();
          std::string sql = Sql ();
          if (db == NULL)
            return false;
          Aim (pending, db, db);
          morvek_sqlite_database_exec_async (db, sql.c_str (), cancellable, OnAsyncDone, pending);
          return true;
        }
      case ASYNC_EXECUTE:
        case ASYNC_QUERY: {
          MorvekSqliteDatabase *db = PickDb ();
          std::string sql = Sql ();
          GVariant *params = Params ();
          if (db == NULL)
            {
              g_clear_pointer (&params, g_variant_unref);
              return false;
            }
          Aim (pending, db, db);
          /* The parser's result is not floating: the call adds its own. */
          if (pending->kind == ASYNC_EXECUTE)
            morvek_sqlite_database_execute_async (db, sql.c_str (), params, cancellable, OnAsyncDone, pending);
          else
            morvek_sqlite_database_query_async (db, sql.c_str (), params, cancellable, OnAsyncDone, pending);
          g_clear_pointer (&params, g_variant_unref);
          return true;
        }
        case ASYNC_EXECUTE_BATCH: {
          MorvekSqliteDatabase *db = PickDb ();
          std::string sql = Sql ();
          g_autoptr (MorvekSqliteRowBatch) batch = input_.ConsumeBool () ? BuildBatch () : FetchFrom (SlotIndex ());
          if (db == NULL || batch == NULL)
            return false;
          Aim (pending, db, db);
          morvek_sqlite_database_execute_batch_async (db, sql.c_str (), batch, cancellable, OnAsyncDone, pending);
          return true;
        }
        case ASYNC_MIGRATE: {
          MorvekSqliteDatabase *db = PickDb ();
          std::string scripts[kMaxSteps];
          const char *steps[kMaxSteps + 1] = {};
          pending->n_steps = input_.ConsumeIntegralInRange<size_t> (0, kMaxSteps);
          for (size_t i = 0; i < pending->n_steps; i++)
            {
              scripts[i] = Sql ();
              steps[i] = scripts[i].c_str ();
            }
          if (db == NULL)
            return false;
          Aim (pending, db, db);
          morvek_sqlite_database_migrate_async (db, steps, cancellable, OnAsyncDone, pending);
          return true;
        }
        case ASYNC_CLOSE: {
          MorvekSqliteDatabase *db = PickDb ();
          if (db == NULL)
            return false;
          Aim (pending, db, db);
          morvek_sqlite_database_close_async (db, cancellable, OnAsyncDone, pending);
          return true;
        }
      case ASYNC_BACKUP:
        if (backup_ == NULL)
          return false;
        Aim (pending, backup_, backup_db_);
        morvek_sqlite_backup_run_async (backup_, cancellable, OnAsyncDone, pending);
        return true;
      case ASYNC_READ:
        pending->size = input_.ConsumeIntegralInRange<gsize> (0, sizeof pending->buffer);
        if (in_ == NULL)
          return false;
        Aim (pending, in_, in_db_);
        g_input_stream_read_async (in_, pending->buffer, pending->size, G_PRIORITY_DEFAULT, cancellable, OnAsyncDone,
                                   pending);
        return true;
        case ASYNC_WRITE: {
          std::string bytes = input_.ConsumeRandomLengthString (sizeof pending->buffer);
          pending->size = bytes.size ();
          memcpy (pending->buffer, bytes.data (), bytes.size ());
          if (out_ == NULL)
            return false;
          Aim (pending, out_, out_db_);
          g_output_stream_write_async (out_, pending->buffer, pending->size, G_PRIORITY_DEFAULT, cancellable,
                                       OnAsyncDone, pending);
          return true;
        }
      default:
        if (input_.ConsumeBool () ? in_ == NULL : out_ == NULL)
          return false;
        if (in_ != NULL && (out_ == NULL || input_.ConsumeBool ()))
          {
            Aim (pending, in_, in_db_);
            g_input_stream_close_async (in_, G_PRIORITY_DEFAULT, cancellable, OnAsyncDone, pending);
          }
        else
          {
            Aim (pending, out_, out_db_);
            g_output_stream_close_async (out_, G_PRIORITY_DEFAULT, cancellable, OnAsyncDone, pending);
          }
        return true;
      }
  }

  /* An async call, with or without a cancellable (cancelled before the
   * call or after it), and then a wait, a cancel, a close, a close of its
   * own, a drop of the connection, or nothing until later operations. */
  void AsyncCall ()
  {
    const AsyncKind kind = AsyncKind (input_.ConsumeIntegralInRange<int> (0, N_ASYNC_KINDS - 1));
    const int cancel_mode = input_.ConsumeIntegralInRange<int> (0, 2);
    const AsyncThen then = AsyncThen (input_.ConsumeIntegralInRange<int> (0, N_THENS - 1));
    const AfterCallback after = AfterCallback (input_.ConsumeIntegralInRange<int> (0, N_AFTERS - 1));

    /* A bounded number in flight: the oldest unanswered is waited for. */
    for (guint i = 0; i < pending_->len && Unanswered () >= kMaxPending; i++)
      WaitFor (static_cast<Pending *> (g_ptr_array_index (pending_, i)));

    Pending *pending = g_new0 (Pending, 1);
    pending->session = this;
    pending->kind = kind;
    pending->after = after;
    /* A backup always has one: the caller gives up on a long wait. */
    if (cancel_mode > 0 || kind == ASYNC_BACKUP)
      pending->cancellable = g_cancellable_new ();
    if (cancel_mode == 2)
      {
        g_cancellable_cancel (pending->cancellable);
        pending->cancelled_before = true;
      }
    if (!StartCall (pending))
      {
        FreePending (pending);
        return;
      }
    g_ptr_array_add (pending_, pending);

    switch (then)
      {
      case THEN_CANCEL:
        if (pending->cancellable != NULL)
          g_cancellable_cancel (pending->cancellable);
        break;
      case THEN_CLOSE:
        if (pending->db != NULL)
          morvek_sqlite_database_close (pending->db);
        break;
      case THEN_CLOSE_ASYNC:
        if (pending->db != NULL)
          {
            Pending *close = g_new0 (Pending, 1);
            close->session = this;
            close->kind = ASYNC_CLOSE;
            Aim (close, pending->db, pending->db);
            g_ptr_array_add (pending_, close);
            morvek_sqlite_database_close_async (pending->db, NULL, OnAsyncDone, close);
            WaitFor (close);
          }
        break;
      case THEN_DROP:
        DropConnectionOf (pending->db);
        break;
      case THEN_LEAVE:
        return;
      default:
        break;
      }
    WaitFor (pending);
  }

  Pending *PickPending ()
  {
    if (pending_->len == 0)
      return NULL;
    return static_cast<Pending *> (g_ptr_array_index (pending_, input_.ConsumeIntegralInRange<guint> (0, pending_->len - 1)));
  }

  /* ------------------------------------------------ the list model */

  /* Every emission keeps the count it announces, on the caller's thread. */
  static void OnItemsChanged (GListModel *list, guint position, guint removed, guint added, gpointer data)
  {
    auto *slot = static_cast<ModelSlot *> (data);
    const guint n = g_list_model_get_n_items (list);

    if (g_thread_self () != main_thread || removed > slot->n_items || position > slot->n_items - removed
        || slot->n_items - removed + added != n)
      abort ();
    slot->n_items = n;
  }

  ModelSlot &PickModel () { return models_[input_.ConsumeIntegralInRange<size_t> (0, kModels - 1)]; }

  void ModelNew ()
  {
    MorvekSqliteDatabase *db = PickDb ();
    ModelSlot &slot = PickModel ();
    std::string sql = Sql ();
    g_autoptr (GVariant) params = Params ();
    if (db == NULL)
      return;

    Hold (db);
    g_clear_object (&slot.model);
    slot.n_items = 0;
    slot.model = morvek_sqlite_query_model_new (db, sql.c_str (), params);
    Track (slot.model);
    g_signal_connect (slot.model, "items-changed", G_CALLBACK (OnItemsChanged), &slot);
    if (!morvek_sqlite_query_model_get_loading (slot.model) || g_list_model_get_n_items (G_LIST_MODEL (slot.model)) != 0)
      abort ();
    if (!kErrorsUnderMutex)
      Quiesce ();
  }

  void ModelOperation (Operation operation)
  {
    ModelSlot &slot = PickModel ();
    MorvekSqliteQueryModel *model = slot.model;
    if (model == NULL)
      return;

    switch (operation)
      {
      case MODEL_RELOAD:
        morvek_sqlite_query_model_reload (model);
        if (!morvek_sqlite_query_model_get_loading (model) || slot.n_items != 0
            || morvek_sqlite_query_model_get_error (model) != NULL)
          abort ();
        if (!kErrorsUnderMutex)
          Quiesce ();
        break;
      case MODEL_READ:
        ReadModel (slot);
        break;
      case MODEL_WAIT:
        IterateUntil ([model] { return !morvek_sqlite_query_model_get_loading (model); }, [this] { CancelAll (); });
        ReadModel (slot);
        break;
      default:
        /* Mid-load or not: the load then finds no model. */
        g_clear_object (&slot.model);
        break;
      }
  }

  /* The count, the properties, and rows from the start, the end and
   * between; one position gives one object while it is held. */
  void ReadModel (const ModelSlot &slot)
  {
    GListModel *list = G_LIST_MODEL (slot.model);
    const guint n = g_list_model_get_n_items (list);
    gboolean loading = FALSE;
    guint n_items = 0;
    gchar **names = NULL;
    GError *error = NULL;

    g_object_get (slot.model, "loading", &loading, "n-items", &n_items, "column-names", &names, "error", &error, NULL);
    const GError *last = morvek_sqlite_query_model_get_error (slot.model);
    const gchar *const *column_names = morvek_sqlite_query_model_get_column_names (slot.model);
    if (n != slot.n_items || n_items != n || loading != morvek_sqlite_query_model_get_loading (slot.model)
        || g_list_model_get_item_type (list) != MORVEK_SQLITE_TYPE_ROW || (error == NULL) != (last == NULL)
        || (loading && last != NULL) || (names == NULL) != (column_names == NULL)
        || (names != NULL && !g_strv_equal (names, (gchar **) column_names)))
      abort ();
    if (last != NULL && ((last->domain != MORVEK_SQLITE_SQLITE_ERROR && last->domain != G_IO_ERROR) || last->message == NULL))
      abort ();
    g_strfreev (names);
    g_clear_error (&error);

    const guint positions[] = { 0, n - 1, input_.ConsumeIntegralInRange<guint> (0, G_MAXUINT) % MAX (n, 1) };
    for (guint position : positions)
      {
        if (position >= n)
          continue;
        g_autoptr (MorvekSqliteRow) row = static_cast<MorvekSqliteRow *> (g_list_model_get_item (list, position));
        g_autoptr (MorvekSqliteRow) again = static_cast<MorvekSqliteRow *> (g_list_model_get_item (list, position));
        if (row == NULL || row != again)
          abort ();
        ReadRow (row);
      }
    if (g_list_model_get_item (list, n) != NULL)
      abort ();
  }

  /* ---------------------------------------------- blobs and backups */

  void BlobOpen ()
  {
    static const char *const columns[][2] = {
      { "t", "c" }, { "t", "b" }, { "t", "e" }, { "t", "a" }, { "u", "x" }, { "t", "nosuch" }, { "nosuch", "c" },
    };
    static const char *const schemas[] = { NULL, "main", "temp", "nosuch" };
    MorvekSqliteDatabase *db = PickDb ();
    const bool output = input_.ConsumeBool ();
    const auto &column = columns[input_.ConsumeIntegralInRange<size_t> (0, G_N_ELEMENTS (columns) - 1)];
    const char *schema = schemas[input_.ConsumeIntegralInRange<size_t> (0, G_N_ELEMENTS (schemas) - 1)];
    const bool last_row = input_.ConsumeBool ();
    gint64 rowid = input_.ConsumeIntegralInRange<gint64> (-1, 6);
    GError *error = NULL;
    if (db == NULL)
      return;
    if (last_row)
      rowid = morvek_sqlite_database_get_last_insert_rowid (db);

    /* Its async reads and writes are jobs on the connection's worker. */
    Hold (db);
    if (output)
      {
        GOutputStream *stream =
          morvek_sqlite_database_open_blob_output_stream (db, schema, column[0], column[1], rowid, &error);
        if ((stream == NULL) != (error != NULL))
          abort ();
        if (stream != NULL)
          {
            Track (stream);
            g_clear_object (&out_);
            out_ = stream;
            out_db_ = db;
          }
      }
    else
      {
        GInputStream *stream =
          morvek_sqlite_database_open_blob_input_stream (db, schema, column[0], column[1], rowid, &error);
        if ((stream == NULL) != (error != NULL))
          abort ();
        if (stream != NULL)
          {
            Track (stream);
            g_clear_object (&in_);
            in_ = stream;
            in_db_ = db;
          }
      }
    TakeAnyError (error);
  }

  /* The synchronous stream calls, each agreeing with its error; a
   * position is never outside the blob. */
  void BlobIo ()
  {
    const bool output = input_.ConsumeBool ();
    const int call = input_.ConsumeIntegralInRange<int> (0, 6);
    const gsize count = input_.ConsumeIntegralInRange<gsize> (0, 64);
    const goffset offset = input_.ConsumeBool () ? input_.ConsumeIntegralInRange<goffset> (-80, 80)
                                                 : input_.ConsumeIntegral<goffset> ();
    const GSeekType type = GSeekType (input_.ConsumeIntegralInRange<int> (G_SEEK_CUR, G_SEEK_END));
    std::string bytes = input_.ConsumeBytesAsString (count);
    GObject *stream = output ? G_OBJECT (out_) : G_OBJECT (in_);
    GError *error = NULL;
    guint8 buffer[64];
    if (stream == NULL)
      return;

    const gint64 size = output ? morvek_sqlite_blob_output_stream_get_size (MORVEK_SQLITE_BLOB_OUTPUT_STREAM (stream))
                               : morvek_sqlite_blob_input_stream_get_size (MORVEK_SQLITE_BLOB_INPUT_STREAM (stream));
    if (size < 0)
      abort ();
    switch (call)
      {
        case 0: {
          gssize n = output ? g_output_stream_write (out_, bytes.data (), bytes.size (), NULL, &error)
                            : g_input_stream_read (in_, buffer, count, NULL, &error);
          if ((n < 0) != (error != NULL) || n > (gssize) count)
            abort ();
          break;
        }
        case 1: {
          gboolean done = output ? g_output_stream_flush (out_, NULL, &error)
                                 : g_input_stream_skip (in_, count, NULL, &error) >= 0;
          if (done != (error == NULL))
            abort ();
          break;
        }
        case 2: {
          gboolean sought = g_seekable_seek (G_SEEKABLE (stream), offset, type, NULL, &error);
          if (sought != (error == NULL))
            abort ();
          break;
        }
        case 3: {
          goffset at = g_seekable_tell (G_SEEKABLE (stream));
          if (!g_seekable_can_seek (G_SEEKABLE (stream)) || at < 0 || at > size)
            abort ();
          break;
        }
      case 4:
        /* A blob never changes size. */
        if (g_seekable_can_truncate (G_SEEKABLE (stream)) || g_seekable_truncate (G_SEEKABLE (stream), offset, NULL, &error)
            || error == NULL)
          abort ();
        break;
        case 5: {
          gboolean closed = output ? g_output_stream_close (out_, NULL, &error) : g_input_stream_close (in_, NULL, &error);
          if (closed != (error == NULL))
            abort ();
          break;
        }
        default: {
          gsize n = 0;
          gboolean done = output ? g_output_stream_write_all (out_, bytes.data (), bytes.size (), &n, NULL, &error)
                                 : g_input_stream_read_all (in_, buffer, count, &n, NULL, &error);
          if (done != (error == NULL) || n > count)
            abort ();
          break;
        }
      }
    TakeAnyError (error);
  }

  /* Notified on the caller's thread, with no more pages left than there
   * are. */
  static void OnBackupProgress (GObject *object, GParamSpec *, gpointer)
  {
    MorvekSqliteBackup *backup = MORVEK_SQLITE_BACKUP (object);
    const gint total = morvek_sqlite_backup_get_total_pages (backup);
    const gint remaining = morvek_sqlite_backup_get_remaining_pages (backup);
    if (g_thread_self () != main_thread || remaining < 0 || remaining > total)
      abort ();
  }

  /* To a new file, over the shared database (in use or not), where no
   * file can be, or into a connection, maybe the source itself. */
  void BackupNew ()
  {
    static const Name paths[] = { NAME_COPY, NAME_SHARED, NAME_MISSING, NAME_DIRECTORY };
    MorvekSqliteDatabase *source = PickDb ();
    const size_t target = input_.ConsumeIntegralInRange<size_t> (0, G_N_ELEMENTS (paths));
    MorvekSqliteDatabase *destination = PickDb ();
    const gint pages = input_.ConsumeIntegralInRange<gint> (1, 4);
    if (source == NULL || (target == G_N_ELEMENTS (paths) && destination == NULL))
      return;

    Hold (source);
    g_clear_object (&backup_);
    if (target < G_N_ELEMENTS (paths))
      backup_ = morvek_sqlite_backup_new (source, names[paths[target]].c_str (), pages);
    else
      {
        Hold (destination);
        backup_ = morvek_sqlite_backup_new_to_database (source, destination, pages);
      }
    Track (backup_);
    backup_db_ = source;
    g_signal_connect (backup_, "notify::remaining-pages", G_CALLBACK (OnBackupProgress), NULL);
    if (morvek_sqlite_backup_get_total_pages (backup_) != 0 || morvek_sqlite_backup_get_remaining_pages (backup_) != 0)
      abort ();
  }

  void BackupRead ()
  {
    if (backup_ == NULL)
      return;
    if (input_.ConsumeBool ())
      {
        g_clear_object (&backup_);
        return;
      }
    gint total = 0, remaining = 0;
    g_object_get (backup_, "total-pages", &total, "remaining-pages", &remaining, NULL);
    if (total != morvek_sqlite_backup_get_total_pages (backup_)
        || remaining != morvek_sqlite_backup_get_remaining_pages (backup_) || remaining < 0 || remaining > total)
      abort ();
  }

  /* ------------------------------------------------- built batches */

  /* A batch made column by column, now and then with a count that does
   * not fit (SQLITE_RANGE) or offsets out of order. */
  MorvekSqliteRowBatch *BuildBatch ()
  {
    const guint n_rows = input_.ConsumeIntegralInRange<guint> (0, 4);
    const size_t n_columns = input_.ConsumeIntegralInRange<size_t> (0, 4);
    MorvekSqliteRowBatch *batch = morvek_sqlite_row_batch_new (n_rows);

    for (size_t c = 0; c < n_columns; c++)
      AddColumn (batch, n_rows);
    return batch;
  }

  void AddColumn (MorvekSqliteRowBatch *batch, guint n_rows)
  {
    constexpr guint kMaxRows = 6;
    const int kind = input_.ConsumeIntegralInRange<int> (0, 3);
    const guint n = input_.ConsumeIntegralInRange<int> (0, 7) == 0 ? input_.ConsumeIntegralInRange<guint> (0, kMaxRows - 1)
                                                                   : n_rows;
    const int nulls_mode = input_.ConsumeIntegralInRange<int> (0, 3);
    guint8 nulls[kMaxRows] = {};
    const guint n_nulls = nulls_mode == 3 ? input_.ConsumeIntegralInRange<guint> (0, kMaxRows) : n;
    for (guint row = 0; row < n_nulls; row++)
      nulls[row] = input_.ConsumeIntegralInRange<guint8> (0, 2);
    const guint8 *null_flags = nulls_mode == 0 ? NULL : nulls;
    GError *error = NULL;
    gboolean added = FALSE;

    switch (kind)
      {
        case 0: {
          gint64 values[kMaxRows];
          for (guint row = 0; row < n; row++)
            values[row] = input_.ConsumeIntegral<gint64> ();
          added = morvek_sqlite_row_batch_add_int64_column (batch, values, n, null_flags, n_nulls, &error);
          break;
        }
        case 1: {
          gdouble values[kMaxRows];
          for (guint row = 0; row < n; row++)
            values[row] = input_.ConsumeFloatingPoint<gdouble> ();
          added = morvek_sqlite_row_batch_add_double_column (batch, values, n, null_flags, n_nulls, &error);
          break;
        }
        case 2: {
          std::string texts[kMaxRows];
          const gchar *values[kMaxRows];
          for (guint row = 0; row < n; row++)
            {
              texts[row] = Text ();
              values[row] = input_.ConsumeIntegralInRange<int> (0, 5) == 0 ? NULL : texts[row].c_str ();
            }
          added = morvek_sqlite_row_batch_add_text_column (batch, values, n, null_flags, n_nulls, &error);
          break;
        }
        default: {
          std::string data = input_.ConsumeRandomLengthString (64);
          gsize offsets[kMaxRows + 1] = {};
          const bool in_order = input_.ConsumeIntegralInRange<int> (0, 7) != 0;
          for (guint row = 1; row <= n; row++)
            offsets[row] = in_order ? MAX (offsets[row - 1], input_.ConsumeIntegralInRange<gsize> (0, data.size ()))
                                    : input_.ConsumeIntegralInRange<gsize> (0, data.size () + 2);
          if (in_order)
            offsets[n] = data.size ();
          added = morvek_sqlite_row_batch_add_blob_column (batch, (const guint8 *) data.data (), data.size (), offsets,
                                                          n + 1, null_flags, n_nulls, &error);
          break;
        }
      }
    if (added != (error == NULL))
      abort ();
    TakeError (error);
  }

  /* A built batch read, run through a slot's statement, or read after a
   * column more (refused once reading sealed it). */
  void BuildBatchOperation ()
  {
    g_autoptr (MorvekSqliteRowBatch) batch = BuildBatch ();
    const size_t slot = SlotIndex ();
    GError *error = NULL;

    switch (input_.ConsumeIntegralInRange<int> (0, 2))
      {
      case 0:
        ReadBatch (batch, true);
        break;
      case 1:
        if (slots_[slot] != NULL)
          {
            if (morvek_sqlite_statement_execute_batch (slots_[slot], batch, &error) < 0 && error == NULL)
              abort ();
            on_row_[slot] = false;
            fresh_[slot] = false;
            at_end_[slot] = false;
          }
        break;
      default:
        ReadBatch (batch, true);
        AddColumn (batch, morvek_sqlite_row_batch_get_n_rows (batch));
        ReadBatch (batch, true);
        break;
      }
    TakeError (error);
  }

  /* The batch a slot's statement fetches, or NULL. */
  MorvekSqliteRowBatch *FetchFrom (size_t slot)
  {
    const guint max_rows = input_.ConsumeIntegralInRange<guint> (0, 5);
    GError *error = NULL;
    if (slots_[slot] == NULL)
      return NULL;
    MorvekSqliteRowBatch *batch = morvek_sqlite_statement_fetch (slots_[slot], max_rows, &error);
    if ((batch == NULL) != (error != NULL))
      abort ();
    TakeError (error);
    on_row_[slot] = false;
    fresh_[slot] = false;
    at_end_[slot] = false;
    return batch;
  }

  /* ------------------------------------------- the rest of the API */

  /* A statement compiled on the connection's own handle and wrapped, as
   * the constructors hidden from the bindings expect. */
  void WrapStatement ()
  {
    MorvekSqliteDatabase *db = PickDb ();
    const size_t index = SlotIndex ();
    std::string sql = Sql ();
    const bool construct = input_.ConsumeBool ();
    sqlite3 *handle = db != NULL ? _morvek_sqlite_database_get_handle (db) : NULL;
    sqlite3_stmt *raw = NULL;

    if (handle == NULL || sqlite3_prepare_v2 (handle, sql.c_str (), -1, &raw, NULL) != SQLITE_OK || raw == NULL)
      {
        sqlite3_finalize (raw);
        return;
      }
    MorvekSqliteStatement *stmt = construct ? morvek_sqlite_statement_construct (MORVEK_SQLITE_TYPE_STATEMENT, db, raw)
                                            : morvek_sqlite_statement_new (db, raw);
    Track (stmt);
    PutInSlot (index, stmt, db, sql);
  }

  /* A live statement out of its connection's registry and back in: close
   * still releases it. */
  void Registry ()
  {
    const size_t index = SlotIndex ();
    MorvekSqliteStatement *stmt = slots_[index];
    if (stmt == NULL || !morvek_sqlite_statement_get_is_valid (stmt))
      return;

    MorvekSqliteDatabase *db = slot_db_[index];
    if (kRegisterTwice && input_.ConsumeBool ())
      {
        morvek_sqlite_database_register (db, stmt);
        morvek_sqlite_database_unregister (db, stmt);
      }
    else
      {
        morvek_sqlite_database_unregister (db, stmt);
        morvek_sqlite_database_register (db, stmt);
      }
  }

  void NewClosed ()
  {
    Connection &connection = PickConnection ();
    const bool construct = input_.ConsumeBool ();
    if (connection.owned != NULL || connection.borrowed != NULL)
      return;

    connection.owned =
      construct ? morvek_sqlite_database_construct (MORVEK_SQLITE_TYPE_DATABASE) : morvek_sqlite_database_new ();
    Track (connection.owned);
    if (morvek_sqlite_database_get_is_open (connection.owned))
      abort ();
  }

  /* Result codes by name, errors made from codes, and every type. */
  void CodesAndTypes ()
  {
    static const gint codes[] = { 0, 1, 5, 9, 19, 21, 25, 100, 101, 261, 517, 1555, 2067, 3338, -1, 255, 256, 99999 };
    static GType (*const types[]) (void) = {
      morvek_sqlite_sqlite_error_get_type,  morvek_sqlite_open_mode_get_type,
      morvek_sqlite_step_result_get_type,   morvek_sqlite_column_type_get_type,
      morvek_sqlite_database_get_type,      morvek_sqlite_statement_get_type,
      morvek_sqlite_blob_input_stream_get_type, morvek_sqlite_blob_output_stream_get_type,
      morvek_sqlite_backup_get_type,        morvek_sqlite_result_code_get_type,
      morvek_sqlite_row_batch_get_type,     morvek_sqlite_row_get_type,
      morvek_sqlite_transaction_mode_get_type, morvek_sqlite_query_model_get_type,
    };
    const gint code = input_.ConsumeBool () ? codes[input_.ConsumeIntegralInRange<size_t> (0, G_N_ELEMENTS (codes) - 1)]
                                            : input_.ConsumeIntegral<gint> ();
    std::string message = Text ();
    const bool own_message = input_.ConsumeBool ();
    MorvekSqliteDatabase *db = PickDb ();

    const gchar *name = morvek_sqlite_result_code_get_name (code);
    const MorvekSqliteResultCode primary = morvek_sqlite_result_code_get_primary (code);
    if (name != NULL && morvek_sqlite_result_code_get_name (primary) == NULL)
      abort ();

    GError *error = morvek_sqlite_sqlite_error (code, message.c_str ());
    if (error == NULL || error->domain != morvek_sqlite_sqlite_error_quark () || error->code != code
        || strcmp (error->message, message.c_str ()) != 0)
      abort ();
    g_error_free (error);
    if (db != NULL)
      {
        error = morvek_sqlite_database_make_error (db, code, own_message ? message.c_str () : NULL);
        if (error == NULL || error->domain != MORVEK_SQLITE_SQLITE_ERROR || error->message == NULL
            || (own_message && strcmp (error->message, message.c_str ()) != 0))
          abort ();
        g_error_free (error);
      }

    for (auto get_type : types)
      if (g_type_name (get_type ()) == NULL)
        abort ();
  }

  void PutInSlot (size_t index, MorvekSqliteStatement *stmt, MorvekSqliteDatabase *db, const std::string &sql)
  {
    g_clear_object (&slots_[index]);
    slots_[index] = stmt;
    slot_db_[index] = db;
    slot_sql_[index] = sql;
    on_row_[index] = false;
    fresh_[index] = true;
    at_end_[index] = false;
  }

  /* The number of columns of t on @db, or -1. */
  static gint64 TableWidth (MorvekSqliteDatabase *db)
  {
    g_autoptr (MorvekSqliteRow) row =
      morvek_sqlite_database_query_row (db, "SELECT count (*) FROM pragma_table_info ('t')", NULL, NULL);
    return row != NULL ? morvek_sqlite_row_get_int64 (row, 0, NULL) : -1;
  }

  /* Values of every GType the binder takes, and some it refuses. */
  void BindValue (MorvekSqliteStatement *stmt)
  {
    const int index = Index ();
    GValue value = G_VALUE_INIT;
    bool pass_null = false;

    switch (input_.ConsumeIntegralInRange<int> (0, 14))
      {
      case 0:
        pass_null = true;
        break;
      case 1:
        break;
      case 2:
        g_value_init (&value, G_TYPE_BOOLEAN);
        g_value_set_boolean (&value, input_.ConsumeBool ());
        break;
      case 3:
        g_value_init (&value, G_TYPE_INT);
        g_value_set_int (&value, input_.ConsumeIntegral<gint> ());
        break;
      case 4:
        g_value_init (&value, G_TYPE_UINT64);
        g_value_set_uint64 (&value, input_.ConsumeIntegral<guint64> ());
        break;
      case 5:
        g_value_init (&value, G_TYPE_INT64);
        g_value_set_int64 (&value, input_.ConsumeIntegral<gint64> ());
        break;
      case 6:
        g_value_init (&value, G_TYPE_DOUBLE);
        g_value_set_double (&value, input_.ConsumeFloatingPoint<gdouble> ());
        break;
      case 7:
        g_value_init (&value, G_TYPE_FLOAT);
        g_value_set_float (&value, input_.ConsumeFloatingPoint<gfloat> ());
        break;
      case 8:
        g_value_init (&value, G_TYPE_STRING);
        if (input_.ConsumeIntegralInRange<int> (0, 5) != 0)
          g_value_set_string (&value, Text ().c_str ());
        break;
        case 9: {
          std::string bytes = input_.ConsumeRandomLengthString (64);
          g_value_init (&value, G_TYPE_BYTES);
          if (input_.ConsumeIntegralInRange<int> (0, 5) != 0)
            g_value_take_boxed (&value, g_bytes_new (bytes.data (), bytes.size ()));
          break;
        }
        case 10: {
          g_value_init (&value, G_TYPE_VARIANT);
          GVariant *params = Params ();
          if (params != NULL)
            g_value_take_variant (&value, params);
          break;
        }
      case 11:
        g_value_init (&value, MORVEK_SQLITE_TYPE_COLUMN_TYPE);
        g_value_set_enum (&value, input_.ConsumeIntegralInRange<gint> (1, 5));
        break;
      case 12:
        g_value_init (&value, G_TYPE_UCHAR);
        g_value_set_uchar (&value, input_.ConsumeIntegral<guchar> ());
        break;
      case 13:
        g_value_init (&value, G_TYPE_ULONG);
        g_value_set_ulong (&value, input_.ConsumeIntegral<gulong> ());
        break;
      default:
        /* Not a type the binder knows. */
        g_value_init (&value, G_TYPE_OBJECT);
        break;
      }
    morvek_sqlite_statement_bind_value (stmt, index, pass_null ? NULL : &value, Err ());
    if (G_IS_VALUE (&value))
      g_value_unset (&value);
  }

  FuzzedDataProvider &input_;
  const size_t dropped_before_database_;
  ModelSlot models_[kModels];
  GInputStream *in_ = NULL;
  GOutputStream *out_ = NULL;
  /* The connections of the streams and of the backup, held in held_. */
  MorvekSqliteDatabase *in_db_ = NULL;
  MorvekSqliteDatabase *out_db_ = NULL;
  MorvekSqliteDatabase *backup_db_ = NULL;
  MorvekSqliteBackup *backup_ = NULL;
  GPtrArray *pending_ = g_ptr_array_new_with_free_func (FreePending);
  /* Every object a worker may hold a reference to, held until the input
   * ends: its last reference then never goes on a worker while the
   * harness still points at it (weak notifies and borrowed pointers are
   * the caller's thread's). */
  GPtrArray *held_ = g_ptr_array_new_with_free_func (g_object_unref);
  bool used_worker_ = false;
  bool ending_ = false;
  /* Of each slot: its connection (valid while the statement is), its SQL,
   * whether it has not stepped since it was compiled or reset, and
   * whether a fetch ran it to its end. */
  MorvekSqliteDatabase *slot_db_[kSlots] = {};
  std::string slot_sql_[kSlots];
  bool fresh_[kSlots] = {};
  bool at_end_[kSlots] = {};
  Connection connections_[kConnections];
  MorvekSqliteStatement *slots_[kSlots] = {};
  /* Whether the statement in a slot stands on a row its last step gave. */
  bool on_row_[kSlots] = {};
  ErrorMode mode_ = ERROR_LOCAL;
  GError *error_ = NULL;
  int depth_ = 0;
};

void
RemoveWorkDir (void)
{
  RemoveFiles ();
  g_rmdir (work_dir);
}

} // namespace

extern "C" void
sqlite3_progress_handler (sqlite3 *db, int, int (*func) (void *), void *data)
{
  InstallBudget (db, func, data);
}

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  main_thread = g_thread_self ();
  progress_handlers = g_hash_table_new_full (g_direct_hash, g_direct_equal, NULL, g_free);
  g_log_set_default_handler (AbortOnLog, NULL);
  sqlite3_auto_extension (reinterpret_cast<void (*) (void)> (LimitConnection));
  /* A statement from raw input may ask for more than a fuzzer should
   * spend; SQLite then fails it with SQLITE_NOMEM or SQLITE_TOOBIG. */
  sqlite3_hard_heap_limit64 (kHeapLimit);

  oversize_map = mmap (NULL, oversize_sizes[G_N_ELEMENTS (oversize_sizes) - 1], PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  work_dir = g_dir_make_tmp ("fuzz-api-XXXXXX", NULL);
  if (oversize_map == MAP_FAILED || work_dir == NULL)
    abort ();
  const std::string dir = work_dir;
  names[NAME_MEMORY] = ":memory:";
  names[NAME_SHARED] = dir + "/shared.db";
  names[NAME_SHARED_URI] = "file:" + names[NAME_SHARED];
  names[NAME_SHARED_URI_READONLY] = names[NAME_SHARED_URI] + "?mode=ro";
  names[NAME_MEMORY_URI] = "file:" + dir + "/none/memory.db?mode=memory";
  names[NAME_MISSING] = dir + "/none/missing.db";
  names[NAME_DIRECTORY] = dir;
  names[NAME_COPY] = dir + "/copy.db";
  atexit (RemoveWorkDir);
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  fuzz_thread_roots_release ();
  {
    FuzzedDataProvider input (data, size);
    Session session (input);
    session.Run ();
  }
  /* For the leak check that follows; see thread-roots.c. */
  fuzz_thread_roots_register ();
  return 0;
}
