/* morveksqlite-python.c: the module _morveksqlite, the overrides' native
 * path for SQL functions and aggregates written in Python, and for the
 * calls made one at a time (morveksqlite-python-calls.c).
 *
 * A function registered through introspection costs a PyGObject closure
 * call per row, plus a GValue PyGObject leaks per result; this module
 * registers the same function with
 * morvek_sqlite_database_create_sqlite_function() and converts SQLite's
 * values itself, as Python's own sqlite3 does.
 * The overrides use it when it is built and fall back on introspection
 * when it is not. */

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <morvek-sqlite.h>

#include "morveksqlite-python-calls.h"

static const char morvek_sqlite_domain[] = "morvek-sqlite-sqlite-error-quark";

/* What SQLite keeps as a function's user data: the Python callable (a
 * function, or an aggregate's class), owned, and its SQL name. */
typedef struct {
  PyObject *callable;
  char *name;
} PythonCallable;

static void
python_callable_free (gpointer data)
{
  PythonCallable *callable = data;

  /* At interpreter exit there is no Python left to drop the reference. */
  if (Py_IsInitialized ())
    {
      PyGILState_STATE state = PyGILState_Ensure ();
      Py_XDECREF (callable->callable);
      PyGILState_Release (state);
    }
  g_free (callable->name);
  g_free (callable);
}

static PyObject *
argument_to_python (sqlite3_value *value)
{
  switch (sqlite3_value_type (value))
    {
    case SQLITE_INTEGER:
      return PyLong_FromLongLong (sqlite3_value_int64 (value));
    case SQLITE_FLOAT:
      return PyFloat_FromDouble (sqlite3_value_double (value));
    case SQLITE_TEXT:
      return PyUnicode_DecodeUTF8 ((const char *) sqlite3_value_text (value), sqlite3_value_bytes (value),
                                   "replace");
    case SQLITE_BLOB:
      return PyBytes_FromStringAndSize (sqlite3_value_blob (value), sqlite3_value_bytes (value));
    default:
      Py_RETURN_NONE;
    }
}

static void
result_error (sqlite3_context *context, int code, const char *message)
{
  sqlite3_result_error (context, message, -1);
  sqlite3_result_error_code (context, code);
}

/* Fails the statement with the exception being handled: a GLib.Error of
 * the library's domain as it is, any other exception named with its class
 * and message. */
static void
result_exception (sqlite3_context *context, const char *name)
{
  PyObject *type, *value, *traceback;

  PyErr_Fetch (&type, &value, &traceback);
  PyErr_NormalizeException (&type, &value, &traceback);

  PyObject *domain = value != NULL ? PyObject_GetAttrString (value, "domain") : NULL;
  PyObject *code = domain != NULL ? PyObject_GetAttrString (value, "code") : NULL;
  PyObject *message = code != NULL ? PyObject_GetAttrString (value, "message") : NULL;
  PyErr_Clear ();

  if (message != NULL && PyUnicode_Check (domain) && PyLong_Check (code) && PyUnicode_Check (message)
      && strcmp (PyUnicode_AsUTF8 (domain), morvek_sqlite_domain) == 0 && PyLong_AsLong (code) != 0)
    {
      result_error (context, (int) PyLong_AsLong (code), PyUnicode_AsUTF8 (message));
    }
  else
    {
      PyObject *text = value != NULL ? PyObject_Str (value) : NULL;
      const char *type_name = type != NULL ? ((PyTypeObject *) type)->tp_name : "exception";
      const char *dot = strrchr (type_name, '.');
      const char *detail = text != NULL ? PyUnicode_AsUTF8 (text) : NULL;
      char *full = g_strdup_printf ("%s: %s: %s", name, dot != NULL ? dot + 1 : type_name,
                                    detail != NULL ? detail : "");
      result_error (context, SQLITE_ERROR, full);
      g_free (full);
      Py_XDECREF (text);
      PyErr_Clear ();
    }

  Py_XDECREF (message);
  Py_XDECREF (code);
  Py_XDECREF (domain);
  Py_XDECREF (type);
  Py_XDECREF (value);
  Py_XDECREF (traceback);
}

