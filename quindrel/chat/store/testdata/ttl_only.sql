-- A later layout: `ttl` was added, `expire_at` and `fwd` not yet; no expiry index, no timers.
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
INSERT INTO messages VALUES ('00000000000000d4', 'bb22', 0, 'gone soon', 5000, 5000000, 'TEXT', NULL, 'SENT', 0, 1.0, 1, 30);
PRAGMA user_version = 1;
