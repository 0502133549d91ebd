/* thread-roots.c: lets LeakSanitizer see every thread of the process.
 *
 * LeakSanitizer finds a thread's stack and TLS by looking its kernel id up
 * in the sanitizer's thread registry. A joined thread stays there under
 * the id it had (the runtime's pthread_join does not retire it), so a
 * later thread that the kernel gives the same id is taken for that
 * finished one and not scanned at all. Kernel ids wrap at pid_max, within
 * a minute on a busy machine; from then on, whatever only such a thread
 * holds is reported as leaked. In the fuzzer these are GLib's per-thread
 * blocks, held in the TLS of the threads of GLib's pool that run the
 * blob streams' async calls: its slice allocator's magazines (2032 bytes)
 * and its main loop's dispatch record (16 bytes), both from g_malloc0.
 *
 * Before the leak check that follows an input, what LeakSanitizer would
 * scan of each other thread, its stack from the stack pointer up to the
 * top of its mapping, where glibc keeps the static TLS and the thread
 * descriptor with the thread's keys, is registered as a root region. The
 * next input takes them back, so that nothing of a thread that has ended
 * since keeps memory reachable. A thread caught running has no stack
 * pointer to read: it is given a few turns to reach its wait (a pool
 * thread that has just returned its task), then left to the registry. */

#define _GNU_SOURCE

#include "thread-roots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sanitizer/lsan_interface.h>

enum { MAX_THREADS = 256 };

typedef struct {
  unsigned long begin;
  unsigned long end;
} Region;

typedef struct {
  long tid;
  unsigned long sp;
  Region mapping;
} Thread;

static Region registered[MAX_THREADS];
static int n_registered;

/* Reads all of @path into @buffer, NUL-terminated; the length, or -1. */
static long
read_file (const char *path, char *buffer, size_t size)
{
  int fd = open (path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  size_t length = 0;
  for (ssize_t n; length + 1 < size && (n = read (fd, buffer + length, size - 1 - length)) != 0;)
    {
      if (n < 0)
        {
          close (fd);
          return -1;
        }
      length += (size_t) n;
    }
  close (fd);
  buffer[length] = '\0';
  return (long) length;
}

/* The stack pointer of thread @tid while it waits, from the second last
 * field of its syscall file ("running" has none); 0 if unknown. */
static unsigned long
stack_pointer (long tid)
{
  char path[64], text[512];
  snprintf (path, sizeof path, "/proc/self/task/%ld/syscall", tid);
  if (read_file (path, text, sizeof text) <= 0 || strncmp (text, "running", 7) == 0)
    return 0;

  char *fields[16];
  int n = 0;
  for (char *save = NULL, *field = strtok_r (text, " \n", &save); field != NULL && n < 16;
       field = strtok_r (NULL, " \n", &save))
    fields[n++] = field;
  return n >= 3 ? strtoul (fields[n - 2], NULL, 16) : 0;
}

/* The mapping of the thread each stack pointer of @threads belongs to,
 * from /proc/self/maps, read a line at a time. */
static void
find_mappings (Thread *threads, int n_threads)
{
  int fd = open ("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  static char buffer[1 << 16];
  size_t kept = 0;
  for (ssize_t n; (n = read (fd, buffer + kept, sizeof buffer - 1 - kept)) > 0;)
    {
      size_t length = kept + (size_t) n;
      buffer[length] = '\0';
      char *line = buffer;
      for (char *newline; (newline = strchr (line, '\n')) != NULL; line = newline + 1)
        {
          *newline = '\0';
          char *rest;
          unsigned long begin = strtoul (line, &rest, 16);
          unsigned long end = *rest == '-' ? strtoul (rest + 1, &rest, 16) : 0;
          for (int i = 0; i < n_threads; i++)
            if (threads[i].sp >= begin && threads[i].sp < end)
              threads[i].mapping = (Region) { begin, end };
        }
      kept = length - (size_t) (line - buffer);
      memmove (buffer, line, kept);
    }
  close (fd);
}

void
fuzz_thread_roots_register (void)
{
  /* The threads of the last call, whose mappings stay as long as they
   * live: most inputs meet the same few, and need not read the maps. */
  static Thread known[MAX_THREADS];
  static int n_known;
  Thread threads[MAX_THREADS];
  int n_threads = 0;
  int unknown = 0;
  const long self = syscall (SYS_gettid);

  fuzz_thread_roots_release ();
  DIR *tasks = opendir ("/proc/self/task");
  if (tasks == NULL)
    return;
  for (struct dirent *entry; (entry = readdir (tasks)) != NULL && n_threads < MAX_THREADS;)
    {
      long tid = strtol (entry->d_name, NULL, 10);
      if (tid <= 0 || tid == self || tid == getpid ())
        continue;
      /* A thread on its way into a wait, such as a pool thread that has
       * just returned its task, is let to get there. */
      unsigned long sp = stack_pointer (tid);
      for (int tries = 0; sp == 0 && tries < 100; tries++)
        {
          sched_yield ();
          sp = stack_pointer (tid);
        }
      if (sp == 0)
        continue;
      Thread *thread = &threads[n_threads++];
      *thread = (Thread) { tid, sp, { 0, 0 } };
      for (int i = 0; i < n_known; i++)
        if (known[i].tid == tid && sp >= known[i].mapping.begin && sp < known[i].mapping.end)
          thread->mapping = known[i].mapping;
      unknown |= thread->mapping.end == 0;
    }
  closedir (tasks);

  if (unknown)
    find_mappings (threads, n_threads);
  n_known = 0;
  for (int i = 0; i < n_threads; i++)
    if (threads[i].mapping.end != 0)
      {
        Region region = { threads[i].sp & ~7UL, threads[i].mapping.end };
        __lsan_register_root_region ((const void *) region.begin, region.end - region.begin);
        registered[n_registered++] = region;
        known[n_known++] = threads[i];
      }
}

void
fuzz_thread_roots_release (void)
{
  for (int i = 0; i < n_registered; i++)
    __lsan_unregister_root_region ((const void *) registered[i].begin, registered[i].end - registered[i].begin);
  n_registered = 0;
}
