// The state interface of the board models and the snapshot file: what is saved comes back
// field for field, a state that does not fit the model is refused with a message naming
// the place, and a snapshot file of another kind, format, image, or damaged anywhere, is
// refused before any of it is used.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sim/state.h"
#include "support/scratch_dir.h"

namespace {

using sim::ImageIdentity;
using sim::SnapshotFile;
using sim::StateReader;
using sim::StateSection;
using sim::StateVisitor;
using sim::StateWriter;

enum class Phase : uint8_t { kIdle = 0, kBusy = 7 };

// A model with one of every kind of field, in two nested sections.
struct Model {
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int32_t negative = 0;
  bool flag = false;
  Phase phase = Phase::kIdle;
  uint8_t fixed[5] = {};
  std::vector<uint8_t> fifo;
  std::string name;
  uint32_t inner = 0;

  // One function both saves and loads, depending on the visitor, so the order, names and widths of
  // these calls are the saved layout. Changing one of them changes what older states can be
  // loaded.
  void visit_state(StateVisitor& v) {
    StateSection s(v, "model", 1);
    v.field("u8", u8);
    v.field("u16", u16);
    v.field("u32", u32);
    v.field("u64", u64);
    v.field("negative", negative);
    v.field("flag", flag);
    v.field("phase", phase);
    v.bytes("fixed", fixed, sizeof fixed);
    v.blob("fifo", fifo);
    v.text("name", name);
    // Opened while `s` is still open, so it nests inside "model". At the end of the function the
    // sections close in reverse order, the inner one first.
    StateSection sub(v, "part", 1);
    v.field("inner", inner);
  }
  bool operator==(const Model& o) const {
    return u8 == o.u8 && u16 == o.u16 && u32 == o.u32 && u64 == o.u64 && negative == o.negative &&
           flag == o.flag && phase == o.phase && std::equal(fixed, fixed + 5, o.fixed) &&
           fifo == o.fifo && name == o.name && inner == o.inner;
  }
};

// Every field gets a value other than its default, so a field that is not loaded makes the
// comparison fail. The negative number also checks that the sign survives.
Model filled() {
  Model m;
  m.u8 = 0xA5;
  m.u16 = 0xBEEF;
  m.u32 = 0xDEADBEEF;
  m.u64 = 0x0123456789ABCDEFull;
  m.negative = -123456;
  m.flag = true;
  m.phase = Phase::kBusy;
  for (uint8_t i = 0; i < 5; ++i) m.fixed[i] = static_cast<uint8_t>(0x10 + i);
  m.fifo = {1, 2, 3, 0xFF};
  m.name = "uart0";
  m.inner = 42;
  return m;
}

// Runs the visit with a writer and returns its bytes. The visitor takes its fields by reference
// for both directions, which is why saved models are not const.
std::vector<uint8_t> save(const std::function<void(StateVisitor&)>& visit) {
  StateWriter w;
  visit(w);
  return w.take();
}

// Loads `bytes` with `visit`; the reader's error, or "" when the load took all of it.
std::string load(const std::vector<uint8_t>& bytes,
                 const std::function<void(StateVisitor&)>& visit) {
  StateReader r(bytes);
  visit(r);
  // A load that reports no error but leaves bytes unread is a failure too, so "" means the state
  // was consumed exactly.
  if (r.ok() && !r.at_end()) return "<bytes left over>";
  return r.error();
}

TEST(State, EveryKindOfFieldComesBack) {
  Model saved = filled();
  const std::vector<uint8_t> bytes = save([&](StateVisitor& v) { saved.visit_state(v); });
  Model loaded;
  EXPECT_EQ(load(bytes, [&](StateVisitor& v) { loaded.visit_state(v); }), "");
  EXPECT_TRUE(loaded == saved);

  // Empty contents are contents too: a FIFO emptied since is emptied on load.
  Model empty;
  // `loaded` still holds the filled values here, so the load has to overwrite them and empty the
  // FIFO and the name.
  const std::vector<uint8_t> empty_bytes = save([&](StateVisitor& v) { empty.visit_state(v); });
  EXPECT_EQ(load(empty_bytes, [&](StateVisitor& v) { loaded.visit_state(v); }), "");
  EXPECT_TRUE(loaded == empty);
}

// A model in two versions: version 2 added a field and a section.
struct Versioned {
  uint32_t a = 0;
  uint32_t b = 77;  // since version 2
  uint32_t c = 0;
  uint32_t extra = 88;  // section "extra", since version 2
  // `model_version` plays the build's version. When saving it is the version written; when loading
  // it is the newest version accepted, while `s.version()` gives the version found in the state.
  void visit_state(StateVisitor& v, uint32_t model_version) {
    StateSection s(v, "dev", model_version);
    v.field("a", a);
    // The last argument is the first version that has this field. For a version 1 state it is
    // skipped in both directions, so `c` follows `a` directly.
    v.field("b", b, 2);
    v.field("c", c);
    // A whole section added later needs this check, since opening one that the state does not hold
    // is an error.
    if (s.version() >= 2) {
      StateSection e(v, "extra", 1);
      v.field("extra", extra);
    }
  }
};

TEST(State, FieldsOfALaterVersionAreLeftAsTheyAreWhenLoadingAnOlderState) {
  Versioned old_model{1, 2, 3, 4};
  // Saved as version 1, the state holds only `a` and `c`; the values 2 and 4 are not in it. The
  // load as version 2 therefore leaves 77 and 88.
  const std::vector<uint8_t> v1 = save([&](StateVisitor& v) { old_model.visit_state(v, 1); });
  Versioned loaded;
  EXPECT_EQ(load(v1, [&](StateVisitor& v) { loaded.visit_state(v, 2); }), "");
  EXPECT_EQ(loaded.a, 1u);
  EXPECT_EQ(loaded.b, 77u);  // not in version 1: the model's own value stays
  EXPECT_EQ(loaded.c, 3u);
  EXPECT_EQ(loaded.extra, 88u);

  const std::vector<uint8_t> v2 = save([&](StateVisitor& v) { old_model.visit_state(v, 2); });
  EXPECT_EQ(load(v2, [&](StateVisitor& v) { loaded.visit_state(v, 2); }), "");
  EXPECT_EQ(loaded.b, 2u);
  EXPECT_EQ(loaded.extra, 4u);
  // An older build refuses the newer state.
  EXPECT_EQ(load(v2, [&](StateVisitor& v) { loaded.visit_state(v, 1); }),
            "dev: version 2 is newer than this build reads (1)");
}

TEST(State, AStateThatDoesNotFitTheModelIsRefusedNamingThePlace) {
  // The reference layout: section "uart0" inside "board", with a 4-byte `lcr` and then a 1-byte
  // `lsr`. Each reader below but the first departs from it in one way.
  const auto written = [](StateVisitor& v) {
    StateSection board(v, "board", 1);
    StateSection uart(v, "uart0", 1);
    uint32_t lcr = 3;
    uint8_t lsr = 0x60;
    v.field("lcr", lcr);
    v.field("lsr", lsr);
  };
  const std::vector<uint8_t> bytes = save(written);
  struct Case {
    const char* what;
    std::function<void(StateVisitor&)> reader;
    const char* error;
  };
  // A message starts with the path of the sections open at that moment. A section that could not
  // be opened is not in it, so the mismatch on "uart1" is reported under "board" alone.
  const Case cases[] = {
      {"the same layout", written, ""},
      {"another width",
       [](StateVisitor& v) {
         StateSection board(v, "board", 1);
         StateSection uart(v, "uart0", 1);
         uint8_t lcr = 0;
         // The state records each field's width, so reading 4 bytes into a 1-byte variable is
         // refused instead of cut off.
         v.field("lcr", lcr);
       },
       "board/uart0: field 'lcr' holds 4 bytes, 1 expected"},
      {"another name",
       [](StateVisitor& v) {
         StateSection board(v, "board", 1);
         StateSection uart(v, "uart0", 1);
         uint32_t dll = 0;
         v.field("dll", dll);
       },
       "board/uart0: field 'lcr' where 'dll' was expected"},
      {"a field less in the model",
       [](StateVisitor& v) {
         StateSection board(v, "board", 1);
         StateSection uart(v, "uart0", 1);
         uint32_t lcr = 0;
         // `lsr` is not read. That shows only when the section closes, and the message names the
         // first field left.
         v.field("lcr", lcr);
       },
       "board/uart0: field 'lsr' left over at the end"},
      {"a field more in the model",
       [](StateVisitor& v) {
         StateSection board(v, "board", 1);
         StateSection uart(v, "uart0", 1);
         uint32_t lcr = 0;
         uint8_t lsr = 0, ier = 0;
         v.field("lcr", lcr);
         v.field("lsr", lsr);
         // Nothing remains in "uart0" at this point, so the field is reported missing instead of
         // mismatched.
         v.field("ier", ier);
       },
       "board/uart0: field 'ier' missing"},
      {"another section",
       [](StateVisitor& v) {
         StateSection board(v, "board", 1);
         StateSection uart(v, "uart1", 1);
       },
       "board: section 'uart0' where 'uart1' was expected"},
      {"a field where a section is",
       [](StateVisitor& v) {
         StateSection board(v, "board", 1);
         uint32_t x = 0;
         v.field("x", x);
       },
       "board: section 'uart0' where field 'x' was expected"},
      {"a section where a field is",
       [](StateVisitor& v) {
         StateSection board(v, "board", 1);
         StateSection uart(v, "uart0", 1);
         StateSection fifo(v, "fifo", 1);
       },
       "board/uart0: field 'lcr' where section 'fifo' was expected"},
      {"a section more in the model",
       [](StateVisitor& v) {
         StateSection board(v, "board", 1);
         { StateSection uart(v, "uart0", 1); }
       },
       "board/uart0: field 'lcr' left over at the end"},
  };
  for (const Case& c : cases) EXPECT_EQ(load(bytes, c.reader), c.error) << c.what;
}

TEST(State, AfterTheFirstErrorNothingMoreIsLoaded) {
  const std::vector<uint8_t> bytes = save([](StateVisitor& v) {
    StateSection s(v, "dev", 1);
    uint8_t a = 1, b = 2;
    v.field("a", a);
    v.field("b", b);
  });
  StateReader r(bytes);
  uint8_t b = 9, a = 9;
  {
    StateSection s(r, "dev", 1);
    r.field("b", b);  // wrong order: refused
    // The next field in the state is in fact `a`, but the reader has already failed, so this call
    // must leave its variable alone.
    r.field("a", a);
  }
  // Closing the section after the failure must not replace the first error with one about leftover
  // fields.
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "dev: field 'a' where 'b' was expected");
  EXPECT_EQ(a, 9);
  EXPECT_EQ(b, 9);
}

