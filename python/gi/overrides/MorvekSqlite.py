# -*- Mode: Python; py-indent-offset: 4 -*-
#
# Python overrides of MorvekSqlite: the C API with the habits of Python's
# own sqlite3 module. Iterating a statement yields tuples, read from row
# batches column by column and zipped into rows; parameters are plain
# Python values, bound with the typed call of their type on statements the
# connection keeps by SQL text; text goes with its length both ways and
# blobs are bytes; `with db:` closes.
#
# SPDX-License-Identifier: LGPL-2.1-or-later

import collections.abc
import datetime
import itertools
import math
import operator
import weakref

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
_MISUSE = int(MorvekSqlite.ResultCode.MISUSE)
_MAX_UINT64 = 2**64 - 1
_BLOB_TYPES = (bytes, bytearray, memoryview)
_NONE_TYPE = type(None)
_SUBCLASSED_BASES = ((int, int.__int__), (float, float.__float__), (str, str.__str__))


def _sqlite_error(code, message):
    return GLib.Error(message, _DOMAIN, code)


# ------------------------------------------------------------ parameters

def _describe(names, index):
    """How an error names parameter `index` (from 1), as the C side does."""
    name = names[index - 1] if names is not None and index <= len(names) else None
    return 'parameter %d' % index if name is None else 'parameter %d (%s)' % (index, name)


def _too_big(where, value):
    if 2**63 <= value <= _MAX_UINT64:
        # The C side's words for an unsigned value past G_MAXINT64.
        raise _sqlite_error(_MISMATCH, "%s: the value %d of type 't' does not fit a 64-bit signed integer"
                            % (where, value))
    raise _sqlite_error(_MISMATCH, '%s: the value %d does not fit a 64-bit signed integer' % (where, value))


def _bind_int(statement, index, value, names):
    if -2**63 <= value < 2**63:
        _bind_int64(statement, index, value)
    else:
        _too_big(_describe(names, index), value)


def _bind_str(statement, index, value, names):
    # A C string ends at its first NUL: such a text goes with its length.
    if '\x00' in value:
        _bind_text_len(statement, index, _encode(value, _describe(names, index)))
    else:
        try:
            _bind_text(statement, index, value)
        except UnicodeEncodeError as error:
            _refuse_text(_describe(names, index), error)


def _encode(value, where):
    try:
        return value.encode('utf-8')
    except UnicodeEncodeError as error:
        _refuse_text(where, error)


def _refuse_text(where, error):
    raise _sqlite_error(_MISMATCH, '%s: the text is not valid UTF-8 (%s at %d)'
                        % (where, error.reason, error.start)) from None


def _bind_bytes(statement, index, value, names):
    _bind_blob(statement, index, GLib.Bytes.new(bytes(value)))


def _bind_float(statement, index, value, names):
    if value != value:
        # SQLite would store NULL in its place, silently.
        raise _sqlite_error(_MISMATCH, '%s: NaN is not a value SQLite stores' % _describe(names, index))
    _bind_double(statement, index, value)


def _iso(value):
    # As SQLite's date and time functions read them.
    return value.isoformat(' ') if isinstance(value, datetime.datetime) else value.isoformat()


def _bind_date(statement, index, value, names):
    _bind_text(statement, index, _iso(value))


_BINDERS = {
    _NONE_TYPE: lambda statement, index, value, names: _bind_null(statement, index),
    bool: lambda statement, index, value, names: _bind_int64(statement, index, int(value)),
    int: _bind_int,
    float: _bind_float,
    datetime.date: _bind_date,
    datetime.datetime: _bind_date,
    str: _bind_str,
    bytes: _bind_bytes,
    bytearray: _bind_bytes,
    memoryview: _bind_bytes,
    GLib.Bytes: lambda statement, index, value, names: _bind_blob(statement, index, value),
}


def _bind_other(statement, index, value, names):
    if isinstance(value, GLib.Variant):
        return MorvekSqlite.Statement.bind_value(statement, index, value)
    if isinstance(value, GLib.Bytes):
        return _bind_blob(statement, index, value)
    if isinstance(value, _BLOB_TYPES):
        return _bind_bytes(statement, index, value, names)
    if isinstance(value, datetime.date):
        return _bind_date(statement, index, value, names)
    # A subclass (an IntEnum, a GObject enum or flags, a str-valued Enum)
    # binds its own value, as Python's sqlite3 binds it: the base type's
    # conversion reads that value past any __int__ or __str__ of the class.
    for base, own_value in _SUBCLASSED_BASES:
        if isinstance(value, base):
            return _BINDERS[base](statement, index, own_value(value), names)
    raise _sqlite_error(_MISMATCH, "%s: cannot bind a value of type '%s'"
                        % (_describe(names, index), type(value).__name__))


