function test_fuzz_calls(calls)
% Random calls with a fixed seed: every call either returns a well-formed
% result or raises an error with a quarlen:* identifier; Octave goes on; no
% input is changed. Prints the number of calls and of errors by identifier.
  if nargin < 1
    calls = 1200;
  end
  rand('twister', 20240611);
  randn('state', 20240611);
  state = warning('off', 'all');  % threshold warnings, and inline's note that it is obsolete
  restore = onCleanup(@() warning(state));

  images = image_makers();
  shapes = image_shapes();
  counts = struct();
  failures = {};
  for n = 1:calls
    args = random_arguments(images, shapes);
    outputs = randi([0 2]);
    if rand() < 0.8
      outputs = 1;
    end
    before = args;
    [result, err] = call(args, outputs);
    if ~same(args, before)
      failures{end + 1} = sprintf('call %d: an input was changed', n);
    end
    if isempty(err)
      key = 'ok';
      problem = check_result(result, args, outputs);
      if ~isempty(problem)
        failures{end + 1} = sprintf('call %d (%s): %s', n, describe(args), problem);
      end
    else
      key = strrep(err.identifier, ':', '_');
      if ~strncmp(err.identifier, 'quarlen:', 8) || strcmp(err.identifier, 'quarlen:internal')
        failures{end + 1} = sprintf('call %d (%s): [%s] %s', n, describe(args), err.identifier, err.message);
        key = 'other';
      end
    end
    if isfield(counts, key)
      counts.(key) += 1;
    else
      counts.(key) = 1;
    end
  end

  printf('%d calls:', calls);
  for f = sort(fieldnames(counts))'
    printf(' %s %d,', strrep(f{1}, '_', ':'), counts.(f{1}));
  end
  printf(' failures %d\n', numel(failures));
  if ~isempty(failures)
    error('test:failed', '%d of %d calls failed:\n%s', numel(failures), calls, ...
          strjoin(failures(1:min(20, end)), '\n'));
  end
end

function t = same(a, b)
% isequal that also takes N-D char arrays inside cells.
  t = strcmp(class(a), class(b)) && isequal(size(a), size(b));
  if ~t
    return;
  end
  if iscell(a)
    for k = 1:numel(a)
      if ~same(a{k}, b{k})
        t = false;
        return;
      end
    end
  elseif ischar(a)
    t = isequal(double(a), double(b));
  else
    t = isequaln(a, b);
  end
end

function [result, err] = call(args, outputs)
  result = [];
  err = [];
  try
    switch outputs
      case 0
        evalc('quarlen(args{:});');
        result = 'no output';
      case 1
        evalc('result = quarlen(args{:});');
      otherwise
        evalc('[edges, thresholds] = quarlen(args{:});');
        result = {edges, thresholds};
    end
  catch caught
    err = caught;
  end
end

function problem = check_result(result, args, outputs)
  problem = '';
  if outputs == 0
    return;
  end
  if outputs > 1
    thresholds = result{2};
    result = result{1};
    frames = 1;
    if ndims(args{1}) == 4
      frames = size(args{1}, 4);
    end
    if ~isa(thresholds, 'double') || ~isequal(size(thresholds), [frames 2])
      problem = sprintf('expected [low high] per image as a %dx2 double, got %s %s', frames, class(thresholds), ...
                        mat2str(size(thresholds)));
      return;
    end
  end
  img = args{1};
  channels = fix(double(args{2}));
  rows = size(img, 1);
  cols = floor(numel(img) / max(rows, 1) / channels);
  if rows == 0
    cols = floor(prod(size(img)(2:end)) / channels);
  end
  logical_output = false;
  for k = 7:2:numel(args)
    if strcmpi(args{k}, 'Output') && strcmpi(args{k + 1}, 'logical')
      logical_output = true;
    end
  end
  if ndims(img) == 4  % a stack of frames: rows x columns x 3 (or 1) x frames
    frames = size(img, 4);
    cols = size(img, 2);
    if logical_output
      expected = [rows cols 1 frames];
    else
      expected = [rows cols 3 frames];
    end
    if ~strcmp(class(result), ifelse_text(logical_output, 'logical', 'uint8')) || ...
       ~isequal(size(result), size(zeros(expected))) || ~all(result(:) == 0 | result(:) == 255 | logical_output)
      problem = sprintf('expected a %s %s, got %s %s', mat2str(expected), ifelse_text(logical_output, 'logical', ...
                        'uint8'), class(result), mat2str(size(result)));
    end
    return;
  end
  if logical_output
    if ~islogical(result) || ~isequal(size(result), [rows cols])
      problem = sprintf('expected a %dx%d logical, got %s %s', rows, cols, class(result), mat2str(size(result)));
    end
  elseif ~isa(result, 'uint8') || ~isequal(size(result), [rows cols 3]) || ~all(result(:) == 0 | result(:) == 255)
    problem = sprintf('expected a %dx%dx3 uint8 of 0/255, got %s %s', rows, cols, class(result), mat2str(size(result)));
  end
