/* morveksqlite-python-calls.c: the calls of the module _morveksqlite:
 * execute, query and query_row of the overrides' Database, as methods of
 * the class: one call from Python that binds the values by their type,
 * steps and builds the rows itself, as Python's own sqlite3 does. The
 * statements are the overrides' (prepared, described and kept by SQL text
 * on the Python side); what is unusual goes back to Python: parameters by
 * name or as a GVariant, values of other types, the errors that name
 * them.
 *
 * Every call into the library runs without the GIL, and no Python object
 * is touched meanwhile: a SQL function written in Python may hold the
 * connection on another thread (the connection's worker) and wait for the
 * GIL. Values bound are read out of their objects first, and a row's
 * cells are copied out before the objects are made. */

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <structmember.h>

#include <morvek-sqlite.h>

#include "morveksqlite-python-calls.h"

/* What the overrides hand over once, from install_calls(). */
static struct {
  PyObject *error_class;  /* GLib.Error */
  PyObject *connections;  /* id(db) -> ConnectionState */
  PyObject *connection;   /* _connection(db): the state, made once */
  PyObject *new_entry;    /* _new_entry(db, sql): a statement's entry */
  PyObject *bind;         /* _bind(statement, parameters, args) */
  PyObject *bind_value;   /* _bind_value(statement, index, value, names) */
  PyObject *row_class;    /* _row_class_of(entry, width) */
  PyObject *shape_rows;   /* _shape_rows(statement, rows, factory) */
  PyObject *text_refused; /* _text_refused(statement, column, error) */
  Py_ssize_t cached;      /* statements kept per connection */
} hooks;

/* The entry the overrides keep for a statement: a list of these. */
enum {
  ENTRY_STATEMENT,
  ENTRY_PARAMETERS,
  ENTRY_ROWS_ONLY,
  ENTRY_ROW_CLASS,
  ENTRY_POINTER,
  ENTRY_COUNT,
  ENTRY_ROW_WIDTH,
  ENTRY_SIZE
};

/* ---- the connection's state */

typedef struct {
  PyObject_HEAD
  PyObject *statements;
  PyObject *row_factory;
  PyObject *lastrowid;
  PyObject *rowcount;
} ConnectionState;

static PyObject *
connection_state_new (PyTypeObject *type, PyObject *args, PyObject *kwargs)
{
  (void) args;
  (void) kwargs;
  ConnectionState *state = (ConnectionState *) type->tp_alloc (type, 0);
  if (state == NULL)
    return NULL;
  state->statements = PyDict_New ();
  state->row_factory = Py_NewRef (Py_None);
  state->lastrowid = Py_NewRef (Py_None);
  state->rowcount = PyLong_FromLong (-1);
  if (state->statements == NULL || state->rowcount == NULL)
    {
      Py_DECREF (state);
      return NULL;
    }
  return (PyObject *) state;
}

static void
connection_state_dealloc (PyObject *self)
{
  ConnectionState *state = (ConnectionState *) self;

  Py_XDECREF (state->statements);
  Py_XDECREF (state->row_factory);
  Py_XDECREF (state->lastrowid);
  Py_XDECREF (state->rowcount);
  Py_TYPE (self)->tp_free (self);
}

static PyMemberDef connection_state_members[] = {
  { "statements", T_OBJECT, offsetof (ConnectionState, statements), 0, "Statements kept by SQL text." },
  { "row_factory", T_OBJECT, offsetof (ConnectionState, row_factory), 0, "What query returns rows as." },
  { "lastrowid", T_OBJECT, offsetof (ConnectionState, lastrowid), 0, "The rowid of the last insert." },
  { "rowcount", T_OBJECT, offsetof (ConnectionState, rowcount), 0, "The rows the last call changed." },
  { NULL, 0, 0, 0, NULL },
};

static PyTypeObject connection_state_type = {
  PyVarObject_HEAD_INIT (NULL, 0).tp_name = "_morveksqlite.ConnectionState",
  .tp_basicsize = sizeof (ConnectionState),
  .tp_dealloc = connection_state_dealloc,
  .tp_flags = Py_TPFLAGS_DEFAULT,
  .tp_doc = "What the overrides keep for a connection.",
  .tp_members = connection_state_members,
  .tp_new = connection_state_new,
};

/* ---- errors */

