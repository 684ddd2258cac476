#!/bin/sh
# Runs a Windows program of the build under Wine, for the tests and for
# GoogleTest's discovery of them.
#
# The first Wine program in a fresh prefix starts Wine's own services
# (winedevice.exe among them), which inherit its standard output and error
# and keep them open long after the program has ended. Whoever reads those
# through a pipe, as the test discovery does at build time, then waits for an
# end of output that comes only when the Wine server stops, and gives up
# with "Process terminated due to timeout". So the program writes into files
# here, and they are passed on once it has ended.
out=$(mktemp) || exit 1
err=$(mktemp) || { rm -f "$out"; exit 1; }
trap 'rm -f "$out" "$err"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
wine "$@" >"$out" 2>"$err"
status=$?
cat "$out"
cat "$err" >&2
exit $status
