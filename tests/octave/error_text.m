function text = error_text(err)
% '[identifier] message' of a caught error, or 'no error' for [].
  if isempty(err)
    text = 'no error';
  else
    text = sprintf('[%s] %s', err.identifier, err.message);
  end
end
