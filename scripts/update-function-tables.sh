#!/bin/sh
# update-function-tables.sh [TSS] - writes the function tables of docs/language.md anew
# from `tss functions --markdown` (default: build/bin/tss). The docs/function_tables test
# fails until this has been run after a change to any library's functions.
set -eu
cd "$(dirname "$0")/.."
tss=${1:-build/bin/tss}
python3 tests/docs_functions_test.py "$tss" docs/language.md --write
