"""quarlen: Canny edge detection over 16 x 16-pixel tiles, exact on every CPU core or a GPU.

The main entry is :func:`quarlen.canny`; :func:`quarlen.info` tells what a call runs on.
``quarlen.dask.canny`` runs the same call over a Dask array with the same bytes, and the
``quarlen`` command runs it over image files.
"""

from __future__ import annotations

import math
import numbers
import operator

import numpy as np

from . import _quarlen

__all__ = ["canny", "info", "__version__"]

#: Side of the square tiles the detector works on, in pixels.
TILE_SIZE = 16
#: Largest number of rows or columns of an image.
MAX_EXTENT = 65535

_COLOR_ORDERS = ("rgb", "bgr")
_BORDERS = ("zero", "replicate")
_BACKENDS = ("auto", "cpu", "cuda")


def _real(value, name):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    value = float(value)
    if math.isnan(value):
        raise ValueError(f"{name} must not be NaN")
    return value


def _whole(value, name):
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, got bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None


def _choice(value, name, choices):
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a string, one of {', '.join(map(repr, choices))}; "
                        f"got {type(value).__name__}")
    if value.lower() not in choices:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, choices))}, got {value!r}")
    return value.lower()


def _check_image(image):
    """The image as an array, and whether it is a stack of frames.

    Grey: (M, N) or (M, N, 1); colour: (M, N, 3); a grey stack: (F, M, N) or (F, M, N, 1); a
    colour stack: (F, M, N, 3). A 3-D array whose last dimension is at most 4 is one image (planes
    2 and 4 hold alpha, and are refused), never a stack.
    """
    if not isinstance(image, np.ndarray):
        array_like = any(hasattr(image, name) for name in ("__array__", "__array_interface__"))
        if not array_like and not isinstance(image, (list, tuple)):
            raise TypeError(f"image must be a NumPy array of uint8, got {type(image).__name__}")
        image = np.asarray(image)
    if image.dtype != np.uint8:
        raise TypeError(f"image must be of dtype uint8, got {image.dtype}")
    stack = image.ndim == 4 or (image.ndim == 3 and image.shape[2] > 4)
    if image.ndim in (3, 4) and image.shape[-1] == 1:
        image = image[..., 0]
    if not (image.ndim == 2 or (image.ndim == 3 and (stack or image.shape[2] == 3))
            or (image.ndim == 4 and image.shape[3] == 3)):
        hint = ("; drop the alpha plane with image[..., :3]"
                if image.ndim in (3, 4) and image.shape[-1] == 4 else "")
        raise ValueError("image must be rows x columns (grey), rows x columns x 3 (colour), or a "
                         "stack of frames: frames x rows x columns (grey) or frames x rows x "
                         f"columns x 3 (colour); got shape {image.shape}{hint}")
    rows, columns = image.shape[1:3] if stack else image.shape[:2]
    if rows > MAX_EXTENT or columns > MAX_EXTENT:
        raise ValueError(f"image of {rows} x {columns} pixels is too large: at most {MAX_EXTENT} "
                         "rows and columns are supported")
    if rows * columns * 4 > 2**31 - 1:
        raise ValueError(f"image of {rows} x {columns} pixels is too large: rows x columns x 4 "
                         "must stay below 2^31")
    return image, stack


def _share(value, name):
    value = _real(value, name)
    if not 0.0 < value < 1.0:
        raise ValueError(f"{name} must lie between 0 and 1 (both excluded), got {value}")
    return value


