"""Thresholds found in the image: the MEX gateway's thresholds and bytes from NumPy, Dask's exact
reduction over chunks, the command line's flags, and every bad value's error."""

import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import quarlen
from conftest import gateway_call

SIGMA, ITERATIONS = 1.4, 10


def _disc(shape):
    shape = shape[:2]
    rows, columns = np.ogrid[:shape[0], :shape[1]]
    return (rows - shape[0] * 0.45) ** 2 + (columns - shape[1] * 0.55) ** 2 < (min(shape) * 0.35) ** 2


@pytest.mark.parametrize("border", ["zero", "replicate"])
@pytest.mark.parametrize("rule", [
    dict(low=None, high=None),
    dict(low=None, high=None, percent_not_edges=0.9, threshold_ratio=0.25),
    dict(low=None, high=80.0),
    dict(low=0.5, high=0.95, quantiles=True),
    dict(low=0.0, high=0.999, quantiles=True),
    dict(low=None, high=None, mask=True),
], ids=["automatic", "options", "low-from-ratio", "quantiles", "quantiles-from-0", "mask"])
@pytest.mark.parametrize("kind", ["coffee", "camera"])
def test_equals_gateway(photographs, kind, rule, border):
    image = photographs[kind][5:-3, 2:]  # a size that is no multiple of 16
    mask = _disc(image.shape) if rule.get("mask") else None
    edges, thresholds = quarlen.canny(
        image, rule["low"], rule["high"], sigma=SIGMA, hysteresis_iterations=ITERATIONS,
        use_quantiles=rule.get("quantiles", False), mask=mask,
        percent_not_edges=rule.get("percent_not_edges", 0.7),
        threshold_ratio=rule.get("threshold_ratio", 0.4), return_thresholds=True, border=border)
    expected, expected_thresholds = gateway_call(
        image, rule["low"], rule["high"], ITERATIONS, SIGMA, border=border,
        quantiles=rule.get("quantiles", False), percent_not_edges=rule.get("percent_not_edges", 0.7),
        threshold_ratio=rule.get("threshold_ratio", 0.4), mask=mask)
    assert thresholds == expected_thresholds
    np.testing.assert_array_equal(edges, expected)
    assert edges.any()
    if mask is not None:
        assert not edges[~mask].any()
    # The thresholds used, given back, give the same edges.
    again = quarlen.canny(image, *thresholds, sigma=SIGMA, hysteresis_iterations=ITERATIONS, mask=mask,
                          border=border)
    np.testing.assert_array_equal(again, edges)


def test_defaults_find_the_thresholds(photographs):
    image = photographs["astronaut"]
    edges, (low, high) = quarlen.canny(image, return_thresholds=True)
    assert 0 < low < high and low == np.float32(0.4 * high)
    np.testing.assert_array_equal(edges, quarlen.canny(image))
    # About 30 % of the strengths lie above an automatic high threshold; suppression keeps a few.
    assert 0.005 < edges.mean() < 0.2


def test_nothing_to_count_gives_zero_thresholds():
    image = np.random.default_rng(3).integers(0, 256, (40, 40), dtype=np.uint8)
    edges, thresholds = quarlen.canny(image, mask=np.zeros((40, 40), bool), return_thresholds=True)
    assert thresholds == (0.0, 0.0) and not edges.any()
    edges, thresholds = quarlen.canny(image[:10, :10], border="zero", return_thresholds=True)
    assert thresholds == (0.0, 0.0) and not edges.any()


@pytest.mark.parametrize("call, error, words", [
    (lambda i: quarlen.canny(i, 10, None), ValueError, "high_threshold may be None only"),
    (lambda i: quarlen.canny(i, 0.2, 1.5, use_quantiles=True), ValueError, "quantile between 0 and 1"),
    (lambda i: quarlen.canny(i, -0.1, 0.5, use_quantiles=True), ValueError, "low_threshold"),
    (lambda i: quarlen.canny(i, use_quantiles=1), TypeError, "use_quantiles"),
    (lambda i: quarlen.canny(i, percent_not_edges=1.0), ValueError, "percent_not_edges"),
    (lambda i: quarlen.canny(i, percent_not_edges=float("nan")), ValueError, "percent_not_edges"),
    (lambda i: quarlen.canny(i, threshold_ratio=0), ValueError, "threshold_ratio"),
    (lambda i: quarlen.canny(i, threshold_ratio="half"), TypeError, "threshold_ratio"),
    (lambda i: quarlen.canny(i, mask=np.ones((20, 21), bool)), ValueError, "mask must have"),
    (lambda i: quarlen.canny(i, mask=np.full((20, 20), "x")), TypeError, "mask must be"),
    (lambda i: quarlen.canny(i, mask=np.ones((20, 20), complex)), TypeError, "mask must be"),
    (lambda i: quarlen.canny(i, return_thresholds="yes"), TypeError, "return_thresholds"),
])
def test_bad_values_raise_clear_errors(call, error, words):
    with pytest.raises(error) as raised:
        call(np.zeros((20, 20), np.uint8))
    assert words in str(raised.value)


# --- Dask -----------------------------------------------------------------------------------------

da = pytest.importorskip("dask.array")
import quarlen.dask as qdask  # noqa: E402


