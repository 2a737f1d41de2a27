"""quarlen over Dask arrays: images larger than memory, and stacks of images, with the same bytes.

:func:`canny` splits an image into tile-aligned chunks, gives every chunk an overlap of
:func:`overlap_depth` pixels on each side that has a neighbour, runs :func:`quarlen.canny` on each
overlapped block and keeps the block's own chunk. The result equals one call on the whole image
byte for byte.

The depth rule
--------------
With ``n = hysteresis_iterations`` passes, the overlap is ``16 * n`` pixels (0 for ``n = 0``).

Why this is enough. Call a chunk's overlapped block B; its tiles lie on the image's own tile grid,
because every chunk starts on a multiple of 16 and so does the overlap. Number the tiles of B by
rings from its cut edges: ring 0 touches a cut (an edge of B inside the image), ring r lies r tiles
further in. The chunk itself starts at ring n.

1. Filters. The Gaussian (15 taps), the Sobel filters and the suppression together read at most
   7 + 1 + 1 = 9 pixels away, fewer than one tile. At a cut, B sees the border handling (zeros, or
   its own edge pixels) where the whole image has real pixels, so the suppressed strengths differ
   only in ring 0. At an edge of B that is an edge of the image nothing differs: B ends where the
   image ends, so it has the same last partial tile ('zero' processes whole tiles of the image
   only, 'replicate' every pixel), the same border pixels and the same zeros beyond them.
2. The first pass. A pass classifies the tile's own pixels only; its halo holds the neighbours'
   unclassified strengths, which are never an edge mark. So the first pass is local to each tile:
   after it, still only ring 0 differs.
3. Every later pass. A tile's result depends on its own state and on the edge marks in its one-pixel
   halo, that is on its 3 x 3 tile neighbourhood after the previous pass: each pass spreads a
   difference by at most one ring. After pass k (k >= 1), only rings 0 to k - 1 can differ.

After n passes rings 0 to n - 1 can differ and the chunk, from ring n on, is exact. With no pass the
output holds no edge anywhere. A pass that changes nothing anywhere ends a call early; that cannot
change a result, as such a pass leaves every tile as it is.

The rule is tight: what a cut changes in ring 0 (an edge the block sees where the image has none,
or the other way round) crosses one tile border per pass after the first, so with one tile less of
overlap (``16 * (n - 1)``) it can reach the chunk. The tests show both sides on a photograph.

Found thresholds
----------------
Automatic and quantile thresholds (``None`` thresholds, ``use_quantiles=True``) are those of one
call: every chunk counts the gradient strengths of its own pixels, exactly (each strength is the
root of a whole number, and the counts are kept per number), on a block overlapped by one tile,
which is more than the 9 pixels that a strength depends on. Adding the counts of all chunks of an
image gives those of the whole image; its thresholds follow, and then every chunk runs with them.
The counts of an image must be complete before any of its chunks runs. A stack of images gets
each image's own thresholds, as one call on each would. A mask is split and overlapped like the
image.

Chunks. Chunk boundaries are moved down to multiples of 16 and chunks shorter than the overlap are
merged with a neighbour, so any chunking of the input is accepted. A setting whose overlap is larger
than the largest chunk asked for along an image axis is refused: every block would hold several
times the memory the chunking allows, and a pass count large enough to mean "until nothing
changes" has no bounded overlap at all. Use larger chunks, fewer iterations, or one call.
"""

from __future__ import annotations

import numpy as np

try:
    import dask.array as _da
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError("quarlen.dask needs Dask: pip install 'quarlen[dask]' "
                      "(or pip install 'dask[array]')") from error

import quarlen as _quarlen

__all__ = ["canny", "overlap_depth"]

_TILE = _quarlen.TILE_SIZE


def overlap_depth(hysteresis_iterations):
    """Overlap, in pixels, that makes chunked results equal to one call on the whole image.

    Parameters
    ----------
    hysteresis_iterations : int
        Number of hysteresis passes of the call.

    Returns
    -------
    depth : int
        ``16 * hysteresis_iterations``: the filters reach 9 pixels, less than the one tile that
        the first (tile-local) pass leaves to itself, and every further pass carries an edge at most
        one tile further. See the module documentation for the proof.

    Examples
    --------
    >>> from quarlen.dask import overlap_depth
    >>> overlap_depth(10)
    160
    """
    iterations = _quarlen._whole(hysteresis_iterations, "hysteresis_iterations")
    if iterations < 0:
        raise ValueError(f"hysteresis_iterations must not be negative, got {iterations}")
    return _TILE * iterations


