#!/bin/sh
# The strip that CPack runs on the installed programs (CMAKE_STRIP in scripts/package.sh): as
# Debian's dh_strip does, it also drops the compiler's version notes, which nothing reads.
exec strip --remove-section=.comment --remove-section=.note "$@"
