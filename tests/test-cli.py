#!/usr/bin/env python3
"""Runs morvek-sql as a user would and checks what it prints and returns.

test-cli.py PROGRAM DATA_DIR DEMO_SQL GROUP, where GROUP is one of the
functions named in GROUPS. Each group runs a table of cases and reports
every case that differs, not only the first.
"""

import json
import os
import subprocess
import sys
import tempfile

PROGRAM, DATA_DIR, DEMO_SQL, GROUP = sys.argv[1:5]
failures = []


def run(*args, stdin=""):
    done = subprocess.run([PROGRAM, *args], input=stdin.encode(), capture_output=True, timeout=60)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def expect(case, actual, expected):
    if actual != expected:
        failures.append(f"{case}:\n  expected {expected!r}\n  actual   {actual!r}")


def read(name):
    with open(os.path.join(DATA_DIR, name), encoding="utf-8") as f:
        return f.read()


def golden():
    script, table = read("format.sql"), read("format.out")
    # The same script, read from standard input and given as one argument,
    # is split the same way.
    expect("stdin", run(stdin=script), (0, table, ""))
    expect("argument", run(":memory:", script), (0, table, ""))
    with open(DEMO_SQL, encoding="utf-8") as f:
        status, out, err = run("--param", ":colour=yellow", stdin=f.read())
    expect("demo", (status, err, "banana" in out), (0, "", True))


def json_output():
    sql = """
      CREATE TABLE t (v);
      INSERT INTO t VALUES (1);
      SELECT 42 AS i, -9223372036854775808 AS min, 0.1 AS r, 1.0 AS one, 1e100 AS big,
             -2.5e-300 AS tiny, 9e999 AS inf, -9e999 AS minus_inf;
      SELECT 'say "hi"\\ 1e+5.0' AS quoted, 'crème' || char(10) || char(9) AS control,
             x'00ff' AS blob, x'' AS empty, NULL AS null_value;
      SELECT v FROM t WHERE 0;
      UPDATE t SET v = 2 RETURNING v;
    """
    status, out, err = run("--json", ":memory:", sql)
    expect("status", (status, err), (0, ""))
    expected = [
        [{"i": 42, "min": -9223372036854775808, "r": 0.1, "one": 1.0, "big": 1e100,
          "tiny": -2.5e-300, "inf": "Inf", "minus_inf": "-Inf"}],
        [{"quoted": 'say "hi"\\ 1e+5.0', "control": "crème\n\t",
          "blob": "x'00ff'", "empty": "x''", "null_value": None}],
        [],
        [{"v": 2}],
    ]
    try:
        parsed = [json.loads(line) for line in out.splitlines()]
    except ValueError as error:
        parsed = f"not JSON ({error}): {out!r}"
    expect("values", parsed, expected)
    expect("reals stay reals", [type(v) for v in parsed[0][0].values()] if parsed else None,
           [int, int, float, float, float, float, str, str])


def split():
    trigger = """
      CREATE TABLE t (v TEXT);
      CREATE TABLE log (v TEXT);
      CREATE TRIGGER t_log AFTER INSERT ON t BEGIN
        INSERT INTO log VALUES ('one;' || new.v);
        INSERT INTO log VALUES ('two;');
      END;
      INSERT INTO t VALUES ('a;b'); -- a comment; with a semicolon
      /* and; another */ ;;
      SELECT v FROM log ORDER BY rowid
    """
    log = "1 rows changed\nv\n-------\none;a;b\ntwo;\n"
    long_text = "x;" * 5000
    cases = [
        ("quoted ; and trigger body, stdin", [], trigger, log),
        ("quoted ; and trigger body, argument", [":memory:", trigger], "", log),
        ("arguments run in turn", [":memory:", "SELECT 1 AS a;", "SELECT 2 AS b"], "", "a\n-\n1\nb\n-\n2\n"),
        ("several statements on a line", [], "SELECT 1 AS a; SELECT 2 AS b;", "a\n-\n1\nb\n-\n2\n"),
        ("blank and comment-only text", [], "\n  -- nothing;\n/* here */\n", ""),
        ("string longer than a read", [], f"SELECT length('{long_text}') AS n;", "n\n-----\n10000\n"),
    ]
    for case, args, stdin, out in cases:
        expect(case, run(*args, stdin=stdin), (0, out, ""))


