/* The calls of the Vala binding that take or give an array of strings as
 * `const gchar *const *`, so that the C that valac writes for them has no
 * incompatible pointer type to warn about. valac casts an argument to the
 * C type given; a null-terminated array it returns, it measures before the
 * cast that type would bring, so the cast is part of the name it calls.
 * MorvekSqlite-1.0.metadata skips the introspected declarations. */

namespace MorvekSqlite {
	public class Database : GLib.Object {
		public int migrate ([CCode (array_length = false, array_null_terminated = true, type = "const gchar* const*")] string[] steps) throws GLib.Error;
		public async int migrate_async ([CCode (array_length = false, array_null_terminated = true, type = "const gchar* const*")] string[] steps, GLib.Cancellable? cancellable = null) throws GLib.Error;
	}
	public class QueryModel : GLib.Object {
		[CCode (cname = "(gchar **) morvek_sqlite_query_model_get_column_names", array_length = false, array_null_terminated = true)]
		public unowned string[]? get_column_names ();
	}
	public class RowBatch : GLib.Object {
		[CCode (cname = "(gchar **) morvek_sqlite_row_batch_get_column_names", array_length = false, array_null_terminated = true)]
		public unowned string[] get_column_names ();
		public bool add_text_column ([CCode (array_length_cname = "n_values", array_length_pos = 1.5, array_length_type = "guint", type = "const gchar* const*")] string[] values, [CCode (array_length_cname = "n_nulls", array_length_pos = 2.1, array_length_type = "guint")] uint8[]? nulls) throws GLib.Error;
	}
}
