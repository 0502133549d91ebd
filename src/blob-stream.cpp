/* blob-stream.cpp: MorvekSqliteBlobInputStream and MorvekSqliteBlobOutputStream,
 * one blob of a row read or written in pieces through sqlite3_blob_*.
 *
 * Both streams keep their state in a cursor: the blob handle, its fixed
 * size, the position, and a lock. The async reads and writes run on the
 * connection's worker, in order with the connection's other asynchronous
 * work, while the stream's own thread may seek, tell or close it; and the
 * connection's close releases the blob from whichever thread closes it.
 * So the lock is held across every SQLite call on the blob and every use
 * of the position. The locks go through the library's lock helpers, which
 * show ThreadSanitizer the hand-over that GLib's futexes hide. */

#include "morvek-sqlite-database-private.h"
#include "morvek-sqlite-worker-private.h"

/* Where a stream is in its blob. @blob is NULL once released, by the
 * stream's close or by the connection's. */
struct MorvekSqliteBlobCursor {
  GMutex lock;
  MorvekSqliteDatabase *db;
  sqlite3_blob *blob;
  gint size;
  gint offset;
  /* The open blob's entry in what its connection's close stops. */
  MorvekSqliteCloseStop close_stop;
};

struct _MorvekSqliteBlobInputStreamPrivate {
  MorvekSqliteBlobCursor cursor;
};

struct _MorvekSqliteBlobOutputStreamPrivate {
  MorvekSqliteBlobCursor cursor;
};

/* One piece of an asynchronous read or write, the task data of its job. */
struct MorvekSqliteBlobChunk {
  MorvekSqliteBlobCursor *cursor;
  gpointer buffer;
  gsize count;
  gboolean write;
};

static gpointer morvek_sqlite_blob_input_stream_parent_class = NULL;
static gpointer morvek_sqlite_blob_output_stream_parent_class = NULL;
static gint MorvekSqliteBlobInputStream_private_offset;
static gint MorvekSqliteBlobOutputStream_private_offset;
static gsize morvek_sqlite_blob_input_stream_type_id__once = 0;
static gsize morvek_sqlite_blob_output_stream_type_id__once = 0;

static void
morvek_sqlite_blob_report_cut_off (GError **error)
{
  g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_CLOSED, "the database connection is closed");
}

/* Builds the connection's error for a failed blob call. The caller holds
 * the connection's SQLite mutex, so that another thread's call cannot
 * replace the message first. */
static void
morvek_sqlite_blob_cursor_report (MorvekSqliteBlobCursor *cursor, int rc, GError **error)
{
  g_propagate_error (error, morvek_sqlite_database_make_error (cursor->db, rc, NULL));
}

/* The close of the cursor's connection: an unfinished write is committed
 * or dropped as SQLite does on any close; the stream learns of the close
 * on its next call. */
static gboolean
morvek_sqlite_blob_cursor_stop (gpointer data)
{
  auto *cursor = static_cast<MorvekSqliteBlobCursor *> (data);

  _morvek_sqlite_mutex_lock (&cursor->lock);
  g_clear_pointer (&cursor->blob, sqlite3_blob_close);
  _morvek_sqlite_mutex_unlock (&cursor->lock);
  return TRUE;
}

/* The registry's lock is held throughout, so that the connection's close
 * finds the blob either open and entered or not there at all. */
static gboolean
morvek_sqlite_blob_cursor_open (MorvekSqliteBlobCursor *cursor,
                                MorvekSqliteDatabase *db,
                                const gchar *schema,
                                const gchar *table,
                                const gchar *column,
                                gint64 rowid,
                                gboolean writable,
                                GError **error)
{
  cursor->close_stop = { MORVEK_SQLITE_CLOSE_STAGE_LAST, morvek_sqlite_blob_cursor_stop, cursor };
  _morvek_sqlite_database_lock_stops (db);

  sqlite3 *handle = _morvek_sqlite_database_enter_stop (db, &cursor->close_stop);
  if (handle == NULL)
    {
      _morvek_sqlite_database_unlock_stops (db);
      g_propagate_error (error, morvek_sqlite_sqlite_error (SQLITE_MISUSE, "database is not open"));
      return FALSE;
    }

  cursor->db = g_object_ref (db);
  int rc;
  {
    MorvekSqliteConnectionLock lock (handle);
    rc = sqlite3_blob_open (handle, schema != NULL ? schema : "main", table, column, rowid, writable, &cursor->blob);
    if (rc != SQLITE_OK)
      morvek_sqlite_blob_cursor_report (cursor, rc, error);
  }

  if (rc == SQLITE_OK)
    cursor->size = sqlite3_blob_bytes (cursor->blob);
  else
    _morvek_sqlite_database_leave_stop (db, &cursor->close_stop);
  _morvek_sqlite_database_unlock_stops (db);
  return rc == SQLITE_OK;
}

