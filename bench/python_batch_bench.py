#!/usr/bin/env python3
"""Many images at once from Python: stacks of frames in one call, calls from two threads, and OpenCV
one frame after another, all in one run with the contenders taking turns.

    python bench/python_batch_bench.py [--rounds 5] [--video-frames 60] [--small-frames 1000]

Needs the quarlen package (pip install .), Pillow, and for the OpenCV lines opencv-python-headless
(with IPP, its own threads). Three workloads:

  video   60 colour frames of 640 x 480 (the coffee photograph, shifted a little in every frame)
  small   1000 grey frames of 320 x 240 (the camera photograph, shifted likewise)
  large   8 colour frames of 1920 x 1080: the stack's two schedules side by side

Each line gives the median over the rounds of the time per frame, the frames per second and the CPU
time over wall time (how many cores the contender kept busy):

  video quarlen-stack ms_per_frame=M fps=F cpu/wall=C cpu_ms_per_frame=T
  ...
  ratio video stack/opencv=R two-threads/one-thread=R ...
"""

import argparse
import os
import statistics
import sys
import threading
import time
from pathlib import Path

import numpy as np
from PIL import Image

import quarlen

LOW, HIGH, PASSES, SIGMA = 40.0, 100.0, 10, 1.4
DATA = Path(__file__).resolve().parents[1] / "data"


def frames_of(name, width, height, count, grey):
    """`count` frames of the photograph scaled to width x height, each shifted by a few pixels."""
    with Image.open(DATA / f"{name}.png") as picture:
        picture = picture.convert("L" if grey else "RGB").resize((width + 16, height + 16))
        pixels = np.asarray(picture)
    frames = [pixels[(i * 3) % 16:(i * 3) % 16 + height, (i * 5) % 16:(i * 5) % 16 + width] for i in range(count)]
    return np.ascontiguousarray(np.stack(frames))


def measure(work, frames):
    """(seconds per frame, CPU time / wall time) of one run of `work`."""
    wall, cpu = time.perf_counter(), time.process_time()
    work()
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    return wall / frames, cpu / wall


def in_threads(threads, stack, workers):
    """The frames split among `threads` Python threads, each calling quarlen.canny frame by frame."""
    def work():
        def part(index):
            for frame in stack[index::threads]:
                quarlen.canny(frame, LOW, HIGH, sigma=SIGMA, hysteresis_iterations=PASSES, workers=workers)

        running = [threading.Thread(target=part, args=(i,)) for i in range(threads)]
        for thread in running:
            thread.start()
        for thread in running:
            thread.join()
    return work


def contenders(stack, cv2):
    grey = stack.ndim == 3
    one = {}
    one["quarlen-stack"] = lambda: quarlen.canny(stack, LOW, HIGH, sigma=SIGMA, hysteresis_iterations=PASSES)
    one["quarlen-one-thread-workers1"] = in_threads(1, stack, 1)
    one["quarlen-one-thread-default"] = in_threads(1, stack, None)
    one["quarlen-two-threads-workers1"] = in_threads(2, stack, 1)
    one["quarlen-two-threads-default"] = in_threads(2, stack, None)
    if cv2 is not None:
        def opencv():
            for frame in stack:
                image = frame if grey else cv2.cvtColor(frame, cv2.COLOR_RGB2GRAY)
                cv2.Canny(cv2.GaussianBlur(image, (15, 15), SIGMA), LOW, HIGH)
        one["opencv-one-after-another"] = opencv
    return one


def large_contenders(stack):
    """The two schedules of a stack of large frames: whole frames per worker, or each frame in bands."""
    return {
        "quarlen-stack-frames-over-workers":
            lambda: quarlen.canny(stack, LOW, HIGH, sigma=SIGMA, hysteresis_iterations=PASSES),
        "quarlen-frames-in-turn-banded": in_threads(1, stack, None),
    }


def run_workload(name, stack, runs, rounds):
    results = {key: [] for key in runs}
    for key, work in runs.items():  # warm-up: buffers, the pool's threads, OpenCV's threads
        work()
    for _ in range(rounds):
        for key, work in runs.items():
            time.sleep(0.2)  # OpenCV's workers spin a while after a call
            results[key].append(measure(work, len(stack)))
    figures = {}
    for key, samples in results.items():
        per_frame = statistics.median(s[0] for s in samples)
        load = statistics.median(s[1] for s in samples)
        cpu_per_frame = statistics.median(s[0] * s[1] for s in samples)
        figures[key] = per_frame
        shape = "x".join(map(str, stack.shape[1:]))
        print(f"{name} {key} frames={len(stack)} frame={shape} ms_per_frame={per_frame * 1000:.3f} "
              f"fps={1 / per_frame:.0f} cpu/wall={load:.2f} cpu_ms_per_frame={cpu_per_frame * 1000:.3f}", flush=True)
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5, help="turns of every contender (default: 5)")
    parser.add_argument("--video-frames", type=int, default=60)
    parser.add_argument("--small-frames", type=int, default=1000)
    parser.add_argument("--large-frames", type=int, default=8)
    parser.add_argument("--only", choices=("video", "small", "large"), help="run one workload only")
    arguments = parser.parse_args()
    try:
        import cv2
    except ImportError:
        cv2 = None
        print("opencv skipped: cv2 is not installed (pip install opencv-python-headless)")
    rounds = max(1, arguments.rounds)
    print(f"load_average={' '.join(f'{v:.1f}' for v in os.getloadavg())} cpus={quarlen.info()['workers']} simd={quarlen.info()['simd']} "
          f"opencv={cv2.__version__ if cv2 else 'none'} opencv_threads={cv2.getNumThreads() if cv2 else 0}")

    if arguments.only in (None, "video"):
        video = frames_of("coffee", 640, 480, arguments.video_frames, grey=False)
        f = run_workload("video", video, contenders(video, cv2), rounds)
        ratios = [f"two-threads-workers1/one-thread-workers1 throughput="
                  f"{f['quarlen-one-thread-workers1'] / f['quarlen-two-threads-workers1']:.2f}"]
        if cv2 is not None:
            ratios.insert(0, f"stack/opencv time={f['quarlen-stack'] / f['opencv-one-after-another']:.3f}")
        print("ratio video " + " ".join(ratios), flush=True)

    if arguments.only in (None, "small"):
        small = frames_of("camera", 320, 240, arguments.small_frames, grey=True)
        f = run_workload("small", small, contenders(small, cv2), rounds)
        ratios = [f"stack fps={1 / f['quarlen-stack']:.0f}"]
        if cv2 is not None:
            ratios.append(f"stack/opencv time={f['quarlen-stack'] / f['opencv-one-after-another']:.3f}")
        print("ratio small " + " ".join(ratios), flush=True)

    if arguments.only in (None, "large"):
        large = frames_of("astronaut", 1920, 1080, arguments.large_frames, grey=False)
        f = run_workload("large", large, large_contenders(large), rounds)
        print(f"ratio large frames-over-workers/in-turn time="
              f"{f['quarlen-stack-frames-over-workers'] / f['quarlen-frames-in-turn-banded']:.3f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
