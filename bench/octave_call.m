% Times whole calls of quarlen in GNU Octave against the same call in C++ (quarlen_bench) on the
% same photograph scaled to 1920 x 1080 (colour, red-green-blue, thresholds 50 and 150, 10 passes,
% sigma 1, no printing), in one run: blocks of 7 calls of each Octave front end (the oct-file and
% the MEX file) and a run of quarlen_bench take turns, so that all meet the same load of a shared
% machine. Prints the median of each and their ratios, and the ratio of each Octave call to OpenCV's
% cvtColor + GaussianBlur + Canny with as many threads, timed in the same runs of quarlen_bench
% (where it was built with OpenCV); then the peak extra memory of one call of
% each front end, each in an Octave of its own that has made no call yet (octave_memory.m).
%
%   octave-cli --no-gui --eval "addpath('bench'); octave_call"
%   octave-cli --no-gui --eval "addpath('bench'); octave_call('build', 'data/camera.png', 3840, 2160, 5)"
%
% BUILD is the CMake build folder: quarlen.oct lies in it, the MEX file alone in BUILD/mex-only,
% the benchmark in BUILD/bench/quarlen_bench.
function octave_call(build, file, width, height, blocks)
  here = fileparts(mfilename('fullpath'));
  if nargin < 1, build = fullfile(here, '..', 'build'); end
  if nargin < 2, file = fullfile(here, '..', 'data', 'coffee.png'); end
  if nargin < 4, width = 1920; height = 1080; end
  if nargin < 5, blocks = 9; end
  build = make_absolute_filename(build);
  state = warning('off', 'all');  % the photograph's colour profile makes imread chatty
  photo = imread(file);
  warning(state);
  if size(photo, 3) == 1, photo = repmat(photo, [1 1 3]); end
  % Nearest-neighbour scaling: enough for a photograph's worth of edges. The C++ call reads the
  % scaled image from a file, at its own size: the same pixels.
  picked = {min(size(photo, 1), max(1, round(((1:height) - 0.5) * size(photo, 1) / height + 0.5))), ...
            min(size(photo, 2), max(1, round(((1:width) - 0.5) * size(photo, 2) / width + 0.5)))};
  image = photo(picked{1}, picked{2}, :);
  scaled = [tempname() '.png'];
  imwrite(image, scaled);
  cleanup = onCleanup(@() delete(scaled));

  % The front ends this build has (a build without the oct-file times the MEX file alone).
  frontends = {'oct', build; 'mex', fullfile(build, 'mex-only')};
  frontends = frontends(cellfun(@(f, d) exist(fullfile(d, ['quarlen.' f]), 'file') > 0, frontends(:, 1), ...
                                frontends(:, 2)), :);
  bench = fullfile(build, 'bench', 'quarlen_bench');
  % With one worker and with two: one worker is the steadier figure on a loaded machine.
  workers = [1 2];
  times = cell(rows(frontends), numel(workers));
  cpp = cell(1, numel(workers));
  opencv = cell(1, numel(workers));  % OpenCV in the same runs of quarlen_bench, where it has it
  edges = [];
  for block = 1:blocks
    for f = 1:rows(frontends)
      addpath(frontends{f, 2});
      clear quarlen;
      for w = 1:numel(workers)
        edges = call(image, workers(w));  % warm-up: the library loaded, the workers started
        for k = 1:7
          start = tic;
          edges = call(image, workers(w));
          times{f, w}(end + 1) = toc(start);
        end
      end
      rmpath(frontends{f, 2});
    end
    [status, output] = system(sprintf('"%s" --image "%s" --runs 7 --kernel-runs 0 --no-memory', bench, scaled));
    for w = 1:numel(workers)
      ms = regexp(output, sprintf('quarlen path=fused workers=%d [^\n]*ms=([0-9.]+)', workers(w)), 'tokens', 'once');
      if status ~= 0 || isempty(ms), error('bench:cpp', 'quarlen_bench failed:\n%s', output); end
      cpp{w}(end + 1) = str2double(ms{1}) / 1000;
      ms = regexp(output, sprintf('opencv threads=%d [^\n]*ms=([0-9.]+)', workers(w)), 'tokens', 'once');
      if ~isempty(ms), opencv{w}(end + 1) = str2double(ms{1}) / 1000; end
    end
  end
  for w = 1:numel(workers)
    printf('c++ call workers=%d size=%dx%d ms=%.2f (median of %d runs of 7 calls)\n', workers(w), width, height, ...
           1000 * median(cpp{w}), numel(cpp{w}));
    if ~isempty(opencv{w})
      printf('opencv call threads=%d size=%dx%d ms=%.2f (the same runs)\n', workers(w), width, height, ...
             1000 * median(opencv{w}));
    end
    for f = 1:rows(frontends)
      % Also the median over the blocks of each block's own ratio: the calls of one block met the
      % same load, which on a shared machine changes from block to block.
      perBlock = median(reshape(times{f, w}, 7, []), 1) ./ cpp{w};
      printf(['octave call frontend=%s workers=%d size=%dx%d ms=%.2f ratio_to_cpp=%.3f ' ...
              'block_ratio_median=%.3f edges=%d\n'], frontends{f, 1}, workers(w), width, height, ...
             1000 * median(times{f, w}), median(times{f, w}) / median(cpp{w}), median(perBlock), nnz(edges(:, :, 1)));
      if ~isempty(opencv{w})
        printf('ratio octave/opencv frontend=%s workers=%d: %.3f\n', frontends{f, 1}, workers(w), ...
               median(times{f, w}) / median(opencv{w}));
      end
    end
  end

  % Peak memory of one call, each in an Octave of its own.
  for f = 1:rows(frontends)
    for output = {'uint8', 'logical'}
      [status, text] = system(sprintf(['octave-cli --no-gui --no-init-file --no-window-system --eval ' ...
                                       '"addpath(''%s''); addpath(''%s''); octave_memory(''%s'', ''%s'')"'], ...
                                      here, frontends{f, 2}, output{1}, frontends{f, 1}));
      line = regexp(text, 'octave memory[^\n]*', 'match', 'once');
      if status ~= 0 || isempty(line), error('bench:memory', 'the memory run failed:\n%s', text); end
      printf('%s\n', line);
    end
  end
end

function edges = call(image, workers)
  edges = quarlen(image, 3, 50, 150, 10, 1, 'ColorOrder', 'rgb', 'Quiet', true, 'Workers', workers);
end