/* The stream's close. The registry's lock is held throughout, so that a
 * connection closing meanwhile either finds the blob still entered or
 * finds it closed, never a blob closed by neither. A cursor that never
 * opened has no connection, and no blob. */
static gboolean
morvek_sqlite_blob_cursor_close (MorvekSqliteBlobCursor *cursor, GError **error)
{
  MorvekSqliteDatabase *db = cursor->db;
  int rc = SQLITE_OK;

  if (db != NULL)
    {
      _morvek_sqlite_database_lock_stops (db);
      _morvek_sqlite_database_leave_stop (db, &cursor->close_stop);
    }
  _morvek_sqlite_mutex_lock (&cursor->lock);
  sqlite3_blob *blob = g_steal_pointer (&cursor->blob);
  if (blob != NULL)
    {
      /* Closing a written blob commits it when no transaction is open: that
       * may fail, and its message is read before anyone else's call. */
      MorvekSqliteConnectionLock lock (_morvek_sqlite_database_get_handle (db));
      rc = sqlite3_blob_close (blob);
      if (rc != SQLITE_OK)
        morvek_sqlite_blob_cursor_report (cursor, rc, error);
    }
  _morvek_sqlite_mutex_unlock (&cursor->lock);
  if (db != NULL)
    _morvek_sqlite_database_unlock_stops (db);
  return rc == SQLITE_OK;
}

static void
morvek_sqlite_blob_cursor_init (MorvekSqliteBlobCursor *cursor)
{
  g_mutex_init (&cursor->lock);
}

/* GInputStream and GOutputStream close an open stream on dispose, so the
 * blob is released by now. */
static void
morvek_sqlite_blob_cursor_clear (MorvekSqliteBlobCursor *cursor)
{
  g_clear_object (&cursor->db);
  g_mutex_clear (&cursor->lock);
}

/* Reads or writes up to @count bytes at the position and moves past them;
 * a NULL @buffer only moves (a skip). SQLite is called even for nothing
 * left, so that a blob whose row changed reports SQLITE_ABORT rather than
 * an end. Returns the bytes moved over, or -1 with @error set. */
static gssize
morvek_sqlite_blob_cursor_transfer (
  MorvekSqliteBlobCursor *cursor, gpointer buffer, gsize count, gboolean write, GError **error)
{
  guint8 none;
  gssize moved = -1;

  _morvek_sqlite_mutex_lock (&cursor->lock);
  if (cursor->blob == NULL)
    {
      _morvek_sqlite_mutex_unlock (&cursor->lock);
      morvek_sqlite_blob_report_cut_off (error);
      return -1;
    }

  int n = (int) MIN (count, (gsize) (cursor->size - cursor->offset));
  /* Held to the return: the cursor's lock may go first. */
  MorvekSqliteConnectionLock lock (_morvek_sqlite_database_get_handle (cursor->db));
  int rc;
  if (buffer == NULL)
    rc = sqlite3_blob_read (cursor->blob, &none, 0, cursor->offset);
  else if (write)
    rc = sqlite3_blob_write (cursor->blob, buffer, n, cursor->offset);
  else
    rc = sqlite3_blob_read (cursor->blob, buffer, n, cursor->offset);

  if (rc != SQLITE_OK)
    morvek_sqlite_blob_cursor_report (cursor, rc, error);
  else if (write && n == 0)
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NO_SPACE, "no space left in the blob of %d bytes", cursor->size);
  else
    {
      cursor->offset += n;
      moved = n;
    }
  _morvek_sqlite_mutex_unlock (&cursor->lock);
  return moved;
}

static goffset
morvek_sqlite_blob_cursor_tell (MorvekSqliteBlobCursor *cursor)
{
  _morvek_sqlite_mutex_lock (&cursor->lock);
  goffset offset = cursor->offset;
  _morvek_sqlite_mutex_unlock (&cursor->lock);
  return offset;
}

