/*
 * Reads the servable files below a directory into a map keyed by request path, then answers
 * lookups from that map alone. load() must succeed before find() has a full set to offer. The
 * suffix table decides both which files are taken in and what type they are served as.
 */
#include "static_files.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace web {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size is compared first, since the subtraction would wrap for a name shorter than the
  // suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

const char* content_type(std::string_view name) {
  static constexpr struct {
    const char* suffix;
    const char* type;
  } kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".map", "application/json"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
  };
  for (const auto& t : kTypes)
    if (ends_with(name, t.suffix)) return t.type;
  // Null also tells load() to leave the file out.
  return nullptr;
}

bool StaticFiles::load(const std::string& root, std::string& error) {
  namespace fs = std::filesystem;
  files_.clear();
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) {
    error = "cannot read the page's files in " + root + ": " + ec.message();
    return false;
  }
  // Errors end the loop through ec and are reported after it, so a directory read halfway does not
  // count as loaded.
  for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // is_regular_file() follows links, so a link to a file passes it and needs the second test.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    // With the root /srv/page, the file /srv/page/vendor/xterm.mjs becomes "/vendor/xterm.mjs".
    const std::string name = "/" + it->path().lexically_relative(base).generic_string();
    const char* type = content_type(name);
    if (!type) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) {
      error = "cannot read " + it->path().string();
      return false;
    }
    std::ostringstream body;
    body << in.rdbuf();
    files_[name] = File{body.str(), type};
  }
  if (ec) {
    error = "cannot read the page's files in " + root + ": " + ec.message();
    return false;
  }
  if (!files_.count("/index.html")) {
    error = "no index.html in " + root + " (is the page built?)";
    return false;
  }
  return true;
}

const StaticFiles::File* StaticFiles::find(std::string_view target) const {
  // Without a "?" find() gives npos and the whole target stays. "/?a=1" becomes "/" and then
  // "/index.html"; percent escapes are not decoded.
  target = target.substr(0, target.find('?'));
  if (target == "/") target = "/index.html";
  const auto it = files_.find(target);
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace web