static void
result_from_python (sqlite3_context *context, const char *name, PyObject *result)
{
  if (result == Py_None)
    {
      sqlite3_result_null (context);
      return;
    }
  if (PyLong_Check (result))
    {
      int overflow = 0;
      long long number = PyLong_AsLongLongAndOverflow (result, &overflow);
      if (overflow != 0)
        {
          PyObject *digits = PyObject_Str (result);
          char *message = g_strdup_printf ("%s: the value %s does not fit a 64-bit signed integer", name,
                                           digits != NULL ? PyUnicode_AsUTF8 (digits) : "?");
          result_error (context, SQLITE_MISMATCH, message);
          g_free (message);
          Py_XDECREF (digits);
          PyErr_Clear ();
          return;
        }
      sqlite3_result_int64 (context, number);
      return;
    }
  if (PyFloat_Check (result))
    {
      sqlite3_result_double (context, PyFloat_AsDouble (result));
      return;
    }
  if (PyUnicode_Check (result))
    {
      Py_ssize_t size = 0;
      const char *text = PyUnicode_AsUTF8AndSize (result, &size);
      if (text == NULL)
        result_exception (context, name);
      else
        sqlite3_result_text64 (context, text, (sqlite3_uint64) size, SQLITE_TRANSIENT, SQLITE_UTF8);
      return;
    }
  if (PyObject_CheckBuffer (result))
    {
      Py_buffer view;
      if (PyObject_GetBuffer (result, &view, PyBUF_CONTIG_RO) != 0)
        {
          result_exception (context, name);
          return;
        }
      sqlite3_result_blob64 (context, view.len > 0 ? view.buf : "", (sqlite3_uint64) view.len, SQLITE_TRANSIENT);
      PyBuffer_Release (&view);
      return;
    }

  char *message = g_strdup_printf ("%s: cannot return a value of type '%s'", name, Py_TYPE (result)->tp_name);
  result_error (context, SQLITE_MISMATCH, message);
  g_free (message);
}

static void
scalar_call (sqlite3_context *context, int argc, sqlite3_value **argv)
{
  PythonCallable *function = sqlite3_user_data (context);
  PyGILState_STATE state = PyGILState_Ensure ();
  PyObject *stack[8];
  PyObject **args = (size_t) argc <= G_N_ELEMENTS (stack) ? stack : g_new (PyObject *, argc);
  int made = 0;

  for (; made < argc; made++)
    if ((args[made] = argument_to_python (argv[made])) == NULL)
      break;

  PyObject *value = made == argc ? PyObject_Vectorcall (function->callable, args, (size_t) argc, NULL) : NULL;
  if (value == NULL)
    result_exception (context, function->name);
  else
    result_from_python (context, function->name, value);

  Py_XDECREF (value);
  for (int i = 0; i < made; i++)
    Py_DECREF (args[i]);
  if (args != stack)
    g_free (args);
  PyGILState_Release (state);
}

/* ---------------------------------------------------------- aggregates
 * An instance of the class per group, kept in SQLite's aggregate context
 * from the group's first row to its end. */

/* The group's instance, made at its first row; borrowed. NULL with the
 * statement's error set on failure. */
static PyObject *
aggregate_instance (sqlite3_context *context, PythonCallable *aggregate)
{
  PyObject **slot = sqlite3_aggregate_context (context, sizeof (PyObject *));

  if (slot == NULL)
    {
      sqlite3_result_error_nomem (context);
      return NULL;
    }
  if (*slot == NULL && (*slot = PyObject_CallNoArgs (aggregate->callable)) == NULL)
    result_exception (context, aggregate->name);
  return *slot;
}

/* Calls the method @method of @instance with the row's values, or none;
 * its result, or NULL with the statement's error set. */
static PyObject *
aggregate_call (sqlite3_context *context,
                PythonCallable *aggregate,
                PyObject *instance,
                const char *method,
                int argc,
                sqlite3_value **argv)
{
  PyObject *bound = PyObject_GetAttrString (instance, method);
  PyObject *stack[8];
  PyObject **args = (size_t) argc <= G_N_ELEMENTS (stack) ? stack : g_new (PyObject *, argc);
  int made = 0;

  if (bound != NULL)
    for (; made < argc; made++)
      if ((args[made] = argument_to_python (argv[made])) == NULL)
        break;

  PyObject *value = bound != NULL && made == argc ? PyObject_Vectorcall (bound, args, (size_t) argc, NULL) : NULL;
  if (value == NULL)
    result_exception (context, aggregate->name);

  for (int i = 0; i < made; i++)
    Py_DECREF (args[i]);
  if (args != stack)
    g_free (args);
  Py_XDECREF (bound);
  return value;
}

static void
aggregate_rows (sqlite3_context *context, const char *method, int argc, sqlite3_value **argv)
{
  PythonCallable *aggregate = sqlite3_user_data (context);
  PyGILState_STATE state = PyGILState_Ensure ();
  PyObject *instance = aggregate_instance (context, aggregate);

  if (instance != NULL)
    Py_XDECREF (aggregate_call (context, aggregate, instance, method, argc, argv));
  PyGILState_Release (state);
}

static void
aggregate_step (sqlite3_context *context, int argc, sqlite3_value **argv)
{
  aggregate_rows (context, "step", argc, argv);
}

static void
aggregate_inverse (sqlite3_context *context, int argc, sqlite3_value **argv)
{
  aggregate_rows (context, "inverse", argc, argv);
}

static void
aggregate_value (sqlite3_context *context)
{
  PythonCallable *aggregate = sqlite3_user_data (context);
  PyGILState_STATE state = PyGILState_Ensure ();
  PyObject *instance = aggregate_instance (context, aggregate);
  PyObject *value = instance != NULL ? aggregate_call (context, aggregate, instance, "value", 0, NULL) : NULL;

  if (value != NULL)
    result_from_python (context, aggregate->name, value);
  Py_XDECREF (value);
  PyGILState_Release (state);
}

