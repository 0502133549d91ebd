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
 * for GLib's warning about an error set over a preset one. Every input ends
 * with all references dropped and every object finalised, so ASan's leak
 * check sees everything the library allocated. */

#include "morvek-sqlite.h"
#include "open-mode.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <glib/gstdio.h>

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
  N_OPERATIONS,
};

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
constexpr unsigned kProgressBudget = 2000;
unsigned progress_calls;

int
OverBudget (void *)
{
  return ++progress_calls > kProgressBudget;
}

/* The heap SQLite may use; READ_WITHOUT_MEMORY takes it away for a moment. */
constexpr sqlite3_int64 kHeapLimit = 64 * 1024 * 1024;

/* Runs on every connection SQLite opens, the library's among them. Without
 * lookaside every allocation goes to the heap, where the limit reaches it. */
int
LimitConnection (sqlite3 *db, const char **, const sqlite3_api_routines *)
{
  sqlite3_progress_handler (db, kProgressPeriod, OverBudget, NULL);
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

GQuark
PresetErrorQuark (void)
{
  return g_quark_from_static_string ("fuzz-preset-error-quark");
}

/* Objects made and not yet finalised: every input must end at zero. */
int live_objects;

void
ObjectFinalized (gpointer)
{
  live_objects--;
}

void
Track (gpointer object)
{
  if (object == NULL)
    return;
  live_objects++;
  g_object_set_data_full (G_OBJECT (object), "fuzz-live", &live_objects, ObjectFinalized);
}

void
RemoveFiles (void)
{
  for (const char *suffix : { "", "-journal", "-wal", "-shm" })
    g_remove ((names[NAME_SHARED] + suffix).c_str ());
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
    DropAll ();
    /* Whatever the input did, no object outlives the references to it. */
    if (live_objects != 0)
      abort ();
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
    for (size_t i = 0; i < dropped_before_database_; i++)
      g_clear_object (&slots_[i]);
    for (Connection &connection : connections_)
      DropConnection (connection);
    for (MorvekSqliteStatement *&slot : slots_)
      g_clear_object (&slot);
    for (Connection &connection : connections_)
      if (connection.borrowed != NULL)
        g_object_remove_weak_pointer (G_OBJECT (connection.borrowed), (gpointer *) &connection.borrowed);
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
    progress_calls = 0;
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
      {
        g_clear_object (&slots_[index]);
        slots_[index] = stmt;
        on_row_[index] = false;
      }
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
          break;
        }
      case RESET:
        morvek_sqlite_statement_reset (stmt, Err ());
        on_row_[slot] = false;
        break;
      case READ_COLUMN:
        ReadColumn (stmt, Index ());
        break;
      case READ_WITHOUT_MEMORY:
        ReadWithoutMemory (stmt, Index ());
        on_row_[slot] = false;
        break;
      case READ_PROPERTIES:
        ReadProperties (stmt);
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
          on_row_[slot] = on_row && Checked ();
          break;
        }
        case FETCH: {
          g_autoptr (MorvekSqliteRowBatch) batch =
            morvek_sqlite_statement_fetch (stmt, input_.ConsumeIntegralInRange<guint> (0, 5), Err ());
          if (Checked () && (batch == NULL) != (error_ != NULL))
            abort ();
          if (batch != NULL)
            ReadBatch (batch);
          /* A short batch resets the statement; a full one may leave it on
           * its last row. Either way nothing below relies on which. */
          on_row_[slot] = false;
          break;
        }
        case GET_ROW: {
          g_autoptr (MorvekSqliteRow) row = morvek_sqlite_statement_get_row (stmt, Err ());
          if (row != NULL)
            ReadRow (row);
          ReadValue (stmt, Index ());
          break;
        }
      case EXECUTE_BATCH:
        ExecuteBatch (stmt);
        on_row_[slot] = false;
        break;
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
   * blob bytes start at its offsets[0]. */
  static void ReadBatch (MorvekSqliteRowBatch *batch)
  {
    guint n_rows = morvek_sqlite_row_batch_get_n_rows (batch);
    guint n_columns = morvek_sqlite_row_batch_get_n_columns (batch);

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
        if (error != NULL || n != n_rows || n_offsets != n_rows + 1 || offsets[n_rows] - offsets[0] != size
            || g_bytes_get_size (bytes) != n_rows * sizeof (gint64))
          abort ();
        g_bytes_unref (bytes);
        for (guint row = 0; row < n_rows; row++)
          {
            gboolean is_blob = types[row] == MORVEK_SQLITE_COLUMN_TYPE_BLOB;
            gboolean is_text = types[row] == MORVEK_SQLITE_COLUMN_TYPE_TEXT;
            gboolean is_number = types[row] <= MORVEK_SQLITE_COLUMN_TYPE_FLOAT;
            if (offsets[row] > offsets[row + 1] || (!is_blob && offsets[row] != offsets[row + 1])
                || (texts[row] != NULL) != is_text || (!is_number && ints[row] != 0))
              abort ();
            if (offsets[row + 1] > offsets[row] && blob == NULL)
              abort ();
          }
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
        ReadBatch (slice);
      }
  }

  static void ReadRow (MorvekSqliteRow *row)
  {
    for (guint c = 0; c <= morvek_sqlite_row_get_n_columns (row); c++)
      {
        GError *error = NULL;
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

    for (size_t i = 0; i < kConnections; i++)
      if (MorvekSqliteDatabase *db = Db (i))
        {
          gboolean open = FALSE, in_transaction = FALSE;
          gint64 rowid = 0, changes = 0;
          g_object_get (db, "is-open", &open, "last-insert-rowid", &rowid, "changes", &changes, "in-transaction",
                        &in_transaction, NULL);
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

  FuzzedDataProvider &input_;
  const size_t dropped_before_database_;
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

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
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
  atexit (RemoveWorkDir);
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzedDataProvider input (data, size);
  Session session (input);
  session.Run ();
  return 0;
}
