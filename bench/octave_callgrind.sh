#!/usr/bin/env bash
# Instructions of one Octave call of each front end against one C++ call on the same 1920 x 1080
# colour image, counted by callgrind (repeatable where seconds on a shared machine are not). One
# worker, so that every instruction runs on the calling thread. An Octave call is counted whole:
# the difference between an Octave that makes 3 calls and one that makes 1, halved, so that the
# interpreter's own work for the call and the freeing of the result it replaces are in it.
#   bench/octave_callgrind.sh [BUILD]      (default build; needs valgrind)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
octave() { octave-cli --no-gui --no-init-file --no-window-system --no-history "$@"; }

octave --eval "
  warning('off', 'all');
  photo = imread('data/coffee.png');
  image = photo(min(end, ceil((1:1080) * rows(photo) / 1080)), min(end, ceil((1:1920) * columns(photo) / 1920)), :);
  save('-binary', '$scratch/image.bin', 'image');
  fid = fopen('$scratch/image.raw', 'w'); fwrite(fid, image(:), 'uint8'); fclose(fid);" >/dev/null 2>&1

# Instructions (Ir) of a whole run.
instructions() { valgrind --tool=callgrind --callgrind-out-file="$scratch/out" "$@" >/dev/null 2>"$scratch/log";
                 sed -n 's/^summary: \([0-9]*\).*/\1/p' "$scratch/out"; }
count_octave() {
  instructions octave-cli --no-gui --no-init-file --no-window-system --no-history --eval "
    addpath('$1'); load('$scratch/image.bin');
    for k = 1:$2, edges = quarlen(image, 3, 50, 150, 10, 1, 'ColorOrder', 'rgb', 'Quiet', true, 'Workers', 1); end"
}

one=$(instructions "$build/bench/quarlen_raw_call" "$scratch/image.raw" 1080 1920 1)
three=$(instructions "$build/bench/quarlen_raw_call" "$scratch/image.raw" 1080 1920 3)
cpp=$(( (three - one) / 2 ))
echo "c++ call instructions=$cpp"
for frontend in oct mex; do
  folder="$build"; [ "$frontend" = mex ] && folder="$build/mex-only"
  [ -f "$folder/quarlen.$frontend" ] || continue
  one=$(count_octave "$folder" 1)
  three=$(count_octave "$folder" 3)
  per=$(( (three - one) / 2 ))
  awk -v f="$frontend" -v n="$per" -v c="$cpp" 'BEGIN { printf "octave call frontend=%s instructions=%d ratio_to_cpp=%.3f\n", f, n, n / c }'
done
