#!/usr/bin/env bash
# run.sh - the web benchmark's former entry point, kept for scripts that call it: the
# benchmark is bench/web/run (same options), which also measures nginx with PHP-FPM.
exec "$(dirname "$0")/run" "$@"
