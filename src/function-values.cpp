/* function-values.cpp: the values of SQL functions between SQLite and
 * GLib: arguments as GValues, results and errors back into SQLite. */

#include "morvek-sqlite-function-values-private.h"

// Converts values across the border between SQL and GLib in both directions. On the way in, the
// trampolines turn each SQLite argument into a GValue that they unset after the call. On the way
// out, the callback's GValue is matched on its fundamental type, then on the two boxed byte types,
// and variants are unpacked by a helper that may call itself. A value with no SQL counterpart, or
// an unsigned one too large, fails the call with SQLITE_MISMATCH. Errors set by a callback take a
// separate path, which decides how much of the domain, code and message SQLite sees.
void
_morvek_sqlite_value_from_sqlite (sqlite3_value *value, GValue *out)
{
  // The storage class is read before any accessor, because sqlite3_value_text() may convert the
  // value in place and the type is undefined after that.
  switch (sqlite3_value_type (value))
    {
    case SQLITE_INTEGER:
      g_value_init (out, G_TYPE_INT64);
      g_value_set_int64 (out, sqlite3_value_int64 (value));
      break;
    case SQLITE_FLOAT:
      g_value_init (out, G_TYPE_DOUBLE);
      g_value_set_double (out, sqlite3_value_double (value));
      break;
      case SQLITE_TEXT: {
        const gchar *text = (const gchar *) sqlite3_value_text (value);
        // Asked for after the text, so that the size is that of the UTF-8 form just produced.
        int size = sqlite3_value_bytes (value);

        // If SQLite gave no text, the value stays a string holding NULL. A zero byte inside the
        // text also fails the validation, so such text takes the repairing branch.
        g_value_init (out, G_TYPE_STRING);
        /* SQLite's text lives as long as the call; text that is not UTF-8
         * is given repaired, as no binding could read it. */
        if (text != NULL && g_utf8_validate_len (text, size, NULL))
          g_value_set_static_string (out, text);
        else if (text != NULL)
          g_value_take_string (out, g_utf8_make_valid (text, size));
        break;
      }
    case SQLITE_BLOB:
      g_value_init (out, G_TYPE_BYTES);
      // The bytes are copied and the GValue owns the new reference. An empty blob becomes a GBytes
      // of size 0, not a NULL.
      g_value_take_boxed (out, g_bytes_new (sqlite3_value_blob (value), sqlite3_value_bytes (value)));
      break;
    default:
      // SQL NULL becomes an initialised variant value holding NULL: it can be unset like the
      // others, and a callback that returns it unchanged yields NULL again.
      g_value_init (out, G_TYPE_VARIANT);
      break;
    }
}

static void
morvek_sqlite_report_result_type (sqlite3_context *context, const gchar *name, const gchar *type_name)
{
  g_autofree gchar *message = g_strdup_printf ("%s: cannot return a value of type '%s'", name, type_name);

  sqlite3_result_error (context, message, -1);
  // Must follow sqlite3_result_error(), which resets the code to SQLITE_ERROR.
  sqlite3_result_error_code (context, SQLITE_MISMATCH);
}

static void
morvek_sqlite_result_unsigned (sqlite3_context *context, const gchar *name, guint64 value, const gchar *type_name)
{
  // The largest value that passes is 9223372036854775807. One more would turn negative in the cast
  // below, so it is refused instead.
  if (value > (guint64) G_MAXINT64)
    {
      g_autofree gchar *message =
        g_strdup_printf ("%s: the value %" G_GUINT64_FORMAT " of type '%s' does not fit a 64-bit signed integer", name,
                         value, type_name);
      sqlite3_result_error (context, message, -1);
      sqlite3_result_error_code (context, SQLITE_MISMATCH);
      return;
    }
  sqlite3_result_int64 (context, (sqlite3_int64) value);
}

