/* result-code.cpp: the enumeration of SQLite's result codes and its
 * lookups. */

#include "morvek-sqlite-basics-private.h"

/* Every code once: the enumeration's table and the table of SQLite's own
 * names are both made from this list. */
#define MORVEK_SQLITE_RESULT_CODES(X) \
  X (OK, "ok") \
  X (ERROR, "error") \
  X (INTERNAL, "internal") \
  X (PERM, "perm") \
  X (ABORT, "abort") \
  X (BUSY, "busy") \
  X (LOCKED, "locked") \
  X (NOMEM, "nomem") \
  X (READONLY, "readonly") \
  X (INTERRUPT, "interrupt") \
  X (IOERR, "ioerr") \
  X (CORRUPT, "corrupt") \
  X (NOTFOUND, "notfound") \
  X (FULL, "full") \
  X (CANTOPEN, "cantopen") \
  X (PROTOCOL, "protocol") \
  X (EMPTY, "empty") \
  X (SCHEMA, "schema") \
  X (TOOBIG, "toobig") \
  X (CONSTRAINT, "constraint") \
  X (MISMATCH, "mismatch") \
  X (MISUSE, "misuse") \
  X (NOLFS, "nolfs") \
  X (AUTH, "auth") \
  X (FORMAT, "format") \
  X (RANGE, "range") \
  X (NOTADB, "notadb") \
  X (NOTICE, "notice") \
  X (WARNING, "warning") \
  X (ROW, "row") \
  X (DONE, "done") \
  X (ERROR_MISSING_COLLSEQ, "error-missing-collseq") \
  X (ERROR_RETRY, "error-retry") \
  X (ERROR_SNAPSHOT, "error-snapshot") \
  X (IOERR_READ, "ioerr-read") \
  X (IOERR_SHORT_READ, "ioerr-short-read") \
  X (IOERR_WRITE, "ioerr-write") \
  X (IOERR_FSYNC, "ioerr-fsync") \
  X (IOERR_DIR_FSYNC, "ioerr-dir-fsync") \
  X (IOERR_TRUNCATE, "ioerr-truncate") \
  X (IOERR_FSTAT, "ioerr-fstat") \
  X (IOERR_UNLOCK, "ioerr-unlock") \
  X (IOERR_RDLOCK, "ioerr-rdlock") \
  X (IOERR_DELETE, "ioerr-delete") \
  X (IOERR_BLOCKED, "ioerr-blocked") \
  X (IOERR_NOMEM, "ioerr-nomem") \
  X (IOERR_ACCESS, "ioerr-access") \
  X (IOERR_CHECKRESERVEDLOCK, "ioerr-checkreservedlock") \
  X (IOERR_LOCK, "ioerr-lock") \
  X (IOERR_CLOSE, "ioerr-close") \
  X (IOERR_DIR_CLOSE, "ioerr-dir-close") \
  X (IOERR_SHMOPEN, "ioerr-shmopen") \
  X (IOERR_SHMSIZE, "ioerr-shmsize") \
  X (IOERR_SHMLOCK, "ioerr-shmlock") \
  X (IOERR_SHMMAP, "ioerr-shmmap") \
  X (IOERR_SEEK, "ioerr-seek") \
  X (IOERR_DELETE_NOENT, "ioerr-delete-noent") \
  X (IOERR_MMAP, "ioerr-mmap") \
  X (IOERR_GETTEMPPATH, "ioerr-gettemppath") \
  X (IOERR_CONVPATH, "ioerr-convpath") \
  X (IOERR_VNODE, "ioerr-vnode") \
  X (IOERR_AUTH, "ioerr-auth") \
  X (IOERR_BEGIN_ATOMIC, "ioerr-begin-atomic") \
  X (IOERR_COMMIT_ATOMIC, "ioerr-commit-atomic") \
  X (IOERR_ROLLBACK_ATOMIC, "ioerr-rollback-atomic") \
  X (IOERR_DATA, "ioerr-data") \
  X (IOERR_CORRUPTFS, "ioerr-corruptfs") \
  X (LOCKED_SHAREDCACHE, "locked-sharedcache") \
  X (LOCKED_VTAB, "locked-vtab") \
  X (BUSY_RECOVERY, "busy-recovery") \
  X (BUSY_SNAPSHOT, "busy-snapshot") \
  X (BUSY_TIMEOUT, "busy-timeout") \
  X (CANTOPEN_NOTEMPDIR, "cantopen-notempdir") \
  X (CANTOPEN_ISDIR, "cantopen-isdir") \
  X (CANTOPEN_FULLPATH, "cantopen-fullpath") \
  X (CANTOPEN_CONVPATH, "cantopen-convpath") \
  X (CANTOPEN_DIRTYWAL, "cantopen-dirtywal") \
  X (CANTOPEN_SYMLINK, "cantopen-symlink") \
  X (CORRUPT_VTAB, "corrupt-vtab") \
  X (CORRUPT_SEQUENCE, "corrupt-sequence") \
  X (CORRUPT_INDEX, "corrupt-index") \
  X (READONLY_RECOVERY, "readonly-recovery") \
  X (READONLY_CANTLOCK, "readonly-cantlock") \
  X (READONLY_ROLLBACK, "readonly-rollback") \
  X (READONLY_DBMOVED, "readonly-dbmoved") \
  X (READONLY_CANTINIT, "readonly-cantinit") \
  X (READONLY_DIRECTORY, "readonly-directory") \
  X (ABORT_ROLLBACK, "abort-rollback") \
  X (CONSTRAINT_CHECK, "constraint-check") \
  X (CONSTRAINT_COMMITHOOK, "constraint-commithook") \
  X (CONSTRAINT_FOREIGNKEY, "constraint-foreignkey") \
  X (CONSTRAINT_FUNCTION, "constraint-function") \
  X (CONSTRAINT_NOTNULL, "constraint-notnull") \
  X (CONSTRAINT_PRIMARYKEY, "constraint-primarykey") \
  X (CONSTRAINT_TRIGGER, "constraint-trigger") \
  X (CONSTRAINT_UNIQUE, "constraint-unique") \
  X (CONSTRAINT_VTAB, "constraint-vtab") \
  X (CONSTRAINT_ROWID, "constraint-rowid") \
  X (CONSTRAINT_PINNED, "constraint-pinned") \
  X (CONSTRAINT_DATATYPE, "constraint-datatype") \
  X (NOTICE_RECOVER_WAL, "notice-recover-wal") \
  X (NOTICE_RECOVER_ROLLBACK, "notice-recover-rollback") \
  X (WARNING_AUTOINDEX, "warning-autoindex") \
  X (AUTH_USER, "auth-user") \
  X (OK_LOAD_PERMANENTLY, "ok-load-permanently") \
  X (OK_SYMLINK, "ok-symlink")

