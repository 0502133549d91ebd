"""Makes PyGObject load this source tree's Python overrides, or none: a
test of the build tree must not pick up overrides installed on the
machine, which PyGObject finds in any gi/overrides directory of sys.path,
its own (where the Debian package puts them) first.

Imported by each Python binding test before gi.repository.MorvekSqlite,
or run as `build_tree_overrides.py SCRIPT` to run a script, such as a
sample of the guide, that way. MORVEK_SQLITE_OVERRIDES names the tree's
overrides file; unset or empty, the script sees the raw introspected API."""

import importlib.abc
import importlib.util
import os
import runpy
import sys

NAME = 'gi.overrides.MorvekSqlite'
tree = os.environ.get('MORVEK_SQLITE_OVERRIDES', '')


class TreeOverrides(importlib.abc.MetaPathFinder):
    """Finds the overrides module in the tree, before any other finder."""

    def find_spec(self, fullname, path, target=None):
        if fullname != NAME:
            return None
        return importlib.util.spec_from_file_location(fullname, tree)


if tree:
    sys.meta_path.insert(0, TreeOverrides())
else:
    # PyGObject takes a module that is None in sys.modules for one that
    # has no overrides.
    sys.modules[NAME] = None

if __name__ == '__main__':
    sys.argv[:] = sys.argv[1:]
    runpy.run_path(sys.argv[0], run_name='__main__')
