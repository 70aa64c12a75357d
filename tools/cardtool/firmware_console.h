// What the firmware's storage code prints through rprintf (its diagnostics, such as
// "Failed Reading Header"), collected so that cardtool can put it into its own message.
#pragma once

#include <string>

namespace cardtool {

// Sends rprintf output into the collection; idempotent.
void capture_firmware_console();

// What was printed since the last call, on one line (line breaks become spaces).
std::string take_firmware_console();

}  // namespace cardtool
