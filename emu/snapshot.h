// Snapshots of the whole board: the board's models and the core in one state. The same
// bytes serve in memory (the history of reverse execution) and in a file, where
// sim::SnapshotFile adds the header that names the image and checks the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emu/core.h"
#include "sim/state.h"

namespace emu {

// The identity of an image for snapshot files: the CRC-32 and size of what it loads
// (every segment's address, length and bytes), and `name` for messages.
sim::ImageIdentity image_identity(const ElfImage& image, const std::string& name);

// The state of the board and its core now (between runs).
std::vector<uint8_t> save_state(Core& core);
// Loads a state saved by save_state(). All or nothing: when the state cannot be read the
// board and core are as they were, and `error` says why.
bool load_state(Core& core, const std::vector<uint8_t>& state, std::string& error);

// The same, to and from a snapshot file of the loaded image.
bool save_state_file(Core& core, const sim::ImageIdentity& image, const std::string& path,
                     std::string& error);
bool load_state_file(Core& core, const sim::ImageIdentity& image, const std::string& path,
                     std::string& error);

}  // namespace emu
