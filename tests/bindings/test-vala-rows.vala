/* test-vala-rows.vala: rows, values and result codes from Vala, through the
 * generated binding. Exits non-zero when a check fails. */

int failures = 0;

void check (string what, string actual, string expected) {
    bool same = actual == expected;
    print ("%s %s: %s\n", same ? "ok  " : "FAIL", what, actual);
    if (!same) {
        print ("     expected %s\n", expected);
        failures++;
    }
}

/* "code message" of the error @call throws, "name" when it matches
 * @code by the enumeration's name. */
delegate void Call () throws Error;

string caught (Call call, MorvekSqlite.ResultCode code) {
    try {
        call ();
    } catch (Error e) {
        bool named = e.matches (MorvekSqlite.SqliteError.quark (), code);
        return "%d %s%s".printf (e.code, e.message, named ? " (matched by name)" : "");
    }
    return "no error";
}

int main () {
    try {
        var db = MorvekSqlite.Database.open (":memory:", MorvekSqlite.OpenMode.READWRITE_CREATE, false);
        db.exec ("CREATE TABLE t (i INTEGER, s TEXT UNIQUE, b BLOB)");

        var input = new MorvekSqlite.RowBatch (2);
        input.add_int64_column ({ 9007199254740993, -1 }, null);
        input.add_text_column ({ "grüße", "" }, { 0, 1 });
        input.add_blob_column ({ 0xde, 0xad, 0xbe }, { 0, 1, 3 }, null);
        var insert = db.prepare ("INSERT INTO t VALUES (?, ?, ?)");
        check ("execute_batch", insert.execute_batch (input).to_string (), "2");

        var batch = db.query ("SELECT i, s, length(b) FROM t WHERE i > ?", new Variant ("(x)", (int64) 0));
        unowned int64[] ints = batch.get_int64_column (0);
        unowned string?[] texts = batch.get_text_column (1);
        check ("query", "%u %s %s".printf (batch.get_n_rows (), ints[0].to_string (), texts[0]),
               "1 9007199254740993 grüße");

        var row = db.query_row ("SELECT s, b FROM t WHERE s IS NULL", null);
        check ("query_row reads a NULL and a blob", "%s %d %s".printf (
               row.get_text (0) ?? "NULL", (int) row.get_blob (1).get_size (),
               row.get_column_type (0).to_string ()), "NULL 2 MORVEK_SQLITE_COLUMN_TYPE_NULL");
        Value value = row.get_value (1);
        check ("get_value of a blob", value.type ().name (), "GBytes");

        check ("unique violation", caught (() => {
            db.execute ("INSERT INTO t (s) VALUES (:s)", new Variant.parsed ("{'s': <'grüße'>}"));
        }, MorvekSqlite.ResultCode.CONSTRAINT_UNIQUE),
               "2067 UNIQUE constraint failed: t.s (matched by name)");
        check ("result code name", MorvekSqlite.ResultCode.get_name (2067), "SQLITE_CONSTRAINT_UNIQUE");

        check ("an array parameter", caught (() => {
            db.execute ("SELECT ?", new Variant.parsed ("(['a'],)"));
        }, MorvekSqlite.ResultCode.MISMATCH), "20 parameter 1: cannot bind a value of type 'as' (matched by name)");
        check ("t past G_MAXINT64", caught (() => {
            db.execute ("SELECT ?", new Variant ("(t)", uint64.MAX));
        }, MorvekSqlite.ResultCode.MISMATCH),
               "20 parameter 1: the value 18446744073709551615 of type 't' does not fit a 64-bit signed integer (matched by name)");
        check ("too many values", caught (() => {
            db.execute ("SELECT ?", new Variant.parsed ("(1, 2)"));
        }, MorvekSqlite.ResultCode.RANGE), "25 2 values for a statement of 1 parameters (matched by name)");
        check ("an unknown name", caught (() => {
            db.execute ("SELECT :a", new Variant.parsed ("{'b': <1>}"));
        }, MorvekSqlite.ResultCode.RANGE), "25 no parameter is named 'b' (matched by name)");
        check ("a column out of range", caught (() => {
            batch.get_double_column (3);
        }, MorvekSqlite.ResultCode.RANGE), "25 column 3 is out of range: there are 3 columns (matched by name)");

        var each = db.prepare ("SELECT s FROM t ORDER BY rowid");
        var seen = new StringBuilder ();
        while (each.next ()) {
            /* SQL NULL comes as a variant holding null. */
            Value cell = each.column_value (0);
            seen.append (cell.holds (typeof (string)) ? (string) cell : cell.type ().name ()).append (";");
        }
        check ("next loop", seen.str, "grüße;GVariant;");
        each.close ();
        check ("next on a released statement", caught (() => { each.next (); }, MorvekSqlite.ResultCode.MISUSE),
               "21 statement is finalized (matched by name)");

        /* Text that is not UTF-8 reads as stored, for the caller to check,
         * and a NUL inside a text comes whole by the text's length. */
        var odd = db.query ("SELECT CAST(x'c328' AS TEXT) UNION ALL SELECT 'a' || char(0) || 'b'", null);
        unowned string?[] odd_texts = odd.get_text_column (0);
        unowned uint8[] odd_bytes = odd.get_text_data (0);
        size_t[] odd_offsets = odd.get_text_offsets (0);
        check ("invalid UTF-8 and NUL", "%s %d %d %d".printf (odd_texts[0].validate ().to_string (), odd_bytes.length,
               (int) odd_offsets[1], (int) odd_offsets[2]), "false 7 3 7");
        db.close ();
    } catch (Error e) {
        printerr ("error %d: %s\n", e.code, e.message);
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
