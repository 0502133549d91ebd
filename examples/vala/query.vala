/* query.vala: the library from Vala, through the generated binding. Fills
 * a small table, meets a unique violation as an error, prints a query. */

const int SQLITE_CONSTRAINT_UNIQUE = 2067;

int main (string[] args) {
    var options = new OptionContext (null);
    options.set_summary ("Shows the library from Vala on a small in-memory table of fruit.");
    try {
        options.parse (ref args);
    } catch (OptionError e) {
        stderr.printf ("morvek-vala-query: %s\n", e.message);
        return 2;
    }
    if (args.length > 1) {
        stderr.printf ("morvek-vala-query: takes no arguments\n");
        return 2;
    }

    try {
        var db = MorvekSqlite.Database.open (":memory:", MorvekSqlite.OpenMode.READWRITE_CREATE, false);
        db.exec ("CREATE TABLE fruit (name TEXT UNIQUE, price REAL);"
                 + "INSERT INTO fruit VALUES ('apple', 0.5), ('banana', 0.25);");

        var insert = db.prepare ("INSERT INTO fruit VALUES (?1, ?2)");
        foreach (var name in new string[] { "cherry", "apple" }) {
            insert.bind_text (1, name);
            insert.bind_double (2, 3.75);
            try {
                insert.step ();
            } catch (Error e) {
                if (e.code != SQLITE_CONSTRAINT_UNIQUE)
                    throw e;
                print ("%s is there already: %s\n", name, e.message);
            }
            insert.reset ();
        }

        var query = db.prepare ("SELECT name, price FROM fruit ORDER BY price");
        while (query.step () == MorvekSqlite.StepResult.ROW)
            print ("%s costs %.2f\n", query.column_text (0), query.column_double (1));
        db.close ();
    } catch (Error e) {
        printerr ("error %d: %s\n", e.code, e.message);
        return 1;
    }
    return 0;
}
