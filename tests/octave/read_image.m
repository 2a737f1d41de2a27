function img = read_image(file)
% The bundled photograph FILE from data/, without the PNG reader's notes on colour profiles.
  state = warning('off', 'all');
  img = imread(fullfile('data', file));
  warning(state);
end
