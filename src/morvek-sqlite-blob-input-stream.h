/* morvek-sqlite-blob-input-stream.h: MorvekSqliteBlobInputStream, one blob
 * read as a seekable GInputStream
 *
 * Part of the public interface of libmorveksqlite; include <morvek-sqlite.h>.
 */

#ifndef MORVEK_SQLITE_BLOB_INPUT_STREAM_H
#define MORVEK_SQLITE_BLOB_INPUT_STREAM_H

#if !defined(MORVEK_SQLITE_INSIDE) && !defined(MORVEK_SQLITE_COMPILATION)
#error "Only <morvek-sqlite.h> can be included directly."
#endif

#include <gio/gio.h>

#include "morvek-sqlite-types.h"

G_BEGIN_DECLS

#define MORVEK_SQLITE_TYPE_BLOB_INPUT_STREAM (morvek_sqlite_blob_input_stream_get_type ())
#define MORVEK_SQLITE_BLOB_INPUT_STREAM(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), MORVEK_SQLITE_TYPE_BLOB_INPUT_STREAM, MorvekSqliteBlobInputStream))
#define MORVEK_SQLITE_BLOB_INPUT_STREAM_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST ((klass), MORVEK_SQLITE_TYPE_BLOB_INPUT_STREAM, MorvekSqliteBlobInputStreamClass))
#define MORVEK_SQLITE_IS_BLOB_INPUT_STREAM(obj) \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), MORVEK_SQLITE_TYPE_BLOB_INPUT_STREAM))
#define MORVEK_SQLITE_IS_BLOB_INPUT_STREAM_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_TYPE ((klass), MORVEK_SQLITE_TYPE_BLOB_INPUT_STREAM))
#define MORVEK_SQLITE_BLOB_INPUT_STREAM_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), MORVEK_SQLITE_TYPE_BLOB_INPUT_STREAM, MorvekSqliteBlobInputStreamClass))

typedef struct _MorvekSqliteBlobInputStream MorvekSqliteBlobInputStream;
typedef struct _MorvekSqliteBlobInputStreamClass MorvekSqliteBlobInputStreamClass;
typedef struct _MorvekSqliteBlobInputStreamPrivate MorvekSqliteBlobInputStreamPrivate;

/**
 * MorvekSqliteBlobInputStream:
 *
 * Reads one blob of a #MorvekSqliteDatabase in pieces of any size; also a
 * #GSeekable within the blob. While it is open it holds a reference on its
 * connection.
 */
struct _MorvekSqliteBlobInputStream {
  GInputStream parent_instance;
  MorvekSqliteBlobInputStreamPrivate *priv;
};

/**
 * MorvekSqliteBlobInputStreamClass:
 * @parent_class: the parent class
 *
 * The class of #MorvekSqliteBlobInputStream; it adds nothing to
 * #GInputStreamClass.
 */
struct _MorvekSqliteBlobInputStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_AUTOPTR_CLEANUP_FUNC (MorvekSqliteBlobInputStream, g_object_unref)

MORVEK_SQLITE_API GType morvek_sqlite_blob_input_stream_get_type (void) G_GNUC_CONST;
MORVEK_SQLITE_API gint64 morvek_sqlite_blob_input_stream_get_size (MorvekSqliteBlobInputStream *self);

/* Opening a blob stream on a connection. */
MORVEK_SQLITE_API GInputStream *morvek_sqlite_database_open_blob_input_stream (MorvekSqliteDatabase *self,
                                                                               const gchar *schema,
                                                                               const gchar *table,
                                                                               const gchar *column,
                                                                               gint64 rowid,
                                                                               GError **error);

G_END_DECLS

#endif /* MORVEK_SQLITE_BLOB_INPUT_STREAM_H */
