# -*- Mode: Python; py-indent-offset: 4 -*-
#
# Python overrides of MorvekSqlite: the C API with the habits of Python's
# own sqlite3 module. Iterating a statement yields tuples, read from row
# batches column by column and zipped into rows; parameters are plain
# Python values; blobs are bytes both ways; `with db:` closes.
#
# SPDX-License-Identifier: LGPL-2.1-or-later

import itertools

from ..overrides import override
from ..module import get_introspection_module

from gi.repository import GLib

MorvekSqlite = get_introspection_module('MorvekSqlite')

__all__ = []

# Rows per batch: large enough that the calls per batch do not count, small
# enough that a batch stays in the cache.
FETCH_ROWS = 4096

_INTEGER = int(MorvekSqlite.ColumnType.INTEGER)
_FLOAT = int(MorvekSqlite.ColumnType.FLOAT)
_TEXT = int(MorvekSqlite.ColumnType.TEXT)
_BLOB = int(MorvekSqlite.ColumnType.BLOB)
_NULL = int(MorvekSqlite.ColumnType.NULL)

_DOMAIN = 'morvek-sqlite-sqlite-error-quark'
_MISMATCH = int(MorvekSqlite.ResultCode.MISMATCH)
_RANGE = int(MorvekSqlite.ResultCode.RANGE)
_MAX_UINT64 = 2**64 - 1
_BLOB_TYPES = (bytes, bytearray, memoryview)
_NONE_TYPE = type(None)
_BYTESTRING = GLib.VariantType.new('ay')
_UNIT = GLib.Variant.new_tuple()
_SUBCLASSED_BASES = ((int, int.__int__), (float, float.__float__), (str, str.__str__))


def _sqlite_error(code, message):
    return GLib.Error(message, _DOMAIN, code)


# ------------------------------------------------------------ parameters

def _variant(position, value):
    """One Python value as the GVariant the C API binds."""
    kind = type(value)
    if value is None:
        return _UNIT
    if kind is bool:
        return GLib.Variant.new_boolean(value)
    if kind is int:
        if value < 0:
            return GLib.Variant.new_int64(value) if value >= -2**63 else _too_big(position, value)
        # Past G_MAXINT64 the C side names the parameter and refuses it.
        return GLib.Variant.new_int64(value) if value < 2**63 else _unsigned(position, value)
    if kind is float:
        return GLib.Variant.new_double(value)
    if kind is str:
        return GLib.Variant.new_string(value)
    if isinstance(value, _BLOB_TYPES):
        return GLib.Variant.new_from_bytes(_BYTESTRING, GLib.Bytes.new(bytes(value)), True)
    if isinstance(value, GLib.Bytes):
        return GLib.Variant.new_from_bytes(_BYTESTRING, value, True)
    if isinstance(value, GLib.Variant):
        return value
    # A subclass (an IntEnum, a GObject enum or flags, a str-valued Enum)
    # binds its own value, as Python's sqlite3 binds it: the base type's
    # conversion reads that value past any __int__ or __str__ of the class.
    for base, own_value in _SUBCLASSED_BASES:
        if isinstance(value, base):
            return _variant(position, own_value(value))
    raise _sqlite_error(_MISMATCH, "%s: cannot bind a value of type '%s'" % (position, kind.__name__))


def _unsigned(position, value):
    if value > _MAX_UINT64:
        return _too_big(position, value)
    return GLib.Variant.new_uint64(value)


def _too_big(position, value):
    raise _sqlite_error(_MISMATCH, '%s: the value %d does not fit a 64-bit signed integer' % (position, value))


def _is_parameter_set(variant):
    signature = variant.get_type_string()
    return signature.startswith('(') or signature == 'a{sv}'


def _params(args):
    """The parameter set of `f(sql, *args)`: values by position, one tuple
    or list of them, one dict by name, or one GVariant set as it is."""
    if not args:
        return None
    if len(args) == 1:
        only = args[0]
        if isinstance(only, dict):
            entries = [GLib.Variant.new_dict_entry(GLib.Variant.new_string(name),
                                                   GLib.Variant.new_variant(_variant("parameter '%s'" % name, value)))
                       for name, value in only.items()]
            return GLib.Variant.new_array(GLib.VariantType.new('{sv}'), entries)
        if isinstance(only, (tuple, list)):
            args = only
        elif isinstance(only, GLib.Variant) and _is_parameter_set(only):
            return only
    return GLib.Variant.new_tuple(*[_variant('parameter %d' % (i + 1), value) for i, value in enumerate(args)])


