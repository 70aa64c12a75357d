/*
 * Models two-stage counting (prescaler PC, then TC) without an event per tick. Registers hold the
 * state as of tick synced_, counted from epoch_, and catch_up() brings them up to the clock before
 * anything reads or changes them. schedule_next() places one clock event at the nearest match with
 * an effect that shows, and step_to() covers the stretch before it arithmetically. A change
 * therefore runs in a fixed order: catch up, alter the registers, report the request line,
 * reschedule. When capture edges are counted instead of PCLK, no event is pending and
 * set_capture_input() ticks the counter directly.
 */
#include "sim/timer.h"

namespace sim {

namespace {

using u128 = unsigned __int128;
constexpr uint64_t kNever = UINT64_MAX;
constexpr uint64_t kTcRange = uint64_t{1} << 32;

// Time of the nth tick after the epoch, rounded down. Computing it from the epoch rather than
// adding up rounded periods keeps the error below one picosecond; the product needs 128 bits.
Picos periods(uint64_t n, uint32_t hz) {
  return static_cast<Picos>((static_cast<u128>(n) * kPicosPerSecond) / hz);
}

}  // namespace

Timer::Timer(Clock& clock, unsigned number)
    : clock_(clock), name_("TIMER" + std::to_string(number)) {
  // catch_up() still converts with the stored pclk_hz_, so time before the change is counted at
  // the old rate. Only then may the epoch move to the new one.
  clock_.add_rate_listener([this] {
    if (!counting_pclk()) return;
    catch_up();
    restart_epoch();
    schedule_next();
  });
  reset();
}

Timer::~Timer() { clock_.cancel(event_); }

void Timer::reset() {
  clock_.cancel(event_);
  event_ = 0;
  ir_ = tcr_ = tc_ = pr_ = pc_ = mcr_ = ccr_ = ctcr_ = 0;
  for (unsigned n = 0; n < kChannels; ++n) mr_[n] = cr_[n] = 0;
  // Goes through set_levels() while emr_ still holds the old levels, so outputs that were high are
  // reported as falling. capture_levels_ is kept, since it mirrors the input pins.
  set_levels(0);
  emr_ = 0;
  restart_epoch();
  update_request();
}

void Timer::connect_request(RequestLine line) {
  request_ = std::move(line);
  request_shown_ = request();
  if (request_) request_(request_shown_);
}

bool Timer::counting_pclk() const {
  return (tcr_ & (TCR_ENABLE | TCR_RESET)) == TCR_ENABLE && !counts_edges();
}

// Discards any ticks not yet applied, so a running timer must be caught up first.
void Timer::restart_epoch() {
  epoch_ = clock_.now();
  pclk_hz_ = clock_.pclk_hz();
  synced_ = 0;
}

uint64_t Timer::ticks_at(Picos t) const {
  if (t <= epoch_ || pclk_hz_ == 0) return 0;
  const Picos d = t - epoch_;
  // The division can come out one short because periods() rounds down: at 3 Hz tick 1 falls at
  // 333333333333 ps, which converts back to 0. The loop below corrects it. Without that, an event
  // would run at its own time, find its tick not yet due and leave the match unprocessed.
  uint64_t k = static_cast<uint64_t>((static_cast<u128>(d) * pclk_hz_) / kPicosPerSecond);
  while (periods(k + 1, pclk_hz_) <= d) ++k;
  return k;
}

void Timer::catch_up() {
  if (!counting_pclk()) return;
  const uint64_t now_tick = ticks_at(clock_.now());
  while (event_ != 0 && event_tick_ <= now_tick) {
    clock_.cancel(event_);  // when called from the event itself, it has run already
    event_ = 0;
    // Stops one tick short, so that the matching tick itself goes through tick_once(), which
    // applies the match actions step_to() leaves out.
    step_to(event_tick_ - 1);
    tick_once();
    synced_ = event_tick_;
    update_request();
    if (!counting_pclk()) return;  // stopped on the match
    schedule_next();
  }
  step_to(now_tick);
}

// Smallest MRn with reset on match at or above `from`, or kTcRange when there is none.
static uint64_t reset_at_or_above(const uint32_t (&mr)[Timer::kChannels], uint32_t mcr,
                                  uint32_t from) {
  uint64_t best = kTcRange;
  for (unsigned n = 0; n < Timer::kChannels; ++n)
    if (((mcr >> (3 * n)) & Timer::MCR_RESET) && mr[n] >= from && mr[n] < best) best = mr[n];
  return best;
}

void Timer::step_to(uint64_t tick) {
  if (tick <= synced_) return;
  const uint64_t ticks = tick - synced_;
  synced_ = tick;
  const uint64_t period = uint64_t{pr_} + 1;
  // A PC above PR counts as equal to PR, so the next tick wraps it, as in tick_once(). With PR 4,
  // PC 3 and 12 ticks, the total of 15 gives 3 increments and leaves PC at 0.
  const u128 total = static_cast<u128>(pc_ > pr_ ? pr_ : pc_) + ticks;
  pc_ = static_cast<uint32_t>(total % period);
  uint64_t increments = static_cast<uint64_t>(total / period);
  // No visible match falls on the way (each is an event), so TC only counts up and goes
  // back to 0 at a reset match or past 0xFFFFFFFF; from 0 on that repeats.
  while (increments > 0) {
    const uint64_t reset = reset_at_or_above(mr_, mcr_, tc_);
    const uint64_t to_zero = (reset < kTcRange ? reset + 1 : kTcRange) - tc_;
    if (increments < to_zero) {
      tc_ += static_cast<uint32_t>(increments);
      return;
    }
    increments -= to_zero;
    tc_ = 0;
    // Whole laps from 0 change nothing and are dropped. With a reset match at 9, TC at 7 and 25
    // increments, 3 bring TC to 0, and the other 22 modulo 10 leave it at 2.
    const uint64_t first = reset_at_or_above(mr_, mcr_, 0);
    increments %= first < kTcRange ? first + 1 : kTcRange;
  }
}

void Timer::tick_once() {
  if (pc_ < pr_) {
    ++pc_;
    return;
  }
  pc_ = 0;
  increment_tc();
}

// Matches are tested against TC before it moves, so an action falls at the end of the count that
// equals MRn. With both reset and stop, TC goes to 0 and the timer halts; with stop alone TC stays
// on the match value.
void Timer::increment_tc() {
  bool reset = false, stop = false;
  uint32_t levels = emr_ & EMR_LEVELS;
  for (unsigned n = 0; n < kChannels; ++n) {
    if (mr_[n] != tc_) continue;
    const uint32_t control = mcr_ >> (3 * n);
    if (control & MCR_INTERRUPT) ir_ |= 1u << n;
    reset = reset || (control & MCR_RESET);
    stop = stop || (control & MCR_STOP);
    switch ((emr_ >> (4 + 2 * n)) & 3u) {
      case kClear:
        levels &= ~(1u << n);
        break;
      case kSet:
        levels |= 1u << n;
        break;
      case kToggle:
        levels ^= 1u << n;
        break;
      default:
        break;
    }
  }
  if (reset)
    tc_ = 0;
  else if (!stop)
    ++tc_;
  if (stop) {
    tcr_ &= ~TCR_ENABLE;
    pc_ = 0;
  }
  set_levels((emr_ & ~EMR_LEVELS) | levels);
}

// Increments of TC from now until the one that leaves TC at `target` (kNever if TC
// never holds it again: a reset below it comes first on every lap).
uint64_t Timer::increments_until(uint32_t target) const {
  // Two laps suffice, as every lap after the first starts from 0. With TC 7 and a reset at 9,
  // target 3 takes 3 increments to reach 0 and 4 more, 7 in all.
  uint64_t from = tc_, count = 0;
  for (int lap = 0; lap < 2; ++lap) {
    const uint64_t reset = reset_at_or_above(mr_, mcr_, static_cast<uint32_t>(from));
    if (target >= from && reset >= target) return count + (target - from) + 1;
    count += (reset < kTcRange ? reset + 1 : kTcRange) - from;
    from = 0;
  }
  return kNever;
}

// A match the firmware can see: a flag that rises, an output that changes, a stop.
bool Timer::match_visible(unsigned n) const {
  // The answer depends on ir_ and emr_ as well as on the match settings, so a change to any of
  // them calls for schedule_next(). Clearing a flag, for example, makes its match visible again.
  const uint32_t control = mcr_ >> (3 * n);
  if ((control & MCR_INTERRUPT) && !(ir_ & (1u << n))) return true;
  if (control & MCR_STOP) return true;
  const bool level = match_output(n);
  switch ((emr_ >> (4 + 2 * n)) & 3u) {
    case kClear:
      return level;
    case kSet:
      return !level;
    case kToggle:
      return true;
    default:
      return false;
  }
}

void Timer::schedule_next() {
  clock_.cancel(event_);
  event_ = 0;
  if (!counting_pclk()) return;
  uint64_t increments = kNever;
  for (unsigned n = 0; n < kChannels; ++n)
    if (match_visible(n)) increments = std::min(increments, increments_until(mr_[n]));
  if (increments == kNever) return;
  const uint64_t period = uint64_t{pr_} + 1;
  // Ticks to the first increment; each further one takes a full period. With PR 4, PC 3 and 3
  // increments that is 2 + 2 * 5 = 12 ticks.
  const uint64_t first = period - (pc_ > pr_ ? pr_ : pc_);
  const u128 ticks = first + static_cast<u128>(increments - 1) * period;
  // The bound also keeps the narrowing to 64 bits below from losing bits.
  if (ticks > (u128{1} << 62)) return;  // beyond any run
  event_tick_ = synced_ + static_cast<uint64_t>(ticks);
  event_ = clock_.schedule_at(epoch_ + periods(event_tick_, pclk_hz_), [this] { catch_up(); });
}

void Timer::update_request() {
  if (request() == request_shown_) return;
  request_shown_ = request();
  if (request_) request_(request_shown_);
}

void Timer::set_levels(uint32_t emr) {
  const uint32_t changed = (emr ^ emr_) & EMR_LEVELS;
  // Stored before the callbacks run, so they are given the new level and see the new register.
  emr_ = emr;
  if (!match_output_) return;
  for (unsigned n = 0; n < kChannels; ++n)
    if (changed & (1u << n)) match_output_(n, match_output(n));
}

void Timer::set_capture_input(unsigned channel, bool level) {
  if (channel >= kChannels) return;
  const uint8_t bit = static_cast<uint8_t>(1u << channel);
  const bool before = (capture_levels_ & bit) != 0;
  if (before == level) return;
  capture_levels_ = static_cast<uint8_t>(level ? capture_levels_ | bit : capture_levels_ & ~bit);
  catch_up();
  const uint32_t edge = level ? CCR_RISING : CCR_FALLING;
  const uint32_t capture = ccr_ >> (3 * channel);
  if (capture & edge) {
    // Captured before the edge is counted, so when the same edge also clocks the timer, CRn holds
    // the count from before it.
    cr_[channel] = tc_;
    if (capture & CCR_INTERRUPT) ir_ |= 0x10u << channel;
  }
  const uint32_t mode = ctcr_ & CTCR_MODE;
  const bool counted = counts_edges() && ((ctcr_ & CTCR_INPUT) >> 2) == channel &&
                       (mode == 3 || mode == (level ? 1u : 2u));
  // Edges pass through the prescaler too: with PR 4, TC moves on every fifth counted edge.
  if (counted && (tcr_ & (TCR_ENABLE | TCR_RESET)) == TCR_ENABLE) tick_once();
  update_request();
  schedule_next();
}

bool Timer::read(uint32_t offset, unsigned size, uint32_t& value) {
  (void)size;
  catch_up();
  if (offset >= MR0 && offset < MR0 + 4 * kChannels && offset % 4 == 0) {
    value = mr_[(offset - MR0) / 4];
    return true;
  }
  if (offset >= CR && offset < CR + 4 * kChannels && offset % 4 == 0) {
    value = cr_[(offset - CR) / 4];
    return true;
  }
  switch (offset) {
    case IR:
      value = ir_;
      return true;
    case TCR:
      value = tcr_;
      return true;
    case TC:
      value = tc_;
      return true;
    case PR:
      value = pr_;
      return true;
    case PC:
      value = pc_;
      return true;
    case MCR:
      value = mcr_;
      return true;
    case CCR:
      value = ccr_;
      return true;
    case EMR:
      value = emr_;
      return true;
    case CTCR:
      value = ctcr_;
      return true;
    default:
      return false;
  }
}

bool Timer::write(uint32_t offset, uint32_t value, unsigned size) {
  (void)size;
  const bool implemented = (offset % 4 == 0 && offset <= EMR) || offset == CTCR;
  if (!implemented) return false;
  const bool was_counting = counting_pclk();
  // Elapsed ticks must be applied under the old register values, before the write takes effect.
  catch_up();
  write_register(offset, value);
  // A timer that starts counting gets a fresh epoch; otherwise the time it stood still would be
  // added at the next catch-up.
  if (!was_counting && counting_pclk()) restart_epoch();
  update_request();
  schedule_next();
  return true;
}

void Timer::write_register(uint32_t offset, uint32_t value) {
  if (offset >= MR0 && offset < MR0 + 4 * kChannels) {
    mr_[(offset - MR0) / 4] = value;
    return;
  }
  switch (offset) {
    case IR:
      // Writing 1 to a flag clears it, and 0 leaves it alone.
      ir_ &= ~value;
      return;
    case TCR:
      tcr_ = value & (TCR_ENABLE | TCR_RESET);
      // Cleared once here; they are not counted up again while the reset bit stays set, because
      // counting needs it clear.
      if (tcr_ & TCR_RESET) tc_ = pc_ = 0;
      return;
    case TC:
      tc_ = value;
      return;
    case PR:
      pr_ = value;
      return;
    case PC:
      pc_ = value;
      return;
    case MCR:
      mcr_ = value & MCR_MASK;
      return;
    case CCR:
      ccr_ = value & CCR_MASK;
      return;
    case EMR:
      set_levels(value & EMR_MASK);
      return;
    case CTCR:
      ctcr_ = value & CTCR_MASK;
      return;
    default:
      return;  // CR0..3 are read-only: the write is ignored (see sim/device.h)
  }
}

const char* Timer::register_name(uint32_t offset, bool) const {
  static const char* const kNames[2][17] = {
      {"T0IR", "T0TCR", "T0TC", "T0PR", "T0PC", "T0MCR", "T0MR0", "T0MR1", "T0MR2", "T0MR3",
       "T0CCR", "T0CR0", "T0CR1", "T0CR2", "T0CR3", "T0EMR", "T0CTCR"},
      {"T1IR", "T1TCR", "T1TC", "T1PR", "T1PC", "T1MCR", "T1MR0", "T1MR1", "T1MR2", "T1MR3",
       "T1CCR", "T1CR0", "T1CR1", "T1CR2", "T1CR3", "T1EMR", "T1CTCR"}};
  // The last character of the name picks the table, whose entries must stay in register offset
  // order, with CTCR apart at the end.
  const auto& names = kNames[name_.back() == '1' ? 1 : 0];
  if (offset == CTCR) return names[16];
  if (offset % 4 != 0 || offset > EMR) return nullptr;
  return names[offset / 4];
}

// Saved without catching up: epoch_, pclk_hz_ and synced_ travel with the registers, so
// outstanding ticks are applied after loading. Loading sets request_shown_ and emr_ directly and
// calls neither the request line nor the match output callback.
void Timer::visit_state(StateVisitor& v) {
  StateSection s(v, name_, 1);
  v.field("ir", ir_);
  v.field("tcr", tcr_);
  v.field("tc", tc_);
  v.field("pr", pr_);
  v.field("pc", pc_);
  v.field("mcr", mcr_);
  v.bytes("mr", mr_, sizeof mr_);
  v.field("ccr", ccr_);
  v.bytes("cr", cr_, sizeof cr_);
  v.field("emr", emr_);
  v.field("ctcr", ctcr_);
  v.field("capture_levels", capture_levels_);
  v.field("request", request_shown_);
  v.field("epoch", epoch_);
  v.field("pclk_hz", pclk_hz_);
  v.field("synced", synced_);
  v.field("event_tick", event_tick_);
  clock_.visit_event(v, "match", event_, [this] { catch_up(); });
  // periods() divides by this rate, so a state holding 0 is refused.
  if (v.loading() && v.ok() && pclk_hz_ == 0) v.fail("timer clock out of range");
}

}  // namespace sim
