/* test-vala-every-call.vala: a call of each public function from Vala, built with
 * its C compiler's warnings as errors: the binding must give C that a
 * compiler takes without a warning. */

async void run_async (MorvekSqlite.Database db, MainLoop loop) {
    try {
        yield db.exec_async ("CREATE TABLE IF NOT EXISTS a (x)");
        yield db.execute_async ("INSERT INTO a VALUES (?)", new Variant ("(x)", (int64) 1));
        var rows = yield db.query_async ("SELECT x FROM a", null);
        yield db.execute_batch_async ("INSERT INTO a VALUES (?)", rows);
        yield db.migrate_async ({ "CREATE TABLE m (x)" });
        var backup = new MorvekSqlite.Backup.to_database (db, MorvekSqlite.Database.open (":memory:", MorvekSqlite.OpenMode.READWRITE_CREATE, false), 8);
        yield backup.run_async ();
        var other = yield MorvekSqlite.Database.open_async (":memory:", MorvekSqlite.OpenMode.READWRITE_CREATE, false);
        yield other.close_async ();
        yield db.close_async ();
    } catch (Error e) {
        error ("%s", e.message);
    }
    loop.quit ();
}

int main () {
    try {
        var db = MorvekSqlite.Database.open (":memory:", MorvekSqlite.OpenMode.READWRITE_CREATE, false);
        db.migrate ({ "CREATE TABLE t (i INTEGER, d REAL, s TEXT, b BLOB)" });
        db.execute ("INSERT INTO t VALUES (?, ?, ?, x'0102')", new Variant ("(xds)", (int64) 1, 0.5, "one"));
        var batch = db.query ("SELECT i, d, s, b FROM t", null);
        unowned int64[] ints = batch.get_int64_column (0);
        unowned double[] doubles = batch.get_double_column (1);
        unowned string[] texts = batch.get_text_column (2);
        unowned uint8[] blobs = batch.get_blob_column (3);
        unowned size_t[] offsets = batch.get_blob_offsets (3);
        unowned uint8[] nulls = batch.get_null_mask (0);
        unowned string[] names = batch.get_column_names ();
        unowned uint8[] types = batch.get_cell_types (0);
        assert (ints[0] == 1 && doubles[0] == 0.5 && texts[0] == "one" && blobs.length == 2);
        assert (offsets.length == 2 && nulls.length == 1 && names.length == 4 && names[3] == "b" && types.length == 1);

        var built = new MorvekSqlite.RowBatch (1);
        built.add_int64_column (ints, nulls);
        built.add_double_column (doubles, null);
        built.add_text_column (texts, null);
        built.add_blob_column (blobs, offsets, null);

        var model = new MorvekSqlite.QueryModel (db, "SELECT i FROM t", null);
        unowned string[]? columns = model.get_column_names ();
        unowned Error? failure = model.get_error ();
        assert (columns == null && failure == null);

        var loop = new MainLoop ();
        db.set_reply_func ((source, request, rows, error) => {
            assert (request == 7 && rows.get_n_rows () == 1 && error == null);
            run_async.begin (source, loop);
        });
        db.query_request (7, "SELECT i FROM t", null, null);
        loop.run ();
    } catch (Error e) {
        stderr.printf ("%s\n", e.message);
        return 1;
    }
    return 0;
}
