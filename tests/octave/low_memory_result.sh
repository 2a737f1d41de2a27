#!/usr/bin/env bash
# Calls on a 12000 x 12000 image under falling limits of virtual memory: each run must end with
# quarlen:outOfMemory and a working next call (never a crash or another error), and at some limit
# it must be the result array itself that cannot be created. Where the call itself succeeds, Octave
# may still run out of memory afterwards, taking the returned array into its own value: that is
# Octave's error (Octave:bad-alloc), not the call's, and the next call must still work.
#   low_memory_result.sh <directory of quarlen.mex>
set -uo pipefail
mex_dir="$1"
script="addpath('$mex_dir');
img = zeros(12000, 12000, 'uint8');
try
  quarlen(img, 1, 10, 30, 1, 0, 'Quiet', true);
  disp('RESULT no error');
catch err
  printf('RESULT [%s] %s\n', err.identifier, err.message);
end
e = quarlen(uint8(magic(32)), 1, 10, 30, 1, 0, 'Quiet', true);
printf('NEXT %d\n', nnz(e));"
result_refused=0
for limit_mb in 1100 1000 900 800 700 650 600 550 500; do
  output="$( (ulimit -v $((limit_mb * 1024)); octave-cli --no-gui --no-init-file --no-window-system --eval "$script") 2>&1)"
  result="$(grep '^RESULT' <<<"$output" || true)"
  echo "limit ${limit_mb} MB: ${result:-octave did not get to the call}"
  [ -z "$result" ] && break  # Octave itself no longer starts
  if ! grep -Eq 'quarlen:outOfMemory|Octave:bad-alloc' <<<"$result" || ! grep -q '^NEXT 241' <<<"$output"; then
    echo "$output"
    exit 1
  fi
  grep -q 'could not create the 12000 x 12000 x 3 uint8 result' <<<"$result" && result_refused=1
done
[ "$result_refused" -eq 1 ] || { echo "no limit made the result's creation fail"; exit 1; }