def _is_parameter_set(variant):
    signature = variant.get_type_string()
    return signature.startswith('(') or signature == 'a{sv}'


class _Parameters(object):
    """What binding needs to know of a statement's parameters, read once:
    their number, their names and which key of a mapping binds which."""

    __slots__ = ('count', 'names', 'by_key')

    def __init__(self, statement):
        self.count = statement.get_bind_parameter_count()
        self.names = [statement.bind_parameter_name(i) for i in range(1, self.count + 1)]
        # A key binds the parameter of its own name, prefix and all, or
        # without a prefix the first of :key, @key and $key.
        by_key = {name: index for index, name in enumerate(self.names, 1) if name is not None}
        for prefix in ':@$':
            for index, name in enumerate(self.names, 1):
                if name is not None and name[0] == prefix:
                    by_key.setdefault(name[1:], index)
        self.by_key = by_key

    def values_of(self, mapping):
        """The values of a mapping in parameter order: each parameter
        named once, every key a parameter."""
        values = [_MISSING] * self.count
        for key, value in mapping.items():
            index = self.by_key.get(key) if isinstance(key, str) else None
            if index is None:
                raise _sqlite_error(_RANGE, 'no parameter is named %r' % (key,))
            if values[index - 1] is not _MISSING:
                raise _sqlite_error(_RANGE, '%s is given twice' % _describe(self.names, index))
            values[index - 1] = value
        for index, value in enumerate(values, 1):
            if value is _MISSING:
                raise _sqlite_error(_RANGE, '%s has no value' % _describe(self.names, index))
        return values

    def values_in(self, row, where=None):
        """The values of one parameter set (a sequence, or a mapping by
        name) in parameter order, checked against the statement."""
        if isinstance(row, (tuple, list)):
            values = row
        elif isinstance(row, collections.abc.Mapping):
            return self.values_of(row)
        else:
            raise _sqlite_error(_MISMATCH, "%sparameters are a tuple, a list or a mapping, not a value of type '%s'"
                                % (where or '', type(row).__name__))
        if len(values) != self.count:
            raise _sqlite_error(_RANGE, '%s%d values for a statement of %d parameters'
                                % (where or '', len(values), self.count))
        return values


_MISSING = object()


# Values that are never a parameter set of their own.
_PLAIN_TYPES = frozenset((int, str, float, bytes, bool, _NONE_TYPE))


def _bind(statement, parameters, args):
    """Binds the parameters of `f(sql, *args)`: values by position, one
    tuple or list of them, one mapping by name, or one GVariant set as it
    is. Nothing is bound when a value is refused."""
    if len(args) == 1:
        only = args[0]
        kind = type(only)
        if kind is tuple or kind is list:
            args = only
        elif kind in _PLAIN_TYPES:
            pass
        elif kind is dict or isinstance(only, collections.abc.Mapping):
            args = parameters.values_of(only)
        elif isinstance(only, GLib.Variant) and _is_parameter_set(only):
            return MorvekSqlite.Statement.bind_values(statement, only)
    if len(args) != parameters.count:
        raise _sqlite_error(_RANGE, '%d values for a statement of %d parameters' % (len(args), parameters.count))
    try:
        index = 0
        for value in args:
            index += 1
            # The common types first, without a call of their own.
            kind = type(value)
            if kind is int and -0x8000000000000000 <= value <= 0x7fffffffffffffff:
                _bind_int64(statement, index, value)
            elif kind is str and '\x00' not in value and value.isascii():
                _bind_text(statement, index, value)
            elif kind is float and value == value:
                _bind_double(statement, index, value)
            else:
                _BINDERS.get(kind, _bind_other)(statement, index, value, parameters.names)
    except BaseException:
        _clear_bindings(statement)
        raise


# --------------------------------------------------------------- reading

# Text is read with its length, as bytes, and decoded here: a C string
# would end at a NUL inside the text, and PyGObject 3.42 frees what it must
# not when a string of a borrowed array is not UTF-8.

