/*
 * Looks up and runs the text commands that a debugger sends. run() cuts a line into name and
 * argument, checks the argument against the entry's args text and calls its handler; a failure
 * comes back as text in the Result. The table keeps the order of insertion, which is also the
 * order of help().
 */
#include "monitor.h"

#include <algorithm>

namespace debug {

namespace {

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Monitor::Monitor() {
  add({"help", "", "list the monitor commands", [this](std::string_view) { return ok(help()); }});
}

void Monitor::add(Command command) {
  const auto same = [&](const Command& c) { return c.name == command.name; };
  // A command added under an existing name replaces the old one and moves to the end.
  commands_.erase(std::remove_if(commands_.begin(), commands_.end(), same), commands_.end());
  commands_.push_back(std::move(command));
}

Monitor::Result Monitor::run(std::string_view line) const {
  line = trim(line);
  const size_t end = line.find_first_of(" \t");
  const std::string_view name = line.substr(0, end);
  const std::string_view args = end == std::string_view::npos ? "" : trim(line.substr(end));
  for (const Command& c : commands_) {
    if (c.name != name) continue;
    // An empty args text means that no argument is allowed, any other that one is required.
    if (c.args.empty() && !args.empty())
      return failure("monitor " + c.name + " takes no arguments\n");
    if (!c.args.empty() && args.empty())
      return failure("usage: monitor " + c.name + " " + c.args + "\n");
    return c.handler(args);
  }
  return failure("unknown monitor command '" + std::string(name) +
                 "'; 'monitor help' lists them\n");
}

std::string Monitor::help() const {
  size_t width = 0;
  // "savestate FILE" is 9 + 1 + 4 = 14 wide, so "help" would be padded to 14.
  for (const Command& c : commands_)
    width = std::max(width, c.name.size() + (c.args.empty() ? 0 : c.args.size() + 1));
  std::string out;
  for (const Command& c : commands_) {
    std::string usage = c.name + (c.args.empty() ? "" : " " + c.args);
    usage.resize(width, ' ');
    out += "monitor " + usage + "  " + c.help + "\n";
  }
  return out;
}

}  // namespace debug
