/*
 * Runs saving and loading through one routine, visit(), which takes either a writer or a reader,
 * so both follow the same order: board, core, then the caller's extra. A save returns the bytes
 * the writer gathered; a load also demands that none are left over. The file functions wrap this
 * with SnapshotFile, and a file it rejects never reaches the models.
 */
#include "emu/snapshot.h"

namespace emu {

namespace {

constexpr uint32_t kSnapshotVersion = 2;

void visit(Core& core, sim::StateVisitor& v, const StateExtra& extra) {
  sim::StateSection s(v, "snapshot", kSnapshotVersion);
  if (s.version() < 2) {
    v.fail("a snapshot of the core alone (version 1); this bench needs the whole board");
    return;
  }
  // The board first: the core takes its interrupt line from the VIC.
  core.board().visit_state(v);
  core.visit_state(v);
  // A state saved with extra but read without it leaves the bench bytes unread, which read_state()
  // rejects, so both sides must pass it alike.
  if (extra) {
    sim::StateSection bench(v, "bench", 1);
    extra(v);
  }
}

bool read_state(Core& core, const std::vector<uint8_t>& state, std::string& error,
                const StateExtra& extra) {
  sim::StateReader r(state);
  visit(core, r, extra);
  if (r.ok() && !r.at_end()) r.fail("bytes left over after the snapshot");
  if (r.ok()) return true;
  error = r.error();
  return false;
}

}  // namespace

sim::ImageIdentity image_identity(const ElfImage& image, const std::string& name) {
  sim::ImageIdentity id;
  id.name = name;
  for (const Segment& seg : image.segments()) {
    const auto length = static_cast<uint32_t>(seg.bytes.size());
    uint8_t header[8];
    // Little-endian by shifts, so the CRC is the same on every host: address 0x1234 gives 34 12 00
    // 00. Each CRC continues from the last, so segment order counts too.
    for (int i = 0; i < 4; ++i) {
      header[i] = static_cast<uint8_t>(seg.address >> (8 * i));
      header[4 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    id.crc = sim::crc32(header, sizeof header, id.crc);
    id.crc = sim::crc32(seg.bytes.data(), seg.bytes.size(), id.crc);
    id.size += length;
  }
  return id;
}

std::vector<uint8_t> save_state(Core& core, const StateExtra& extra, bool portable) {
  sim::StateWriter w(portable);
  visit(core, w, extra);
  return w.take();
}

bool load_state(Core& core, const std::vector<uint8_t>& state, std::string& error,
                const StateExtra& extra) {
  // Models apply what they read as they go: keep the present to go back to should a
  // later part of the state be unreadable.
  const std::vector<uint8_t> before = save_state(core, extra);
  if (read_state(core, state, error, extra)) return true;
  // The rollback's own message goes here, so that error keeps the reason for the first failure.
  std::string ignored;
  read_state(core, before, ignored, extra);
  return false;
}

bool restore_state(Core& core, const std::vector<uint8_t>& state, std::string& error,
                   const StateExtra& extra) {
  return read_state(core, state, error, extra);
}

bool save_state_file(Core& core, const sim::ImageIdentity& image, const std::string& path,
                     std::string& error, const StateExtra& extra) {
  return sim::SnapshotFile::write(path, image, save_state(core, extra), error);
}

bool load_state_file(Core& core, const sim::ImageIdentity& image, const std::string& path,
                     std::string& error, const StateExtra& extra) {
  std::vector<uint8_t> state;
  if (!sim::SnapshotFile::read(path, image, state, error)) return false;
  if (load_state(core, state, error, extra)) return true;
  error = path + ": " + error;
  return false;
}

}  // namespace emu
