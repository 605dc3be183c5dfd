#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for SECONDS (default 60)
# on a scratch copy of its seed corpus, so the repository's corpus stays small.
# Fails at the first target that finds something.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DRELAY_FUZZ=ON -DRELAY_TESTS=OFF -DRELAY_BENCH=OFF >/dev/null
cmake --build "$build" -j2
for src in "$root"/fuzz/*.cpp; do
    t="$(basename "$src" .cpp)"
    work="$build/corpus/$t"
    mkdir -p "$work"
    if [ -d "$root/fuzz/corpus/$t" ]; then cp -n "$root/fuzz/corpus/$t"/* "$work"/; fi
    echo "== $t (${seconds}s)"
    log="$build/$t.log"
    if ! (cd "$build" && "$build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 "$work" >"$log" 2>&1); then
        tail -40 "$log"
        exit 1
    fi
    grep -E '^(Done [0-9]+ runs|stat::number_of_executed_units|stat::peak_rss_mb)' "$log"
done
