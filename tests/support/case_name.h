// The name of a parameterised test case made from its description: letters and digits
// kept, every other run of characters one underscore ("4085 clusters" -> "4085_clusters").
#pragma once

#include <cctype>
#include <string>

namespace test_support {

inline std::string case_name(const std::string& description) {
  std::string name;
  for (const char c : description) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

}  // namespace test_support