/* Raises @error (taken) as the GLib.Error PyGObject would raise. */
static void
raise_error (GError *error)
{
  PyObject *exception = PyObject_CallFunction (hooks.error_class, "ssi", error->message,
                                               g_quark_to_string (error->domain), error->code);
  g_error_free (error);
  if (exception != NULL)
    {
      PyErr_SetObject ((PyObject *) Py_TYPE (exception), exception);
      Py_DECREF (exception);
    }
}

static void
raise_sqlite_error (int code, const char *format, ...) G_GNUC_PRINTF (2, 3);

static void
raise_sqlite_error (int code, const char *format, ...)
{
  va_list args;

  va_start (args, format);
  char *message = g_strdup_vprintf (format, args);
  va_end (args);
  raise_error (g_error_new_literal (MORVEK_SQLITE_SQLITE_ERROR, code, message));
  g_free (message);
}

/* ---- one call */

typedef enum {
  BOUND_BY_PYTHON,
  BIND_NULL,
  BIND_INTEGER,
  BIND_FLOAT,
  BIND_TEXT,
  BIND_BLOB,
} BindKind;

typedef struct {
  BindKind kind;
  gint64 number;
  double real;
  const char *data;
  Py_ssize_t size;
  Py_buffer view; /* for a blob not of bytes, else view.obj is NULL */
} BindValue;

/* A cell of a row read, its bytes in the call's buffer. */
typedef struct {
  guint8 type;
  gint64 number;
  double real;
  gsize offset;
  gsize size;
} Cell;

#define CALL_STACK_VALUES 16
#define CALL_STACK_CELLS 32
#define CALL_STACK_BYTES 2048

typedef struct {
  PyObject *db;
  PyObject *sql;
  ConnectionState *state;
  PyObject *entry;
  MorvekSqliteStatement *statement;

  BindValue *values;
  Py_ssize_t n_values;
  PyObject *list_values; /* a tuple of a list's values, owned */
  BindValue stack_values[CALL_STACK_VALUES];

  Cell *cells;
  gsize cells_size;
  gsize n_cells;
  Cell stack_cells[CALL_STACK_CELLS];
  guint8 *bytes;
  gsize bytes_size;
  gsize n_bytes;
  guint8 stack_bytes[CALL_STACK_BYTES];
} Call;

/* The connection's state, made on its first call. */
static ConnectionState *
call_state (PyObject *db)
{
  PyObject *key = PyLong_FromVoidPtr (db);
  if (key == NULL)
    return NULL;
  PyObject *state = PyDict_GetItemWithError (hooks.connections, key);
  Py_DECREF (key);
  if (state != NULL)
    Py_INCREF (state);
  else if (!PyErr_Occurred ())
    state = PyObject_CallOneArg (hooks.connection, db);
  if (state != NULL && !PyObject_TypeCheck (state, &connection_state_type))
    {
      PyErr_SetString (PyExc_TypeError, "the connection's state is not the native module's");
      Py_CLEAR (state);
    }
  return (ConnectionState *) state;
}

/* Takes the statement of @sql out of the connection's cache while the
 * call runs, so that a call made meanwhile (from a SQL function, or on
 * another thread) compiles its own; prepares it on a miss. */
static gboolean
call_take_entry (Call *call)
{
  PyObject *statements = call->state->statements;
  PyObject *entry = PyDict_Check (statements) ? PyDict_GetItemWithError (statements, call->sql) : NULL;

  if (entry != NULL)
    {
      Py_INCREF (entry);
      if (PyDict_DelItem (statements, call->sql) != 0)
        {
          Py_DECREF (entry);
          return FALSE;
        }
    }
  else if (PyErr_Occurred ())
    {
      return FALSE;
    }
  else if ((entry = PyObject_CallFunctionObjArgs (hooks.new_entry, call->db, call->sql, NULL)) == NULL)
    {
      return FALSE;
    }

  if (!PyList_CheckExact (entry) || PyList_GET_SIZE (entry) != ENTRY_SIZE)
    {
      PyErr_SetString (PyExc_TypeError, "a statement's entry is not the native module's");
      Py_DECREF (entry);
      return FALSE;
    }
  call->entry = entry;
  call->statement = PyCapsule_GetPointer (PyList_GET_ITEM (entry, ENTRY_POINTER), NULL);
  return call->statement != NULL;
}

/* Drops an entry taken out of the cache. Its statement is closed first,
 * without the GIL, so that it is finalized now: as its wrapper goes, with
 * the GIL, it waits for nothing, and while a SQL function written in
 * Python holds the connection on another thread (waiting for the GIL) it
 * would only be handed to the connection, finalized after that step. */