def _check_thresholds(low_threshold, high_threshold, use_quantiles, percent_not_edges,
                      threshold_ratio):
    """(low, high, use_quantiles, percent_not_edges, threshold_ratio), checked; None thresholds
    stay None (found in the image)."""
    low = None if low_threshold is None else _real(low_threshold, "low_threshold")
    high = None if high_threshold is None else _real(high_threshold, "high_threshold")
    if low is not None and high is None:
        raise ValueError("high_threshold may be None only together with low_threshold: give both "
                         "as None for automatic thresholds, or only low_threshold as None for "
                         "threshold_ratio x high_threshold")
    if not isinstance(use_quantiles, (bool, np.bool_)):
        raise TypeError(f"use_quantiles must be True or False, got {type(use_quantiles).__name__}")
    if use_quantiles:
        for value, name in ((low, "low_threshold"), (high, "high_threshold")):
            if value is not None and not 0.0 <= value <= 1.0:
                raise ValueError(f"{name} must be a quantile between 0 and 1 with "
                                 f"use_quantiles=True, got {value}")
    percent = _share(percent_not_edges, "percent_not_edges")
    ratio = _share(threshold_ratio, "threshold_ratio")
    return low, high, bool(use_quantiles), percent, ratio


def _check_mask(mask, shape):
    """The mask as a C-ordered uint8 array of 0 and 1 of the image's rows and columns."""
    if mask is None:
        return None
    mask = np.asarray(mask)
    if not (mask.dtype == np.bool_ or np.issubdtype(mask.dtype, np.number)) or \
            np.issubdtype(mask.dtype, np.complexfloating):
        raise TypeError(f"mask must be an array of bool or real numbers, got dtype {mask.dtype}")
    if mask.shape != tuple(shape[:2]):
        raise ValueError(f"mask must have the image's rows and columns {tuple(shape[:2])}, "
                         f"got shape {mask.shape}")
    return np.ascontiguousarray(mask != 0, dtype=np.uint8)


def _check_arguments(low_threshold, high_threshold, sigma, hysteresis_iterations, color_order,
                     border, workers, backend):
    low = None if low_threshold is None else _real(low_threshold, "low_threshold")
    high = None if high_threshold is None else _real(high_threshold, "high_threshold")
    sigma = _real(sigma, "sigma")
    iterations = _whole(hysteresis_iterations, "hysteresis_iterations")
    if not 0 <= iterations <= 2**31 - 1:
        raise ValueError(f"hysteresis_iterations must lie between 0 and 2^31 - 1, got {iterations}")
    color_order = _choice(color_order, "color_order", _COLOR_ORDERS)
    border = _choice(border, "border", _BORDERS)
    backend = _choice(backend, "backend", _BACKENDS)
    if workers is None:
        workers = 0
    else:
        workers = _whole(workers, "workers")
        if not 1 <= workers <= 4096:
            raise ValueError(f"workers must be None or a count from 1 to 4096, got {workers}")
    return low, high, sigma, iterations, color_order, border, workers, backend


def _call(image, low_threshold, high_threshold, sigma, hysteresis_iterations, color_order, border,
          workers, backend, *, use_quantiles=False, mask=None, percent_not_edges=0.7,
          threshold_ratio=0.4):
    """Checks everything, runs one call (or one per frame of a stack) and returns (edges, report);
    report["thresholds"] holds the thresholds used: (low, high), or for a stack a (frames, 2)
    array of them."""
    image, stack = _check_image(image)
    arguments = _check_arguments(low_threshold, high_threshold, sigma, hysteresis_iterations,
                                 color_order, border, workers, backend)
    _, _, sigma, iterations, color_order, border, workers, backend = arguments
    low, high, quantiles, percent, ratio = _check_thresholds(
        low_threshold, high_threshold, use_quantiles, percent_not_edges, threshold_ratio)
    mask = _check_mask(mask, image.shape[1:3] if stack else image.shape[:2])
    # Not zero-filled: the call writes every byte of it.
    edges = np.empty(image.shape[:3] if stack else image.shape[:2], dtype=bool)
    found = high is None or quantiles
    if not found:  # the caller's numbers as the call takes them, in single precision
        high = float(np.float32(high))
        low = float(np.float32(ratio * high if low is None else low))
    frames = image.shape[0] if stack else 1
    if edges.size == 0:
        pair = (0.0, 0.0) if found else (low, high)  # nothing to count
        return edges, {"thresholds": np.tile(pair, (frames, 1)) if stack else pair}
    if not stack:
        report = _quarlen._canny(image, edges, low, high, iterations, sigma, color_order, border,
                                 workers, backend, quantiles, percent, ratio, mask)
        return edges, report
    # One call for the stack; every frame gets the thresholds of its own call (found in it, when
    # they are found).
    report = _quarlen._canny_stack(image, edges, low, high, iterations, sigma, color_order, border,
                                   workers, backend, quantiles, percent, ratio, mask)
    report["thresholds"] = np.array([r["thresholds"] for r in report["frames"]],
                                    dtype=np.float64).reshape(frames, 2)
    return edges, report


