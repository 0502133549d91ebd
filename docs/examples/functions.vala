/* functions.vala: an SQL function written in Vala, and the native
 * collations.
 * Build with: valac --pkg morvek-sqlite-1.0 functions.vala */

using MorvekSqlite;

int main () {
    try {
        var db = Database.open (":memory:", OpenMode.READWRITE_CREATE, false);

        // sample-begin: native
        db.add_native_functions ();
        db.exec ("CREATE TABLE file (name TEXT);"
                 + "CREATE INDEX file_by_name ON file (name COLLATE NATURAL_ORDER);"
                 + "INSERT INTO file VALUES ('file10'), ('file2'), ('File1')");
        var names = db.query_row ("SELECT group_concat (name, ' ') FROM (SELECT name FROM file ORDER BY name COLLATE NATURAL_ORDER)", null);
        print ("%s\n", names.get_text (0));
        // sample-end: native

        // sample-begin: function
        // Safe on any thread: a statement on the worker calls it there.
        db.create_function ("discount", 2, FunctionFlags.DETERMINISTIC | FunctionFlags.ANY_THREAD, (args, out result) => {
            double price = args[0].get_double ();
            double rate = args[1].get_double ();
            result = Value (typeof (double));
            if (rate < 0 || rate > 1)
                throw new Error (SqliteError.quark (), ResultCode.CONSTRAINT, "the rate must be between 0 and 1");
            result.set_double (price * (1 - rate));
        });
        print ("%g\n", db.query_row ("SELECT discount (25.0, 0.5)", null).get_double (0));
        try {
            db.query_row ("SELECT discount (25.0, 2.0)", null);
        } catch (Error e) {
            print ("%s (%d): %s\n", ResultCode.get_name (e.code), e.code, e.message);
        }
        // sample-end: function
    } catch (Error e) {
        printerr ("%s\n", e.message);
        return 1;
    }
    return 0;
}
