// Times whole calls of quarlen on a photograph, both CPU paths with 1 and 2 workers, against
// OpenCV's grey conversion + GaussianBlur + Canny on the same image with 1 and 2 threads, and
// reports the fused path's stages and the peak extra memory of a call. Prints one parsable line per
// measurement, then the ratio lines.
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "schedules/fused/fused_canny.h"
#include "schedules/fused/simd.h"
#include "entry/canny.h"
#include "schedules/strength_counts.h"

#if defined(QUARLEN_BENCH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

struct Settings {
  std::string image = QUARLEN_BENCH_DEFAULT_IMAGE;
  int width = 1920;
  int height = 1080;
  bool keepSize = false;  // --image without --size: the file's own size
  int runs = 21;
  int kernelRuns = 21;
  float thresholdLow = 50;
  float thresholdHigh = 150;
  int passes = 10;
  float sigma = 1.0f;
  bool memory = true;
  std::string simd;
  bool interleaved = false;  // NumPy's layout instead of MATLAB's
};

void printHelp() {
  std::puts(
      "usage: quarlen_bench [--image FILE.png] [--size WIDTHxHEIGHT] [--runs N] [--passes N] [--sigma S]\n"
      "                     [--thresholds LOW HIGH] [--simd LEVEL] [--kernel-runs N] [--no-memory]\n"
      "                     [--layout column|interleaved]\n"
      "\n"
      "Times whole calls of quarlen on a colour photograph (default: the bundled coffee.png scaled to\n"
      "1920x1080; --image takes a PNG file at its own size unless --size is given; --size scales to\n"
      "any size, for example 3840x2160 or 8000x8000), with thresholds 50 and 150, 10 hysteresis\n"
      "passes and sigma 1, the median of N calls (default 21) after one warm-up call; the fused path\n"
      "and OpenCV take turns in blocks of 7 calls, the kernel path is timed afterwards (--kernel-runs,\n"
      "0: not at all):\n"
      "  quarlen path=fused|kernels workers=N size=WxH ms=MEDIAN mpixels_per_s=RATE\n"
      "  fused stages workers=N bands_ms=.. later_passes_ms=.. output_ms=.. passes_run=N simd=LEVEL\n"
      "When built with OpenCV, also its cvtColor + GaussianBlur (15x15, same sigma) + Canny (L2 gradient):\n"
      "  opencv threads=N size=WxH ms=MEDIAN mpixels_per_s=RATE\n"
      "  ratio quarlen/opencv 1 thread: X      (fused path, 1 worker, against 1 thread)\n"
      "  ratio quarlen/opencv 2 threads: X\n"
      "and the peak extra memory of one call beyond the image and the result, measured in a child\n"
      "process from its peak resident size after one call on two tiles:\n"
      "  memory path=fused|kernels bytes_per_pixel=B\n"
      "The fused path with 2 workers and thresholds found in the image takes its turns too:\n"
      "  quarlen path=fused workers=2 thresholds=automatic size=WxH ms=MEDIAN mpixels_per_s=RATE\n"
      "  memory path=fused thresholds=automatic bytes_per_pixel=B\n"
      "  fused stages workers=2 thresholds=automatic counting_ms=.. bands_ms=.. later_passes_ms=.. output_ms=..\n"
      "  ratio automatic/fixed thresholds fused 2 workers: X\n"
      "and the same call with the thresholds it found given as fixed ones (the same result):\n"
      "  quarlen path=fused workers=2 thresholds=found-given size=WxH ms=MEDIAN mpixels_per_s=RATE\n"
      "  ratio automatic/found thresholds given fused 2 workers: X\n"
      "Then the fused path alone with 1 and 2 workers, 3N calls each one right after the other (in\n"
      "blocks of 7 taking turns, with no pause), as a loop over many images calls it:\n"
      "  quarlen path=fused workers=N in_a_row size=WxH ms=MEDIAN\n"
      "  scaling fused 2 workers over 1 in a row: X\n"
      "--simd chooses the fused path's vector variant (avx512, avx2, sse2) instead of the best one.\n"
      "--layout: the caller's image and result as MATLAB holds them, column-major planes (the\n"
      "default), or as a NumPy array of rows of RGB pixels with a one-plane row-major result.");
}

