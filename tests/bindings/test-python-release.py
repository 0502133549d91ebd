"""A statement let go while a SQL function written in Python runs inside a
step of the same connection on another thread: the thread that steps
holds the connection and waits for the GIL, the thread that lets go holds
the GIL. Each case runs in a process of its own, which this test waits
for with a limit, so that a hang fails the case instead of the test."""

import gc
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import gi

import build_tree_overrides  # noqa: E402,F401 (before MorvekSqlite's import)

gi.require_version('MorvekSqlite', '1.0')
from gi.repository import GLib, MorvekSqlite  # noqa: E402

# Counts until the case says stop; every row calls the Python function.
COUNTING = ('WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE keep_going (i)) '
            'SELECT count (*) FROM s')
# What a case may take on a busy machine, all cases at once.
LIMIT_SECONDS = 60


# What each case lets go of: made before the other thread steps, with
# the call that drops it while it steps.

def half_run(statement):
    statement.step()
    held = [statement]
    return held.clear


def prepared(db):
    return half_run(db.prepare('SELECT 1 UNION ALL SELECT 2'))


def introspected(db):
    return half_run(MorvekSqlite.Database.prepare(db, 'SELECT 1 UNION ALL SELECT 2'))


def in_a_cycle(db):
    cycle = [MorvekSqlite.Database.prepare(db, 'SELECT 1')]
    cycle.append(cycle)
    held = [cycle]
    del cycle

    def drop():
        held.clear()
        gc.collect()
    return drop


def cached(db):
    """The statements the connection keeps for query_row, as close drops
    them before it closes."""
    import gi.overrides.MorvekSqlite as overrides
    db.query_row('SELECT 2')
    return overrides._connection(db).statements.clear


DROPS = {
    'prepared': prepared,
    'introspected': introspected,
    'cycle': in_a_cycle,
    'cached': cached,
}


class Stepper(object):
    """Runs COUNTING on another thread: the connection's worker
    (query_async) or a Python thread of its own (query_row)."""

    def __init__(self, db, kind):
        self.db = db
        self.kind = kind
        self.outcome = []
        self.loop = GLib.MainLoop()
        if kind == 'worker':
            db.query_async(COUNTING, None, None, self.done)
        else:
            self.thread = threading.Thread(target=self.run_sync)
            self.thread.start()

    def done(self, db, result):
        try:
            self.outcome.append(db.query_finish(result).get_int64_column(0)[0])
        except GLib.Error as error:
            self.outcome.append(error)
        self.loop.quit()

    def run_sync(self):
        try:
            self.outcome.append(self.db.query_row(COUNTING)[0])
        except GLib.Error as error:
            self.outcome.append(error)

    def wait(self):
        if self.kind == 'worker':
            if not self.outcome:
                self.loop.run()
        else:
            self.thread.join()
        return self.outcome[0]


def run_case(stepper_kind, drop_name):
    """The case in this process: prints what it reached."""
    with tempfile.TemporaryDirectory() as directory:
        db = MorvekSqlite.Database.open(os.path.join(directory, 'release.db'),
                                        MorvekSqlite.OpenMode.READWRITE_CREATE, False)
        entered = threading.Event()
        stop = threading.Event()

        def keep_going(i):
            entered.set()
            return 0 if stop.is_set() else 1

        db.create_function('keep_going', 1, keep_going)
        drop = DROPS[drop_name if drop_name != 'close' else 'cached'](db)
        stepper = Stepper(db, stepper_kind)
        # The other thread is inside the step from here until stop is set.
        entered.wait()
        if drop_name == 'close':
            db.close()
            print('closed', flush=True)
            outcome = stepper.wait()
            print('stepper:', 'error' if isinstance(outcome, GLib.Error) else outcome, flush=True)
            return
        drop()
        print('dropped', flush=True)
        stop.set()
        outcome = stepper.wait()
        print('stepper:', outcome, flush=True)
        db.close()
        print('closed', flush=True)


class Release(unittest.TestCase):
    def test_letting_go_of_a_statement_while_a_python_function_steps(self):
        # A close while a Python thread steps waits for that step, which
        # nothing here ends: the worker's step, a close interrupts.
        cases = [(stepper, drop) for stepper in ('worker', 'thread') for drop in DROPS]
        cases.append(('worker', 'close'))
        processes = {case: subprocess.Popen([sys.executable, __file__, '--case', case[0], case[1]],
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                     for case in cases}
        deadline = time.monotonic() + LIMIT_SECONDS
        for case, process in processes.items():
            with self.subTest(stepper=case[0], drop=case[1]):
                try:
                    output, _ = process.communicate(timeout=max(deadline - time.monotonic(), 1))
                except subprocess.TimeoutExpired:
                    process.kill()
                    output, _ = process.communicate()
                    self.fail('%s stepping, %s: hung after %r' % (case[0], case[1], output))
                self.assertEqual(process.returncode, 0, output)
                lines = output.splitlines()
                if case[1] == 'close':
                    self.assertEqual(lines, ['closed', 'stepper: error'])
                else:
                    self.assertEqual(lines[0], 'dropped')
                    self.assertRegex(lines[1], r'^stepper: [0-9]+$')
                    self.assertEqual(lines[2:], ['closed'])


if __name__ == '__main__':
    if sys.argv[1:2] == ['--case']:
        run_case(sys.argv[2], sys.argv[3])
    else:
        unittest.main()
