#!/bin/sh
# Runs COMMAND on one processor, the first of those this process may run on:
#   tools/one_cpu.sh COMMAND...
# cmake/zig-macos.cmake links the macOS programs through it. Zig's Mach-O linker makes
# a program's LC_UUID from hashes of as many pieces of it as it has threads, one per
# processor it may use: linked on two processors the same program gets another UUID
# than on one, and a user on an 8-core machine could never build the release's bytes.
# On one, every machine links alike.
cpus=$(taskset -cp $$) || exit 1
first=${cpus##*: }
first=${first%%[,-]*}
exec taskset -c "$first" "$@"