bool parse(int argc, char** argv, Settings& s) {
  bool sized = false;
  bool imaged = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      printHelp();
      std::exit(0);
    } else if (arg == "--size" && hasValue && std::sscanf(argv[i + 1], "%dx%d", &s.width, &s.height) == 2) {
      sized = true;
      ++i;
    } else if (arg == "--image" && hasValue) {
      s.image = argv[++i];
      imaged = true;
    } else if (arg == "--runs" && hasValue) {
      s.runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--kernel-runs" && hasValue) {
      s.kernelRuns = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--passes" && hasValue) {
      s.passes = std::atoi(argv[++i]);
    } else if (arg == "--sigma" && hasValue) {
      s.sigma = static_cast<float>(std::atof(argv[++i]));
    } else if (arg == "--thresholds" && i + 2 < argc) {
      s.thresholdLow = static_cast<float>(std::atof(argv[++i]));
      s.thresholdHigh = static_cast<float>(std::atof(argv[++i]));
    } else if (arg == "--simd" && hasValue) {
      s.simd = argv[++i];
    } else if (arg == "--layout" && hasValue && (std::string(argv[i + 1]) == "column" ||
                                                 std::string(argv[i + 1]) == "interleaved")) {
      s.interleaved = std::string(argv[++i]) == "interleaved";
    } else if (arg == "--no-memory") {
      s.memory = false;
    } else {
      std::fprintf(stderr, "quarlen_bench: unknown or incomplete argument '%s' (see --help)\n", arg.c_str());
      return false;
    }
  }
  s.keepSize = imaged && !sized;
  if (s.width < 1 || s.height < 1 || s.width > 65535 || s.height > 65535 ||
      std::size_t{4} * static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height) > 0x7FFFFFFFu) {
    std::fprintf(stderr, "quarlen_bench: sizes must lie between 1 and 65535, with width * height * 4 below 2^31\n");
    return false;
  }
  return true;
}

// An RGB image, rows of interleaved pixels.
struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

bool readPng(const std::string& path, Rgb& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&png, path.c_str()) == 0) return false;
  png.format = PNG_FORMAT_RGB;
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr) == 0) return false;
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  return true;
}