def canny(image, low_threshold=None, high_threshold=None, *, sigma=1.0, hysteresis_iterations=10,
          use_quantiles=False, mask=None, percent_not_edges=0.7, threshold_ratio=0.4,
          return_thresholds=False, color_order="rgb", border="replicate", workers=None,
          backend="auto"):
    """Edge map of an 8-bit image by the Canny method.

    The image is converted to grey (0.30 red + 0.59 green + 0.11 blue), smoothed by a 15-tap
    Gaussian, differentiated by Sobel filters, thinned by non-maximum suppression, and its edges
    are grown from the strong pixels through connected candidates in hysteresis passes over
    16 x 16-pixel tiles. With ``border="zero"`` and thresholds given, the result is the same, bit
    for bit, as the MATLAB/Octave call ``quarlen(image, channels, low, high, iterations, sigma)``
    on the same pixels.

    Parameters
    ----------
    image : (M, N), (M, N, 3), (F, M, N) or (F, M, N, 3) ndarray of uint8
        Grey or colour image, or a stack of F grey or colour frames (video frames, photographs
        of one size). Any strides are accepted (C-ordered, Fortran-ordered, a slice or a view);
        the pixels are read in place, without a copy. Other array-likes (a Pillow image, nested
        lists) are converted with ``numpy.asarray``. A 3-D array whose last dimension is at
        most 4 is one image; pass a grey stack of frames that narrow as (F, M, N, 1).
    low_threshold : float, optional
        Gradient strengths above this value (and not above ``high_threshold``) are candidate
        edge pixels, kept where they connect to a strong pixel. None:
        ``threshold_ratio * high_threshold``.
    high_threshold : float, optional
        Gradient strengths above this value are edge pixels. Strengths are Sobel magnitudes of
        grey levels 0..255, from 0 to about 1442. None (with ``low_threshold`` None too): found
        in the image, the strength that ``percent_not_edges`` of the pixels do not exceed.
    sigma : float, optional
        Standard deviation of the Gaussian smoothing, in pixels. No smoothing when not above 0.
    hysteresis_iterations : int, optional
        Number of hysteresis passes. Within a pass an edge grows through a whole tile; each
        further pass carries it across one more tile border. Passes stop early when one changes
        nothing, so a large count costs nothing more than needed.
    use_quantiles : bool, optional
        The two thresholds are quantiles in [0, 1] of the image's gradient strengths: each
        becomes the strength of that rank (the k-th smallest, k = max(1, ceil(q * N))).
    mask : (M, N) array of bool or numbers, optional
        Non-zero inside. Pixels outside are never edges and carry no edge across; smoothing and
        gradients still see the whole image. Found thresholds count only the pixels inside.
    percent_not_edges : float, optional
        Share of the pixels, in (0, 1), whose strength lies at or below an automatic
        ``high_threshold``.
    threshold_ratio : float, optional
        ``low_threshold`` as a share, in (0, 1), of ``high_threshold`` when it is None.
    return_thresholds : bool, optional
        Also return the thresholds used, ``(low, high)``: given back as numbers they give the
        same edges.
    color_order : {'rgb', 'bgr'}, optional
        Order of the planes of a colour image. 'rgb' for Pillow, imageio and scikit-image,
        'bgr' for OpenCV. Ignored for grey images.
    border : {'replicate', 'zero'}, optional
        'replicate' extends the image by its edge pixels and processes every pixel. 'zero'
        processes the whole 16 x 16 tiles of the image only: the last ``M % 16`` rows and
        ``N % 16`` columns stay False, and pixels beyond the image count as 0 (so the image's
        own border shows as an edge where it is bright).
    workers : int, optional
        CPU threads to use; None for the CPUs this process may run on.
    backend : {'auto', 'cpu', 'cuda'}, optional
        Where the call runs: 'auto' picks a CUDA device when one is present, else the CPU.

    Returns
    -------
    edges : (M, N) or (F, M, N) ndarray of bool
        True at edge pixels; for a stack, frame ``f`` of the result is exactly
        ``canny(image[f], ...)``.
    thresholds : tuple of two floats, or (F, 2) ndarray
        Only with ``return_thresholds=True``: ``(low, high)``, the single-precision thresholds
        the call used (for a stack, one row per frame, each frame's own); ``(0.0, 0.0)`` when
        found thresholds have no pixel to count.

    Raises
    ------
    TypeError
        If ``image`` is not a uint8 array, or an argument has the wrong type.
    ValueError
        If the image shape, a threshold, ``sigma``, ``hysteresis_iterations``, ``workers``,
        the mask's shape or an option is out of range, or the image is larger than 65535 rows
        or columns.
    RuntimeError
        When the device fails.

    Notes
    -----
    Nothing is printed. The GIL is released during the call, and calls from several threads run
    side by side: each starts at once on its own thread and gets more CPU threads only for the
    CPUs the others leave free. A stack is one call: with at least as many frames as workers,
    each worker takes whole frames, else the frames run in turn, each over all the workers. The result depends only on the pixels and the arguments: every backend, every worker
    count and every memory layout of ``image`` gives the same bytes and
    the same thresholds.

    An edge can travel from a strong pixel at most ``hysteresis_iterations - 1`` tile borders,
    so with given thresholds the result at a pixel depends only on the image within
    ``16 * hysteresis_iterations`` pixels of its tile (see ``quarlen.dask``).

    Examples
    --------
    >>> import numpy as np
    >>> import quarlen
    >>> image = np.zeros((64, 64), dtype=np.uint8)
    >>> image[16:48, 16:48] = 200
    >>> edges = quarlen.canny(image, 50, 150, sigma=1.0)
    >>> edges.shape, edges.dtype
    ((64, 64), dtype('bool'))
    >>> bool(edges[16:48, 14:18].any())
    True
    >>> edges, (low, high) = quarlen.canny(image, return_thresholds=True)
    >>> bool((quarlen.canny(image, low, high) == edges).all())
    True
    """
    if not isinstance(return_thresholds, (bool, np.bool_)):
        raise TypeError("return_thresholds must be True or False, "
                        f"got {type(return_thresholds).__name__}")
    edges, report = _call(image, low_threshold, high_threshold, sigma, hysteresis_iterations,
                          color_order, border, workers, backend, use_quantiles=use_quantiles,
                          mask=mask, percent_not_edges=percent_not_edges,
                          threshold_ratio=threshold_ratio)
    return (edges, report["thresholds"]) if return_thresholds else edges


def info():
    """What a call runs on now, as ``quarlen('info')`` gives it in MATLAB and Octave.

    Returns
    -------
    info : dict
        ``version`` (str), ``backends`` (list of the backends built in: 'cpu', and 'cuda' when
        compiled with it), ``backend`` (what ``backend='auto'`` uses now), ``device`` (the device
        it runs on), ``reason`` (why a built-in backend is not used, or ''), ``workers`` (the
        default CPU worker count) and ``simd`` (the vector instruction set chosen at run time).

    Examples
    --------
    >>> import quarlen
    >>> quarlen.info()["backend"] in ("cpu", "cuda")
    True
    """
    return _quarlen._info()


__version__ = _quarlen.__version__
