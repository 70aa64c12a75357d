// The parts of a board set-up that are checked before anything runs and applied to a
// fresh board: the image, the card in the slot.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "cardtool/commands.h"
#include "emu/elf_image.h"
#include "scenario.h"
#include "sim/sd_card.h"

namespace boardsim {

// A blank card, in memory or as a new image file: the size cardtool formats by default.
inline constexpr uint64_t kBlankCardBytes = cardtool::kDefaultImageBytes;

// Whether `image` puts something at the reset vector, where the board starts it; false
// with the address it was linked for in `error`.
bool check_vector_base(const emu::ElfImage& image, std::string& error);
// Whether `path` is an ELF image the board can start; false with the reason in `error`.
bool check_image(const std::string& path, std::string& error);
// Whether a card image file has a usable size (whole blocks, not empty); a missing one
// is fine when it is to be created. False with the reason in `error`.
bool check_card_image(const std::string& path, bool create, std::string& error);

// The contents of a card image file as a snapshot checks them: a CRC-32 over the number
// and bytes of every block that is not all zeros, leaving out the blocks `skip` names
// (those a snapshot carries itself). The holes of a sparse file are not read. False with
// the reason in `error`.
bool card_image_digest(const std::string& path, const std::set<uint64_t>& skip, uint32_t& digest,
                       std::string& error);

// Puts the card of `setup` in the slot: the blank card, an image file, or none (the
// blank card, removed).
bool configure_card(sim::SdCard& card, const CardSetup& setup, std::string& error);

}  // namespace boardsim