static gboolean
morvek_sqlite_blob_cursor_seek (MorvekSqliteBlobCursor *cursor, goffset offset, GSeekType type, GError **error)
{
  _morvek_sqlite_mutex_lock (&cursor->lock);
  goffset base = type == G_SEEK_CUR ? cursor->offset : type == G_SEEK_END ? cursor->size : 0;
  gboolean valid = (type == G_SEEK_SET || type == G_SEEK_CUR || type == G_SEEK_END) && offset >= -base
                   && offset <= cursor->size - base;
  if (valid)
    cursor->offset = (gint) (base + offset);
  _morvek_sqlite_mutex_unlock (&cursor->lock);

  if (!valid)
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "seek outside the blob");
  return valid;
}

static void
morvek_sqlite_blob_chunk_run (GTask *task, MorvekSqliteDatabase *db, sqlite3 *handle)
{
  auto *chunk = static_cast<MorvekSqliteBlobChunk *> (g_task_get_task_data (task));
  GError *error = NULL;

  (void) db;
  (void) handle;
  gssize moved = morvek_sqlite_blob_cursor_transfer (chunk->cursor, chunk->buffer, chunk->count, chunk->write, &error);
  /* The bytes read into the caller's buffer go with the task. */
  _morvek_sqlite_job_return_int (task, moved, error);
}

/* Queues one read or write on the connection's worker. GIO marks the
 * stream pending until the callback, so a stream has one at a time. */
static void
morvek_sqlite_blob_cursor_queue (MorvekSqliteBlobCursor *cursor,
                                 gpointer stream,
                                 gpointer buffer,
                                 gsize count,
                                 gboolean write,
                                 int io_priority,
                                 GCancellable *cancellable,
                                 GAsyncReadyCallback callback,
                                 gpointer user_data,
                                 gpointer source_tag)
{
  GTask *task = g_task_new (stream, cancellable, callback, user_data);
  MorvekSqliteBlobChunk *chunk = g_new (MorvekSqliteBlobChunk, 1);

  chunk->cursor = cursor;
  chunk->buffer = buffer;
  chunk->count = count;
  chunk->write = write;
  g_task_set_source_tag (task, source_tag);
  g_task_set_priority (task, io_priority);
  g_task_set_task_data (task, chunk, g_free);
  _morvek_sqlite_database_queue_job (cursor->db, task, morvek_sqlite_blob_chunk_run);
  g_object_unref (task);
}

static gssize
morvek_sqlite_blob_chunk_finish (gpointer stream, GAsyncResult *result, gpointer source_tag, GError **error)
{
  g_return_val_if_fail (g_task_is_valid (result, stream), -1);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == source_tag, -1);

  MORVEK_SQLITE_TAKE_OVER (result);
  return g_task_propagate_int (G_TASK (result), error);
}

/* ------------------------------------------- both streams and GSeekable */

static MorvekSqliteBlobCursor *
morvek_sqlite_blob_cursor_of (gpointer stream)
{
  if (MORVEK_SQLITE_IS_BLOB_INPUT_STREAM (stream))
    return &MORVEK_SQLITE_BLOB_INPUT_STREAM (stream)->priv->cursor;
  return &MORVEK_SQLITE_BLOB_OUTPUT_STREAM (stream)->priv->cursor;
}

static void
morvek_sqlite_blob_stream_finalize (GObject *object)
{
  gpointer parent_class = MORVEK_SQLITE_IS_BLOB_INPUT_STREAM (object) ? morvek_sqlite_blob_input_stream_parent_class
                                                                      : morvek_sqlite_blob_output_stream_parent_class;

  morvek_sqlite_blob_cursor_clear (morvek_sqlite_blob_cursor_of (object));

  G_OBJECT_CLASS (parent_class)->finalize (object);
}

static goffset
morvek_sqlite_blob_stream_tell (GSeekable *seekable)
{
  return morvek_sqlite_blob_cursor_tell (morvek_sqlite_blob_cursor_of (seekable));
}

static gboolean
morvek_sqlite_blob_stream_can_seek (GSeekable *seekable)
{
  (void) seekable;
  return TRUE;
}

/* A seek is refused while a read or write is pending, as on a file stream:
 * the pending operation owns the position. */
