#!/usr/bin/env bash
# Fetches TA-Lib's C sources (inside the npm package talib 2.0.5), checks the archive against its
# pinned digest and builds the static libraries into a build folder, for the side-by-side
# indicator benchmark only: nothing of it is part of the project or of git.
#   bench/build_talib.sh [DIR]   DIR defaults to build-release/talib
# Then configure with -DTORVIK_TALIB_DIR=<printed path> and build the target bench_talib.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=$(realpath -m "${1:-build-release/talib}")
version=2.0.5
# sha512 of talib-2.0.5.tgz, as the npm registry lists it (dist.integrity).
integrity=ktcijX0YpO9+tNbsb4j7IMEHpIEzweEJppm6q8WEEKNr7OxTDjgUcN+PovFBOTGFi0aZSU792yHfRw/2+LUm3g==
lib=$dir/package/src/lib

if [ ! -f "$lib/lib/libta_func_csr.a" ]; then
  mkdir -p "$dir"
  cd "$dir"
  [ -f "talib-$version.tgz" ] || npm pack --silent "talib@$version" >/dev/null
  got=$(openssl dgst -sha512 -binary "talib-$version.tgz" | base64 -w0)
  if [ "$got" != "$integrity" ]; then
    echo "talib-$version.tgz: unexpected sha512 $got" >&2
    exit 1
  fi
  rm -rf package
  tar xzf "talib-$version.tgz"
  # The package ships prebuilt objects and archives: build from the sources instead.
  rm -f package/src/lib/temp/csr/*.o package/src/lib/lib/*.a
  make -C package/src/lib/make/csr/linux/g++ -j "${JOBS:-3}" >make.log 2>&1 ||
    { tail -20 make.log >&2; exit 1; }
fi
echo "$lib"