static void
drop_entry (PyObject *entry)
{
  PyObject *pointer = PyList_CheckExact (entry) && PyList_GET_SIZE (entry) == ENTRY_SIZE
                          ? PyList_GET_ITEM (entry, ENTRY_POINTER)
                          : NULL;
  MorvekSqliteStatement *statement = pointer != NULL ? PyCapsule_GetPointer (pointer, NULL) : NULL;

  if (statement != NULL)
    {
      Py_BEGIN_ALLOW_THREADS
      morvek_sqlite_statement_close (statement);
      Py_END_ALLOW_THREADS
    }
  PyErr_Clear ();
  Py_DECREF (entry);
}

/* Takes the entry of @key out of @statements and drops it. */
static void
drop_cached (PyObject *statements, PyObject *key)
{
  PyObject *entry = PyDict_GetItemWithError (statements, key);

  if (entry != NULL)
    {
      Py_INCREF (entry);
      if (PyDict_DelItem (statements, key) == 0)
        drop_entry (entry);
      else
        Py_DECREF (entry);
    }
  PyErr_Clear ();
}

/* Gives the statement back, the least recently used one going when the
 * cache is full; one compiled meanwhile for the same text (by a call
 * inside this one) goes in its place. */
static void
call_give_entry (Call *call)
{
  PyObject *type, *value, *traceback;

  if (call->entry == NULL || !PyDict_Check (call->state->statements))
    return;
  PyObject *statements = call->state->statements;
  PyErr_Fetch (&type, &value, &traceback);
  drop_cached (statements, call->sql);
  if (PyDict_GET_SIZE (statements) >= hooks.cached)
    {
      Py_ssize_t position = 0;
      PyObject *oldest, *ignored;
      if (PyDict_Next (statements, &position, &oldest, &ignored))
        {
          Py_INCREF (oldest);
          drop_cached (statements, oldest);
          Py_DECREF (oldest);
        }
    }
  if (PyDict_SetItem (statements, call->sql, call->entry) != 0)
    PyErr_Clear ();
  PyErr_Restore (type, value, traceback);
}

static void
call_clear (Call *call)
{
  call_give_entry (call);
  for (Py_ssize_t i = 0; i < call->n_values; i++)
    if (call->values[i].kind == BIND_BLOB && call->values[i].view.obj != NULL)
      PyBuffer_Release (&call->values[i].view);
  if (call->values != call->stack_values)
    g_free (call->values);
  if (call->cells != call->stack_cells)
    g_free (call->cells);
  if (call->bytes != call->stack_bytes)
    g_free (call->bytes);
  Py_XDECREF (call->list_values);
  Py_XDECREF (call->entry);
  Py_XDECREF ((PyObject *) call->state);
}

/* Clears the bindings after a refused value, without the GIL. */
static void
call_unbind (Call *call)
{
  Py_BEGIN_ALLOW_THREADS
  morvek_sqlite_statement_clear_bindings (call->statement, NULL);
  Py_END_ALLOW_THREADS
}

/* Values that are never a parameter set of their own. */
static gboolean
is_plain (PyObject *value)
{
  PyTypeObject *type = Py_TYPE (value);
  return value == Py_None || type == &PyLong_Type || type == &PyUnicode_Type || type == &PyFloat_Type
         || type == &PyBytes_Type || type == &PyBool_Type;
}

/* Reads one value for its bind; what this does not take (an int past 64
 * bits, NaN, a text that is not UTF-8, any other type) is bound by the
 * overrides' binder of its type, now, which names it when it refuses it. */
