// The boot loader's steps (firmware/boot/): the image check and the update from the card.
#pragma once

#include <cstdint>

namespace boot {

// True when flash holds a valid application image at its base (boot/image_format.h):
// vector words programmed, the image record's magic and length right, the check word
// equal to the CRC-32 of the image.
bool image_valid();

// What an attempt to update from the card came to.
enum class Update {
  kNone,     // no card, no volume or no update file: nothing to do
  kDone,     // the image was programmed, verified and the file renamed
  kRefused,  // the file is not a valid update; flash is as it was
  kFailed,   // programming or verifying failed; the file stays for the next boot
};

// Looks for the update file on the card's first partition and, when it is a valid
// update, programs its image at the application's base sector by sector, verifies it and
// renames the file. Says on the console what it did, except when there was nothing to do.
Update update_from_card();

// The console's character writer (UART0), for rprintf.
int console_putc(int c);

// Puts the SPI pins, SPI0 and the card-select line back as reset leaves them.
void release_card();

}  // namespace boot
