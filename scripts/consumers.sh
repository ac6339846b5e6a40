#!/usr/bin/env bash
# Builds and runs examples/store_and_read the three ways another project uses the data layer:
# find_package against an installed tree (run on a SQLite file, in memory and on a throwaway
# PostgreSQL server), add_subdirectory of this checkout, and pkg-config;
# each with static and with shared libraries, and always with warnings the project's own strict
# set lacks (-Wshadow=local -Wuseless-cast; the second fires in a public header), so that a
# -Werror leaking into a consumer's build would fail it.
# The static libraries come from the release preset, the shared ones from a build that also runs
# the whole test suite; or, given as `scripts/consumers.sh STATIC_PREFIX SHARED_PREFIX`, from the
# installs under those prefixes (CI passes the README's, installed earlier in its run). Work goes
# to build/consumers/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if (($# != 0 && $# != 2)); then
  echo "usage: scripts/consumers.sh [STATIC_PREFIX SHARED_PREFIX]" >&2
  exit 2
fi
installed=("$@")
work=$root/build/consumers
rm -rf "$work"
consumer_flags="-Wall -Wshadow=local -Wuseless-cast"

# Checks that the example's output, the first argument, shows the aggregate.
check_printed() {
  local output=$1
  printf '%s\n' "$output"
  grep -q '^recipient uuid-recipient-1 (version 1): discord demo_user$' <<<"$output"
  grep -q '^    item uuid-item-2 in uuid-package-1: Charging Cable, gid://shopify/Product/55$' \
    <<<"$output"
  [[ $(grep -c '^    item ' <<<"$output") == 2 ]]
}

# Runs the example with the given arguments and checks its output.
check_example() {
  check_printed "$("$@")"
}

# Checks the installed headers under the prefix, the first argument: each compiles alone, with
# only the data layer's own include folder, and none pulls in SQLite's or libpq's headers.
check_installed_headers() {
  local include=$1/include/service header count=0
  if grep -rlE '#include <(sqlite3|libpq-fe)\.h>' "$include"; then
    echo "an installed header includes SQLite's or libpq's headers" >&2
    exit 1
  fi
  while IFS= read -r header; do
    printf '#include "%s"\n' "${header#"$include"/}" |
      g++ -std=c++23 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$include" -x c++ -
    count=$((count + 1))
  done < <(find "$include" -name '*.hpp' | sort)
  printf 'installed headers: %d, each compiled alone:\n' "$count"
  (cd "$include" && find . -name '*.hpp' | sort | sed 's|^\./|  |')
}

for linkage in static shared; do
  shared=$([[ $linkage == shared ]] && echo ON || echo OFF)
  prefix=$work/$linkage/prefix
  if ((${#installed[@]})); then
    prefix=$(realpath "${installed[$([[ $linkage == static ]] && echo 0 || echo 1)]}")
    printf '\n--- %s libraries: installed under %s\n' "$linkage" "$prefix"
  elif [[ $linkage == static ]]; then
    printf '\n--- %s libraries: install\n' "$linkage"
    # With the release preset, the benchmark and tests included (the README installs a build of
    # the libraries alone; scripts/check_readme.sh runs that).
    cmake --preset release
    cmake --build --preset release
    cmake --install build/release --prefix "$prefix"
  else
    printf '\n--- %s libraries: install\n' "$linkage"
    # With the test suite, built as the default preset builds it.
    cmake -S . -B "$work/shared/data-layer" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_FLAGS_DEBUG="-g -Og" -DBUILD_SHARED_LIBS=ON -DSERVICE_STRICT_WARNINGS=ON
    cmake --build "$work/shared/data-layer"
    ctest --test-dir "$work/shared/data-layer" --output-on-failure -j "$(nproc)"
    cmake --install "$work/shared/data-layer" --prefix "$prefix"
  fi

  # The two installs' headers are the same files; checking them once is enough.
  if [[ -n ${headers_checked:-} ]] && diff -r -q "$headers_checked/include" "$prefix/include"; then
    echo "installed headers: the same as those under $headers_checked, checked above"
  else
    check_installed_headers "$prefix"
    headers_checked=$prefix
  fi

  printf '\n--- %s libraries: find_package\n' "$linkage"
  cmake -S examples/store_and_read -B "$work/$linkage/find-package" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$consumer_flags"
  cmake --build "$work/$linkage/find-package"
  check_example "$work/$linkage/find-package/store_and_read" "$work/$linkage/records.db"
  check_example "$work/$linkage/find-package/store_and_read"
  # shellcheck disable=SC2016 # expanded by the shell that with_postgres.sh starts
  check_printed "$("$root/scripts/with_postgres.sh" \
    bash -c '"$0" "$POSTGRES_TEST_CONNINFO"' "$work/$linkage/find-package/store_and_read")"

  printf '\n--- %s libraries: add_subdirectory\n' "$linkage"
  cmake -S examples/store_and_read -B "$work/$linkage/subdirectory" -G Ninja \
    -DSERVICE_DB_SOURCE_DIR="$root" -DBUILD_SHARED_LIBS="$shared" \
    -DCMAKE_CXX_FLAGS="$consumer_flags"
  cmake --build "$work/$linkage/subdirectory" | tee "$work/$linkage/subdirectory.log"
  grep -q 'warning: useless cast' "$work/$linkage/subdirectory.log"  # seen, and not an error
  if [[ -n $(find "$work/$linkage/subdirectory" -name '*_tests' -type f) ]]; then
    echo "a subdirectory build built the data layer's tests" >&2
    exit 1
  fi
  check_example "$work/$linkage/subdirectory/store_and_read"

  printf '\n--- %s libraries: pkg-config\n' "$linkage"
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  read -ra cflags <<<"$(pkg-config --cflags service_db_sqlite service_db_postgres)"
  read -ra libs <<<"$(pkg-config --libs service_db_sqlite service_db_postgres)"
  read -ra flags <<<"$consumer_flags"
  g++ -std=c++23 "${flags[@]}" "${cflags[@]}" examples/store_and_read/main.cpp "${libs[@]}" \
    -o "$work/$linkage/store_and_read-pkg-config"
  LD_LIBRARY_PATH=$prefix/lib check_example "$work/$linkage/store_and_read-pkg-config"
done
printf '\nconsumers: all six builds ran the example\n'
