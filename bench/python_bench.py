#!/usr/bin/env python3
"""Times quarlen.canny from Python on a 1080p colour image, side by side with OpenCV's Python
cvtColor + GaussianBlur + Canny on the same array and with the C++ benchmark's figure.

    python bench/python_bench.py [--size 1920x1080] [--runs 21] [--rounds 3] [--cpp-bench PATH]

Needs the quarlen package (pip install .) and, for the OpenCV column, opencv-python-headless.
The quarlen and OpenCV calls take turns in blocks within each round, so both see the same load; the
C++ benchmark runs as its own process between rounds of that loop (its figure is the median of its
rounds). The column-major line times the same pixels
held as MATLAB holds them (Fortran order, blue first), the C++ benchmark's layout, which tells the
cost of the front end from the cost of reading a row-major array. Prints one line per measurement and the ratios
of the medians:

    python-quarlen size=WxHx3 path=P backend=B ms_per_call=MEDIAN
    python-quarlen-column-major size=WxHx3 ms_per_call=MEDIAN
    python-opencv size=WxHx3 threads=N ms_per_call=MEDIAN
    cpp-quarlen size=WxHx3 ms_per_call=MEDIAN
    ratio python/cpp=R python/opencv=R
"""

import argparse
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import quarlen

# The C++ benchmark's call: thresholds 50/150, 10 passes, sigma 1.
LOW, HIGH, PASSES, SIGMA = 50.0, 150.0, 10, 1.0


def synthetic_image(width, height, seed=2026):
    """Discs of several colours over a smooth background, with noise: edges of every direction."""
    random = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    image = np.stack([60 + 80 * x / width + 40 * y / height + 20 * p for p in range(3)], axis=-1)
    for _ in range(60):
        cx, cy = random.uniform(0, width), random.uniform(0, height)
        radius = 10 + random.uniform(0, height / 6)
        image[(x - cx) ** 2 + (y - cy) ** 2 < radius**2] = random.uniform(0, 255, size=3)
    image += random.normal(0, 4, size=image.shape).astype(np.float32)
    return np.clip(image, 0, 255).astype(np.uint8)


def cpp_figure(binary, width, height, runs):
    """The C++ benchmark's quarlen line (ms per call), or None when it cannot run."""
    if binary is None or not Path(binary).exists():
        return None
    command = [str(binary), "--size", f"{width}x{height}", "--runs", str(runs), "--passes", str(PASSES),
               "--sigma", str(SIGMA), "--thresholds", str(LOW), str(HIGH), "--kernel-runs", "0", "--no-memory"]
    output = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    # The fused path with the most workers, as many as a Python call uses by default.
    lines = re.findall(r"^quarlen path=fused workers=(\d+) .*? ms=([0-9.]+)", output, re.MULTILINE)
    return float(max(lines, key=lambda line: int(line[0]))[1]) if lines else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", default="1920x1080", help="WIDTHxHEIGHT of the image (default: 1920x1080)")
    parser.add_argument("--runs", type=int, default=21, help="timed calls per measurement (default: 21)")
    parser.add_argument("--rounds", type=int, default=3,
                        help="rounds in which the Python calls and the C++ benchmark take turns (default: 3)")
    default_cpp = Path(__file__).resolve().parents[1] / "build" / "bench" / "quarlen_bench"
    parser.add_argument("--cpp-bench", type=Path, default=default_cpp,
                        help="the C++ benchmark binary (default: build/bench/quarlen_bench); 'none' skips it")
    arguments = parser.parse_args()
    width, height = (int(v) for v in arguments.size.lower().split("x"))
    runs = max(1, arguments.runs)

    image = synthetic_image(width, height)  # rows x columns x 3, RGB, C-ordered: as Pillow gives it
    try:
        import cv2
    except ImportError:
        cv2 = None

    column_major = np.asfortranarray(image[:, :, ::-1])

    def run_quarlen():
        return quarlen._call(image, LOW, HIGH, SIGMA, PASSES, "rgb", "zero", None, "auto")

    def run_column_major():
        return quarlen._call(column_major, LOW, HIGH, SIGMA, PASSES, "bgr", "zero", None, "auto")

    def run_opencv():
        grey = cv2.cvtColor(image, cv2.COLOR_RGB2GRAY)
        blurred = cv2.GaussianBlur(grey, (15, 15), SIGMA) if SIGMA > 0 else grey
        return cv2.Canny(blurred, LOW, HIGH)

    _, report = run_quarlen()  # warm-up: the runtime and its buffers
    if cv2 is not None:
        run_opencv()
    run_column_major()
    binary = None if str(arguments.cpp_bench) == "none" else arguments.cpp_bench
    quarlen_times, column_major_times, opencv_times, cpp_figures = [], [], [], []
    # Rounds of Python calls alternate with runs of the C++ benchmark, so that a change of the
    # machine's load during the run weighs on both alike.
    rounds = max(1, min(arguments.rounds, runs))
    contenders = [(run_quarlen, quarlen_times), (run_column_major, column_major_times)]
    if cv2 is not None:
        contenders.append((run_opencv, opencv_times))
    for round_ in range(rounds):
        calls = runs // rounds + (1 if round_ < runs % rounds else 0)
        # Each contender's calls of a round in one block, with a pause before the next: OpenCV's
        # workers spin for a while after a call and would take the next contender's second core.
        for run, times in contenders:
            time.sleep(0.2)
            for _ in range(calls):
                start = time.perf_counter()
                run()
                times.append((time.perf_counter() - start) * 1000)
        figure = cpp_figure(binary, width, height, max(1, runs // rounds))
        if figure is not None:
            cpp_figures.append(figure)

    size = f"{width}x{height}x3"
    python_ms = statistics.median(quarlen_times)
    print(f"python-quarlen size={size} path={report['path']} backend={report['backend']} "
          f"ms_per_call={python_ms:.2f}")
    print(f"python-quarlen-column-major size={size} ms_per_call={statistics.median(column_major_times):.2f}")
    ratios = []
    if cv2 is not None:
        opencv_ms = statistics.median(opencv_times)
        print(f"python-opencv size={size} threads={cv2.getNumThreads()} ms_per_call={opencv_ms:.2f}")
        ratios.append(f"python/opencv={python_ms / opencv_ms:.3f}")
    else:
        print("python-opencv skipped: cv2 is not installed (pip install opencv-python-headless)")
    if cpp_figures:
        cpp_ms = statistics.median(cpp_figures)
        print(f"cpp-quarlen size={size} ms_per_call={cpp_ms:.2f}")
        ratios.insert(0, f"python/cpp={python_ms / cpp_ms:.3f}")
    else:
        print(f"cpp-quarlen skipped: no benchmark binary at {arguments.cpp_bench} (tools/build makes it)")
    if ratios:
        print("ratio " + " ".join(ratios))
    return 0


if __name__ == "__main__":
    sys.exit(main())