static gboolean
call_read_value (Call *call, PyObject *value, Py_ssize_t index, BindValue *bind)
{
  PyTypeObject *type = Py_TYPE (value);

  bind->view.obj = NULL;
  if (value == Py_None)
    {
      bind->kind = BIND_NULL;
      return TRUE;
    }
  if (type == &PyLong_Type || type == &PyBool_Type)
    {
      int overflow = 0;
      bind->number = PyLong_AsLongLongAndOverflow (value, &overflow);
      if (overflow == 0 && !(bind->number == -1 && PyErr_Occurred ()))
        {
          bind->kind = BIND_INTEGER;
          return TRUE;
        }
      PyErr_Clear ();
    }
  else if (type == &PyFloat_Type)
    {
      bind->real = PyFloat_AS_DOUBLE (value);
      if (!isnan (bind->real))
        {
          bind->kind = BIND_FLOAT;
          return TRUE;
        }
    }
  else if (type == &PyUnicode_Type)
    {
      bind->data = PyUnicode_AsUTF8AndSize (value, &bind->size);
      if (bind->data != NULL)
        {
          bind->kind = BIND_TEXT;
          return TRUE;
        }
      PyErr_Clear ();
    }
  else if (type == &PyBytes_Type)
    {
      bind->kind = BIND_BLOB;
      bind->data = PyBytes_AS_STRING (value);
      bind->size = PyBytes_GET_SIZE (value);
      return TRUE;
    }
  else if (type == &PyByteArray_Type || type == &PyMemoryView_Type)
    {
      if (PyObject_GetBuffer (value, &bind->view, PyBUF_CONTIG_RO) == 0)
        {
          bind->kind = BIND_BLOB;
          bind->data = bind->view.buf;
          bind->size = bind->view.len;
          return TRUE;
        }
      bind->view.obj = NULL;
      PyErr_Clear ();
    }

  bind->kind = BOUND_BY_PYTHON;
  PyObject *parameters = PyList_GET_ITEM (call->entry, ENTRY_PARAMETERS);
  PyObject *names = PyObject_GetAttrString (parameters, "names");
  PyObject *number = PyLong_FromSsize_t (index);
  PyObject *done = names != NULL && number != NULL
                       ? PyObject_CallFunctionObjArgs (hooks.bind_value, PyList_GET_ITEM (call->entry, ENTRY_STATEMENT),
                                                       number, value, names, NULL)
                       : NULL;
  Py_XDECREF (number);
  Py_XDECREF (names);
  Py_XDECREF (done);
  return done != NULL;
}

/* Reads the parameters of f(sql, *args) as _bind does: values by
 * position, one tuple or list of them; one mapping or GVariant set is
 * bound by the overrides. Nothing is left bound when a value is refused. */
static gboolean
call_read_parameters (Call *call, PyObject *const *args, Py_ssize_t n_args)
{
  if (n_args == 1 && !is_plain (args[0]))
    {
      PyObject *only = args[0];
      if (PyTuple_CheckExact (only))
        {
          args = &PyTuple_GET_ITEM (only, 0);
          n_args = PyTuple_GET_SIZE (only);
        }
      else if (PyList_CheckExact (only))
        {
          if ((call->list_values = PyList_AsTuple (only)) == NULL)
            return FALSE;
          args = &PyTuple_GET_ITEM (call->list_values, 0);
          n_args = PyTuple_GET_SIZE (call->list_values);
        }
      else
        {
          PyObject *packed = PyTuple_Pack (1, only);
          PyObject *done = packed != NULL
                               ? PyObject_CallFunctionObjArgs (hooks.bind, PyList_GET_ITEM (call->entry, ENTRY_STATEMENT),
                                                               PyList_GET_ITEM (call->entry, ENTRY_PARAMETERS), packed,
                                                               NULL)
                               : NULL;
          Py_XDECREF (packed);
          Py_XDECREF (done);
          return done != NULL;
        }
    }

  Py_ssize_t count = PyLong_AsSsize_t (PyList_GET_ITEM (call->entry, ENTRY_COUNT));
  if (count == -1 && PyErr_Occurred ())
    return FALSE;
  if (n_args != count)
    {
      raise_sqlite_error (SQLITE_RANGE, "%zd values for a statement of %zd parameters", n_args, count);
      return FALSE;
    }
  if (n_args > CALL_STACK_VALUES)
    call->values = g_new (BindValue, n_args);
  for (Py_ssize_t i = 0; i < n_args; i++)
    {
      if (!call_read_value (call, args[i], i + 1, &call->values[i]))
        {
          call->n_values = i;
          call_unbind (call);
          return FALSE;
        }
    }
  call->n_values = n_args;
  return TRUE;
}

