#!/bin/sh
# Rebuilds the older database files the tests open, from the SQL scripts beside them.
set -e
cd "$(dirname "$0")"
for script in legacy12 ttl_only calls_only; do
  rm -f "$script.db"
  sqlite3 "$script.db" < "$script.sql"
done
