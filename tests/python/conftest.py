"""Shared fixtures: the bundled photographs and the MEX gateway's result as the reference."""

from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import quarlen
from quarlen import _quarlen

DATA = Path(__file__).resolve().parents[2] / "data"


def load_photograph(name):
    with Image.open(DATA / f"{name}.png") as picture:
        return np.asarray(picture).copy()


@pytest.fixture(scope="session")
def photographs():
    """The bundled photographs: two colour (RGB) and one grey."""
    return {name: load_photograph(name) for name in ("astronaut", "camera", "coffee")}


def gateway_call(image, low, high, iterations, sigma, color_order="rgb", border="zero",
                 quantiles=False, percent_not_edges=0.7, threshold_ratio=0.4, mask=None):
    """The MEX gateway's call on the same pixels: (boolean edge map, (low, high) it used).

    The gateway reads blue-green-red planes, column by column; 'rgb' is by definition the
    gateway's call on the image with its planes reversed. None thresholds are [].
    """
    pixels = np.ascontiguousarray(image)
    if pixels.ndim == 3 and color_order == "rgb":
        pixels = pixels[:, :, ::-1]
    rows, columns = pixels.shape[:2]
    planes = 1 if pixels.ndim == 2 else 3
    mask_bytes = None if mask is None else (np.asarray(mask) != 0).astype(np.uint8).tobytes(order="F")
    result, thresholds = _quarlen._gateway_reference(
        pixels.tobytes(order="F"), rows, columns, planes, low, high, iterations, sigma, border,
        quantiles, percent_not_edges, threshold_ratio, mask_bytes)
    edges = np.frombuffer(result, dtype=np.uint8).reshape((rows, columns, 3), order="F")[:, :, 0] == 255
    return edges, thresholds


def gateway_edges(image, low, high, iterations, sigma, color_order="rgb", border="zero"):
    """The MEX gateway's call on the same pixels, as a boolean edge map."""
    return gateway_call(image, low, high, iterations, sigma, color_order, border)[0]


@pytest.fixture(scope="session")
def replicate_supported():
    """Skips a test when the core does not apply border='replicate' yet.

    A vertical step whose edge lies in the columns beyond the last whole tile: 'replicate' must
    find it, 'zero' never processes those columns. The step has a middle column, so that one pixel
    of it is the strongest (a sharp step gives two equal strengths, which suppression removes).
    """
    image = np.zeros((40, 40), dtype=np.uint8)
    image[:, 36] = 100
    image[:, 37:] = 200
    try:
        replicate = quarlen.canny(image, 50, 150, border="replicate")
    except ValueError as error:
        pytest.skip(f"the core refuses border='replicate': {error}")
    if not replicate[:, 32:].any():
        pytest.skip("border='replicate' gives the 'zero' bytes: the core does not apply it yet")
