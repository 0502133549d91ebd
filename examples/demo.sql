-- demo.sql: a short tour of morvek-sql. `make demo` runs it on an
-- in-memory database with --param :colour=yellow.

CREATE TABLE fruit (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  colour TEXT,
  price REAL,
  photo BLOB
);

INSERT INTO fruit (name, colour, price, photo) VALUES
  ('apple', 'red', 0.5, x'cafe'),
  ('banana', 'yellow', 0.25, NULL),
  ('lemon', 'yellow', 0.3, NULL),
  ('cherry', 'dark red', 3.75, x'00ff10');

-- :colour is bound from the command line, in every statement that has it.
SELECT name, price FROM fruit WHERE colour = :colour ORDER BY name;
UPDATE fruit SET price = price * 2 WHERE colour = :colour;

-- The five storage classes, as SQLite reports them.
SELECT value, typeof(value) AS class FROM (
  SELECT id AS value FROM fruit WHERE name = 'apple'
  UNION ALL SELECT price FROM fruit WHERE name = 'cherry'
  UNION ALL SELECT 'crème brûlée'
  UNION ALL SELECT photo FROM fruit WHERE name = 'cherry'
  UNION ALL SELECT NULL
);

SELECT colour, count(*) AS kinds, sum(price) AS total, round(avg(price), 3) AS average
  FROM fruit GROUP BY colour ORDER BY total DESC;
