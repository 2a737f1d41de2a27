function test_options()
% The name-value options after the six inputs: what each one does, the
% errors for bad names and values, the warnings about the thresholds, and that
% the six-input call stays as it was.
  check_effects();
  check_replicate_against_model();
  check_bad_options();
  check_warnings();
  check_six_inputs_unchanged();
  check_endless_call();
  check_info();
end

function check_endless_call()
  % A billion passes end once the edges stop changing (the test's time limit
  % catches a call that does not), with the bytes of 100 passes.
  for c = {{uint8(magic(16)), 10, 30}, {read_image('camera.png'), 20, 200}}
    [img, low, high] = c{1}{:};
    for border = {'zero', 'replicate'}
      endless = run_quarlen(img, low, high, 1e9, 0, 'Border', border{1});
      hundred = run_quarlen(img, low, high, 100, 0, 'Border', border{1});
      expect(isequal(endless, hundred), '%dx%d, %s: 1e9 passes differ from 100 in %d bytes', rows(img), ...
             columns(img), border{1}, nnz(endless ~= hundred));
    end
  end
end


function [edges, text] = run_quarlen(img, varargin)
  text = evalc('edges = quarlen(img, size(img, 3), varargin{:});');
end

function check_effects()
  coffee = read_image('coffee.png');
  colour = coffee(101:170, 201:290, :);  % 70 x 90: neither size a multiple of 16
  grey = read_image('camera.png')(101:170, 101:190);
  uniform = 128 * ones(64, 64, 3, 'uint8');
  args = {40, 100, 10, 1.4};

  default = run_quarlen(colour, args{:});
  default_grey = run_quarlen(grey, args{:});
  uniform_zero = run_quarlen(uniform, args{:});
  expect(nnz(uniform_zero(:, :, 1)) > 0, 'the zero border should frame a uniform image, or the case says nothing');

  % description, result, what it must equal
  cases = {
    'uniform image, replicate: no edges', run_quarlen(uniform, args{:}, 'Border', 'replicate'), zeros(64, 64, 3, 'uint8');
    'rgb is the default on reversed planes', run_quarlen(colour, args{:}, 'ColorOrder', 'rgb'), ...
        run_quarlen(colour(:, :, end:-1:1), args{:});
    'logical is any(e, 3) of the default', run_quarlen(colour, args{:}, 'Output', 'logical'), any(default, 3);
    'logical grey is plane 1 of the default', run_quarlen(grey, args{:}, 'output', 'LOGICAL'), default_grey(:, :, 1) == 255;
    'rgb on a grey image changes nothing', run_quarlen(grey, args{:}, 'ColorOrder', 'rgb'), default_grey;
    'Workers 1', run_quarlen(colour, args{:}, 'Workers', 1), default;
    'Backend cpu', run_quarlen(colour, args{:}, 'Backend', 'cpu'), default;
    'explicit defaults', run_quarlen(colour, args{:}, 'Output', 'uint8', 'ColorOrder', 'bgr', 'Border', 'zero', ...
                                     'Quiet', false, 'Backend', 'auto'), default;
  };
  for n = 1:rows(cases)
    [name, got, want] = cases{n, :};
    expect(isequal(class(got), class(want)) && isequal(size(got), size(want)), '%s: got %s %s, expected %s %s', ...
           name, class(got), mat2str(size(got)), class(want), mat2str(size(want)));
    expect(isequal(got, want), '%s: %d values differ', name, nnz(got ~= want));
  end
  expect(~isequal(run_quarlen(colour, args{:}, 'ColorOrder', 'rgb'), default), 'rgb gives the default: says nothing');

  % The last rows and columns: never edges by default, edges with 'replicate'.
  for c = {{'colour', colour}, {'grey', grey}}
    [name, img] = c{1}{:};
    zero = run_quarlen(img, args{:});
    replicate = run_quarlen(img, args{:}, 'Border', 'replicate');
    expect(isequal(size(replicate), size(zero)), '%s: replicate gives size %s', name, mat2str(size(replicate)));
    expect(~any(any(zero(65:end, :, 1))) && ~any(any(zero(:, 81:end, 1))), '%s: default has edges beyond the tiles', name);
    expect(any(any(replicate(65:end, :, 1))) && any(any(replicate(:, 81:end, 1))), ...
           '%s: replicate gives no edges in the last rows or columns', name);
  end

  % Quiet prints nothing, not even the warnings that these thresholds give.
  text = evalc('quarlen(colour, 3, 0.3, 0.1, 2, 1, ''Quiet'', true);');
  expect(isempty(text), 'Quiet printed "%s"', text);
  [~, text] = run_quarlen(colour, args{:}, 'quiet', 1);
  expect(isempty(text), 'Quiet 1 printed "%s"', text);
end

function check_replicate_against_model()
  camera = read_image('camera.png');
  astronaut = read_image('astronaut.png');
  % name, image, sigma, thresholdLow, thresholdHigh, hysteresisIts
  cases = {
    'camera 70x90',      camera(101:170, 101:190),                1.4, 40, 100, 10;
    'camera 203x301',    camera(51:253, 1:301),              0,   60, 180, 6;
    'astronaut 45x33',   astronaut(201:245, 301:333, :),     1,   30, 90,  4;
    'astronaut corner',  astronaut(end - 36:end, end - 52:end, :), 0, 50, 150, 3;
    'one row',           camera(100, 1:77),                  0,   10, 30,  2;
  };
  for n = 1:rows(cases)
    [name, img, sigma, low, high, passes] = cases{n, :};
    want = reference_replicate(img, low, high, passes, sigma);
    got = run_quarlen(img, low, high, passes, sigma, 'Border', 'replicate', 'Output', 'logical');
    expect(isequal(size(got), size(want)) && isequal(got, want), '%s: %d of %d pixels differ from the model', ...
           name, nnz(got ~= want), numel(want));
    expect(nnz(want) > 0 || strcmp(name, 'one row'), '%s: the model finds no edges, the case tests nothing', name);
  end