/* The group ends: its instance goes, or one is made for a group that had
 * no row. */
static void
aggregate_final (sqlite3_context *context)
{
  PythonCallable *aggregate = sqlite3_user_data (context);
  PyGILState_STATE state = PyGILState_Ensure ();
  PyObject **slot = sqlite3_aggregate_context (context, 0);
  PyObject *instance = slot != NULL && *slot != NULL ? *slot : PyObject_CallNoArgs (aggregate->callable);

  if (slot != NULL)
    *slot = NULL;
  if (instance == NULL)
    {
      result_exception (context, aggregate->name);
    }
  else
    {
      PyObject *value = aggregate_call (context, aggregate, instance, "finalize", 0, NULL);
      if (value != NULL)
        result_from_python (context, aggregate->name, value);
      Py_XDECREF (value);
      Py_DECREF (instance);
    }
  PyGILState_Release (state);
}

/* create_aggregate(db, name, narg, flags, cls, window): as
 * create_function, for an aggregate class (a window function's when
 * window is true). */
static PyObject *
create_aggregate (PyObject *self, PyObject *args)
{
  PyObject *capsule, *cls;
  const char *name;
  int n_args, window;
  unsigned int flags;

  (void) self;
  if (!PyArg_ParseTuple (args, "OsiIOp", &capsule, &name, &n_args, &flags, &cls, &window))
    return NULL;
  MorvekSqliteDatabase *db = PyCapsule_GetPointer (capsule, NULL);
  if (db == NULL)
    return NULL;

  PythonCallable *aggregate = g_new0 (PythonCallable, 1);
  aggregate->callable = Py_NewRef (cls);
  aggregate->name = g_strdup (name);

  GError *error = NULL;
  gboolean done;
  Py_BEGIN_ALLOW_THREADS
  done = morvek_sqlite_database_create_sqlite_aggregate (db, name, n_args, (MorvekSqliteFunctionFlags) flags,
                                                         aggregate_step, aggregate_final,
                                                         window ? aggregate_value : NULL,
                                                         window ? aggregate_inverse : NULL, aggregate,
                                                         python_callable_free, &error);
  Py_END_ALLOW_THREADS
  if (!done)
    {
      PyObject *failure = Py_BuildValue ("(is)", error->code, error->message);
      g_error_free (error);
      return failure;
    }
  Py_RETURN_NONE;
}

/* create_function(db, name, narg, flags, func): @db is the connection's
 * __gpointer__ capsule. Raises GLib's error as a RuntimeError pair (domain
 * code, message) for the overrides to turn into a GLib.Error. */
static PyObject *
create_function (PyObject *self, PyObject *args)
{
  PyObject *capsule, *func;
  const char *name;
  int n_args;
  unsigned int flags;

  (void) self;
  if (!PyArg_ParseTuple (args, "OsiIO", &capsule, &name, &n_args, &flags, &func))
    return NULL;
  MorvekSqliteDatabase *db = PyCapsule_GetPointer (capsule, NULL);
  if (db == NULL)
    return NULL;

  PythonCallable *function = g_new0 (PythonCallable, 1);
  function->callable = Py_NewRef (func);
  function->name = g_strdup (name);

  GError *error = NULL;
  gboolean done;
  Py_BEGIN_ALLOW_THREADS
  done = morvek_sqlite_database_create_sqlite_function (db, name, n_args, (MorvekSqliteFunctionFlags) flags,
                                                        scalar_call, function, python_callable_free, &error);
  Py_END_ALLOW_THREADS
  if (!done)
    {
      PyObject *failure = Py_BuildValue ("(is)", error->code, error->message);
      g_error_free (error);
      return failure;
    }
  Py_RETURN_NONE;
}

static PyMethodDef module_methods[] = {
  { "create_function", create_function, METH_VARARGS, "Registers a scalar SQL function written in Python." },
  { "create_aggregate", create_aggregate, METH_VARARGS, "Registers an aggregate or window function class." },
  { "install_calls", morvek_python_install_calls, METH_VARARGS, "Makes execute, query and query_row of a class native." },
  { "batch_rows", morvek_python_batch_rows, METH_VARARGS, "The rows of a row batch as tuples." },
  { NULL, NULL, 0, NULL },
};

static struct PyModuleDef module_def = {
  PyModuleDef_HEAD_INIT, "_morveksqlite", "The overrides' native path for SQL functions and calls.", -1,
  module_methods,
  NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__morveksqlite (void);

PyMODINIT_FUNC
PyInit__morveksqlite (void)
{
  PyObject *module = PyModule_Create (&module_def);
  if (module != NULL && morvek_python_calls_init (module) != 0)
    Py_CLEAR (module);
  return module;
}
