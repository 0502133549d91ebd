# list-models.py: a query's rows in a GtkColumnView, through PyGObject.

import gi
gi.require_version('Gtk', '4.0')
gi.require_version('MorvekSqlite', '1.0')
from gi.repository import GLib, Gtk, MorvekSqlite  # noqa: E402

db = MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, False)
db.exec("CREATE TABLE fruit (name TEXT, price REAL);"
        "INSERT INTO fruit VALUES ('apple', 0.5), ('cherry', 3.75), ('pear', 0.75)")

# sample-begin: column-view
model = MorvekSqlite.QueryModel.new(db, 'SELECT name, price FROM fruit WHERE price < ?', GLib.Variant('(d)', (2.0,)))
view = Gtk.ColumnView(model=Gtk.NoSelection(model=model))


def add_column(title, text):
    factory = Gtk.SignalListItemFactory()
    factory.connect('setup', lambda _, cell: cell.set_child(Gtk.Inscription()))
    factory.connect('bind', lambda _, cell: cell.get_child().set_text(text(cell.get_item())))
    view.append_column(Gtk.ColumnViewColumn(title=title, factory=factory))


add_column('Name', lambda row: row.get_text(0))
add_column('Price', lambda row: f'{row.get_double(1):.2f}')
model.connect('items-changed', lambda _, position, removed, added:
              print(f'rows {position} to {position + added - 1} arrived'))
# sample-end: column-view

loop = GLib.MainLoop()
model.connect('notify::loading', lambda model, _: model.props.loading or loop.quit())
window = Gtk.Window(child=view)
window.present()
loop.run()
for row in model:
    print(f'{row.get_text(0)} costs {row.get_double(1):.2f}')
window.destroy()
