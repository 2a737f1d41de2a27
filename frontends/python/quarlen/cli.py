"""The quarlen command: Canny edges of image files, one PNG per input."""

from __future__ import annotations

import argparse
import os
import sys
from concurrent.futures import ThreadPoolExecutor, as_completed
from pathlib import Path

import numpy as np

import quarlen

#: File name extensions taken from a directory given as input.
IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".tif", ".tiff")

DESCRIPTION = """\
Finds the edges of PNG, JPEG and TIFF images with quarlen's Canny detector and writes one PNG per
input into OUTDIR, named after the input (in/one.jpg -> OUTDIR/one.png): white edge pixels on
black, or with --overlay the picture itself with its edges in red. A directory given as input
stands for the images directly inside it (*.png, *.jpg, *.jpeg, *.tif, *.tiff).
"""

EPILOG = """\
Colour images are read as RGB, grey ones (8 or 16 bits) as grey, turned upright as their EXIF
orientation says. An input that cannot be read or
processed is skipped; the others are still written, the failures are listed at the end, and the
exit status is 1. An output that would replace one of the inputs, or one written earlier in the
same run, is not written and counts as a failure. Exit status 2: wrong usage.

Without --low and --high the thresholds are found in each image: --high is the strength that
--percent-not-edges of its pixels do not exceed, --low is --threshold-ratio times --high. With
--quantiles, --low and --high are such shares themselves. --verbose prints the thresholds each
image used; given back as --low and --high they give the same edges.

examples: quarlen photos/ -o edges
          quarlen photos/ extra.tif -o edges --low 40 --high 100 --sigma 1.4
          quarlen scan.png -o edges --quantiles --low 0.8 --high 0.95 --mask roi.png --verbose
"""


