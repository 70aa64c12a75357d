#include "emu/snapshot.h"

namespace emu {

namespace {

constexpr uint32_t kSnapshotVersion = 1;

void visit(Core& core, sim::StateVisitor& v) {
  sim::StateSection s(v, "snapshot", kSnapshotVersion);
  core.visit_state(v);
}

}  // namespace

sim::ImageIdentity image_identity(const ElfImage& image, const std::string& name) {
  sim::ImageIdentity id;
  id.name = name;
  for (const Segment& seg : image.segments()) {
    const auto length = static_cast<uint32_t>(seg.bytes.size());
    uint8_t header[8];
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

std::vector<uint8_t> save_state(Core& core) {
  sim::StateWriter w;
  visit(core, w);
  return w.take();
}

bool load_state(Core& core, const std::vector<uint8_t>& state, std::string& error) {
  // Models apply what they read as they go: keep the present to go back to should a
  // later part of the state be unreadable.
  const std::vector<uint8_t> before = save_state(core);
  sim::StateReader r(state);
  visit(core, r);
  if (r.ok() && !r.at_end()) r.fail("bytes left over after the snapshot");
  if (r.ok()) return true;
  error = r.error();
  sim::StateReader back(before);
  visit(core, back);
  return false;
}

bool save_state_file(Core& core, const sim::ImageIdentity& image, const std::string& path,
                     std::string& error) {
  return sim::SnapshotFile::write(path, image, save_state(core), error);
}

bool load_state_file(Core& core, const sim::ImageIdentity& image, const std::string& path,
                     std::string& error) {
  std::vector<uint8_t> state;
  if (!sim::SnapshotFile::read(path, image, state, error)) return false;
  if (load_state(core, state, error)) return true;
  error = path + ": " + error;
  return false;
}

}  // namespace emu
