-- Table output: alignment by characters, how each storage class is shown,
-- and which statements print a change count.
CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT, price REAL, data BLOB);
INSERT INTO item (name, price, data) VALUES
  ('tea', 2.5, x'00ff'),
  ('crème brûlée', 0.1, NULL),
  ('straße', 100, x''),
  (NULL, NULL, x'0123456789abcdef');
CREATE INDEX item_name ON item (name);
SELECT * FROM item ORDER BY id;

SELECT 1.0 / 3 AS third, 1e100 AS big, 123456789012345678.0 AS wide,
       -2.5e-7 AS small, 9e999 AS inf, -9e999 AS minus_inf;
SELECT 9223372036854775807 AS max, -9223372036854775808 AS min, 'NULL' AS text, NULL AS absent;
SELECT 'a text longer than its column name, which must never be cut short' AS t, 'λ' AS "λλλλ";
SELECT * FROM item WHERE 0;

DELETE FROM item WHERE 0;
update item SET price = price * 2 WHERE price > 1;
/* a comment first */ REPLACE INTO item (id, name) VALUES (1, 'green tea');
WITH doomed (id) AS (SELECT 4) DELETE FROM item WHERE id IN (SELECT id FROM doomed);
INSERT INTO item (name) VALUES ('water') RETURNING id, name;
BEGIN;
PRAGMA user_version = 3;
COMMIT;
DROP INDEX item_name;
SELECT id, name, price FROM item ORDER BY id;
