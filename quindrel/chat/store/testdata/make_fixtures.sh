#!/bin/sh
# Rebuilds the older database files the tests open, from the SQL scripts beside them, and
# the seeds of the row readers' fuzz target.
set -e
cd "$(dirname "$0")"
seeds=../../../../tests/fuzz/chat_rows
mkdir -p "$seeds"
for script in legacy12 ttl_only calls_only current; do
  rm -f "$script.db" "$seeds/seed-$script"
  sqlite3 "$script.db" < "$script.sql"
  cp "$script.db" "$seeds/seed-$script"
done
rm current.db
