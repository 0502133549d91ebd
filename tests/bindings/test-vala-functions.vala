/* test-vala-functions.vala: SQL functions, aggregates and collations
 * written in Vala, through the generated binding. Exits non-zero when a
 * check fails. */

int failures = 0;

void check (string what, string actual, string expected) {
    bool same = actual == expected;
    print ("%s %s: %s\n", same ? "ok  " : "FAIL", what, actual);
    if (!same) {
        print ("     expected %s\n", expected);
        failures++;
    }
}

string text (MorvekSqlite.Database db, string sql) {
    try {
        var row = db.query_row (sql, null);
        return row.get_text (0) ?? "NULL";
    } catch (Error e) {
        return "%d %s".printf (e.code, e.message);
    }
}

int main () {
    try {
        var db = MorvekSqlite.Database.open (":memory:", MorvekSqlite.OpenMode.READWRITE_CREATE, false);
        var any_thread = MorvekSqlite.FunctionFlags.ANY_THREAD;

        db.create_function ("twice", 1, any_thread | MorvekSqlite.FunctionFlags.DETERMINISTIC, (args, out result) => {
            result = Value (typeof (int64));
            result.set_int64 (2 * args[0].get_int64 ());
        });
        check ("scalar", text (db, "SELECT CAST (twice (21) AS TEXT)"), "42");

        db.create_function ("checked", 1, any_thread, (args, out result) => {
            result = Value (typeof (string));
            if (args[0].get_int64 () < 0)
                throw new Error (MorvekSqlite.SqliteError.quark (), MorvekSqlite.ResultCode.CONSTRAINT, "the price must be positive");
            result.set_string ("fine");
        });
        check ("an error of the library's domain keeps its code and message",
               text (db, "SELECT checked (-1)"), "19 the price must be positive");
        db.create_function ("io", 0, any_thread, (args, out result) => {
            result = Value (typeof (string));
            throw new IOError.NOT_FOUND ("no such rate");
        });
        check ("any other error is named after the function", text (db, "SELECT io ()"), "1 io: no such rate");

        var sums = new HashTable<uint64?, int64?> (int64_hash, int64_equal);
        db.create_window_function ("moving", 1, any_thread, (group, inverse, args) => {
            // Not `contains ? sums[group] : 0`: valac points the boxed
            // value of that conditional at a temporary whose block has
            // ended, which an optimising C compiler reuses.
            int64 sum = 0;
            if (sums.contains (group))
                sum = sums[group];
            int64 x = args[0].get_int64 ();
            sums[group] = inverse ? sum - x : sum + x;
        }, (group, final, out result) => {
            result = Value (typeof (int64));
            int64 sum = 0;
            if (sums.contains (group))
                sum = sums[group];
            result.set_int64 (sum);
            if (final)
                sums.remove (group);
        });
        db.exec ("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3), (4)");
        check ("aggregate", text (db, "SELECT CAST (moving (x) AS TEXT) FROM t"), "10");
        check ("window", text (db, "SELECT group_concat (s) FROM (SELECT moving (x) OVER (ORDER BY x ROWS 1 PRECEDING) s FROM t)"),
               "1,3,5,7");
        check ("every group ended", sums.size ().to_string (), "0");

        db.create_collation ("by_length", any_thread, (a, b) => a.length - b.length);
        check ("collation", text (db, "SELECT group_concat (s, ' ') FROM (SELECT s FROM (SELECT 'ccc' s UNION SELECT 'a' UNION SELECT 'bb') ORDER BY s COLLATE by_length)"),
               "a bb ccc");

        db.add_native_functions ();
        check ("natural order", text (db, "SELECT group_concat (s, ' ') FROM (SELECT s FROM (SELECT 'file10' s UNION SELECT 'file9') ORDER BY s COLLATE natural_order)"),
               "file9 file10");
        db.close ();
    } catch (Error e) {
        print ("FAIL unexpected error: %s\n", e.message);
        failures++;
    }
    return failures > 0 ? 1 : 0;
}
