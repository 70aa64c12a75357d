// The trace's filter: a regular expression searched in register names. Apart from the
// rest of the trace, since <regex> is most of what compiling the trace costs and a name
// is matched only once (MmioTrace::keeps remembers the answer).
#include <memory>
#include <regex>

#include "mmio_trace.h"

namespace debug {

bool MmioTrace::set_filter(const std::string& pattern, std::string& error) {
  // No exceptions cross this interface: a bad pattern is reported as false.
  try {
    auto filter =
        std::make_shared<const std::regex>(pattern, std::regex::ECMAScript | std::regex::optimize);
    filter_ = [filter](const std::string& name) { return std::regex_search(name, *filter); };
    matches_.clear();
  } catch (const std::regex_error& e) {
    error = "bad trace filter '" + pattern + "': " + e.what();
    return false;
  }
  return true;
}

}  // namespace debug
