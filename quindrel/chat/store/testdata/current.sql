-- An up-to-date file with a line of every kind, some words the reader does not know and a
-- line whose stamp was never assigned: the seed of the row readers' fuzz target.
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
ALTER TABLE messages ADD COLUMN ttl INTEGER NOT NULL DEFAULT 0;
ALTER TABLE messages ADD COLUMN expire_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE messages ADD COLUMN fwd INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS messages_by_expiry ON messages(expire_at) WHERE expire_at > 0;
CREATE TABLE IF NOT EXISTS timers(thread TEXT PRIMARY KEY, seconds INTEGER NOT NULL, version INTEGER NOT NULL);
PRAGMA user_version = 1;
INSERT INTO messages VALUES ('00000000000000a1', 'aa11', 1, 'hello', 1000, 0, 'TEXT', NULL, 'READ', 0, 1.0, 1, 0, 0, 0);
INSERT INTO messages VALUES ('00000000000000b2', 'aa11', 0, '📷 Photo', 2000, 2000000, 'IMAGE', '/data/chat-images/aa11/00000000000000b2.jpg', 'SENT', 0, 0.5, 0, 30, 0, 1);
INSERT INTO messages VALUES ('00000000000000b3', 'bb22', 0, 'report.pdf', 3000, 3000000, 'FILE', NULL, 'FAILED', 0, 1.0, 1, 300, 33000, 0);
INSERT INTO messages VALUES ('00000000000000b4', 'bb22', 1, '', 4000, 4000000, 'TIMER', NULL, 'SENDING', 3600, 1.0, 0, 0, 0, 0);
INSERT INTO messages VALUES ('00000000000000b5', 'bb22', 1, '', 5000, 5000000, 'CALL', NULL, 'Delivered', 42, 1.0, 0, 0, 0, 0);
INSERT INTO calls VALUES ('00000000000000b5', 'bb22', 'DIALED', 5000000, 42);
INSERT INTO calls VALUES ('00000000000000b6', 'bb22', 'missed', 6000000, 0);
INSERT INTO unread VALUES ('aa11', 2);
INSERT INTO timers VALUES ('bb22', 3600, 2);
