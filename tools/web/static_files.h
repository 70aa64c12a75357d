// The page's files, read once from the build tree into memory when the server starts. A
// request names one of them exactly or gets nothing: no request ever reaches the file
// system, so no path (with "..", "%2e", a link or anything else) can lead outside.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace web {

class StaticFiles {
 public:
  struct File {
    std::string body;
    const char* type;  // the Content-Type
  };

  // Every regular file below `root` whose kind the page uses (HTML, scripts, styles, maps,
  // images), by its path from `root`; links and other kinds are left out. False, with the
  // reason in `error`, when `root` cannot be read or holds no index.html.
  bool load(const std::string& root, std::string& error);

  // The file a request target names: "/" is "/index.html"; a query ("?...") is ignored.
  // Null for anything else.
  const File* find(std::string_view target) const;

  size_t size() const { return files_.size(); }

 private:
  std::map<std::string, File, std::less<>> files_;  // "/index.html", "/vendor/xterm.mjs", ...
};

// The Content-Type served for a file name, or null for a kind that is not served.
const char* content_type(std::string_view name);

}  // namespace web
