#include "board_setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "emu/core.h"

namespace boardsim {

bool check_vector_base(const emu::ElfImage& image, std::string& error) {
  for (const emu::Segment& seg : image.segments()) {
    if (seg.address <= emu::kVectorBase && emu::kVectorBase - seg.address < seg.bytes.size())
      return true;
  }
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "nothing at the reset vector 0x%08X, where the board starts the image; it is "
                "linked to start at 0x%08X",
                static_cast<unsigned>(emu::kVectorBase), static_cast<unsigned>(image.entry()));
  error = buf;
  return false;
}

bool check_image(const std::string& path, std::string& error) {
  const auto image = emu::ElfImage::load(path, error);
  return image && check_vector_base(*image, error);
}

bool check_card_image(const std::string& path, bool create, std::string& error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && create) return true;
    if (errno == ENOENT) {
      error = "card image " + path + " does not exist (create: true makes a blank one)";
      return false;
    }
    error = "cannot open card image " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    error = "card image " + path + " is not a file";
    return false;
  }
  if (S_ISREG(st.st_mode) && st.st_size == 0) {
    error = "card image " + path + " is empty";
    return false;
  }
  if (S_ISREG(st.st_mode) && st.st_size % sim::CardStorage::kBlockSize != 0) {
    error = "card image " + path + " is " + std::to_string(st.st_size) +
            " bytes, not a whole number of 512-byte blocks";
    return false;
  }
  return true;
}

bool configure_card(sim::SdCard& card, const CardSetup& setup, std::string& error) {
  switch (setup.kind) {
    case CardSetup::Kind::kNone:
      // The blank card, out of the slot: a card-insert step puts it in.
      card.set_storage(std::make_unique<sim::MemoryCardStorage>(kBlankCardBytes));
      card.set_inserted(false);
      return true;
    case CardSetup::Kind::kBlank:
      card.set_storage(std::make_unique<sim::MemoryCardStorage>(kBlankCardBytes));
      return true;
    case CardSetup::Kind::kImage:
      break;
  }
  if (!check_card_image(setup.path, setup.create, error)) return false;
  auto storage = std::make_unique<sim::FileCardStorage>(setup.path, kBlankCardBytes);
  if (!storage->ok()) {
    error = "cannot open card image " + storage->error();
    return false;
  }
  card.set_storage(std::move(storage));
  return true;
}

}  // namespace boardsim
