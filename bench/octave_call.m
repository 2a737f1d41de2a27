% Times whole calls of the MEX file in GNU Octave on a photograph scaled to 1920 x 1080 (colour,
% thresholds 50 and 150, 10 passes, sigma 1): the median of 21 calls after a warm-up. Each call
% prints its diagnostics line as usual; the figure is the last line.
%
%   octave-cli --no-gui --eval "addpath('build'); addpath('bench'); octave_call"
%   octave-cli --no-gui --eval "addpath('build'); addpath('bench'); octave_call('data/camera.png', 3840, 2160)"
function octave_call(file, width, height)
  if nargin < 1, file = fullfile(fileparts(mfilename('fullpath')), '..', 'data', 'coffee.png'); end
  if nargin < 3, width = 1920; height = 1080; end
  photo = imread(file);
  if size(photo, 3) == 1, photo = repmat(photo, [1 1 3]); end
  % Nearest-neighbour scaling: enough for a photograph's worth of edges.
  rows = min(size(photo, 1), max(1, round(((1:height) - 0.5) * size(photo, 1) / height + 0.5)));
  columns = min(size(photo, 2), max(1, round(((1:width) - 0.5) * size(photo, 2) / width + 0.5)));
  image = photo(rows, columns, :);
  edges = quarlen(image, 3, 50, 150, 10, 1);
  times = zeros(1, 21);
  for k = 1:numel(times)
    start = tic;
    edges = quarlen(image, 3, 50, 150, 10, 1);
    times(k) = toc(start);
  end
  printf('octave call size=%dx%d ms=%.2f edges=%d\n', width, height, 1000 * median(times), nnz(edges(:, :, 1)));
end