static void
morvek_sqlite_result_variant (sqlite3_context *context, const gchar *name, GVariant *variant)
{
  // Both a missing variant and the empty tuple stand for SQL NULL.
  if (variant == NULL || g_variant_is_of_type (variant, G_VARIANT_TYPE_UNIT))
    {
      sqlite3_result_null (context);
      return;
    }
  if (g_variant_is_of_type (variant, G_VARIANT_TYPE_VARIANT))
    {
      // A boxed variant is unwrapped one level per call, so an int32 5 boxed twice arrives as 5.
      // The reference to the inner variant is released on return, which the copying
      // SQLITE_TRANSIENT results allow.
      g_autoptr (GVariant) inner = g_variant_get_variant (variant);
      morvek_sqlite_result_variant (context, name, inner);
      return;
    }

  switch (g_variant_classify (variant))
    {
    case G_VARIANT_CLASS_BOOLEAN:
      sqlite3_result_int64 (context, g_variant_get_boolean (variant));
      return;
    case G_VARIANT_CLASS_BYTE:
      sqlite3_result_int64 (context, g_variant_get_byte (variant));
      return;
    case G_VARIANT_CLASS_INT16:
      sqlite3_result_int64 (context, g_variant_get_int16 (variant));
      return;
    case G_VARIANT_CLASS_UINT16:
      sqlite3_result_int64 (context, g_variant_get_uint16 (variant));
      return;
    case G_VARIANT_CLASS_INT32:
      sqlite3_result_int64 (context, g_variant_get_int32 (variant));
      return;
    case G_VARIANT_CLASS_UINT32:
      sqlite3_result_int64 (context, g_variant_get_uint32 (variant));
      return;
    case G_VARIANT_CLASS_INT64:
      sqlite3_result_int64 (context, g_variant_get_int64 (variant));
      return;
    case G_VARIANT_CLASS_UINT64:
      morvek_sqlite_result_unsigned (context, name, g_variant_get_uint64 (variant), "guint64");
      return;
    case G_VARIANT_CLASS_DOUBLE:
      sqlite3_result_double (context, g_variant_get_double (variant));
      return;
      case G_VARIANT_CLASS_STRING: {
        gsize size = 0;
        const gchar *text = g_variant_get_string (variant, &size);
        sqlite3_result_text64 (context, text, size, SQLITE_TRANSIENT, SQLITE_UTF8);
        return;
      }
    // Leaves containers, and also object paths and signatures, which have classes of their own and
    // are not treated as strings.
    default:
      break;
    }

  if (g_variant_is_of_type (variant, G_VARIANT_TYPE_BYTESTRING))
    {
      // The size is that of the whole array, so a terminating zero byte stored in it is part of
      // the blob: "ab" stored as a bytestring gives 3 bytes.
      gsize size = g_variant_get_size (variant);
      const void *data = g_variant_get_data (variant);
      // A NULL pointer would make the result SQL NULL, so an empty array passes a non-NULL pointer
      // with size 0 to stay an empty blob.
      sqlite3_result_blob64 (context, data != NULL ? data : "", size, SQLITE_TRANSIENT);
      return;
    }

  g_autofree gchar *type_name = g_strdup_printf ("GVariant of type '%s'", g_variant_get_type_string (variant));
  morvek_sqlite_report_result_type (context, name, type_name);
}

