// The seam between the board's thread and the web view's server: updates one way,
// commands the other. The server implements it; tests of the board's side use their own.
#pragma once

#include <vector>

#include "protocol.h"

namespace web {

class BoardLink {
 public:
  virtual ~BoardLink() = default;
  // Never waits longer than a short lock.
  virtual void publish(Update update) = 0;
  virtual bool commands_pending() const = 0;
  // The commands in the order they arrived, at most kMaxPendingCommands.
  virtual std::vector<Command> take_commands() = 0;
};

}  // namespace web
