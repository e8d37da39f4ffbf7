#!/bin/sh
# Makes the seed corpus of the ELF fuzz target: small programs of each kind
# that signing meets (a program, a library, a debug file, a big-endian or
# 32-bit one where a cross compiler is installed).
set -eu
fixtures=$1
corpus=$2
rm -rf "$corpus"
mkdir -p "$corpus/seeds" "$corpus/found"
cc -Os -o "$corpus/seeds/hello" "$fixtures/hello.c"
cc -Os -shared -fPIC -o "$corpus/seeds/libgreet.so" "$fixtures/greet.c"
cc -Os -o "$corpus/seeds/tls" "$fixtures/tls.c"
objcopy --only-keep-debug "$corpus/seeds/hello" "$corpus/seeds/hello.debug"
for compiler in aarch64-linux-gnu-gcc arm-linux-gnueabihf-gcc powerpc64-linux-gnu-gcc; do
    if command -v "$compiler" >/dev/null; then
        "$compiler" -Os -o "$corpus/seeds/hello-$compiler" "$fixtures/hello.c"
    fi
done
