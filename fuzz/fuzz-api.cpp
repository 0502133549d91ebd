/* fuzz-api.cpp: drives the whole API from fuzzer input.
 *
 * The input is read as a program: each operation byte picks an API call on
 * one in-memory connection and a handful of statement slots, and the bytes
 * after it pick the SQL, the parameter or column index and the value;
 * transactions run nested operations inside their functions. No
 * argument is ever NULL (criticals for misuse are tested elsewhere), so
 * any message GLib logs is a fault and aborts. Every input ends with all
 * references dropped, so ASan's leak check sees everything the library
 * allocated. */

#include "morvek-sqlite.h"
#include "open-mode.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <stdlib.h>
#include <string.h>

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
constexpr size_t kMaxOperations = 200;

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

/* Runs on every connection SQLite opens, the library's among them. */
int
LimitConnection (sqlite3 *db, const char **, const sqlite3_api_routines *)
{
  sqlite3_progress_handler (db, kProgressPeriod, OverBudget, NULL);
  sqlite3_limit (db, SQLITE_LIMIT_LENGTH, 1 << 20);
  return SQLITE_OK;
}

/* Any log message means the library saw misuse where there was none. */
void
AbortOnLog (const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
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

class Session {
public:
  explicit Session (FuzzedDataProvider &input)
      : input_ (input), dropped_before_database_ (input.ConsumeIntegralInRange<size_t> (0, kSlots))
  {
  }
  ~Session () { DropAll (); }

  void Run ()
  {
    for (size_t n = 0; n < kMaxOperations && input_.remaining_bytes () > 0; n++)
      Perform (Operation (input_.ConsumeIntegralInRange<int> (0, N_OPERATIONS - 1)));
  }

private:
  /* Drops the references in an order the input picked: some statements
   * before the connection, the others after it. */
  void DropAll ()
  {
    for (size_t i = 0; i < dropped_before_database_; i++)
      g_clear_object (&slots_[i]);
    g_clear_object (&db_);
    for (MorvekSqliteStatement *&slot : slots_)
      g_clear_object (&slot);
  }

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

  MorvekSqliteStatement *&Slot () { return slots_[input_.ConsumeIntegralInRange<size_t> (0, kSlots - 1)]; }

  void Perform (Operation operation)
  {
    GError *error = NULL;

    progress_calls = 0;
    switch (operation)
      {
      case OPEN:
        if (db_ == NULL)
          {
            /* Any mode, in the enumeration or not; an in-memory database
             * opens whichever it is. */
            gint mode = input_.ConsumeIntegralInRange<gint> (-1, 4);
            gboolean uri = input_.ConsumeBool ();
            db_ = fuzz_open_with_mode (":memory:", mode, uri, &error);
            if ((db_ == NULL) != (error != NULL))
              abort ();
          }
        break;
      case EXEC:
        if (db_ != NULL)
          morvek_sqlite_database_exec (db_, Sql ().c_str (), &error);
        break;
      case PREPARE:
        if (db_ != NULL)
          {
            MorvekSqliteStatement *&slot = Slot ();
            MorvekSqliteStatement *stmt = morvek_sqlite_database_prepare (db_, Sql ().c_str (), &error);
            if ((stmt == NULL) != (error != NULL))
              abort ();
            if (stmt != NULL)
              {
                g_clear_object (&slot);
                slot = stmt;
              }
          }
        break;
      case ECHO_TEXT:
        EchoText ();
        break;
      case DATABASE_QUERY:
        if (db_ != NULL)
          DatabaseQuery ();
        break;
      case CLOSE_DATABASE:
        if (db_ != NULL)
          morvek_sqlite_database_close (db_);
        break;
      case DROP_DATABASE:
        g_clear_object (&db_);
        break;
      case BEGIN:
      case COMMIT:
      case ROLLBACK:
      case TRANSACTION:
      case MIGRATE:
      case SET_BUSY_TIMEOUT:
        if (db_ != NULL)
          PerformOnTransaction (operation, &error);
        break;
      default:
        PerformOnStatement (operation, Slot ());
        break;
      }

    TakeError (error);
  }

  /* Each call's result agrees with its error. */
  void PerformOnTransaction (Operation operation, GError **error)
  {
    /* Only the members: any other mode is a critical, tested elsewhere. */
    auto mode = MorvekSqliteTransactionMode (input_.ConsumeIntegralInRange<int> (0, 2));
    gboolean done = FALSE;

    switch (operation)
      {
      case BEGIN:
        done = morvek_sqlite_database_begin (db_, mode, error);
        break;
      case COMMIT:
        done = morvek_sqlite_database_commit (db_, error);
        break;
      case ROLLBACK:
        done = morvek_sqlite_database_rollback (db_, error);
        break;
      case TRANSACTION:
        if (depth_ >= kMaxNesting)
          return;
        done = morvek_sqlite_database_transaction (db_, mode, RunInside, this, error);
        break;
      case MIGRATE:
        done = Migrate (error);
        break;
      default:
        done = morvek_sqlite_database_set_busy_timeout (db_, input_.ConsumeIntegralInRange<gint> (-2, 2), error);
        break;
      }

    if (done != (*error == NULL))
      abort ();
  }

  /* A transaction's function: a few operations of any kind (closing or
   * dropping the connection among them), then success, failure without an
   * error, or failure with one. */
  static gboolean RunInside (MorvekSqliteDatabase *, gpointer data, GError **error)
  {
    auto *self = static_cast<Session *> (data);
    const size_t n = self->input_.ConsumeIntegralInRange<size_t> (0, kMaxOperationsInside);

    self->depth_++;
    for (size_t i = 0; i < n && self->input_.remaining_bytes () > 0; i++)
      self->Perform (Operation (self->input_.ConsumeIntegralInRange<int> (0, N_OPERATIONS - 1)));
    self->depth_--;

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
  gboolean Migrate (GError **error)
  {
    std::string scripts[kMaxSteps];
    const char *steps[kMaxSteps + 1] = {};
    const size_t n = input_.ConsumeIntegralInRange<size_t> (0, kMaxSteps);

    for (size_t i = 0; i < n; i++)
      {
        scripts[i] = Sql ();
        steps[i] = scripts[i].c_str ();
      }
    gint version = morvek_sqlite_database_migrate (db_, steps, error);
    if (version > (gint) n)
      abort ();
    return version >= 0;
  }

  void PerformOnStatement (Operation operation, MorvekSqliteStatement *&stmt)
  {
    GError *error = NULL;

    if (stmt == NULL)
      return;

    switch (operation)
      {
      case BIND_NULL:
        morvek_sqlite_statement_bind_null (stmt, Index (), &error);
        break;
      case BIND_INT64:
        morvek_sqlite_statement_bind_int64 (stmt, Index (), input_.ConsumeIntegral<gint64> (), &error);
        break;
      case BIND_DOUBLE:
        morvek_sqlite_statement_bind_double (stmt, Index (), input_.ConsumeFloatingPoint<double> (), &error);
        break;
        case BIND_TEXT: {
          int index = Index ();
          morvek_sqlite_statement_bind_text (stmt, index, Text ().c_str (), &error);
          break;
        }
        case BIND_BLOB: {
          int index = Index ();
          std::string bytes = input_.ConsumeRandomLengthString (128);
          g_autoptr (GBytes) blob = g_bytes_new (bytes.data (), bytes.size ());
          morvek_sqlite_statement_bind_blob (stmt, index, blob, &error);
          break;
        }
      case BIND_PARAMETER_INDEX:
        morvek_sqlite_statement_bind_parameter_index (stmt, Text ().c_str (), &error);
        break;
      case BIND_PARAMETER_NAME:
        g_free (morvek_sqlite_statement_bind_parameter_name (stmt, Index (), &error));
        break;
      case CLEAR_BINDINGS:
        morvek_sqlite_statement_clear_bindings (stmt, &error);
        break;
      case STEP:
        morvek_sqlite_statement_step (stmt, &error);
        break;
      case RESET:
        morvek_sqlite_statement_reset (stmt, &error);
        break;
      case READ_COLUMN:
        ReadColumn (stmt, Index ());
        break;
      case READ_PROPERTIES:
        ReadProperties (stmt);
        break;
      case CLOSE_STATEMENT:
        morvek_sqlite_statement_close (stmt);
        break;
      case DROP_STATEMENT:
        g_clear_object (&stmt);
        break;
      case BIND_VALUES:
        {
          g_autoptr (GVariant) params = Params ();
          morvek_sqlite_statement_bind_values (stmt, params, &error);
        }
        break;
      case NEXT:
        if (morvek_sqlite_statement_next (stmt, &error) && error != NULL)
          abort ();
        break;
      case FETCH:
        {
          g_autoptr (MorvekSqliteRowBatch) batch =
            morvek_sqlite_statement_fetch (stmt, input_.ConsumeIntegralInRange<guint> (0, 5), &error);
          if ((batch == NULL) != (error != NULL))
            abort ();
          if (batch != NULL)
            ReadBatch (batch);
        }
        break;
      case GET_ROW:
        {
          g_autoptr (MorvekSqliteRow) row = morvek_sqlite_statement_get_row (stmt, &error);
          if (row != NULL)
            ReadRow (row);
          ReadValue (stmt, Index ());
        }
        break;
      case EXECUTE_BATCH:
        ExecuteBatch (stmt);
        break;
      default:
        break;
      }

    TakeError (error);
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
    GVariant *params = g_variant_parse (NULL, text.c_str (), NULL, NULL, NULL);
    return params != NULL ? g_variant_ref_sink (params) : NULL;
  }

  void DatabaseQuery ()
  {
    GError *error = NULL;
    std::string sql = Sql ();
    g_autoptr (GVariant) params = Params ();

    switch (input_.ConsumeIntegralInRange<int> (0, 2))
      {
      case 0:
        if ((morvek_sqlite_database_execute (db_, sql.c_str (), params, &error) < 0) != (error != NULL))
          abort ();
        break;
      case 1:
        {
          g_autoptr (MorvekSqliteRowBatch) batch = morvek_sqlite_database_query (db_, sql.c_str (), params, &error);
          if ((batch == NULL) != (error != NULL))
            abort ();
          if (batch != NULL)
            ReadBatch (batch);
        }
        break;
      default:
        {
          g_autoptr (MorvekSqliteRow) row = morvek_sqlite_database_query_row (db_, sql.c_str (), params, &error);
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
   * array has a value per row, and a cell's class says where it is. */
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
        if (error != NULL || n != n_rows || n_offsets != n_rows + 1 || offsets[n_rows] != size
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

  /* The rows another slot fetches, run through this statement. */
  void ExecuteBatch (MorvekSqliteStatement *stmt)
  {
    MorvekSqliteStatement *source = Slot ();
    GError *error = NULL;

    if (source == NULL)
      return;
    g_autoptr (MorvekSqliteRowBatch) batch =
      morvek_sqlite_statement_fetch (source, input_.ConsumeIntegralInRange<guint> (0, 5), &error);
    if (batch != NULL && morvek_sqlite_statement_execute_batch (stmt, batch, &error) < 0 && error == NULL)
      abort ();
    TakeError (error);
  }

  /* Every reader on one column, valid or not. A live statement's blob
   * reader never answers NULL. */
  static void ReadColumn (MorvekSqliteStatement *stmt, int index)
  {
    const bool live = morvek_sqlite_statement_get_is_valid (stmt);
    GError *error = NULL;

    g_free (morvek_sqlite_statement_column_name (stmt, index, &error));
    TakeError (g_steal_pointer (&error));
    g_free (morvek_sqlite_statement_column_decltype (stmt, index, &error));
    TakeError (g_steal_pointer (&error));
    morvek_sqlite_statement_column_type (stmt, index, &error);
    TakeError (g_steal_pointer (&error));
    morvek_sqlite_statement_column_int64 (stmt, index, &error);
    TakeError (g_steal_pointer (&error));
    morvek_sqlite_statement_column_double (stmt, index, &error);
    TakeError (g_steal_pointer (&error));
    g_free (morvek_sqlite_statement_column_text (stmt, index, &error));
    TakeError (g_steal_pointer (&error));
    GBytes *blob = morvek_sqlite_statement_column_blob (stmt, index, &error);
    if (live && (blob == NULL || error != NULL))
      abort ();
    g_clear_pointer (&blob, g_bytes_unref);
    TakeError (error);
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

    if (db_ != NULL)
      {
        gboolean open = FALSE, in_transaction = FALSE;
        gint64 rowid = 0, changes = 0;
        g_object_get (db_, "is-open", &open, "last-insert-rowid", &rowid, "changes", &changes, "in-transaction",
                      &in_transaction, NULL);
      }
  }

  /* Whatever the text holds, bound to a parameter it comes back as the
   * same text, up to its first NUL. */
  void EchoText ()
  {
    std::string text = Text ();
    if (db_ == NULL || !morvek_sqlite_database_get_is_open (db_))
      return;

    GError *error = NULL;
    g_autoptr (MorvekSqliteStatement) echo = morvek_sqlite_database_prepare (db_, "SELECT ?1", &error);
    if (echo == NULL)
      {
        TakeError (error);
        return;
      }
    morvek_sqlite_statement_bind_text (echo, 1, text.c_str (), &error);
    if (error == NULL && morvek_sqlite_statement_step (echo, &error) == MORVEK_SQLITE_STEP_RESULT_ROW && error == NULL)
      {
        g_autofree gchar *back = morvek_sqlite_statement_column_text (echo, 0, &error);
        if (back == NULL || strcmp (back, text.c_str ()) != 0)
          abort ();
      }
    TakeError (error);
  }

  FuzzedDataProvider &input_;
  const size_t dropped_before_database_;
  MorvekSqliteDatabase *db_ = NULL;
  MorvekSqliteStatement *slots_[kSlots] = {};
  int depth_ = 0;
};

} // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  g_log_set_default_handler (AbortOnLog, NULL);
  sqlite3_auto_extension (reinterpret_cast<void (*) (void)> (LimitConnection));
  /* A statement from raw input may ask for more than a fuzzer should
   * spend; SQLite then fails it with SQLITE_NOMEM or SQLITE_TOOBIG. */
  sqlite3_hard_heap_limit64 (64 * 1024 * 1024);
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
