// The commands a debugger reaches with "monitor ..." (the remote protocol's qRcmd): a
// table of commands by name, each with its arguments, a line of help and a handler. The
// front end fills it with what its board can do; "help" is always there and lists them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace debug {

class Monitor {
 public:
  struct Result {
    bool ok = true;
    std::string output;  // shown by the debugger; for a failure, the reason
  };
  using Handler = std::function<Result(std::string_view args)>;

  struct Command {
    std::string name;
    std::string args;  // as the help shows them ("FILE"), or empty
    std::string help;
    Handler handler;
  };

  Monitor();

  void add(Command command);
  // Runs one command line ("savestate /tmp/a.snap"): the first word names the command,
  // the rest of the line (trimmed) is its argument.
  Result run(std::string_view line) const;
  std::string help() const;

  static Result ok(std::string output = "") { return {true, std::move(output)}; }
  static Result failure(std::string why) { return {false, std::move(why)}; }

 private:
  std::vector<Command> commands_;
};

}  // namespace debug
