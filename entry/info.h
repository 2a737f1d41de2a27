// What a call would run on now: quarlen('info') in MATLAB and Octave, quarlen.info() in Python.
#pragma once

#include <string>
#include <vector>

namespace quarlen {

struct ModuleInfo {
  std::string version;
  std::vector<std::string> backends;  // built in: "cpu", and "cuda" when compiled with it
  std::string backend;                // what a call with 'Backend','auto' uses now
  std::string device;                 // the device it runs on
  std::string reason;                 // why a built-in backend is not used, or empty
  unsigned workers = 0;               // the default CPU worker count
  std::string simd;                   // the vector instruction set chosen at run time
};

ModuleInfo moduleInfo();

}  // namespace quarlen