void
_morvek_sqlite_result_from_value (sqlite3_context *context, const gchar *name, const GValue *value)
{
  // A callback that never initialised its result leaves the zeroed GValue of the invocation, which
  // counts as NULL.
  if (!G_IS_VALUE (value))
    {
      sqlite3_result_null (context);
      return;
    }

  GType type = G_VALUE_TYPE (value);
  // Switching on the fundamental type lets registered enum and flags types match their base case.
  switch (G_TYPE_FUNDAMENTAL (type))
    {
    case G_TYPE_BOOLEAN:
      sqlite3_result_int64 (context, g_value_get_boolean (value));
      return;
    case G_TYPE_CHAR:
      sqlite3_result_int64 (context, g_value_get_schar (value));
      return;
    case G_TYPE_UCHAR:
      sqlite3_result_int64 (context, g_value_get_uchar (value));
      return;
    case G_TYPE_INT:
      sqlite3_result_int64 (context, g_value_get_int (value));
      return;
    case G_TYPE_UINT:
      sqlite3_result_int64 (context, g_value_get_uint (value));
      return;
    case G_TYPE_LONG:
      sqlite3_result_int64 (context, g_value_get_long (value));
      return;
    case G_TYPE_ULONG:
      morvek_sqlite_result_unsigned (context, name, g_value_get_ulong (value), "gulong");
      return;
    case G_TYPE_INT64:
      sqlite3_result_int64 (context, g_value_get_int64 (value));
      return;
    case G_TYPE_UINT64:
      morvek_sqlite_result_unsigned (context, name, g_value_get_uint64 (value), "guint64");
      return;
    case G_TYPE_ENUM:
      sqlite3_result_int64 (context, g_value_get_enum (value));
      return;
    case G_TYPE_FLAGS:
      sqlite3_result_int64 (context, g_value_get_flags (value));
      return;
    case G_TYPE_FLOAT:
      sqlite3_result_double (context, g_value_get_float (value));
      return;
    case G_TYPE_DOUBLE:
      sqlite3_result_double (context, g_value_get_double (value));
      return;
      case G_TYPE_STRING: {
        const gchar *text = g_value_get_string (value);
        if (text == NULL)
          sqlite3_result_null (context);
        else
          sqlite3_result_text (context, text, -1, SQLITE_TRANSIENT);
        return;
      }
    case G_TYPE_VARIANT:
      morvek_sqlite_result_variant (context, name, g_value_get_variant (value));
      return;
    case G_TYPE_POINTER:
      // Only a NULL pointer has an SQL meaning; another one goes on to the type report at the end.
      if (g_value_get_pointer (value) == NULL)
        {
          sqlite3_result_null (context);
          return;
        }
      break;
    default:
      break;
    }

  // Boxed types share one fundamental type, so they are told apart here by their exact type.
  if (type == G_TYPE_BYTES)
    {
      auto *bytes = static_cast<GBytes *> (g_value_get_boxed (value));
      if (bytes == NULL)
        {
          sqlite3_result_null (context);
          return;
        }
      gsize size = 0;
      gconstpointer data = g_bytes_get_data (bytes, &size);
      // SQLite must copy the data, since morvek_sqlite_invocation_finish() unsets the value right
      // after this returns.
      sqlite3_result_blob64 (context, data != NULL ? data : "", size, SQLITE_TRANSIENT);
      return;
    }
  if (type == G_TYPE_BYTE_ARRAY)
    {
      auto *array = static_cast<GByteArray *> (g_value_get_boxed (value));
      if (array == NULL)
        sqlite3_result_null (context);
      else
        sqlite3_result_blob64 (context, array->len > 0 ? (const void *) array->data : "", array->len, SQLITE_TRANSIENT);
      return;
    }

  morvek_sqlite_report_result_type (context, name, g_type_name (type));
}

/* The names of gjs's error codes for the JavaScript exceptions it turns
 * into errors of its domain, in the order of its enumeration. */
static const gchar *const morvek_sqlite_js_error_names[] = { "Error",       "EvalError",      "InternalError",
                                                             "RangeError",  "ReferenceError", "StopIteration",
                                                             "SyntaxError", "TypeError",      "URIError" };

/* Fails the statement with the callback's error. One of the library's
 * domain is taken as it is, message and code; any other fails with
 * SQLITE_ERROR, its message after the function's name (and, for an
 * exception gjs turned into an error, after the exception's class). */
void
_morvek_sqlite_result_error (sqlite3_context *context, const gchar *name, const GError *error)
{
  // This also passes on the SQLITE_MISUSE of a call that could not be carried, whose message
  // already names the function. An error of this domain with code SQLITE_OK goes on below, so that
  // it still fails with SQLITE_ERROR.
  if (error->domain == MORVEK_SQLITE_SQLITE_ERROR && error->code != SQLITE_OK)
    {
      sqlite3_result_error (context, error->message, -1);
      sqlite3_result_error_code (context, error->code);
      return;
    }

  g_autofree gchar *message = NULL;
  // The domain is compared by its string, which needs no symbol of gjs. The code is checked
  // against the table before it indexes it: code 7 gives "name: TypeError: message", while code 9
  // gets the plain form.
  if (g_strcmp0 (g_quark_to_string (error->domain), "gjs-js-error-quark") == 0 && error->code >= 0
      && (gsize) error->code < G_N_ELEMENTS (morvek_sqlite_js_error_names))
    message = g_strdup_printf ("%s: %s: %s", name, morvek_sqlite_js_error_names[error->code], error->message);
  else
    message = g_strdup_printf ("%s: %s", name, error->message);
  sqlite3_result_error (context, message, -1);
  sqlite3_result_error_code (context, SQLITE_ERROR);
}
