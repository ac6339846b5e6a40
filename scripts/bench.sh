#!/usr/bin/env bash
# Builds the release preset, runs the whole benchmark (about fifteen minutes), and writes the
# tables into docs/benchmark.md, between its markers, and the plot into docs/benchmark.png. The
# PostgreSQL rows run against a throwaway server (scripts/with_postgres.sh). Extra arguments go to
# repository_bench.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release
cmake --build --preset release --target repository_bench
# Repetitions run in random order across all benchmarks, so that a slow spell of the machine
# falls on every store alike instead of on whichever ran then.
scripts/with_postgres.sh build/release/crates/service/bench/repository_bench \
  --benchmark_repetitions=5 --benchmark_min_time=0.2 \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_out=build/release/benchmark.json \
  --benchmark_out_format=json "$@"
python3 scripts/bench_report.py build/release/benchmark.json docs
