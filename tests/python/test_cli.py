"""The quarlen command on a folder of files."""

import importlib.metadata
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import quarlen


def run(*arguments):
    return subprocess.run([sys.executable, "-m", "quarlen", *map(str, arguments)], capture_output=True,
                          text=True, timeout=300)


@pytest.fixture
def folder(tmp_path, photographs):
    images = tmp_path / "in"
    images.mkdir()
    Image.fromarray(photographs["coffee"]).save(images / "one.jpg", quality=95)
    Image.fromarray(photographs["camera"]).save(images / "two.png")
    (images / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n not really a picture")
    return images


def test_folder_with_a_broken_file(folder, tmp_path):
    out = tmp_path / "out"
    result = run(folder, "-o", out, "--low", 40, "--high", 100, "--sigma", 1.4)
    assert result.returncode == 1
    assert sorted(p.name for p in out.iterdir()) == ["one.png", "two.png"]
    assert "broken.png" in result.stderr and "one.jpg" not in result.stderr
    for name, written in (("one.jpg", "one.png"), ("two.png", "two.png")):
        with Image.open(folder / name) as picture:
            pixels = np.asarray(picture.convert("RGB") if picture.mode != "L" else picture)
        expected = quarlen.canny(pixels, 40, 100, sigma=1.4)
        with Image.open(out / written) as edges:
            np.testing.assert_array_equal(np.asarray(edges) == 255, expected)


def test_overlay_and_options(folder, tmp_path):
    out = tmp_path / "out"
    result = run(folder / "two.png", "-o", out, "--overlay", "--border", "zero", "--iterations", 3,
                 "--sigma", 0, "--low", 50, "--high", 150)
    assert result.returncode == 0, result.stderr
    with Image.open(folder / "two.png") as picture:
        grey = np.asarray(picture)
    edges = quarlen.canny(grey, 50, 150, sigma=0, hysteresis_iterations=3, border="zero")
    with Image.open(out / "two.png") as overlay:
        pixels = np.asarray(overlay)
    assert pixels.shape == grey.shape + (3,)
    np.testing.assert_array_equal(pixels[edges], np.tile([255, 0, 0], (edges.sum(), 1)))
    np.testing.assert_array_equal(pixels[~edges][:, 1], grey[~edges])


def test_files_at_once_give_the_outputs_of_one_at_a_time(folder, tmp_path, photographs):
    # More files than CPUs, two of them with the same output name (the first one written wins,
    # as file by file), and the broken one: the same outputs, failures and exit status.
    other = tmp_path / "other"
    other.mkdir()
    Image.fromarray(photographs["astronaut"][:200, :260]).save(other / "one.png")
    for index in range(4):
        Image.fromarray(photographs["coffee"][index * 30:index * 30 + 150, :200]).save(folder / f"c{index}.png")
    outputs = {}
    for jobs in (1, 4):
        out = tmp_path / f"out{jobs}"
        result = run(folder, other, "-o", out, "--jobs", jobs)
        assert result.returncode == 1
        assert "broken.png" in result.stderr and "already written for" in result.stderr
        outputs[jobs] = ({p.name: p.read_bytes() for p in out.iterdir()}, result.stderr.replace(str(out), "OUT").splitlines()[-3:])
    assert outputs[1] == outputs[4]
    assert sorted(outputs[1][0]) == ["c0.png", "c1.png", "c2.png", "c3.png", "one.png", "two.png"]


def test_never_overwrites_an_input(folder):
    before = (folder / "two.png").read_bytes()
    result = run(folder / "two.png", "-o", folder)
    assert result.returncode == 1 and "two.png" in result.stderr
    assert (folder / "two.png").read_bytes() == before


@pytest.mark.parametrize("arguments, words", [
    ((), "IMAGE_OR_DIR"),
    (("x.png",), "-o"),
    (("x.png", "-o", "out", "--iterations", "-1"), "hysteresis_iterations"),
    (("x.png", "-o", "out", "--border", "wrap"), "replicate"),
    (("x.png", "-o", "out", "--jobs", "0"), "--jobs"),
])
def test_usage_errors(tmp_path, arguments, words):
    result = subprocess.run([sys.executable, "-m", "quarlen", *arguments], capture_output=True, text=True,
                            cwd=tmp_path, timeout=300)
    assert result.returncode == 2 and words in result.stderr


def test_help_documents_every_flag():
    text = run("--help").stdout
    for flag in ("-o", "--low", "--high", "--sigma", "--iterations", "--border", "--overlay", "--workers",
                 "--jobs", "--quiet", "--version"):
        assert flag in text


def test_console_script_runs():
    try:
        importlib.metadata.distribution("quarlen")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("quarlen is imported from the source tree, not installed")
    script = Path(sys.executable).parent / "quarlen"
    result = subprocess.run([str(script), "--version"], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0 and result.stdout.strip() == f"quarlen {quarlen.__version__}"


def test_exif_orientation_is_applied(tmp_path, photographs):
    # Orientation 6: the stored pixels are to be turned 90 degrees clockwise for display.
    picture = Image.fromarray(photographs["coffee"])
    exif = Image.Exif()
    exif[0x0112] = 6
    picture.save(tmp_path / "turned.jpg", exif=exif, quality=95)
    result = run(tmp_path / "turned.jpg", "-o", tmp_path / "out")
    assert result.returncode == 0, result.stderr
    with Image.open(tmp_path / "out" / "turned.png") as edges:
        assert edges.size == (photographs["coffee"].shape[0], photographs["coffee"].shape[1])