def _not_utf8(batch, column, row, error):
    names = batch.get_column_names()
    name = names[column] if column < len(names) else None
    where = 'column %d' % column if name is None else 'column %d (%s)' % (column, name)
    if row is not None:
        where += ', row %d' % row
    return UnicodeDecodeError(error.encoding, error.object, error.start, error.end,
                              '%s (%s): read it as a blob, CAST(... AS BLOB)' % (error.reason, where))


def _text_cells(batch, column, types=None):
    """The text cells of a column, None at every other cell; `types`, the
    cell types of a mixed column."""
    data = _get_text_data(batch, column)
    if types is None:
        # Every cell is text or NULL.
        types = batch.get_null_mask(column)
        n_texts = len(types) - types.count(1)
        text_mark = 0
    else:
        n_texts = types.count(_TEXT)
        text_mark = _TEXT
    try:
        # Every text cell ends with a NUL of its own: one split cuts them
        # apart, unless a text holds a NUL itself.
        cells = data.decode('utf-8').split('\x00')
    except UnicodeDecodeError as error:
        cells = None
        failure = error
    if cells is not None and len(cells) - 1 == n_texts:
        cells.pop()
        if n_texts == len(types):
            return cells
        text = iter(cells)
        return [next(text) if kind == text_mark else None for kind in types]
    offsets = _get_text_offsets(batch, column)
    values = []
    for row, (start, end) in enumerate(zip(offsets, itertools.islice(offsets, 1, None))):
        if start == end:
            values.append(None)
            continue
        try:
            values.append(data[start:end - 1].decode('utf-8'))
        except UnicodeDecodeError as error:
            raise _not_utf8(batch, column, row, error) from None
    if cells is None:
        raise _not_utf8(batch, column, None, failure)
    return values


def _blob_cells(batch, column):
    data = batch.get_blob_column(column)
    offsets = batch.get_blob_offsets(column)
    return [data[start:end] for start, end in zip(offsets, itertools.islice(offsets, 1, None))]


def _mixed_cells(batch, column, n_rows):
    types = batch.get_cell_types(column)
    texts = _text_cells(batch, column, types) if _TEXT in types else None
    by_class = (batch.get_int64_column(column), batch.get_double_column(column),
                texts, _blob_cells(batch, column), [None] * n_rows)
    return [by_class[kind][row] for row, kind in enumerate(types)]


def _column_values(batch, column, n_rows):
    """One column as Python values: whole from its array when its values
    share a class, cell by cell through the cell types when they do not."""
    if batch.get_column_is_mixed(column):
        return _mixed_cells(batch, column, n_rows)
    kind = batch.get_column_type(column)
    if kind == _TEXT:
        return _text_cells(batch, column)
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


def _current_value(statement, column):
    """One value of a statement's current row."""
    kind = _column_type(statement, column)
    if kind == _INTEGER:
        return _column_int64(statement, column)
    if kind == _TEXT:
        data = _column_text_len(statement, column)
        try:
            return data.decode('utf-8')
        except UnicodeDecodeError as error:
            name = statement.column_name(column)
            raise UnicodeDecodeError(error.encoding, error.object, error.start, error.end,
                                     '%s (column %d (%s)): read it as a blob, CAST(... AS BLOB)'
                                     % (error.reason, column, name)) from None
    if kind == _FLOAT:
        return _column_double(statement, column)
    if kind == _BLOB:
        return MorvekSqlite.Statement.column_blob(statement, column).get_data()
    return None


# PyGObject 3.42 hands out the GBytes of a GValue filled by the callee
# after it has unset the GValue: the bytes read empty. Blobs are therefore
# read through their own getters, never through a GValue.

def _row_value(row, column):
    kind = row.get_column_type(column)
    if kind == _BLOB:
        return MorvekSqlite.Row.get_blob(row, column).get_data()
    try:
        return MorvekSqlite.Row.get_value(row, column)
    except UnicodeDecodeError as error:
        raise UnicodeDecodeError(error.encoding, error.object, error.start, error.end,
                                 '%s (column %d (%s)): read it as a blob, CAST(... AS BLOB)'
                                 % (error.reason, column, row.get_column_name(column))) from None


# --------------------------------------------------------------- writing

