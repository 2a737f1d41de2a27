function edges = reference_replicate(image, thresholdLow, thresholdHigh, hysteresisIts, sigma)
% Plain model of quarlen(..., 'Border', 'replicate') as a rows x columns
% logical edge map. The image is extended to its size rounded up to whole
% tiles plus one tile all round, each new pixel a copy of the nearest image
% pixel; every stage up to non-maximum suppression runs on that padded image;
% the suppressed strengths outside the image are set to 0; then the hysteresis
% passes run over the padded image and the image's part of it is the result.
  [rows, cols, ~] = size(image);
  paddedRows = 16 * ceil(rows / 16) + 32;
  paddedCols = 16 * ceil(cols / 16) + 32;
  r = min(max((1:paddedRows) - 16, 1), rows);
  c = min(max((1:paddedCols) - 16, 1), cols);
  [~, stages] = reference_canny(image(r, c, :), thresholdLow, thresholdHigh, 0, sigma);

  inside = false(paddedRows, paddedCols);
  inside(17:16 + rows, 17:16 + cols) = true;
  final = stages.strength;
  if fix(double(hysteresisIts)) > 0
    final = stages.suppressed;
    final(~inside) = 0;
    for pass = 1:fix(double(hysteresisIts))
      final = reference_hysteresis_pass(final, thresholdLow, thresholdHigh);
    end
  end
  edges = final(17:16 + rows, 17:16 + cols) == -2;
end
