/* morvek-sqlite-blob-output-stream.h: MorvekSqliteBlobOutputStream, one blob
 * written as a seekable GOutputStream
 *
 * Part of the public interface of libmorveksqlite; include <morvek-sqlite.h>.
 */

#ifndef MORVEK_SQLITE_BLOB_OUTPUT_STREAM_H
#define MORVEK_SQLITE_BLOB_OUTPUT_STREAM_H

#if !defined(MORVEK_SQLITE_INSIDE) && !defined(MORVEK_SQLITE_COMPILATION)
#error "Only <morvek-sqlite.h> can be included directly."
#endif

#include <gio/gio.h>

#include "morvek-sqlite-types.h"

G_BEGIN_DECLS

#define MORVEK_SQLITE_TYPE_BLOB_OUTPUT_STREAM (morvek_sqlite_blob_output_stream_get_type ())
#define MORVEK_SQLITE_BLOB_OUTPUT_STREAM(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), MORVEK_SQLITE_TYPE_BLOB_OUTPUT_STREAM, MorvekSqliteBlobOutputStream))
#define MORVEK_SQLITE_BLOB_OUTPUT_STREAM_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST ((klass), MORVEK_SQLITE_TYPE_BLOB_OUTPUT_STREAM, MorvekSqliteBlobOutputStreamClass))
#define MORVEK_SQLITE_IS_BLOB_OUTPUT_STREAM(obj) \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), MORVEK_SQLITE_TYPE_BLOB_OUTPUT_STREAM))
#define MORVEK_SQLITE_IS_BLOB_OUTPUT_STREAM_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_TYPE ((klass), MORVEK_SQLITE_TYPE_BLOB_OUTPUT_STREAM))
#define MORVEK_SQLITE_BLOB_OUTPUT_STREAM_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), MORVEK_SQLITE_TYPE_BLOB_OUTPUT_STREAM, MorvekSqliteBlobOutputStreamClass))

typedef struct _MorvekSqliteBlobOutputStream MorvekSqliteBlobOutputStream;
typedef struct _MorvekSqliteBlobOutputStreamClass MorvekSqliteBlobOutputStreamClass;
typedef struct _MorvekSqliteBlobOutputStreamPrivate MorvekSqliteBlobOutputStreamPrivate;

/**
 * MorvekSqliteBlobOutputStream:
 *
 * Writes into one blob of a #MorvekSqliteDatabase in pieces of any size;
 * also a #GSeekable within the blob. A blob never grows: writing stops at
 * its end. While it is open it holds a reference on its connection.
 */
struct _MorvekSqliteBlobOutputStream {
  GOutputStream parent_instance;
  MorvekSqliteBlobOutputStreamPrivate *priv;
};

/**
 * MorvekSqliteBlobOutputStreamClass:
 * @parent_class: the parent class
 *
 * The class of #MorvekSqliteBlobOutputStream; it adds nothing to
 * #GOutputStreamClass.
 */
struct _MorvekSqliteBlobOutputStreamClass {
  GOutputStreamClass parent_class;
};

G_DEFINE_AUTOPTR_CLEANUP_FUNC (MorvekSqliteBlobOutputStream, g_object_unref)

MORVEK_SQLITE_API GType morvek_sqlite_blob_output_stream_get_type (void) G_GNUC_CONST;
MORVEK_SQLITE_API gint64 morvek_sqlite_blob_output_stream_get_size (MorvekSqliteBlobOutputStream *self);

/* Opening a blob stream on a connection. */
MORVEK_SQLITE_API GOutputStream *morvek_sqlite_database_open_blob_output_stream (MorvekSqliteDatabase *self,
                                                                               const gchar *schema,
                                                                               const gchar *table,
                                                                               const gchar *column,
                                                                               gint64 rowid,
                                                                               GError **error);

G_END_DECLS

#endif /* MORVEK_SQLITE_BLOB_OUTPUT_STREAM_H */
