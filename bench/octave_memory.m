% The peak extra memory of one quarlen call in this Octave, which must have made no call yet (so
% that nothing freed by an earlier call is at hand to be reused): the peak resident size during the
% call less the resident size before it, per pixel, the returned result included. A 3-byte-per-pixel
% uint8 result alone is 3 bytes per pixel, a logical one 1.
%
%   octave-cli --eval "addpath('build'); addpath('bench'); octave_memory('uint8', 'oct')"
function octave_memory(output, frontend, rows, columns)
  if nargin < 1, output = 'uint8'; end
  if nargin < 2, frontend = ''; end
  if nargin < 4, rows = 3000; columns = 4000; end
  [~, ~, ext] = fileparts(which('quarlen'));
  if ~isempty(frontend) && ~strcmp(ext, ['.' frontend])
    error('bench:frontend', 'quarlen resolves to %s, not the %s file', which('quarlen'), frontend);
  end
  % A photograph's worth of edges, its pages all touched before the measurement.
  [x, y] = meshgrid(single(1:columns), single(1:rows));
  image = cat(3, uint8(127 + 100 * sin(x / 37) .* cos(y / 23)), uint8(127 + 100 * cos(x / 29) .* sin(y / 41)), ...
              uint8(127 + 100 * sin((x + y) / 31)));
  clear x y;
  fid = fopen('/proc/self/clear_refs', 'w');  % resets the peak to the current size
  if fid < 0, error('bench:memory', 'cannot reset the peak resident size (/proc/self/clear_refs)'); end
  fprintf(fid, '5');
  fclose(fid);
  before = status_kilobytes('VmRSS:');
  edges = quarlen(image, 3, 50, 150, 10, 1, 'Output', output, 'Quiet', true);
  peak = status_kilobytes('VmHWM:');
  printf('octave memory frontend=%s output=%s size=%dx%d bytes_per_pixel=%.2f edges=%d\n', ext(2:end), output, ...
         columns, rows, (peak - before) * 1024 / (rows * columns), nnz(edges(:, :, 1)));
end

function kb = status_kilobytes(field)
  text = fileread('/proc/self/status');
  value = regexp(text, [field '\s*(\d+)'], 'tokens', 'once');
  kb = str2double(value{1});
end
