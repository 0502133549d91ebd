/* morveksqlite-python-calls.h: what the files of the module _morveksqlite
 * share: morveksqlite-python-calls.c and morveksqlite-python-batch.c. Not
 * installed. */

#ifndef MORVEKSQLITE_PYTHON_CALLS_H
#define MORVEKSQLITE_PYTHON_CALLS_H

#include <Python.h>

#include <morvek-sqlite.h>

/* install_calls(Database, hooks, cached) */
PyObject *morvek_python_install_calls (PyObject *self, PyObject *args);
/* batch_rows(batch, pointer) */
PyObject *morvek_python_batch_rows (PyObject *self, PyObject *args);
/* Adds the type ConnectionState to the module: 0, or -1 with an
 * exception set. */
int morvek_python_calls_init (PyObject *module);

/* Raises the UnicodeDecodeError being raised again, naming the column
 * (and its row of the result, or -1) from @source, the statement or batch
 * read. */
void morvek_python_raise_text_refused (PyObject *source, gsize column, Py_ssize_t row);
/* Appends the rows of @batch to @rows as tuples: FALSE with an exception
 * set. */
gboolean morvek_python_append_batch_rows (PyObject *source, MorvekSqliteRowBatch *batch, PyObject *rows);

#endif /* MORVEKSQLITE_PYTHON_CALLS_H */
