#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>

#include "board_setup.h"

namespace boardsim {

namespace {
// Emulated time run between two looks at the host's input in interactive mode.
constexpr sim::Picos kInteractiveSlice = 5 * sim::kPicosPerMilli;
}  // namespace

void ConsoleInput::receive_frame(const sim::SerialFrame& frame) {
  // Compares the length of a bit on the wire with the one the UART is set to. The warning comes
  // once per input, and the frame is delivered regardless, so the firmware sees what the mismatch
  // makes of it.
  if (!warned_ && !sim::rates_match(frame.bit_time, uart_.frame_format().bit_time)) {
    warned_ = true;
    // Puts console output so far ahead of the warning when both streams go to one place.
    std::fflush(stdout);
    std::fprintf(stderr,
                 "boardsim: warning: a byte sent to UART0 arrived before the firmware had set "
                 "UART0 to 115200 baud; the firmware reads it garbled or not at all (wait for a "
                 "prompt before sending)\n");
  }
  uart_.receive_frame(frame);
}

Session::Session(const Options& options) : options_(options) {
  board_.uart0.set_output(&console_);
  core_.set_fast_paths(!options.no_idle_skip);
  // The line watchers below see every change; a log of them all would grow with time.
  board_.gpio.set_recording(false);
  // The GPIO model keeps its listeners for its lifetime, which is the session's.
  board_.gpio.add_listener([this](const sim::LineChange& change) {
    if (line_watcher_) line_watcher_(change);
  });
  core_.add_stop_observer([this](emu::StopReason) { console_.flush(); });
  core_.on_watchdog_reset([this] {
    ++watchdog_resets_;
    console_.flush();
    std::fprintf(stderr, "boardsim: watchdog reset at %.6f s\n",
                 static_cast<double>(board_.clock.now()) / sim::kPicosPerSecond);
    reset_board();
  });
}

bool Session::load(const std::string& path, std::string& error) {
  image_path_ = path;
  if (!core_.load_file(path, error) || !check_vector_base(*core_.image(), error)) return false;
  if (options_.no_boot_loader) return true;
  if (!options_.flash_file.empty()) {
    if (!load_flash(error)) return false;
  } else {
    const auto boot = emu::ElfImage::load(options_.boot_loader, error);
    if (!boot || !core_.load_boot_loader(*boot, error)) {
      error = "boot loader " + options_.boot_loader + ": " + error;
      return false;
    }
  }
  if (!boot_block_) boot_block_ = std::make_unique<emu::BootBlock>(core_);
  if (!chip_boot_) chip_boot_ = std::make_unique<emu::ChipBoot>(core_, board_, *boot_block_);
  boot_chip();
  return true;
}

// Flash is the file's: the image loaded gives symbols only.
bool Session::load_flash(std::string& error) {
  if (!flash_file_.open(options_.flash_file, emu::kFlashSize, error)) return false;
  core_.set_flash_observer(nullptr);
  core_.write_memory(emu::kFlashBase, flash_file_.contents().data(), emu::kFlashSize);
  core_.set_flash_observer([this](uint32_t address, size_t length) {
    if (!flash_file_.write_back(core_.flash(), address, length))
      std::fprintf(stderr, "boardsim: %s\n", flash_file_.error().c_str());
  });
  core_.start_at_chip_vectors();
  return true;
}

void Session::boot_chip() {
  if (!chip_boot_) return;
  chip_boot_->after_reset(options_.isp);
  if (chip_boot_->in_isp()) {
    keys_.set_bit_time([this] { return board_.uart0.bit_time(); });
  } else {
    keys_.set_bit_time(sim::bit_time_for_baud(115200));
  }
}

bool Session::set_up(const BoardSetup& setup, std::string& error) {
  card_ = setup.card;
  if (!configure_card(board_.card, setup.card, error)) return false;
  // The image stays ours until the session ends: no other boardsim and no cardtool works
  // on it meanwhile (a reader would see blocks half written).
  if (setup.card.kind == CardSetup::Kind::kImage &&
      !card_lock_.take(setup.card.path, cardlock::Mode::kExclusive, std::chrono::milliseconds(0),
                       error))
    return false;
  return devices_.start(setup, error);
}

void Session::request_quit(int signal) {
  // Stored before the stop is requested, so a loop woken by the stop can already see the reason.
  quit_signal_ = signal;
  core_.request_stop();
}

// A limit of 0 means none. With a limit of 5 s, 8 s becomes 5 s and 3 s stays 3 s.
sim::Picos Session::capped(sim::Picos until) const {
  return options_.time_limit > 0 ? std::min(until, options_.time_limit) : until;
}

bool Session::time_limit_reached() const {
  return options_.time_limit > 0 && board_.clock.now() >= options_.time_limit;
}

// An empty string means the run may go on; callers test for that instead of the stop reason.
std::string Session::run_failure(emu::StopReason reason) const {
  if (reason == emu::StopReason::kFault) return core_.fault_message();
  if (reason != emu::StopReason::kBreakpoint) return "";
  char buf[96];
  std::snprintf(buf, sizeof buf, "a breakpoint instruction at 0x%08X, with no debugger attached",
                static_cast<unsigned>(core_.stop_address()));
  return buf;
}

int Session::run_fault(const std::string& failure) const {
  std::fprintf(stderr, "boardsim: %s\n", failure.c_str());
  return kExitFault;
}

void Session::reset_board() {
  board_.reset();
  // The card is powered again with the board: a power cut has ended, and one still
  // pending goes with the power it was to cut. Its other faults stay with the card.
  sim::SdFaultPlan faults = board_.card.faults();
  faults.power_cut_after_writes.reset();
  board_.card.set_faults(faults);
  board_.card.power_cycle();
  keys_.clear();
  core_.reset();
  boot_chip();
}

// Runs to `until`, pausing on the way to save if the save time lies before it. With until = 8 s
// and a save at 5 s, it runs to 5 s, saves and runs on to 8 s. A save time at or after `until` is
// left to a later call.
emu::StopReason Session::run_core(sim::Picos until) {
  for (;;) {
    const auto at = save_at();
    if (!at || *at >= until) return core_.run(until);
    const emu::StopReason r = core_.run(*at);
    // The core stopped before the save time for another reason; the caller handles that, and the
    // save stays pending.
    if (r != emu::StopReason::kTimeLimit) return r;
    std::string error;
    // A snapshot that cannot be written is reported, but the run continues.
    if (!save_now(error)) std::fprintf(stderr, "boardsim: --save-state: %s\n", error.c_str());
  }
}

bool Session::save_now(std::string& error) {
  // Set before the attempt, so a failing save is not tried over and over.
  saved_ = true;
  // Drops the directory: "build/fw.bin" gives "fw.bin". Without a slash, npos + 1 wraps to 0 and
  // the whole path is kept.
  const std::string name = image_path_.substr(image_path_.find_last_of('/') + 1);
  if (!emu::save_state_file(core_, emu::image_identity(*core_.image(), name), options_.save_state,
                            error, state_visitor()))
    return false;
  std::fprintf(stderr, "boardsim: saved the board at %.9f s (position %llu) to %s\n",
               static_cast<double>(board_.clock.now()) / sim::kPicosPerSecond,
               static_cast<unsigned long long>(core_.position()), options_.save_state.c_str());
  return true;
}

// The returned index is the caller's handle for removal, so entries must not shift; visit_state
// skips empty ones.
size_t Session::add_state_part(emu::StateExtra part) {
  parts_.push_back(std::move(part));
  return parts_.size() - 1;
}

// Reads the save time, then loads the snapshot if one is named. Parts must be added beforehand, or
// their state would not be visited during the load. Each error is prefixed with the option it
// belongs to.
bool Session::start_state(std::string& error) {
  if (!options_.save_state_at.empty()) {
    sim::Picos at = 0;
    std::string why;
    if (!parse_duration(options_.save_state_at, at, why)) {
      error = "--save-state-at: " + why;
      return false;
    }
    save_at_ = at;
  }
  if (options_.load_state.empty()) return true;
  const std::string name = image_path_.substr(image_path_.find_last_of('/') + 1);
  if (!emu::load_state_file(core_, emu::image_identity(*core_.image(), name), options_.load_state,
                            error, state_visitor())) {
    error = "--load-state: " + error;
    return false;
  }
  std::fprintf(
      stderr, "boardsim: loaded %s: emulated time %.9f s, position %llu, console bytes %zu\n",
      options_.load_state.c_str(), static_cast<double>(board_.clock.now()) / sim::kPicosPerSecond,
      static_cast<unsigned long long>(core_.position()), console_.history().size());
  return true;
}

// Covers a run that ended before the save time, or one for which no time was given. Does nothing
// if no file is named or a save has already been tried.
bool Session::finish_state(std::string& error) {
  if (options_.save_state.empty() || saved_) return true;
  return save_now(error);
}

void Session::visit_state(sim::StateVisitor& v) {
  sim::StateSection s(v, "session", 2);
  visit_card(v);
  keys_.visit_state(v);
  console_.visit_state(v);
  devices_.visit_state(v);
  for (auto& part : parts_)
    if (part) part(v);
}

namespace {

// A card as messages name it; an image file with the digest of its contents when known.
std::string describe_card(uint8_t kind, const std::string& path, uint64_t size,
                          std::optional<uint32_t> digest) {
  if (kind == static_cast<uint8_t>(CardSetup::Kind::kNone)) return "no card";
  if (kind == static_cast<uint8_t>(CardSetup::Kind::kBlank)) return "the blank card in memory";
  std::string text = "card image " + path + " (" + std::to_string(size) + " bytes";
  if (digest) {
    char contents[24];
    std::snprintf(contents, sizeof contents, ", contents %08x", static_cast<unsigned>(*digest));
    text += contents;
  }
  return text + ")";
}

}  // namespace

// Which card the board had, so that a snapshot file is never loaded over another card
// (the blocks it carries would land among that card's files): its kind, and for an image
// file its size and the digest of every block the snapshot does not carry, which is what
// the board may have read of the card. The digest goes into snapshot files only; the
// history in memory keeps its own card.
void Session::visit_card(sim::StateVisitor& v) {
  const auto digest_now = [this](uint32_t& digest, std::string& error) {
    std::set<uint64_t> carried;
    for (const auto& block : board_.card.tracked_storage().written_blocks())
      carried.insert(block.first);
    return card_image_digest(card_.path, carried, digest, error);
  };
  uint8_t kind = static_cast<uint8_t>(card_.kind);
  std::string path = card_.path;
  uint64_t size = board_.card.storage().size_bytes();
  uint32_t digest = 0;
  bool digested = v.portable() && card_.kind == CardSetup::Kind::kImage;
  if (!v.loading() && digested) {
    std::string error;
    if (!digest_now(digest, error)) {
      std::fprintf(stderr, "boardsim: warning: %s; the snapshot cannot check its card\n",
                   error.c_str());
      digested = false;
    }
  }
  v.field("card_kind", kind, 2);
  v.text("card_path", path, 2);
  v.field("card_size", size, 2);
  v.field("card_digested", digested, 2);
  v.field("card_digest", digest, 2);
  if (!v.loading() || !v.ok() || v.version() < 2) return;
  if (kind > static_cast<uint8_t>(CardSetup::Kind::kNone)) return v.fail("card kind out of range");
  const uint8_t kind_now = static_cast<uint8_t>(card_.kind);
  const uint64_t size_now = board_.card.storage().size_bytes();
  const bool same_kind = kind == kind_now && size == size_now;
  // The history in memory (not digested) goes back on the card it was taken on.
  if (same_kind && !digested) return;
  std::optional<uint32_t> digest_here;
  std::string error;
  if (kind_now == static_cast<uint8_t>(CardSetup::Kind::kImage)) {
    uint32_t d = 0;
    if (!digest_now(d, error)) return v.fail(error);
    digest_here = d;
  }
  if (same_kind && digest_here == digest) return;
  v.fail("the snapshot was taken with " +
         describe_card(kind, path, size, digested ? std::optional(digest) : std::nullopt) +
         ", this run has " + describe_card(kind_now, card_.path, size_now, digest_here) +
         "; load it with the card it was taken with");
}

int Session::run_interactive() {
  std::unique_ptr<Pty> pty;
  int in_fd = 0;
  if (options_.pty) {
    pty = std::make_unique<Pty>();
    if (!pty->ok()) {
      std::fprintf(stderr, "boardsim: cannot open a pseudo-terminal\n");
      return kExitUsage;
    }
    console_.set_fd(pty->master());
    in_fd = pty->master();
    std::fprintf(stderr,
                 "boardsim: UART0 is on %s (for example: picocom -b 115200 %s); Ctrl-C quits\n",
                 pty->path().c_str(), pty->path().c_str());
  }
  RawTerminal raw(options_.pty ? -1 : 0);
  if (raw.active()) std::fprintf(stderr, "boardsim: UART0 is this terminal; Ctrl-] quits\r\n");

  core_.set_wait_for_input(true);
  console_.keep_last(kInteractiveHistory);
  bool input_open = true;
  // Real-time pacing while someone can type: emulated time never runs ahead of the wall
  // clock, so the board behaves at its own speed on the bench. Once input has ended
  // (a pipe or file on stdin) and a time limit is set, the board runs to that limit as
  // fast as it can; without a limit it runs, paced, until it waits for input that cannot
  // come.
  bool paced = true;
  auto pace_wall = std::chrono::steady_clock::now();
  sim::Picos pace_emu = board_.clock.now();
  const unsigned console_input =
      board_.inputs.add_channel("console", [this](std::string_view b) { keys_.send(b); });
  while (!quit_requested() && !time_limit_reached()) {
    if (input_open) {
      auto in = read_available(in_fd);
      if (!in) {
        input_open = false;
        paced = options_.time_limit == 0;
        core_.set_wait_for_input(paced);
      } else if (!in->empty()) {
        if (raw.active() && in->find(kQuitKey) != std::string::npos) {
          board_.inputs.input(console_input, in->substr(0, in->find(kQuitKey)));
          break;
        }
        board_.inputs.input(console_input, *in);
      }
    }
    const sim::Picos until = paced ? board_.clock.now() + kInteractiveSlice : ~sim::Picos{0};
    const emu::StopReason r = run_core(capped(until));
    if (const std::string failure = run_failure(r); !failure.empty()) return run_fault(failure);
    if (r == emu::StopReason::kIdle) {
      if (!input_open) break;  // waiting for input that will never come
      wait_readable(in_fd, 200);
      pace_wall = std::chrono::steady_clock::now();
      pace_emu = board_.clock.now();
      continue;
    }
    if (!paced) continue;
    const auto emu_elapsed =
        std::chrono::nanoseconds((board_.clock.now() - pace_emu) / sim::kPicosPerNano);
    const auto wall_elapsed = std::chrono::steady_clock::now() - pace_wall;
    if (emu_elapsed > wall_elapsed) {
      const auto ahead =
          std::chrono::duration_cast<std::chrono::milliseconds>(emu_elapsed - wall_elapsed);
      if (ahead.count() > 0) {
        if (input_open)
          wait_readable(in_fd, static_cast<int>(ahead.count()));
        else
          std::this_thread::sleep_for(ahead);
      }
    }
  }
  return kExitOk;
}

RunStats Session::stats() const {
  RunStats s;
  s.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
  s.emulated_seconds = static_cast<double>(board_.clock.now()) / sim::kPicosPerSecond;
  s.instructions = core_.instructions();
  s.card = board_.card.counters();
  return s;
}

void Session::print_stats() const {
  const RunStats s = stats();
  std::fprintf(
      stderr,
      "boardsim: emulated time %.6f s, instructions %llu, wall time %.6f s, emulated/wall %.2f\n",
      s.emulated_seconds, static_cast<unsigned long long>(s.instructions), s.wall_seconds,
      s.wall_seconds > 0 ? s.emulated_seconds / s.wall_seconds : 0.0);
  const emu::CoreStats& core = core_.stats();
  std::fprintf(stderr, "boardsim: fast paths: loops %llu, polls %llu, instructions left out %llu\n",
               static_cast<unsigned long long>(core.loop_skips),
               static_cast<unsigned long long>(core.poll_skips),
               static_cast<unsigned long long>(core.skipped_instructions));
  std::string taken;
  for (unsigned source = 0; source < 32; ++source)
    if (const uint64_t n = board_.vic.entries(source))
      taken += " " + sim::Vic::source_name(source) + " " + std::to_string(n);
  std::fprintf(stderr, "boardsim: interrupts taken:%s, watchdog resets %llu\n",
               taken.empty() ? " none" : taken.c_str(),
               static_cast<unsigned long long>(watchdog_resets_));
  std::string commands;
  for (size_t index = 0; index < s.card.commands.size(); ++index)
    if (s.card.commands[index])
      commands += " CMD" + std::to_string(index) + " " + std::to_string(s.card.commands[index]);
  std::fprintf(stderr,
               "boardsim: card: %s, blocks read %llu, blocks written %llu, SPI bytes %llu\n",
               commands.empty() ? "no commands" : ("commands" + commands).c_str(),
               static_cast<unsigned long long>(s.card.blocks_read),
               static_cast<unsigned long long>(s.card.blocks_written),
               static_cast<unsigned long long>(s.card.spi_bytes));
}

}  // namespace boardsim
