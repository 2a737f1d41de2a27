function ok = run_octave_test(name, frontend, varargin)
% Runs the test function NAME (it signals failure by raising an error) and
% prints one PASS or FAIL line; any error is shown with its identifier and stack.
% FRONTEND ('oct' or 'mex', or '' for a test that chooses its own) is the file
% that quarlen must resolve to; the remaining arguments go to the test.
  ok = false;
  label = name;
  if nargin >= 2 && ~isempty(frontend), label = sprintf('%s (%s)', name, frontend); end
  try
    if nargin >= 2 && ~isempty(frontend)
      [~, ~, ext] = fileparts(which('quarlen'));
      if ~strcmp(ext, ['.' frontend])
        error('test:frontend', 'quarlen resolves to "%s", not the %s file', which('quarlen'), frontend);
      end
    end
    feval(name, varargin{:});
    ok = true;
  catch err
    printf('error in %s: [%s] %s\n', label, err.identifier, err.message);
    for k = 1:numel(err.stack)
      printf('  at %s, line %d\n', err.stack(k).name, err.stack(k).line);
    end
  end
  if ok
    printf('PASS %s\n', label);
  else
    printf('FAIL %s\n', label);
  end
end