end

function check_bad_options()
  img = uint8(magic(32));
  ok = {img, 1, 20, 60, 3, 0};
  % options, text the message must contain
  cases = {
    {'Colour', 'rgb'},              'unknown option ''Colour''';
    {'Quiet'},                      'has no value';
    {3, 'rgb'},                     'must be text';
    {{'Output'}, 'logical'},        'must be text';
    {'Output', 'double'},           '''uint8'', ''logical''';
    {'Output', 1},                  '''uint8'', ''logical''';
    {'ColorOrder', 'rgba'},         '''bgr'', ''rgb''';
    {'ColorOrder', {'rgb'}},        '''bgr'', ''rgb''';
    {'Border', 'symmetric'},        '''zero'', ''replicate''';
    {'Border', ''},                 '''zero'', ''replicate''';
    {'Quiet', 2},                   'true or false';
    {'Quiet', 'yes'},               'true or false';
    {'Quiet', [true false]},        'true or false';
    {'Workers', 0},                 'from 1 to';
    {'Workers', 2.5},               'from 1 to';
    {'Workers', -1},                'from 1 to';
    {'Workers', NaN},               'from 1 to';
    {'Workers', 1 + 1i},            'from 1 to';
    {'Workers', '4'},               'from 1 to';
    {'Backend', 'gpu'},             '''auto'', ''cpu'', ''cuda''';
    {'Backend', @sin},              '''auto'', ''cpu'', ''cuda''';
    {'Quiet', true, 'Border'},      'has no value';
  };
  for n = 1:rows(cases)
    [options, mentions] = cases{n, :};
    err = [];
    try
      evalc('quarlen(ok{:}, options{:});');
    catch caught
      err = caught;
    end
    expect(~isempty(err), 'options %d: no error', n);
    expect(strcmp(err.identifier, 'quarlen:badOption') && ~isempty(strfind(err.message, mentions)), ...
           'options %d: [%s] %s', n, err.identifier, err.message);
    expect(numel(strfind(err.message, 'quarlen')) <= 1, ...
           'options %d: the message repeats its prefix: %s', n, err.message);
  end

  info = quarlen('info');
  if ~strcmp(info.backend, 'cuda')
    err = [];
    try
      evalc('quarlen(ok{:}, ''Backend'', ''cuda'');');
    catch caught
      err = caught;
    end
    expect(~isempty(err) && strcmp(err.identifier, 'quarlen:deviceError'), 'Backend cuda without a device: %s', ...
           error_text(err));
  end
end


function check_warnings()
  img = uint8(magic(32));
  % thresholds, the warning expected ('' for none)
  cases = {
    [40 120],   '';
    [120 40],   'quarlen:thresholdOrder';
    [0.1 0.3],  'quarlen:thresholdScale';
    [0 1],      '';
  };
  for n = 1:rows(cases)
    [t, id] = cases{n, :};
    lastwarn('', '');
    evalc('quarlen(img, 1, t(1), t(2), 2, 0);');
    [~, got] = lastwarn();
    expect(strcmp(got, id), 'thresholds %s: warning "%s", expected "%s"', mat2str(t), got, id);
    if ~isempty(id)
      state = warning('off', id);
      lastwarn('', '');
      evalc('quarlen(img, 1, t(1), t(2), 2, 0);');
      [~, got] = lastwarn();
      warning(state);
      expect(isempty(got), 'thresholds %s: warning %s still shown when turned off', mat2str(t), got);

      % Turned into an error, it is raised as Octave's error with its own identifier.
      state = warning('error', id);
      err = [];
      try
        evalc('quarlen(img, 1, t(1), t(2), 2, 0);');
      catch caught
        err = caught;
      end
      warning(state);
      expect(~isempty(err) && strcmp(err.identifier, id), 'thresholds %s as an error: %s', mat2str(t), ...
             error_text(err));
    end
  end
end

function check_six_inputs_unchanged()
  for file = {'astronaut.png', 'coffee.png', 'camera.png'}
    img = read_image(file{1});
    [got, text] = run_quarlen(img, 40, 120, 10, 1.4);
    want = reference_canny(img, 40, 120, 10, 1.4);
    expect(isequal(got, want), '%s: %d bytes differ from the model', file{1}, nnz(got ~= want));
    expected = sprintf('matrix dims %d %d\n thresholdlow 40.000000, thresholdhigh 120.000000,hysteresisIts 10\n\n', ...
                       rows(img), columns(img));
    expect(strcmp(text, expected), '%s: printed "%s"', file{1}, undo_string_escapes(text));
  end
end

function check_info()
  info = quarlen('info');
  fields = {'version', 'backends', 'backend', 'device', 'reason', 'workers', 'simd'};
  expect(isstruct(info) && isequal(sort(fieldnames(info)), sort(fields(:))), 'info has fields %s', ...
         strjoin(fieldnames(info)', ', '));
  expect(ischar(info.version) && iscellstr(info.backends) && any(strcmp(info.backends, 'cpu')), 'info: %s', ...
         disp(info));
  expect(any(strcmp(info.backend, info.backends)) && isnumeric(info.workers) && info.workers >= 1, ...
         'info.backend %s, workers %g', info.backend, info.workers);
end
