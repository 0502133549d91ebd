#include "test-support.h"
TEST_F (LibraryTest, Smoke)
{
  g_autoptr (MorvekSqliteDatabase) db = OpenMemory ();
}
