"""quarlen.dask.canny: chunked results equal one call on the whole image, byte for byte."""

import numpy as np
import pytest

import quarlen

da = pytest.importorskip("dask.array")
import quarlen.dask as qdask  # noqa: E402

LOW, HIGH, SIGMA = 40, 100, 1.4


@pytest.fixture(scope="module")
def crop(photographs):
    # 500 x 487: neither side a multiple of 16, so the last partial tiles are in play.
    return photographs["astronaut"][:500, :487]


@pytest.mark.parametrize("border", ["zero", "replicate"])
@pytest.mark.parametrize("iterations, chunks", [
    (1, 40),            # chunks smaller than a tile multiple of the depth
    (2, (100, 77)),     # not multiples of 16 nor of the depth (32)
    (3, (173, 130)),
    (10, (200, 250)),   # depth 160: chunks barely above it
    (4, 1000),          # one chunk: the plain call
])
@pytest.mark.parametrize("kind", ["colour", "grey"])
def test_chunked_equals_one_call(crop, kind, iterations, chunks, border):
    image = crop if kind == "colour" else np.ascontiguousarray(crop[:, :, 1])
    expected = quarlen.canny(image, LOW, HIGH, sigma=SIGMA, hysteresis_iterations=iterations, border=border)
    chunks = (chunks, chunks) if isinstance(chunks, int) else chunks
    lazy = qdask.canny(da.from_array(image, chunks=chunks + image.shape[2:]), LOW, HIGH, sigma=SIGMA,
                       hysteresis_iterations=iterations, border=border)
    assert lazy.shape == image.shape[:2] and lazy.dtype == np.bool_
    np.testing.assert_array_equal(lazy.compute(), expected)


@pytest.fixture(scope="module")
def creeping_edge():
    """A faint edge along 300 columns with a strong stretch in the middle: each pass carries the
    edge exactly one tile further along it, across every chunk boundary on its way."""
    x = np.arange(400)
    profile = np.clip(np.minimum(x - 40, 360 - x), 0, 20).astype(np.uint8)
    image = np.zeros((64, 400), dtype=np.uint8)
    image[32] = profile // 2  # a one-row ramp, so that a single row holds the strength maximum
    image[33:48] = profile
    image[32:48, 190:200] = 120
    return image


@pytest.mark.parametrize("iterations, column_chunks", [(2, 40), (2, 90), (5, 90), (5, 200), (12, 200)])
def test_edge_creeping_across_chunks(creeping_edge, iterations, column_chunks):
    expected = quarlen.canny(creeping_edge, 40, 100, sigma=0, hysteresis_iterations=iterations)
    assert expected[:, :176].any()  # it did creep beyond the strong stretch's own tiles
    lazy = qdask.canny(da.from_array(creeping_edge, chunks=(64, column_chunks)), 40, 100, sigma=0,
                       hysteresis_iterations=iterations)
    np.testing.assert_array_equal(lazy.compute(), expected)


@pytest.mark.parametrize("frames_per_chunk", [1, 2])
@pytest.mark.parametrize("kind", ["colour", "grey"])
def test_stack_of_images(photographs, frames_per_chunk, kind):
    stack = np.stack([photographs["astronaut"][:300, :300], photographs["coffee"][:300, :300],
                      photographs["coffee"][100:400, 200:500]])
    if kind == "grey":
        stack = np.ascontiguousarray(stack[..., 1])
    chunks = (frames_per_chunk, 120, 90, 3)[:stack.ndim]
    lazy = qdask.canny(da.from_array(stack, chunks=chunks), LOW, HIGH, hysteresis_iterations=3)
    computed = lazy.compute()
    for image, edges in zip(stack, computed):
        np.testing.assert_array_equal(edges, quarlen.canny(image, LOW, HIGH, hysteresis_iterations=3))


@pytest.mark.parametrize("iterations", [1, 2])
def test_one_tile_less_of_overlap_is_not_enough(crop, iterations):
    # The depth rule is tight: what the border handling changes at a cut, in the block's outer
    # tiles, reaches the chunk itself when the overlap is one tile shorter.
    expected = quarlen.canny(crop, LOW, HIGH, sigma=SIGMA, hysteresis_iterations=iterations, border="zero")
    depth = qdask.overlap_depth(iterations)
    array = da.from_array(crop, chunks=(100, 100, 3))
    array = array.rechunk({axis: qdask._aligned_chunks(array.chunks[axis], depth, array.shape[axis], axis)
                           for axis in (0, 1)})
    arguments = (LOW, HIGH, SIGMA, iterations, "rgb", "zero", None, "auto")
    exact = qdask._canny_blocks(array, depth, arguments).compute()
    short = qdask._canny_blocks(array, depth - 16, arguments).compute()
    np.testing.assert_array_equal(exact, expected)
    assert (short != expected).any()


def test_chunks_are_moved_to_tile_boundaries():
    assert qdask._aligned_chunks((100, 77, 100), 32, 277, 0) == (96, 80, 101)
    assert qdask._aligned_chunks((40,) * 5, 16, 200, 0) == (32, 48, 32, 48, 40)
    # A last chunk shorter than the overlap joins the one before it.
    assert qdask._aligned_chunks((100, 100, 10), 64, 210, 0) == (96, 114)


@pytest.mark.parametrize("call, error, words", [
    (lambda: qdask.canny(da.zeros((64, 64), chunks=32), 1, 2), TypeError, "uint8"),
    (lambda: qdask.canny(da.zeros((64,), dtype=np.uint8, chunks=32), 1, 2), ValueError, "two dimensions"),
    (lambda: qdask.canny(da.zeros((640, 64), dtype=np.uint8, chunks=64), 1, 2, hysteresis_iterations=100),
     ValueError, "overlap of 1600 pixels"),
    (lambda: qdask.canny(da.zeros((64, 64), dtype=np.uint8, chunks=32), 1, 2, hysteresis_iterations=-2),
     ValueError, "hysteresis_iterations"),
    (lambda: qdask.canny(da.zeros((64, 64), dtype=np.uint8, chunks=32), 1, 2, border="none"),
     ValueError, "border"),
])
def test_bad_settings_are_refused(call, error, words):
    with pytest.raises(error) as raised:
        call()
    assert words in str(raised.value)