def _add_text_column(batch, values, nulls):
    # filter(None, ...) leaves out None, and '' that holds no NUL either.
    if not any(map(operator.contains, filter(None, values), _NULS)):
        return batch.add_text_column(values, None)
    # A NUL inside a text: the column goes with the length of each.
    cells = [b'' if value is None else value.encode('utf-8') for value in values]
    offsets = [0]
    offsets.extend(itertools.accumulate(map(len, cells)))
    return _add_text_column_data(batch, b''.join(cells), offsets, nulls)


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
        try:
            return batch.add_int64_column(values, nulls)
        except (OverflowError, ValueError):
            # Past 64 bits: the row-by-row path names the parameter.
            return False
    if kinds == {float}:
        if has_null:
            values = [0.0 if value is None else value for value in values]
        if any(map(math.isnan, values)):
            # The row-by-row path names the parameter.
            return False
        return batch.add_double_column(values, nulls)
    if kinds == {str}:
        try:
            return _add_text_column(batch, values, nulls)
        except UnicodeEncodeError:
            return False
    if kinds <= {datetime.date, datetime.datetime}:
        return _add_text_column(batch, [None if value is None else _iso(value) for value in values], nulls)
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
    if not set(map(len, rows)) <= {width}:
        for row in rows:
            if len(row) != width:
                raise _sqlite_error(_RANGE, '%d values for a statement of %d parameters' % (len(row), width))
    if rows and width:
        for column in zip(*rows):
            if not _add_column(batch, column):
                return None
    return batch


_SEQUENCE_TYPES = frozenset((tuple, list))
_NULS = itertools.repeat('\x00')


def _parameter_rows(rows, parameters):
    """Every row as its values in parameter order, each checked before
    anything runs: sequences by position, mappings by name."""
    rows = rows if isinstance(rows, list) else list(rows)
    # The common case, sequences of the right length, goes as it is.
    if set(map(type, rows)) <= _SEQUENCE_TYPES and set(map(len, rows)) <= {parameters.count}:
        return rows
    values = []
    for number, row in enumerate(rows, 1):
        if isinstance(row, GLib.Variant) and _is_parameter_set(row):
            values.append(row)
            continue
        try:
            values.append(parameters.values_in(row))
        except GLib.Error as error:
            raise _sqlite_error(error.code, 'row %d: %s' % (number, error.message)) from None
    return values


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

    def get_text_column(self, column):
        """The column's text cells, NUL bytes inside them kept, None at
        every other cell; a text that is not UTF-8 raises
        UnicodeDecodeError naming its column and row."""
        if self.get_column_is_mixed(column):
            return _text_cells(self, column, self.get_cell_types(column))
        if self.get_column_type(column) == _TEXT:
            return _text_cells(self, column)
        return [None] * self.get_n_rows()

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




def _as_number(value, kind):
    # As SQLite converts the value of a column read as a number.
    if isinstance(value, (int, float)):
        return kind(value)
    if isinstance(value, str):
        try:
            return kind(float(value)) if kind is int else kind(value)
        except ValueError:
            return kind(0)
    return kind(0)


class NamedRow(tuple):
    """A row of a result as a tuple that also reads by column name, like
    sqlite3.Row: row[0], row[-1], row[1:], row['name'] (the first column of
    that name, compared exactly, then case-insensitively), keys(); equal to
    the tuple of its values. What query_row returns, and what query and
    iteration return when the connection's row_factory is NamedRow."""

    __slots__ = ()
    _names = ()
    _index = {}

    def __getitem__(self, key):
        if type(key) is str:
            index = self._index.get(key)
            if index is None:
                index = self._index.get(key.lower())
                if index is None:
                    raise IndexError('no column is named %r' % (key,))
            key = index
        return tuple.__getitem__(self, key)

    def keys(self):
        """The column names, in order."""
        return list(self._names)

    def __repr__(self):
        return '<MorvekSqlite.NamedRow %s>' % tuple.__repr__(self)

    # The getters of query_row's row of 0.2, for code written against it.
    def get_n_columns(self):
        return len(self)

    def get_column_name(self, column):
        return self._names[column]

    def get_value(self, column):
        return tuple.__getitem__(self, column)

    get_blob = get_value


__all__.append('NamedRow')

_NAMED_ROW_CLASSES = {}


def _named_row_class(names):
    names = tuple(names)
    cls = _NAMED_ROW_CLASSES.get(names)
    if cls is None:
        index = {}
        for i, name in enumerate(names):
            index.setdefault(name, i)
        for i, name in enumerate(names):
            index.setdefault(name.lower(), i)
        cls = type('NamedRow', (NamedRow,), {'__slots__': (), '_names': names, '_index': index})
        if len(_NAMED_ROW_CLASSES) > 256:
            _NAMED_ROW_CLASSES.clear()
        _NAMED_ROW_CLASSES[names] = cls
    return cls


