/* thread-roots-check.c: shows the thread LeakSanitizer does not scan, and
 * that fuzz_thread_roots_register() makes it seen.
 *
 * A thread that holds a block in its TLS only waits while the leak check
 * runs. Threads are started and joined until one gets a kernel id that an
 * earlier, joined thread of this process had (at most pid_max of them):
 * the check then reports its block, unless the thread roots are
 * registered. Exits 0 when the registered roots keep the block found. */

#define _GNU_SOURCE

#include "thread-roots.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sanitizer/lsan_interface.h>

static __thread void *held;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int stage;
static long holder_id;

static void *
hold (void *data)
{
  (void) data;
  held = malloc (1000);
  pthread_mutex_lock (&lock);
  holder_id = syscall (SYS_gettid);
  stage = 1;
  pthread_cond_broadcast (&changed);
  while (stage != 2)
    pthread_cond_wait (&changed, &lock);
  pthread_mutex_unlock (&lock);
  free (held);
  return NULL;
}

static void
set_stage (int value)
{
  pthread_mutex_lock (&lock);
  stage = value;
  pthread_cond_broadcast (&changed);
  pthread_mutex_unlock (&lock);
}

int
main (void)
{
  static char used[1 << 22];
  long pid_max = 0;
  FILE *file = fopen ("/proc/sys/kernel/pid_max", "r");
  if (file == NULL || fscanf (file, "%ld", &pid_max) != 1 || pid_max <= 0 || pid_max > (long) sizeof used)
    pid_max = sizeof used;
  if (file != NULL)
    fclose (file);

  for (long started = 0; started <= pid_max + 1000; started++)
    {
      pthread_t thread;
      set_stage (0);
      if (pthread_create (&thread, NULL, hold, NULL) != 0)
        return 2;
      pthread_mutex_lock (&lock);
      while (stage != 1)
        pthread_cond_wait (&changed, &lock);
      pthread_mutex_unlock (&lock);

      if (used[holder_id])
        {
          printf ("thread %ld has the id of a joined thread, after %ld threads\n", holder_id, started);
          fflush (stdout);
          int unseen = __lsan_do_recoverable_leak_check ();
          printf ("without its roots, its block is %s\n", unseen ? "reported as leaked" : "found");
          fuzz_thread_roots_register ();
          int leaked = __lsan_do_recoverable_leak_check ();
          fuzz_thread_roots_release ();
          printf ("with its roots registered, its block is %s\n", leaked ? "reported as leaked" : "found");
          set_stage (2);
          pthread_join (thread, NULL);
          return leaked ? 1 : 0;
        }
      set_stage (2);
      pthread_join (thread, NULL);
      used[holder_id] = 1;
    }
  printf ("no thread id came again\n");
  return 77;
}
