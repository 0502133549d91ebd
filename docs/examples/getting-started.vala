/* getting-started.vala: the same program in Vala.
 * Build with: valac --pkg morvek-sqlite-1.0 getting-started.vala */

int main () {
    try {
        // sample-begin: program
        var db = MorvekSqlite.Database.open (":memory:", MorvekSqlite.OpenMode.READWRITE_CREATE, false);
        db.exec ("CREATE TABLE fruit (name TEXT UNIQUE, price REAL)");

        var insert = db.prepare ("INSERT INTO fruit VALUES (?1, ?2)");
        string[] names = { "apple", "cherry", "apple" };
        double[] prices = { 0.5, 3.75, 0.75 };
        for (var i = 0; i < names.length; i++) {
            insert.reset ();
            insert.bind_text (1, names[i]);
            insert.bind_double (2, prices[i]);
            try {
                insert.step ();
            } catch (Error e) {
                if (!e.matches (MorvekSqlite.SqliteError.quark (), MorvekSqlite.ResultCode.CONSTRAINT_UNIQUE))
                    throw e;
                print ("%s is there already: %s\n", names[i], e.message);
            }
        }

        var query = db.prepare ("SELECT name, price FROM fruit ORDER BY price");
        while (query.step () == MorvekSqlite.StepResult.ROW)
            print ("%s costs %.2f\n", query.column_text (0), query.column_double (1));
        db.close ();
        // sample-end: program
    } catch (Error e) {
        printerr ("error %d: %s\n", e.code, e.message);
        return 1;
    }
    return 0;
}