/* Binds the values read; without the GIL. */
static gboolean
call_bind (Call *call, GError **error)
{
  for (Py_ssize_t i = 0; i < call->n_values; i++)
    {
      BindValue *value = &call->values[i];
      int index = (int) i + 1;
      switch (value->kind)
        {
        case BOUND_BY_PYTHON:
          break;
        case BIND_NULL:
          morvek_sqlite_statement_bind_null (call->statement, index, error);
          break;
        case BIND_INTEGER:
          morvek_sqlite_statement_bind_int64 (call->statement, index, value->number, error);
          break;
        case BIND_FLOAT:
          morvek_sqlite_statement_bind_double (call->statement, index, value->real, error);
          break;
        case BIND_TEXT:
          morvek_sqlite_statement_bind_text_len (call->statement, index, (const guint8 *) value->data,
                                                 (gsize) value->size, error);
          break;
        case BIND_BLOB:
          {
            /* The library binds a copy of the bytes. */
            GBytes *bytes = g_bytes_new_static (value->data, (gsize) value->size);
            morvek_sqlite_statement_bind_blob (call->statement, index, bytes, error);
            g_bytes_unref (bytes);
            break;
          }
        }
      if (error != NULL && *error != NULL)
        {
          morvek_sqlite_statement_clear_bindings (call->statement, NULL);
          return FALSE;
        }
    }
  return TRUE;
}

static guint8 *
call_reserve (Call *call, gsize size)
{
  if (call->bytes_size - call->n_bytes < size)
    {
      gsize wanted = MAX (call->bytes_size * 2, call->n_bytes + size);
      if (call->bytes == call->stack_bytes)
        {
          call->bytes = g_malloc (wanted);
          memcpy (call->bytes, call->stack_bytes, call->n_bytes);
        }
      else
        {
          call->bytes = g_realloc (call->bytes, wanted);
        }
      call->bytes_size = wanted;
    }
  return call->bytes + call->n_bytes;
}

/* Steps to the next row and copies its cells out; without the GIL.
 * FALSE at the end, and with @error set on failure. */
static gboolean
call_read_row (Call *call, GError **error)
{
  gsize n = 0;
  guint8 *types = morvek_sqlite_statement_next_types (call->statement, &n, error);

  call->n_cells = 0;
  call->n_bytes = 0;
  if (types == NULL)
    return FALSE;
  if (n > call->cells_size)
    {
      if (call->cells != call->stack_cells)
        g_free (call->cells);
      call->cells = g_new (Cell, n);
      call->cells_size = n;
    }

  for (gsize i = 0; i < n && (error == NULL || *error == NULL); i++)
    {
      Cell *cell = &call->cells[i];
      cell->type = types[i];
      switch (types[i])
        {
        case MORVEK_SQLITE_COLUMN_TYPE_INTEGER:
          cell->number = morvek_sqlite_statement_column_int64 (call->statement, (gint) i, error);
          break;
        case MORVEK_SQLITE_COLUMN_TYPE_FLOAT:
          cell->real = morvek_sqlite_statement_column_double (call->statement, (gint) i, error);
          break;
        case MORVEK_SQLITE_COLUMN_TYPE_TEXT:
          {
            gsize size = 0;
            const guint8 *text = morvek_sqlite_statement_column_text_len (call->statement, (gint) i, &size, error);
            cell->offset = call->n_bytes;
            cell->size = text != NULL ? size : 0;
            if (cell->size > 0)
              memcpy (call_reserve (call, cell->size), text, cell->size);
            call->n_bytes += cell->size;
            break;
          }
        case MORVEK_SQLITE_COLUMN_TYPE_BLOB:
          {
            GBytes *blob = morvek_sqlite_statement_column_blob (call->statement, (gint) i, error);
            gsize size = 0;
            gconstpointer data = blob != NULL ? g_bytes_get_data (blob, &size) : NULL;
            cell->offset = call->n_bytes;
            cell->size = size;
            if (size > 0)
              memcpy (call_reserve (call, size), data, size);
            call->n_bytes += size;
            if (blob != NULL)
              g_bytes_unref (blob);
            break;
          }
        default:
          break;
        }
    }
  g_free (types);
  if (error != NULL && *error != NULL)
    return FALSE;
  call->n_cells = n;
  return TRUE;
}

/* A text that is not UTF-8 raised again naming its column, and its row
 * in the result (@row, or -1 for none), as the overrides name them;
 * @source, the statement or batch read, has the column names. */
void
morvek_python_raise_text_refused (PyObject *source, gsize column, Py_ssize_t row)
{
  PyObject *type, *value, *traceback;

  if (hooks.text_refused == NULL || !PyErr_ExceptionMatches (PyExc_UnicodeDecodeError))
    return;
  PyErr_Fetch (&type, &value, &traceback);
  PyErr_NormalizeException (&type, &value, &traceback);
  PyObject *named = value != NULL
                        ? PyObject_CallFunction (hooks.text_refused, "OnOn", source, (Py_ssize_t) column, value, row)
                        : NULL;
  if (named != NULL)
    {
      PyErr_SetObject ((PyObject *) Py_TYPE (named), named);
      Py_DECREF (named);
      Py_XDECREF (type);
      Py_XDECREF (value);
      Py_XDECREF (traceback);
    }
  else if (!PyErr_Occurred ())
    {
      PyErr_Restore (type, value, traceback);
    }
  else
    {
      Py_XDECREF (type);
      Py_XDECREF (value);
      Py_XDECREF (traceback);
    }
}