# --------------------------------------------------------------- reading

def _blob_cells(batch, column):
    data = batch.get_blob_column(column)
    offsets = batch.get_blob_offsets(column)
    return [data[start:end] for start, end in zip(offsets, itertools.islice(offsets, 1, None))]


def _mixed_cells(batch, column, n_rows):
    by_class = (batch.get_int64_column(column), batch.get_double_column(column),
                batch.get_text_column(column), _blob_cells(batch, column), [None] * n_rows)
    return [by_class[kind][row] for row, kind in enumerate(batch.get_cell_types(column))]


def _column_values(batch, column, n_rows):
    """One column as Python values: whole from its array when its values
    share a class, cell by cell through the cell types when they do not."""
    if batch.get_column_is_mixed(column):
        return _mixed_cells(batch, column, n_rows)
    kind = batch.get_column_type(column)
    if kind == _TEXT:
        return batch.get_text_column(column)
    if kind == _NULL:
        return [None] * n_rows
    if kind == _INTEGER:
        values = batch.get_int64_column(column)
    elif kind == _FLOAT:
        values = batch.get_double_column(column)
    else:
        values = _blob_cells(batch, column)
    nulls = batch.get_null_mask(column)
    if 1 in nulls:
        return [None if null else value for value, null in zip(values, nulls)]
    return values


def _batch_rows(batch):
    """The rows of a batch as tuples."""
    n_rows = batch.get_n_rows()
    if n_rows == 0:
        return []
    return list(zip(*[_column_values(batch, c, n_rows) for c in range(batch.get_n_columns())]))


# PyGObject 3.42 hands out the GBytes of a GValue filled by the callee
# after it has unset the GValue: the bytes read empty. Blobs are therefore
# read through their own getters, never through a GValue.

def _row_value(row, column):
    if row.get_column_type(column) == _BLOB:
        return MorvekSqlite.Row.get_blob(row, column).get_data()
    return MorvekSqlite.Row.get_value(row, column)


# --------------------------------------------------------------- writing

def _add_column(batch, values):
    """Adds one column of Python values to a batch being built; False when
    its values have no single SQLite class the batch can hold."""
    kinds = set(map(type, values))
    has_null = _NONE_TYPE in kinds
    kinds.discard(_NONE_TYPE)
    nulls = bytes([value is None for value in values]) if has_null else None
    if kinds <= {int, bool}:
        if has_null:
            values = [0 if value is None else value for value in values]
        if not kinds:
            nulls = b'\x01' * len(values)
        return batch.add_int64_column(values, nulls)
    if kinds == {float}:
        if has_null:
            values = [0.0 if value is None else value for value in values]
        return batch.add_double_column(values, nulls)
    if kinds == {str}:
        return batch.add_text_column(values, None)
    if kinds <= set(_BLOB_TYPES):
        cells = [b'' if value is None else bytes(value) for value in values]
        offsets = [0]
        offsets.extend(itertools.accumulate(map(len, cells)))
        return batch.add_blob_column(b''.join(cells), offsets, nulls)
    return False


def _rows_batch(rows, width):
    """The rows as a batch built column by column, or None when a column
    mixes classes (or holds what no column holds)."""
    batch = MorvekSqlite.RowBatch.new(len(rows))
    for row in rows:
        if len(row) != width:
            raise _sqlite_error(_RANGE, '%d values for a statement of %d parameters' % (len(row), width))
    if rows and width:
        for column in zip(*rows):
            if not _add_column(batch, column):
                return None
    return batch


# ------------------------------------------------------------- overrides

class RowBatch(MorvekSqlite.RowBatch):
    """Rows stored column by column; iterating yields tuples."""

    def __len__(self):
        return self.get_n_rows()

    def __iter__(self):
        return iter(_batch_rows(self))

    def rows(self):
        """Every row as a tuple."""
        return _batch_rows(self)

    @classmethod
    def from_rows(cls, rows, width=None):
        """A batch holding the tuples of `rows`, for execute_batch."""
        rows = list(rows)
        batch = _rows_batch(rows, len(rows[0]) if width is None and rows else width or 0)
        if batch is None:
            raise _sqlite_error(_MISMATCH, 'a column mixes storage classes; bind its rows one by one')
        return batch


RowBatch = override(RowBatch)
__all__.append('RowBatch')


