/*
 * Turns the inputs a host hands over through HostInterface into one Canny call. decodeArguments
 * reads and checks the six positional inputs, and decodeOptions reads the name-value pairs after
 * them. runDecoded then completes the threshold rule and creates the host's result, zeroing any
 * planes that no schedule writes. It runs detectEdges on a 2-D or 3-D image, or detectEdgesStack
 * on a 4-D one, and prints and returns the thresholds used for each image. Each check that fails
 * here throws a QuarlenError with an identifier such as quarlen:badArgument or quarlen:badOption.
 */
#include "entry/gateway.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "base/errors.h"
#include "entry/stack.h"

namespace quarlen {
namespace {

std::string formatNumber(double value) {
  char text[64];
  // %.17g prints enough digits that the double reads back unchanged, so a message shows 0.1 as
  // 0.10000000000000001.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Index 0 is empty so that INPUT_NAMES[k] matches the host's one-based input number k, from 1 to
// GATEWAY_INPUTS.
constexpr const char* INPUT_NAMES[GATEWAY_INPUTS + 1] = {
    "", "image", "channels", "thresholdLow", "thresholdHigh", "hysteresisIts", "sigma"};

// For example, inputName(3) gives "thresholdLow (input 3)".
std::string inputName(int k) { return std::string(INPUT_NAMES[k]) + " (input " + std::to_string(k) + ")"; }

QuarlenError badArgument(int k, const std::string& what) {
  return QuarlenError("quarlen:badArgument", inputName(k) + " " + what);
}

// What is wrong with input k as a number, or empty when it is a real, full numeric scalar.
std::string scalarProblem(const ScalarInput& s) {
  // The checks run in order, so the message names the first property that fails: class, then
  // sparsity, complexity, element count.
  if (!s.numeric) return "must be a real numeric scalar, got " + s.className;
  if (s.sparse) return "must be a full (not sparse) numeric scalar";
  if (s.complex) return "must be a real numeric scalar, got a complex value";
  if (s.elements != 1) return "must be a numeric scalar, got " + std::to_string(s.elements) + " elements";
  return {};
}

// [] (any empty numeric array): a threshold that the call finds itself.
bool isEmptyNumeric(const ScalarInput& s) { return s.numeric && !s.sparse && s.elements == 0; }

double scalar(const HostInterface& host, int k) {
  const ScalarInput s = host.scalarInput(k);
  // Any class that passes comes back as its double value.
  if (const std::string problem = scalarProblem(s); !problem.empty()) throw badArgument(k, problem);
  return s.value;
}

// Truncates toward zero, refusing what a 32-bit integer cannot hold (not-a-number included).
std::int32_t wholeNumber(double value, int k) {
  // The bounds lie one past the int32 range, so -2147483648.9 still truncates to -2147483648.
  // Written negated, the test also refuses NaN, since every comparison with NaN is false, and both
  // infinities.
  if (!(value > -2147483649.0 && value < 2147483648.0))
    throw badArgument(k, "must be a number within the range of a 32-bit integer, got " + formatNumber(value));
  return static_cast<std::int32_t>(value);
}

// The frames of a 4-D image (rows x columns x channels x frames), or nothing for a 2-D or 3-D one.
// decodeArguments has checked the dimensions.
std::optional<std::int32_t> stackFrames(const ImageInput& image) {
  // A 2-D or 3-D image gives nullopt, which runDecoded takes as a single-image call.
  if (image.dimensions.size() != 4) return std::nullopt;
  return static_cast<std::int32_t>(image.dimensions[3]);
}

void checkImage(const ImageInput& image) {
  // Floating classes get their own message, naming the conversion that fits each range of values.
  if (image.className == "double" || image.className == "single") {
    throw QuarlenError("quarlen:badImage",
                       "image (input 1) must be of class uint8, got " + image.className +
                           ": convert it with im2uint8(image) when its values lie in [0, 1], or with "
                           "uint8(image) when they lie in 0..255");
  }
  if (image.className != "uint8")
    throw QuarlenError("quarlen:badImage", "image (input 1) must be of class uint8, got " + image.className);
  if (image.complex) throw QuarlenError("quarlen:badImage", "image (input 1) must be real, got a complex uint8 array");
}

std::string lower(std::string text) {
  // Each char goes through unsigned char before tolower, which is undefined for negative values
  // other than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The options, their values as the user spells them (default first), and the value each sets.
struct Choice {
  // Lower-case text, compared with the user's text after lower().
  const char* text;
  void (*apply)(CallOptions&);
};

QuarlenError badOption(const std::string& what) { return QuarlenError("quarlen:badOption", what); }

template <std::size_t N>
void chooseText(const HostInterface& host, int k, const char* option, const Choice (&choices)[N],
                CallOptions& options) {
  std::string allowed;
  // For example, OUTPUT_CHOICES give "'uint8', 'logical'", used in both error messages below.
  for (const Choice& c : choices) allowed += (allowed.empty() ? "'" : ", '") + std::string(c.text) + "'";
  const std::optional<std::string> value = host.textInput(k);
  if (value) {
    // Matching is case-insensitive: 'RGB' and 'rgb' both pick the rgb entry.
    const std::string wanted = lower(*value);
    for (const Choice& c : choices)
      if (wanted == c.text) {
        c.apply(options);
        return;
      }
    throw badOption(std::string("option '") + option + "' must be one of " + allowed + ", got '" + *value + "'");
  }
  // A value that is not text is reported by its class, read through scalarInput.
  throw badOption(std::string("option '") + option + "' must be one of " + allowed + ", got a value of class " +
                  host.scalarInput(k).className);
}

bool logicalValue(const HostInterface& host, int k, const char* option) {
  const ScalarInput s = host.scalarInput(k);
  // Only an exact 0 or 1 passes; 0.5 or 2 are refused rather than read as true.
  const bool usable =
      (s.numeric || s.logical) && !s.complex && !s.sparse && s.elements == 1 && (s.value == 0.0 || s.value == 1.0);
  if (!usable) throw badOption(std::string("option '") + option + "' must be true or false (a logical scalar, or 0 or 1)");
  return s.value == 1.0;
}

// A share strictly between 0 and 1 ('PercentNotEdges', 'ThresholdRatio').
double shareValue(const HostInterface& host, int k, const char* option) {
  const ScalarInput s = host.scalarInput(k);
  const bool scalarNumber = s.numeric && !s.complex && !s.sparse && s.elements == 1;
  // Negated so that NaN fails as well.
  if (!scalarNumber || !(s.value > 0.0 && s.value < 1.0)) {
    throw badOption(std::string("option '") + option + "' must be a number between 0 and 1 (both excluded)" +
                    (scalarNumber ? ", got " + formatNumber(s.value) : ", got a value of class " + s.className));
  }
  return s.value;
}

// 'Mask': a logical or numeric array, non-zero inside; its size is checked against the image's
// once that is known.
void maskValue(const HostInterface& host, int k, CallOptions& options) {
  // Not const, so that `inside` can be moved into the shared storage below.
  MaskInput m = host.maskInput(k);
  if (!(m.numeric || m.logical) || m.complex)
    throw badOption("option 'Mask' must be a logical or real numeric array of the image's rows and columns, got " +
                    std::string(m.complex ? "a complex " : "a value of class ") + m.className);
  if (m.sparse) throw badOption("option 'Mask' must be a full (not sparse) array");
  // There must be one byte per mask element, rows times columns.
  if (m.inside.size() != m.rows * m.columns) throw badOption("option 'Mask' could not be read");
  // The MaskView points into these bytes, and options.maskOwner keeps them alive for as long as
  // any copy of the options holds it.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(m.inside));
  // Clamped to MAX_IMAGE_EXTENT + 1, so a huge mask size cannot overflow int32. The clamped size
  // still differs from every image size checkImageSize accepts, so completeOptions rejects it.
  const auto toExtent = [](std::size_t n) {
    return static_cast<std::int32_t>(std::min<std::size_t>(n, static_cast<std::size_t>(MAX_IMAGE_EXTENT) + 1));
  };
  const std::int32_t rows = toExtent(m.rows);
  // A mask with no rows is stored with no columns either: 0 x 5 becomes 0 x 0.
  const std::int32_t columns = toExtent(m.rows == 0 ? 0 : m.columns);
  options.mask = MaskView{bytes->data(), columns, rows, 1, rows, 1, 0};
  options.maskOwner = bytes;
}

unsigned workerCount(const HostInterface& host, int k) {
  const ScalarInput s = host.scalarInput(k);
  // The range is checked before the round trip through unsigned, so the cast stays in range. The
  // round trip refuses fractions: 2.5 becomes 2, which differs from 2.5.
  const bool usable = s.numeric && !s.complex && !s.sparse && s.elements == 1 && s.value >= 1.0 &&
                      s.value <= MAX_WORKERS && s.value == static_cast<double>(static_cast<unsigned>(s.value));
  if (!usable) {
    throw badOption("option 'Workers' must be a whole number of CPU workers from 1 to " + std::to_string(MAX_WORKERS) +
                    (s.numeric && s.elements == 1 && !s.complex ? ", got " + formatNumber(s.value) : std::string()));
  }
  return static_cast<unsigned>(s.value);
}

// 'uint8' gives a result of byte planes (255 for an edge in runDecoded), and 'logical' gives a
// single plane of 1s.
constexpr Choice OUTPUT_CHOICES[] = {{"uint8", [](CallOptions& o) { o.output = OutputForm::planes; }},
                                     {"logical", [](CallOptions& o) { o.output = OutputForm::logical; }}};
constexpr Choice COLOR_CHOICES[] = {{"bgr", [](CallOptions& o) { o.colorOrder = ColorOrder::bgr; }},
                                    {"rgb", [](CallOptions& o) { o.colorOrder = ColorOrder::rgb; }}};
constexpr Choice BORDER_CHOICES[] = {{"zero", [](CallOptions& o) { o.border = BorderMode::zero; }},
                                     {"replicate", [](CallOptions& o) { o.border = BorderMode::replicate; }}};
constexpr Choice BACKEND_CHOICES[] = {{"auto", [](CallOptions& o) { o.backend = BackendChoice::automatic; }},
                                      {"cpu", [](CallOptions& o) { o.backend = BackendChoice::cpu; }},
                                      {"cuda", [](CallOptions& o) { o.backend = BackendChoice::cuda; }}};

// Must name the same options as KEYS in decodeOptions.
constexpr const char* OPTION_NAMES =
    "'Output', 'ColorOrder', 'Border', 'Quiet', 'Workers', 'Backend', 'PercentNotEdges', 'ThresholdRatio', "
    "'Quantiles' and 'Mask'";

}  // namespace

GatewayArguments decodeArguments(const HostInterface& host) {
  // Inputs beyond the six are name-value pairs for decodeOptions.
  if (host.inputCount() < GATEWAY_INPUTS) {
    throw QuarlenError("quarlen:usage",
                       "expected 6 inputs, edges = quarlen(image, channels, thresholdLow, thresholdHigh, "
                       "hysteresisIts, sigma), optionally followed by name-value pairs; got " +
                           std::to_string(host.inputCount()));
  }
  if (host.outputsRequested() > 2) {
    throw QuarlenError("quarlen:usage", "a call returns at most two outputs, [edges, thresholds]; " +
                                            std::to_string(host.outputsRequested()) + " were requested");
  }
  const ImageInput image = host.imageInput();
  // The image is checked before any scalar input, so a wrong image class is reported first.
  checkImage(image);

  GatewayArguments arguments;
  const double channels = scalar(host, 2);
  // Truncation: channels 3.7 becomes 3, and 0.5 becomes 0, which is refused below.
  arguments.channels = wholeNumber(channels, 2);
  if (arguments.channels < 1)
    throw badArgument(2, "must be the number of image planes, 1 or 3; got " + formatNumber(channels));
  // An empty [] input means the call finds that threshold. Allowed cases are both given, both [],
  // or only thresholdLow as []; a given low with high as [] is refused.
  arguments.lowGiven = !isEmptyNumeric(host.scalarInput(3));
  arguments.highGiven = !isEmptyNumeric(host.scalarInput(4));
  if (arguments.lowGiven && !arguments.highGiven)
    throw badArgument(4, "may be [] only together with thresholdLow: give both as [] for automatic thresholds, or "
                         "only thresholdLow as [] for a share of thresholdHigh");
  // A threshold left as [] keeps the default value from GatewayArguments.
  if (arguments.lowGiven) arguments.lowValue = scalar(host, 3);
  if (arguments.highGiven) arguments.highValue = scalar(host, 4);
  // The schedules get single-precision thresholds, while the doubles are kept for the quantile
  // check and the threshold rule.
  arguments.thresholdLow = static_cast<float>(arguments.lowValue);
  arguments.thresholdHigh = static_cast<float>(arguments.highValue);
  arguments.hysteresisIts = wholeNumber(scalar(host, 5), 5);
  arguments.sigma = static_cast<float>(scalar(host, 6));

  // For a 2-D or 3-D image the host gives columns and planes as one extent: 1920 with channels 3
  // gives width 640.
  std::size_t width = image.columnsTimesPlanes / static_cast<std::size_t>(arguments.channels);
  if (image.dimensions.size() > 4) {
    throw QuarlenError("quarlen:badImage", "image (input 1) has " + std::to_string(image.dimensions.size()) +
                                               " dimensions; at most 4 are supported (rows x columns x channels x "
                                               "frames)");
  }
  if (image.dimensions.size() == 4) {
    const std::size_t planes = image.dimensions[2];
    // A 4-D image must agree with the flat sizes. A mismatch comes from the host, so it is
    // reported as internal.
    if (image.dimensions[0] != image.rows ||
        image.dimensions[1] * planes * image.dimensions[3] != image.columnsTimesPlanes)
      throw QuarlenError("quarlen:internal", "the host's dimensions of the image do not match its size");
    if (arguments.channels != 1 && arguments.channels != 3)
      throw badArgument(2, "must be 1 or 3 for a 4-D stack of frames; got " + formatNumber(channels));
    if (planes != static_cast<std::size_t>(arguments.channels)) {
      throw QuarlenError("quarlen:badImage",
                         "a 4-D image (input 1) is rows x columns x channels x frames: its third dimension is " +
                             std::to_string(planes) + ", but channels (input 2) is " + formatNumber(channels));
    }
    // The frame count must fit int32, since stackFrames casts it.
    if (image.dimensions[3] > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
      throw QuarlenError("quarlen:imageTooLarge", "image has " + std::to_string(image.dimensions[3]) +
                                                      " frames; at most 2147483647 are supported");
    width = image.dimensions[1];
  }
  // Checked with the zero border because the options are not decoded yet; runDecoded checks again
  // with the chosen border.
  checkImageSize(image.rows, width, BorderMode::zero);
  arguments.height = static_cast<std::int32_t>(image.rows);
  arguments.width = static_cast<std::int32_t>(width);
  return arguments;
}

CallOptions decodeOptions(const HostInterface& host, CallOptions options) {
  const int count = host.inputCount();
  // Pairs start after the positional inputs: inputs 7 and 8 are the first name and value, 9 and 10
  // the next.
  for (int k = GATEWAY_INPUTS + 1; k <= count; k += 2) {
    const std::optional<std::string> name = host.textInput(k);
    if (!name) {
      throw badOption("option names (input " + std::to_string(k) + ") must be text, one of " + OPTION_NAMES +
                      "; got a value of class " + host.scalarInput(k).className);
    }
    const std::string key = lower(*name);
    constexpr const char* KEYS[] = {"output",          "colororder",     "border",    "quiet", "workers",
                                     "backend",         "percentnotedges", "thresholdratio", "quantiles", "mask"};
    // The name is checked before its value exists, so an unknown name in last place is still
    // reported as unknown.
    if (std::find(std::begin(KEYS), std::end(KEYS), key) == std::end(KEYS))
      throw badOption("unknown option '" + *name + "'; the options are " + OPTION_NAMES);
    if (k + 1 > count) throw badOption("option '" + *name + "' (input " + std::to_string(k) + ") has no value");
    const int v = k + 1;
    // A later pair for the same name overwrites an earlier one. The final else can only be
    // 'workers', since the KEYS check has passed.
    if (key == "output")
      chooseText(host, v, "Output", OUTPUT_CHOICES, options);
    else if (key == "colororder")
      chooseText(host, v, "ColorOrder", COLOR_CHOICES, options);
    else if (key == "border")
      chooseText(host, v, "Border", BORDER_CHOICES, options);
    else if (key == "backend")
      chooseText(host, v, "Backend", BACKEND_CHOICES, options);
    else if (key == "quiet")
      options.quiet = logicalValue(host, v, "Quiet");
    else if (key == "quantiles")
      options.thresholds.quantiles = logicalValue(host, v, "Quantiles");
    else if (key == "percentnotedges")
      options.thresholds.percentNotEdges = shareValue(host, v, "PercentNotEdges");
    else if (key == "thresholdratio")
      options.thresholds.thresholdRatio = shareValue(host, v, "ThresholdRatio");
    else if (key == "mask")
      maskValue(host, v, options);
    else
      options.workers = workerCount(host, v);
  }
  return options;
}

std::string diagnosticsLine(const GatewayArguments& a) {
  const char* format = "matrix dims %d %d\n thresholdlow %f, thresholdhigh %f,hysteresisIts %d\n";
  // The first snprintf only measures the text. The second writes into line.size() + 1 bytes, the
  // last being the terminating byte that std::string keeps after its characters.
  const int length = std::snprintf(nullptr, 0, format, a.height, a.width, static_cast<double>(a.thresholdLow),
                                   static_cast<double>(a.thresholdHigh), a.hysteresisIts);
  std::string line(static_cast<std::size_t>(length), '\0');
  std::snprintf(line.data(), line.size() + 1, format, a.height, a.width, static_cast<double>(a.thresholdLow),
                static_cast<double>(a.thresholdHigh), a.hysteresisIts);
  return line;
}

namespace {

// A threshold as the user most likely wrote it: its single-precision value to 7 digits.
std::string formatThreshold(float value) {
  char text[32];
  // %.7g rounds the float to 7 digits, so 0.1f prints as 0.1 rather than 0.100000001.
  std::snprintf(text, sizeof text, "%.7g", static_cast<double>(value));
  return text;
}

void warnAboutThresholds(HostInterface& host, const GatewayArguments& a) {
  const float low = a.thresholdLow;
  const float high = a.thresholdHigh;
  // These are only warnings: the call goes on with the thresholds as given.
  if (low > high) {
    host.warn("quarlen:thresholdOrder", "thresholdLow (" + formatThreshold(low) + ") is above thresholdHigh (" +
                                            formatThreshold(high) +
                                            "): no pixel can be a candidate, only strengths above thresholdHigh "
                                            "become edges");
  }
  const auto normalised = [](float t) { return t > 0.0f && t <= 1.0f; };
  // Both must lie in (0, 1]. Thresholds of 0.1 and 0.3 warn, while 0 and 0.5 do not.
  if (normalised(low) && normalised(high)) {
    host.warn("quarlen:thresholdScale",
              "both thresholds lie in (0, 1] and look normalised, but gradient strengths are Sobel magnitudes of "
              "grey levels 0..255, from 0 to about 1442; scale the thresholds to that range");
  }
}

// The call's threshold rule: the given numbers, the [] inputs and the threshold options together.
// Throws for quantiles outside [0, 1] and a mask of another size than the image.
void completeOptions(const GatewayArguments& a, CallOptions& options) {
  ThresholdRule& rule = options.thresholds;
  rule.lowGiven = a.lowGiven;
  rule.highGiven = a.highGiven;
  // The rule gets the double values, not the float copies.
  rule.low = a.lowValue;
  rule.high = a.highValue;
  // Only thresholds actually given are checked as quantiles; [] inputs are skipped.
  if (rule.quantiles) {
    const auto quantile = [](double p) { return p >= 0.0 && p <= 1.0; };
    if (a.lowGiven && !quantile(a.lowValue))
      throw badArgument(3, "must be a quantile between 0 and 1 with 'Quantiles', true; got " + formatNumber(a.lowValue));
    if (a.highGiven && !quantile(a.highValue))
      throw badArgument(4, "must be a quantile between 0 and 1 with 'Quantiles', true; got " + formatNumber(a.highValue));
  }
  // A mask of the wrong size is refused here, with the option named and both sizes in rows x
  // columns order.
  if (options.mask.data != nullptr && (options.mask.width != a.width || options.mask.height != a.height)) {
    throw badOption("option 'Mask' must have the image's size, " + std::to_string(a.height) + " x " +
                    std::to_string(a.width) + "; got " + std::to_string(options.mask.height) + " x " +
                    std::to_string(options.mask.width));
  }
}

// The planes of a result that no schedule writes (a grey image's planes 2 and 3; every plane for a
// channel count other than 1 or 3), in each of its frames, get their zeros here when the host's
// result came uninitialised.
void clearUnwrittenPlanes(std::uint8_t* result, std::size_t pixels, std::size_t frames, std::int32_t resultPlanes,
                          std::int32_t writtenPlanes) {
  // Nothing to clear when there is no result, or when the schedules write every plane.
  if (result == nullptr || writtenPlanes >= resultPlanes) return;
  const auto planes = static_cast<std::size_t>(resultPlanes);
  const auto written = static_cast<std::size_t>(writtenPlanes);
  // Each frame holds `planes` planes of `pixels` bytes. With 100 pixels, a 3-plane result and 1
  // plane written, frame f clears bytes from (3f+1)*100 to (3f+3)*100.
  for (std::size_t f = 0; f < frames; ++f)
    std::memset(result + (f * planes + written) * pixels, 0, (planes - written) * pixels);
}

CallReport runDecoded(HostInterface& host, GatewayArguments arguments, CallOptions options,
                      CallEnvironment environment) {
  // Checked again now that the chosen border is known.
  checkImageSize(static_cast<std::size_t>(arguments.height), static_cast<std::size_t>(arguments.width), options.border);
  completeOptions(arguments, options);
  // Thresholds that need no look at the image are known now; those found in it after the call.
  const bool found = options.thresholds.needsCounts();
  // Resolved values replace the given ones, so the warnings and diagnostics show what the call
  // actually uses.
  if (!found && !options.thresholds.fixed()) {
    const Thresholds t = resolveThresholds(options.thresholds, nullptr);
    arguments.thresholdLow = t.low;
    arguments.thresholdHigh = t.high;
  }
  // Thresholds found in the image are not known yet, so no warning; they are printed after the
  // call.
  if (!options.quiet && !found) warnAboutThresholds(host, arguments);

  // The result first: a host that cannot create it fails before anything of ours is taken. Hosts
  // that throw on a failed allocation (Octave) get the same error as those that return nullptr.
  const bool logical = options.output == OutputForm::logical;
  const auto rows = static_cast<std::size_t>(arguments.height);
  const auto columns = static_cast<std::size_t>(arguments.width);
  const std::optional<std::int32_t> stack = stackFrames(host.imageInput());
  const auto frames = static_cast<std::size_t>(stack.value_or(1));
  const ResultForm form = logical ? ResultForm::logical : ResultForm::planes;
  std::uint8_t* result = nullptr;
  bool created = true;
  try {
    result = stack ? host.createStackResult(rows, columns, frames, form) : host.createResult(rows, columns, form);
    // A null result counts as created only when it would hold no bytes.
    created = result != nullptr || rows * columns * frames == 0;
  } catch (const QuarlenError&) {
    throw;
  } catch (...) {
    created = false;
  }
  if (!created) {
    // For example "480 x 640 x 3" for a single image of planes, or "480 x 640 x 1 x 10" for a
    // logical stack.
    const std::string shape = std::to_string(rows) + " x " + std::to_string(columns) +
                              (stack ? (logical ? " x 1 x " : " x 3 x ") + std::to_string(frames)
                                     : std::string(logical ? "" : " x 3"));
    throw QuarlenError("quarlen:outOfMemory",
                       "could not create the " + shape + (logical ? " logical" : " uint8") + " result");
  }
  if (!options.quiet && !found) {
    host.print(diagnosticsLine(arguments));
    if (arguments.sigma > 0.0f) host.print("\n");  // the Gaussian taps' empty line
  }

  const std::int32_t planes = channelPlanes(arguments.channels);
  const ImageView image = columnMajorImage(host.imageInput().bytes, arguments.width, arguments.height, planes);
  // The logical result has a single plane of 1s, or none when channelPlanes gives 0. The uint8
  // result has one plane per image plane, with 255 for an edge.
  EdgeView edges = logical ? columnMajorEdges(result, arguments.width, arguments.height, planes == 0 ? 0 : 1, 1)
                           : columnMajorEdges(result, arguments.width, arguments.height, planes, 255);
  edges.cleared = host.resultCleared();
  // Only a result the host did not zero needs its unwritten planes cleared here.
  if (!edges.cleared) clearUnwrittenPlanes(result, rows * columns, frames, logical ? 1 : 3, edges.planes);
  const CannyParameters parameters{arguments.channels, arguments.thresholdLow, arguments.thresholdHigh,
                                   arguments.hysteresisIts, arguments.sigma};
  // An interrupt check supplied by the caller is kept; otherwise the host is polled. The capture
  // of host by reference holds for the whole call.
  if (!environment.interrupted) environment.interrupted = [&host] { return host.interruptPending(); };
  std::vector<Thresholds> used;  // per image
  CallReport report;
  if (!stack) {
    report = detectEdges(image, parameters, options, edges, environment);
    used.push_back(report.thresholds);
  } else {
    const auto pixels = static_cast<std::ptrdiff_t>(arguments.width) * arguments.height;
    // Consecutive frames lie pixels*planes bytes apart in the image, and pixels*3 or pixels*1
    // bytes apart in the result.
    const ImageStack images{image, *stack, pixels * planes};
    const EdgeStack results{edges, *stack, pixels * (logical ? 1 : 3)};
    const StackReport ran = detectEdgesStack(images, parameters, options, results, environment);
    report.workers = ran.workers;
    // The report takes path, backend and thresholds from the first frame, and passesRun as the
    // largest over the frames. An empty stack leaves these at their defaults.
    if (!ran.frames.empty()) {
      report.path = ran.frames.front().path;
      report.backend = ran.frames.front().backend;
      report.thresholds = ran.frames.front().thresholds;
    }
    for (const CallReport& frame : ran.frames) {
      report.passesRun = std::max(report.passesRun, frame.passesRun);
      used.push_back(frame.thresholds);
    }
  }
  if (!options.quiet && found) {  // the thresholds found, image by image
    for (const Thresholds& t : used) {
      arguments.thresholdLow = t.low;
      arguments.thresholdHigh = t.high;
      host.print(diagnosticsLine(arguments));
      if (arguments.sigma > 0.0f) host.print("\n");
    }
  }
  // The per-image thresholds go out only when a second output was requested.
  if (host.outputsRequested() > 1) host.setThresholdsOutput(used);
  return report;
}

}  // namespace

CallReport runGateway(HostInterface& host, GpuRuntime& runtime, const PipelineOptions& pipelineOptions) {
  const GatewayArguments arguments = decodeArguments(host);
  CallOptions defaults;
  // Always the kernel path, on the caller's runtime.
  defaults.path = PathChoice::kernels;
  defaults.hysteresis = pipelineOptions.hysteresis;
  const CallOptions options = decodeOptions(host, defaults);
  CallEnvironment environment;
  environment.runtime = &runtime;
  return runDecoded(host, arguments, options, environment);
}

CallReport runGateway(HostInterface& host, const CallOptions& defaults) {
  const GatewayArguments arguments = decodeArguments(host);
  // The runtime then comes from options.backend inside detectEdges, with an empty environment.
  return runDecoded(host, arguments, decodeOptions(host, defaults), {});
}

}  // namespace quarlen
