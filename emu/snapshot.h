// Snapshots of the whole board: the board's models and the core in one state. The same
// bytes serve in memory (the history of reverse execution) and in a file, where
// sim::SnapshotFile adds the header that names the image and checks the bytes.
//
// A front end adds the parts of the bench it owns (the keys still to be typed, the place
// in its scenario, the history of its value change dump) as `extra`, visited after the
// board and the core.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emu/core.h"
#include "sim/state.h"

namespace emu {

using StateExtra = std::function<void(sim::StateVisitor&)>;

// The identity of an image for snapshot files: the CRC-32 and size of what it loads
// (every segment's address, length and bytes), and `name` for messages.
sim::ImageIdentity image_identity(const ElfImage& image, const std::string& name);

// The state of the board and its core now (between runs). `portable`: a state that
// stands on its own in another process (a file); otherwise it may name what this process
// keeps (the card's journal of writes), which is what the in-process history wants.
std::vector<uint8_t> save_state(Core& core, const StateExtra& extra = {}, bool portable = true);
// Loads a state saved by save_state(). All or nothing: when the state cannot be read the
// board and core are as they were, and `error` says why.
bool load_state(Core& core, const std::vector<uint8_t>& state, std::string& error,
                const StateExtra& extra = {});
// Loads a state this process saved itself, without keeping the present to go back to.
bool restore_state(Core& core, const std::vector<uint8_t>& state, std::string& error,
                   const StateExtra& extra = {});

// The same, to and from a snapshot file of the loaded image.
bool save_state_file(Core& core, const sim::ImageIdentity& image, const std::string& path,
                     std::string& error, const StateExtra& extra = {});
bool load_state_file(Core& core, const sim::ImageIdentity& image, const std::string& path,
                     std::string& error, const StateExtra& extra = {});

}  // namespace emu