TEST(State, EveryCutOfAStateFailsCleanly) {
  Model saved = filled();
  const std::vector<uint8_t> bytes = save([&](StateVisitor& v) { saved.visit_state(v); });
  // Tries every length from the empty state up to one byte short. Whichever field or section the
  // cut falls in, the load must report an error.
  for (size_t n = 0; n < bytes.size(); ++n) {
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    Model loaded;
    EXPECT_NE(load(cut, [&](StateVisitor& v) { loaded.visit_state(v); }), "") << "cut at " << n;
  }
}

TEST(State, ModelsCanReportValuesTheyRefuse) {
  const std::vector<uint8_t> bytes = save([](StateVisitor& v) {
    StateSection s(v, "vic", 1);
    uint32_t slot = 99;
    v.field("slot", slot);
  });
  StateReader r(bytes);
  {
    StateSection s(r, "vic", 1);
    uint32_t slot = 0;
    r.field("slot", slot);
    // The reader checks only the layout, and 99 fits a 4-byte field. The range is the model's to
    // check, and it must do so while the section is open for the message to carry "vic".
    if (slot > 15) r.fail("slot " + std::to_string(slot) + " out of range");
  }
  EXPECT_EQ(r.error(), "vic: slot 99 out of range");
}

TEST(State, OptionalSectionsAreSeenBeforeTheyAreOpened) {
  const std::vector<uint8_t> bytes = save([](StateVisitor& v) {
    StateSection s(v, "slot", 1);
    StateSection card(v, "card", 1);
  });
  StateReader r(bytes);
  StateSection s(r, "slot", 1);
  // The query looks ahead without opening the section. The two after it check that the whole name
  // is compared: neither a shorter nor a longer name with the same start matches.
  EXPECT_TRUE(r.next_section_is("card"));
  EXPECT_FALSE(r.next_section_is("car"));
  EXPECT_FALSE(r.next_section_is("cards"));
}

