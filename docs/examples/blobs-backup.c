/* blobs-backup.c: a file streamed into a blob made room for with zeroblob(),
 * a piece of it read back after a seek. */

#include <morvek-sqlite.h>

#include <glib/gstdio.h>
#include <stdlib.h>

/* Copies a small temporary file into a BLOB column of an in-memory database through streams, then
   reads its end back. The file's size is queried first, a row holding that many zero bytes is
   inserted, and that row's id then addresses the blob for both the output and the input stream.
   Failures land in one shared GError that check() turns into a message and a failing exit, so code
   after a check can assume success. */
static void
check (GError *error)
{
  if (error != NULL)
    {
      g_printerr ("%s\n", error->message);
      exit (EXIT_FAILURE);
    }
}

int
main (void)
{
  GError *error = NULL;
  gchar *dir = g_dir_make_tmp ("blobs-XXXXXX", &error);
  check (error);
  gchar *path = g_build_filename (dir, "photo.jpg", NULL);
  g_file_set_contents (path, "not really a photo, but bytes all the same", -1, &error);
  check (error);

  /* sample-begin: splice */
  MorvekSqliteDatabase *db =
    morvek_sqlite_database_open (":memory:", MORVEK_SQLITE_OPEN_MODE_READWRITE_CREATE, FALSE, &error);
  check (error);
  morvek_sqlite_database_exec (db, "CREATE TABLE photo (id INTEGER PRIMARY KEY, data BLOB)", &error);
  check (error);

  /* A blob never grows: make room for the whole file first. */
  GFile *file = g_file_new_for_path (path);
  GFileInfo *info = g_file_query_info (file, G_FILE_ATTRIBUTE_STANDARD_SIZE, G_FILE_QUERY_INFO_NONE, NULL, &error);
  check (error);
  MorvekSqliteStatement *insert = morvek_sqlite_database_prepare (db, "INSERT INTO photo (data) VALUES (zeroblob (?1))", &error);
  check (error);
  morvek_sqlite_statement_bind_int64 (insert, 1, g_file_info_get_size (info), &error);
  morvek_sqlite_statement_step (insert, &error);
  check (error);
  /* Read this before any other insert on the connection, which would replace the value; the
     INTEGER PRIMARY KEY column makes it the row's id as well. */
  gint64 id = morvek_sqlite_database_get_last_insert_rowid (db);

  GFileInputStream *source = g_file_read (file, NULL, &error);
  check (error);
  GOutputStream *out = morvek_sqlite_database_open_blob_output_stream (db, NULL, "photo", "data", id, &error);
  check (error);
  /* The two CLOSE flags close both streams here, so only their references are left to drop at the
     end. */
  gssize copied = g_output_stream_splice (
    out, G_INPUT_STREAM (source),
    G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET, NULL, &error);
  check (error);
  g_print ("stored %" G_GSSIZE_FORMAT " bytes\n", copied);

  /* Reading: seek to where the piece is, read only that. */
  GInputStream *in = morvek_sqlite_database_open_blob_input_stream (db, NULL, "photo", "data", id, &error);
  check (error);
  /* For the 42 bytes stored, 8 back from the end is offset 34, where "the same" begins. */
  g_seekable_seek (G_SEEKABLE (in), -8, G_SEEK_END, NULL, &error);
  check (error);
  /* The ninth byte stays zero and ends the string, as the read adds no terminator. */
  gchar tail[9] = { 0 };
  g_input_stream_read_all (in, tail, 8, NULL, NULL, &error);
  check (error);
  g_print ("the last 8 bytes of %" G_GINT64_FORMAT ": \"%s\"\n",
           morvek_sqlite_blob_input_stream_get_size (MORVEK_SQLITE_BLOB_INPUT_STREAM (in)), tail);
  g_input_stream_close (in, NULL, &error);
  check (error);
  /* sample-end: splice */

  g_object_unref (in);
  g_object_unref (out);
  g_object_unref (source);
  g_object_unref (insert);
  g_object_unref (info);
  g_object_unref (file);
  g_object_unref (db);
  /* g_rmdir() removes only an empty directory, so the file goes first. */
  g_remove (path);
  g_rmdir (dir);
  g_free (path);
  g_free (dir);
  return EXIT_SUCCESS;
}