static gboolean
morvek_sqlite_blob_stream_seek (
  GSeekable *seekable, goffset offset, GSeekType type, GCancellable *cancellable, GError **error)
{
  gboolean input = MORVEK_SQLITE_IS_BLOB_INPUT_STREAM (seekable);

  (void) cancellable;
  if (input ? !g_input_stream_set_pending (G_INPUT_STREAM (seekable), error)
            : !g_output_stream_set_pending (G_OUTPUT_STREAM (seekable), error))
    return FALSE;

  gboolean sought = morvek_sqlite_blob_cursor_seek (morvek_sqlite_blob_cursor_of (seekable), offset, type, error);
  if (input)
    g_input_stream_clear_pending (G_INPUT_STREAM (seekable));
  else
    g_output_stream_clear_pending (G_OUTPUT_STREAM (seekable));
  return sought;
}

static gboolean
morvek_sqlite_blob_stream_can_truncate (GSeekable *seekable)
{
  (void) seekable;
  return FALSE;
}

static gboolean
morvek_sqlite_blob_stream_truncate (GSeekable *seekable, goffset offset, GCancellable *cancellable, GError **error)
{
  (void) seekable;
  (void) offset;
  (void) cancellable;
  g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "a blob cannot change its size");
  return FALSE;
}

static void
morvek_sqlite_blob_stream_seekable_init (gpointer g_iface, gpointer iface_data)
{
  GSeekableIface *iface = static_cast<GSeekableIface *> (g_iface);

  (void) iface_data;
  iface->tell = morvek_sqlite_blob_stream_tell;
  iface->can_seek = morvek_sqlite_blob_stream_can_seek;
  iface->seek = morvek_sqlite_blob_stream_seek;
  iface->can_truncate = morvek_sqlite_blob_stream_can_truncate;
  iface->truncate_fn = morvek_sqlite_blob_stream_truncate;
}

static GType
morvek_sqlite_blob_stream_register (GType parent,
                                    const gchar *name,
                                    guint16 class_size,
                                    GClassInitFunc class_init,
                                    guint16 instance_size,
                                    GInstanceInitFunc instance_init,
                                    gint *private_offset,
                                    gsize private_size)
{
  const GTypeInfo info = {
    class_size,
    NULL, /* base_init */
    NULL, /* base_finalize */
    class_init,
    NULL, /* class_finalize */
    NULL, /* class_data */
    instance_size,
    0, /* n_preallocs */
    instance_init,
    NULL, /* value_table */
  };
  static const GInterfaceInfo seekable_info = {
    morvek_sqlite_blob_stream_seekable_init,
    NULL, /* interface_finalize */
    NULL, /* interface_data */
  };
  GType type_id = g_type_register_static (parent, name, &info, (GTypeFlags) 0);

  g_type_add_interface_static (type_id, G_TYPE_SEEKABLE, &seekable_info);
  *private_offset = g_type_add_instance_private (type_id, private_size);
  return type_id;
}

/* ----------------------------------------------------- the input stream */

static gssize
morvek_sqlite_blob_input_stream_read (
  GInputStream *stream, void *buffer, gsize count, GCancellable *cancellable, GError **error)
{
  (void) cancellable;
  return morvek_sqlite_blob_cursor_transfer (morvek_sqlite_blob_cursor_of (stream), buffer, count, FALSE, error);
}

static gssize
morvek_sqlite_blob_input_stream_skip (GInputStream *stream, gsize count, GCancellable *cancellable, GError **error)
{
  (void) cancellable;
  return morvek_sqlite_blob_cursor_transfer (morvek_sqlite_blob_cursor_of (stream), NULL, count, FALSE, error);
}

static gboolean
morvek_sqlite_blob_input_stream_close (GInputStream *stream, GCancellable *cancellable, GError **error)
{
  (void) cancellable;
  return morvek_sqlite_blob_cursor_close (morvek_sqlite_blob_cursor_of (stream), error);
}

static void
morvek_sqlite_blob_input_stream_read_async (GInputStream *stream,
                                            void *buffer,
                                            gsize count,
                                            int io_priority,
                                            GCancellable *cancellable,
                                            GAsyncReadyCallback callback,
                                            gpointer user_data)
{
  morvek_sqlite_blob_cursor_queue (morvek_sqlite_blob_cursor_of (stream), stream, buffer, count, FALSE, io_priority,
                                   cancellable, callback, user_data,
                                   (gpointer) morvek_sqlite_blob_input_stream_read_async);
}

