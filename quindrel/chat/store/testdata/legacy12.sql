-- The oldest file layout: `messages` with its twelve first columns, no expiry index, no
-- timers table, user_version never set.
CREATE TABLE messages(
           id TEXT PRIMARY KEY,
           thread TEXT NOT NULL,
           mine INTEGER NOT NULL,
           text TEXT NOT NULL,
           at_ms INTEGER NOT NULL,
           at_us INTEGER NOT NULL,
           kind TEXT NOT NULL,
           image TEXT,
           status TEXT NOT NULL,
           duration INTEGER NOT NULL DEFAULT 0,
           progress REAL NOT NULL DEFAULT 1,
           ack INTEGER NOT NULL DEFAULT 1);
CREATE INDEX messages_by_thread ON messages(thread, at_us);
CREATE TABLE calls(
           id TEXT PRIMARY KEY,
           peer TEXT NOT NULL,
           direction TEXT NOT NULL,
           at_us INTEGER NOT NULL,
           duration INTEGER NOT NULL DEFAULT 0);
CREATE INDEX calls_by_time ON calls(at_us);
CREATE TABLE unread(thread TEXT PRIMARY KEY, count INTEGER NOT NULL);
INSERT INTO messages VALUES ('00000000000000a1', 'aa11', 1, 'hello', 1000, 1000000, 'TEXT', NULL, 'READ', 0, 1.0, 1);
INSERT INTO messages VALUES ('00000000000000b2', 'aa11', 0, 'hi back', 2000, 2000000, 'TEXT', NULL, 'SENT', 0, 1.0, 0);
INSERT INTO calls VALUES ('00000000000000c3', 'aa11', 'DIALED', 3000000, 42);
INSERT INTO unread VALUES ('aa11', 1);
