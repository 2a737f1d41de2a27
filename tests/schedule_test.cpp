// The pipeline schedule: which kernels are launched, in which order, with which arguments, and the
// copies and synchronisation around them, as the CPU executor's log shows them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schedules/kernel_path/pipeline.h"
#include "support/fixtures.h"

namespace quarlen {
namespace {

using testing::linesStartingWith;
using testing::randomImage;
using testing::RegisteredExecutor;

// Device addresses in allocation order: the two byte buffers, then the workspace.
enum Buffer : int {
  // Addresses count up from 1 in this order, so strengthImage is @11 and suppressedImage @12; the
  // filter "copy @11" in the early-stop test relies on that value.
  deviceInput = 1,
  deviceOutput,
  sobelDerivTapsX,
  sobelSmoothTapsY,
  sobelSmoothTapsX,
  sobelDerivTapsY,
  greyImage,
  passScratch,
  gradXImage,
  gradYImage,
  strengthImage,
  suppressedImage,
  directionImage,
  gaussTapsX,
  gaussTapsY,
};

std::string at(int buffer) { return "@" + std::to_string(buffer); }

// Runs one call on a random byte image through the gateway on a logging CPU executor, with
// thresholds 10 and 30. It keeps only launch, configure, device-copy and sync lines, so compares
// and other entries drop out.
std::vector<std::string> runAndLog(std::size_t rows, std::size_t columns, int channels, double sigma, double passes,
                                   PipelineOptions options = {}) {
  RegisteredExecutor device({.keepLog = true});
  // Only three channels widen the row to three bytes per pixel; one or two channels give a single
  // plane.
  const std::size_t planes = channels == 3 ? 3 : 1;
  InMemoryHost host = InMemoryHost::call(randomImage(rows, columns * planes, 1, 5), rows, columns * planes, 1, channels,
                                         10, 30, passes, sigma);
  runGateway(host, device.executor, options);
  return linesStartingWith(device.executor.log(), {"launch", "configure", "copy @", "sync"});
}

TEST(Schedule, LaunchesEveryStageWithItsArgumentsForAColourImage) {
  // runAndLog(32, 48, …) gives width 48 and height 32. The grid is 48 / 16 = 3 by 32 / 16 = 2
  // tiles.
  const std::string size = " 48 32";  // iWidth, iHeight
  const std::string grid = " grid 3x2 (";
  // Gradient X takes the derivative taps across, then smoothing down; gradient Y is the reverse.
  // Each hysteresis copy moves 48 x 32 x 4 = 6144 bytes. The download moves 48 x 32 x 3 = 4608
  // bytes.
  const std::vector<std::string> expected = {
      "launch loadConvertData" + grid + at(deviceInput) + " " + at(greyImage) + size + ")",
      "launch gaussianSeparablePassX" + grid + at(greyImage) + " " + at(passScratch) + size + " " + at(gaussTapsX) +
          ")",
      "launch gaussianSeparablePassY" + grid + at(passScratch) + " " + at(greyImage) + size + " " + at(gaussTapsY) +
          ")",
      "launch sobelSeparablePassX" + grid + at(greyImage) + " " + at(passScratch) + size + " " + at(sobelDerivTapsX) +
          ")",
      "launch sobelSeparablePassY" + grid + at(passScratch) + " " + at(gradXImage) + size + " " + at(sobelSmoothTapsY) +
          ")",
      "launch sobelSeparablePassX" + grid + at(greyImage) + " " + at(passScratch) + size + " " + at(sobelSmoothTapsX) +
          ")",
      "launch sobelSeparablePassY" + grid + at(passScratch) + " " + at(gradYImage) + size + " " + at(sobelDerivTapsY) +
          ")",
      "launch cannyGradientStrengthDirection" + grid + at(gradXImage) + " " + at(gradYImage) + size + " " +
          at(strengthImage) + " " + at(directionImage) + ")",
      "launch cannyNonmaxSupression" + grid + at(directionImage) + " " + at(strengthImage) + " " + at(suppressedImage) +
          size + ")",
      "launch cannyHysteresisBlockShared" + grid + at(suppressedImage) + " " + at(strengthImage) + size + " 10 30)",
      "copy " + at(strengthImage) + "->" + at(suppressedImage) + " 6144",
      "sync",
      "launch cannyHysteresisBlockShared" + grid + at(suppressedImage) + " " + at(strengthImage) + size + " 10 30)",
      "copy " + at(strengthImage) + "->" + at(suppressedImage) + " 6144",
      "sync",
      "launch cannyBlockConverter" + grid + at(strengthImage) + " " + at(deviceOutput) + size + ")",
      "copy " + at(deviceOutput) + "->host 4608",
  };
  // Sigma 1.0 switches the two Gaussian passes on. Both of the two hysteresis passes run with
  // their copy and sync.
  EXPECT_EQ(runAndLog(32, 48, 3, 1.0, 2), expected);
}

// The launches of a call, by kernel name, as the schedule must issue them.
std::vector<std::string> expectedStages(int channels, bool smoothing, int passes, bool candidateList = false) {
  // Two channels match neither branch, so they get no ingest, no converter and no download; only
  // the filters and passes remain.
  std::vector<std::string> stages;
  if (channels == 3) stages.push_back("loadConvertData");
  if (channels == 1) stages.push_back("loadConvertData8");
  if (smoothing) stages.insert(stages.end(), {"gaussianSeparablePassX", "gaussianSeparablePassY"});
  stages.insert(stages.end(), {"sobelSeparablePassX", "sobelSeparablePassY", "sobelSeparablePassX",
                               "sobelSeparablePassY", "cannyGradientStrengthDirection", "cannyNonmaxSupression"});
  for (int pass = 0; pass < passes; ++pass)
    stages.insert(stages.end(),
                  {candidateList ? "cannyHysteresisBlock" : "cannyHysteresisBlockShared", "copy", "sync"});
  if (channels == 3) stages.insert(stages.end(), {"cannyBlockConverter", "download"});
  if (channels == 1) stages.insert(stages.end(), {"cannyBlockConverter8", "download"});
  return stages;
}

std::vector<std::string> stagesOf(const std::vector<std::string>& log) {
  std::vector<std::string> stages;
  for (const std::string& line : log) {
    // rfind with position 0 is a prefix test. A launch is reduced to its kernel name, the word
    // between "launch " and the next space. A copy to the host becomes "download", any other copy
    // becomes "copy", and other lines such as "sync" stay whole.
    if (line.rfind("launch ", 0) == 0)
      stages.push_back(line.substr(7, line.find(' ', 7) - 7));
    else if (line.rfind("copy ", 0) == 0)
      stages.push_back(line.find("->host") != std::string::npos ? "download" : "copy");
    else
      stages.push_back(line);
  }
  return stages;
}

TEST(Schedule, RunsTheStagesOfEveryChannelCountSmoothingAndPassCount) {
  // Two passes at most: the first always changes the strengths into marks, and the last pass is
  // never compared with its input, so both run whatever the image.
  for (int channels : {1, 3, 2})
    for (double sigma : {0.0, 1.0, -1.0})
      for (int passes : {0, 1, 2}) {
        SCOPED_TRACE("channels " + std::to_string(channels) + " sigma " + std::to_string(sigma) + " passes " +
                     std::to_string(passes));
        // Smoothing is expected only for a positive sigma, so sigma 0 and -1 both skip the
        // Gaussian passes.
        std::vector<std::string> expected = expectedStages(channels, sigma > 0, passes);
        if (channels == 2 && passes == 2) {
          // Nothing is ingested, every strength is 0 and the first pass already changes nothing.
          expected = expectedStages(channels, sigma > 0, 1);
          // Dropping the last two stages leaves the single pass launch as the final expected line;
          // no converter or download follows for two channels.
          expected.erase(expected.end() - 2, expected.end());  // its copy and synchronisation
        }
        EXPECT_EQ(stagesOf(runAndLog(32, 32, channels, sigma, passes)), expected);
      }
}

TEST(Schedule, RunsNoPassForNegativePassCounts) {
  // A pass count of -3 gives the same stages as 0: no hysteresis launch, copy or sync.
  EXPECT_EQ(stagesOf(runAndLog(32, 32, 1, 0, -3)), expectedStages(1, false, 0));
}

TEST(Schedule, CanRunTheCandidateListKernelInsteadOfTheSweeps) {
  // The braces set the hysteresis kernel in PipelineOptions. Each pass then launches
  // cannyHysteresisBlock in place of the shared-memory sweep.
  EXPECT_EQ(stagesOf(runAndLog(32, 32, 3, 0, 2, {HysteresisKernel::candidateList})), expectedStages(3, false, 2, true));
}

TEST(Schedule, StopsTheHysteresisPassesWhenAPassChangesNothing) {
  // On this image the second pass changes no strength, so no third pass can either.
  RegisteredExecutor device({.keepLog = true});
  auto call = [&](double passes) {
    InMemoryHost host = InMemoryHost::call(randomImage(32, 32, 1, 5), 32, 32, 1, 1, 10, 30, passes, 0);
    // Clearing the log before each call leaves only the 1e9-pass call in the log read below.
    device.executor.clearLog();
    const CallReport report = runGateway(host, device.executor);
    return std::make_pair(host.result, report.passesRun);
  };
  const auto [twoPasses, two] = call(2);
  EXPECT_EQ(two, 2);
  // A pass count of 1e9 still reports 2 passes and the same bytes as two passes, because the
  // second pass compares equal.
  const auto [endless, run] = call(1e9);
  EXPECT_EQ(run, 2);
  EXPECT_EQ(endless, twoPasses);
  const std::vector<std::string> hysteresis =
      linesStartingWith(device.executor.log(), {"launch cannyHysteresis", "compare", "copy @11", "sync"});
  // 4096 = 32 x 32 x 4 bytes, the strength image of a 32 x 32 call.
  const std::string compare = "compare " + at(strengthImage) + " " + at(suppressedImage) + " 4096 ";
  const std::string pass =
      "launch cannyHysteresisBlockShared grid 2x2 (" + at(suppressedImage) + " " + at(strengthImage) + " 32 32 10 30)";
  // The first pass differs, so its copy and sync run. The second compares equal and ends the loop
  // with no copy or sync after it.
  const std::vector<std::string> expected = {
      pass, compare + "differ", "copy " + at(strengthImage) + "->" + at(suppressedImage) + " 4096", "sync",
      pass, compare + "equal"};
  EXPECT_EQ(hysteresis, expected);
}

TEST(Schedule, ARefusedLaunchIsSkippedWhileItsCopyAndSynchronisationStillRun) {
  // Fewer than 16 columns: the grid has no blocks and the executor refuses every configuration.
  const std::vector<std::string> log = runAndLog(32, 15, 3, 1.0, 1);
  const std::string refused = "configure refused grid 0x2x1 block 16x16x1";
  // Copies still move the full image: 15 x 32 x 4 = 1920 bytes. The download is 15 x 32 x 3 = 1440
  // bytes.
  const std::string copy = "copy " + at(strengthImage) + "->" + at(suppressedImage) + " 1920";
  // A refused configuration leaves a "configure refused" line and no launch line. There are nine
  // before the pass: ingest, two Gaussian, four Sobel, strength and suppression.
  const std::vector<std::string> expected = {
      refused, refused,
      refused, refused,
      refused, refused,
      refused, refused,
      refused,  // ingest .. suppression
      refused, copy,
      "sync",                                               // the pass
      refused, "copy " + at(deviceOutput) + "->host 1440",  // output
  };
  EXPECT_EQ(log, expected);
}

TEST(Schedule, LaunchGridCoversTheWholeTilesOnly) {
  // Each grid side is the extent divided by 16, rounded down, with the first argument along x: 40
  // / 16 = 2 and 37 / 16 = 2.
  EXPECT_EQ(launchGeometry(40, 37).grid, (Dim3{2, 2, 1}));
  EXPECT_EQ(launchGeometry(17, 17).grid, (Dim3{1, 1, 1}));
  EXPECT_EQ(launchGeometry(15, 640).grid, (Dim3{0, 40, 1}));
  // Partial tiles are dropped: 65535 / 16 = 4095 and 4112 / 16 = 257.
  EXPECT_EQ(launchGeometry(65535, 4112).grid, (Dim3{4095, 257, 1}));
  EXPECT_EQ(launchGeometry(40, 37).block, (Dim3{16, 16, 1}));
}

}  // namespace
}  // namespace quarlen
