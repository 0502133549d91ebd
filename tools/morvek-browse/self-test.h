/* self-test.h: morvek-browse's test mode. */

#ifndef SELF_TEST_H
#define SELF_TEST_H

#include "browse-window.h"

G_BEGIN_DECLS

typedef struct {
  /* Rows the table must hold, or -1. */
  gint expect_rows;
  /* The first row's cells as the window must show them, or NULL. */
  gchar **expect_cells;
  /* A text the error shown in the window must contain; the test then
   * expects an error instead of a table. */
  gchar *expect_error;
  /* Where to save the window's picture, or NULL. */
  gchar *screenshot;
  gint timeout;
  /* Steps to drive the window by, one a line, in place of the checks
   * above, and where their screenshots go. */
  gchar *script;
  gchar *screenshot_dir;
} SelfTestOptions;

typedef struct _SelfTest SelfTest;

/* Watches @browse from before its window is shown: the test ends by
 * destroying the window. */
SelfTest *self_test_start (BrowseWindow *browse, const SelfTestOptions *options);
/* The exit status: 0 when every check passed. */
gint self_test_finish (SelfTest *test);

/* The same with a --script of steps (self-script.c). */
typedef struct _SelfScript SelfScript;

SelfScript *self_script_start (BrowseWindow *browse, const SelfTestOptions *options);
gint self_script_finish (SelfScript *script);

/* Saves a picture of @widget as it draws now. */
gboolean self_test_save_screenshot (GtkWidget *widget, const gchar *path, GError **error);

G_END_DECLS

#endif /* SELF_TEST_H */