def _shaped(rows, factory, names):
    """Rows as the connection's row_factory wants them."""
    if factory is None or not rows:
        return rows
    if isinstance(factory, type) and issubclass(factory, NamedRow):
        return list(map(_named_row_class(names()), rows))
    return [factory(row) for row in rows]


def _typed_row(statement, types):
    """The values of the row next_types just made current, each read by
    the reader of its class."""
    values = []
    column = 0
    for kind in types:
        if kind == _INTEGER:
            values.append(_column_int64(statement, column))
        elif kind == _TEXT:
            data = _column_text_len(statement, column)
            try:
                values.append(data.decode('utf-8'))
            except UnicodeDecodeError:
                values.append(_current_value(statement, column))
        elif kind == _NULL:
            values.append(None)
        elif kind == _FLOAT:
            values.append(_column_double(statement, column))
        else:
            values.append(MorvekSqlite.Statement.column_blob(statement, column).get_data())
        column += 1
    return tuple(values)


_CLASS_OF = {int: _INTEGER, float: _FLOAT, str: _TEXT, bytes: _BLOB}


class Statement(MorvekSqlite.Statement):
    """A prepared statement; iterating it runs it and yields tuples.

    Iteration, fetchall(), fetchone(), fetch() and next() read one result
    at one position, as a cursor's readers do: iteration reads a batch of
    rows ahead, and the others read those rows first. Once the result has
    ended, every reader finds no more rows until reset() or new bindings
    through bind_values()."""

    # Rows read ahead of the caller: the batch, the tuples handed out from
    # a shared iterator, and the row next() made current from them.
    _ahead_batch = None
    _ahead = None
    _current = None
    _ended = False

    def _rows_ahead(self):
        ahead = self._ahead
        return operator.length_hint(ahead) if ahead is not None else 0

    def _forget_ahead(self):
        self._ahead_batch = self._ahead = self._current = None
        self._ended = False

    def __iter__(self):
        # chain hands out the rows of each batch without a Python frame per
        # row, and from the very iterator the other readers read on from.
        return itertools.chain.from_iterable(self._batches())

    def _batches(self):
        while True:
            if self._rows_ahead():
                yield self._ahead
            if self._ended:
                return
            # The batch read is done with: dropped before the next is read,
            # its memory goes to the next.
            self._current = self._ahead_batch = self._ahead = None
            self._read_ahead(FETCH_ROWS)

    def _factory(self):
        owner = self.__dict__.get('_owner')
        return owner.row_factory if owner is not None else None

    def _read_ahead(self, count):
        batch = _fetch(self, count)
        rows = _shaped(_batch_rows(batch), self._factory(), batch.get_column_names)
        if len(rows) < count or count == 0:
            self._ended = True
        self._ahead_batch = batch
        self._ahead = iter(rows)

    def fetchall(self):
        """Every remaining row as a tuple."""
        rows = list(self._ahead) if self._rows_ahead() else []
        self._current = None
        if not self._ended:
            batch = _fetch(self, 0)
            rows.extend(_shaped(_batch_rows(batch), self._factory(), batch.get_column_names))
            self._ended = True
        return rows

    def fetchone(self):
        """The next row as a tuple, or None at the end."""
        return next(iter(self), None)

    def fetch(self, max_rows):
        """The next rows stored column by column, up to `max_rows` (0: all
        of them); after an iteration stopped midway, first the rows it read
        ahead, as a batch of their own."""
        remaining = self._rows_ahead()
        self._current = None
        if remaining:
            batch = self._ahead_batch
            count = remaining if max_rows == 0 else min(max_rows, remaining)
            first = batch.get_n_rows() - remaining
            for _ in range(count):
                next(self._ahead)
            return batch.get_slice(first, count)
        if self._ended:
            last = self._ahead_batch
            return last.get_slice(last.get_n_rows(), 0) if last is not None else MorvekSqlite.RowBatch.new(0)
        batch = _fetch(self, max_rows)
        if max_rows == 0 or batch.get_n_rows() < max_rows:
            self._ended = True
        return batch

    def next(self):
        """Steps to the next row: True when one is current, False at the
        end."""
        if self._rows_ahead():
            batch = self._ahead_batch
            index = batch.get_n_rows() - self._rows_ahead()
            self._current = (batch, index, next(self._ahead))
            return True
        self._current = None
        if self._ended:
            return False
        if _next(self):
            return True
        self._ended = True
        return False

    def step(self):
        # The core's step, as SQLite's: past the end it runs again.
        self._forget_ahead()
        return MorvekSqlite.Statement.step(self)

    def reset(self):
        self._forget_ahead()
        MorvekSqlite.Statement.reset(self)

    def get_row(self):
        if self._current is not None:
            batch, index, _ = self._current
            return batch.get_row(index)
        return MorvekSqlite.Statement.get_row(self)

    def columns(self):
        """The result's columns as (name, declared type) pairs; the type is
        None where SQLite knows none (an expression)."""
        return [(self.column_name(i), self.column_decltype(i)) for i in range(self.get_column_count())]

    def _parameters(self):
        parameters = self.__dict__.get('_parameter_info')
        if parameters is None:
            parameters = self._parameter_info = _Parameters(self)
        return parameters

    def bind_values(self, *params):
        """Binds values by position, one tuple or list of them, or one
        mapping by name (with or without the prefix)."""
        self._forget_ahead()
        _bind(self, self._parameters(), params)

    def bind_blob(self, index, value):
        if not isinstance(value, GLib.Bytes):
            value = GLib.Bytes.new(bytes(value))
        MorvekSqlite.Statement.bind_blob(self, index, value)

    def column_blob(self, index):
        if self._current is not None:
            return self._current[2][index]
        return MorvekSqlite.Statement.column_blob(self, index).get_data()

    def column_value(self, index):
        if self._current is not None:
            return self._current[2][index]
        if 0 <= index < self.props.column_count:
            return _current_value(self, index)
        return MorvekSqlite.Statement.column_value(self, index)

    def column_type(self, index):
        if self._current is not None:
            value = self._current[2][index]
            return MorvekSqlite.ColumnType(_CLASS_OF.get(type(value), _NULL))
        return MorvekSqlite.Statement.column_type(self, index)

    def column_int64(self, index):
        if self._current is not None:
            return _as_number(self._current[2][index], int)
        return MorvekSqlite.Statement.column_int64(self, index)

    def column_double(self, index):
        if self._current is not None:
            return _as_number(self._current[2][index], float)
        return MorvekSqlite.Statement.column_double(self, index)

    def bind_value(self, index, value):
        self._forget_ahead()
        MorvekSqlite.Statement.bind_value(self, index, value)

    def column_text(self, index):
        if self._current is not None:
            value = self._current[2][index]
            return None if value is None else value if isinstance(value, str) else str(value)
        if 0 <= index < self.props.column_count and _column_type(self, index) == _TEXT:
            return _current_value(self, index)
        return MorvekSqlite.Statement.column_text(self, index)

    def execute_batch(self, rows):
        """Runs the statement once per row (a RowBatch, or rows of values:
        sequences by position, mappings by name) inside one savepoint;
        returns the rows changed."""
        self._forget_ahead()
        if isinstance(rows, MorvekSqlite.RowBatch):
            return MorvekSqlite.Statement.execute_batch(self, rows)
        parameters = self._parameters()
        rows = _parameter_rows(rows, parameters)
        if not rows:
            return 0
        if set(map(type, rows)) <= _SEQUENCE_TYPES:
            batch = _rows_batch(rows, parameters.count)
            if batch is not None:
                return MorvekSqlite.Statement.execute_batch(self, batch)
        return self._execute_rows(rows, parameters)

    executemany = execute_batch

    def _execute_rows(self, rows, parameters):
        # Columns that mix classes bind row by row, still all or nothing.
        db = self._database()
        db.exec('SAVEPOINT morvek_sqlite_rows')
        changes = 0
        try:
            for row in rows:
                if isinstance(row, GLib.Variant):
                    MorvekSqlite.Statement.bind_values(self, row)
                else:
                    _bind(self, parameters, (row,))
                changes += _execute(self)[0]
        except BaseException:
            # A conflict resolved by ROLLBACK has ended the transaction,
            # and the savepoint with it: then nothing is left to undo.
            if db.props.in_transaction:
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

