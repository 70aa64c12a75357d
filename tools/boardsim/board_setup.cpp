#include <cstdio>
#include <cstdlib>
#include <memory>

#include "session.h"
#include "sim/sd_card.h"

namespace boardsim {

namespace {

// The SD card slot: empty, an image file, or (by default) the board's blank card in memory.
void configure_card(sim::SdCard& card, const Options& options) {
  if (options.no_card) {
    card.set_inserted(false);
    return;
  }
  if (options.card.empty()) return;
  auto storage = std::make_unique<sim::FileCardStorage>(options.card, sim::SdCard::kDefaultSize);
  if (!storage->ok()) {
    std::fprintf(stderr, "boardsim: cannot open card image %s\n", storage->error().c_str());
    std::exit(kExitUsage);
  }
  if (storage->size_bytes() == 0) {
    std::fprintf(stderr, "boardsim: card image %s is empty\n", options.card.c_str());
    std::exit(kExitUsage);
  }
  card.set_storage(std::move(storage));
}

}  // namespace

void configure_board(Session& session, const Options& options) {
  configure_card(session.board().card, options);
}

}  // namespace boardsim