/* The Python value of a cell read; NULL with an exception set. */
static PyObject *
call_cell_value (Call *call, gsize column)
{
  Cell *cell = &call->cells[column];

  switch (cell->type)
    {
    case MORVEK_SQLITE_COLUMN_TYPE_INTEGER:
      return PyLong_FromLongLong (cell->number);
    case MORVEK_SQLITE_COLUMN_TYPE_FLOAT:
      return PyFloat_FromDouble (cell->real);
    case MORVEK_SQLITE_COLUMN_TYPE_TEXT:
      {
        PyObject *text = PyUnicode_DecodeUTF8 ((const char *) call->bytes + cell->offset, (Py_ssize_t) cell->size,
                                               NULL);
        if (text == NULL)
          morvek_python_raise_text_refused (PyList_GET_ITEM (call->entry, ENTRY_STATEMENT), column, -1);
        return text;
      }
    case MORVEK_SQLITE_COLUMN_TYPE_BLOB:
      return PyBytes_FromStringAndSize ((const char *) call->bytes + cell->offset, (Py_ssize_t) cell->size);
    default:
      Py_RETURN_NONE;
    }
}

/* The row read, as an instance of @row_type: a tuple, or a subclass of
 * tuple that adds no fields (the overrides' NamedRow classes). */
static PyObject *
call_row (Call *call, PyTypeObject *row_type)
{
  PyObject *stack[CALL_STACK_CELLS];
  PyObject **cells = call->n_cells <= CALL_STACK_CELLS ? stack : g_new (PyObject *, call->n_cells);
  PyObject *row = NULL;
  gsize made = 0;

  for (; made < call->n_cells; made++)
    if ((cells[made] = call_cell_value (call, made)) == NULL)
      break;
  /* Made once every cell is: a collection run meanwhile finds no row
   * half-filled. */
  if (made == call->n_cells)
    row = row_type == &PyTuple_Type ? PyTuple_New ((Py_ssize_t) made)
                                    : row_type->tp_alloc (row_type, (Py_ssize_t) made);
  if (row != NULL)
    {
      for (gsize i = 0; i < made; i++)
        PyTuple_SET_ITEM (row, (Py_ssize_t) i, cells[i]);
    }
  else
    {
      for (gsize i = 0; i < made; i++)
        Py_DECREF (cells[i]);
    }
  if (cells != stack)
    g_free (cells);
  return row;
}

static gboolean
call_begin (Call *call, PyObject *db, PyObject *const *args, Py_ssize_t n_args)
{
  memset (call, 0, offsetof (Call, stack_values));
  call->values = call->stack_values;
  call->cells = call->stack_cells;
  call->cells_size = CALL_STACK_CELLS;
  call->bytes = call->stack_bytes;
  call->bytes_size = CALL_STACK_BYTES;
  call->db = db;

  if (n_args < 1 || !PyUnicode_Check (args[0]))
    {
      PyErr_SetString (PyExc_TypeError, "the first argument is the SQL text, a str");
      return FALSE;
    }
  call->sql = args[0];
  if ((call->state = call_state (db)) == NULL || !call_take_entry (call))
    return FALSE;
  return call_read_parameters (call, args + 1, n_args - 1);
}

/* Database.execute(sql, *params) */
static PyObject *
database_execute (PyObject *self, PyObject *const *args, Py_ssize_t n_args)
{
  Call call;
  PyObject *result = NULL;

  if (call_begin (&call, self, args, n_args))
    {
      int rows_only = PyObject_IsTrue (PyList_GET_ITEM (call.entry, ENTRY_ROWS_ONLY));
      GError *error = NULL;
      gint64 changes = -1;
      gint64 rowid = 0;

      Py_BEGIN_ALLOW_THREADS
      if (call_bind (&call, &error) && rows_only == 0)
        changes = morvek_sqlite_statement_execute (call.statement, &rowid, &error);
      Py_END_ALLOW_THREADS

      if (error != NULL)
        raise_error (error);
      else if (rows_only != 0)
        raise_sqlite_error (SQLITE_MISUSE, "execute() runs a statement for its changes and this one returns rows: "
                                           "read them with query() or query_row()");
      else if ((result = PyLong_FromLongLong (changes)) != NULL)
        {
          Py_SETREF (call.state->rowcount, Py_NewRef (result));
          if (changes != 0)
            {
              PyObject *last = PyLong_FromLongLong (rowid);
              if (last == NULL)
                Py_CLEAR (result);
              else
                Py_SETREF (call.state->lastrowid, last);
            }
        }
    }
  call_clear (&call);
  return result;
}