_bind_null = MorvekSqlite.Statement.bind_null
_bind_int64 = MorvekSqlite.Statement.bind_int64
_bind_double = MorvekSqlite.Statement.bind_double
_bind_text = MorvekSqlite.Statement.bind_text
_bind_text_len = MorvekSqlite.Statement.bind_text_len
_bind_blob = MorvekSqlite.Statement.bind_blob
_clear_bindings = MorvekSqlite.Statement.clear_bindings
_column_type = MorvekSqlite.Statement.column_type
_column_int64 = MorvekSqlite.Statement.column_int64
_column_double = MorvekSqlite.Statement.column_double
_column_text_len = MorvekSqlite.Statement.column_text_len
_execute = MorvekSqlite.Statement.execute
_fetch = MorvekSqlite.Statement.fetch
_next = MorvekSqlite.Statement.next
_next_types = MorvekSqlite.Statement.next_types
_reset = MorvekSqlite.Statement.reset
_get_text_data = MorvekSqlite.RowBatch.get_text_data
_get_text_offsets = MorvekSqlite.RowBatch.get_text_offsets
_add_text_column_data = MorvekSqlite.RowBatch.add_text_column_data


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


# Statements that execute, query and query_row compiled, by SQL text, with
# what binding needs of them. A call takes its statement out while it runs,
# so that a call inside it (a callback that queries) or on another thread
# compiles its own.
_CACHED_STATEMENTS = 64
# Rows db.query reads from the statement before it reads the rest as a batch.
_STEPPED_ROWS = 8