TEST(Crc32, MatchesTheStandardCheckValue) {
  EXPECT_EQ(sim::crc32("123456789", 9), 0xCBF43926u);
  // The CRC of no bytes is 0. The third argument continues from an earlier result, so data can be
  // checked in pieces.
  EXPECT_EQ(sim::crc32("", 0), 0u);
  // In pieces, the same as at once.
  EXPECT_EQ(sim::crc32("6789", 4, sim::crc32("12345", 5)), 0xCBF43926u);
}

// ---- snapshot files ------------------------------------------------------------------

const ImageIdentity kImage{0x12345678, 4096, "firmware.elf"};

// Gives the same bytes on every call, so tests can call it again to get the length or the
// contents.
std::vector<uint8_t> sample_state() {
  Model m = filled();
  return save([&](StateVisitor& v) { m.visit_state(v); });
}

TEST(SnapshotFile, PacksAndUnpacksTheSameState) {
  const std::vector<uint8_t> state = sample_state();
  std::vector<uint8_t> back;
  std::string error;
  ASSERT_TRUE(SnapshotFile::unpack(SnapshotFile::pack(kImage, state), kImage, back, error))
      << error;
  EXPECT_EQ(back, state);
}

TEST(SnapshotFile, RefusesOtherFilesVersionsAndImages) {
  const std::vector<uint8_t> good = SnapshotFile::pack(kImage, sample_state());
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>()> file;
    ImageIdentity image;
    std::string error;
  };
  const size_t length = sample_state().size();
  const Case cases[] = {
      {"not a snapshot", [] { return std::vector<uint8_t>{'E', 'L', 'F', 0, 0, 0, 0, 0, 0, 0}; },
       kImage, "not a board snapshot"},
      {"empty file", [] { return std::vector<uint8_t>{}; }, kImage, "not a board snapshot"},
      {"a later format version",
       [&] {
         auto f = good;
         // The version follows the 8 magic bytes with its low byte first, so this turns 1 into 2.
         f[8] = 2;
         return f;
       },
       kImage, "snapshot format version 2 is not supported (this build reads version 1)"},
      {"the header cut short",
       [&] { return std::vector<uint8_t>(good.begin(), good.begin() + 20); }, kImage,
       "damaged snapshot: cut short in its header"},
      {"the state cut short", [&] { return std::vector<uint8_t>(good.begin(), good.end() - 1); },
       kImage,
       "damaged snapshot: " + std::to_string(length - 1) +
           " bytes of state where the header says " + std::to_string(length)},
      {"a byte of the state changed",
       [&] {
         auto f = good;
         // The state is the last part of the file, so the tenth byte from the end lies inside it.
         f[f.size() - 10] ^= 0x01;
         return f;
       },
       kImage, "damaged snapshot: checksum mismatch"},
      {"another image",
       [&] {
         // The file is left as it was; the refusal comes from the identity passed in, whose CRC
         // differs by one. In the next case the CRC agrees and only the size differs.
         auto f = good;
         return f;
       },
       ImageIdentity{0x12345679, 4096, "logger.elf"},
       "snapshot of another image: it belongs to 'firmware.elf' (4096 bytes, CRC 12345678), the "
       "loaded image is 'logger.elf' (4096 bytes, CRC 12345679)"},
      {"an image of another size",
       [&] {
         auto f = good;
         return f;
       },
       ImageIdentity{0x12345678, 4100, "firmware.elf"},
       "snapshot of another image: it belongs to 'firmware.elf' (4096 bytes, CRC 12345678), the "
       "loaded image is 'firmware.elf' (4100 bytes, CRC 12345678)"},
  };
  // Pins the header at 46 bytes, 12 of them for the name "firmware.elf". The case that keeps only
  // 20 bytes therefore ends inside the header.
  ASSERT_EQ(good.size() - length, 8u + 4 + 8 + 2 + 12 + 8 + 4);
  for (const Case& c : cases) {
    // The output starts with contents of its own, so the check below shows that a refused file
    // changes nothing.
    std::vector<uint8_t> state{1, 2, 3};
    std::string error;
    EXPECT_FALSE(SnapshotFile::unpack(c.file(), c.image, state, error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(state, (std::vector<uint8_t>{1, 2, 3})) << c.what;  // untouched
  }
}

TEST(SnapshotFile, AChangeToAnyByteIsRefused) {
  const std::vector<uint8_t> good = SnapshotFile::pack(kImage, sample_state());
  for (size_t i = 0; i < good.size(); ++i) {
    // Flips the lowest and the highest bit of each byte in turn. In the first version byte that
    // makes 0 and 129 out of 1, and both must be refused.
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
      std::vector<uint8_t> bad = good;
      // A flip in the stored image identity must be reported as damage too. So the checksum has to
      // cover the header as well as the state, and it has to be checked before the image is
      // compared.
      bad[i] ^= flip;
      std::vector<uint8_t> state;
      std::string error;
      EXPECT_FALSE(SnapshotFile::unpack(bad, kImage, state, error)) << "byte " << i;
      // The magic says what the file is, the version how to read it; a change anywhere
      // else is damage, never a silent mismatch of image or contents.
      const char* expected = i < 8    ? "not a board snapshot"
                             : i < 12 ? "snapshot format version"
                                      : "damaged snapshot";
      // `rfind` with position 0 finds only a match at the very start, so this is a prefix test.
      EXPECT_EQ(error.rfind(expected, 0), 0u) << "byte " << i << ": " << error;
    }
  }
}

