"""quarlen.canny: the MEX gateway's bytes from NumPy arrays of any layout, errors, threads."""

import threading

import numpy as np
import pytest

import quarlen
from quarlen import _quarlen
from conftest import gateway_edges

LOW, HIGH, ITERATIONS, SIGMA = 40, 100, 10, 1.4


def _layouts():
    """How a caller may hold the pixels: (name, function of a C-ordered image)."""
    def channels_first(image):
        # Planes as the slowest axis: the channel stride is a whole plane.
        return np.moveaxis(np.ascontiguousarray(np.moveaxis(image, -1, 0)), 0, -1) if image.ndim == 3 else image

    def read_only(image):
        view = image.view()
        view.flags.writeable = False
        return view

    return [
        ("c-ordered", np.ascontiguousarray),
        ("fortran", np.asfortranarray),
        ("sliced", lambda image: image[5:-6, 9:-2]),  # strided view, size not a multiple of 16
        ("every-other", lambda image: image[::2, 1::2]),
        ("reversed", lambda image: image[::-1, ::-1]),  # negative strides
        ("channels-first", channels_first),
        ("read-only", read_only),
    ]


@pytest.mark.parametrize("layout", _layouts(), ids=lambda layout: layout[0])
@pytest.mark.parametrize("border", ["zero", "replicate"])
@pytest.mark.parametrize("color_order", ["rgb", "bgr"])
@pytest.mark.parametrize("kind", ["colour", "grey"])
def test_equals_gateway_on_photographs(photographs, kind, color_order, border, layout):
    name, arrange = layout
    source = photographs["coffee"] if kind == "colour" else photographs["camera"]
    image = arrange(source)
    before = image.copy()
    edges = quarlen.canny(image, LOW, HIGH, sigma=SIGMA, hysteresis_iterations=ITERATIONS,
                          color_order=color_order, border=border)
    assert edges.dtype == np.bool_ and edges.shape == image.shape[:2]
    np.testing.assert_array_equal(edges, gateway_edges(image, LOW, HIGH, ITERATIONS, SIGMA,
                                                       color_order, border))
    np.testing.assert_array_equal(image, before)
    assert edges.any()


def test_color_order_reverses_planes(photographs):
    image = photographs["astronaut"]
    rgb = quarlen.canny(image, LOW, HIGH)
    np.testing.assert_array_equal(rgb, quarlen.canny(image[:, :, ::-1], LOW, HIGH, color_order="bgr"))
    # The grey weights differ per plane, so reading the planes the wrong way round must show.
    assert (rgb != quarlen.canny(image, LOW, HIGH, color_order="bgr")).any()


@pytest.mark.parametrize("shape", [(15, 40), (40, 15), (1, 1), (17, 33)])
def test_zero_border_leaves_partial_tiles_false(shape):
    image = np.random.default_rng(7).integers(0, 256, size=shape + (3,), dtype=np.uint8)
    edges = quarlen.canny(image, 5, 20, sigma=0, border="zero")
    rows, columns = shape
    assert not edges[rows - rows % 16:, :].any() and not edges[:, columns - columns % 16:].any()
    np.testing.assert_array_equal(edges, gateway_edges(image, 5, 20, 10, 0))


@pytest.mark.parametrize("stack", [False, True], ids=["image", "stack"])
@pytest.mark.parametrize("thresholds", [(5, 20), (None, None)], ids=["given", "found"])
@pytest.mark.parametrize("border", ["zero", "replicate"])
def test_every_byte_of_the_result_is_written(stack, thresholds, border):
    # The result is allocated uninitialised; one full of True shows any byte the call leaves.
    image = np.random.default_rng(8).integers(0, 256, size=(2, 17, 33, 3) if stack else (17, 33, 3), dtype=np.uint8)
    image[..., 4:12, 5:20, :] = 250  # a block with edges round it
    low, high = thresholds
    result = np.ones(image.shape[:-1], dtype=bool)
    write = _quarlen._canny_stack if stack else _quarlen._canny
    write(image, result, low, high, 10, 0.0, "rgb", border, 0, "auto")
    expected = quarlen.canny(image, low, high, sigma=0, border=border)
    assert expected.any() and not expected.all()
    np.testing.assert_array_equal(result, expected)


def test_replicate_processes_every_pixel_without_border_edges(replicate_supported):
    # A bright square on a flat background reaching into the partial tiles of a 40 x 40 image:
    # 'replicate' finds its whole outline and no edge at the image's own border, and is
    # symmetric under transposition; 'zero' sees a step to 0 at the border.
    image = np.full((40, 40), 100, dtype=np.uint8)
    image[8:36, 8:36] = 220
    edges = quarlen.canny(image, 50, 150, border="replicate")
    assert not edges[:3].any() and not edges[-3:].any()
    assert not edges[:, :3].any() and not edges[:, -3:].any()
    assert edges[10:30, 33:37].any() and edges[33:37, 10:30].any()
    np.testing.assert_array_equal(edges, quarlen.canny(image.T, 50, 150, border="replicate").T)
    assert quarlen.canny(image, 50, 150, border="zero")[:16, :3].any()
    # 'replicate' is the default.
    np.testing.assert_array_equal(quarlen.canny(image, 50, 150), edges)


