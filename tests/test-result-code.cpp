/* Tests of the result-code enumeration: its table against sqlite3.h, its
 * names and nicks, and the codes real failures carry. */

#include "test-support.h"

#include <string.h>

namespace {

class ResultCodeTest : public LibraryTest {};

// Ties one code together in its forms: the constant from sqlite3.h, the enumeration member, the C
// name and the nick. A member with a wrong number or a misspelt name disagrees with its row.
struct KnownCode {
  int sqlite_value;
  MorvekSqliteResultCode member;
  const char *name;
  const char *nick;
};

/* The ends of every family sqlite3.h defines, by its own constants. */
const KnownCode known_codes[] = {
  { SQLITE_OK, MORVEK_SQLITE_RESULT_CODE_OK, "SQLITE_OK", "ok" },
  { SQLITE_ERROR, MORVEK_SQLITE_RESULT_CODE_ERROR, "SQLITE_ERROR", "error" },
  { SQLITE_WARNING, MORVEK_SQLITE_RESULT_CODE_WARNING, "SQLITE_WARNING", "warning" },
  { SQLITE_ROW, MORVEK_SQLITE_RESULT_CODE_ROW, "SQLITE_ROW", "row" },
  { SQLITE_DONE, MORVEK_SQLITE_RESULT_CODE_DONE, "SQLITE_DONE", "done" },
  { SQLITE_CONSTRAINT_UNIQUE, MORVEK_SQLITE_RESULT_CODE_CONSTRAINT_UNIQUE, "SQLITE_CONSTRAINT_UNIQUE",
    "constraint-unique" },
  { SQLITE_CONSTRAINT_DATATYPE, MORVEK_SQLITE_RESULT_CODE_CONSTRAINT_DATATYPE, "SQLITE_CONSTRAINT_DATATYPE",
    "constraint-datatype" },
  { SQLITE_IOERR_CORRUPTFS, MORVEK_SQLITE_RESULT_CODE_IOERR_CORRUPTFS, "SQLITE_IOERR_CORRUPTFS", "ioerr-corruptfs" },
  { SQLITE_ERROR_MISSING_COLLSEQ, MORVEK_SQLITE_RESULT_CODE_ERROR_MISSING_COLLSEQ, "SQLITE_ERROR_MISSING_COLLSEQ",
    "error-missing-collseq" },
  { SQLITE_ABORT_ROLLBACK, MORVEK_SQLITE_RESULT_CODE_ABORT_ROLLBACK, "SQLITE_ABORT_ROLLBACK", "abort-rollback" },
  { SQLITE_OK_SYMLINK, MORVEK_SQLITE_RESULT_CODE_OK_SYMLINK, "SQLITE_OK_SYMLINK", "ok-symlink" },
};

TEST_F (ResultCodeTest, MembersCarrySqlitesValuesNamesAndNicks)
{
  // The class must stay referenced while the values looked up in it are in use; the autoptr
  // releases it at the end.
  g_autoptr (GEnumClass) klass = static_cast<GEnumClass *> (g_type_class_ref (MORVEK_SQLITE_TYPE_RESULT_CODE));

  for (const KnownCode &known : known_codes)
    {
      SCOPED_TRACE (known.name);
      EXPECT_EQ (known.sqlite_value, (int) known.member);
      EXPECT_STREQ (known.name, morvek_sqlite_result_code_get_name (known.sqlite_value));
      // The lookup goes from nick to value, the opposite way from the name check above, so both
      // directions are covered.
      GEnumValue *value = g_enum_get_value_by_nick (klass, known.nick);
      // Asserted, because the next line reads through the pointer.
      ASSERT_NE (nullptr, value);
      EXPECT_EQ (known.sqlite_value, value->value);
    }
}

/* 31 primary codes (with OK, ROW and DONE) and 75 extended ones. */
TEST_F (ResultCodeTest, EveryMemberIsNamedByItsNickAndKnowsItsPrimary)
{
  g_autoptr (GEnumClass) klass = static_cast<GEnumClass *> (g_type_class_ref (MORVEK_SQLITE_TYPE_RESULT_CODE));

  // Pins the size of the enumeration: adding or dropping a member has to change this number as
  // well.
  ASSERT_EQ (106u, klass->n_values);
  for (guint i = 0; i < klass->n_values; i++)
    {
      const GEnumValue *value = &klass->values[i];
      const gchar *name = morvek_sqlite_result_code_get_name (value->value);
      SCOPED_TRACE (value->value_name);

      ASSERT_NE (nullptr, name);
      // Derives the nick from the name: SQLITE_IOERR_CORRUPTFS loses its prefix and is lowered to
      // ioerr_corruptfs, and the next line turns the underscore into a dash, giving
      // ioerr-corruptfs.
      g_autofree gchar *nick = g_ascii_strdown (name + strlen ("SQLITE_"), -1);
      g_strdelimit (nick, "_", '-');
      EXPECT_STREQ (nick, value->value_nick);
      // Past their prefixes the member's C name and SQLite's name must be the same text.
      EXPECT_STREQ (value->value_name + strlen ("MORVEK_SQLITE_RESULT_CODE_"), name + strlen ("SQLITE_"));

      gint primary = morvek_sqlite_result_code_get_primary (value->value);
      // An extended code keeps its primary in the low byte: SQLITE_CONSTRAINT_UNIQUE is 2067, or
      // 19 + 8 * 256, and 2067 & 0xff is 19. A primary code gives itself.
      EXPECT_EQ (value->value & 0xff, primary);
      // The primary of a member must be a member too, so that a caller can turn the result into
      // the enumeration.
      EXPECT_NE (nullptr, g_enum_get_value (klass, primary));
    }
}

TEST_F (ResultCodeTest, AnUnknownCodeHasNoName)
{
  EXPECT_EQ (nullptr, morvek_sqlite_result_code_get_name (-1));
  // 29 falls in the gap between SQLITE_WARNING, 28, and SQLITE_ROW, 100.
  EXPECT_EQ (nullptr, morvek_sqlite_result_code_get_name (29));
  EXPECT_EQ (nullptr, morvek_sqlite_result_code_get_name (SQLITE_CONSTRAINT | (40 << 8)));
  // Code 19 + 40 * 256 = 10259 has no name, yet its primary is still found, since that takes the
  // low byte and no table. Callers can so classify extended codes that the enumeration does not
  // know.
  EXPECT_EQ (MORVEK_SQLITE_RESULT_CODE_CONSTRAINT, morvek_sqlite_result_code_get_primary (SQLITE_CONSTRAINT | (40 << 8)));
}

TEST_F (ResultCodeTest, AUniqueViolationIsNamedByItsCode)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
  Exec (db, "CREATE TABLE t (name TEXT UNIQUE); INSERT INTO t VALUES ('apple')");
  g_autoptr (GError) error = NULL;

  morvek_sqlite_database_exec (db, "INSERT INTO t VALUES ('apple')", &error);
  // The error carries the extended code, not the plain constraint one, which is why its name below
  // tells what kind of constraint failed.
  ASSERT_TRUE (IsSqliteError (error, MORVEK_SQLITE_RESULT_CODE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.name"));
  EXPECT_STREQ ("SQLITE_CONSTRAINT_UNIQUE", morvek_sqlite_result_code_get_name (error->code));
  EXPECT_EQ (MORVEK_SQLITE_RESULT_CODE_CONSTRAINT, morvek_sqlite_result_code_get_primary (error->code));
}

} // namespace