TEST(SnapshotFile, WritesAndReadsFilesAndNamesThemInErrors) {
  const test_support::ScratchDir scratch;
  const std::string& dir = scratch.path();
  const std::string path = dir + "/state.snap";
  const std::vector<uint8_t> state = sample_state();
  std::string error;
  ASSERT_TRUE(SnapshotFile::write(path, kImage, state, error)) << error;
  // `access` fails when the file does not exist, so the ".part" file must be gone after a
  // successful write.
  EXPECT_NE(access((path + ".part").c_str(), F_OK), 0);  // nothing left beside it
  std::vector<uint8_t> back;
  ASSERT_TRUE(SnapshotFile::read(path, kImage, back, error)) << error;
  EXPECT_EQ(back, state);

  // The file is intact but belongs to another image. The message of `unpack` must come back with
  // the path in front.
  EXPECT_FALSE(SnapshotFile::read(path, ImageIdentity{1, 2, "other.elf"}, back, error));
  EXPECT_EQ(error.rfind(path + ": snapshot of another image", 0), 0u) << error;
  EXPECT_FALSE(SnapshotFile::read(dir + "/missing.snap", kImage, back, error));
  EXPECT_EQ(error, "cannot read " + dir + "/missing.snap: No such file or directory");
  EXPECT_FALSE(SnapshotFile::write(dir + "/no/such/dir.snap", kImage, state, error));
  // Only the start is compared; the rest of the message is the reason for the failure.
  EXPECT_EQ(error.rfind("cannot write " + dir + "/no/such/dir.snap: ", 0), 0u) << error;
}

}  // namespace