def test_quiet_and_report(photographs, capfd):
    edges, report = quarlen._call(photographs["coffee"], LOW, HIGH, SIGMA, ITERATIONS, "rgb", "zero",
                                  None, "auto")
    assert report["path"] in ("fused", "kernels") and report["backend"]
    assert capfd.readouterr() == ("", "")


def test_empty_image_gives_empty_result():
    assert quarlen.canny(np.zeros((0, 5, 3), np.uint8), 1, 2).shape == (0, 5)


def test_other_forms_of_the_same_pixels(photographs):
    from PIL import Image

    grey, colour = photographs["camera"], photographs["coffee"]
    np.testing.assert_array_equal(quarlen.canny(grey[:, :, None], LOW, HIGH), quarlen.canny(grey, LOW, HIGH))
    np.testing.assert_array_equal(quarlen.canny(Image.fromarray(colour), LOW, HIGH),
                                  quarlen.canny(colour, LOW, HIGH))


@pytest.mark.parametrize("call, error, words", [
    (lambda: quarlen.canny([[1.5, 2.0]], 1, 2), TypeError, "uint8"),
    (lambda: quarlen.canny(np.zeros((4, 4), np.float32), 1, 2), TypeError, "uint8"),
    (lambda: quarlen.canny("image", 1, 2), TypeError, "NumPy array"),
    (lambda: quarlen.canny(np.zeros(16, np.uint8), 1, 2), ValueError, "shape (16,)"),
    (lambda: quarlen.canny(np.zeros((4, 4, 4), np.uint8), 1, 2), ValueError, "image[..., :3]"),
    (lambda: quarlen.canny(np.broadcast_to(np.uint8(0), (65536, 16)), 1, 2), ValueError, "65535"),
    (lambda: quarlen.canny(np.broadcast_to(np.uint8(0), (40000, 40000)), 1, 2), ValueError, "2^31"),
    (lambda: quarlen.canny(np.zeros((4, 4), np.uint8), "1", 2), TypeError, "low_threshold"),
    (lambda: quarlen.canny(np.zeros((4, 4), np.uint8), 1, float("nan")), ValueError, "high_threshold"),
    (lambda: quarlen.canny(np.zeros((4, 4), np.uint8), 1, 2, sigma=None), TypeError, "sigma"),
    (lambda: quarlen.canny(np.zeros((4, 4), np.uint8), 1, 2, hysteresis_iterations=2.5), TypeError,
     "hysteresis_iterations"),
    (lambda: quarlen.canny(np.zeros((4, 4), np.uint8), 1, 2, hysteresis_iterations=-1), ValueError,
     "hysteresis_iterations"),
    (lambda: quarlen.canny(np.zeros((4, 4), np.uint8), 1, 2, color_order="rbg"), ValueError, "'rgb', 'bgr'"),
    (lambda: quarlen.canny(np.zeros((4, 4), np.uint8), 1, 2, border="wrap"), ValueError, "'replicate'"),
    (lambda: quarlen.canny(np.zeros((4, 4), np.uint8), 1, 2, workers=0), ValueError, "workers"),
    (lambda: quarlen.canny(np.zeros((4, 4), np.uint8), 1, 2, backend="gpu"), ValueError, "'cuda'"),
    (lambda: quarlen.canny(np.zeros((4, 4), np.uint8), 1, 2, 1.0), TypeError, "positional"),
])
def test_bad_arguments_raise_clear_errors(call, error, words):
    with pytest.raises(error) as raised:
        call()
    assert words in str(raised.value)


def test_threads_give_the_serial_results(photographs):
    cases = [(photographs[name], low, high, iterations)
             for name in ("astronaut", "camera", "coffee")
             for low, high, iterations in ((20, 60, 3), (40, 100, 10))]
    serial = [quarlen.canny(image, low, high, hysteresis_iterations=n) for image, low, high, n in cases]
    mismatches = []
    start = threading.Barrier(2)

    def run(order):
        start.wait()
        for _ in range(3):
            for i in order:
                image, low, high, n = cases[i]
                if not np.array_equal(quarlen.canny(image, low, high, hysteresis_iterations=n), serial[i]):
                    mismatches.append(i)

    orders = (list(range(len(cases))), list(reversed(range(len(cases)))))
    threads = [threading.Thread(target=run, args=(order,)) for order in orders]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert mismatches == []


def test_info_describes_the_module():
    info = quarlen.info()
    assert info["version"] == quarlen.__version__
    assert "cpu" in info["backends"] and info["backend"] in info["backends"]
    assert isinstance(info["workers"], int) and info["workers"] >= 1
    assert set(info) == {"version", "backends", "backend", "device", "reason", "workers", "simd"}


def _call_in_child(image):
    return quarlen.canny(image, 20, 60)


def test_forked_child_after_calls_in_the_parent_gets_the_same_edges():
    import multiprocessing

    image = np.random.default_rng(1).integers(0, 256, size=(64, 64, 3), dtype=np.uint8)
    expected = quarlen.canny(image, 20, 60)  # the parent's workers exist now
    with multiprocessing.get_context("fork").Pool(1) as pool:
        answer = pool.apply_async(_call_in_child, (image,)).get(timeout=120)
    np.testing.assert_array_equal(answer, expected)


def test_docstring_examples_hold():
    import doctest

    import quarlen.dask

    for module in (quarlen, quarlen.dask):
        result = doctest.testmod(module)
        assert result.failed == 0 and result.attempted > 0, module.__name__