def params():
    sql = "SELECT :name AS name, typeof(:name) AS type, $x AS x, @y AS y, :unbound AS unbound"
    header = "name  type  x  y  unbound\n----  ----  -  -  -------\n"
    cases = [
        ("present, as text", [":name=42", "$x=a=b", "@y="],
         "name  type  x    y  unbound\n----  ----  ---  -  -------\n42    text  a=b     NULL\n"),
        ("absent names ignored", [":name=n", ":nowhere=1", "name=no prefix"],
         "name  type  x     y     unbound\n----  ----  ----  ----  -------\nn     text  NULL  NULL  NULL\n"),
        ("the last value wins", [":name=a", ":name=b", "$x=1", "@y=2"], header + "b     text  1  2  NULL\n"),
    ]
    for case, values, out in cases:
        args = [arg for value in values for arg in ("--param", value)]
        expect(case, run(*args, ":memory:", sql), (0, out, ""))
    expect("every statement that has it",
           run("--param", ":v=7", ":memory:", "CREATE TABLE t (v); INSERT INTO t VALUES (:v);",
               "SELECT v, :v || '!' AS w FROM t"),
           (0, "1 rows changed\nv  w\n-  --\n7  7!\n", ""))


def errors():
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "test.db")
        text_file = os.path.join(tmp, "notes.txt")
        with open(text_file, "w") as f:
            f.write("not a database\n" * 100)
        run(db, "CREATE TABLE t (name TEXT UNIQUE); INSERT INTO t VALUES ('kept')")
        overflow = "SELECT abs(v) AS a FROM (SELECT 1 AS v UNION ALL SELECT -9223372036854775808)"
        cases = [
            ("constraint stops the script", [db], "INSERT INTO t VALUES ('one');\n"
             "INSERT INTO t VALUES ('kept');\nINSERT INTO t VALUES ('never');",
             (1, "1 rows changed\n", "error 2067: UNIQUE constraint failed: t.name\n")),
            ("failure midway through the rows", [db, "SELECT 1 AS x", overflow, "SELECT 3"], "",
             (1, "x\n-\n1\n", "error 1: integer overflow\n")),
            ("open transaction rolled back", [db, "BEGIN; INSERT INTO t VALUES ('rolled back');"
             "INSERT INTO t VALUES ('kept'); COMMIT"], "",
             (1, "1 rows changed\n", "error 2067: UNIQUE constraint failed: t.name\n")),
            ("syntax error", [db, "SELEC 1"], "", (1, "", 'error 1: near "SELEC": syntax error\n')),
            ("incomplete statement", [db, "CREATE TRIGGER x AFTER INSERT ON t BEGIN SELECT 1;"], "",
             (1, "", "error 1: incomplete input\n")),
            ("--readonly refuses writes", ["--readonly", db, "DELETE FROM t"], "",
             (1, "", "error 8: attempt to write a readonly database\n")),
            ("--uri honours mode=ro", ["--uri", f"file:{db}?mode=ro", "DELETE FROM t"], "",
             (1, "", "error 8: attempt to write a readonly database\n")),
            ("a directory", [tmp, "SELECT 1"], "", (1, "", "error 14: unable to open database file\n")),
            ("--readonly on a missing file", ["--readonly", os.path.join(tmp, "missing.db")], "",
             (1, "", "error 14: unable to open database file\n")),
            ("not a database", [text_file, "SELECT 1"], "", (1, "", "error 26: file is not a database\n")),
            ("unknown option", ["--bogus", ":memory:"], "", (2, "", "morvek-sql: Unknown option --bogus\n")),
            ("--param without a value", ["--param"], "",
             (2, "", "morvek-sql: Missing argument for --param\n")),
            ("--param without =", ["--param", ":x", ":memory:", "SELECT 1"], "",
             (2, "", "morvek-sql: Cannot parse “:x” for --param: expected NAME=VALUE\n")),
        ]
        for case, args, stdin, result in cases:
            expect(case, run(*args, stdin=stdin), result)
        expect("committed rows stay", run(db, "SELECT name FROM t ORDER BY rowid"),
               (0, "name\n----\nkept\none\n", ""))


GROUPS = {"golden": golden, "json": json_output, "split": split, "params": params, "errors": errors}
GROUPS[GROUP]()
for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
