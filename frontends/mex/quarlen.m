%QUARLEN  Canny edges of an 8-bit image, computed over 16 x 16-pixel tiles.
%
%   EDGES = quarlen(IMAGE, CHANNELS, THRESHOLDLOW, THRESHOLDHIGH, HYSTERESISITS, SIGMA)
%   EDGES = quarlen(..., NAME, VALUE, ...)
%   [EDGES, THRESHOLDS] = quarlen(...)
%   INFO = quarlen('info')
%
%   IMAGE          uint8 array: rows x columns (grey, CHANNELS = 1) or
%                  rows x columns x 3 (colour, CHANNELS = 3), or a stack of
%                  frames, rows x columns x CHANNELS x frames (as VideoReader
%                  gives them; CHANNELS 1 or 3). A colour pixel's
%                  grey level is 0.11 * plane 1 + 0.59 * plane 2 + 0.3 * plane 3,
%                  truncated to a whole number (blue-green-red order; see
%                  'ColorOrder'). A double or single image must be converted:
%                  im2uint8(IMAGE) for values in [0, 1], uint8(IMAGE) for 0..255.
%   CHANNELS       number of planes of IMAGE, 1 or 3. The image is read as
%                  rows x (size(IMAGE,2) * size(IMAGE,3) / CHANNELS) x CHANNELS.
%                  Another positive count gives an all-zero result.
%   THRESHOLDLOW   gradient strength above which a pixel is a candidate edge;
%                  [] for 'ThresholdRatio' x THRESHOLDHIGH.
%   THRESHOLDHIGH  gradient strength above which a pixel is an edge.
%                  Strengths come from the Sobel operator on grey levels 0..255,
%                  so they lie between 0 and about 1442. [] (with THRESHOLDLOW []
%                  too): found in the image, the strength that 'PercentNotEdges'
%                  of the pixels do not exceed (see Found thresholds below).
%   HYSTERESISITS  number of hysteresis passes. Within a pass edges grow through
%                  connected candidates inside each tile; each further pass lets
%                  them cross one more tile border. 0 or less gives no edges.
%                  The passes end early once a pass changes nothing (the result
%                  is the same), so a large count costs no more than needed.
%   SIGMA          width of a 15-tap Gaussian smoothing applied first; none when
%                  SIGMA is not above 0.
%   Inputs 2 to 6 must be real, full numeric scalars (inputs 3 and 4 may be []).
%
%   EDGES          uint8 array, rows x columns x 3: 255 on edge pixels, 0 elsewhere;
%                  for a stack rows x columns x 3 x frames, frame f being the call
%                  on IMAGE(:,:,:,f) (with 'Output','logical': rows x columns x 1 x
%                  frames). The frames share the CPU workers.
%                  A grey image's edges are in plane 1 only. Only whole tiles are
%                  processed: the last mod(rows,16) rows and mod(columns,16)
%                  columns are always 0 (see 'Border').
%   THRESHOLDS     1 x 2 double [low high]: the single-precision thresholds the
%                  call used, whichever way they were given (for a stack of
%                  frames, frames x 2: each frame's own). Given back as
%                  THRESHOLDLOW and THRESHOLDHIGH they give the same EDGES.
%
%   Options (names and text values in any case, in any order; default first):
%     'Output'      'uint8' | 'logical'   'logical': a rows x columns logical edge
%                                         map, true where EDGES would be 255.
%     'ColorOrder'  'bgr' | 'rgb'         'rgb': for red-green-blue images such as
%                                         imread gives; exactly the result of the
%                                         default on IMAGE(:,:,end:-1:1).
%     'Border'      'zero' | 'replicate'  'replicate': the image is extended by
%                                         repeating its edge pixels, every pixel
%                                         is processed, and a bright border gives
%                                         no false frame of edges.
%     'Quiet'       false | true          true: no diagnostics line, no warnings.
%     'Workers'     positive integer      CPU workers for this call (default: the
%                                         CPUs this process may run on).
%     'Backend'     'auto' | 'cpu' | 'cuda'  which backend runs the call.
%     'PercentNotEdges'  0.7, in (0, 1)  share of the strengths at or below an
%                                         automatic THRESHOLDHIGH.
%     'ThresholdRatio'   0.4, in (0, 1)  THRESHOLDLOW as a share of
%                                         THRESHOLDHIGH when it is [].
%     'Quantiles'   false | true          true: THRESHOLDLOW and THRESHOLDHIGH are
%                                         quantiles in [0, 1] of the strengths,
%                                         and each becomes its order statistic.
%     'Mask'        rows x columns logical or numeric array, non-zero inside:
%                                         pixels outside are never edges and carry
%                                         no edge across (smoothing and gradients
%                                         still see the whole image); found
%                                         thresholds count only pixels inside.
%
%   Found thresholds. The strengths counted are those before non-maximum
%   suppression, of the processed pixels ('zero': the whole tiles; 'replicate':
%   every pixel) inside the mask; N is their count. The order statistic at p is
%   the k-th smallest of them, k = max(1, ceil(p * N)): a strength that occurs
%   in the image, the same on every backend. A low threshold from a ratio is
%   ratio * high in double precision, rounded to single. No pixel to count
%   (an empty mask, or an image smaller than a tile with 'zero') gives no edges
%   and THRESHOLDS [0 0]. To tune: call once, scale what came back, call again.
%
%   Every call prints one diagnostics line with the thresholds it used, and an
%   empty line when SIGMA > 0 (unless 'Quiet' is true):
%     matrix dims <rows> <columns>
%      thresholdlow <low>, thresholdhigh <high>,hysteresisIts <passes>
%
%   Warnings (off with warning('off', ID); never shown with 'Quiet', true):
%     quarlen:thresholdOrder   THRESHOLDLOW is above THRESHOLDHIGH.
%     quarlen:thresholdScale   both thresholds lie in (0, 1]: they look
%                              normalised, but strengths go up to about 1442.
%
%   Errors, by identifier:
%     quarlen:usage          fewer than six inputs, or more than two outputs.
%     quarlen:badImage       IMAGE is not a real uint8 array (a function handle,
%                            object, cell, struct, double, ... is named by class),
%                            or has more than 4 dimensions, or a stack's third
%                            dimension is not CHANNELS.
%     quarlen:badArgument    input 2 to 6 is not a real, full numeric scalar, or
%                            its value is out of range (CHANNELS below 1, not a
%                            number, beyond a 32-bit integer; CHANNELS other
%                            than 1 or 3 for a stack of frames), THRESHOLDHIGH
%                            [] with THRESHOLDLOW given, or a quantile outside
%                            [0, 1] with 'Quantiles', true.
%     quarlen:badOption      an unknown option, a missing value, or a value the
%                            option does not take (a mask of another size or
%                            class); the message lists the values.
%     quarlen:imageTooLarge  more than 65535 rows or columns (with 'replicate':
%                            after padding to whole tiles plus 16 pixels each
%                            side), or float images of 2 GiB or more.
%     quarlen:outOfMemory    the result or the working memory could not be had.
%     quarlen:deviceError    the device failed, or 'Backend','cuda' was asked for
%                            without a usable CUDA device.
%     quarlen:interrupted    the call was stopped with Ctrl-C.
%     quarlen:internal       a fault of quarlen itself; please report it.
%
%   Ctrl-C: a running call looks for it between its stages and hysteresis
%   passes, frees everything and raises quarlen:interrupted. GNU Octave and
%   MATLAB both offer this (Octave through its interrupt state, MATLAB through
%   utIsInterruptPending); a call cannot be interrupted inside one stage.
%
%   INFO = quarlen('info') returns a struct with the fields version, backends
%   (cell of the backends built in), backend (what 'auto' uses now), device,
%   reason (why a built-in backend is not used), workers (default CPU worker
%   count) and simd (the vector instructions chosen at run time).
%
%   clear quarlen gives back all the memory quarlen keeps between calls.
%
%   In GNU Octave, quarlen.oct (Octave's own kind of extension) runs where it
%   lies beside the MEX file: the same calls, results, messages and errors,
%   with its result returned as it was written, without Octave's copy of a
%   MEX file's result (half the peak memory of a call).
%
%   Example (the photograph quarlen_sample.png comes with quarlen):
%     img = imread(which('quarlen_sample.png'));   % red, green, blue
%     edges = quarlen(img, 3, 40, 100, 10, 1.4, 'ColorOrder', 'rgb');
%     imshow(edges(:,:,1));
%     % Edges up to the border, a logical map, no printing:
%     edges = quarlen(img, 3, 40, 100, 10, 1.4, 'ColorOrder', 'rgb', ...
%                     'Border', 'replicate', 'Output', 'logical', 'Quiet', true);
%     imshow(edges);
%     % Thresholds found in the image, and the ones used:
%     [edges, t] = quarlen(img, 3, [], [], 10, 1.4, 'ColorOrder', 'rgb');
%     edges = quarlen(img, 3, 0.8 * t(1), 0.8 * t(2), 10, 1.4, 'ColorOrder', 'rgb');
%
%   quarlen runs on an NVIDIA GPU when one is present, and otherwise on all
%   CPU cores, with the same result. The GPU is opened at the first call
%   that uses it; when it cannot be used (no driver or device, or a device
%   this build holds no code for), quarlen('info') says why. A failure on
%   the GPU raises quarlen:deviceError, naming the step and CUDA's message.

% This file holds the help text; the function itself is the oct-file or the MEX file beside it.
error('quarlen:notBuilt', 'quarlen.oct and the quarlen MEX file are missing: build the project first');