def _parser():
    parser = argparse.ArgumentParser(
        prog="quarlen", description=DESCRIPTION, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("inputs", nargs="+", metavar="IMAGE_OR_DIR",
                        help="an image file, or a directory whose images are all processed")
    parser.add_argument("-o", "--output", required=True, metavar="OUTDIR", type=Path,
                        help="directory for the results; created when missing")
    parser.add_argument("--low", type=float, default=None, metavar="T",
                        help="low threshold: gradient strengths above it are candidate edge "
                             "pixels, kept where they connect to an edge (default: "
                             "--threshold-ratio x --high)")
    parser.add_argument("--high", type=float, default=None, metavar="T",
                        help="high threshold: strengths above it are edge pixels; strengths "
                             "run from 0 to about 1442 (default: found in each image, see "
                             "--percent-not-edges)")
    parser.add_argument("--quantiles", action="store_true",
                        help="--low and --high are quantiles in [0, 1] of each image's "
                             "gradient strengths")
    parser.add_argument("--percent-not-edges", type=float, default=0.7, metavar="P",
                        help="share of the pixels at or below a found --high, in (0, 1) "
                             "(default: 0.7)")
    parser.add_argument("--threshold-ratio", type=float, default=0.4, metavar="R",
                        help="--low as a share of --high when --low is not given, in (0, 1) "
                             "(default: 0.4)")
    parser.add_argument("--mask", type=Path, default=None, metavar="FILE",
                        help="an image of the inputs' size, non-zero inside: edges only there, "
                             "and found thresholds count only those pixels")
    parser.add_argument("--sigma", type=float, default=1.0, metavar="S",
                        help="width of the Gaussian smoothing in pixels, none when not above 0 "
                             "(default: 1)")
    parser.add_argument("--iterations", type=int, default=10, metavar="N",
                        help="hysteresis passes; each carries an edge one 16-pixel tile further "
                             "(default: 10)")
    parser.add_argument("--border", choices=("zero", "replicate"), default="replicate",
                        help="'replicate': every pixel, the image extended by its edge pixels; "
                             "'zero': whole 16 x 16 tiles only, the last rows and columns that "
                             "do not fill a tile stay black, and zeros beyond the image "
                             "(default: replicate)")
    parser.add_argument("--overlay", action="store_true",
                        help="write the picture with its edges drawn in red instead of the "
                             "black-and-white edge map")
    parser.add_argument("--workers", type=int, default=None, metavar="N",
                        help="CPU threads per image (default: every CPU this process may use)")
    parser.add_argument("--jobs", type=int, default=None, metavar="N",
                        help="files processed at once, each read, detected and written on its "
                             "own thread; an image takes more CPU threads only when the others "
                             "leave CPUs free (default: the CPUs this process may use, divided "
                             "by --workers)")
    parser.add_argument("--quiet", action="store_true",
                        help="no progress bar; failures are still reported")
    parser.add_argument("--verbose", action="store_true",
                        help="print the thresholds each image used, one line per image")
    parser.add_argument("--version", action="version", version=f"quarlen {quarlen.__version__}")
    return parser


def _collect(inputs):
    """The files to process, in order: named files as given, directories' images sorted."""
    files = []
    for name in inputs:
        path = Path(name)
        if path.is_dir():
            files.extend(sorted(p for p in path.iterdir()
                                if p.is_file() and p.suffix.lower() in IMAGE_SUFFIXES))
        else:
            files.append(path)
    return files


def _read(path):
    """The image's pixels as uint8, rows x columns (grey) or rows x columns x 3 (RGB)."""
    from PIL import Image, ImageOps

    with Image.open(path) as opened:
        # Upright as viewers show it, so that edges and overlays line up with the picture people see.
        picture = ImageOps.exif_transpose(opened)
        if picture.mode in ("I;16", "I;16B", "I;16L", "I;16N", "I"):
            pixels = np.asarray(picture)
            peak = 65535 if picture.mode.startswith("I;16") else max(int(pixels.max()), 1)
            return (np.clip(pixels.astype(np.float64), 0, peak) * (255.0 / peak) + 0.5).astype(np.uint8)
        if picture.mode in ("L", "LA", "1", "F"):
            return np.asarray(picture.convert("L"))
        return np.asarray(picture.convert("RGB"))


def _picture(pixels, edges, overlay):
    from PIL import Image

    if not overlay:
        return Image.fromarray(np.where(edges, 255, 0).astype(np.uint8), mode="L")
    rgb = np.repeat(pixels[:, :, None], 3, axis=2) if pixels.ndim == 2 else pixels.copy()
    rgb[edges] = (255, 0, 0)
    return Image.fromarray(rgb, mode="RGB")


def _jobs(arguments, tasks):
    """How many files run at once: --jobs, or the CPUs divided by --workers; never more than tasks."""
    if arguments.jobs is not None:
        jobs = arguments.jobs
    else:
        try:
            cpus = len(os.sched_getaffinity(0))
        except (AttributeError, OSError):
            cpus = os.cpu_count() or 1
        jobs = max(1, cpus // (arguments.workers or 1))
    return max(1, min(jobs, tasks))


def _file_id(path):
    try:
        status = path.stat()
    except OSError:
        return None
    return status.st_dev, status.st_ino


def _read_mask(path):
    """The mask file's pixels, non-zero inside (any channel)."""
    pixels = _read(path)
    return pixels.any(axis=2) if pixels.ndim == 3 else pixels != 0


def _process(path, target, arguments, mask):
    pixels = _read(path)
    if mask is not None and mask.shape != pixels.shape[:2]:
        raise ValueError(f"the mask is {mask.shape[0]} x {mask.shape[1]} pixels, the image "
                         f"{pixels.shape[0]} x {pixels.shape[1]}")
    edges, (low, high) = quarlen.canny(
        pixels, arguments.low, arguments.high, sigma=arguments.sigma,
        hysteresis_iterations=arguments.iterations, use_quantiles=arguments.quantiles, mask=mask,
        percent_not_edges=arguments.percent_not_edges, threshold_ratio=arguments.threshold_ratio,
        return_thresholds=True, border=arguments.border, workers=arguments.workers)
    if arguments.verbose:
        print(f"{path}: low {low:.9g} high {high:.9g}")
    # Written beside the target and renamed, so that a failed write leaves no half file behind.
    partial = target.with_name(f".{target.name}.{os.getpid()}.part")
    try:
        _picture(pixels, edges, arguments.overlay).save(partial, format="PNG")
        os.replace(partial, target)
    finally:
        partial.unlink(missing_ok=True)


def main(argv=None):
    """Runs the command; returns its exit status."""
    parser = _parser()
    arguments = parser.parse_args(argv)
    try:
        quarlen._check_arguments(arguments.low, arguments.high, arguments.sigma,
                                 arguments.iterations, "rgb", arguments.border, arguments.workers,
                                 "auto")
        quarlen._check_thresholds(arguments.low, arguments.high, arguments.quantiles,
                                  arguments.percent_not_edges, arguments.threshold_ratio)
    except (TypeError, ValueError) as error:
        parser.error(str(error).replace("low_threshold", "--low").replace("high_threshold", "--high")
                     .replace("use_quantiles=True", "--quantiles")
                     .replace("percent_not_edges", "--percent-not-edges")
                     .replace("threshold_ratio", "--threshold-ratio"))
    mask = None
    if arguments.mask is not None:
        try:
            mask = _read_mask(arguments.mask)
        except Exception as error:
            reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
            print(f"quarlen: cannot read the mask {arguments.mask}: {reason}", file=sys.stderr)
            return 2
    if arguments.jobs is not None and arguments.jobs < 1:
        parser.error(f"--jobs must be at least 1, got {arguments.jobs}")
    try:
        arguments.output.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        print(f"quarlen: cannot create the output directory {arguments.output}: {error.strerror}",
              file=sys.stderr)
        return 2
    files = _collect(arguments.inputs)
    if not files:
        print("quarlen: no images found in " + ", ".join(arguments.inputs), file=sys.stderr)
        return 1

    # Files whose outputs would have the same name are one task, tried in order until one is
    # written; the others then fail as duplicates. So the outputs are those of a run file by file.
    input_ids = {_file_id(path) for path in files} - {None}
    groups = {}
    failures = []
    for index, path in enumerate(files):
        target = arguments.output / (path.stem + ".png")
        if _file_id(target) in input_ids:
            failures.append((index, path, f"its output {target} is one of the inputs; not overwritten"))
            continue
        groups.setdefault(os.path.normcase(os.path.abspath(target)), []).append((index, path, target))

    def run_group(group):
        done = []
        written = None
        for index, path, target in group:
            if written is not None:
                done.append((index, path, f"its output {target} was already written for {written}"))
                continue
            try:
                _process(path, target, arguments, mask)
                written = path
            except Exception as error:  # an unreadable or odd file must not stop the batch
                reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
                done.append((index, path, reason or type(error).__name__))
        return len(group), done

    show_bar = len(files) > 1 and not arguments.quiet
    progress = None
    if show_bar:
        from tqdm import tqdm

        progress = tqdm(total=len(files), unit="image", file=sys.stderr)
        progress.update(len(failures))
    with ThreadPoolExecutor(max_workers=_jobs(arguments, len(groups))) as pool:
        for future in as_completed([pool.submit(run_group, group) for group in groups.values()]):
            count, done = future.result()
            failures.extend(done)
            if progress is not None:
                progress.update(count)
    if progress is not None:
        progress.close()
    failures = [(path, reason) for _, path, reason in sorted(failures, key=lambda failure: failure[0])]

    if failures:
        print(f"quarlen: {len(failures)} of {len(files)} inputs failed:", file=sys.stderr)
        for path, reason in failures:
            print(f"  {path}: {reason}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
