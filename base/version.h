// The version of quarlen, as the Octave package, the Python package and quarlen('info') give it.
#pragma once

namespace quarlen {

inline constexpr const char* VERSION = "1.1.0";

}  // namespace quarlen