#define MORVEK_SQLITE_ENUM_VALUE(member, nick) { MORVEK_SQLITE_RESULT_CODE_##member, "MORVEK_SQLITE_RESULT_CODE_" #member, nick },
#define MORVEK_SQLITE_CODE_NAME(member, nick) { MORVEK_SQLITE_RESULT_CODE_##member, "SQLITE_" #member },

struct MorvekSqliteCodeName {
  gint code;
  const gchar *name;
};

static const GEnumValue morvek_sqlite_result_code_values[] = {
  MORVEK_SQLITE_RESULT_CODES (MORVEK_SQLITE_ENUM_VALUE){ 0, NULL, NULL },
};

static const MorvekSqliteCodeName morvek_sqlite_code_names[] = { MORVEK_SQLITE_RESULT_CODES (MORVEK_SQLITE_CODE_NAME) };

static gsize morvek_sqlite_result_code_type_id__once = 0;

static GType
morvek_sqlite_result_code_get_type_once (void)
{
  return g_enum_register_static ("MorvekSqliteResultCode", morvek_sqlite_result_code_values);
}

/**
 * morvek_sqlite_result_code_get_type:
 *
 * Registers #MorvekSqliteResultCode on the first call.
 *
 * Returns: the #GType of #MorvekSqliteResultCode
 */
GType
morvek_sqlite_result_code_get_type (void)
{
  return morvek_sqlite_type_id_once (&morvek_sqlite_result_code_type_id__once,
                                     morvek_sqlite_result_code_get_type_once);
}

/**
 * morvek_sqlite_result_code_get_name:
 * @code: an SQLite result code, primary or extended, such as the code of a
 *   `MORVEK_SQLITE_SQLITE_ERROR` error
 *
 * Gives the name sqlite3.h has for @code: "SQLITE_CONSTRAINT_UNIQUE" for
 * 2067.
 *
 * Returns: (nullable): the static name of @code, or %NULL when SQLite 3.40
 *   defines no such code
 */
const gchar *
morvek_sqlite_result_code_get_name (gint code)
{
  for (const MorvekSqliteCodeName &entry : morvek_sqlite_code_names)
    if (entry.code == code)
      return entry.name;
  return NULL;
}

/**
 * morvek_sqlite_result_code_get_primary:
 * @code: an SQLite result code, primary or extended
 *
 * Gives the primary code an extended code refines: its low byte, as
 * SQLite defines it. A primary code is its own primary code.
 *
 * Returns: `code & 0xff`
 */
MorvekSqliteResultCode
morvek_sqlite_result_code_get_primary (gint code)
{
  return (MorvekSqliteResultCode) (code & 0xff);
}
