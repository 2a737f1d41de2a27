"""Many images at once: stacks of frames in one call, and calls from several threads."""

import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import quarlen

LOW, HIGH = 40, 100


@pytest.fixture(scope="module")
def frames(photographs):
    """Seven colour frames of 120 x 150 pixels, cut from two photographs at different places."""
    cuts = []
    for name in ("astronaut", "coffee"):
        picture = photographs[name]
        for offset in range(0, 140, 40):
            cuts.append(picture[offset:offset + 120, offset + 20:offset + 170])
    return np.stack(cuts[:7])


def _one_by_one(stack, **options):
    return np.stack([quarlen.canny(frame, LOW, HIGH, **options) for frame in stack])


@pytest.mark.parametrize("layout", [
    ("c-ordered", np.ascontiguousarray),
    ("fortran", np.asfortranarray),
    ("frames-reversed", lambda s: s[::-1]),  # a negative frame stride
    ("every-other-column", lambda s: s[:, :, ::2]),
    ("interleaved-frames", lambda s: np.moveaxis(np.ascontiguousarray(np.moveaxis(s, 0, 2)), 2, 0)),
], ids=lambda layout: layout[0])
@pytest.mark.parametrize("kind", ["colour", "grey"])
@pytest.mark.parametrize("workers", [None, 1, 3])
def test_stack_gives_every_frame_the_bytes_of_its_own_call(frames, kind, layout, workers):
    stack = frames if kind == "colour" else np.ascontiguousarray(frames[..., 1])
    stack = layout[1](stack)
    edges = quarlen.canny(stack, LOW, HIGH, workers=workers)
    assert edges.shape == stack.shape[:3] and edges.dtype == bool
    np.testing.assert_array_equal(edges, _one_by_one(stack, workers=workers))
    assert edges.any()


@pytest.mark.parametrize("shape", [(1, 40, 50), (1, 40, 50, 3), (0, 40, 50), (0, 40, 50, 3), (5, 1, 1, 1),
                                   (5, 1, 1, 3), (4, 33, 2, 1), (4, 17, 5)], ids=str)
@pytest.mark.parametrize("border", ["zero", "replicate"])
def test_small_stacks(shape, border):
    stack = np.random.default_rng(7).integers(0, 256, shape, dtype=np.uint8)
    edges = quarlen.canny(stack, 20, 60, border=border)
    assert edges.shape == shape[:3]
    squeezed = stack[..., 0] if shape[-1] == 1 else stack
    expected = [quarlen.canny(frame, 20, 60, border=border) for frame in squeezed]
    np.testing.assert_array_equal(edges, np.stack(expected) if expected else np.zeros(shape[:3], bool))


@pytest.mark.parametrize("shape, words", [
    ((30, 40, 4), "image[..., :3]"),  # RGBA: one picture, not four-column frames
    ((30, 40, 2), "got shape (30, 40, 2)"),
    ((3, 30, 40, 4), "image[..., :3]"),
    ((2, 3, 30, 40, 3), "got shape (2, 3, 30, 40, 3)"),
    ((3, 70000, 20), "70000 x 20"),
])
def test_shapes_that_are_neither_an_image_nor_a_stack_are_refused(shape, words):
    with pytest.raises(ValueError) as raised:
        quarlen.canny(np.broadcast_to(np.uint8(0), shape), LOW, HIGH)
    assert words in str(raised.value)


@pytest.mark.parametrize("workers", [1, None])
def test_calls_from_many_threads_get_their_own_bytes(frames, workers):
    images = [frames[i] if i % 2 else np.ascontiguousarray(frames[i, ..., 0]) for i in range(len(frames))]
    alone = [quarlen.canny(image, LOW, HIGH, workers=workers) for image in images]
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda image: quarlen.canny(image, LOW, HIGH, workers=workers), images * 4))
    for i, edges in enumerate(results):
        np.testing.assert_array_equal(edges, alone[i % len(images)])


def test_a_bad_call_among_concurrent_ones_fails_alone(frames):
    expected = quarlen.canny(frames, LOW, HIGH)
    start = threading.Barrier(3)
    outcomes = {}

    def good(key):
        start.wait()
        outcomes[key] = [np.array_equal(quarlen.canny(frames, LOW, HIGH), expected) for _ in range(3)]

    def bad():
        start.wait()
        errors = []
        for _ in range(3):
            try:
                quarlen.canny(frames, LOW, HIGH, workers=0)
            except ValueError as error:
                errors.append(str(error))
        outcomes["bad"] = errors

    threads = [threading.Thread(target=good, args=(k,)) for k in ("a", "b")] + [threading.Thread(target=bad)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert outcomes["a"] == outcomes["b"] == [True] * 3
    assert len(outcomes["bad"]) == 3 and all("workers" in e for e in outcomes["bad"])
