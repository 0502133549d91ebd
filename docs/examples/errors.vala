/* errors.vala: SQLite's failures as errors, matched by the names of
 * MorvekSqlite.ResultCode.
 * Build with: valac --pkg morvek-sqlite-1.0 errors.vala */

using MorvekSqlite;

Variant fruit (string name, double price) {
    return new Variant.tuple ({ new Variant.string (name), new Variant.double (price) });
}

int main () {
    try {
        var db = Database.open (":memory:", OpenMode.READWRITE_CREATE, false);
        db.exec ("CREATE TABLE fruit (name TEXT UNIQUE, price REAL CHECK (price >= 0))");
        db.execute ("INSERT INTO fruit VALUES (?, ?)", fruit ("apple", 0.5));

        // sample-begin: match
        string[] names = { "apple", "pear" };
        double[] prices = { 0.75, -1.0 };
        for (var i = 0; i < names.length; i++) {
            try {
                db.execute ("INSERT INTO fruit VALUES (?, ?)", fruit (names[i], prices[i]));
            } catch (SqliteError e) {
                // The code is SQLite's: compare it with the enumeration.
                if (e.code == ResultCode.CONSTRAINT_UNIQUE)
                    print ("%s is there already\n", names[i]);
                // Every constraint's code has SQLITE_CONSTRAINT as its primary code.
                else if (ResultCode.get_primary (e.code) == ResultCode.CONSTRAINT)
                    print ("%s refused: %s\n", names[i], e.message);
                else
                    throw e;
                print ("  %s (%d)\n", ResultCode.get_name (e.code), e.code);
            }
        }
        // sample-end: match

        // sample-begin: parameters
        Variant[] parameter_sets = {
            new Variant.tuple ({ new Variant.string ("fig"), new Variant.array (VariantType.STRING, { new Variant.string ("a"), new Variant.string ("b") }) }),
            new Variant.array (new VariantType ("{sv}"), {
                new Variant.dict_entry (new Variant.string (":colour"), new Variant.variant (new Variant.string ("green")))
            })
        };
        foreach (var params in parameter_sets) {
            try {
                db.execute ("INSERT INTO fruit VALUES (:name, :price)", params);
            } catch (SqliteError e) {
                print ("%s: %s\n", ResultCode.get_name (e.code), e.message);
            }
        }
        // sample-end: parameters
        db.close ();
    } catch (Error e) {
        printerr ("error %d: %s\n", e.code, e.message);
        return 1;
    }
    return 0;
}
