#!/usr/bin/env python3
"""Types into morvek-sql in a real terminal, as a user would.

test-interactive.py TMUX PROGRAM. The program runs in a tmux session of
its own (a private server socket), keys are sent with send-keys and the
screen is read with capture-pane. Every wait polls the screen up to a
deadline, so a missing answer fails the test rather than hanging it.
"""

import os
import re
import shlex
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

TMUX, PROGRAM = sys.argv[1:3]
PROGRAM = os.path.abspath(PROGRAM)
DEADLINE = 20
failures = []


class Terminal:
    def __init__(self, tmp, command):
        self.socket = os.path.join(tmp, "tmux.sock")
        # The shell around the program keeps the pane open once it exits,
        # so its status can be read; Ctrl-C reaches it too, and must not
        # end it (a trap, unlike an ignored signal, is not inherited).
        script = f"trap : INT; {command}; echo \"[exited $?]\"; sleep 600"
        self.tmux("new-session", "-d", "-x", "160", "-y", "50", "sh", "-c", script)

    def tmux(self, *args):
        return subprocess.run([TMUX, "-S", self.socket, "-f", "/dev/null", *args], check=True,
                              capture_output=True, timeout=DEADLINE).stdout.decode()

    def screen(self):
        # -J joins wrapped lines; -S - takes the history above the screen too.
        return self.tmux("capture-pane", "-p", "-J", "-S", "-")

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def type(self, text):
        # tmux reads a ";" that ends an argument as the end of its command.
        if text.endswith(";"):
            text = text[:-1] + "\\;"
        self.tmux("send-keys", "-l", text)

    def wait_for(self, text, count=1, retry=None):
        """Waits until @text shows @count times; @retry() runs each second."""
        end = time.monotonic() + DEADLINE
        next_retry = time.monotonic() + 1
        while time.monotonic() < end:
            if self.screen().count(text) >= count:
                return True
            if retry is not None and time.monotonic() >= next_retry:
                retry()
                next_retry += 1
            time.sleep(0.05)
        failures.append(f"never saw {text!r} (x{count}); the screen:\n{self.screen()}")
        return False

    def close(self):
        subprocess.run([TMUX, "-S", self.socket, "kill-server"], capture_output=True)


def start(tmp, db):
    """morvek-sql on @db, its history under @tmp, waiting at the prompt."""
    env = f"env XDG_STATE_HOME={shlex.quote(os.path.join(tmp, 'state'))} HOME={shlex.quote(tmp)}"
    term = Terminal(tmp, f"{env} {shlex.quote(PROGRAM)} {shlex.quote(db)}")
    term.wait_for("sql> ")
    return term


def session(tmp, db, csv_path):
    term = start(tmp, db)
    try:
        # A typo shows its error and the session goes on.
        term.type("SELEC 1;")
        term.keys("Enter")
        term.wait_for('error 1: near "SELEC": syntax error')
        term.type("SELECT 6 * 7 AS answer;")
        term.keys("Enter")
        term.wait_for("42")
        # The up arrow recalls the last line.
        term.keys("Up")
        term.wait_for("sql> SELECT 6 * 7 AS answer;", 2)
        term.keys("Enter")
        term.wait_for("42", 2)
        # An unfinished statement gets the continuation prompt.
        term.type("SELECT 'two' ||")
        term.keys("Enter")
        term.wait_for("...> ")
        term.type("' lines' AS joined;")
        term.keys("Enter")
        term.wait_for("two lines")
        # Ctrl-C stops a statement that would never end, and the prompt
        # comes back; it is pressed again until it lands in the statement.
        term.type("WITH RECURSIVE c (x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;")
        term.keys("Enter")
        term.wait_for("error 9: interrupted", retry=lambda: term.keys("C-c"))
        term.wait_for("error 9: interrupted\nsql> ")
        term.type("SELECT 'still here' AS after;")
        term.keys("Enter")
        term.wait_for("still here\nsql> ")
        # Ctrl-C at the prompt drops what was typed. It is pressed once the
        # line editor shows the text: pressed while the shell still ends
        # the last statement, it would stop nothing and drop nothing.
        term.type("SELECT 'dropped'")
        term.wait_for("sql> SELECT 'dropped'")
        prompts = term.screen().count("sql> ")
        term.keys("C-c")
        term.wait_for("sql> ", prompts + 1)
        term.type("SELECT 'fresh' AS line;")
        term.keys("Enter")
        term.wait_for("fresh\n")
        # .import, .tables and .dump.
        term.type(f".import {csv_path} fruit")
        term.keys("Enter")
        term.wait_for("3 rows imported")
        term.type(".tables")
        term.keys("Enter")
        term.wait_for("\nfruit\n")
        term.type(".dump fruit")
        term.keys("Enter")
        # Keys that act at the prompt (Ctrl-C, Ctrl-D) wait for it: sent
        # while the shell still ends a command, the terminal takes them.
        term.wait_for("COMMIT;\nsql> ")
        screen = term.screen()
        term.keys("C-d")
        term.wait_for("[exited 0]")
        return screen, term.screen()
    finally:
        term.close()


