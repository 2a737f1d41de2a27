function test_stacks()
% 4-D images, rows x columns x channels x frames as VideoReader gives them:
% every frame of the result is the six-argument call on that frame, in the
% shape rows x columns x 3 x frames (x 1 x frames for 'Output','logical').
  coffee = read_image('coffee.png');
  colour = cat(4, coffee(1:70, 1:90, :), coffee(101:170, 201:290, :), coffee(201:270, 51:140, :));
  grey = colour(:, :, 2, :);  % rows x columns x 1 x frames
  for c = {{colour, 3}, {grey, 1}}
    [frames, channels] = c{1}{:};
    for output = {'uint8', 'logical'}
      edges = quarlen(frames, channels, 40, 100, 10, 1.4, 'Output', output{1}, 'Quiet', true);
      planes = 3;
      if strcmp(output{1}, 'logical')
        planes = 1;
      end
      expect(isequal(size(edges), [70, 90, planes, 3]), '%d channels, %s: size %s', channels, output{1}, ...
             mat2str(size(edges)));
      expect(strcmp(class(edges), output{1}), 'class %s for %s', class(edges), output{1});
      for f = 1:3
        one = quarlen(frames(:, :, :, f), channels, 40, 100, 10, 1.4, 'Output', output{1}, 'Quiet', true);
        expect(isequal(edges(:, :, :, f), one), '%d channels, %s: frame %d differs', channels, output{1}, f);
      end
      expect(nnz(edges) > 0, 'no edges: the comparison says little');
    end
  end

  % No frames: an empty result of the same layout.
  none = quarlen(zeros(40, 50, 3, 0, 'uint8'), 3, 40, 100, 10, 1.4, 'Quiet', true);
  expect(isequal(size(none), [40, 50, 3, 0]), 'no frames: size %s', mat2str(size(none)));

  % A third dimension other than the channels is refused, naming both.
  err = [];
  try
    quarlen(colour, 1, 40, 100, 10, 1.4, 'Quiet', true);
  catch err
  end
  expect(~isempty(err) && strcmp(err.identifier, 'quarlen:badImage') && ~isempty(strfind(err.message, 'is 3')), ...
         'a 3-plane stack with channels 1: %s', error_text(err));
end