end

function text = ifelse_text(condition, yes, no)
  if condition
    text = yes;
  else
    text = no;
  end
end

function makers = image_makers()
  % Each takes a shape and gives an image input; uint8 comes most often.
  u8 = @(s) uint8(floor(256 * rand(s)));
  makers = {u8, u8, u8, u8, u8, u8, ...
            @(s) double(u8(s)), @(s) single(u8(s)), @(s) int8(u8(s) / 2), @(s) uint16(u8(s)), ...
            @(s) int32(u8(s)), @(s) logical(u8(s) > 128), @(s) char(u8(s)), @(s) num2cell(u8(s)), ...
            @(s) struct('image', u8(s)), @(s) @sin, @(s) @(x) x + 1, @(s) containers.Map(), ...
            @(s) inline('x + 1'), @(s) sparse(double(u8(s(1:2)))), @(s) complex(double(u8(s))), ...
            @(s) complex(u8(s), u8(s)), @(s) int64(u8(s)), @(s) [], @(s) 'image', @(s) {}};
end

function shapes = image_shapes()
  shapes = {[0 0], [0 5], [5 0], [1 1], [1 16], [16 1], [15 15], [16 16], [17 17], [31 33], [40 37], ...
            [64 64], [70 90], [1 100], [100 1], [3 3 3], [16 16 3], [33 47 3], [16 16 2], [16 16 4], ...
            [20 20 5], [8 8 1 2], [48 80 3], [65 17 3], [0 16 3], [16 48 3], [2 2 3], [32 32 6], ...
            [16 16 3 2], [8 8 3 0], [17 20 2 3]};
end

function v = good_or_bad(good)
  bad = {NaN, Inf, -Inf, [], 'x', {1}, [1 2], 3 + 1i, sparse(1), int32(3), true, struct('a', 1), @sin, 0, -1, ...
         1e10, 2^31, 1e-30, 1e30, single(2.5), uint8(200), -0.5, zeros(1, 0), 1e9, containers.Map(), ...
         @(x) x, int8(-3), ones(2, 2, 2)};
  if rand() < 0.75
    v = good{randi(numel(good))};
  else
    v = bad{randi(numel(bad))};
  end
end

function args = random_arguments(images, shapes)
  shape = shapes{randi(numel(shapes))};
  if rand() < 0.6
    img = images{1}(shape);
  else
    img = images{randi(numel(images))}(shape);
  end
  planes = size(img, 3);
  full = {img, good_or_bad({planes, 1, 3, 3.7}), good_or_bad({10, 40, 0, 100.5}), ...
          good_or_bad({30, 120, 1e-6, 300}), good_or_bad({1, 3, 10, 100, 1e9}), good_or_bad({0, 1, 1.4, 2.5})};
  r = rand();
  if r < 0.05
    count = randi([0 5]);
  elseif r < 0.75
    count = 6;
  else
    count = randi([7 8]);
  end
  args = full(1:min(count, 6));
  names = {'Output', 'ColorOrder', 'Border', 'Quiet', 'Workers', 'Backend', 'output', 'BORDER', 'Colour', 3, {}};
  values = {'logical', 'uint8', 'rgb', 'bgr', 'replicate', 'zero', true, false, 1, 2, 0, 'cpu', 'auto', 'cuda', ...
            'x', [], {}, 1 + 1i, NaN};
  while numel(args) < count
    if mod(numel(args), 2) == 0
      args{end + 1} = names{randi(numel(names))};
    else
      args{end + 1} = values{randi(numel(values))};
    end
  end
end

function text = describe(args)
  parts = cell(1, numel(args));
  for k = 1:numel(args)
    a = args{k};
    if ischar(a)
      parts{k} = ['''' a ''''];
    elseif (isnumeric(a) || islogical(a)) && numel(a) == 1
      parts{k} = sprintf('%s %s', class(a), num2str(a));
    else
      parts{k} = sprintf('%s %s', class(a), mat2str(size(a)));
    end
  end
  text = strjoin(parts, ', ');
end
