function threshold_grid (photo, output)
% Writes a grid of quarlen's edges of PHOTO: one column per threshold pair, one row per sigma,
% labelled in a small bitmap font (octave-cli draws no text without a graphics toolkit).
  pairs = [10 30; 20 60; 40 100; 80 200];
  sigmas = [0 1.4 3];
  crop = {41:296, 150:405};         % 256 x 256 pixels: the face, the suit and the flag
  tile = 256;
  gap = 6;
  scale = 2;                        % font pixels per glyph pixel
  top = 7 * scale + 2 * gap;        % room for the column labels
  left = 9 * 6 * scale + gap;       % room for "sigma 1.4"

  state = warning ('off', 'all');   % the photograph's colour profile makes imread chatty
  image = imread (photo);
  warning (state);

  grid = uint8 (255 * ones (top + numel (sigmas) * (tile + gap), left + rows (pairs) * (tile + gap)));
  grid(top - gap + 1:end, left - gap + 1:end) = 150;   % grey frames between the pictures
  for c = 1:rows (pairs)
    label = sprintf ('%g/%g', pairs(c, 1), pairs(c, 2));
    x = left + (c - 1) * (tile + gap) + floor ((tile - numel (label) * 6 * scale) / 2);
    grid = draw_text (grid, label, gap, x + 1, scale);
    for r = 1:numel (sigmas)
      evalc ('edges = quarlen (image, 3, pairs(c, 1), pairs(c, 2), 10, sigmas(r), ''ColorOrder'', ''rgb'');');
      y = top + (r - 1) * (tile + gap) - 1;
      grid(y + (1:tile), left + (c - 1) * (tile + gap) + (1:tile)) = 255 - edges(crop{1}, crop{2}, 1);
      if c == 1
        grid = draw_text (grid, sprintf ('sigma %g', sigmas(r)), y + floor (tile / 2) - 7, 2, scale);
      end
    end
  end
  imwrite (grid, output);
  printf ('wrote %s (%d x %d)\n', output, columns (grid), rows (grid));
end

function grid = draw_text (grid, text, y, x, scale)
  for k = 1:numel (text)
    bits = glyph (text(k));
    block = kron (bits, ones (scale));
    rows_ = y + (0:rows (block) - 1);
    cols_ = x + (k - 1) * 6 * scale + (0:columns (block) - 1);
    patch = grid(rows_, cols_);
    patch(block > 0) = 0;
    grid(rows_, cols_) = patch;
  end
end

function bits = glyph (c)
  % 5 x 7 glyphs of the characters the labels use.
  persistent font
  if isempty (font)
    font = containers.Map ();
    font('0') = [' ### '; '#   #'; '#  ##'; '# # #'; '##  #'; '#   #'; ' ### '];
    font('1') = ['  #  '; ' ##  '; '  #  '; '  #  '; '  #  '; '  #  '; ' ### '];
    font('2') = [' ### '; '#   #'; '    #'; '   # '; '  #  '; ' #   '; '#####'];
    font('3') = ['#####'; '   # '; '  #  '; '   # '; '    #'; '#   #'; ' ### '];
    font('4') = ['   # '; '  ## '; ' # # '; '#  # '; '#####'; '   # '; '   # '];
    font('5') = ['#####'; '#    '; '#### '; '    #'; '    #'; '#   #'; ' ### '];
    font('6') = ['  ## '; ' #   '; '#    '; '#### '; '#   #'; '#   #'; ' ### '];
    font('7') = ['#####'; '    #'; '   # '; '  #  '; ' #   '; ' #   '; ' #   '];
    font('8') = [' ### '; '#   #'; '#   #'; ' ### '; '#   #'; '#   #'; ' ### '];
    font('9') = [' ### '; '#   #'; '#   #'; ' ####'; '    #'; '   # '; ' ##  '];
    font('.') = ['     '; '     '; '     '; '     '; '     '; ' ##  '; ' ##  '];
    font('/') = ['    #'; '    #'; '   # '; '  #  '; ' #   '; '#    '; '#    '];
    font(' ') = ['     '; '     '; '     '; '     '; '     '; '     '; '     '];
    font('s') = ['     '; '     '; ' ####'; '#    '; ' ### '; '    #'; '#### '];
    font('i') = ['  #  '; '     '; ' ##  '; '  #  '; '  #  '; '  #  '; ' ### '];
    font('g') = ['     '; ' ####'; '#   #'; ' ####'; '    #'; '#   #'; ' ### '];
    font('m') = ['     '; '     '; '## # '; '# # #'; '# # #'; '#   #'; '#   #'];
    font('a') = ['     '; '     '; ' ### '; '    #'; ' ####'; '#   #'; ' ####'];
  end
  bits = font(c) == '#';
end