static gssize
morvek_sqlite_blob_input_stream_read_finish (GInputStream *stream, GAsyncResult *result, GError **error)
{
  return morvek_sqlite_blob_chunk_finish (stream, result, (gpointer) morvek_sqlite_blob_input_stream_read_async,
                                          error);
}

static void
morvek_sqlite_blob_input_stream_class_init (gpointer klass, gpointer class_data)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  GInputStreamClass *stream_class = G_INPUT_STREAM_CLASS (klass);

  (void) class_data;
  morvek_sqlite_blob_input_stream_parent_class = g_type_class_peek_parent (klass);
  g_type_class_adjust_private_offset (klass, &MorvekSqliteBlobInputStream_private_offset);

  object_class->finalize = morvek_sqlite_blob_stream_finalize;
  stream_class->read_fn = morvek_sqlite_blob_input_stream_read;
  stream_class->skip = morvek_sqlite_blob_input_stream_skip;
  stream_class->close_fn = morvek_sqlite_blob_input_stream_close;
  stream_class->read_async = morvek_sqlite_blob_input_stream_read_async;
  stream_class->read_finish = morvek_sqlite_blob_input_stream_read_finish;
}

static void
morvek_sqlite_blob_input_stream_instance_init (GTypeInstance *instance, gpointer klass)
{
  MorvekSqliteBlobInputStream *self = (MorvekSqliteBlobInputStream *) instance;

  (void) klass;
  self->priv = (MorvekSqliteBlobInputStreamPrivate *) G_STRUCT_MEMBER_P (self,
                                                                          MorvekSqliteBlobInputStream_private_offset);
  morvek_sqlite_blob_cursor_init (&self->priv->cursor);
}

static GType
morvek_sqlite_blob_input_stream_get_type_once (void)
{
  return morvek_sqlite_blob_stream_register (
    G_TYPE_INPUT_STREAM, "MorvekSqliteBlobInputStream", sizeof (MorvekSqliteBlobInputStreamClass),
    morvek_sqlite_blob_input_stream_class_init, sizeof (MorvekSqliteBlobInputStream),
    morvek_sqlite_blob_input_stream_instance_init, &MorvekSqliteBlobInputStream_private_offset,
    sizeof (MorvekSqliteBlobInputStreamPrivate));
}

/* ---------------------------------------------------- the output stream */

static gssize
morvek_sqlite_blob_output_stream_write (
  GOutputStream *stream, const void *buffer, gsize count, GCancellable *cancellable, GError **error)
{
  (void) cancellable;
  return morvek_sqlite_blob_cursor_transfer (morvek_sqlite_blob_cursor_of (stream), const_cast<void *> (buffer), count,
                                             TRUE, error);
}

static gboolean
morvek_sqlite_blob_output_stream_close (GOutputStream *stream, GCancellable *cancellable, GError **error)
{
  (void) cancellable;
  return morvek_sqlite_blob_cursor_close (morvek_sqlite_blob_cursor_of (stream), error);
}

static void
morvek_sqlite_blob_output_stream_write_async (GOutputStream *stream,
                                              const void *buffer,
                                              gsize count,
                                              int io_priority,
                                              GCancellable *cancellable,
                                              GAsyncReadyCallback callback,
                                              gpointer user_data)
{
  morvek_sqlite_blob_cursor_queue (morvek_sqlite_blob_cursor_of (stream), stream, const_cast<void *> (buffer), count,
                                   TRUE, io_priority, cancellable, callback, user_data,
                                   (gpointer) morvek_sqlite_blob_output_stream_write_async);
}

static gssize
morvek_sqlite_blob_output_stream_write_finish (GOutputStream *stream, GAsyncResult *result, GError **error)
{
  return morvek_sqlite_blob_chunk_finish (stream, result, (gpointer) morvek_sqlite_blob_output_stream_write_async,
                                          error);
}

static void
morvek_sqlite_blob_output_stream_class_init (gpointer klass, gpointer class_data)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  GOutputStreamClass *stream_class = G_OUTPUT_STREAM_CLASS (klass);

  (void) class_data;
  morvek_sqlite_blob_output_stream_parent_class = g_type_class_peek_parent (klass);
  g_type_class_adjust_private_offset (klass, &MorvekSqliteBlobOutputStream_private_offset);

  object_class->finalize = morvek_sqlite_blob_stream_finalize;
  stream_class->write_fn = morvek_sqlite_blob_output_stream_write;
  stream_class->close_fn = morvek_sqlite_blob_output_stream_close;
  stream_class->write_async = morvek_sqlite_blob_output_stream_write_async;
  stream_class->write_finish = morvek_sqlite_blob_output_stream_write_finish;
}

