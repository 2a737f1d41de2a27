#!/usr/bin/env python3
"""OpenCV from PyPI (opencv-python-headless, built with IPP) against quarlen's fused CPU path.

Times cvtColor + GaussianBlur(15x15, sigma) + Canny(low, high, L2 gradient) on the same photograph
and size as quarlen_bench, with 1 and 2 threads (median of --runs calls after a warm-up), then runs
quarlen_bench in the same invocation and prints

  opencv-pypi threads=N size=WxH ms=MEDIAN version=V
  ratio quarlen/opencv-pypi 1 thread: X
  ratio quarlen/opencv-pypi 2 threads: X

Needs numpy and opencv-python-headless (pip install numpy opencv-python-headless).
"""
import argparse
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

import cv2
import numpy as np


def median_ms(runs, work):
    work()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times)


def main():
    here = Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", default=str(here.parent / "build" / "bench" / "quarlen_bench"),
                        help="the quarlen_bench binary (default: build/bench/quarlen_bench)")
    parser.add_argument("--image", default=str(here.parent / "data" / "coffee.png"))
    parser.add_argument("--size", default="1920x1080", help="WIDTHxHEIGHT the photograph is scaled to")
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--sigma", type=float, default=1.0)
    parser.add_argument("--thresholds", type=float, nargs=2, default=[50.0, 150.0])
    args = parser.parse_args()

    width, height = (int(v) for v in args.size.split("x"))
    photo = cv2.imread(args.image, cv2.IMREAD_COLOR)
    if photo is None:
        sys.exit(f"opencv_pypi.py: cannot read {args.image}")
    photo = cv2.resize(photo, (width, height), interpolation=cv2.INTER_LINEAR)
    low, high = args.thresholds

    def canny():
        grey = cv2.cvtColor(photo, cv2.COLOR_BGR2GRAY)
        blurred = cv2.GaussianBlur(grey, (15, 15), args.sigma) if args.sigma > 0 else grey
        cv2.Canny(blurred, low, high, L2gradient=True)

    opencv = {}
    for threads in (1, 2):
        cv2.setNumThreads(threads)
        opencv[threads] = median_ms(args.runs, canny)
        print(f"opencv-pypi threads={threads} size={width}x{height} ms={opencv[threads]:.2f} "
              f"version={cv2.__version__} ipp={cv2.ipp.useIPP()}", flush=True)

    command = [args.bench, "--image", args.image, "--size", args.size, "--runs", str(args.runs), "--sigma",
               str(args.sigma), "--thresholds", str(low), str(high), "--no-memory", "--kernel-runs", "0"]
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    print(output, end="")
    fused = {int(m.group(1)): float(m.group(2))
             for m in re.finditer(r"quarlen path=fused workers=(\d+) \S+ ms=([\d.]+)", output)}
    print(f"ratio quarlen/opencv-pypi 1 thread: {fused[1] / opencv[1]:.3f}")
    print(f"ratio quarlen/opencv-pypi 2 threads: {fused[2] / opencv[2]:.3f}")


if __name__ == "__main__":
    main()
