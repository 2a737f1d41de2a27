function soak(calls)
% SOAK  Many quarlen calls in one Octave process, with the resident memory
% printed at intervals; fails when it grows after the warm-up. Not a test: run
% it by hand after building (tools/build), from the repository root:
%
%   octave-cli --eval "addpath('build'); addpath('bench'); soak(2000)"
%
% The calls mix sizes, options and failing calls (a bad input every seventh
% call), so that the ways out of a call are taken many times.
  if nargin < 1
    calls = 2000;
  end
  state = warning('off', 'all');
  restore = onCleanup(@() warning(state));
  photo = imread(fullfile('data', 'coffee.png'));
  images = {photo, photo(1:203, 1:301, :), rgb2gray_plain(photo), uint8(magic(64)), photo(1:17, 1:33, :)};
  options = {{}, {'Border', 'replicate'}, {'Output', 'logical'}, {'ColorOrder', 'rgb'}, {'Border', 'replicate', 'Output', 'logical'}};
  interval = max(1, floor(calls / 10));
  samples = [];
  printf('%8s %10s\n', 'calls', 'RSS MiB');
  for n = 1:calls
    img = images{mod(n - 1, numel(images)) + 1};
    opts = options{mod(floor((n - 1) / numel(images)), numel(options)) + 1};
    try
      if mod(n, 7) == 0
        quarlen(img, size(img, 3), 40, 100, 'x', 1.4, 'Quiet', true);  % a bad input
      else
        quarlen(img, size(img, 3), 40, 100, 10, 1.4, opts{:}, 'Quiet', true);
      end
    catch err
      if ~strcmp(err.identifier, 'quarlen:badArgument')
        rethrow(err);
      end
    end
    if mod(n, interval) == 0
      samples(end + 1) = rss_mib();
      printf('%8d %10.1f\n', n, samples(end));
    end
  end
  % The first sample is after the warm-up (the executor's spares, Octave's own caches).
  growth = samples(end) - samples(1);
  printf('growth after the first %d calls: %.1f MiB\n', interval, growth);
  % What a large call leaves behind, and what clear quarlen gives back.
  quarlen(repmat(photo, 3, 3), 3, 40, 100, 10, 1.4, 'Quiet', true);
  after_large = rss_mib();
  clear quarlen;
  printf('after a %dx%d call: %.1f MiB; after clear quarlen: %.1f MiB\n', 3 * rows(photo), 3 * columns(photo), ...
         after_large, rss_mib());
  if growth > 8
    error('soak:growth', 'resident memory grew by %.1f MiB over %d calls', growth, calls);
  end
end

function mib = rss_mib()
  text = fileread('/proc/self/status');
  kb = sscanf(regexp(text, 'VmRSS:\s*(\d+)', 'tokens', 'once'){1}, '%d');
  mib = kb / 1024;
end

function grey = rgb2gray_plain(img)
  grey = uint8(0.3 * double(img(:, :, 1)) + 0.59 * double(img(:, :, 2)) + 0.11 * double(img(:, :, 3)));
end
