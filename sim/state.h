// The state of the board as bytes, in the manner of QEMU's VMState: every model describes
// its state once, in one function that both saves and loads it through a StateVisitor,
// as named fields in versioned sections. A snapshot in memory (the reverse-execution
// history) and a snapshot file are the same bytes; the file adds a header (SnapshotFile
// below) that names the image the state belongs to and checks the bytes.
//
//   void Uart::visit_state(sim::StateVisitor& v) {
//     sim::StateSection s(v, "uart0", 2);    // this model writes version 2
//     v.field("lcr", lcr_);
//     v.field("scr", scr_, /*since=*/2);     // absent from version-1 states: kept as is
//     v.blob("rx_fifo", rx_bytes_);
//     if (v.loading() && v.ok()) reschedule_events();
//   }
//
// Encoding, little-endian throughout:
//   section  'S' u8 name length, name, u32 version, u32 body length, body
//   field    'F' u8 name length, name, u32 value length, value
// Integers are stored in the width of the variable that holds them; a reader whose
// variable has another width refuses the field. Fields are read in the order they were
// written; a name, a width or a section that is not the expected one, a section newer
// than the model, fields left unread at the end of a section, or bytes cut short stop
// the reading with one error that names the place ("board/uart0: field 'lcr' holds
// 4 bytes, 1 expected"). After the first error every further read does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sim/serial.h"

namespace sim {

class StateVisitor {
 public:
  virtual ~StateVisitor() = default;

  virtual bool loading() const = 0;
  // False once a load has failed (saving never fails).
  virtual bool ok() const = 0;
  virtual const std::string& error() const = 0;
  // Whether the state being saved is to stand on its own in another process (a snapshot
  // file), rather than serve in this one (the reverse-execution history), where models
  // may name what the process keeps anyway (the card's journal) instead of copying it.
  virtual bool portable() const { return true; }

  // Opens a section inside the current one. Saving writes `version`; loading checks the
  // name and refuses a stored version above `version`. Returns the version of the state
  // being saved or loaded (0 after an error).
  virtual uint32_t begin_section(std::string_view name, uint32_t version) = 0;
  virtual void end_section() = 0;
  // Version of the innermost open section.
  virtual uint32_t version() const = 0;

  // An integer, enumeration or bool. A field added in a later version of its section
  // names that version in `since`: loading an older state leaves the variable as it is.
  template <typename T>
  void field(std::string_view name, T& value, uint32_t since = 0) {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "integers, enums and bools");
    uint64_t raw = 0;
    if constexpr (std::is_enum_v<T>) {
      raw = static_cast<uint64_t>(static_cast<std::underlying_type_t<T>>(value));
    } else {
      raw = static_cast<uint64_t>(value);
    }
    if (!integer(name, raw, sizeof(T), since) || !loading()) return;
    if constexpr (std::is_same_v<T, bool>) {
      value = raw != 0;
    } else {
      value = static_cast<T>(raw);
    }
  }
  // Exactly `size` bytes (a fixed array, a memory).
  virtual void bytes(std::string_view name, void* data, size_t size, uint32_t since = 0) = 0;
  // Any number of bytes (a FIFO's contents, a text): loading resizes `data`.
  virtual void blob(std::string_view name, std::vector<uint8_t>& data, uint32_t since = 0) = 0;
  void text(std::string_view name, std::string& value, uint32_t since = 0);

  // For a field the caller cannot take as a variable; `raw` holds the value either way.
  virtual bool integer(std::string_view name, uint64_t& raw, size_t size, uint32_t since) = 0;

  // A model refuses a value it has loaded (out of range, inconsistent): the load fails
  // with `what` and the place. Saving never fails, so a writer ignores it.
  virtual void fail(const std::string& what) = 0;
};

// Opens a section for the lifetime of the object.
class StateSection {
 public:
  StateSection(StateVisitor& v, std::string_view name, uint32_t version) : v_(v) {
    version_ = v.begin_section(name, version);
  }
  ~StateSection() { v_.end_section(); }
  StateSection(const StateSection&) = delete;
  StateSection& operator=(const StateSection&) = delete;
  // Version of the state being saved or loaded.
  uint32_t version() const { return version_; }

 private:
  StateVisitor& v_;
  uint32_t version_;
};

