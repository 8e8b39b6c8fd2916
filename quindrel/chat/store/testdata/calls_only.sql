-- A file with a call log but no `messages` table: it counts as new, and creating `calls`
-- then clashes with the table already there.
CREATE TABLE calls(
           id TEXT PRIMARY KEY,
           peer TEXT NOT NULL,
           direction TEXT NOT NULL,
           at_us INTEGER NOT NULL,
           duration INTEGER NOT NULL DEFAULT 0);
INSERT INTO calls VALUES ('00000000000000e5', 'cc33', 'MISSED', 7000000, 0);
