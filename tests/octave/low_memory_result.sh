#!/usr/bin/env bash
# Calls on an 8000 x 8000 colour image under falling limits of virtual memory (ulimit -v): under
# every limit the call either succeeds or ends with quarlen:outOfMemory, and the next call works;
# never a crash or another error. At some limit it must be the result array itself that cannot be
# created. The MEX file's result is converted into Octave's own array after the call has returned,
# so that Octave itself may run out of memory there (Octave:bad-alloc, its error, not the call's):
# allowed for the MEX file only. The oct-file returns its result as it is.
#   low_memory_result.sh <folder of quarlen.oct or quarlen.mex> [oct|mex]
set -uo pipefail
folder="$1"
frontend="${2:-oct}"
allowed='quarlen:outOfMemory|no error'
[ "$frontend" = mex ] && allowed="$allowed|Octave:bad-alloc"
script="addpath('$folder');
[~, ~, ext] = fileparts(which('quarlen'));
if ~strcmp(ext, '.$frontend'), printf('WRONG quarlen resolves to %s\n', which('quarlen')); exit(1); end
img = zeros(8000, 8000, 3, 'uint8');
try
  e = quarlen(img, 3, 10, 30, 1, 0, 'Quiet', true);
  printf('RESULT no error (%d edges)\n', nnz(e));
  clear e;
catch err
  printf('RESULT [%s] %s\n', err.identifier, err.message);
end
e = quarlen(uint8(magic(32)), 1, 10, 30, 1, 0, 'Quiet', true);
printf('NEXT %d\n', nnz(e));"
result_refused=0
for limit_mb in 1400 1300 1200 1100 1000 950 900 850 800 750 700 650 600 550 500; do
  output="$( (ulimit -v $((limit_mb * 1024)); octave-cli --no-gui --no-init-file --no-window-system --eval "$script") 2>&1)"
  result="$(grep '^RESULT' <<<"$output" || true)"
  echo "limit ${limit_mb} MB: ${result:-octave did not get to the call}"
  [ -z "$result" ] && break  # Octave itself no longer starts, or cannot hold the image
  if ! grep -Eq "$allowed" <<<"$result" || ! grep -q '^NEXT 241' <<<"$output"; then
    echo "$output"
    exit 1
  fi
  grep -q 'could not create the 8000 x 8000 x 3 uint8 result' <<<"$result" && result_refused=1
done
[ "$result_refused" -eq 1 ] || { echo "no limit made the result's creation fail"; exit 1; }