class StateWriter : public StateVisitor {
 public:
  explicit StateWriter(bool portable = true) : portable_(portable) {}
  bool portable() const override { return portable_; }
  bool loading() const override { return false; }
  bool ok() const override { return true; }
  const std::string& error() const override { return no_error_; }
  uint32_t begin_section(std::string_view name, uint32_t version) override;
  void end_section() override;
  uint32_t version() const override { return open_.empty() ? 0 : open_.back().version; }
  void bytes(std::string_view name, void* data, size_t size, uint32_t since = 0) override;
  void blob(std::string_view name, std::vector<uint8_t>& data, uint32_t since = 0) override;
  bool integer(std::string_view name, uint64_t& raw, size_t size, uint32_t since) override;
  void fail(const std::string&) override {}

  // The bytes written so far (every section closed).
  const std::vector<uint8_t>& data() const { return out_; }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  struct Open {
    size_t length_at;  // where the section's body length goes
    uint32_t version;
  };
  void put_name(char tag, std::string_view name);
  void put_u32(uint32_t v);
  void put_field(std::string_view name, const void* data, size_t size);
  // A field of a later version than the section's is not part of it.
  bool absent(uint32_t since) const { return since != 0 && version() < since; }

  bool portable_;
  std::vector<uint8_t> out_;
  std::vector<Open> open_;
  std::string no_error_;
};

class StateReader : public StateVisitor {
 public:
  StateReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit StateReader(const std::vector<uint8_t>& data) : StateReader(data.data(), data.size()) {}

  bool loading() const override { return true; }
  bool ok() const override { return error_.empty(); }
  const std::string& error() const override { return error_; }
  uint32_t begin_section(std::string_view name, uint32_t version) override;
  void end_section() override;
  uint32_t version() const override { return open_.empty() ? 0 : open_.back().version; }
  void bytes(std::string_view name, void* data, size_t size, uint32_t since = 0) override;
  void blob(std::string_view name, std::vector<uint8_t>& data, uint32_t since = 0) override;
  bool integer(std::string_view name, uint64_t& raw, size_t size, uint32_t since) override;

  // Whether the next item of the current section is a section named `name` (for parts
  // of a state that are there only sometimes).
  bool next_section_is(std::string_view name) const;
  // True when everything has been read.
  bool at_end() const { return ok() && open_.empty() && pos_ == size_; }
  void fail(const std::string& what) override;

 private:
  struct Open {
    std::string name;
    size_t end;  // offset just past the section's body
    uint32_t version;
  };
  // The next field's value, after checking its name; nullptr (with the error set) when
  // it is not there.
  const uint8_t* take_field(std::string_view name, size_t& size);
  bool read_name(char tag, std::string& name);
  bool read_u32(uint32_t& v);
  size_t limit() const { return open_.empty() ? size_ : open_.back().end; }
  std::string place() const;
  bool skipped(uint32_t since) const { return !ok() || (since != 0 && version() < since); }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  std::vector<Open> open_;
  std::string error_;
};

// CRC-32 (IEEE 802.3, reflected, as zlib computes it) of `size` bytes, continuing `crc`.
uint32_t crc32(const void* data, size_t size, uint32_t crc = 0);

// Which image a state belongs to: a checksum and the size of the bytes it loads, and its
// name for messages.
struct ImageIdentity {
  uint32_t crc = 0;
  uint32_t size = 0;
  std::string name;
};

// A snapshot file:
//   "BOARDSNP"   magic
//   u32          format version (kFormatVersion)
//   u32 u32      image identity: checksum and size
//   u16, bytes   image name
//   u64          state length
//   u32          CRC-32 of everything after the format version up to here, and the state
//   bytes        the state
// Reading refuses, each with its own message: another kind of file, another format
// version, a file cut short or damaged, and a snapshot of another image.
class SnapshotFile {
 public:
  static constexpr uint32_t kFormatVersion = 1;

  static std::vector<uint8_t> pack(const ImageIdentity& image, const std::vector<uint8_t>& state);
  // The state held in `file`, or false with `error` saying why it is refused.
  static bool unpack(const std::vector<uint8_t>& file, const ImageIdentity& image,
                     std::vector<uint8_t>& state, std::string& error);

  static bool write(const std::string& path, const ImageIdentity& image,
                    const std::vector<uint8_t>& state, std::string& error);
  static bool read(const std::string& path, const ImageIdentity& image, std::vector<uint8_t>& state,
                   std::string& error);
};

}  // namespace sim

namespace sim {

// A FIFO of bytes as one blob.
void visit_bytes(StateVisitor& v, std::string_view name, std::deque<uint8_t>& fifo);
// A serial frame (in flight on a line) as fields named after `name`.
void visit_frame(StateVisitor& v, std::string_view name, SerialFrame& frame);
// A double by its bits (exact both ways).
void visit_double(StateVisitor& v, std::string_view name, double& value);

}  // namespace sim
