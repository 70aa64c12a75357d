/*
 * Turns model state into tagged, length-prefixed bytes and back, and wraps those bytes in a
 * checked snapshot file. The writer appends to one buffer and patches each section's length when
 * the section closes. The reader moves one cursor over the same bytes, bounded by the innermost
 * open section, and stops at the first error. Both keep a stack of open sections, so
 * begin_section() and end_section() must pair up, and both directions must visit fields in the
 * same order. Unpacking a file checks its structure, checksum and image identity before it hands
 * out any state.
 */
#include "sim/state.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

constexpr char kSectionTag = 'S';
constexpr char kFieldTag = 'F';
// A name's length is stored in one byte, which sets this bound.
constexpr size_t kMaxName = 255;

constexpr char kMagic[8] = {'B', 'O', 'A', 'R', 'D', 'S', 'N', 'P'};

// Starts at the highest byte and shifts down to the lowest, so the bytes 34 12 give 0x1234. At
// most 8 bytes fit in the result.
uint64_t get_le(const uint8_t* p, size_t size) {
  uint64_t v = 0;
  for (size_t i = size; i-- > 0;) v = v << 8 | p[i];
  return v;
}

void put_le(std::vector<uint8_t>& out, uint64_t v, size_t size) {
  for (size_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Each entry is the CRC effect of one byte value, found by shifting it through the reflected
// polynomial bit by bit, so that crc32() can take a whole byte per step.
std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

}  // namespace

// The inversion on entry undoes the one on exit of the previous call, so passing an earlier result
// as `crc` gives the same value as one call over the joined data. pack() and unpack() use this to
// cover the header and the state without copying them together.
uint32_t crc32(const void* data, size_t size, uint32_t crc) {
  static const std::array<uint32_t, 256> table = make_crc_table();
  const auto* p = static_cast<const uint8_t*>(data);
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Travels as a blob, through a temporary copy. The string is replaced only when a load succeeded
// and the section is new enough to hold the field; blob() itself does not report a skip.
void StateVisitor::text(std::string_view name, std::string& value, uint32_t since) {
  std::vector<uint8_t> bytes(value.begin(), value.end());
  blob(name, bytes, since);
  if (loading() && ok() && !(since != 0 && version() < since))
    value.assign(bytes.begin(), bytes.end());
}

// ---- Writer ----------------------------------------------------------------------------

void StateWriter::put_name(char tag, std::string_view name) {
  out_.push_back(static_cast<uint8_t>(tag));
  // Longer names are cut to fit the length byte. The reader compares against the full name, so a
  // name must stay within 255 bytes to be found again.
  const size_t n = name.size() < kMaxName ? name.size() : kMaxName;
  out_.push_back(static_cast<uint8_t>(n));
  out_.insert(out_.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n));
}

void StateWriter::put_u32(uint32_t v) { put_le(out_, v, 4); }

void StateWriter::put_field(std::string_view name, const void* data, size_t size) {
  put_name(kFieldTag, name);
  put_u32(static_cast<uint32_t>(size));
  const auto* p = static_cast<const uint8_t*>(data);
  out_.insert(out_.end(), p, p + size);
}

uint32_t StateWriter::begin_section(std::string_view name, uint32_t version) {
  put_name(kSectionTag, name);
  put_u32(version);
  // Records where the length placeholder will start; it has to be taken before the placeholder is
  // written.
  open_.push_back({out_.size(), version});
  put_u32(0);  // the body length, filled in by end_section()
  return version;
}

// Sections close from the inside out, so the finished bytes of an inner section count towards the
// outer one's length. Without an open section this does nothing.
void StateWriter::end_section() {
  if (open_.empty()) return;
  const size_t at = open_.back().length_at;
  open_.pop_back();
  // The 4 bytes of the length itself are not part of the body: with the placeholder at 10 and the
  // buffer now 30 bytes long, the length is 16.
  const auto length = static_cast<uint32_t>(out_.size() - at - 4);
  for (size_t i = 0; i < 4; ++i) out_[at + i] = static_cast<uint8_t>(length >> (8 * i));
}

// An absent field leaves no trace in the output, not even its name; the reader skips it by the
// same test on `since`.
void StateWriter::bytes(std::string_view name, void* data, size_t size, uint32_t since) {
  if (!absent(since)) put_field(name, data, size);
}

void StateWriter::blob(std::string_view name, std::vector<uint8_t>& data, uint32_t since) {
  if (!absent(since)) put_field(name, data.data(), data.size());
}

bool StateWriter::integer(std::string_view name, uint64_t& raw, size_t size, uint32_t since) {
  if (absent(since)) return false;
  put_name(kFieldTag, name);
  put_u32(static_cast<uint32_t>(size));
  put_le(out_, raw, size);
  return true;
}

// ---- Reader ----------------------------------------------------------------------------

std::string StateReader::place() const {
  // Joins the names of the open sections from the outside in, such as "board/uart0", or gives
  // "state" when none is open.
  std::string p;
  for (const Open& o : open_) p += (p.empty() ? "" : "/") + o.name;
  return p.empty() ? "state" : p;
}

// Only the first error is kept. Setting it makes ok() false, which is what turns the later reads
// into no-ops.
void StateReader::fail(const std::string& what) {
  if (ok()) error_ = place() + ": " + what;
}

bool StateReader::read_u32(uint32_t& v) {
  // The cursor never passes limit(), so the subtraction cannot wrap around, whatever the remaining
  // bytes hold.
  if (limit() - pos_ < 4) return false;
  v = static_cast<uint32_t>(get_le(data_ + pos_, 4));
  pos_ += 4;
  return true;
}

// The cursor moves only on success, past the tag, the length byte and the name. A wrong tag or a
// name that runs beyond the current section gives false without setting an error; the callers
// choose the message.
bool StateReader::read_name(char tag, std::string& name) {
  if (limit() - pos_ < 2 || data_[pos_] != static_cast<uint8_t>(tag)) return false;
  const size_t n = data_[pos_ + 1];
  if (limit() - pos_ - 2 < n) return false;
  name.assign(reinterpret_cast<const char*>(data_ + pos_ + 2), n);
  pos_ += 2 + n;
  return true;
}

// Only peeks: the cursor stays put and no error is set, so a caller can go on with something else
// when the answer is false.
bool StateReader::next_section_is(std::string_view name) const {
  if (!ok() || limit() - pos_ < 2 + name.size() || data_[pos_] != kSectionTag ||
      data_[pos_ + 1] != name.size())
    return false;
  return std::memcmp(data_ + pos_ + 2, name.data(), name.size()) == 0;
}

// Checks the name, then the stored version and length, and narrows limit() to the section's body.
// Returns 0 on any failure, including when an earlier error is already set.
uint32_t StateReader::begin_section(std::string_view name, uint32_t version) {
  // An unreadable section is still pushed, so that end_section() stays balanced.
  Open open{std::string(name), limit(), 0};
  if (ok()) {
    const size_t start = pos_;
    std::string found;
    uint32_t stored = 0, length = 0;
    if (pos_ == limit()) {
      fail("section '" + std::string(name) + "' missing");
    } else if (!read_name(kSectionTag, found)) {
      // Goes back to the same spot to try it as a field, so that the message can say what was
      // found there.
      pos_ = start;
      std::string field;
      fail(read_name(kFieldTag, field)
               ? "field '" + field + "' where section '" + std::string(name) + "' was expected"
               : "damaged before section '" + std::string(name) + "'");
    } else if (found != name) {
      // A name mismatch is an error, not a reason to search on: sections are matched strictly in
      // order.
      fail("section '" + found + "' where '" + std::string(name) + "' was expected");
    } else if (!read_u32(stored) || !read_u32(length) || limit() - pos_ < length) {
      // The operands run left to right: the version is read first, then the length, and only then
      // is the length compared with what remains.
      fail("section '" + found + "' cut short");
    } else if (stored > version) {
      // Pushed before fail() so that the reported place includes this section, and returned from
      // here so that it is not pushed twice.
      open_.push_back(open);
      fail("version " + std::to_string(stored) + " is newer than this build reads (" +
           std::to_string(version) + ")");
      return 0;
    } else {
      open.end = pos_ + length;
      open.version = stored;
    }
  }
  open_.push_back(open);
  return ok() ? open.version : 0;
}

// Requires the body to have been read to its last byte; leftovers are an error named after the
// first unread item. The section is popped even after an error, which keeps the nesting balanced.
void StateReader::end_section() {
  if (open_.empty()) return;
  if (ok() && pos_ != open_.back().end) {
    std::string name;
    // The cursor is short of the section's end here, so there is at least one byte to look at.
    const bool section = data_[pos_] == kSectionTag;
    fail(read_name(section ? kSectionTag : kFieldTag, name)
             ? (section ? "section '" : "field '") + name + "' left over at the end"
             : "damaged at the end");
  }
  if (ok()) pos_ = open_.back().end;
  open_.pop_back();
}

// Returns a pointer into the reader's input, not a copy, so it is valid only as long as that
// buffer. The cursor is already past the value on return; checking `size` is left to the caller.
const uint8_t* StateReader::take_field(std::string_view name, size_t& size) {
  const size_t start = pos_;
  std::string found;
  uint32_t length = 0;
  if (pos_ == limit()) {
    fail("field '" + std::string(name) + "' missing");
  } else if (!read_name(kFieldTag, found)) {
    pos_ = start;
    fail(read_name(kSectionTag, found)
             ? "section '" + found + "' where field '" + std::string(name) + "' was expected"
             : "damaged before field '" + std::string(name) + "'");
  } else if (found != name) {
    fail("field '" + found + "' where '" + std::string(name) + "' was expected");
  } else if (!read_u32(length) || limit() - pos_ < length) {
    fail("field '" + found + "' cut short");
  } else {
    const uint8_t* value = data_ + pos_;
    pos_ += length;
    size = length;
    return value;
  }
  return nullptr;
}

// False means `raw` was not touched, which lets field() leave the caller's variable as it was.
bool StateReader::integer(std::string_view name, uint64_t& raw, size_t size, uint32_t since) {
  if (skipped(since)) return false;
  size_t stored = 0;
  const uint8_t* value = take_field(name, stored);
  if (!value) return false;
  // No widening or narrowing: a field stored in 1 byte is refused for a 4-byte variable.
  if (stored != size) {
    fail("field '" + std::string(name) + "' holds " + std::to_string(stored) + " bytes, " +
         std::to_string(size) + " expected");
    return false;
  }
  raw = get_le(value, size);
  return true;
}

// The stored length must equal `size` exactly before anything is copied, so `data` is neither
// overrun nor partly filled.
void StateReader::bytes(std::string_view name, void* data, size_t size, uint32_t since) {
  if (skipped(since)) return;
  size_t stored = 0;
  const uint8_t* value = take_field(name, stored);
  if (!value) return;
  if (stored != size) {
    fail("field '" + std::string(name) + "' holds " + std::to_string(stored) + " bytes, " +
         std::to_string(size) + " expected");
    return;
  }
  std::memcpy(data, value, size);
}

// Takes whatever length was stored, so limits such as a FIFO's depth are for the model to check.
// On a skip or an error `data` keeps its contents.
void StateReader::blob(std::string_view name, std::vector<uint8_t>& data, uint32_t since) {
  if (skipped(since)) return;
  size_t stored = 0;
  const uint8_t* value = take_field(name, stored);
  if (value) data.assign(value, value + stored);
}

// ---- Snapshot files ----------------------------------------------------------------------

namespace {

// Offsets in the header.
constexpr size_t kVersionAt = sizeof kMagic;
constexpr size_t kCheckedFrom = kVersionAt + 4;  // the checksum covers everything after
// Checksum, size and name length follow the version: 12 + 4 + 4 + 2 = 22 bytes, with the name
// length in the last two.
constexpr size_t kFixedHeader = kCheckedFrom + 4 + 4 + 2;

std::string describe(const ImageIdentity& image) {
  char buf[48];
  std::snprintf(buf, sizeof buf, " (%u bytes, CRC %08X)", static_cast<unsigned>(image.size),
                static_cast<unsigned>(image.crc));
  return "'" + image.name + "'" + buf;
}

}  // namespace

std::vector<uint8_t> SnapshotFile::pack(const ImageIdentity& image,
                                        const std::vector<uint8_t>& state) {
  std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
  put_le(out, kFormatVersion, 4);
  put_le(out, image.crc, 4);
  put_le(out, image.size, 4);
  // The name length has 16 bits, so a longer name is cut. That does not affect matching, which
  // uses only the checksum and the size.
  const size_t name_length = image.name.size() < 0xFFFF ? image.name.size() : 0xFFFF;
  put_le(out, name_length, 2);
  out.insert(out.end(), image.name.begin(),
             image.name.begin() + static_cast<std::ptrdiff_t>(name_length));
  put_le(out, state.size(), 8);
  // Runs from just after the version through the state length, then continues over the state. The
  // checksum field itself lies between the two and is left out.
  uint32_t crc = crc32(out.data() + kCheckedFrom, out.size() - kCheckedFrom);
  crc = crc32(state.data(), state.size(), crc);
  put_le(out, crc, 4);
  out.insert(out.end(), state.begin(), state.end());
  return out;
}

// The order of the checks matters: each one makes sure that the bytes read by the next exist.
// `state` is assigned only after all of them have passed.
bool SnapshotFile::unpack(const std::vector<uint8_t>& file, const ImageIdentity& image,
                          std::vector<uint8_t>& state, std::string& error) {
  if (file.size() < sizeof kMagic || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) {
    error = "not a board snapshot";
    return false;
  }
  if (file.size() < kFixedHeader) {
    error = "damaged snapshot: cut short in its header";
    return false;
  }
  const auto version = static_cast<uint32_t>(get_le(file.data() + kVersionAt, 4));
  if (version != kFormatVersion) {
    error = "snapshot format version " + std::to_string(version) +
            " is not supported (this build reads version " + std::to_string(kFormatVersion) + ")";
    return false;
  }
  // With a 5-byte name the state length is at 27 and the state starts at 39, after the 8-byte
  // length and the 4-byte checksum.
  const size_t name_length = get_le(file.data() + kFixedHeader - 2, 2);
  const size_t length_at = kFixedHeader + name_length;
  const size_t state_at = length_at + 8 + 4;
  if (file.size() < state_at) {
    error = "damaged snapshot: cut short in its header";
    return false;
  }
  const uint64_t length = get_le(file.data() + length_at, 8);
  // An exact match is required, so trailing bytes are refused as well as missing ones.
  if (file.size() - state_at != length) {
    error = "damaged snapshot: " + std::to_string(file.size() - state_at) +
            " bytes of state where the header says " + std::to_string(length);
    return false;
  }
  uint32_t crc = crc32(file.data() + kCheckedFrom, length_at + 8 - kCheckedFrom);
  crc = crc32(file.data() + state_at, length, crc);
  if (crc != static_cast<uint32_t>(get_le(file.data() + length_at + 8, 4))) {
    error = "damaged snapshot: checksum mismatch";
    return false;
  }
  ImageIdentity saved;
  saved.crc = static_cast<uint32_t>(get_le(file.data() + kCheckedFrom, 4));
  saved.size = static_cast<uint32_t>(get_le(file.data() + kCheckedFrom + 4, 4));
  saved.name.assign(reinterpret_cast<const char*>(file.data() + kFixedHeader), name_length);
  // Compared after the checksum, so that damage is not reported as a different image. The name
  // serves only the message.
  if (saved.crc != image.crc || saved.size != image.size) {
    error = "snapshot of another image: it belongs to " + describe(saved) +
            ", the loaded image is " + describe(image);
    return false;
  }
  state.assign(file.begin() + static_cast<std::ptrdiff_t>(state_at), file.end());
  return true;
}

bool SnapshotFile::write(const std::string& path, const ImageIdentity& image,
                         const std::vector<uint8_t>& state, std::string& error) {
  const std::vector<uint8_t> bytes = pack(image, state);
  // Written beside the target and renamed over it, so that a failed write never leaves
  // half a snapshot under the name.
  const std::string temp = path + ".part";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Closing flushes buffered data and can fail on its own, so its result counts too. The file is
  // closed even when the write fell short.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

bool SnapshotFile::read(const std::string& path, const ImageIdentity& image,
                        std::vector<uint8_t>& state, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  // fread() returns 0 both at the end of the file and on an error; this tells them apart, and must
  // be asked before the stream is closed.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    error = "cannot read " + path;
    return false;
  }
  if (!unpack(bytes, image, state, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

// Goes through a vector because a deque's storage is not contiguous. The FIFO is replaced only
// after a successful load.
void visit_bytes(StateVisitor& v, std::string_view name, std::deque<uint8_t>& fifo) {
  std::vector<uint8_t> bytes(fifo.begin(), fifo.end());
  v.blob(name, bytes);
  if (v.loading() && v.ok()) fifo.assign(bytes.begin(), bytes.end());
}

void visit_frame(StateVisitor& v, std::string_view name, SerialFrame& frame) {
  const std::string n(name);
  v.field(n + "_data", frame.data);
  v.field(n + "_bit_time", frame.bit_time);
  v.field(n + "_data_bits", frame.data_bits);
  v.field(n + "_parity", frame.parity);
  v.field(n + "_stop_bits", frame.stop_bits);
  // Frame lengths are checked only on loading: 5 to 8 data bits and 1 or 2 stop bits. The frame
  // already holds the refused values by then, so the caller must go by ok().
  if (v.loading() && v.ok() &&
      (frame.data_bits < 5 || frame.data_bits > 8 || frame.stop_bits < 1 || frame.stop_bits > 2))
    v.fail("frame '" + n + "' out of range");
}

// field() takes only integers, so the bit pattern is copied into one: 1.0 travels as
// 0x3FF0000000000000.
void visit_double(StateVisitor& v, std::string_view name, double& value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  v.field(name, bits);
  if (v.loading() && v.ok()) std::memcpy(&value, &bits, sizeof bits);
}

}  // namespace sim
