/* transactions.vala: the same program in Vala.
 * Build with: valac --pkg morvek-sqlite-1.0 transactions.vala */

using MorvekSqlite;

int64 apples (Database db) throws Error {
    var query = db.prepare ("SELECT stock FROM fruit WHERE name = 'apple'");
    query.step ();
    return query.column_int64 (0);
}

bool take_apple (Database db) throws Error {
    db.exec ("UPDATE fruit SET stock = stock - 1 WHERE name = 'apple'");
    return true;
}

int main () {
    try {
        var dir = DirUtils.make_tmp ("transactions-XXXXXX");
        var path = Path.build_filename (dir, "shop.db");

        // sample-begin: migrate
        var db = Database.open (path, OpenMode.READWRITE_CREATE, false);
        db.exec ("PRAGMA journal_mode = WAL");
        db.set_busy_timeout (5000);
        var version = db.migrate ({
            "CREATE TABLE fruit (name TEXT UNIQUE, stock INTEGER)",
            "INSERT INTO fruit VALUES ('apple', 5)"
        });
        print ("migrated to version %d\n", version);
        // sample-end: migrate

        // sample-begin: transaction
        db.transaction (TransactionMode.IMMEDIATE, (d) => {
            take_apple (d);
            // Inside an open transaction this is a savepoint: its failure
            // undoes only its own changes.
            try {
                d.transaction (TransactionMode.IMMEDIATE, (inner) => {
                    inner.exec ("INSERT INTO fruit VALUES ('apple', 1)");
                    return true;
                });
            } catch (Error e) {
                print ("nested level rolled back: %s\n", e.message);
            }
            return true; // commit; throwing or returning false rolls back
        });
        // sample-end: transaction
        print ("apples: %" + int64.FORMAT + "\n", apples (db));

        var other = Database.open (path, OpenMode.READWRITE, false);

        // sample-begin: trap
        // A DEFERRED transaction reads first...
        db.begin (TransactionMode.DEFERRED);
        print ("deferred reader sees %" + int64.FORMAT + " apples\n", apples (db));
        // ...another connection commits meanwhile...
        other.exec ("UPDATE fruit SET stock = stock + 5");
        // ...and its write fails at once, whatever the busy timeout.
        try {
            take_apple (db);
        } catch (Error e) {
            print ("deferred writer: %d %s\n", e.code, e.message);
            db.rollback ();
        }

        // IMMEDIATE takes the write lock before it reads: it waits its
        // turn and never gets 517.
        if (db.transaction (TransactionMode.IMMEDIATE, take_apple))
            print ("immediate writer: committed\n");
        // sample-end: trap
        print ("apples: %" + int64.FORMAT + "\n", apples (db));

        other.close ();
        db.close ();
        FileUtils.unlink (path);
        DirUtils.remove (dir);
    } catch (Error e) {
        printerr ("error %d: %s\n", e.code, e.message);
        return 1;
    }
    return 0;
}
