/* support.cpp: what the benchmark programs share. */

#include "support.h"

#include <glib/gstdio.h>
#include <stdio.h>
#include <stdlib.h>

// Holds the one temporary directory of the process, created on first request and emptied and
// removed at exit, and gathers benchmark medians as they are reported.
static gchar *bench_directory = NULL;

static void
bench_directory_remove (void)
{
  GDir *dir = g_dir_open (bench_directory, 0, NULL);
  const gchar *name;

  while (dir != NULL && (name = g_dir_read_name (dir)) != NULL)
    {
      gchar *path = g_build_filename (bench_directory, name, NULL);
      g_remove (path);
      g_free (path);
    }
  if (dir != NULL)
    g_dir_close (dir);
  g_rmdir (bench_directory);
  g_clear_pointer (&bench_directory, g_free);
}

const gchar *
bench_temporary_directory (const gchar *prefix)
{
  // Later calls get the same directory, whatever their prefix.
  if (bench_directory != NULL)
    return bench_directory;

  GError *error = NULL;
  gchar *tmpl = g_strconcat (prefix, "-XXXXXX", NULL);
  bench_directory = g_dir_make_tmp (tmpl, &error);
  g_free (tmpl);
  if (bench_directory == NULL)
    {
      fprintf (stderr, "temporary directory: %s\n", error->message);
      exit (EXIT_FAILURE);
    }
  // Registered only once the directory exists, so the handler never sees a NULL path.
  atexit (bench_directory_remove);
  return bench_directory;
}

void
BenchMedianReporter::ReportRuns (const std::vector<Run> &reports)
{
  ConsoleReporter::ReportRuns (reports);
  // The key is the bare registered name, without suffixes such as "/repeats:5", so callers can
  // look it up as they registered it.
  for (const Run &run : reports)
    if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
      medians[run.run_name.function_name] = real_time_ ? run.GetAdjustedRealTime () : run.GetAdjustedCPUTime ();
}