def _aligned_chunks(chunks, depth, extent, axis):
    """Chunk sizes along one image axis with every boundary on a tile and no chunk below depth."""
    if len(chunks) > 1 and depth > max(chunks):
        raise ValueError(
            f"hysteresis_iterations needs an overlap of {depth} pixels around every chunk "
            f"(16 pixels per pass), more than the largest chunk along axis {axis} "
            f"({max(chunks)} pixels): rechunk to at least {depth} pixels along that axis, "
            "use fewer iterations, or run quarlen.canny on the whole image")
    smallest = max(depth, _TILE)
    bounds = [0]
    position = 0
    for size in chunks[:-1]:
        position += size
        bound = position - position % _TILE
        if bound - bounds[-1] >= smallest:
            bounds.append(bound)
    if len(bounds) > 1 and extent - bounds[-1] < depth:
        bounds.pop()
    bounds.append(extent)
    return tuple(int(b - a) for a, b in zip(bounds[:-1], bounds[1:]))


def _image_axes(array):
    colour = array.ndim >= 3 and array.shape[-1] == 3
    first = array.ndim - (3 if colour else 2)
    return colour, (first, first + 1)


def _canny_blocks(array, depth, arguments):
    """Runs the call on every chunk of `array` overlapped by `depth` pixels and keeps the chunk."""
    colour, axes = _image_axes(array)
    depths = {axis: 0 for axis in range(array.ndim)}
    for axis in axes:
        if len(array.chunks[axis]) > 1:
            depths[axis] = depth
    overlapped = _da.overlap.overlap(array, depth=depths, boundary="none")
    out_chunks = array.chunks[:-1] if colour else array.chunks

    def block(pixels, block_info=None):
        location = block_info[0]["chunk-location"]
        count = block_info[0]["num-chunks"]
        crop = []
        for axis in axes:
            before = depths[axis] if location[axis] > 0 else 0
            after = depths[axis] if location[axis] < count[axis] - 1 else 0
            crop.append(slice(before, pixels.shape[axis] - after))
        leading = pixels.shape[:axes[0]]
        if not leading:
            edges, _ = _quarlen._call(pixels, *arguments)
            return edges[crop[0], crop[1]]
        # The chunk's images as one stack call (4-D, so that narrow grey frames stay frames).
        frames = pixels.reshape((-1,) + pixels.shape[axes[0]:])
        edges, _ = _quarlen._call(frames if colour else frames[..., None], *arguments)
        kept = edges[:, crop[0], crop[1]]
        return kept.reshape(leading + kept.shape[1:])

    return overlapped.map_blocks(block, dtype=bool, chunks=out_chunks,
                                 drop_axis=array.ndim - 1 if colour else [],
                                 meta=np.empty((0,) * len(out_chunks), dtype=bool))


def _delayed_blocks(array, depths, axes):
    """Every block of `array` overlapped by `depths`, with where its own chunk lies in it.

    Yields (block index, delayed block, ((before, after) per image axis), first index of the
    block along each leading axis).
    """
    overlapped = _da.overlap.overlap(array, depth=depths, boundary="none")
    blocks = overlapped.to_delayed()
    starts = [np.concatenate([[0], np.cumsum(chunks)[:-1]]).astype(int) for chunks in array.chunks]
    for index in np.ndindex(*blocks.shape):
        crop = tuple((depths[axis] if index[axis] > 0 else 0,
                      depths[axis] if index[axis] < array.numblocks[axis] - 1 else 0)
                     for axis in axes)
        leading = tuple(int(starts[axis][index[axis]]) for axis in range(axes[0]))
        yield index, blocks[index], crop, leading


def _mask_blocks(mask, depths, axes):
    """The mask's overlapped blocks by the index of their image axes; None without a mask."""
    if mask is None:
        return None
    mask_depths = {0: depths[axes[0]], 1: depths[axes[1]]}
    return {index[:2]: block for index, block, _, _ in _delayed_blocks(mask, mask_depths, (0, 1))}


def _own_pixels(shape, crop, mask):
    """1 at the chunk's own pixels of a block (inside the mask), else 0."""
    own = np.zeros(shape, dtype=np.uint8)
    (top, bottom), (left, right) = crop
    own[top:shape[0] - bottom, left:shape[1] - right] = 1
    if mask is not None:
        own &= (mask != 0)
    return own


def _count_block(pixels, mask, crop, leading, options):
    """{image index: (sums of squares, counts)} of the strengths of the chunk's own pixels."""
    sigma, color_order, border, workers = options
    colour = pixels.ndim >= 3 and pixels.shape[-1] == 3
    first = pixels.ndim - (3 if colour else 2)
    own = _own_pixels(pixels.shape[first:first + 2], crop, mask)
    counts = {}
    for index in np.ndindex(*pixels.shape[:first]):
        key = tuple(start + i for start, i in zip(leading, index))
        counts[key] = _quarlen._quarlen._strength_counts(pixels[index], own, sigma, color_order,
                                                         border, workers)
    return counts


