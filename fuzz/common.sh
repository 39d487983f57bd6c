# common.sh - shared settings of the fuzz shell scripts (sourced, not run): the target
# list, where the binaries and corpora live, sanitizer options and the scratch folders.
# The caller sets here (the fuzz/ folder) before sourcing.
: "${here:?set here to the fuzz folder before sourcing common.sh}"
root=$(dirname "$here")
bin=${TSS_FUZZ_BIN:-$root/build-fuzz/bin}
corpus_root=${TSS_FUZZ_CORPUS:-$root/build-fuzz/corpus}
targets="fuzz_tokenizer fuzz_compiler fuzz_execute fuzz_declaration fuzz_format fuzz_request fuzz_stdlib fuzz_dbsql"

# UBSan reports must end the run so that libFuzzer records them as findings.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}

# The libFuzzer dictionary of a target.
dict_of() {
  case $1 in
    fuzz_format) echo "$here/dict_format.txt" ;;
    fuzz_request) echo "$here/dict_request.txt" ;;
    fuzz_stdlib) echo "$here/dict_stdlib.txt" ;;
    fuzz_dbsql) echo "$here/dict_dbsql.txt" ;;
    *) echo "$here/dict.txt" ;;
  esac
}

# make_scratch DIR: an otherwise empty working folder holding copies of the test include
# files under inc/, so that includes and chained scripts of seeds resolve there.
make_scratch() {
  mkdir -p "$1/inc"
  cp "$root"/tests/scripts/include/inc/* "$root"/tests/scripts/demo/inc/* "$1/inc/" 2>/dev/null || true
}
