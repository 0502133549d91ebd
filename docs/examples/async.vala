/* async.vala: the async calls from Vala, as async methods with yield.
 * Build with: valac --pkg morvek-sqlite-1.0 async.vala */

using MorvekSqlite;

const string ENDLESS_COUNT = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// sample-begin: yield
async void run (string path) throws Error {
    var db = yield Database.open_async (path, OpenMode.READWRITE_CREATE, false, null);
    var version = yield db.migrate_async ({ "CREATE TABLE note (id INTEGER PRIMARY KEY, body TEXT NOT NULL)" }, null);
    print ("opened at version %d\n", version);

    foreach (var body in new string[] { "buy apples", "call home" }) {
        var added = yield db.query_async ("INSERT INTO note (body) VALUES (?) RETURNING id",
                                          new Variant.tuple ({ new Variant.string (body) }), null);
        print ("added note %" + int64.FORMAT + "\n", added.get_int64_column (0)[0]);
    }
    var rows = yield db.query_async ("SELECT body FROM note ORDER BY id", null, null);
    print ("notes: %s\n", string.joinv (", ", rows.get_text_column (0)));

    // A query that never ends, stopped from the main loop after 100 ms.
    var slow = new Cancellable ();
    Timeout.add (100, () => {
        slow.cancel ();
        return Source.REMOVE;
    });
    try {
        yield db.query_async (ENDLESS_COUNT, null, slow);
    } catch (IOError.CANCELLED e) {
        print ("the endless count was cancelled\n");
    }

    yield db.close_async (null);
    print ("closed\n");
}
// sample-end: yield

int main () {
    var loop = new MainLoop ();
    var status = 0;
    string dir;
    try {
        dir = DirUtils.make_tmp ("async-XXXXXX");
    } catch (FileError e) {
        printerr ("%s\n", e.message);
        return 1;
    }
    var path = Path.build_filename (dir, "notes.db");
    run.begin (path, (source, result) => {
        try {
            run.end (result);
        } catch (Error e) {
            printerr ("error %d: %s\n", e.code, e.message);
            status = 1;
        }
        loop.quit ();
    });
    loop.run ();
    FileUtils.unlink (path);
    DirUtils.remove (dir);
    return status;
}