class _Connection(object):
    """What the overrides keep for a connection. Kept beside the wrapper,
    never in it: a wrapper with attributes of its own lives as long as its
    object, which the kept statements hold, so an unclosed connection
    would never go."""

    __slots__ = ('statements', 'row_factory', 'lastrowid', 'rowcount')

    def __init__(self):
        self.statements = {}
        self.row_factory = None
        self.lastrowid = None
        self.rowcount = -1


_CONNECTIONS = {}


def _connection(db):
    state = _CONNECTIONS.get(id(db))
    if state is None:
        state = _CONNECTIONS[id(db)] = _Connection()
        weakref.finalize(db, _CONNECTIONS.pop, id(db), None)
    return state


def _take_statement(db, sql):
    cache = _connection(db).statements
    entry = cache.pop(sql, None)
    return cache, entry if entry is not None else _new_entry(db, sql)


def _new_entry(db, sql):
    # The statement's wrapper keeps no reference back to the connection's.
    statement = MorvekSqlite.Database.prepare(db, sql)
    parameters = _Parameters(statement)
    # [statement, its parameters, whether it is a query that execute
    # refuses, the row class of its columns, the statement's pointer and
    # its parameter count (for the native calls), the width of the row
    # class]
    return [statement, parameters, _returns_rows_only(statement, sql), None,
            statement.__gpointer__, parameters.count, None]


def _row_class_of(entry, width):
    """The NamedRow class of a statement's rows of `width` columns; a
    schema change may give a statement other columns."""
    names = entry[3]
    if names is None or entry[6] != width:
        statement = entry[0]
        names = entry[3] = _named_row_class([statement.column_name(i) for i in range(width)])
        entry[6] = width
    return names


def _shape_rows(statement, rows, factory):
    return _shaped(rows, factory, lambda: [statement.column_name(i) for i in range(len(rows[0]))])


def _text_refused(source, column, error, row=-1):
    """A text that is not UTF-8 refused, naming its column (and its row of
    the result) from the statement or batch read."""
    if isinstance(source, MorvekSqlite.RowBatch):
        names = source.get_column_names()
        name = names[column] if column < len(names) else None
    else:
        name = source.column_name(column)
    where = 'column %d' % column if name is None else 'column %d (%s)' % (column, name)
    if row >= 0:
        where += ', row %d' % row
    return UnicodeDecodeError(error.encoding, error.object, error.start, error.end,
                              '%s (%s): read it as a blob, CAST(... AS BLOB)' % (error.reason, where))


def _bind_value(statement, index, value, names):
    """Binds one value by its type's binder, which names what it refuses."""
    _BINDERS.get(type(value), _bind_other)(statement, index, value, names)


_QUERY_KEYWORDS = ('SELECT', 'VALUES')


def _returns_rows_only(statement, sql):
    # A SELECT or VALUES with result columns; WITH ... INSERT, a PRAGMA
    # and RETURNING write, and run through execute as they do elsewhere.
    if statement.get_column_count() == 0:
        return False
    words = sql.lstrip(' \t\r\n(').split(None, 1)
    return bool(words) and words[0].upper() in _QUERY_KEYWORDS


