#!/usr/bin/env python3
"""Runs morvek-sql as a user would and checks what it prints and returns.

test-cli.py PROGRAM DATA_DIR DEMO_SQL GROUP, where GROUP is one of the
functions named in GROUPS. Each group runs a table of cases and reports
every case that differs, not only the first. Standard input is a pipe, so
the program runs as a script: the first failure ends it.
"""

import csv
import io
import json
import math
import os
import random
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

PROGRAM, DATA_DIR, DEMO_SQL, GROUP = sys.argv[1:5]
# Some cases run in a directory of their own.
PROGRAM = os.path.abspath(PROGRAM)
failures = []


def run(*args, stdin="", cwd=None):
    done = subprocess.run([PROGRAM, *args], input=stdin.encode(), capture_output=True, timeout=60, cwd=cwd)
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
    # is split the same way; after "--" an argument that starts with a
    # comment is SQL, not an option.
    expect("stdin", run(stdin=script), (0, table, ""))
    expect("argument", run(":memory:", "--", script), (0, table, ""))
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
             x'00ff' AS blob, x'' AS empty, NULL AS null_value, 'a' || char(0) || 'b' AS nul,
             CAST(x'c328' || x'00' || x'41' AS TEXT) AS invalid_nul;
      SELECT v FROM t WHERE 0;
      UPDATE t SET v = 2 RETURNING v;
    """
    status, out, err = run("--json", ":memory:", sql)
    expect("status", (status, err), (0, ""))
    expected = [
        [{"i": 42, "min": -9223372036854775808, "r": 0.1, "one": 1.0, "big": 1e100,
          "tiny": -2.5e-300, "inf": "Inf", "minus_inf": "-Inf"}],
        [{"quoted": 'say "hi"\\ 1e+5.0', "control": "crème\n\t",
          "blob": {"blob": "00ff"}, "empty": {"blob": ""}, "null_value": None, "nul": "a\x00b",
          "invalid_nul": "\ufffd(\x00A"}],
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
        ("absent names ignored", [":name=n", ":nowhere=1"],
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
             (1, "1 rows changed\n", "stdin:2: error 2067: UNIQUE constraint failed: t.name\n")),
            # Rows come in batches of 256: a failure drops the rows of its
            # batch, and those of the batches before it are written.
            ("failure midway through the rows", [db, "SELECT 1 AS x", overflow, "SELECT 3"], "",
             (1, "x\n-\n1\n", "argument 2:1: error 1: integer overflow\n")),
            ("failure after whole batches", ["--csv", db, "WITH RECURSIVE n (i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                             "FROM n WHERE i < 600) SELECT abs(CASE i WHEN 600 THEN "
                                             "-9223372036854775808 ELSE 1 END) AS a FROM n"], "",
             (1, "a\r\n" + "1\r\n" * 512, "argument 1:1: error 1: integer overflow\n")),
            ("open transaction rolled back", [db, "BEGIN; INSERT INTO t VALUES ('rolled back');"
             "INSERT INTO t VALUES ('kept'); COMMIT"], "",
             (1, "1 rows changed\n", "argument 1:1: error 2067: UNIQUE constraint failed: t.name\n")),
            ("syntax error", [db, "SELEC 1"], "", (1, "", 'argument 1:1: error 1: near "SELEC": syntax error\n')),
            ("the line of the failing statement's first word", [db],
             "SELECT 1 AS a;\n\n-- a comment\n  SELECT\n  nope; SELECT 2;\n", (1, "a\n-\n1\n",
             "stdin:4: error 1: no such column: nope\n")),
            ("a later argument, a later line", [db, "SELECT 1 AS a", "SELECT 2 AS b;\nSELEC"], "",
             (1, "a\n-\n1\nb\n-\n2\n", 'argument 2:2: error 1: near "SELEC": syntax error\n')),
            ("incomplete statement", [db, "CREATE TRIGGER x AFTER INSERT ON t BEGIN SELECT 1;"], "",
             (1, "", "argument 1:1: error 1: incomplete input\n")),
            ("--readonly refuses writes", ["--readonly", db, "DELETE FROM t"], "",
             (1, "", "argument 1:1: error 8: attempt to write a readonly database\n")),
            ("--uri honours mode=ro", ["--uri", f"file:{db}?mode=ro", "DELETE FROM t"], "",
             (1, "", "argument 1:1: error 8: attempt to write a readonly database\n")),
            ("a directory", [tmp, "SELECT 1"], "", (1, "", f"{tmp}: error 14: unable to open database file\n")),
            ("--readonly on a missing file", ["--readonly", os.path.join(tmp, "missing.db")], "",
             (1, "", f"{tmp}/missing.db: error 14: unable to open database file\n")),
            ("not a database", [text_file, "SELECT 1"], "",
             (1, "", f"{text_file}: error 26: file is not a database\n")),
            ("unknown option", ["--bogus", ":memory:"], "", (2, "", "morvek-sql: Unknown option --bogus\n")),
            ("--param without a value", ["--param"], "",
             (2, "", "morvek-sql: Missing argument for --param\n")),
            ("--param without =", ["--param", ":x", ":memory:", "SELECT 1"], "",
             (2, "", "morvek-sql: Cannot parse “:x” for --param: expected NAME=VALUE\n")),
            ("--param without a prefix", [":memory:", "--param", "x=1", "SELECT :x"], "",
             (2, "", "morvek-sql: Cannot parse “x=1” for --param: the name starts with :, @ or $, as in :x=1\n")),
            ("a dot-command fails", [db, ".mode bogus", "SELECT 1"], "",
             (1, "", 'argument 1:1: .mode: unknown mode "bogus"; one of table, column, box, markdown, csv, tsv, json, '
              'line, quote, insert\n')),
            ("an unknown dot-command", [], "SELECT 1 AS a;\n.frobnicate\nSELECT 2;\n",
             (1, "a\n-\n1\n", 'stdin:2: unknown command ".frobnicate"; .help lists the commands\n')),
            # A failure of GIO's domain is named by its code, as GLib names it.
            ("a GIO failure", [db, f".backup {tmp}/nowhere/copy.db"], "",
             (1, "", f"argument 1:1: error G_IO_ERROR_NOT_FOUND: cannot create a file beside {tmp}/nowhere/copy.db: "
              "No such file or directory\n")),
        ]
        for case, args, stdin, result in cases:
            expect(case, run(*args, stdin=stdin), result)
        # Output that cannot be written is a failure like any other: the run
        # stops there, before the DELETE that was to follow the export.
        for case, first in [("rows that cannot be written", "SELECT name FROM t"),
                            ("a dot-command's output that cannot be written", ".dump")]:
            with open("/dev/full", "w") as full:
                done = subprocess.run([PROGRAM, db, first, "DELETE FROM t"], stdout=full, stderr=subprocess.PIPE,
                                      timeout=60)
            expect(case, (done.returncode, done.stderr.decode(), run(db, "SELECT count(*) AS n FROM t")[1]),
                   (1, "argument 1:1: cannot write the output: No space left on device\n", "n\n-\n2\n"))
        expect("committed rows stay", run(db, "SELECT name FROM t ORDER BY rowid"),
               (0, "name\n----\nkept\none\n", ""))


def options():
    with tempfile.TemporaryDirectory() as tmp:
        cases = [
            # Options after the database are options still.
            ("--json after the database", [":memory:", "--json", "SELECT 1 AS a"], (0, '[{"a":1}]\n', "")),
            ("--csv after the SQL", [":memory:", "SELECT 1 AS a", "--csv"], (0, "a\r\n1\r\n", "")),
            ("after --, SQL that looks like an option", [":memory:", "--", "--json\nSELECT 1 AS a"],
             (0, "a\n-\n1\n", "")),
            ("SQL given as the database", ["SELECT 1"],
             (2, "", "morvek-sql: no database “SELECT 1”: the first argument names the database; "
              "to run SQL on an in-memory one, write \":memory:\" before it\n")),
            ("--csv with --json", ["--csv", "--json", ":memory:"],
             (2, "", "morvek-sql: --csv and --json exclude each other\n")),
            ("a negative --busy-timeout", ["--busy-timeout", "-1", ":memory:"],
             (2, "", "morvek-sql: --busy-timeout takes a number of milliseconds, 0 or more\n")),
            # The library's own handler waits, which a Ctrl-C ends: SQLite's own
            # setting reads 0, with --busy-timeout as without.
            ("--busy-timeout leaves SQLite's own off", ["--busy-timeout", "1234", ":memory:", "PRAGMA busy_timeout"],
             (0, "timeout\n-------\n0\n", "")),
            ("so does the default", [":memory:", "PRAGMA busy_timeout"], (0, "timeout\n-------\n0\n", "")),
            (".quit ends the run", [":memory:", "SELECT 1 AS a;\n.quit\nSELEC", "SELEC"], (0, "a\n-\n1\n", "")),
            # After "--" every argument is SQL, also one that starts with
            # "-", which GLib's parser would keep "--" before; without a
            # database before it the database is in memory.
            ("after --, SQL that starts with --", ["--", "--help"], (0, "", "")),
            ("after --, SQL without a database", ["--", "SELECT 1 AS a"], (0, "a\n-\n1\n", "")),
            ("after --, SQL after the database", ["--json", ":memory:", "SELECT 1 AS a", "--", "-- x\nSELECT 2 AS b"],
             (0, '[{"a":1}]\n[{"b":2}]\n', "")),
            ("-- as the value of an option", ["--param", "--", ":memory:"],
             (2, "", "morvek-sql: Cannot parse “--” for --param: expected NAME=VALUE\n")),
            ("--native", [":memory:", "--native", "SELECT 'file9' < 'file10' COLLATE NATURAL_ORDER AS lt, "
                                                   "'Z9' REGEXP '^z' AS m, 'Z9' REGEXP '^Z' AS n"],
             (0, "lt  m  n\n--  -  -\n1   0  1\n", "")),
            ("an unknown option after the database", [":memory:", "--bogus"], (2, "", "morvek-sql: Unknown option --bogus\n")),
        ]
        for case, args, result in cases:
            expect(case, run(*args, cwd=tmp), result)
        expect("nothing created", os.listdir(tmp), [])
        # A file of that name that does exist is a database like any other.
        created = run("--uri", "file:with%20space.db", "CREATE TABLE t (v)", cwd=tmp)
        expect("an existing file with a space", (created, run("with space.db", "SELECT 1 AS a", cwd=tmp)),
               ((0, "", ""), (0, "a\n-\n1\n", "")))
    with tempfile.TemporaryDirectory() as tmp:
        status, out, err = run("--help", cwd=tmp)
        expect("--help", (status, out.startswith("Usage:\n  morvek-sql [OPTION…] [DATABASE] [SQL…]"), err,
                          os.listdir(tmp)), (0, True, "", []))
        expect("--help lists --native", "--native" in out, True)
    status, out, err = run("--version")
    expect("--version", (status, out.startswith("morvek-sql "), "(SQLite 3." in out, err), (0, True, True, ""))


def modes():
    setup = ("CREATE TABLE t (i, r, s, b, n);"
             "INSERT INTO t VALUES (1, 0.1, 'a,b', x'00ff', NULL),"
             " (-2, 1.0, 'say \"hi\"' || char(13, 10) || 'then', x'', NULL),"
             " (3, 1e300, '', NULL, 'NULL'), (4, 9e999, 'tab' || char(9) || 'back\\', NULL, NULL);")
    select = "SELECT i, r, s, b, n FROM t ORDER BY rowid"
    # <blob> stands for the blob's two bytes, 00 and ff, written as they are.
    cases = [
        ("csv", [".mode csv"], "i,r,s,b,n\r\n1,0.1,\"a,b\",<blob>,\r\n"
         "-2,1.0,\"say \"\"hi\"\"\r\nthen\",\"\",\r\n3,1e+300,\"\",,NULL\r\n4,Inf,tab\tback\\,,\r\n"),
        ("csv without headers", [".mode csv", ".headers off"],
         "1,0.1,\"a,b\",<blob>,\r\n-2,1.0,\"say \"\"hi\"\"\r\nthen\",\"\",\r\n3,1e+300,\"\",,NULL\r\n"
         "4,Inf,tab\tback\\,,\r\n"),
        ("tsv", [".mode tsv"], "i\tr\ts\tb\tn\n1\t0.1\ta,b\t<blob>\t\\N\n"
         "-2\t1.0\tsay \"hi\"\\r\\nthen\t\t\\N\n3\t1e+300\t\t\\N\tNULL\n4\tInf\ttab\\tback\\\\\t\\N\t\\N\n"),
        ("line", [".mode line"], "i = 1\nr = 0.1\ns = a,b\nb = x'00ff'\nn = NULL\n\n"
         "i = -2\nr = 1\ns = say \"hi\"\r\nthen\nb = x''\nn = NULL\n\n"
         "i = 3\nr = 1e+300\ns = \nb = NULL\nn = NULL\n\ni = 4\nr = Inf\ns = tab\tback\\\nb = NULL\nn = NULL\n"),
        ("table with .nullvalue", [".nullvalue ∅", "SELECT s, b, n FROM t WHERE i = 3"],
         "s  b  n\n-  -  ----\n   ∅  NULL\n"),
        ("csv with .nullvalue", [".mode csv", ".nullvalue '\\N'", "SELECT n FROM t WHERE i IN (1, 3)"],
         "n\r\n\\N\r\nNULL\r\n"),
        ("table without headers", [".headers off", "SELECT i, s FROM t WHERE i = 1"], "1  a,b\n"),
    ]
    for case, commands, out in cases:
        args = [":memory:", ".changes off", setup, *commands] + ([] if commands[-1].startswith("SELECT") else [select])
        done = subprocess.run([PROGRAM, *args], capture_output=True, timeout=60)
        expect(case, (done.returncode, done.stdout, done.stderr), (0, out.encode().replace(b"<blob>", b"\x00\xff"), b""))
    # {commands, query, expected} for each mode that lines columns up or
    # writes SQL; the sqlite3 shell writes the ASCII cases the same. Wide
    # characters take two cells and combining marks none, as a terminal
    # draws them.
    fruit = "SELECT 1 AS n, 'apple' AS name, 0.5 AS price UNION ALL SELECT 22, 'kiwi gold', 12.25 UNION ALL SELECT 333, 'fig', NULL"
    wide = ("SELECT '日本' AS word, 'wide' AS kind UNION ALL SELECT 'e' || char(769) || 'te', 'combining'"
            " UNION ALL SELECT 'abc', 'narrow'")
    lines = "SELECT 'a' || char(10) || 'b' AS x, NULL AS y UNION ALL SELECT 'c', 'dd'"
    layouts = [
        ("column", [".mode column"], fruit,
         "n    name       price\n---  ---------  -----\n1    apple      0.5  \n22   kiwi gold  12.25\n333  fig             \n"),
        ("box", [".mode box"], fruit,
         "┌─────┬───────────┬───────┐\n│  n  │   name    │ price │\n├─────┼───────────┼───────┤\n"
         "│ 1   │ apple     │ 0.5   │\n│ 22  │ kiwi gold │ 12.25 │\n│ 333 │ fig       │       │\n"
         "└─────┴───────────┴───────┘\n"),
        ("markdown", [".mode markdown"], fruit,
         "|  n  |   name    | price |\n|-----|-----------|-------|\n| 1   | apple     | 0.5   |\n"
         "| 22  | kiwi gold | 12.25 |\n| 333 | fig       |       |\n"),
        ("quote", [".mode quote"], fruit, "'n','name','price'\n1,'apple',0.5\n22,'kiwi gold',12.25\n333,'fig',NULL\n"),
        ("quote writes values exactly", [".mode quote", ".headers off"],
         "SELECT 1.0, 9e999, 'a''b' || char(10), x'00', NULL", "1.0,1e999,'a''b\n',X'00',NULL\n"),
        ("insert TABLE", [".mode insert fruit"], fruit,
         "INSERT INTO fruit(n,name,price) VALUES(1,'apple',0.5);\nINSERT INTO fruit(n,name,price) VALUES(22,'kiwi gold',12.25);\n"
         "INSERT INTO fruit(n,name,price) VALUES(333,'fig',NULL);\n"),
        ("insert quotes names and spells control characters", [".mode insert \"my table\""],
         "SELECT 'a' || char(13) AS \"odd name\", 2 AS \"select\"",
         "INSERT INTO \"my table\"(\"odd name\",\"select\") VALUES(replace ('a\\x0d', '\\x0d', char (13)),2);\n"),
        ("insert without headers", [".mode insert", ".headers off"], "SELECT 1", "INSERT INTO \"table\" VALUES(1);\n"),
        ("table by display width", [], wide, "word  kind\n----  ---------\n日本  wide\ne\u0301te   combining\nabc   narrow\n"),
        ("column by display width", [".mode column"], wide,
         "word  kind     \n----  ---------\n日本  wide     \ne\u0301te   combining\nabc   narrow   \n"),
        ("box by display width", [".mode box"], wide,
         "┌──────┬───────────┐\n│ word │   kind    │\n├──────┼───────────┤\n│ 日本 │ wide      │\n"
         "│ e\u0301te  │ combining │\n│ abc  │ narrow    │\n└──────┴───────────┘\n"),
        ("markdown by display width", [".mode markdown"], wide,
         "| word |   kind    |\n|------|-----------|\n| 日本 | wide      |\n| e\u0301te  | combining |\n| abc  | narrow    |\n"),
        ("line by display width", [".mode line"], "SELECT 1 AS '名前', 2 AS ab", "名前 = 1\nab   = 2\n"),
        ("box splits lines and sets rows apart", [".mode box"], lines,
         "┌───┬────┐\n│ x │ y  │\n├───┼────┤\n│ a │    │\n│ b │    │\n├───┼────┤\n│ c │ dd │\n└───┴────┘\n"),
        ("column splits lines and sets rows apart", [".mode column"], lines, "x  y \n-  --\na    \nb    \n\nc  dd\n"),
        ("markdown splits lines", [".mode markdown"], lines, "| x | y  |\n|---|----|\n| a |    |\n| b |    |\n| c | dd |\n"),
        ("box without headers", [".mode box", ".headers off"], "SELECT 1 AS a, 'b' AS bb",
         "┌───┬───┐\n│ 1 │ b │\n└───┴───┘\n"),
        ("box of no rows", [".mode box"], "SELECT 1 AS a WHERE 0", ""),
        (".width: wrap, right-align, from the rows", [".mode box", ".width 4 -5"], fruit,
         "┌──────┬───────┬───────┐\n│  n   │ name  │ price │\n├──────┼───────┼───────┤\n│ 1    │ apple │ 0.5   │\n"
         "├──────┼───────┼───────┤\n│ 22   │ kiwi  │ 12.25 │\n│      │  gold │       │\n├──────┼───────┼───────┤\n"
         "│ 333  │   fig │       │\n└──────┴───────┴───────┘\n"),
        (".width wraps wide characters whole", [".mode column", ".width 0 3"], "SELECT 'abc' AS a, '日本語' AS b",
         "a    b  \n---  ---\nabc  日 \n     本 \n     語 \n"),
        (".width in the table mode", [".width -3 1"], "SELECT 1 AS a, 'xyz' AS b", "  a  b\n---  -\n  1  xyz\n"),
        (".width without numbers clears it", [".mode column", ".width 9", ".width"], "SELECT 1 AS a", "a\n-\n1\n"),
    ]
    for case, commands, query, out in layouts:
        expect(case, run(":memory:", *commands, query), (0, out, ""))
    # Later rows keep the window's widths: a wider cell pushes its line,
    # never cut in two.
    status, out, err = run(":memory:", ".mode box", "WITH RECURSIVE n (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                           "WHERE i < 1001) SELECT CASE i WHEN 1001 THEN 'wider' ELSE 'w' END AS w FROM n")
    lines_out = out.splitlines()
    expect("box window", (status, err, len(lines_out), lines_out[:4], lines_out[-3:]),
           (0, "", 1005, ["┌───┐", "│ w │", "├───┤", "│ w │"], ["│ w │", "│ wider │", "└───┘"]))

    # A text keeps every byte past a NUL, in every mode.
    nul = "SELECT 'a' || char(0) || 'b' AS v"
    for mode, out in [("csv", b"v\r\na\x00b\r\n"), ("tsv", b"v\na\x00b\n"), ("json", b'[{"v":"a\\u0000b"}]\n'),
                      ("line", b"v = a\x00b\n")]:
        done = subprocess.run([PROGRAM, ":memory:", f".mode {mode}", nul], capture_output=True, timeout=60)
        expect(f"{mode}: a text holding a NUL byte", (done.returncode, done.stdout, done.stderr), (0, out, b""))
    # The table sizes its columns on its first 1,000 rows; a wider cell
    # after them pushes the rest of its line.
    status, out, err = run(":memory:", "WITH RECURSIVE n (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
                           "SELECT CASE i WHEN 1001 THEN 'wider' ELSE 'w' END AS w, i FROM n")
    lines = out.splitlines()
    expect("table window", (status, err, len(lines), lines[:3], lines[-2:]),
           (0, "", 1003, ["w  i", "-  ----", "w  1"], ["w  1000", "wider  1001"]))

    # CSV and JSON read back exactly what was stored.
    values = ("SELECT 0.1 AS a, 1.0 / 3 AS b, 2.0 AS c, 9007199254740993 AS d, -0.000001 AS e, 'x\"' AS f "
              "UNION ALL SELECT 1e-320, 123456789.123456789, -7.0, -9223372036854775808, 5e-324, ''")
    expected = sqlite3.connect(":memory:").execute(values).fetchall()
    status, out, err = run("--csv", ":memory:", values)
    rows = list(csv.reader(io.StringIO(out, newline="")))
    parsed = [tuple(float(v) if "." in v or "e" in v else int(v) if v.lstrip("-").isdigit() else v
                    for v in row) for row in rows[1:]]
    expect("csv exact", (status, err, rows[0], parsed), (0, "", ["a", "b", "c", "d", "e", "f"], expected))
    status, out, err = run("--json", ":memory:", values)
    parsed = [tuple(row.values()) for row in json.loads(out)]
    expect("json exact", (status, err, parsed), (0, "", expected))
    expect("json reals stay reals", [type(v) for v in parsed[0]], [float, float, float, int, float, str])

    # Every finite double, from its bits: CSV and JSON read back the same
    # double, in the fewest digits in all but a few cases.
    rng = random.Random(16)
    reals = [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(5000)]
    reals = [v for v in reals if math.isfinite(v)] + [rng.uniform(-1e6, 1e6) for _ in range(2000)] + [
        0.1, 0.3, 2 / 3, 1e23, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 2.0 ** 63, 1e15, 1e16]
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "reals.db")
        with sqlite3.connect(db) as c:
            c.execute("CREATE TABLE r (v REAL)")
            c.executemany("INSERT INTO r VALUES (?)", [(v,) for v in reals])
        status, out, err = run("--csv", db, "SELECT v FROM r ORDER BY rowid")
        texts = out.split("\r\n")[1:-1]
        expect("every real exact in csv", (status, err, [float(t) for t in texts]), (0, "", reals))
        longer = [t for t, v in zip(texts, reals) if len(t.lstrip("-").split("e")[0].replace(".", "").strip("0"))
                  > len(repr(v).lstrip("-").split("e")[0].replace(".", "").strip("0"))]
        expect("at most one in a hundred a digit longer than needed", len(longer) <= len(reals) // 100, True)
        status, out, err = run("--json", db, "SELECT v FROM r ORDER BY rowid")
        expect("every real exact in json", (status, err, [row["v"] for row in json.loads(out)]), (0, "", reals))
        # The text modes write 15 significant digits, as printf's %.15g.
        status, out, err = run(db, ".mode line", "SELECT v FROM r ORDER BY rowid")
        expect("every real as %.15g in the text modes", (status, err, out.split("\n\n")),
               (0, "", [f"v = {v:.15g}" for v in reals[:-1]] + [f"v = {reals[-1]:.15g}\n"]))


def commands():
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "shop.db")
        script = os.path.join(tmp, "script.sql")
        with open(script, "w") as f:
            f.write("INSERT INTO fruit VALUES ('kiwi', 2);\n.mode csv\nSELECT count(*) AS n FROM fruit;\n")
        crlf_script = os.path.join(tmp, "crlf.sql")
        with open(crlf_script, "w", newline="") as f:
            f.write("SELECT 1 AS a;\r\n.mode csv\r\n.headers off\r\nSELECT 2;\r\n")
        bad_script = os.path.join(tmp, "bad.sql")
        with open(bad_script, "w") as f:
            f.write("SELECT 1 AS a;\n\nSELECT nope;\nSELECT 3;\n")
        schema = ("CREATE TABLE fruit (name TEXT PRIMARY KEY, price REAL);\n"
                  "CREATE INDEX fruit_price ON fruit (price);\n"
                  "CREATE TABLE basket (fruit TEXT REFERENCES fruit);\n"
                  "CREATE VIEW cheap AS SELECT name FROM fruit WHERE price < 1;\n")
        run(db, schema, "INSERT INTO fruit VALUES ('apple', 0.5), ('cherry', 3.75)")
        backup = os.path.join(tmp, "copy.db")
        cases = [
            (".tables", [".tables"], (0, "basket\ncheap\nfruit\n", "")),
            (".tables PATTERN", [".tables f%"], (0, "fruit\n", "")),
            (".schema", [".schema"], (0, schema, "")),
            (".schema TABLE", [".schema fruit"],
             (0, "CREATE TABLE fruit (name TEXT PRIMARY KEY, price REAL);\n"
              "CREATE INDEX fruit_price ON fruit (price);\n", "")),
            (".read", [f".read {script}", "SELECT name FROM fruit WHERE name = 'kiwi'"],
             (0, "1 rows changed\nn\r\n3\r\nname\r\nkiwi\r\n", "")),
            (".read stops at the file's failure", [f".read '{bad_script}'", "SELECT 4"],
             (1, "a\n-\n1\n", f"{bad_script}:3: error 1: no such column: nope\n")),
            (".read a script with CRLF line ends", [f".read {crlf_script}"], (0, "a\n-\n1\n2\r\n", "")),
            (".read a missing file", [".read nowhere.sql"], (1, "", "nowhere.sql: cannot open: No such file or directory\n")),
            (".changes off", [".changes off", "UPDATE fruit SET price = price"], (0, "", "")),
            (".backup", [f".backup {backup}"], (0, "", "")),
            (".backup replaces an existing file", [f".backup {backup}"], (0, "", "")),
            (".collations", [".collations"], (0, "BINARY\nNOCASE\nRTRIM\n", "")),
            (".native adds the native collations", [".native", ".collations"],
             (0, "BINARY\nCASEFOLD\nLOCALE\nNATURAL_ORDER\nNOCASE\nRTRIM\n", "")),
            ("NATURAL_ORDER after .native",
             [".native", "SELECT column1 AS v FROM (VALUES ('file10'), ('file2'), ('file1')) ORDER BY v COLLATE NATURAL_ORDER"],
             (0, "v\n------\nfile1\nfile2\nfile10\n", "")),
            ("REGEXP after .native", [".native", "SELECT name FROM fruit WHERE name REGEXP '^c|i$' ORDER BY 1"],
             (0, "name\n------\ncherry\nkiwi\n", "")),
            (".native holds for a database .open opens later", [".native", ".open", "SELECT 'a1' REGEXP '^a[0-9]$' AS m"],
             (0, "m\n-\n1\n", "")),
            ("no REGEXP without the native set", ["SELECT 'a' REGEXP 'a'"],
             (1, "", "argument 1:1: error 1: no such function: REGEXP\n")),
            ("wrong argument count", [".mode"], (1, "", "argument 1:1: usage: .mode MODE [TABLE]\n")),
            (".headers needs on or off", [".headers yes"],
             (1, "", "argument 1:1: .headers: expected on or off, not \"yes\"\n")),
        ]
        for case, args, result in cases:
            expect(case, run(db, *args, cwd=tmp), result)
        expect("the backup holds the rows", run(backup, "SELECT name FROM fruit ORDER BY 1"),
               (0, "name\n------\napple\ncherry\nkiwi\n", ""))
        backups(tmp, db)
        status, out, err = run(db, ".timer on", "SELECT 1 AS a")
        expect(".timer", (status, out, err.startswith("time: ") and err.endswith(" s\n")), (0, "a\n-\n1\n", True))
        status, out, err = run(db, ".help")
        expect(".help lists every command", (status, err, [line.split()[0] for line in out.splitlines()
                                                            if line.startswith(".")]),
               (0, "", [".tables", ".schema", ".indexes", ".collations", ".native", ".mode", ".headers", ".width", ".nullvalue", ".parameter",
                        ".output", ".once", ".open", ".show", ".eqp", ".bail", ".import", ".dump", ".backup",
                        ".read", ".timer", ".changes", ".help", ".quit"]))
        expect(".help says where this shell differs on purpose",
               tuple(phrase in " ".join(out.split()) for phrase in ("an empty CSV field is NULL",
                                                                     "the header names the columns, by name")),
               (True, True))


def settings():
    """The commands that change how the session runs, a table of
    {arguments, input, expected} each, as the sqlite3 shell spells them."""
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "shop.db")
        other = os.path.join(tmp, "other.db")
        run(db, "CREATE TABLE fruit (name TEXT PRIMARY KEY, price REAL); CREATE INDEX fruit_price ON fruit (price);"
                "CREATE TABLE basket (fruit TEXT); CREATE INDEX basket_fruit ON basket (fruit);"
                "INSERT INTO fruit VALUES ('apple', 0.5), ('fig', 2)")
        run(other, "CREATE TABLE other (v); INSERT INTO other VALUES ('from the other')")
        out_file = os.path.join(tmp, "out.txt")
        once_file = os.path.join(tmp, "once.txt")
        show = ("        bail: on\n     changes: on\n         eqp: off\n     headers: on\n        mode: table\n"
                "   nullvalue: \"NULL\"\n      output: stdout\n       timer: off\n       width: \n"
                f"    filename: {db}\n")
        cases = [
            (".indexes", [".indexes"], "", (0, "basket_fruit\nfruit_price\nsqlite_autoindex_fruit_1\n", "")),
            (".indexes TABLE", [".indexes fruit"], "", (0, "fruit_price\nsqlite_autoindex_fruit_1\n", "")),
            (".indexes PATTERN", [".indexes b%"], "", (0, "basket_fruit\n", "")),
            (".show", [".show"], "", (0, show, "")),
            (".headers off", [".headers off", "SELECT name FROM fruit ORDER BY 1"], "", (0, "apple\nfig\n", "")),
            (".headers on", [".headers off", ".headers on", "SELECT 1 AS a"], "", (0, "a\n-\n1\n", "")),
            (".output FILE, then standard output", [f".output {out_file}", "SELECT 1 AS a", ".tables", ".output",
                                                    "SELECT 2 AS b"], "", (0, "b\n-\n2\n", "")),
            (".once FILE, for the next statement alone", [f".once {once_file}", "SELECT 3 AS c", "SELECT 4 AS d"], "",
             (0, "d\n-\n4\n", "")),
            (".output to a file that cannot be made", [".output nowhere/out.txt"], "",
             (1, "", "argument 1:1: nowhere/out.txt: cannot open: No such file or directory\n")),
            (".open FILE", [f".open {other}", "SELECT v FROM other", ".open", "SELECT count(*) AS n FROM sqlite_schema"],
             "", (0, "v\n--------------\nfrom the other\nn\n-\n0\n", "")),
            (".open --readonly", [f".open --readonly {other}", "DELETE FROM other"], "",
             (1, "", "argument 2:1: error 8: attempt to write a readonly database\n")),
            (".open that fails keeps the database", [".bail off", ".open nowhere/x.db", "SELECT count(*) AS n FROM fruit"],
             "", (1, "n\n-\n2\n", "argument 2:1: error 14: nowhere/x.db: unable to open database file\n")),
            (".bail off goes on, and fails at the end", [db], ".bail off\nSELECT 1 AS a;\nSELEC;\nSELECT 2 AS b;\n",
             (1, "a\n-\n1\nb\n-\n2\n", 'stdin:3: error 1: near "SELEC": syntax error\n')),
            (".bail on stops", [db], ".bail off\n.bail on\nSELEC;\nSELECT 2 AS b;\n",
             (1, "", 'stdin:3: error 1: near "SELEC": syntax error\n')),
            # A refused .backup leaves the session's database as it was.
            (".bail off: writes go on after a refused .backup", [db],
             f".bail off\n.backup {db}\nUPDATE fruit SET price = price;\n",
             (1, "2 rows changed\n", f"stdin:2: .backup: {db} is a database this session has open; "
              "copy it to another file\n")),
            (".bail needs on or off", [".bail maybe"], "", (1, "", 'argument 1:1: .bail: expected on or off, not "maybe"\n')),
            # The plan of a query that uses an index, before its rows; an
            # EXPLAIN QUERY PLAN is drawn as the same tree.
            (".eqp on", [".eqp on", "SELECT name FROM fruit WHERE price = 2"], "",
             (0, "QUERY PLAN\n`--SEARCH fruit USING INDEX fruit_price (price=?)\nname\n----\nfig\n", "")),
            (".eqp off", [".eqp on", ".eqp off", "SELECT name FROM fruit WHERE price = 2"], "", (0, "name\n----\nfig\n", "")),
            ("EXPLAIN QUERY PLAN as a tree", ["EXPLAIN QUERY PLAN SELECT name FROM fruit WHERE price > 1 UNION "
                                              "SELECT fruit FROM basket"], "",
             (0, "QUERY PLAN\n`--COMPOUND QUERY\n   |--LEFT-MOST SUBQUERY\n   |  `--SEARCH fruit USING INDEX fruit_price "
              "(price>?)\n   `--UNION USING TEMP B-TREE\n      `--SCAN basket\n", "")),
            (".parameter set, list, unset, clear",
             [".parameter set :n 5", ".parameter set :word hello", ".parameter set @t 'a b'", ".parameter set $r 1.5e0",
              ".parameter set :x x'00ff'", ".parameter list",
              ".mode csv", "SELECT :n, typeof(:n), :word, @t, $r, typeof(:x)", ".parameter unset :n", ".parameter list",
              ".parameter clear", ".parameter list", "SELECT :n IS NULL"], "",
             (0, "$r    1.5\n:n    5\n:word 'hello'\n:x    X'00ff'\n@t    'a b'\n"
              ":n,typeof(:n),:word,@t,$r,typeof(:x)\r\n5,integer,hello,a b,1.5,blob\r\n"
              "$r    1.5\n:word 'hello'\n:x    X'00ff'\n@t    'a b'\n:n IS NULL\r\n1\r\n", "")),
            (".parameter set replaces --param", ["--param", ":n=7", ".parameter set :n 8", ".parameter list", "SELECT :n AS n"],
             "", (0, ":n 8\nn\n-\n8\n", "")),
            (".parameter without a prefix", [".parameter set n 1"], "",
             (1, "", "argument 1:1: .parameter: the name starts with :, @ or $, as in :n\n")),
            (".parameter usage", [".parameter set :n"], "",
             (1, "", "argument 1:1: usage: .parameter list|clear|set NAME VALUE|unset NAME\n")),
        ]
        for case, args, stdin, result in cases:
            if not args or args[0] != db:
                args = [db, *args]
            expect(case, run(*args, stdin=stdin, cwd=tmp), result)
        with open(out_file, encoding="utf-8") as f:
            expect(".output wrote the file", f.read(), "a\n-\n1\nbasket\nfruit\n")
        with open(once_file, encoding="utf-8") as f:
            expect(".once wrote the file", f.read(), "c\n-\n3\n")
        run(db, ".mode insert fruit", ".headers off", ".width 3 -4", ".nullvalue -", ".eqp on",
            f".output {out_file}", ".show", ".output")
        with open(out_file, encoding="utf-8") as f:
            expect(".show of changed settings", f.read(),
                   "        bail: on\n     changes: on\n         eqp: on\n     headers: off\n        mode: insert fruit\n"
                   f"   nullvalue: \"-\"\n      output: \"{out_file}\"\n       timer: off\n       width: 3 -4\n"
                   f"    filename: {db}\n")

        # A table that lacks a column of the header: the file and its line.
        notes = os.path.join(tmp, "notes.csv")
        with open(notes, "w") as f:
            f.write("name,note\nkiwi,fuzzy\n")
        expect(".import into a table that lacks a column", run(db, f".import {notes} fruit"),
               (1, "", f"argument 1:1: error 1: {notes}:1: table fruit has no column named note\n"))


def backups(tmp, db):
    """.backup inside a transaction, the copy's rows, and the failures."""
    snapshot = os.path.join(tmp, "snapshot.db")
    # A read transaction holds the database as it was when it began; the
    # copy is made under it, and the connection's writes after are not lost.
    expect(".backup inside a transaction",
           run(db, "BEGIN", "SELECT count(*) AS n FROM fruit", f".backup {snapshot}", "COMMIT"),
           (0, "n\n-\n3\n", ""))
    expect("the copy has the same rows", run(snapshot, ".dump"), run(db, ".dump"))
    # SQLite copies no database its own connection is writing to: the copy
    # is tried a few seconds and fails, leaving no file behind.
    # A copy renamed over the session's own database would leave every
    # later write failing: it is refused, and the session goes on.
    link = os.path.join(tmp, "link.db")
    os.symlink(db, link)
    for case, target in [("itself", db), ("itself through a link", link)]:
        expect(f".backup onto {case}", run(db, stdin=f".backup {target}\nUPDATE fruit SET price = price;\n"),
               (1, "", f"stdin:1: .backup: {target} is a database this session has open; copy it to another file\n"))
    attached = os.path.join(tmp, "attached.db")
    run(attached, "CREATE TABLE a (v)")
    expect(".backup onto an attached database", run(db, f"ATTACH '{attached}' AS a", f".backup {attached}"),
           (1, "", f"argument 2:1: .backup: {attached} is a database this session has open; copy it to another file\n"))
    unwritten = os.path.join(tmp, "unwritten.db")
    expect(".backup after a write in the transaction",
           run(db, stdin=f"BEGIN;\nUPDATE fruit SET price = 1;\n.backup {unwritten}\n"),
           (1, "3 rows changed\n", "stdin:3: error 5: database is locked\n"))
    expect("a failed .backup leaves no file", sorted(n for n in os.listdir(tmp) if n.startswith("unwritten")), [])
    expect(".backup into a missing directory",
           run(db, stdin="SELECT 1 AS a;\n.backup nowhere/copy.db\nSELECT 2;\n", cwd=tmp),
           (1, "a\n-\n1\n",
            "stdin:2: error G_IO_ERROR_NOT_FOUND: cannot create a file beside nowhere/copy.db: "
            "No such file or directory\n"))


