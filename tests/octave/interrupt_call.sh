#!/usr/bin/env bash
# Ctrl-C during a long call in Octave: the call ends with quarlen:interrupted soon after the signal,
# and the next call in the same Octave works. One worker makes the call last well over a second, and
# the signal comes early in it: a Ctrl-C that lands while Octave itself takes the returned array over
# (after the call) is Octave's to handle, and stops the script there.
#   interrupt_call.sh <folder of quarlen.oct or quarlen.mex>
set -uo pipefail
folder="$1"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
octave-cli --no-gui --no-init-file --no-window-system --eval "
  addpath('$folder');
  rand('twister', 1);
  img = uint8(255 * rand(10000, 10000));
  disp('calling'); fflush(stdout);
  tic;
  try
    quarlen(img, 1, 100, 400, 1e9, 0, 'Quiet', true, 'Workers', 1);
    printf('RESULT finished after %.2f s\n', toc);
  catch err
    printf('RESULT [%s] %s after %.2f s\n', err.identifier, err.message, toc);
  end
  e = quarlen(uint8(magic(32)), 1, 10, 30, 1, 0, 'Quiet', true);
  printf('NEXT %d\n', nnz(e));" >"$out" 2>&1 &
pid=$!
for _ in $(seq 1 600); do grep -q '^calling' "$out" && break; sleep 0.05; done
sleep 0.3
kill -INT "$pid"
wait "$pid"
cat "$out"
grep -q '^RESULT \[quarlen:interrupted\]' "$out" && grep -q '^NEXT 241' "$out"
