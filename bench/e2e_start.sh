#!/bin/bash
# Start-up with the real engine and a history: bench/desktop_start.sh with, alternately, the
# empty start and one whose two contacts have 1,000 chat lines each (LINES=N for another size). Run it under scripts/isolated.
# Usage: bench/e2e_start.sh [build folder]
HISTORY=${LINES:-1000} exec "$(dirname "$0")/desktop_start.sh" "$@"