def transfer():
    with tempfile.TemporaryDirectory() as tmp:
        def write(name, data):
            path = os.path.join(tmp, name)
            with open(path, "wb") as f:
                f.write(data.encode())
            return path

        people = write("people.csv", '\ufeffname,"note, with comma",age\r\n'
                       'Ann,"said ""hi""\nover two lines",41\r\nBob,,\r\n"",x,7\n')
        tsv = write("people.tsv", "name\tnote\nAnn\tline\\nbreak\\ttab\\\\\nBob\t\\N\n")
        db = os.path.join(tmp, "people.db")
        select = "SELECT name, quote(\"note, with comma\") AS note, quote(age) AS age FROM people ORDER BY rowid"
        expect("import creates the table from the header", run(db, f".import {people} people", select),
               (0, "3 rows imported\nname  note                        age\n"
                "----  --------------------------  ----\n"
                "Ann   'said \"hi\"\nover two lines'  '41'\nBob   NULL                        NULL\n"
                "      'x'                         '7'\n", ""))
        expect("import into an existing table, by the header's names",
               run(db, "CREATE TABLE notes (id INTEGER PRIMARY KEY, note TEXT, name TEXT)",
                   f".import --tsv {tsv} notes", "SELECT id, name, quote(note) AS note FROM notes"),
               (0, "2 rows imported\nid  name  note\n--  ----  -----------------\n"
                "1   Ann   'line\nbreak\ttab\\'\n2   Bob   NULL\n", ""))

        # An empty TSV line is one field of empty text, as the tsv mode writes
        # it, in a table of one column too.
        single = write("single.tsv", "name\nAnn\n\n\\N\n")
        expect("an empty TSV field alone on its line",
               run(db, f".import --tsv {single} single", "SELECT quote(name) AS name FROM single ORDER BY rowid"),
               (0, "3 rows imported\nname\n-----\n'Ann'\n''\nNULL\n", ""))

        # A FILE that cannot seek back (a pipe) is read from its first byte; a
        # byte-order mark is skipped as it is read, and bytes that only start
        # like one (U+FEC0) are text.
        piped = [("from a pipe", "", "name,age\nAnn,41\n", "name,age"),
                 ("from a pipe, after a byte-order mark", "", "\ufeffname,age\nAnn,41\n", "name,age"),
                 ("from a pipe, text that starts like a byte-order mark", "", "\ufec0,age\nAnn,41\n", "\ufec0,age"),
                 ("from a pipe, TSV after a byte-order mark", "--tsv ", "\ufeffname\tage\nAnn\t41\n", "name,age")]
        for i, (case, option, data, header) in enumerate(piped):
            expect(case, run(db, f".import {option}/dev/stdin piped{i}", ".mode csv", f"SELECT * FROM piped{i}", stdin=data),
                   (0, f"1 rows imported\n{header}\r\nAnn,41\r\n", ""))

        # A field may hold a NUL byte: the whole text is stored, as text.
        for case, option, data in [("csv", "", b"v,w\na\x00b,\"q\x00\"\n"), ("tsv", "--tsv ", b"v\tw\na\x00b\tq\x00\n")]:
            path = os.path.join(tmp, f"nul.{case}")
            with open(path, "wb") as f:
                f.write(data)
            expect(f"{case}: a field holding a NUL byte",
                   run(db, f".import {option}{path} nul_{case}", ".mode csv",
                       f"SELECT hex(v), typeof(v), hex(w), typeof(w) FROM nul_{case}"),
                   (0, "1 rows imported\nhex(v),typeof(v),hex(w),typeof(w)\r\n610062,text,7100,text\r\n", ""))

        # Inside the user's own transaction the import is a savepoint: the
        # user's ROLLBACK takes it back.
        expect("import inside a transaction", run(db, "BEGIN", f".import {people} nested", "ROLLBACK",
                                                  "SELECT count(*) AS n FROM sqlite_schema WHERE name = 'nested'"),
               (0, "3 rows imported\nn\n-\n0\n", ""))

        # Failures keep nothing: the table is not created, no row stays.
        short_row = write("short.csv", "a,b\n1,2\n3\n")
        unclosed = write("unclosed.csv", 'a,b\n1,"2\n3,4\n')
        junk = write("junk.csv", 'a,b\n1,"2"x\n')
        duplicate = write("dup.csv", "name\nAnn\n")
        os.mkdir(os.path.join(tmp, "folder"))
        cases = [
            ("a record of the wrong length", [f".import {short_row} t"],
             f"argument 1:1: {short_row}:3: expected 2 fields, found 1\n"),
            ("an unclosed quote", [f".import {unclosed} t"], f"argument 1:1: {unclosed}:2: a quoted field is never closed\n"),
            ("text after a closing quote", [f".import {junk} t"],
             f"argument 1:1: {junk}:2: text after the closing quote of a field\n"),
            ("a constraint", ["CREATE TABLE u (name TEXT UNIQUE); INSERT INTO u VALUES ('Ann')",
                              f".import {duplicate} u"],
             f"argument 2:1: error 2067: {duplicate}:2: UNIQUE constraint failed: u.name\n"),
            ("a missing file", [".import nowhere.csv t"], "argument 1:1: nowhere.csv: cannot open: No such file or directory\n"),
            # A read that fails is no end of the file: nothing read before it is kept.
            ("a file that cannot be read", [".import folder t"], "argument 1:1: folder: cannot read: Is a directory\n"),
            ("a file that cannot be read, as TSV", [".import --tsv folder t"],
             "argument 1:1: folder: cannot read: Is a directory\n"),
            ("bad usage", [".import --json a t"], "argument 1:1: usage: .import [--csv|--tsv] FILE TABLE\n"),
        ]
        for case, args, err in cases:
            check = os.path.join(tmp, "check.db")
            if os.path.exists(check):
                os.remove(check)
            status, out, actual = run(check, *args, cwd=tmp)
            expect(case, (status, actual), (1, err))
            expect(case + ": nothing kept", run(check, "SELECT count(*) AS n FROM sqlite_schema WHERE name = 't'",
                                                "SELECT count(*) AS n FROM pragma_table_info('u') WHERE 0",
                                                ".mode csv", ".headers off",
                                                "SELECT count(*) FROM u WHERE name <> 'Ann'"
                                                if "UNIQUE" in err else "SELECT 0")[1],
                   "n\n-\n0\nn\n-\n0\n0\r\n")

        # .dump recreates everything: types, NULL and the empty text and blob,
        # reals, quotes, an AUTOINCREMENT counter, an index, a trigger, a view.
        source = os.path.join(tmp, "source.db")
        run(source, "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v, \"odd \"\"name\" TEXT);"
                    "CREATE TABLE log (n);"
                    "CREATE INDEX t_v ON t (v);"
                    "CREATE TRIGGER t_log AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.id); END;"
                    "CREATE VIEW big AS SELECT * FROM t WHERE id > 2;"
                    "INSERT INTO t (v, \"odd \"\"name\") VALUES (1, 'it''s'), (0.1, NULL), (1.0, ''), (x'00ff', 'a\nb'),"
                    " (x'', 'λ'), (NULL, 'x'), (9e999, '-'), (-9223372036854775808, ';');"
                    "DELETE FROM t WHERE id = 6")
        status, dump, err = run(source, ".dump")
        copy = os.path.join(tmp, "copy.db")
        expect("the dump runs", (status, err, run(copy, stdin=dump)[0::2]), (0, "", (0, "")))
        query = ("SELECT 'main', type, name, tbl_name, sql FROM sqlite_schema UNION ALL "
                 "SELECT 'row', id, typeof(v), quote(v), \"odd \"\"name\" FROM t UNION ALL "
                 "SELECT 'log', n, NULL, NULL, NULL FROM log UNION ALL SELECT 'seq', * , NULL, NULL FROM sqlite_sequence")
        expect("the copy is the same", [sorted(map(repr, sqlite3.connect(p).execute(query).fetchall()))
                                        for p in (copy,)], [sorted(map(repr, sqlite3.connect(source).execute(query).fetchall()))])
        status, dump, err = run(source, ".dump log")
        expect(".dump TABLE", (status, dump, err), (0, "BEGIN TRANSACTION;\nCREATE TABLE log (n);\n" +
               "".join(f'INSERT INTO "log" ("n") VALUES ({n});\n' for n in (1, 2, 3, 4, 5, 6, 7, 8)) + "COMMIT;\n", ""))

        # A view keeps the comment its CREATE ended with; the ";" after it, in
        # .schema and .dump, goes where no comment hides it.
        commented = os.path.join(tmp, "commented.db")
        run(commented, "CREATE TABLE t (a)", "CREATE VIEW v AS SELECT a FROM t -- every row",
            "CREATE VIEW w AS SELECT 1 AS one /* unclosed")
        expect(".schema of SQL that ends in a comment", run(commented, ".schema"),
               (0, "CREATE TABLE t (a);\nCREATE VIEW v AS SELECT a FROM t -- every row\n;\n"
                "CREATE VIEW w AS SELECT 1 AS one /* unclosed */;\n", ""))
        status, dump, err = run(commented, ".dump")
        commented_copy = os.path.join(tmp, "commented-copy.db")
        expect(".dump of SQL that ends in a comment", (status, err, run(commented_copy, stdin=dump)[0::2],
                                                       run(commented_copy, "SELECT a FROM v", "SELECT one FROM w")),
               (0, "", (0, ""), (0, "a\n-\none\n---\n1\n", "")))

        # Control characters in text are written so that every reader of
        # SQL replays them exactly, also a text that already holds what
        # looks like a marker; a migrated database keeps its version.
        controls = os.path.join(tmp, "controls.db")
        texts = ["a\rb", "crlf\r\nend", "bell\x07 \\x07 \\y0d", "tab\tand\nline", "\x1f\x01\x00", "it's \\", "\r" * 2000]
        with sqlite3.connect(controls) as c:
            c.execute("CREATE TABLE t (v)")
            c.executemany("INSERT INTO t VALUES (?)", [(t,) for t in texts])
            c.execute("PRAGMA user_version = 3")
            c.execute("PRAGMA application_id = 1234")
        status, dump, err = run(controls, ".dump")
        expect("a dump holds no control character but tab and line feed",
               (status, err, sorted({ch for ch in dump if ord(ch) < 0x20})), (0, "", ["\t", "\n"]))
        replayed = sqlite3.connect(":memory:")
        replayed.executescript(dump)
        expect("the dump replays exactly, with its version",
               (replayed.execute("SELECT v, typeof(v) FROM t ORDER BY rowid").fetchall(),
                replayed.execute("PRAGMA user_version").fetchone(), replayed.execute("PRAGMA application_id").fetchone()),
               ([(t, "text") for t in texts], (3,), (1234,)))
        expect("a dump of one table leaves the version out", "PRAGMA" in run(controls, ".dump t")[1], False)
        expect("the version is left out when 0", "PRAGMA" in run(source, ".dump")[1], False)

        # Text may hold a NUL byte: its dump keeps every byte, and the type.
        nul = os.path.join(tmp, "nul.db")
        run(nul, "CREATE TABLE t (v); INSERT INTO t VALUES ('a' || char(0) || 'b'), ('plain')")
        status, dump, err = run(nul, ".dump")
        nul_copy = os.path.join(tmp, "nul-copy.db")
        expect("text holding a NUL byte", (status, err, run(nul_copy, stdin=dump)[0::2],
                                           run(nul_copy, "SELECT typeof(v) AS type, hex(v) AS bytes FROM t")),
               (0, "", (0, ""), (0, "type  bytes\n----  ----------\ntext  610062\ntext  706C61696E\n", "")))

        # A virtual table's rows are dumped through it; the tables it keeps
        # them in are its own business, made again by its CREATE.
        texts = os.path.join(tmp, "texts.db")
        run(texts, "CREATE VIRTUAL TABLE doc USING fts5 (title, body);"
                   "INSERT INTO doc VALUES ('one', 'red apples'), ('two', 'green pears')")
        status, dump, err = run(texts, ".dump")
        texts_copy = os.path.join(tmp, "texts-copy.db")
        expect(".dump of a virtual table", (status, err, run(texts_copy, stdin=dump)[0::2],
                                            run(texts_copy, "SELECT title FROM doc WHERE doc MATCH 'pears'")),
               (0, "", (0, ""), (0, "title\n-----\ntwo\n", "")))

        # Round trip: CSV out, CSV in, the same rows.
        status, out, err = run("--csv", source, "SELECT id, v, \"odd \"\"name\" AS name FROM t WHERE typeof(v) <> 'blob'")
        exported = write("t.csv", out)
        again = os.path.join(tmp, "again.db")
        expect("csv round trip", run(again, f".import {exported} t", ".mode csv", "SELECT * FROM t")[1],
               "5 rows imported\n" + out)


def busy():
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "busy.db")
        run(db, "CREATE TABLE t (v)")
        holder = sqlite3.connect(db, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        expect("--busy-timeout 0 fails at once", run("--busy-timeout", "0", db, "INSERT INTO t VALUES (1)"),
               (1, "", "argument 1:1: error 5: database is locked\n"))
        # The writer waits for the lock, by default up to 5 s, and gets it
        # when the holder commits.
        writer = subprocess.Popen([PROGRAM, db, "INSERT INTO t VALUES (2)"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        time.sleep(0.5)
        holder.execute("COMMIT")
        out, err = writer.communicate(timeout=60)
        expect("a second writer waits", (writer.returncode, out.decode(), err.decode()), (0, "1 rows changed\n", ""))
        holder.close()


GROUPS = {"golden": golden, "json": json_output, "split": split, "params": params, "errors": errors,
          "options": options, "modes": modes, "commands": commands, "settings": settings, "transfer": transfer,
          "busy": busy}
GROUPS[GROUP]()
for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