def second_session(tmp, db):
    term = start(tmp, db)
    try:
        # The history outlives the session: Up brings back its last line.
        term.keys("Up")
        term.wait_for("sql> .dump fruit")
        term.keys("C-u")
        term.type("SELECT count(*) AS n FROM fruit;")
        term.keys("Enter")
        term.wait_for("\n3\n")
        # Ctrl-D leaves; a statement still waiting for its ";" is dropped,
        # not run.
        term.type("DELETE FROM fruit")
        term.keys("Enter")
        term.wait_for("...> ")
        term.keys("C-d")
        term.wait_for("[exited 0]")
    finally:
        term.close()
    left = run_script(db, "SELECT count(*) AS n FROM fruit;\n")
    if left != (0, "n\n-\n3\n", ""):
        failures.append(f"Ctrl-D ran the unfinished statement: {left}")


def interrupted_backup(tmp):
    """Ctrl-C stops a .backup; here it waits on a lock held elsewhere."""
    db = os.path.join(tmp, "locked.db")
    copy = os.path.join(tmp, "locked-copy.db")
    run_script(db, "CREATE TABLE t (x);\nINSERT INTO t VALUES (1);\n")
    term = start(tmp, db)
    holder = sqlite3.connect(db, isolation_level=None)
    try:
        holder.execute("BEGIN EXCLUSIVE")
        term.type(f".backup {copy}")
        term.keys("Enter")
        term.wait_for("error 9: interrupted", retry=lambda: term.keys("C-c"))
        left = [name for name in os.listdir(tmp) if name.startswith("locked-copy.db")]
        if left:
            failures.append(f"an interrupted .backup left files: {left}")
        holder.execute("COMMIT")
        term.type(f".backup {copy}")
        term.keys("Enter")
        # The Ctrl-Cs pressed until one landed may have left empty prompts:
        # it is the prompt after this .backup line that tells it ended.
        term.wait_for(f".backup {copy}\nsql> ")
        term.keys("C-d")
        term.wait_for("[exited 0]")
    finally:
        holder.close()
        term.close()
    if run_script(copy, "SELECT x FROM t;\n") != (0, "x\n-\n1\n", ""):
        failures.append(f"the copy after the interrupted one: {run_script(copy, 'SELECT x FROM t;')}")


def interrupted_import(tmp):
    """Ctrl-C stops an .import also while it waits for its file's next record."""
    db = os.path.join(tmp, "slow.db")
    fifo = os.path.join(tmp, "slow.csv")
    os.mkfifo(fifo)
    stop = threading.Event()

    # Records come slowly, as from another program: the import spends its
    # time reading, between one insert and the next. Left alone, the file
    # ends after about DEADLINE seconds and the import completes.
    def feed():
        try:
            with open(fifo, "w") as f:
                f.write("n\n")
                for i in range(DEADLINE * 50):
                    if stop.wait(0.02):
                        break
                    f.write(f"{i}\n")
                    f.flush()
        except BrokenPipeError:
            pass

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    term = start(tmp, db)
    try:
        term.type(f".import {fifo} slow")
        term.keys("Enter")
        term.wait_for("error 9: interrupted", retry=lambda: term.keys("C-c"))
        term.wait_for("error 9: interrupted\nsql> ")
        term.type("SELECT count(*) AS n FROM sqlite_schema WHERE name = 'slow';")
        term.keys("Enter")
        term.wait_for("n\n-\n0\nsql> ")
        term.keys("C-d")
        term.wait_for("[exited 0]")
    finally:
        stop.set()
        term.close()
        feeder.join(timeout=DEADLINE)


