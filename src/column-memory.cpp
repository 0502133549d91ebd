/* column-memory.cpp: the memory of a batch's column arrays
 *
 * A batch of many rows holds arrays of megabytes, written once and read
 * once. Freed to malloc, memory of that size goes back to the kernel (it
 * was mapped on its own, or is trimmed off the top of a heap), and the
 * next such batch takes a page fault for every 4 KiB it writes, each page
 * zeroed by the kernel: for 100,000 rows read in gjs through the worker,
 * a tenth of the time. So an array of MORVEK_SQLITE_MAPPED_SIZE or more is
 * a mapping of its own, and a freed one is kept, its pages still in, for
 * the next large array, up to MORVEK_SQLITE_RETAINED_LIMIT bytes in all:
 * enough for the arrays of a batch of 100,000 rows, and less than malloc
 * itself may keep at the top of its heap once it has seen large blocks. The
 * kept pages are not given back with MADV_FREE: measured, the kernel
 * faulted them in again on their next write. Arrays grow by moving page
 * tables (mremap), never their bytes, and an array that shrinks below half
 * of its mapping gives the rest to the kept ones.
 *
 * Smaller arrays, those of a batch of a few thousand rows, stay with
 * malloc, which recycles them well. Every array starts with a header that
 * tells its kind, so it is resized and freed without its caller knowing
 * which it is.
 */

#include "morvek-sqlite-column-memory-private.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct ColumnMemoryHeader {
  /* The length of the mapping, header included; 0 for malloc's memory. */
  gsize mapped_length;
  gsize padding;
};

} // namespace

static_assert (sizeof (ColumnMemoryHeader) == 16, "the arrays after the header keep malloc's alignment");

/* AddressSanitizer guards malloc's memory only: its builds map nothing. */
#if defined(__SANITIZE_ADDRESS__)
#define MORVEK_SQLITE_COLUMN_MEMORY_MAPS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVEK_SQLITE_COLUMN_MEMORY_MAPS 0
#endif
#endif
#ifndef MORVEK_SQLITE_COLUMN_MEMORY_MAPS
#define MORVEK_SQLITE_COLUMN_MEMORY_MAPS 1
#endif

static const gsize MORVEK_SQLITE_MAPPED_SIZE = 256 * 1024;
static const gsize MORVEK_SQLITE_RETAINED_LIMIT = 16 * 1024 * 1024;
#define MORVEK_SQLITE_RETAINED_MAPPINGS 32

static GMutex retained_lock;
/* Each kept mapping's header still tells its length. */
static ColumnMemoryHeader *retained[MORVEK_SQLITE_RETAINED_MAPPINGS];
static guint n_retained;
static gsize retained_bytes;

static ColumnMemoryHeader *
morvek_sqlite_column_memory_header (gpointer data)
{
  return reinterpret_cast<ColumnMemoryHeader *> (static_cast<guint8 *> (data) - sizeof (ColumnMemoryHeader));
}

static gpointer
morvek_sqlite_column_memory_data (ColumnMemoryHeader *header)
{
  return header + 1;
}

static gboolean
morvek_sqlite_column_memory_wants_mapping (gsize size)
{
  return MORVEK_SQLITE_COLUMN_MEMORY_MAPS && size >= MORVEK_SQLITE_MAPPED_SIZE;
}

static gsize
morvek_sqlite_column_memory_mapped_length (gsize size)
{
  /* Asked each time: a static initialised at run time would need the C++
   * runtime's guard, and so libstdc++. */
  gsize page_size = (gsize) sysconf (_SC_PAGESIZE);

  return (sizeof (ColumnMemoryHeader) + size + page_size - 1) / page_size * page_size;
}

/* Out of memory ends the process, as it does in g_malloc(). */
G_NORETURN static void
morvek_sqlite_column_memory_fail (gsize size)
{
  g_error ("%s: failed to map %" G_GSIZE_FORMAT " bytes", G_STRLOC, size);
}

/* ------------------------------------------------------------ retained */

/* The smallest kept mapping of at least @length bytes, taken out of the
 * kept ones; NULL when none is that large. */
static ColumnMemoryHeader *
morvek_sqlite_column_memory_take_retained (gsize length)
{
  _morvek_sqlite_mutex_lock (&retained_lock);
  guint best = n_retained;
  for (guint i = 0; i < n_retained; i++)
    if (retained[i]->mapped_length >= length
        && (best == n_retained || retained[i]->mapped_length < retained[best]->mapped_length))
      best = i;

  ColumnMemoryHeader *header = NULL;
  if (best < n_retained)
    {
      header = retained[best];
      retained_bytes -= header->mapped_length;
      retained[best] = retained[--n_retained];
    }
  _morvek_sqlite_mutex_unlock (&retained_lock);
  return header;
}

/* Keeps the mapping @header starts, or unmaps it when the kept ones are
 * at their limit or it is too small for any array to take. */
static void
morvek_sqlite_column_memory_release (ColumnMemoryHeader *header)
{
  gsize length = header->mapped_length;
  gboolean takeable = length >= morvek_sqlite_column_memory_mapped_length (MORVEK_SQLITE_MAPPED_SIZE);

  _morvek_sqlite_mutex_lock (&retained_lock);
  gboolean kept =
    takeable && n_retained < MORVEK_SQLITE_RETAINED_MAPPINGS && retained_bytes + length <= MORVEK_SQLITE_RETAINED_LIMIT;
  if (kept)
    {
      retained[n_retained++] = header;
      retained_bytes += length;
    }
  _morvek_sqlite_mutex_unlock (&retained_lock);
  if (!kept)
    munmap (header, length);
}