static void
morvek_sqlite_blob_output_stream_instance_init (GTypeInstance *instance, gpointer klass)
{
  MorvekSqliteBlobOutputStream *self = (MorvekSqliteBlobOutputStream *) instance;

  (void) klass;
  self->priv = (MorvekSqliteBlobOutputStreamPrivate *) G_STRUCT_MEMBER_P (self,
                                                                           MorvekSqliteBlobOutputStream_private_offset);
  morvek_sqlite_blob_cursor_init (&self->priv->cursor);
}

static GType
morvek_sqlite_blob_output_stream_get_type_once (void)
{
  return morvek_sqlite_blob_stream_register (
    G_TYPE_OUTPUT_STREAM, "MorvekSqliteBlobOutputStream", sizeof (MorvekSqliteBlobOutputStreamClass),
    morvek_sqlite_blob_output_stream_class_init, sizeof (MorvekSqliteBlobOutputStream),
    morvek_sqlite_blob_output_stream_instance_init, &MorvekSqliteBlobOutputStream_private_offset,
    sizeof (MorvekSqliteBlobOutputStreamPrivate));
}

/* ------------------------------------------------------------ exported */

/**
 * morvek_sqlite_blob_input_stream_get_type:
 *
 * Registers #MorvekSqliteBlobInputStream on the first call.
 *
 * Returns: the #GType of #MorvekSqliteBlobInputStream
 */
GType
morvek_sqlite_blob_input_stream_get_type (void)
{
  return morvek_sqlite_type_id_once (&morvek_sqlite_blob_input_stream_type_id__once,
                                     morvek_sqlite_blob_input_stream_get_type_once);
}

/**
 * morvek_sqlite_blob_output_stream_get_type:
 *
 * Registers #MorvekSqliteBlobOutputStream on the first call.
 *
 * Returns: the #GType of #MorvekSqliteBlobOutputStream
 */
GType
morvek_sqlite_blob_output_stream_get_type (void)
{
  return morvek_sqlite_type_id_once (&morvek_sqlite_blob_output_stream_type_id__once,
                                     morvek_sqlite_blob_output_stream_get_type_once);
}

/**
 * morvek_sqlite_blob_input_stream_get_size:
 * @self: a #MorvekSqliteBlobInputStream
 *
 * Gives the size of the blob the stream reads.
 *
 * Returns: the size of the blob in bytes, fixed when the stream opened
 */
gint64
morvek_sqlite_blob_input_stream_get_size (MorvekSqliteBlobInputStream *self)
{
  g_return_val_if_fail (self != NULL, -1);

  return self->priv->cursor.size;
}

/**
 * morvek_sqlite_blob_output_stream_get_size:
 * @self: a #MorvekSqliteBlobOutputStream
 *
 * Gives the size of the blob the stream writes.
 *
 * Returns: the size of the blob in bytes: a write stops at its end
 */
gint64
morvek_sqlite_blob_output_stream_get_size (MorvekSqliteBlobOutputStream *self)
{
  g_return_val_if_fail (self != NULL, -1);

  return self->priv->cursor.size;
}

/* Opens a stream of @type on the blob, or gives NULL with @error set. */
static gpointer
morvek_sqlite_database_open_blob_stream (MorvekSqliteDatabase *self,
                                         GType type,
                                         const gchar *schema,
                                         const gchar *table,
                                         const gchar *column,
                                         gint64 rowid,
                                         GError **error)
{
  gpointer stream = g_object_new (type, NULL);
  gboolean writable = type == MORVEK_SQLITE_TYPE_BLOB_OUTPUT_STREAM;
  if (!morvek_sqlite_blob_cursor_open (morvek_sqlite_blob_cursor_of (stream), self, schema, table, column, rowid,
                                       writable, error))
    g_clear_object (&stream);
  return stream;
}

