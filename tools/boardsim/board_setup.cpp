#include "session.h"

namespace boardsim {

void configure_board(Session& session, const Options& options) {
  (void)session;
  (void)options;
}

}  // namespace boardsim