/* ------------------------------------------------------------- mappings */

/* A mapping for @size bytes: a kept one, which holds what its last array
 * left there (@reused TRUE), or a new one, zeroed. */
static ColumnMemoryHeader *
morvek_sqlite_column_memory_map (gsize size, gboolean *reused)
{
  gsize length = morvek_sqlite_column_memory_mapped_length (size);
  ColumnMemoryHeader *header = morvek_sqlite_column_memory_take_retained (length);
  *reused = header != NULL;
  if (header != NULL)
    return header;

  gpointer start = mmap (NULL, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (G_UNLIKELY (start == MAP_FAILED))
    morvek_sqlite_column_memory_fail (size);
  header = static_cast<ColumnMemoryHeader *> (start);
  header->mapped_length = length;
  return header;
}

static ColumnMemoryHeader *
morvek_sqlite_column_memory_malloc (gsize size, gboolean zeroed)
{
  gsize total = sizeof (ColumnMemoryHeader) + size;
  auto *header = static_cast<ColumnMemoryHeader *> (zeroed ? g_malloc0 (total) : g_malloc (total));

  header->mapped_length = 0;
  return header;
}

/* Memory for @size bytes, zeroed when @zeroed. */
static ColumnMemoryHeader *
morvek_sqlite_column_memory_allocate (gsize size, gboolean zeroed)
{
  if (!morvek_sqlite_column_memory_wants_mapping (size))
    return morvek_sqlite_column_memory_malloc (size, zeroed);

  gboolean reused;
  ColumnMemoryHeader *header = morvek_sqlite_column_memory_map (size, &reused);
  if (zeroed && reused)
    memset (morvek_sqlite_column_memory_data (header), 0, size);
  return header;
}

/* The first MIN (@old_size, @size) bytes of @header's array in new memory
 * of @size bytes; @header is freed. */
static ColumnMemoryHeader *
morvek_sqlite_column_memory_move (ColumnMemoryHeader *header, gsize old_size, gsize size)
{
  ColumnMemoryHeader *moved = morvek_sqlite_column_memory_allocate (size, FALSE);

  memcpy (morvek_sqlite_column_memory_data (moved), morvek_sqlite_column_memory_data (header), MIN (old_size, size));
  _morvek_sqlite_column_memory_free (morvek_sqlite_column_memory_data (header));
  return moved;
}

/* A mapped array resized to @size bytes. Down to half of its mapping it
 * stays as it is; below that it gives the rest of the mapping to the kept
 * ones. To grow, it moves into a kept mapping large enough, or else grows
 * where it is. (Giving back every page past a shrinking array's end was
 * measured too: reading large results again and again got slower.) */
static ColumnMemoryHeader *
morvek_sqlite_column_memory_remap (ColumnMemoryHeader *header, gsize old_size, gsize size)
{
  gsize length = morvek_sqlite_column_memory_mapped_length (size);
  if (length <= header->mapped_length && length >= header->mapped_length / 2)
    return header;

  /* The pages past what the array keeps stay faulted in, for the next. */
  if (length < header->mapped_length)
    {
      auto *rest = reinterpret_cast<ColumnMemoryHeader *> (reinterpret_cast<guint8 *> (header) + length);
      rest->mapped_length = header->mapped_length - length;
      header->mapped_length = length;
      morvek_sqlite_column_memory_release (rest);
      return header;
    }

  ColumnMemoryHeader *kept = morvek_sqlite_column_memory_take_retained (length);
  if (kept != NULL)
    {
      memcpy (morvek_sqlite_column_memory_data (kept), morvek_sqlite_column_memory_data (header), old_size);
      morvek_sqlite_column_memory_release (header);
      return kept;
    }

  gpointer start = mremap (header, header->mapped_length, length, MREMAP_MAYMOVE);
  if (G_UNLIKELY (start == MAP_FAILED))
    morvek_sqlite_column_memory_fail (size);
  header = static_cast<ColumnMemoryHeader *> (start);
  header->mapped_length = length;
  return header;
}

/* ------------------------------------------------------------- internals */

gpointer
_morvek_sqlite_column_memory_new0 (gsize size)
{
  return morvek_sqlite_column_memory_data (morvek_sqlite_column_memory_allocate (size, TRUE));
}

gpointer
_morvek_sqlite_column_memory_resize (gpointer data, gsize old_size, gsize size)
{
  if (data == NULL)
    return _morvek_sqlite_column_memory_new0 (size);

  ColumnMemoryHeader *header = morvek_sqlite_column_memory_header (data);
  gboolean mapped = header->mapped_length != 0;

  if (mapped != morvek_sqlite_column_memory_wants_mapping (size))
    header = morvek_sqlite_column_memory_move (header, old_size, size);
  else if (mapped)
    header = morvek_sqlite_column_memory_remap (header, old_size, size);
  else
    header = static_cast<ColumnMemoryHeader *> (g_realloc (header, sizeof (ColumnMemoryHeader) + size));
  return morvek_sqlite_column_memory_data (header);
}

void
_morvek_sqlite_column_memory_free (gpointer data)
{
  if (data == NULL)
    return;

  ColumnMemoryHeader *header = morvek_sqlite_column_memory_header (data);
  if (header->mapped_length != 0)
    morvek_sqlite_column_memory_release (header);
  else
    g_free (header);
}