class Row(MorvekSqlite.Row):
    """One row: indexed by number or by column name, like sqlite3.Row."""

    def __len__(self):
        return self.get_n_columns()

    def __getitem__(self, key):
        if isinstance(key, str):
            index = self.get_column_index(key)
            if index < 0:
                raise IndexError('no column is named %r' % key)
        else:
            index = range(self.get_n_columns())[key]
        return _row_value(self, index)

    def __iter__(self):
        return (_row_value(self, i) for i in range(self.get_n_columns()))

    def __eq__(self, other):
        if isinstance(other, Row):
            return tuple(self) == tuple(other) and self.keys() == other.keys()
        return NotImplemented

    __hash__ = None

    def __repr__(self):
        return '<MorvekSqlite.Row %r>' % (tuple(self),)

    def keys(self):
        """The column names, in order."""
        return [self.get_column_name(i) for i in range(self.get_n_columns())]

    def get_blob(self, column):
        return MorvekSqlite.Row.get_blob(self, column).get_data()

    get_value = _row_value


Row = override(Row)
__all__.append('Row')


class Statement(MorvekSqlite.Statement):
    """A prepared statement; iterating it runs it and yields tuples."""

    def __iter__(self):
        # chain hands out the rows of each batch without a Python frame per row.
        return itertools.chain.from_iterable(self._batches())

    def _batches(self):
        while True:
            batch = self.fetch(FETCH_ROWS)
            yield _batch_rows(batch)
            if batch.get_n_rows() < FETCH_ROWS:
                return

    def fetchall(self):
        """Every remaining row as a tuple."""
        return _batch_rows(self.fetch(0))

    def bind_values(self, *params):
        """Binds values by position, one tuple or list of them, or one dict
        by name (with or without the prefix)."""
        MorvekSqlite.Statement.bind_values(self, _params(params))

    def bind_blob(self, index, value):
        if not isinstance(value, GLib.Bytes):
            value = GLib.Bytes.new(bytes(value))
        MorvekSqlite.Statement.bind_blob(self, index, value)

    def column_blob(self, index):
        return MorvekSqlite.Statement.column_blob(self, index).get_data()

    def column_value(self, index):
        if 0 <= index < self.props.column_count and self.column_type(index) == _BLOB:
            return self.column_blob(index)
        return MorvekSqlite.Statement.column_value(self, index)

    def execute_batch(self, rows):
        """Runs the statement once per row (a RowBatch, or tuples of
        values) inside one savepoint; returns the rows changed."""
        if isinstance(rows, MorvekSqlite.RowBatch):
            return MorvekSqlite.Statement.execute_batch(self, rows)
        rows = rows if isinstance(rows, list) else list(rows)
        if not rows:
            return 0
        batch = _rows_batch(rows, self.props.bind_parameter_count)
        if batch is not None:
            return MorvekSqlite.Statement.execute_batch(self, batch)
        return self._execute_rows(rows)

    executemany = execute_batch

    def _execute_rows(self, rows):
        # Columns that mix classes bind row by row, still all or nothing.
        db = self._database()
        db.exec('SAVEPOINT morvek_sqlite_rows')
        changes = 0
        try:
            for row in rows:
                self.bind_values(tuple(row))
                while self.next():
                    pass
                changes += db.props.changes
                self.reset()
        except BaseException:
            self.reset()
            db.exec('ROLLBACK TO morvek_sqlite_rows; RELEASE morvek_sqlite_rows')
            raise
        finally:
            self.clear_bindings()
        db.exec('RELEASE morvek_sqlite_rows')
        return changes

    def _database(self):
        database = getattr(self, '_owner', None)
        if database is None:
            raise _sqlite_error(int(MorvekSqlite.ResultCode.MISUSE),
                                'a statement binds mixed columns row by row only when prepared from Python')
        return database


Statement = override(Statement)
__all__.append('Statement')


class _Transaction(object):
    """What Database.transaction() returns: a context manager around one
    level, begun on entry, committed when the block ends, rolled back when
    it raises."""

    def __init__(self, db, mode):
        self._db = db
        self._mode = mode

    def __enter__(self):
        self._db.begin(self._mode)
        return self._db

    def __exit__(self, exc_type, exc_value, traceback):
        if exc_type is None:
            try:
                self._db.commit()
            except GLib.Error:
                # As the C call does: a failed commit leaves nothing open.
                self._rollback()
                raise
        else:
            self._rollback()
        return False

    def _rollback(self):
        # SQLite may have rolled back already (after some errors, or as the
        # block closed the connection): then there is nothing to undo.
        if self._db.props.in_transaction:
            self._db.rollback()