/**
 * morvek_sqlite_database_open_blob_input_stream:
 * @self: a #MorvekSqliteDatabase
 * @schema: (nullable): the database of @table: "main", "temp" or the name of
 *   an attached one; %NULL for "main"
 * @table: the table
 * @column: the column holding the blob
 * @rowid: the rowid of the row
 * @error: return location for a #GError, or %NULL
 *
 * Opens the blob (or text) in @column of the row @rowid for reading in
 * pieces. Reads fail with %G_IO_ERROR_CLOSED once the connection closes,
 * and with SQLite's %SQLITE_ABORT once the row is changed or deleted on
 * this connection. The async reads run on the connection's worker, in
 * order with its other asynchronous work.
 *
 * An open blob keeps a read transaction open on the connection: close the
 * stream when done.
 *
 * ```c
 * g_autoptr (GInputStream) blob =
 *   morvek_sqlite_database_open_blob_input_stream (db, NULL, "photo", "data", rowid, &error);
 * g_autoptr (GFileOutputStream) out = g_file_replace (file, NULL, FALSE, G_FILE_CREATE_NONE, NULL, &error);
 * if (blob != NULL && out != NULL)
 *   g_output_stream_splice (G_OUTPUT_STREAM (out), blob,
 *                           G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET, NULL, &error);
 * ```
 *
 * Returns: (transfer full): a new #MorvekSqliteBlobInputStream, or %NULL
 *   with @error set
 */
GInputStream *
morvek_sqlite_database_open_blob_input_stream (MorvekSqliteDatabase *self,
                                               const gchar *schema,
                                               const gchar *table,
                                               const gchar *column,
                                               gint64 rowid,
                                               GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);
  g_return_val_if_fail (table != NULL, NULL);
  g_return_val_if_fail (column != NULL, NULL);

  return G_INPUT_STREAM (morvek_sqlite_database_open_blob_stream (self, MORVEK_SQLITE_TYPE_BLOB_INPUT_STREAM, schema,
                                                                  table, column, rowid, error));
}

/**
 * morvek_sqlite_database_open_blob_output_stream:
 * @self: a #MorvekSqliteDatabase
 * @schema: (nullable): the database of @table: "main", "temp" or the name of
 *   an attached one; %NULL for "main"
 * @table: the table
 * @column: the column holding the blob
 * @rowid: the rowid of the row
 * @error: return location for a #GError, or %NULL
 *
 * Opens the blob in @column of the row @rowid for writing in pieces. The
 * blob keeps its size (make room first, for example with SQL's zeroblob()):
 * a write that reaches the end writes what fits, and a write at the end
 * fails with %G_IO_ERROR_NO_SPACE. Writes fail with %G_IO_ERROR_CLOSED once
 * the connection closes, and with SQLite's %SQLITE_ABORT once the row is
 * changed or deleted on this connection. The async writes run on the
 * connection's worker, in order with its other asynchronous work.
 *
 * Outside a transaction the writes are committed when the stream closes;
 * until then the connection holds its write lock.
 *
 * ```c
 * // Make room for the file's bytes, then write them in pieces.
 * morvek_sqlite_database_execute (db, "INSERT INTO photo (data) VALUES (zeroblob (?))",
 *                                 g_variant_new ("(x)", size), &error);
 * gint64 rowid = morvek_sqlite_database_get_last_insert_rowid (db);
 * g_autoptr (GOutputStream) blob =
 *   morvek_sqlite_database_open_blob_output_stream (db, NULL, "photo", "data", rowid, &error);
 * g_autoptr (GFileInputStream) in = g_file_read (file, NULL, &error);
 * if (blob != NULL && in != NULL)
 *   g_output_stream_splice (blob, G_INPUT_STREAM (in),
 *                           G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET, NULL, &error);
 * ```
 *
 * Returns: (transfer full): a new #MorvekSqliteBlobOutputStream, or %NULL
 *   with @error set
 */
GOutputStream *
morvek_sqlite_database_open_blob_output_stream (MorvekSqliteDatabase *self,
                                                const gchar *schema,
                                                const gchar *table,
                                                const gchar *column,
                                                gint64 rowid,
                                                GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);
  g_return_val_if_fail (table != NULL, NULL);
  g_return_val_if_fail (column != NULL, NULL);

  return G_OUTPUT_STREAM (morvek_sqlite_database_open_blob_stream (self, MORVEK_SQLITE_TYPE_BLOB_OUTPUT_STREAM,
                                                                   schema, table, column, rowid, error));
}