// Bilinear scaling, pixel centres aligned.
Rgb scaled(const Rgb& in, int width, int height) {
  Rgb out{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    const double sy = std::clamp((y + 0.5) * in.height / height - 0.5, 0.0, in.height - 1.0);
    const int y0 = static_cast<int>(sy);
    const int y1 = std::min(y0 + 1, in.height - 1);
    const double fy = sy - y0;
    for (int x = 0; x < width; ++x) {
      const double sx = std::clamp((x + 0.5) * in.width / width - 0.5, 0.0, in.width - 1.0);
      const int x0 = static_cast<int>(sx);
      const int x1 = std::min(x0 + 1, in.width - 1);
      const double fx = sx - x0;
      for (int p = 0; p < 3; ++p) {
        auto at = [&](int xx, int yy) { return in.pixels[(std::size_t(yy) * in.width + xx) * 3 + p]; };
        const double v =
            (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
        out.pixels[(std::size_t(y) * width + x) * 3 + p] = static_cast<std::uint8_t>(std::lround(v));
      }
    }
  }
  return out;
}

template <class Work>
std::vector<double> timesMs(int runs, Work&& work) {
  work();  // warm-up
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return times;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

long statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// The growth of the peak resident size during one call, in a child process so that nothing of
// earlier calls of this size is reused. `prepare` runs first in the child, outside the measurement:
// what a process pays once (choosing the backend, starting the workers, the code's pages). -1 when
// it cannot be measured.
template <class Prepare, class Work>
double peakExtraBytes(Prepare&& prepare, Work&& work) {
  int channel[2];
  if (pipe(channel) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    close(channel[0]);
    prepare();
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const long before = statusKilobytes("VmRSS:");
    work();
    const long peak = statusKilobytes("VmHWM:");
    const long grown = before < 0 || peak < 0 ? -1 : peak - before;
    const bool sent = write(channel[1], &grown, sizeof grown) == static_cast<ssize_t>(sizeof grown);
    _exit(sent ? 0 : 1);
  }
  close(channel[1]);
  long grown = -1;
  if (read(channel[0], &grown, sizeof grown) != static_cast<ssize_t>(sizeof grown)) grown = -1;
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return grown < 0 ? -1 : static_cast<double>(grown) * 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Settings s;
  if (!parse(argc, argv, s)) return 2;
  Rgb photo;
  if (!readPng(s.image, photo)) {
    std::fprintf(stderr, "quarlen_bench: cannot read the PNG file '%s'\n", s.image.c_str());
    return 2;
  }
  if (!s.keepSize) photo = scaled(photo, s.width, s.height);
  const int W = photo.width;
  const int H = photo.height;
  const double megapixels = W * static_cast<double>(H) / 1e6;
  if (!s.simd.empty() && !quarlen::fused::chooseSimdLevel(s.simd)) {
    std::fprintf(stderr, "quarlen_bench: this processor does not run the '%s' variant\n", s.simd.c_str());
    return 2;
  }

  // The caller's arrays as MATLAB holds them: column-major planes red, green, blue.
  std::vector<std::uint8_t> image(std::size_t(W) * H * 3);
  for (int p = 0; p < 3; ++p)
    for (int x = 0; x < W; ++x)
      for (int y = 0; y < H; ++y)
        image[y + std::size_t(x) * H + std::size_t(p) * W * H] = photo.pixels[(std::size_t(y) * W + x) * 3 + p];
  std::vector<std::uint8_t> result(image.size());
  quarlen::ImageView view = quarlen::columnMajorImage(image.data(), W, H, 3);
  quarlen::EdgeView edges = quarlen::columnMajorEdges(result.data(), W, H, 3, 255);
  if (s.interleaved) {  // the rows of RGB pixels as they were read, and one row-major plane of 0/1
    view = quarlen::ImageView{photo.pixels.data(), W, H, 3, 3, static_cast<std::ptrdiff_t>(W) * 3, 1};
    edges = quarlen::EdgeView{{result.data(), W, H, 1, 1, W, 0}, 1};
  }
  const quarlen::CannyParameters parameters{3, s.thresholdLow, s.thresholdHigh, s.passes, s.sigma};

  auto callWith = [&](quarlen::PathChoice path, unsigned workers, bool automatic = false) {
    quarlen::CallOptions options;
    options.colorOrder = quarlen::ColorOrder::rgb;
    options.path = path;
    options.workers = workers;
    // Thresholds found in the image (a first sweep that counts the strengths, then the bands).
    if (automatic) options.thresholds.lowGiven = options.thresholds.highGiven = false;
    // The result array is the caller's, zero-filled when it was created; the call writes the edges.
    return [&, options] { quarlen::detectEdges(view, parameters, options, edges); };
  };

  std::printf("image %s size=%dx%d thresholds=%g/%g passes=%d sigma=%g simd=%s layout=%s\n", s.image.c_str(), W, H,
              static_cast<double>(s.thresholdLow), static_cast<double>(s.thresholdHigh), s.passes,
              static_cast<double>(s.sigma), quarlen::fused::simdLevel(), s.interleaved ? "interleaved" : "column");
  // Memory first, in children of a process that has made no call of this size yet: nothing freed by
  // an earlier call is at hand to be reused. Each child first makes one call on two tiles (one tile row
  // per worker), so that what a process pays once is not counted as the call's own.
  if (s.memory) {
    const double pixels = W * static_cast<double>(H);
    std::vector<std::uint8_t> tile(16 * 32 * 3, 0);
    std::vector<std::uint8_t> tileResult(tile.size(), 0);
    for (const auto path : {quarlen::PathChoice::fused, quarlen::PathChoice::kernels}) {
      auto prepare = [&, path] {
        quarlen::CallOptions options;
        options.path = path;
        options.workers = 2;
        quarlen::detectEdges(quarlen::columnMajorImage(tile.data(), 16, 32, 3), parameters, options,
                             quarlen::columnMajorEdges(tileResult.data(), 16, 32, 3, 255));
      };
      const double bytes = peakExtraBytes(prepare, callWith(path, 2));
      std::printf("memory path=%s bytes_per_pixel=%.2f\n", path == quarlen::PathChoice::fused ? "fused" : "kernels",
                  bytes / pixels);
    }
    // Found thresholds: the same preparation, and the table of sums of squares behind the counts,
    // which a process also builds once (0.4 MB whatever the image's size).
    auto prepareFound = [&] {
      quarlen::CallOptions options;
      options.path = quarlen::PathChoice::fused;
      options.workers = 2;
      quarlen::detectEdges(quarlen::columnMajorImage(tile.data(), 16, 32, 3), parameters, options,
                           quarlen::columnMajorEdges(tileResult.data(), 16, 32, 3, 255));
      quarlen::squareSums();
    };
    const double foundBytes = peakExtraBytes(prepareFound, callWith(quarlen::PathChoice::fused, 2, true));
    std::printf("memory path=fused thresholds=automatic bytes_per_pixel=%.2f\n", foundBytes / pixels);
  }
  // The fused path and OpenCV take turns, so that both meet the same load of a shared machine; the
  // kernel path, ten times slower, is timed on its own afterwards.
  struct Contender {
    std::string line;
    std::function<void()> work;
    std::vector<double> ms{};
    std::vector<double> bands{}, later{}, output{}, counting{};
  };
  std::vector<Contender> contenders;
  for (unsigned workers : {1u, 2u})
    contenders.push_back({"quarlen path=fused workers=" + std::to_string(workers),
                          callWith(quarlen::PathChoice::fused, workers)});
#if defined(QUARLEN_BENCH_OPENCV)
  cv::Mat rgb(H, W, CV_8UC3, photo.pixels.data());
  cv::Mat grey, blurred, cvEdges;
  const int savedThreads = cv::getNumThreads();
  for (int threads : {1, 2})
    contenders.push_back({"opencv threads=" + std::to_string(threads),
                          [&, threads] {
                            cv::setNumThreads(threads);
                            cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
                            if (s.sigma > 0)
                              cv::GaussianBlur(grey, blurred, cv::Size(15, 15), s.sigma);
                            else
                              blurred = grey;
                            cv::Canny(blurred, cvEdges, s.thresholdLow, s.thresholdHigh, 3, true);
                          }});
#endif
  const std::size_t automaticIndex = contenders.size();
  contenders.push_back({"quarlen path=fused workers=2 thresholds=automatic",
                        callWith(quarlen::PathChoice::fused, 2, true)});
  // The same call with the thresholds it finds given as fixed ones: the same result, so the ratio
  // is the cost of finding them alone.
  quarlen::CallOptions findOptions;
  findOptions.colorOrder = quarlen::ColorOrder::rgb;
  findOptions.path = quarlen::PathChoice::fused;
  findOptions.workers = 2;
  findOptions.thresholds.lowGiven = findOptions.thresholds.highGiven = false;
  const quarlen::Thresholds found = quarlen::detectEdges(view, parameters, findOptions, edges).thresholds;
  const quarlen::CannyParameters foundParameters{3, found.low, found.high, s.passes, s.sigma};
  const std::size_t foundIndex = contenders.size();
  contenders.push_back({"quarlen path=fused workers=2 thresholds=found-given",
                        [&, findOptions] {
                          quarlen::CallOptions options = findOptions;
                          options.thresholds = {};
                          quarlen::detectEdges(view, foundParameters, options, edges);
                        }});
  for (Contender& c : contenders) c.work();  // warm-up
  // Blocks of a few calls each, in turn, with a pause after each block: OpenCV's workers keep
  // spinning for a while after a call and would take the second core from the next contender.
  constexpr int BLOCK = 7;
  for (int done = 0; done < s.runs; done += BLOCK)
    for (Contender& c : contenders) {
      for (int run = done; run < std::min(s.runs, done + BLOCK); ++run) {
        const auto start = std::chrono::steady_clock::now();
        c.work();
        c.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        c.bands.push_back(quarlen::fused::lastStageTimes.bands * 1e3);
        c.later.push_back(quarlen::fused::lastStageTimes.laterPasses * 1e3);
        c.output.push_back(quarlen::fused::lastStageTimes.output * 1e3);
        c.counting.push_back(quarlen::fused::lastStageTimes.counting * 1e3);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
#if defined(QUARLEN_BENCH_OPENCV)
  cv::setNumThreads(savedThreads);
#endif
  for (Contender& c : contenders)
    std::printf("%s size=%dx%d ms=%.2f mpixels_per_s=%.1f%s\n", c.line.c_str(), W, H, median(c.ms),
                megapixels / (median(c.ms) / 1000.0),
#if defined(QUARLEN_BENCH_OPENCV)
                c.line.rfind("opencv", 0) == 0 ? " version=" CV_VERSION : "");
#else
                "");
#endif
  for (unsigned workers : {1u, 2u}) {
    const Contender& c = contenders[workers - 1];
    quarlen::CallOptions options;
    options.path = quarlen::PathChoice::fused;
    options.workers = workers;
    options.colorOrder = quarlen::ColorOrder::rgb;
    const quarlen::CallReport report = quarlen::detectEdges(view, parameters, options, edges);
    std::printf("fused stages workers=%u bands_ms=%.2f later_passes_ms=%.2f output_ms=%.2f passes_run=%d\n", workers,
                median(c.bands), median(c.later), median(c.output), report.passesRun);
  }
  {
    const Contender& c = contenders[automaticIndex];
    std::printf("fused stages workers=2 thresholds=automatic counting_ms=%.2f bands_ms=%.2f later_passes_ms=%.2f "
                "output_ms=%.2f\n",
                median(c.counting), median(c.bands), median(c.later), median(c.output));
  }
  const double fused1 = median(contenders[0].ms);
  const double fused2 = median(contenders[1].ms);
  std::printf("scaling fused 2 workers over 1: %.2f\n", fused1 / fused2);
  std::printf("ratio automatic/fixed thresholds fused 2 workers: %.3f\n", median(contenders[automaticIndex].ms) / fused2);
  std::printf("ratio automatic/found thresholds given fused 2 workers: %.3f\n",
              median(contenders[automaticIndex].ms) / median(contenders[foundIndex].ms));
#if defined(QUARLEN_BENCH_OPENCV)
  std::printf("ratio quarlen/opencv 1 thread: %.3f\n", fused1 / median(contenders[2].ms));
  std::printf("ratio quarlen/opencv 2 threads: %.3f\n", fused2 / median(contenders[3].ms));
#endif

  // The fused path alone, its calls one right after the other as in a loop over images (and as the
  // speed sketch times its own), 1 and 2 workers taking turns in blocks with no pause: the
  // figures to hold against the sketch's, and the second worker's gain where neither thread sleeps
  // long between calls.
  std::vector<double> inARow[2];
  for (int done = 0; done < 3 * s.runs; done += BLOCK)
    for (unsigned workers : {1u, 2u})
      for (int run = done; run < std::min(3 * s.runs, done + BLOCK); ++run) {
        const auto start = std::chrono::steady_clock::now();
        contenders[workers - 1].work();
        inARow[workers - 1].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
  for (unsigned workers : {1u, 2u})
    std::printf("quarlen path=fused workers=%u in_a_row size=%dx%d ms=%.2f\n", workers, W, H,
                median(inARow[workers - 1]));
  std::printf("scaling fused 2 workers over 1 in a row: %.2f\n", median(inARow[0]) / median(inARow[1]));

  for (unsigned workers : {1u, 2u}) {
    if (s.kernelRuns == 0) break;
    const double ms = median(timesMs(s.kernelRuns, callWith(quarlen::PathChoice::kernels, workers)));
    std::printf("quarlen path=kernels workers=%u size=%dx%d ms=%.2f mpixels_per_s=%.1f\n", workers, W, H, ms,
                megapixels / (ms / 1000.0));
    if (workers == 2) std::printf("ratio fused/kernels 2 workers: %.3f\n", fused2 / ms);
  }
  return 0;
}
