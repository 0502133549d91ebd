/* morveksqlite-python-batch.c: row batches made into Python tuples, for
 * the module _morveksqlite: the rows of a larger result of query, of a
 * statement's iteration, fetchall and RowBatch.rows(). A batch's column
 * arrays become the cells directly, with no call per cell. */

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <morvek-sqlite.h>

#include "morveksqlite-python-calls.h"

/* What a batch gives of one column, read once per batch. */
typedef struct {
  const guint8 *types;
  const gint64 *numbers;
  const gdouble *reals;
  const guint8 *text;
  gsize *text_offsets; /* owned */
  const guint8 *blob;
  const gsize *blob_offsets;
} BatchColumn;

/* The value of a cell of a batch; NULL with an exception set. */
static PyObject *
batch_cell_value (PyObject *source, const BatchColumn *column, guint index, guint row, Py_ssize_t result_row)
{
  switch (column->types[row])
    {
    case MORVEK_SQLITE_COLUMN_TYPE_INTEGER:
      return PyLong_FromLongLong (column->numbers[row]);
    case MORVEK_SQLITE_COLUMN_TYPE_FLOAT:
      return PyFloat_FromDouble (column->reals[row]);
    case MORVEK_SQLITE_COLUMN_TYPE_TEXT:
      {
        gsize start = column->text_offsets[row];
        /* Each text is followed by a NUL of its own. */
        PyObject *text = PyUnicode_DecodeUTF8 ((const char *) column->text + start,
                                               (Py_ssize_t) (column->text_offsets[row + 1] - start - 1), NULL);
        if (text == NULL)
          morvek_python_raise_text_refused (source, index, result_row);
        return text;
      }
    case MORVEK_SQLITE_COLUMN_TYPE_BLOB:
      return PyBytes_FromStringAndSize ((const char *) column->blob + column->blob_offsets[row],
                                        (Py_ssize_t) (column->blob_offsets[row + 1] - column->blob_offsets[row]));
    default:
      Py_RETURN_NONE;
    }
}

/* Appends the rows of @batch to @rows as tuples; FALSE with an exception
 * set. A batch is read with the GIL: no connection is touched. @source,
 * the statement or batch read, names the columns of a refused text. */
gboolean
morvek_python_append_batch_rows (PyObject *source, MorvekSqliteRowBatch *batch, PyObject *rows)
{
  guint n_rows = morvek_sqlite_row_batch_get_n_rows (batch);
  guint n_columns = morvek_sqlite_row_batch_get_n_columns (batch);
  BatchColumn *columns = g_new0 (BatchColumn, MAX (n_columns, 1));
  gboolean done = TRUE;
  guint n = 0;

  for (guint c = 0; c < n_columns; c++)
    {
      BatchColumn *column = &columns[c];
      gsize size;
      guint count;
      column->types = morvek_sqlite_row_batch_get_cell_types (batch, c, &count, NULL);
      column->numbers = morvek_sqlite_row_batch_get_int64_column (batch, c, &count, NULL);
      column->reals = morvek_sqlite_row_batch_get_double_column (batch, c, &count, NULL);
      column->text = morvek_sqlite_row_batch_get_text_data (batch, c, &size, NULL);
      column->text_offsets = morvek_sqlite_row_batch_get_text_offsets (batch, c, &count, NULL);
      column->blob = morvek_sqlite_row_batch_get_blob_column (batch, c, &size, NULL);
      column->blob_offsets = morvek_sqlite_row_batch_get_blob_offsets (batch, c, &count, NULL);
      if (column->types == NULL || column->numbers == NULL || column->reals == NULL || column->text == NULL
          || column->text_offsets == NULL || column->blob == NULL || column->blob_offsets == NULL)
        {
          PyErr_SetString (PyExc_RuntimeError, "a batch column could not be read");
          done = FALSE;
        }
      n = c + 1;
      if (!done)
        break;
    }

  Py_ssize_t first = PyList_GET_SIZE (rows);
  for (guint r = 0; done && r < n_rows; r++)
    {
      PyObject *row = PyTuple_New (n_columns);
      if (row == NULL)
        {
          done = FALSE;
          break;
        }
      for (guint c = 0; c < n_columns; c++)
        {
          PyObject *value = batch_cell_value (source, &columns[c], c, r, first + (Py_ssize_t) r);
          if (value == NULL)
            {
              done = FALSE;
              break;
            }
          PyTuple_SET_ITEM (row, c, value);
        }
      if (!done || PyList_Append (rows, row) != 0)
        done = FALSE;
      Py_DECREF (row);
    }

  for (guint c = 0; c < n; c++)
    g_free (columns[c].text_offsets);
  g_free (columns);
  return done;
}

/* batch_rows(batch, pointer): the rows of a batch as a list of tuples;
 * @pointer is the batch's __gpointer__. */
PyObject *
morvek_python_batch_rows (PyObject *self, PyObject *args)
{
  PyObject *source, *capsule;

  (void) self;
  if (!PyArg_ParseTuple (args, "OO", &source, &capsule))
    return NULL;
  MorvekSqliteRowBatch *batch = PyCapsule_GetPointer (capsule, NULL);
  if (batch == NULL)
    return NULL;
  PyObject *rows = PyList_New (0);
  if (rows != NULL && !morvek_python_append_batch_rows (source, batch, rows))
    Py_CLEAR (rows);
  return rows;
}
