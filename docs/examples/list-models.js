// list-models.js: a query's rows in a GtkColumnView, through gjs. Run with -m.

import GLib from 'gi://GLib';
import Gtk from 'gi://Gtk?version=4.0';
import MorvekSqlite from 'gi://MorvekSqlite?version=1.0';

Gtk.init();
const db = MorvekSqlite.Database.open(':memory:', MorvekSqlite.OpenMode.READWRITE_CREATE, false);
db.exec("CREATE TABLE fruit (name TEXT, price REAL); INSERT INTO fruit VALUES ('apple', 0.5), ('cherry', 3.75), ('pear', 0.75)");

// sample-begin: column-view
const model = MorvekSqlite.QueryModel.new(db, 'SELECT name, price FROM fruit WHERE price < ?',
    new GLib.Variant('(d)', [2.0]));
const view = new Gtk.ColumnView({model: new Gtk.NoSelection({model})});

for (const [title, text] of [['Name', row => row.get_text(0)], ['Price', row => row.get_double(1).toFixed(2)]]) {
    const factory = new Gtk.SignalListItemFactory();
    factory.connect('setup', (_, cell) => cell.set_child(new Gtk.Inscription()));
    factory.connect('bind', (_, cell) => cell.get_child().set_text(text(cell.get_item())));
    view.append_column(new Gtk.ColumnViewColumn({title, factory}));
}
model.connect('items-changed', (_, position, removed, added) =>
    print(`rows ${position} to ${position + added - 1} arrived`));
// sample-end: column-view

const loop = new GLib.MainLoop(null, false);
model.connect('notify::loading', () => model.loading || loop.quit());
const window = new Gtk.Window({child: view});
window.present();
loop.run();
for (let i = 0; i < model.get_n_items(); i++) {
    const row = model.get_item(i);
    print(`${row.get_text(0)} costs ${row.get_double(1).toFixed(2)}`);
}
window.destroy();
