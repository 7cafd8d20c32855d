# Shared by scripts/fuzz, scripts/fuzz-replay and fuzz/update-corpus (sourced, not run).
# Every target has a corpus directory fuzz/corpus/<target> and an executable fuzz_<target>.

fuzz_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fuzz_build="$fuzz_root/build/fuzz"
fuzz_bin="$fuzz_build/fuzz"

# Stack traces of crashes name functions and lines only with a symbolizer at hand.
for symbolizer in llvm-symbolizer-16 llvm-symbolizer-14 llvm-symbolizer; do
    if command -v "$symbolizer" >/dev/null; then
        export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v "$symbolizer")}
        break
    fi
done

fuzz_targets() {
    local dir
    for dir in "$fuzz_root"/fuzz/corpus/*/; do
        basename "$dir"
    done
}

# libFuzzer flags for one target.
fuzz_options() {
    local target=$1
    local options=(-timeout=25 -rss_limit_mb=2048)
    case $target in
        # The server's own threads allocate while an input runs, so the per-input leak check
        # would run on nearly every input and cost fifteen times the input itself. Leaks are
        # still looked for when the process exits.
        http_request) options+=(-max_len=16384 -detect_leaks=0) ;;
        handle_request) options+=(-max_len=16384) ;;
        parse_request) options+=(-max_len=8192) ;;
        # Error answers write their body to the log, which goes to standard error as well.
        upload_answer) options+=(-max_len=8192 -close_fd_mask=2) ;;
        *) options+=(-max_len=4096) ;;
    esac
    if [[ -f "$fuzz_root/fuzz/dict/$target.dict" ]]; then
        options+=(-dict="$fuzz_root/fuzz/dict/$target.dict")
    fi
    printf '%s\n' "${options[@]}"
}

fuzz_build_targets() {
    (cd "$fuzz_root" && cmake --preset fuzz >/dev/null &&
        cmake --build build/fuzz -j2 --target fuzz_all "$@" >/dev/null)
}
