% Self-tests and demo of the installed oct-file. tools/make-octave-package appends these blocks to the
% help file quarlen.m of the package: 'test quarlen' and 'demo quarlen' run them.

%!test
%! % The example of the help text runs as written (its display only where there is one).
%! text = evalc ("help quarlen");
%! example = regexp (text, 'Example[^\n]*\n(.*?)\n\s*\n', "tokens", "once");
%! assert (! isempty (example), "help quarlen has no example");
%! code = strtrim (strsplit (example{1}, "\n"));
%! if (! have_window_system ())
%!   code = code(cellfun (@isempty, strfind (code, "imshow")));
%! end
%! evalc (strjoin (code, "\n"));
%! assert (nnz (edges) > 0);

%!shared img, rim
%! % 48 x 48 grey: a bright square with a mid-grey rim, across 3 x 3 tiles. The gradient peaks on
%! % the rim (800) and nowhere else reaches 300, so the edges are exactly the rim.
%! img = zeros (48, 48, "uint8");
%! img(9:40, 9:40) = 100;
%! img(10:39, 10:39) = 200;
%! rim = false (48, 48);
%! rim(9:40, 9:40) = true;
%! rim(10:39, 10:39) = false;

%!test
%! [~, ~, ext] = fileparts (which ("quarlen"));
%! assert (ext, ".oct");
%! text = evalc ("help quarlen");
%! for name = {"image", "channels", "thresholdLow", "thresholdHigh", "hysteresisIts", "sigma"}
%!   assert (! isempty (regexpi (text, ["\\<" name{1} "\\>"], "once")), "help quarlen lacks %s", name{1});
%! end

%!test
%! text = evalc ("e = quarlen (img, 1, 100, 300, 10, 0);");
%! assert (text, sprintf ("matrix dims 48 48\n thresholdlow 100.000000, thresholdhigh 300.000000,hysteresisIts 10\n"));
%! assert (class (e), "uint8");
%! assert (size (e), [48 48 3]);
%! assert (e(:,:,1), uint8 (255) * uint8 (rim));
%! assert (e(:,:,2:3), zeros (48, 48, 2, "uint8"));

%!test
%! % Thresholds found in the image come back as [low high]; given back, they give the same edges.
%! [e, t] = quarlen (img, 1, [], [], 10, 0, "Quiet", true);
%! assert (size (t), [1 2]);
%! assert (t(1), double (single (0.4 * t(2))));
%! assert (quarlen (img, 1, t(1), t(2), 10, 0, "Quiet", true), e);
%! % A mask keeps the edges inside it.
%! m = true (48);
%! m(:, 25:end) = false;
%! e = quarlen (img, 1, 100, 300, 10, 0, "Mask", m, "Quiet", true);
%! assert (e(:,:,1), uint8 (255) * uint8 (rim & m));

%!error id=quarlen:badArgument quarlen (img, 1, 100, [], 10, 0)
%!error id=quarlen:badArgument quarlen (img, 1, 0.2, 1.5, 10, 0, "Quantiles", true)
%!error id=quarlen:badOption quarlen (img, 1, [], [], 10, 0, "PercentNotEdges", 1)
%!error id=quarlen:badOption quarlen (img, 1, [], [], 10, 0, "Mask", true (47, 48))

%!test
%! % The square in the green plane only (grey weight 0.59): every plane carries the edges.
%! colour = zeros (48, 48, 3, "uint8");
%! colour(:,:,2) = img;
%! evalc ("e = quarlen (colour, 3, 100, 300, 10, 0);");
%! assert (e, repmat (uint8 (255) * uint8 (rim), [1 1 3]));

%!test
%! % No hysteresis pass, no edges; the last mod(rows,16) rows and columns are never processed.
%! evalc ("e = quarlen (img, 1, 100, 300, 0, 0);");
%! assert (! any (e(:)));
%! evalc ("e = quarlen (img(1:47, 1:47), 1, 100, 300, 10, 0);");
%! assert (size (e), [47 47 3]);
%! assert (any (any (e(1:32, 1:32, 1))));
%! assert (! any (any (e(33:end, :, 1))) && ! any (any (e(:, 33:end, 1))));

%!error id=quarlen:usage quarlen ()
%!error id=quarlen:usage quarlen (img, 1, 100, 300, 10)
%!error id=quarlen:usage [a, b, c] = quarlen (img, 1, 100, 300, 10, 0);
%!error id=quarlen:badImage quarlen (double (img), 1, 100, 300, 10, 0)
%!error id=quarlen:badArgument quarlen (img, 0, 100, 300, 10, 0)
%!error id=quarlen:badArgument quarlen (img, 1, "x", 300, 10, 0)
%!error id=quarlen:badArgument quarlen (img, 1, 100, 300, NaN, 0)
%!error id=quarlen:imageTooLarge quarlen (zeros (65536, 1, "uint8"), 1, 100, 300, 10, 0)
%!error id=quarlen:badOption quarlen (img, 1, 100, 300, 10, 0, 0)
%!error id=quarlen:badOption quarlen (img, 1, 100, 300, 10, 0, "Colour", "rgb")
%!error id=quarlen:badOption quarlen (img, 1, 100, 300, 10, 0, "Border", "wrap")
%!error id=quarlen:badOption quarlen (img, 1, 100, 300, 10, 0, "Quiet")

%!test
%! % The options: a logical map of plane 1, red-green-blue order as the planes reversed, no print.
%! colour = zeros (48, 48, 3, "uint8");
%! colour(:,:,1) = img;
%! colour(:,:,3) = img / 2;
%! evalc ("e = quarlen (colour, 3, 20, 60, 10, 0);");
%! text = evalc ("l = quarlen (colour, 3, 20, 60, 10, 0, 'output', 'logical', 'Quiet', true);");
%! assert (text, "");
%! assert (l, e(:,:,1) == 255);
%! evalc ("r = quarlen (colour(:,:,end:-1:1), 3, 20, 60, 10, 0, 'ColorOrder', 'rgb');");
%! assert (r, e);

%!test
%! % 'Border','replicate': a uniform image has no edges, and every pixel of a 47 x 47 one is processed.
%! assert (! any (any (quarlen (repmat (uint8 (128), 40, 50), 1, 10, 30, 10, 1, "Border", "replicate", "Output", "logical", "Quiet", true))));
%! e = quarlen (img(1:47, 1:47), 1, 100, 300, 10, 0, "Border", "replicate", "Output", "logical", "Quiet", true);
%! assert (any (e(33:end, 1)) || any (any (e(33:end, :))));

%!test
%! s = quarlen ("info");
%! assert (! isempty (regexp (s.version, "^\\d+\\.\\d+\\.\\d+$", "once")));
%! assert (any (strcmp (s.backends, "cpu")));
%! assert (s.workers >= 1);
%! assert (ischar (s.simd) && ischar (s.backend));

%!demo
%! % Edges of a photograph bundled with the package (CC0), smoothed with sigma 1.4.
%! img = imread (which ("quarlen_sample.png"));   % red, green, blue
%! edges = quarlen (img, 3, 40, 100, 10, 1.4, "ColorOrder", "rgb");
%! printf ("%d of %d pixels are edges\n", nnz (edges(:,:,1)), numel (edges(:,:,1)));
%! if (have_window_system ())
%!   figure ();
%!   imshow (edges(:,:,1));
%!   title ("quarlen (img, 3, 40, 100, 10, 1.4, 'ColorOrder', 'rgb')");
%! end