/* Database.query_row(sql, *params) */
static PyObject *
database_query_row (PyObject *self, PyObject *const *args, Py_ssize_t n_args)
{
  Call call;
  PyObject *result = NULL;

  if (call_begin (&call, self, args, n_args))
    {
      GError *error = NULL;
      gboolean found = FALSE;

      Py_BEGIN_ALLOW_THREADS
      if (call_bind (&call, &error))
        found = call_read_row (&call, &error);
      morvek_sqlite_statement_reset (call.statement, error == NULL ? &error : NULL);
      Py_END_ALLOW_THREADS

      if (error != NULL)
        {
          raise_error (error);
        }
      else if (!found)
        {
          result = Py_NewRef (Py_None);
        }
      else
        {
          /* The row class of the statement's columns, which a schema
           * change may make other columns. */
          PyObject *width = PyList_GET_ITEM (call.entry, ENTRY_ROW_WIDTH);
          PyObject *row_class = PyList_GET_ITEM (call.entry, ENTRY_ROW_CLASS);
          if (!PyLong_CheckExact (width) || PyLong_AsSize_t (width) != call.n_cells || !PyType_Check (row_class))
            {
              PyObject *count = PyLong_FromSize_t (call.n_cells);
              row_class = count != NULL ? PyObject_CallFunctionObjArgs (hooks.row_class, call.entry, count, NULL) : NULL;
              Py_XDECREF (count);
            }
          else
            {
              Py_INCREF (row_class);
            }
          if (row_class != NULL && PyType_Check (row_class)
              && PyType_IsSubtype ((PyTypeObject *) row_class, &PyTuple_Type)
              && ((PyTypeObject *) row_class)->tp_basicsize == PyTuple_Type.tp_basicsize)
            result = call_row (&call, (PyTypeObject *) row_class);
          else if (row_class != NULL)
            PyErr_SetString (PyExc_TypeError, "a row class is a tuple with no fields of its own");
          Py_XDECREF (row_class);
        }
    }
  call_clear (&call);
  return result;
}

/* Rows query reads from the statement itself, the rest coming in batches
 * of FETCH_ROWS, small enough to stay in the cache. */
#define STEPPED_ROWS 8
#define FETCH_ROWS 4096

/* Reads the rest of the result in batches onto @rows. */
static gboolean
call_fetch_rest (Call *call, PyObject *rows)
{
  guint n_rows = FETCH_ROWS;

  while (n_rows == FETCH_ROWS)
    {
      GError *error = NULL;
      MorvekSqliteRowBatch *batch;

      Py_BEGIN_ALLOW_THREADS
      batch = morvek_sqlite_statement_fetch (call->statement, FETCH_ROWS, &error);
      Py_END_ALLOW_THREADS
      if (batch == NULL)
        {
          raise_error (error);
          return FALSE;
        }
      n_rows = morvek_sqlite_row_batch_get_n_rows (batch);
      gboolean done = morvek_python_append_batch_rows (PyList_GET_ITEM (call->entry, ENTRY_STATEMENT), batch, rows);
      g_object_unref (batch);
      if (!done)
        return FALSE;
    }
  return TRUE;
}