def _run_transaction(db, mode, func, user_data):
    """The C call with a Python function: an exception other than a
    GLib.Error rolls back as a failure would and reaches the caller as it
    was raised."""
    raised = []

    def work(database, *data):
        try:
            return func(database, *data)
        except GLib.Error:
            raise
        except BaseException as error:
            raised.append(error)
            return False

    try:
        return MorvekSqlite.Database.transaction(db, mode, work, *user_data)
    except GLib.Error:
        if raised:
            raise raised[0] from None
        raise


class Database(MorvekSqlite.Database):
    """A connection with the calls of Python's sqlite3; `with db:` closes it."""

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        self.close()
        return False

    def prepare(self, sql):
        statement = MorvekSqlite.Database.prepare(self, sql)
        statement._owner = self
        return statement

    def execute(self, sql, *params):
        """Runs one statement; returns the number of rows it changed."""
        return MorvekSqlite.Database.execute(self, sql, _params(params))

    def query(self, sql, *params):
        """Runs one statement; returns every row as a tuple."""
        return _batch_rows(MorvekSqlite.Database.query(self, sql, _params(params)))

    def query_row(self, sql, *params):
        """Runs one statement; returns its first row as a Row, or None."""
        return MorvekSqlite.Database.query_row(self, sql, _params(params))

    def executemany(self, sql, rows):
        """Runs one statement once per row of values, all or nothing;
        returns the rows changed."""
        statement = self.prepare(sql)
        try:
            return statement.execute_batch(rows)
        finally:
            statement.close()

    def transaction(self, mode=MorvekSqlite.TransactionMode.IMMEDIATE, func=None, *user_data):
        """`with db.transaction():` runs the block in a transaction, or in a
        savepoint when one is open already: committed (released) when the
        block ends, rolled back when it raises, the exception going on up.
        IMMEDIATE unless told otherwise, the mode for any block that may
        write. Given `func`, calls func(db, *user_data) inside instead,
        committing when it returns True."""
        if func is not None:
            return _run_transaction(self, mode, func, user_data)
        return _Transaction(self, mode)

    def migrate(self, steps):
        """Runs the SQL scripts of `steps` that the database has not had
        yet, each in its own transaction; returns the version reached."""
        return MorvekSqlite.Database.migrate(self, list(steps))


Database = override(Database)
__all__.append('Database')


# --------------------------------------- SQL functions and collations
# Spelled as Python's sqlite3 spells them on a connection. The callbacks
# may run on any thread, the connection's worker included: PyGObject takes
# the GIL for each call.

_ERROR = int(MorvekSqlite.ResultCode.ERROR)
_ANY_THREAD = MorvekSqlite.FunctionFlags.ANY_THREAD
_DETERMINISTIC = MorvekSqlite.FunctionFlags.DETERMINISTIC
_INT32 = range(-2**31, 2**31)
_INT64 = range(-2**63, 2**63)
_INT64_VARIANT = GLib.Variant.new_int64
_BYTES_CLASS = GLib.Bytes


def _sql_arguments(args):
    """The arguments of a call as Python values: blobs as bytes."""
    for value in args:
        if type(value) is _BYTES_CLASS:
            return [value.get_data() if type(value) is _BYTES_CLASS else value for value in args]
    return args


def _sql_result(name, value):
    """A function's Python result as a value the C API takes."""
    kind = type(value)
    if value is None or kind is float or kind is str:
        return value
    if kind is int:
        if value in _INT32:
            return value
        if value in _INT64:
            return _INT64_VARIANT(value)
        raise _sqlite_error(_MISMATCH, "%s: the value %d does not fit a 64-bit signed integer" % (name, value))
    if kind is bool:
        return int(value)
    if isinstance(value, _BLOB_TYPES):
        return GLib.Bytes.new(bytes(value))
    if kind is _BYTES_CLASS:
        return value
    for base, own_value in _SUBCLASSED_BASES:
        if isinstance(value, base):
            return _sql_result(name, own_value(value))
    raise _sqlite_error(_MISMATCH, "%s: cannot return a value of type '%s'" % (name, kind.__name__))


