/*
 * Builds in-memory hosts for single images and stacks and answers the gateway's queries from the
 * stored inputs, where input k is arguments[k - 2] because input 1 is the image. Results are
 * allocated into the host's own vector, and a stack's result is recorded with its per-frame column
 * count.
 */
#include "frontends/inmemory/in_memory_host.h"

#include <new>
#include <utility>

namespace quarlen {

InMemoryHost InMemoryHost::call(std::vector<std::uint8_t> image, std::size_t rows, std::size_t columns,
                                std::size_t planes, double channels, double thresholdLow, double thresholdHigh,
                                double hysteresisIts, double sigma) {
  InMemoryHost host;
  host.image = std::move(image);
  host.rows = rows;
  host.columnsTimesPlanes = columns * planes;
  host.arguments = {channels, thresholdLow, thresholdHigh, hysteresisIts, sigma};
  return host;
}

InMemoryHost InMemoryHost::stackCall(std::vector<std::uint8_t> image, std::size_t rows, std::size_t columns,
                                     std::size_t planes, std::size_t frames, double channels, double thresholdLow,
                                     double thresholdHigh, double hysteresisIts, double sigma) {
  // A stack is passed as one image whose columns span every frame: 4 columns, 3 planes and 2
  // frames give columnsTimesPlanes 24.
  InMemoryHost host = call(std::move(image), rows, columns, planes * frames, channels, thresholdLow, thresholdHigh,
                           hysteresisIts, sigma);
  // A non-empty shape replaces the 2-D default that imageInput otherwise reports.
  host.dimensions = {rows, columns, planes, frames};
  return host;
}

ScalarInput InMemoryHost::scalarInput(int k) const {
  const InputValue& v = arguments.at(static_cast<std::size_t>(k - 2));
  ScalarInput s;
  s.className = v.className;
  s.logical = v.className == "logical";
  // The char class counts as non-numeric even when no text is set.
  s.numeric = !s.logical && !v.text && v.className != "cell" && v.className != "struct" &&
              v.className != "function_handle" && v.className != "char";
  s.complex = v.complex;
  s.sparse = v.sparse;
  // For text, the element count is the string's length.
  s.elements = v.text ? v.text->size() : v.elements.size();
  if (!v.elements.empty()) s.value = v.elements.front();
  return s;
}

std::optional<std::string> InMemoryHost::textInput(int k) const {
  return arguments.at(static_cast<std::size_t>(k - 2)).text;
}

MaskInput InMemoryHost::maskInput(int k) const {
  const InputValue& v = arguments.at(static_cast<std::size_t>(k - 2));
  const ScalarInput s = scalarInput(k);
  MaskInput m;
  m.className = v.className;
  m.numeric = s.numeric;
  m.logical = s.logical;
  m.complex = v.complex;
  m.sparse = v.sparse;
  if (!(m.numeric || m.logical)) return m;
  // Text reads as a single row, and a zero-row array also reads with zero columns.
  m.rows = v.text ? 1 : v.rows;
  m.columns = v.columns != 0 ? v.columns : v.elements.size();
  if (v.rows == 0) m.columns = 0;
  // The mask is filled only for real, non-sparse data, each nonzero element becoming 1.
  if (!m.complex && !m.sparse)
    for (double e : v.elements) m.inside.push_back(e != 0.0 ? 1 : 0);
  return m;
}

ImageInput InMemoryHost::imageInput() const {
  ImageInput input;
  input.className = imageClass;
  input.complex = imageComplex;
  // The shape and bytes are given only for a real uint8 image; any other image reports just its
  // class and complexity.
  if (imageClass == "uint8" && !imageComplex) {
    input.rows = rows;
    input.columnsTimesPlanes = columnsTimesPlanes;
    input.bytes = image.data();
    input.dimensions = dimensions.empty() ? std::vector<std::size_t>{rows, columnsTimesPlanes} : dimensions;
  }
  return input;
}

std::uint8_t* InMemoryHost::createResult(std::size_t resultRowCount, std::size_t columns, ResultForm form) {
  // When refusing, nothing is recorded.
  if (throwOnResult) throw std::bad_alloc();
  if (refuseResult) return nullptr;
  resultRows = resultRowCount;
  resultColumns = columns;
  resultForm = form;
  resultCreated = true;
  // A logical result has one byte per pixel, any other three planes: 2 rows by 5 columns gives 30
  // bytes.
  result.assign(resultRowCount * columns * (form == ResultForm::logical ? 1 : 3), poisonResult.value_or(0));
  return result.data();
}

std::uint8_t* InMemoryHost::createStackResult(std::size_t resultRowCount, std::size_t columns, std::size_t frames,
                                              ResultForm form) {
  std::uint8_t* data = createResult(resultRowCount, columns * frames, form);
  // After a successful allocation, the per-frame column count replaces the total.
  if (resultCreated) {
    resultColumns = columns;
    resultFrames = frames;
  }
  return data;
}

}  // namespace quarlen