def settings_session(tmp):
    """.parameter, a wide-character box, .once, .backup onto itself, .open."""
    db = os.path.join(tmp, "words.db")
    other = os.path.join(tmp, "other.db")
    once = os.path.join(tmp, "once.txt")
    run_script(db, "CREATE TABLE word (text, kind);\n"
                   "INSERT INTO word VALUES ('日本語', 'wide'), ('abc', 'narrow');\n")
    run_script(other, "CREATE TABLE elsewhere (v);\n")
    term = start(tmp, db)
    try:
        term.type(".parameter set :kind 'wide'")
        term.keys("Enter")
        term.type("SELECT text FROM word WHERE kind = :kind;")
        term.keys("Enter")
        term.wait_for("text\n------\n日本語\nsql> ")
        # Each line of the box is as wide as the next on the screen.
        term.type(".mode box")
        term.keys("Enter")
        term.type("SELECT text, kind FROM word;")
        term.keys("Enter")
        term.wait_for("┌────────┬────────┐\n│  text  │  kind  │\n├────────┼────────┤\n"
                      "│ 日本語 │ wide   │\n│ abc    │ narrow │\n└────────┴────────┘\nsql> ")
        # .once writes the next statement's rows to a file, not the screen.
        term.type(f".once {once}")
        term.keys("Enter")
        term.type("SELECT 'to the file' AS once;")
        term.keys("Enter")
        term.type("SELECT 'on the screen' AS after;")
        term.keys("Enter")
        term.wait_for("on the screen")
        # A .backup onto the open database is refused, and writes go on.
        term.type(f".backup {db}")
        term.keys("Enter")
        term.wait_for("is a database this session has open; copy it to another file\nsql> ")
        term.type("INSERT INTO word VALUES ('written', 'after');")
        term.keys("Enter")
        term.wait_for("1 rows changed\nsql> ")
        term.type(f".open {other}")
        term.keys("Enter")
        term.type(".tables")
        term.keys("Enter")
        term.wait_for("\nelsewhere\nsql> ")
        # Ctrl-C stops a statement on the database .open opened.
        term.type("WITH RECURSIVE c (x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;")
        term.keys("Enter")
        term.wait_for("error 9: interrupted", retry=lambda: term.keys("C-c"))
        term.wait_for("error 9: interrupted\nsql> ")
        term.keys("C-d")
        term.wait_for("[exited 0]")
        if "│ to the file │" in term.screen():
            failures.append(".once wrote to the screen")
    finally:
        term.close()
    with open(once, encoding="utf-8") as f:
        written = f.read()
    if written != "┌─────────────┐\n│    once     │\n├─────────────┤\n│ to the file │\n└─────────────┘\n":
        failures.append(f".once wrote {written!r}")
    if run_script(db, "SELECT count(*) AS n FROM word;\n") != (0, "n\n-\n3\n", ""):
        failures.append(f"after a refused .backup: {run_script(db, 'SELECT count(*) AS n FROM word;')}")


def run_script(db, text):
    done = subprocess.run([PROGRAM, db], input=text.encode(), capture_output=True, timeout=DEADLINE)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "shop.db")
        csv_path = os.path.join(tmp, "fruit.csv")
        with open(csv_path, "w") as f:
            f.write('name,price,note\napple,0.5,"red, or green"\ncherry,3.75,\n"kiwi ""gold""",2,fuzzy\n')
        screen, final = session(tmp, db, csv_path)
        print("The session as the terminal showed it:\n" + final)

        history = os.path.join(tmp, "state", "morvek-sql", "history")
        # libedit writes each line as vis(3) does: a space is \\040.
        with open(history, encoding="utf-8") as f:
            lines = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), f.read())
        for line in ("SELEC 1;", "SELECT 6 * 7 AS answer;", ".dump fruit"):
            if line not in lines:
                failures.append(f"history lacks {line!r}:\n{lines}")

        # The dump, as printed, recreates the same rows.
        dump = screen[screen.rindex("BEGIN TRANSACTION;"):screen.rindex("COMMIT;") + len("COMMIT;")] + "\n"
        copy = os.path.join(tmp, "copy.db")
        query = ".mode csv\nSELECT * FROM fruit ORDER BY rowid;\n"
        loaded = run_script(copy, dump)
        if loaded[0] != 0:
            failures.append(f"the dump does not run: {loaded}\n{dump}")
        same = (run_script(copy, query), run_script(db, query))
        if same[0] != same[1] or same[0][1].count("\n") != 4:
            failures.append(f"the dump's rows differ: {same}")

        second_session(tmp, db)
        interrupted_backup(tmp)
        interrupted_import(tmp)
        settings_session(tmp)
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)


main()