def _callback_error(name, exception):
    """The error a raised exception fails its statement with: an error of
    the library's domain as it is, any other exception named with its
    class and message."""
    if isinstance(exception, GLib.Error) and exception.domain == _DOMAIN:
        return exception
    return _sqlite_error(_ERROR, "%s: %s: %s" % (name, type(exception).__name__, exception))


def _scalar_callback(name, func):
    # PyGObject passes the array's length after it, and may pass user data.
    def call(args, *_):
        try:
            return _sql_result(name, func(*_sql_arguments(args)))
        except Exception as exception:
            raise _callback_error(name, exception) from exception
    return call


def _aggregate_callbacks(name, cls):
    # One instance of cls per group, made at the group's first row (or at
    # its end, for a group without rows) and dropped at its end.
    states = {}

    def state_of(group):
        state = states.get(group)
        if state is None:
            state = states[group] = cls()
        return state

    def step(group, inverse, args, *_):
        try:
            state = state_of(group)
            (state.inverse if inverse else state.step)(*_sql_arguments(args))
        except Exception as exception:
            raise _callback_error(name, exception) from exception

    def value(group, final, *_):
        try:
            if final:
                state = states.pop(group, None) or cls()
                return _sql_result(name, state.finalize())
            return _sql_result(name, state_of(group).value())
        except Exception as exception:
            raise _callback_error(name, exception) from exception

    return step, value


def _collation_callback(func):
    def compare(a, b, *_):
        # A collation cannot fail its statement: an exception counts the
        # texts equal, as Python's sqlite3 does.
        try:
            return func(a, b)
        except Exception:
            return 0
    return compare


try:
    # The native path of functions and aggregates, built beside the
    # library: each call converts its values in C, as Python's sqlite3 does.
    import _morveksqlite
except ImportError:
    _morveksqlite = None


def _native_aggregate(db, name, narg, aggregate_class, window):
    failure = _morveksqlite.create_aggregate(db.__gpointer__, name, narg, int(_ANY_THREAD), aggregate_class, window)
    if failure is not None:
        raise _sqlite_error(*failure)
    return True


def _create_function(self, name, narg, func, *, deterministic=False):
    """Registers func(*args) as the SQL function `name` of `narg`
    arguments (-1: any number); func None removes it. Arguments and the
    result are None, int, float, str or bytes; an exception fails the
    statement with its class and message."""
    if func is None:
        return MorvekSqlite.Database.remove_function(self, name, narg)
    flags = _ANY_THREAD | _DETERMINISTIC if deterministic else _ANY_THREAD
    if _morveksqlite is not None:
        failure = _morveksqlite.create_function(self.__gpointer__, name, narg, int(flags), func)
        if failure is not None:
            raise _sqlite_error(*failure)
        return True
    return MorvekSqlite.Database.create_function(self, name, narg, flags, _scalar_callback(name, func))


def _create_aggregate(self, name, narg, aggregate_class):
    """Registers an aggregate: for each group, aggregate_class() then its
    step(*args) for each row and finalize() for the result; None
    removes it."""
    if aggregate_class is None:
        return MorvekSqlite.Database.remove_function(self, name, narg)
    if _morveksqlite is not None:
        return _native_aggregate(self, name, narg, aggregate_class, False)
    step, value = _aggregate_callbacks(name, aggregate_class)
    return MorvekSqlite.Database.create_aggregate(self, name, narg, _ANY_THREAD, step, (), value, ())


def _create_window_function(self, name, narg, aggregate_class):
    """Registers a window function: an aggregate whose class has
    inverse(*args) for a row leaving the window and value() for its
    current value as well; None removes it."""
    if aggregate_class is None:
        return MorvekSqlite.Database.remove_function(self, name, narg)
    if _morveksqlite is not None:
        return _native_aggregate(self, name, narg, aggregate_class, True)
    step, value = _aggregate_callbacks(name, aggregate_class)
    return MorvekSqlite.Database.create_window_function(self, name, narg, _ANY_THREAD, step, (), value, ())


def _create_collation(self, name, func):
    """Registers func(a, b) (negative, zero or positive) as the collation
    `name`; None removes it."""
    if func is None:
        return MorvekSqlite.Database.create_collation(self, name, _ANY_THREAD, None)
    return MorvekSqlite.Database.create_collation(self, name, _ANY_THREAD, _collation_callback(func))


Database.create_function = _create_function
Database.create_aggregate = _create_aggregate
Database.create_window_function = _create_window_function
Database.create_collation = _create_collation