@pytest.mark.parametrize("border", ["zero", "replicate"])
@pytest.mark.parametrize("rule", [
    dict(),
    dict(low_threshold=0.6, high_threshold=0.9, use_quantiles=True),
    dict(low_threshold=None, high_threshold=70.0),
    dict(mask=True),
    dict(mask=True, low_threshold=30, high_threshold=90),
], ids=["automatic", "quantiles", "low-from-ratio", "mask", "mask-fixed"])
def test_dask_gives_the_thresholds_and_bytes_of_one_call(photographs, rule, border):
    image = photographs["coffee"][:300, :287]
    rule = dict(rule)
    if rule.pop("mask", False):
        rule["mask"] = _disc(image.shape)
    expected, used = quarlen.canny(image, sigma=SIGMA, hysteresis_iterations=3, border=border,
                                   return_thresholds=True, **rule)
    lazy, thresholds = qdask.canny(da.from_array(image, chunks=(70, 100, 3)), sigma=SIGMA,
                                   hysteresis_iterations=3, border=border, return_thresholds=True, **rule)
    np.testing.assert_array_equal(lazy.compute(), expected)
    assert tuple(thresholds.compute()) == tuple(used)


def test_dask_stack_gets_each_images_own_thresholds(photographs):
    grey = np.ascontiguousarray(photographs["coffee"][:160, :200, 1])
    stack = np.stack([grey, grey // 4, photographs["camera"][:160, :200]])
    lazy, thresholds = qdask.canny(da.from_array(stack, chunks=(2, 64, 80)), hysteresis_iterations=2,
                                   return_thresholds=True)
    result = lazy.compute()
    assert thresholds.shape == (3, 2)
    for image, edges, found in zip(stack, result, thresholds.compute()):
        expected, used = quarlen.canny(image, hysteresis_iterations=2, return_thresholds=True)
        np.testing.assert_array_equal(edges, expected)
        assert tuple(found) == tuple(used)
    with pytest.raises(TypeError, match="return_thresholds"):
        qdask.canny(da.from_array(stack, chunks=(2, 64, 80)), return_thresholds="yes")


# --- The command line -----------------------------------------------------------------------------

def run(*arguments):
    return subprocess.run([sys.executable, "-m", "quarlen", *map(str, arguments)], capture_output=True,
                          text=True, timeout=300)


def test_command_finds_thresholds_prints_them_and_takes_a_mask(tmp_path, photographs):
    pixels = photographs["camera"]
    Image.fromarray(pixels).save(tmp_path / "camera.png")
    mask = _disc(pixels.shape)
    Image.fromarray((mask * 255).astype(np.uint8)).save(tmp_path / "mask.png")
    result = run(tmp_path / "camera.png", "-o", tmp_path / "out", "--verbose", "--mask", tmp_path / "mask.png",
                 "--quantiles", "--low", 0.8, "--high", 0.95)
    assert result.returncode == 0, result.stderr
    edges, (low, high) = quarlen.canny(pixels, 0.8, 0.95, use_quantiles=True, mask=mask, return_thresholds=True)
    assert f"low {low:.9g} high {high:.9g}" in result.stdout
    with Image.open(tmp_path / "out" / "camera.png") as written:
        np.testing.assert_array_equal(np.asarray(written) == 255, edges)
    # No thresholds at all: automatic, with 'replicate'.
    result = run(tmp_path / "camera.png", "-o", tmp_path / "auto")
    assert result.returncode == 0, result.stderr
    with Image.open(tmp_path / "auto" / "camera.png") as written:
        np.testing.assert_array_equal(np.asarray(written) == 255, quarlen.canny(pixels))


@pytest.mark.parametrize("arguments, words", [
    (["--percent-not-edges", "1.5"], "--percent-not-edges"),
    (["--quantiles", "--low", "2", "--high", "0.9"], "--low"),
    (["--low", "20"], "--high"),
])
def test_command_refuses_bad_threshold_flags(tmp_path, arguments, words):
    Image.fromarray(np.zeros((20, 20), np.uint8)).save(tmp_path / "a.png")
    result = run(tmp_path / "a.png", "-o", tmp_path / "out", *arguments)
    assert result.returncode == 2 and words in result.stderr


_DISC = np.hypot(*np.mgrid[-48:48, -64:64]) < 40


@pytest.mark.parametrize("rule", [
    {},
    {"low_threshold": 0.5, "high_threshold": 0.9, "use_quantiles": True},
    {"mask": _DISC},
    {"low_threshold": 10, "high_threshold": 30, "mask": _DISC},
    {"high_threshold": 40, "threshold_ratio": 0.3},
], ids=["automatic", "quantiles", "automatic-masked", "fixed-masked", "ratio"])
@pytest.mark.parametrize("kind", ["grey", "colour"])
@pytest.mark.parametrize("workers", [None, 1])
def test_stack_gets_each_frames_own_thresholds(photographs, rule, kind, workers):
    picture = photographs["coffee"][:96, :128]
    if kind == "grey":
        picture = np.ascontiguousarray(picture[..., 1])
    stack = np.stack([picture, picture // 3, np.ascontiguousarray(picture[::-1])])
    edges, thresholds = quarlen.canny(stack, return_thresholds=True, workers=workers, **rule)
    assert thresholds.shape == (3, 2)
    for frame, frame_edges, pair in zip(stack, edges, thresholds):
        expected, expected_pair = quarlen.canny(frame, return_thresholds=True, workers=workers, **rule)
        np.testing.assert_array_equal(frame_edges, expected)
        assert tuple(pair) == expected_pair
    if "high_threshold" not in rule or rule.get("use_quantiles"):  # found in each frame
        assert thresholds[0, 1] != thresholds[1, 1]