def _give_statement(cache, sql, entry):
    if len(cache) >= _CACHED_STATEMENTS:
        del cache[next(iter(cache))]
    cache[sql] = entry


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

    def close(self):
        _connection(self).statements.clear()
        MorvekSqlite.Database.close(self)

    def close_async(self, *args):
        _connection(self).statements.clear()
        return MorvekSqlite.Database.close_async(self, *args)

    @property
    def row_factory(self):
        """What query and iteration return: tuples (None), or NamedRow."""
        return _connection(self).row_factory

    @row_factory.setter
    def row_factory(self, factory):
        _connection(self).row_factory = factory

    @property
    def lastrowid(self):
        """The rowid of the last row execute inserted, as it read it."""
        return _connection(self).lastrowid

    @property
    def rowcount(self):
        """The rows the last execute or executemany changed; -1 before."""
        return _connection(self).rowcount

    def execute(self, sql, *params):
        """Runs one statement for its changes; returns the number of rows
        it changed (also in rowcount; the rowid of an insert in
        lastrowid). A SELECT, whose rows would be lost, is refused: read
        it with query() or query_row()."""
        state = _connection(self)
        cache = state.statements
        entry = cache.pop(sql, None) or _new_entry(self, sql)
        statement = entry[0]
        try:
            _bind(statement, entry[1], params)
            if entry[2]:
                raise _sqlite_error(_MISUSE, 'execute() runs a statement for its changes and this one returns rows: '
                                    'read them with query() or query_row()')
            changes, rowid = _execute(statement)
        finally:
            _give_statement(cache, sql, entry)
        state.rowcount = changes
        if changes:
            state.lastrowid = rowid
        return changes

    def query(self, sql, *params):
        """Runs one statement; returns every row as a tuple (or as the
        row_factory makes it)."""
        cache, entry = _take_statement(self, sql)
        statement = entry[0]
        try:
            _bind(statement, entry[1], params)
            rows = []
            # A few rows are read from the statement itself; a larger result
            # goes on in batches small enough to stay in the cache, each
            # dropped before the next is read so that its memory is reused.
            types = _next_types(statement)
            while types:
                rows.append(_typed_row(statement, types))
                if len(rows) == _STEPPED_ROWS:
                    while True:
                        batch = _fetch(statement, FETCH_ROWS)
                        n_rows = batch.get_n_rows()
                        rows.extend(_batch_rows(batch))
                        batch = None
                        if n_rows < FETCH_ROWS:
                            break
                    break
                types = _next_types(statement)
        finally:
            _reset(statement)
            _give_statement(cache, sql, entry)
        factory = self.row_factory
        if factory is None:
            return rows
        return _shape_rows(statement, rows, factory)

    def query_row(self, sql, *params):
        """Runs one statement; returns its first row as a NamedRow, or
        None."""
        cache, entry = _take_statement(self, sql)
        statement = entry[0]
        try:
            _bind(statement, entry[1], params)
            # No types at the end: a row has one column at least.
            types = _next_types(statement)
            if not types:
                return None
            values = _typed_row(statement, types)
            return _row_class_of(entry, len(values))(values)
        finally:
            _reset(statement)
            _give_statement(cache, sql, entry)

    def columns(self, sql):
        """The columns of the result of `sql` as (name, declared type)
        pairs, without running it."""
        cache, entry = _take_statement(self, sql)
        try:
            return entry[0].columns()
        finally:
            _give_statement(cache, sql, entry)

    def executemany(self, sql, rows):
        """Runs one statement once per row of values (sequences by
        position, mappings by name), all or nothing; returns the rows
        changed."""
        statement = self.prepare(sql)
        try:
            changes = statement.execute_batch(rows)
        finally:
            statement.close()
        _connection(self).rowcount = changes
        return changes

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

# The native path of execute, query and query_row, where the module is
# built: one call from Python binds, steps and builds the rows in C, with
# the statements, their parameters and every unusual value still handled
# here.
if _morveksqlite is not None:
    _Connection = _morveksqlite.ConnectionState
    _morveksqlite.install_calls(Database, {
        'error_class': GLib.Error,
        'connections': _CONNECTIONS,
        'connection': _connection,
        'new_entry': _new_entry,
        'bind': _bind,
        'bind_value': _bind_value,
        'row_class': _row_class_of,
        'shape_rows': _shape_rows,
        'text_refused': _text_refused,
    }, _CACHED_STATEMENTS)

    def _batch_rows(batch):
        """The rows of a batch as tuples, made in C."""
        return _morveksqlite.batch_rows(batch, batch.__gpointer__)
