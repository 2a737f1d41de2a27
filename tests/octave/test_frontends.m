function test_frontends(octDir, mexDir)
% The oct-file and the MEX file side by side: every call of one table gives
% the same result bytes, class and size, the same printed text, the same
% warning and the same error (identifier and message) on both, and
% quarlen('info') and the help text agree.
  calls = call_table();
  seen = struct('oct', {run_all(octDir, 'oct', calls)}, 'mex', {run_all(mexDir, 'mex', calls)});
  for n = 1:numel(calls)
    a = seen.oct{n};
    b = seen.mex{n};
    what = calls{n};
    expect(strcmp(a.class, b.class) && isequal(a.size, b.size), '%s: oct-file %s %s, MEX file %s %s', what, ...
           a.class, mat2str(a.size), b.class, mat2str(b.size));
    expect(isequal(a.value, b.value), '%s: the result bytes differ', what);
    expect(strcmp(a.text, b.text), '%s: printed "%s" and "%s"', what, undo_string_escapes(a.text), ...
           undo_string_escapes(b.text));
    expect(strcmp(a.warning, b.warning), '%s: warnings "%s" and "%s"', what, a.warning, b.warning);
    expect(strcmp(a.error, b.error), '%s: errors "%s" and "%s"', what, a.error, b.error);
  end
  % The table must reach every kind of outcome, or the comparison above says little.
  outcomes = cellfun(@(s) [~isempty(s.error), ~isempty(s.warning), ~isempty(s.value) && any(s.value(:))], seen.oct, ...
                     'UniformOutput', false);
  expect(all(any(cat(1, outcomes{:}), 1)), 'the table lacks an error, a warning or a result with edges');
end

function calls = call_table()
  % Each call is evaluated with IMG (40 x 37 x 3 with real content), GREY and
  % RIM in scope; its first output, if any, is compared.
  calls = {
    'out = quarlen(img, 3, 40, 100, 10, 1.4);'
    'out = quarlen(grey, 1, 40, 100, 10, 0);'
    'out = quarlen(img, 3, 40, 100, 10, 1.4, ''Output'', ''logical'', ''Border'', ''replicate'');'
    'out = quarlen(cat(4, img, img(:, end:-1:1, :)), 3, 40, 100, 10, 1.4);'
    'out = quarlen(cat(4, grey, grey(end:-1:1, :), grey), 1, 40, 100, 10, 0, ''Output'', ''logical'');'
    'out = quarlen(img, 3, 40, 100, 3, 0, ''ColorOrder'', ''RGB'', ''Workers'', 1, ''Quiet'', true);'
    'out = quarlen(img, 2, 40, 100, 10, 0);'
    'out = quarlen(img, 3, 40, 100, 0, 0);'
    'out = quarlen(img(1:7, 1:5, :), 3, 40, 100, 10, 0);'
    'out = quarlen(zeros(0, 5, ''uint8''), 1, 40, 100, 10, 0);'
    'out = quarlen(uint8(200), 1, 40, 100, 10, 0);'
    'out = quarlen(rim, 1, int8(100), single(300), 10, 0);'
    'out = quarlen(img, 3, 100, 40, 10, 0);'
    'out = quarlen(img, 3, 0.1, 0.3, 10, 0);'
    'out = quarlen(img, 3, 0.1, 0.3, 10, 0, ''Quiet'', 1);'
    'out = quarlen(img, 3, 40, 100, 10);'
    '[out, more] = quarlen(img, 3, 40, 100, 10, 0);'
    'out = quarlen(double(img), 3, 40, 100, 10, 0);'
    'out = quarlen({img}, 3, 40, 100, 10, 0);'
    'out = quarlen(@sin, 3, 40, 100, 10, 0);'
    'out = quarlen(img, 0, 40, 100, 10, 0);'
    'out = quarlen(img, [3 3], 40, 100, 10, 0);'
    'out = quarlen(img, 3, 1 + 2i, 100, 10, 0);'
    'out = quarlen(img, 3, sparse(40), 100, 10, 0);'
    'out = quarlen(img, 3, ''40'', 100, 10, 0);'
    'out = quarlen(img, 3, 40, 100, NaN, 0);'
    'out = quarlen(img, 3, 40, 100, 1e10, 0);'
    'out = quarlen(img, 3, 40, 100, 10, 0, ''Colour'', ''rgb'');'
    'out = quarlen(img, 3, 40, 100, 10, 0, ''Border'', ''wrap'');'
    'out = quarlen(img, 3, 40, 100, 10, 0, ''Quiet'');'
    'out = quarlen(img, 3, 40, 100, 10, 0, 7, 1);'
    'out = quarlen(img, 3, 40, 100, 10, 0, ''Workers'', 0);'
    'out = quarlen(zeros(65536, 1, ''uint8''), 1, 40, 100, 10, 0);'
    'out = quarlen(img, 3, 40, 100, 10, 0, ''Backend'', ''cuda'');'
    'out = quarlen(''info'');'
    'out = evalc(''help quarlen'');'
  };
end

function results = run_all(folder, frontend, calls)
  addpath(folder);
  restore = onCleanup(@() rmpath(folder));
  clear quarlen;
  [~, ~, ext] = fileparts(which('quarlen'));
  expect(strcmp(ext, ['.' frontend]), 'quarlen in %s resolves to %s', folder, which('quarlen'));
  state = warning('off', 'all');  % colour-profile notes from the PNG reader
  photo = imread(fullfile('data', 'astronaut.png'));
  warning(state);
  img = photo(101:140, 201:237, :);
  grey = img(:, :, 2);
  rim = zeros(48, 48, 'uint8');
  rim(9:40, 9:40) = 100;
  rim(10:39, 10:39) = 200;
  results = cell(size(calls));
  for n = 1:numel(calls)
    results{n} = run_one(calls{n}, img, grey, rim);
  end
end

function r = run_one(call, img, grey, rim)
  r = struct('class', '', 'size', [], 'value', [], 'text', '', 'warning', '', 'error', '');
  lastwarn('', '');
  out = [];
  try
    r.text = evalc(call);
  catch err
    r.error = sprintf('[%s] %s', err.identifier, err.message);
  end
  [message, id] = lastwarn();
  if ~isempty(id), r.warning = sprintf('[%s] %s', id, message); end
  if isstruct(out)
    out = disp(out);  % quarlen('info'): compared as shown
  elseif ischar(out)
    out = regexprep(out, 'from the file [^\n]*', '');  % the help text names the file it came from
  end
  r.class = class(out);
  r.size = size(out);
  r.value = out;
end