/* Database.query(sql, *params) */
static PyObject *
database_query (PyObject *self, PyObject *const *args, Py_ssize_t n_args)
{
  Call call;
  PyObject *rows = NULL;

  if (call_begin (&call, self, args, n_args))
    {
      GError *error = NULL;
      gboolean found = FALSE;
      gboolean first = TRUE;

      rows = PyList_New (0);
      while (rows != NULL)
        {
          Py_BEGIN_ALLOW_THREADS
          if (!first || call_bind (&call, &error))
            found = call_read_row (&call, &error);
          if (!found)
            morvek_sqlite_statement_reset (call.statement, error == NULL ? &error : NULL);
          Py_END_ALLOW_THREADS
          first = FALSE;

          if (!found)
            break;
          PyObject *row = call_row (&call, &PyTuple_Type);
          gboolean kept = row != NULL && PyList_Append (rows, row) == 0;
          Py_XDECREF (row);
          if (kept && PyList_GET_SIZE (rows) == STEPPED_ROWS)
            kept = call_fetch_rest (&call, rows);
          if (!kept || PyList_GET_SIZE (rows) >= STEPPED_ROWS)
            {
              if (!kept)
                Py_CLEAR (rows);
              Py_BEGIN_ALLOW_THREADS
              morvek_sqlite_statement_reset (call.statement, NULL);
              Py_END_ALLOW_THREADS
              break;
            }
        }
      if (error != NULL)
        {
          Py_CLEAR (rows);
          raise_error (error);
        }
      if (rows != NULL && call.state->row_factory != Py_None && PyList_GET_SIZE (rows) > 0)
        Py_SETREF (rows, PyObject_CallFunctionObjArgs (hooks.shape_rows, PyList_GET_ITEM (call.entry, ENTRY_STATEMENT),
                                                       rows, call.state->row_factory, NULL));
    }
  call_clear (&call);
  return rows;
}

static PyMethodDef database_methods[] = {
  { "execute", (PyCFunction) (void (*) (void)) database_execute, METH_FASTCALL,
    "execute($self, sql, /, *params)\n--\n\n"
    "Runs one statement for its changes; returns the number of rows it changed (also in rowcount; the rowid of "
    "an insert in lastrowid). A SELECT, whose rows would be lost, is refused: read it with query() or "
    "query_row()." },
  { "query", (PyCFunction) (void (*) (void)) database_query, METH_FASTCALL,
    "query($self, sql, /, *params)\n--\n\n"
    "Runs one statement; returns every row as a tuple (or as the row_factory makes it)." },
  { "query_row", (PyCFunction) (void (*) (void)) database_query_row, METH_FASTCALL,
    "query_row($self, sql, /, *params)\n--\n\n"
    "Runs one statement; returns its first row as a NamedRow, or None." },
  { NULL, NULL, 0, NULL },
};

static int
take_hook (PyObject *table, const char *name, PyObject **slot)
{
  PyObject *value = PyDict_GetItemString (table, name);
  if (value == NULL)
    {
      PyErr_Format (PyExc_KeyError, "install_calls: no %s", name);
      return -1;
    }
  Py_XSETREF (*slot, Py_NewRef (value));
  return 0;
}

/* install_calls(Database, hooks): makes execute, query and query_row of
 * the overrides' Database class these functions. */
PyObject *
morvek_python_install_calls (PyObject *self, PyObject *args)
{
  PyObject *cls, *table;
  Py_ssize_t cached;

  (void) self;
  if (!PyArg_ParseTuple (args, "O!O!n", &PyType_Type, &cls, &PyDict_Type, &table, &cached))
    return NULL;
  if (take_hook (table, "error_class", &hooks.error_class) != 0
      || take_hook (table, "connections", &hooks.connections) != 0
      || take_hook (table, "connection", &hooks.connection) != 0
      || take_hook (table, "new_entry", &hooks.new_entry) != 0 || take_hook (table, "bind", &hooks.bind) != 0
      || take_hook (table, "bind_value", &hooks.bind_value) != 0
      || take_hook (table, "row_class", &hooks.row_class) != 0
      || take_hook (table, "shape_rows", &hooks.shape_rows) != 0
      || take_hook (table, "text_refused", &hooks.text_refused) != 0)
    return NULL;
  if (!PyDict_Check (hooks.connections))
    {
      PyErr_SetString (PyExc_TypeError, "install_calls: connections is a dict");
      return NULL;
    }
  hooks.cached = cached;

  for (PyMethodDef *method = database_methods; method->ml_name != NULL; method++)
    {
      PyObject *descriptor = PyDescr_NewMethod ((PyTypeObject *) cls, method);
      if (descriptor == NULL || PyObject_SetAttrString (cls, method->ml_name, descriptor) != 0)
        {
          Py_XDECREF (descriptor);
          return NULL;
        }
      Py_DECREF (descriptor);
    }
  Py_RETURN_NONE;
}

int
morvek_python_calls_init (PyObject *module)
{
  if (PyType_Ready (&connection_state_type) != 0)
    return -1;
  return PyModule_AddObjectRef (module, "ConnectionState", (PyObject *) &connection_state_type);
}
