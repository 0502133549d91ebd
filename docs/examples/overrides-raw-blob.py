# overrides-raw-blob.py: what column_blob gives with the Python overrides
# installed, and the raw call that gives a GLib.Bytes all the same.

import gi
gi.require_version('MorvekSqlite', '1.0')
from gi.repository import MorvekSqlite  # noqa: E402

db = MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, False)
# sample-begin: raw
stmt = db.prepare("SELECT x'00ff'")
stmt.step()
print(stmt.column_blob(0))                                         # bytes
print(type(super(MorvekSqlite.Statement, stmt).column_blob(0)).__name__)  # the raw call

from gi.module import get_introspection_module  # noqa: E402
raw = get_introspection_module('MorvekSqlite')
print(raw.Statement.column_blob(stmt, 0).get_data())               # bytes again, from a GLib.Bytes
# sample-end: raw
