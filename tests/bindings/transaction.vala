/* transaction.vala: transactions, the busy timeout and migrations through
 * the generated Vala binding. Prints one line per check and fails when any
 * check does. */

using MorvekSqlite;

/* SQLite's result codes; constants named as in sqlite3.h would clash with
 * it in the generated C. */
const int CODE_ERROR = 1;
const int CODE_ABORT = 4;
const int CODE_BUSY = 5;
const int CODE_CONSTRAINT_UNIQUE = 2067;
const int CODE_BUSY_SNAPSHOT = 517;

errordomain ShopError {
    SOLD_OUT
}

int failures = 0;

void check (string what, string actual, string expected) {
    bool same = actual == expected;
    print ("%s %s: %s\n", same ? "ok  " : "FAIL", what, actual);
    if (!same) {
        print ("     expected %s\n", expected);
        failures++;
    }
}

delegate void Call () throws Error;

/* "code message" of the error @call throws, or "no error". */
string caught (Call call) {
    try {
        call ();
    } catch (Error e) {
        return "%d %s".printf (e.code, e.message);
    }
    return "no error";
}

string rows (Database db) throws Error {
    var query = db.prepare ("SELECT coalesce (group_concat (name, ','), '') FROM fruit");
    query.step ();
    return query.column_text (0);
}

int main () {
    string dir;
    try {
        dir = DirUtils.make_tmp ("morvek-vala-transaction-XXXXXX");
    } catch (Error e) {
        printerr ("%s\n", e.message);
        return 1;
    }
    string path = Path.build_filename (dir, "shop.db");

    try {
        var db = Database.open (path, OpenMode.READWRITE_CREATE, false);
        db.exec ("PRAGMA journal_mode = WAL");
        check ("busy timeout starts at 0", db.get_busy_timeout ().to_string (), "0");
        db.set_busy_timeout (1500);
        check ("busy timeout set", db.get_busy_timeout ().to_string (), "1500");

        string[] steps = {
            "CREATE TABLE fruit (name TEXT UNIQUE)",
            "INSERT INTO fruit VALUES ('apple')"
        };
        check ("migrate a new database", db.migrate (steps).to_string (), "2");
        check ("migrate again: nothing to do", db.migrate (steps).to_string (), "2");
        steps += "CREATE TABLE pear (x); INSERT INTO fruit VALUES ('apple')";
        check ("a failing step", caught (() => db.migrate (steps)),
               "%d UNIQUE constraint failed: fruit.name".printf (CODE_CONSTRAINT_UNIQUE));
        check ("newer database refused", caught (() => db.migrate ({ steps[0] })),
               "%d the database is at version 2; the migration steps reach versions 0 to 1".printf (CODE_ERROR));
        db.exec ("DELETE FROM fruit");

        db.begin (TransactionMode.IMMEDIATE);
        db.exec ("INSERT INTO fruit VALUES ('fig')");
        db.begin (TransactionMode.DEFERRED);
        db.exec ("INSERT INTO fruit VALUES ('kiwi')");
        db.rollback ();
        check ("inner rollback keeps the outer level", "%s %s".printf (db.in_transaction.to_string (), rows (db)),
               "true fig");
        db.commit ();
        check ("commit without a transaction", caught (() => db.commit ()),
               "%d cannot commit - no transaction is active".printf (CODE_ERROR));

        db.transaction (TransactionMode.IMMEDIATE, (d) => {
            d.exec ("INSERT INTO fruit VALUES ('lime')");
            return true;
        });
        check ("function throws: rolled back, its error reported", caught (() => {
            db.transaction (TransactionMode.IMMEDIATE, (d) => {
                d.exec ("INSERT INTO fruit VALUES ('plum')");
                throw new ShopError.SOLD_OUT ("no more plums");
            });
        }), "%d no more plums".printf (ShopError.SOLD_OUT));
        check ("function returns false", caught (() => {
            db.transaction (TransactionMode.IMMEDIATE, (d) => {
                d.exec ("INSERT INTO fruit VALUES ('plum')");
                return false;
            });
        }), "%d the transaction was rolled back: its function returned FALSE without an error".printf (CODE_ABORT));
        db.transaction (TransactionMode.IMMEDIATE, (d) => {
            d.exec ("INSERT INTO fruit VALUES ('pear')");
            check ("nested transaction fails in SQL", caught (() => {
                d.transaction (TransactionMode.IMMEDIATE, (inner) => {
                    inner.exec ("INSERT INTO fruit VALUES ('plum')");
                    inner.exec ("INSERT INTO fruit VALUES ('pear')");
                    return true;
                });
            }), "%d UNIQUE constraint failed: fruit.name".printf (CODE_CONSTRAINT_UNIQUE));
            return true;
        });
        check ("rows after the functions", "%s %s".printf (db.in_transaction.to_string (), rows (db)),
               "false fig,lime,pear");

        Test.expect_message (null, LogLevelFlags.LEVEL_CRITICAL,
                             "morvek_sqlite_database_begin: mode 77 is not a MorvekSqliteTransactionMode");
        check ("unknown mode runs nothing", "%s %s".printf (db.begin ((TransactionMode) 77).to_string (),
                                                             db.in_transaction.to_string ()), "false false");
        Test.assert_expected_messages ();

        /* Two connections on the WAL file. */
        var holder = Database.open (path, OpenMode.READWRITE, false);
        var reader = Database.open (path, OpenMode.READWRITE, false);
        reader.set_busy_timeout (60000);
        db.set_busy_timeout (0);
        holder.begin (TransactionMode.IMMEDIATE);
        holder.exec ("INSERT INTO fruit VALUES ('quince')");
        check ("no busy timeout: fails at once", caught (() => db.begin (TransactionMode.IMMEDIATE)),
               "%d database is locked".printf (CODE_BUSY));
        reader.begin (TransactionMode.DEFERRED);
        check ("deferred reader reads", rows (reader), "fig,lime,pear");
        int64 before = get_monotonic_time ();
        check ("deferred reader writes while the lock is held",
               caught (() => reader.exec ("INSERT INTO fruit VALUES ('date')")),
               "%d database is locked".printf (CODE_BUSY));
        holder.commit ();
        check ("deferred reader writes after the other committed",
               caught (() => reader.exec ("INSERT INTO fruit VALUES ('date')")),
               "%d database is locked".printf (CODE_BUSY_SNAPSHOT));
        check ("neither waited for the 60 s timeout", (get_monotonic_time () - before < 30000000).to_string (),
               "true");
        reader.rollback ();
        reader.transaction (TransactionMode.IMMEDIATE, (d) => {
            d.exec ("INSERT INTO fruit VALUES ('date')");
            return true;
        });
        check ("rows at the end", rows (db), "fig,lime,pear,quince,date");

        foreach (var connection in new Database[] { db, holder, reader })
            connection.close ();
    } catch (Error e) {
        print ("FAIL unexpected error %d: %s\n", e.code, e.message);
        failures++;
    }

    foreach (var name in new string[] { "shop.db", "shop.db-wal", "shop.db-shm" })
        FileUtils.unlink (Path.build_filename (dir, name));
    DirUtils.remove (dir);
    return failures > 0 ? 1 : 0;
}