def _thresholds_table(parts, rule):
    """{image index: (low, high)} from the counts of all chunks, by the rule of one call."""
    low, high, quantiles, percent, ratio = rule
    pieces = {}
    for part in parts:
        for key, counted in part.items():
            pieces.setdefault(key, []).append(counted)
    table = {}
    for key, counted in pieces.items():
        squares = np.concatenate([s for s, _ in counted]).astype(np.uint32)
        counts = np.concatenate([c for _, c in counted]).astype(np.uint64)
        table[key] = _quarlen._quarlen._thresholds_from_counts(squares, counts, low, high, quantiles,
                                                               percent, ratio)
    return table


def _run_block(pixels, mask, table, crop, leading, call):
    """The edges of the chunk's own pixels, each image with its thresholds."""
    low, high, sigma, iterations, color_order, border, workers, backend = call
    colour = pixels.ndim >= 3 and pixels.shape[-1] == 3
    first = pixels.ndim - (3 if colour else 2)
    rows, columns = pixels.shape[first:first + 2]
    (top, bottom), (left, right) = crop
    out = np.empty(pixels.shape[:first] + (rows - top - bottom, columns - left - right), dtype=bool)
    for index in np.ndindex(*pixels.shape[:first]):
        if table is not None:
            low, high = table[tuple(start + i for start, i in zip(leading, index))]
        edges, _ = _quarlen._call(pixels[index], low, high, sigma, iterations, color_order, border,
                                  workers, backend, mask=mask)
        out[index] = edges[top:rows - bottom, left:columns - right]
    return out


def _canny_delayed(array, mask, depth, call, rule):
    """Found thresholds or a mask: counts first where needed, then every chunk, block by block."""
    from dask import delayed

    colour, axes = _image_axes(array)
    split = {axis: len(array.chunks[axis]) > 1 for axis in axes}
    table = None
    if rule is not None:
        count_depths = {axis: (_TILE if axis in axes and split[axis] else 0) for axis in range(array.ndim)}
        masks = _mask_blocks(mask, count_depths, axes)
        options = (call[2], call[4], call[5], call[6] or 0)
        parts = [delayed(_count_block)(block, None if masks is None else masks[index[axes[0]], index[axes[1]]],
                                       crop, leading, options)
                 for index, block, crop, leading in _delayed_blocks(array, count_depths, axes)]
        table = delayed(_thresholds_table)(parts, rule)
    depths = {axis: (depth if axis in axes and split[axis] else 0) for axis in range(array.ndim)}
    masks = _mask_blocks(mask, depths, axes)
    out_chunks = array.chunks[:-1] if colour else array.chunks
    pieces = np.empty(tuple(len(c) for c in out_chunks), dtype=object)
    for index, block, crop, leading in _delayed_blocks(array, depths, axes):
        out_index = index[:-1] if colour else index
        shape = tuple(chunks[i] for chunks, i in zip(out_chunks, out_index))
        result = delayed(_run_block)(block, None if masks is None else masks[index[axes[0]], index[axes[1]]],
                                     table, crop, leading, call)
        pieces[out_index] = _da.from_delayed(result, shape=shape, dtype=bool)
    return _da.block(pieces.tolist()), table


def _thresholds_array(table, leading):
    """The (..., 2) array [low, high] of each image from the table of found thresholds."""
    out = np.empty(tuple(leading) + (2,), dtype=np.float64)
    for key in np.ndindex(*leading):
        out[key] = table[key]
    return out


