function expect(condition, varargin)
% Fails the test with the message sprintf(varargin{:}) unless CONDITION holds.
  if ~condition
    error('test:failed', varargin{:});
  end
end