def canny(array, low_threshold=None, high_threshold=None, *, sigma=1.0, hysteresis_iterations=10,
          use_quantiles=False, mask=None, percent_not_edges=0.7, threshold_ratio=0.4,
          return_thresholds=False, color_order="rgb", border="replicate", workers=None,
          backend="auto"):
    """Edge map of a Dask array, equal byte for byte to one :func:`quarlen.canny` call.

    Parameters
    ----------
    array : dask.array.Array or array-like of uint8
        One image, (M, N) grey or (M, N, 3) colour, or a stack of them: (..., M, N) or
        (..., M, N, 3). A last axis of length 3 in an array of three or more dimensions holds
        colour planes. Any chunking is accepted; it is moved to tile boundaries (see the module
        documentation).
    low_threshold, high_threshold, sigma, hysteresis_iterations, use_quantiles, percent_not_edges
    threshold_ratio, color_order, border, workers, backend
        As for :func:`quarlen.canny`. Found thresholds are those of one call on each image (see
        the module documentation).
    mask : (M, N) array-like or dask.array.Array, optional
        As for :func:`quarlen.canny`; the same mask for every image of a stack.
    return_thresholds : bool, optional
        Also return the thresholds of each image (default False).

    Returns
    -------
    edges : dask.array.Array of bool
        The lazy edge map, (..., M, N). Compute it with ``.compute()`` or store it with
        ``dask.array.to_zarr`` and the like.
    thresholds : dask.array.Array of float64, (..., 2)
        Only with ``return_thresholds=True``: ``[low, high]`` of each image, the single-precision
        thresholds its call uses, as :func:`quarlen.canny` returns them; lazy like the edges
        (``low, high = thresholds.compute()`` for one image).

    Raises
    ------
    TypeError
        If the array is not of uint8, or an argument has the wrong type.
    ValueError
        If an argument is out of range, or the overlap that ``hysteresis_iterations`` needs
        (``16 * hysteresis_iterations`` pixels) is larger than the largest chunk along an image
        axis.

    Notes
    -----
    Every chunk is computed on its own, with an overlap of :func:`overlap_depth` pixels, on Dask's
    current scheduler (the local threaded one by default, or a cluster's), the images of a chunk
    in one stack call. Each task calls quarlen.canny with the GIL released, and the tasks of the
    threaded scheduler run side by side: each on its own thread first, with more CPU threads only
    where the other tasks leave CPUs free, so the default ``workers`` does not oversubscribe.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import quarlen, quarlen.dask
    >>> image = np.zeros((300, 400), dtype=np.uint8)
    >>> image[100:200, 120:260] = 180
    >>> lazy = quarlen.dask.canny(da.from_array(image, chunks=100), 50, 150, hysteresis_iterations=4)
    >>> bool((lazy.compute() == quarlen.canny(image, 50, 150, hysteresis_iterations=4)).all())
    True
    """
    if not isinstance(return_thresholds, (bool, np.bool_)):
        raise TypeError("return_thresholds must be True or False, "
                        f"got {type(return_thresholds).__name__}")
    if not isinstance(array, _da.Array):
        array = _da.asarray(array)
    if array.dtype != np.uint8:
        raise TypeError(f"array must be of dtype uint8, got {array.dtype}")
    if array.ndim < 2:
        raise ValueError("array must have at least two dimensions (rows x columns), "
                         f"got shape {array.shape}")
    if any(np.isnan(c) for c in array.shape):
        raise ValueError("array must have known chunk sizes; call compute_chunk_sizes() first")
    arguments = _quarlen._check_arguments(low_threshold, high_threshold, sigma,
                                          hysteresis_iterations, color_order, border, workers,
                                          backend)
    low, high, sigma, iterations, color_order, border, workers, backend = arguments
    low, high, quantiles, percent, ratio = _quarlen._check_thresholds(
        low_threshold, high_threshold, use_quantiles, percent_not_edges, threshold_ratio)
    depth = overlap_depth(iterations)
    colour, axes = _image_axes(array)
    rows, columns = (array.shape[axis] for axis in axes)
    if rows > _quarlen.MAX_EXTENT or columns > _quarlen.MAX_EXTENT:
        raise ValueError(f"image of {rows} x {columns} pixels is too large: at most "
                         f"{_quarlen.MAX_EXTENT} rows and columns are supported")
    rechunk = {axis: _aligned_chunks(array.chunks[axis], depth, array.shape[axis], axis)
               for axis in axes}
    if colour:
        rechunk[array.ndim - 1] = -1
    array = array.rechunk(rechunk)
    if mask is not None:
        mask = _da.asarray(mask)
        if mask.shape != (rows, columns):
            raise ValueError(f"mask must have the image's rows and columns {(rows, columns)}, "
                             f"got shape {mask.shape}")
        if not (mask.dtype == np.bool_ or np.issubdtype(mask.dtype, np.number)) or \
                np.issubdtype(mask.dtype, np.complexfloating):
            raise TypeError(f"mask must be an array of bool or real numbers, got dtype {mask.dtype}")
        mask = (mask != 0).astype(np.uint8).rechunk((array.chunks[axes[0]], array.chunks[axes[1]]))
    call = (low, high, sigma, iterations, color_order, border, workers or None, backend)
    leading = array.shape[:axes[0]]
    if high is None or quantiles:
        rule = (low, high, quantiles, percent, ratio)
        edges, table = _canny_delayed(array, mask, depth, call, rule)
        if not return_thresholds:
            return edges
        from dask import delayed
        return edges, _da.from_delayed(delayed(_thresholds_array)(table, leading),
                                       shape=tuple(leading) + (2,), dtype=np.float64)
    if low is None:  # a share of the given high threshold, as one call takes it
        high32 = float(np.float32(high))
        call = (float(np.float32(ratio * high32)), high32) + call[2:]
    edges = _canny_delayed(array, mask, depth, call, None)[0] if mask is not None else \
        _canny_blocks(array, depth, call)
    if not return_thresholds:
        return edges
    used = np.array([float(np.float32(call[0])), float(np.float32(call[1]))])
    return edges, _da.from_array(np.broadcast_to(used, tuple(leading) + (2,)).copy())
