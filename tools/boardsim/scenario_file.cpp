/*
 * Turns a YAML file of board scenarios into Scenario structs, checking names, ranges and the files
 * they refer to while loading. load_scenario_file makes one Parser; parse hands each list item to
 * scenario, which reads the timeout, then the set-up, then the steps, because later parts depend
 * on earlier ones. A step goes through step_settings, which gathers its accepted spellings into
 * one Settings map, and then build_step, which fills the typed fields through the value readers.
 * The first failure stores its message in error_, and the false result travels straight up. Some
 * state outlives a single scenario: the card images created so far and whether the default image
 * has been checked.
 */
#include "scenario_file.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "board_setup.h"
#include "console.h"
#include "device_options.h"

namespace boardsim {

namespace {

// ---- The step kinds ---------------------------------------------------------------------

// A step kind by its name in the file: the setting a plain value stands for, and every
// setting it takes.
struct StepKind {
  const char* name;
  Step::Kind kind;
  // When a step has a plain value, step_settings files it under this name, so "expect: OK" becomes
  // the setting text = OK and build_step need not know which spelling was used.
  const char* primary;  // nullptr: the step takes no plain value
  // Also the allow-list for the step's keys: build_step reads settings by these names, so a new
  // setting has to be added here before it can be reached.
  std::vector<const char*> settings;
};

// The table is built on first use and must not change afterwards, since find_step_kind hands out
// pointers into it that the parser keeps while it reads a step.
const std::vector<StepKind>& step_kinds() {
  static const std::vector<StepKind> kinds = {
      {"send", Step::Kind::kSend, "text", {"text"}},
      {"expect", Step::Kind::kExpect, "text", {"text", "regex", "timeout"}},
      {"fail-on", Step::Kind::kFailOn, "text", {"text", "regex"}},
      {"delay", Step::Kind::kDelay, "time", {"time"}},
      {"expect-line", Step::Kind::kExpectLine, "line", {"line", "level", "within"}},
      {"expect-pulse", Step::Kind::kExpectPulse, "line", {"line", "within", "min", "max"}},
      {"set-accel", Step::Kind::kSetAccel, "g", {"g", "x", "y", "z"}},
      {"gps", Step::Kind::kGps, "log", {"log", "latitude", "longitude", "altitude"}},
      {"port-send", Step::Kind::kPortSend, "text", {"port", "text", "baud"}},
      {"port-expect", Step::Kind::kPortExpect, "text", {"port", "text", "regex", "timeout"}},
      {"card-remove", Step::Kind::kCardRemove, nullptr, {}},
      {"card-insert", Step::Kind::kCardInsert, nullptr, {}},
      {"card-fault", Step::Kind::kCardFault, "fault", {"fault", "after-writes", "block"}},
      {"reset", Step::Kind::kReset, nullptr, {}},
  };
  return kinds;
}

// Returns null for an unknown name, including the empty string that callers pass for a key that is
// not a scalar.
const StepKind* find_step_kind(const std::string& name) {
  for (const StepKind& k : step_kinds())
    if (name == k.name) return &k;
  return nullptr;
}

std::string step_kind_names() {
  std::string names;
  for (const StepKind& k : step_kinds()) names += (names.empty() ? "" : ", ") + std::string(k.name);
  return names;
}

// Serves both as the allow-list of a scenario's keys and as the list printed when a key is
// unknown. "gps" is also a step kind, which scenario has to allow for.
constexpr const char* kSetupKeys[] = {"name", "image", "card", "accel",   "gps",
                                      "bt",   "aux",   "vcd",  "timeout", "steps"};

struct CardFaultName {
  const char* name;
  CardFault::Kind kind;
};
constexpr CardFaultName kCardFaults[] = {
    {"power-cut", CardFault::Kind::kPowerCut},
    {"write-rejected", CardFault::Kind::kWriteRejected},
    {"read-error", CardFault::Kind::kReadError},
    {"busy-forever", CardFault::Kind::kBusyForever},
    {"clear", CardFault::Kind::kClear},
};

// Upper bound for the bt and aux set-up rates and for port-send's baud; it also makes the casts
// from uint64_t to uint32_t lossless.
constexpr uint32_t kMaxBaud = 4'000'000;

// The settings of one step or one set-up value, by name, each with the node of its key
// (for line numbers) and of its value.
struct Setting {
  YAML::Node key;
  YAML::Node value;
};
using Settings = std::map<std::string, Setting>;

// ---- The parser ---------------------------------------------------------------------------

class Parser {
 public:
  // The file's directory is kept so that relative paths in it do not depend on the working
  // directory. "tests/a.yaml" gives "tests", "a.yaml" gives ".", and "/a.yaml" gives an empty
  // string, which path still joins correctly as "/" plus the name.
  Parser(std::string path, std::string default_image)
      : path_(std::move(path)), default_image_(std::move(default_image)) {
    const size_t slash = path_.rfind('/');
    dir_ = slash == std::string::npos ? "." : path_.substr(0, slash);
  }

  bool parse(std::vector<Scenario>& out);
  const std::string& error() const { return error_; }

 private:
  bool fail(const YAML::Node& at, const std::string& message);
  // yaml-cpp counts lines from 0, editors from 1.
  static int line_of(const YAML::Node& node) { return node.Mark().line + 1; }

  bool scenario(const YAML::Node& node, Scenario& out);
  bool setup_value(const std::string& key, const Setting& s, Scenario& sc, bool& gps_log);
  bool step(const YAML::Node& node, Step& out, bool& gps_log);
  bool step_settings(const YAML::Node& node, const StepKind*& kind, YAML::Node& kind_key,
                     Settings& settings);
  bool build_step(const StepKind& kind, const YAML::Node& at, const Settings& settings, Step& out,
                  bool& gps_log);

  // Values.
  bool scalar(const Setting& s, const std::string& what, std::string& out);
  bool text(const Setting& s, const std::string& what, std::string& out);
  bool duration(const Setting& s, const std::string& what, sim::Picos& out);
  bool unsigned_number(const Setting& s, const std::string& what, uint64_t max, uint64_t& out);
  bool real(const Setting& s, const std::string& what, double& out);
  bool path(const Setting& s, const std::string& what, std::string& out);
  bool pattern(const YAML::Node& at, const Settings& settings, const std::string& what,
               Pattern& out);
  bool card_image(const Setting& s, CardSetup& out, const YAML::Node* plain = nullptr);
  bool acceleration(const Setting& s, const Settings& parts, sim::Acceleration& out);
  bool gps(const YAML::Node& at, const Settings& settings, GpsSetting& out, bool& gps_log);
  bool mapping(const Setting& s, const std::string& what, const std::vector<const char*>& allowed,
               Settings& out);
  bool unknown_key(const YAML::Node& at, const std::string& key, const std::string& what,
                   const std::vector<const char*>& allowed);

  std::string path_;
  std::string dir_;
  std::string default_image_;
  // Set once the default image has passed its check, so a file with many scenarios that name no
  // image checks it once.
  bool default_image_checked_ = false;
  // Holds paths as path() resolved them and compares them as text, so "a.img" and "./a.img" count
  // as two different images.
  std::set<std::string> created_cards_;  // card images scenarios so far create
  std::string error_;
  // The timeout of the scenario being read, not of the whole file: scenario resets it, and
  // build_step copies it into steps that give none.
  sim::Picos default_timeout_ = kDefaultExpectTimeout;
};

// Returns false so that a caller can write "return fail(...)" and report and stop in one
// statement.
bool Parser::fail(const YAML::Node& at, const std::string& message) {
  error_ = path_ + ":" + std::to_string(line_of(at)) + ": " + message;
  return false;
}

bool Parser::parse(std::vector<Scenario>& out) {
  struct stat st {};
  // Checked ahead of yaml-cpp because errno gives the reason, such as a missing file or a refused
  // permission, which BadFile does not carry. stat follows symbolic links, so a link to a regular
  // file is accepted.
  if (stat(path_.c_str(), &st) != 0) {
    error_ = "cannot read the scenario file " + path_ + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error_ = "cannot read the scenario file " + path_ + ": not a file";
    return false;
  }
  // Every document of the file (between '---' lines) is a list of scenarios; they run in
  // the order of the file. A document with nothing in it adds none.
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAllFromFile(path_);
  } catch (const YAML::BadFile&) {
    // BadFile derives from YAML::Exception and so has to be caught first; it has no position in
    // the file to report.
    error_ = "cannot read the scenario file " + path_;
    return false;
  } catch (const YAML::Exception& e) {
    error_ = path_ + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg;
    return false;
  }
  // Names are unique over the whole file, across its '---' documents, not just within one list.
  std::set<std::string> names;
  for (const YAML::Node& root : documents) {
    if (root.IsNull()) continue;
    if (!root.IsSequence())
      return fail(root, "a scenario file is a list of scenarios, each starting '- name: ...'");
    if (root.size() == 0) return fail(root, "holds no scenario");
    for (const YAML::Node& item : root) {
      Scenario sc;
      if (!scenario(item, sc)) return false;
      if (!names.insert(sc.name).second)
        return fail(item, "a second scenario named \"" + sc.name + "\"");
      out.push_back(std::move(sc));
    }
  }
  // Reached when every document was empty. There is no node to take a line number from, so the
  // message is set without fail.
  if (out.empty()) {
    error_ = path_ + ": holds no scenario";
    return false;
  }
  return true;
}

// Copies a YAML mapping into `out`, refusing keys outside `allowed`. It adds to what `out` already
// holds, so a key that is there from before also counts as given twice.
bool Parser::mapping(const Setting& s, const std::string& what,
                     const std::vector<const char*>& allowed, Settings& out) {
  if (!s.value.IsMap()) return fail(s.value, what + " needs a mapping");
  for (const auto& kv : s.value) {
    // A key that is itself a list or a mapping becomes the empty string, which is in none of the
    // allowed lists, and is refused as unknown.
    const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
    const bool known =
        std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; });
    if (!known) return unknown_key(kv.first, key, what, allowed);
    // emplace keeps the first value and reports false for a repeated key, so a duplicate is an
    // error instead of one value quietly winning.
    if (!out.emplace(key, Setting{kv.first, kv.second}).second)
      return fail(kv.first, "'" + key + "' given twice");
  }
  return true;
}

bool Parser::unknown_key(const YAML::Node& at, const std::string& key, const std::string& what,
                         const std::vector<const char*>& allowed) {
  std::string list;
  for (const char* a : allowed) {
    if (!list.empty()) list += ", ";
    list += a;
  }
  return fail(at, "unknown key '" + key + "' in " + what + " (" + list + ")");
}

// Fills one scenario. The order matters: the timeout has to be known before steps copy it, and the
// set-up has to be read before the steps so that a GPS log in it is known to them.
bool Parser::scenario(const YAML::Node& node, Scenario& out) {
  out.file = path_;
  out.line = line_of(node);
  out.setup.image = default_image_;
  // Without this reset a timeout given by one scenario would carry over into the next one in the
  // file.
  default_timeout_ = kDefaultExpectTimeout;
  if (!node.IsMap())
    return fail(node, "a scenario is a mapping of its name, set-up and steps ('- name: ...')");
  Settings keys;
  const std::vector<const char*> allowed(std::begin(kSetupKeys), std::end(kSetupKeys));
  for (const auto& kv : node) {
    const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
    const bool setup_key =
        std::find(std::begin(kSetupKeys), std::end(kSetupKeys), key) != std::end(kSetupKeys);
    // Runs before mapping, which would reject the same key with a plain "unknown key"; this
    // message tells the user where steps belong. The setup_key test lets "gps" through, as it is
    // valid in both places.
    if (find_step_kind(key) && !setup_key)
      return fail(kv.first, "a step before any set-up: '" + key +
                                "' is a step; steps go in the scenario's 'steps' list");
  }
  if (!mapping({node, node}, "a scenario", allowed, keys)) return false;
  if (!keys.count("name")) return fail(node, "a scenario needs a name ('name: ...')");
  if (!scalar(keys["name"], "name", out.name)) return false;
  if (out.name.empty()) return fail(keys["name"].key, "a scenario's name must not be empty");
  // The timeout first: it applies to the steps whatever the order of the keys.
  if (keys.count("timeout") && !duration(keys["timeout"], "timeout", default_timeout_))
    return false;
  // Zero can only come from the file, since the built-in default is 10 s, so the "timeout" key is
  // present when its value is used for the line number.
  if (default_timeout_ == 0) return fail(keys["timeout"].value, "timeout must be more than 0");
  // Becomes true once the set-up or a step replays a GPS log, and stays true for the rest of this
  // scenario. Because steps are read in the order they run, a log followed by a fixed position is
  // refused, while a position followed by a log is accepted.
  bool gps_log = false;
  for (const char* key : {"image", "card", "accel", "gps", "bt", "aux", "vcd"}) {
    if (keys.count(key) && !setup_value(key, keys[key], out, gps_log)) return false;
  }
  // The default image is checked when a scenario first relies on it, so a file whose scenarios all
  // name their own image loads even if the default is unusable.
  if (!keys.count("image") && !default_image_checked_) {
    std::string error;
    if (!check_image(default_image_, error))
      return fail(node, "scenario \"" + out.name + "\" names no image, and the default " +
                            default_image_ + " cannot be used: " + error);
    default_image_checked_ = true;
  }
  if (!keys.count("steps")) return fail(node, "scenario \"" + out.name + "\" has no 'steps'");
  const YAML::Node steps = keys["steps"].value;
  if (!steps.IsSequence() || steps.size() == 0)
    return fail(keys["steps"].key, "'steps' needs a list of steps (" + step_kind_names() + ")");
  for (const YAML::Node& item : steps) {
    Step st;
    if (!step(item, st, gps_log)) return false;
    out.steps.push_back(std::move(st));
  }
  return true;
}

// Reads one set-up value into the scenario. The caller passes just the seven set-up keys it loops
// over, so whatever falls through the tests below is "vcd".
bool Parser::setup_value(const std::string& key, const Setting& s, Scenario& sc, bool& gps_log) {
  BoardSetup& setup = sc.setup;
  if (key == "image") {
    std::string error;
    if (!path(s, "image", setup.image)) return false;
    if (!check_image(setup.image, error))
      return fail(s.value, "image " + setup.image + ": " + error);
    return true;
  }
  if (key == "card") {
    if (s.value.IsMap()) return card_image(s, setup.card);
    std::string value;
    if (!scalar(s, "card (blank, none, an image file or {file: FILE, create: true})", value))
      return false;
    // "none" and "blank" are reserved words here; an image file with such a name has to be written
    // as "./none" or {file: none}.
    if (value == "none") {
      setup.card.kind = CardSetup::Kind::kNone;
    } else if (value == "blank") {
      setup.card.kind = CardSetup::Kind::kBlank;
    } else {
      // The plain file name travels in the third argument, and card_image then leaves the empty
      // value node alone.
      return card_image({s.key, YAML::Node()}, setup.card, &s.value);
    }
    return true;
  }
  if (key == "accel") {
    sim::Acceleration a;
    Settings parts;
    if (s.value.IsMap() && !mapping(s, "accel", {"x", "y", "z"}, parts)) return false;
    if (!acceleration(s, parts, a)) return false;
    setup.accel = a;
    return true;
  }
  if (key == "gps") {
    Settings settings;
    // A plain value is the log's path, so "gps: walk.nmea" means the same as "gps: {log:
    // walk.nmea}".
    if (s.value.IsScalar()) {
      settings.emplace("log", s);
    } else if (!mapping(s, "gps", {"log", "latitude", "longitude", "altitude"}, settings)) {
      return false;
    }
    return gps(s.key, settings, setup.gps, gps_log);
  }
  if (key == "bt" || key == "aux") {
    Settings settings;
    if (!mapping(s, key, {"baud", "file"}, settings)) return false;
    PortSetup& port = key == "bt" ? setup.bt : setup.aux;
    uint64_t baud = port.baud;
    if (settings.count("baud") && !unsigned_number(settings["baud"], "baud", kMaxBaud, baud))
      return false;
    // The port starts at 115200, so zero means that "baud" was given and its node exists for the
    // message.
    if (baud == 0) return fail(settings["baud"].value, "baud must be more than 0");
    port.baud = static_cast<uint32_t>(baud);
    // The value is resolved as a path, so "pty" here names a file called pty beside the scenario
    // file and not a pseudo-terminal as on the command line.
    if (settings.count("file") && !path(settings["file"], "file", port.endpoint)) return false;
    return true;
  }
  return path(s, "vcd", setup.vcd);
}

// Brings the spellings of a step into one Settings map: a bare "reset", "expect: OK", "expect:
// {text: OK, timeout: 2s}", or "expect: OK" with "timeout: 2s" as a neighbouring key. On success
// `kind` points into the step table and `kind_key` is the node used for line numbers.
bool Parser::step_settings(const YAML::Node& node, const StepKind*& kind, YAML::Node& kind_key,
                           Settings& settings) {
  if (node.IsScalar()) {
    kind = find_step_kind(node.Scalar());
    if (!kind)
      return fail(node, "unknown step '" + node.Scalar() + "' (" + step_kind_names() + ")");
    // A bare word works for steps that need no value, such as "- reset"; "- expect" on its own is
    // refused.
    if (kind->primary) return fail(node, std::string(kind->name) + " needs a value");
    kind_key = node;
    return true;
  }
  if (!node.IsMap())
    return fail(node, "a step is a mapping of its kind (" + step_kind_names() + ")");
  kind = nullptr;
  // The kind is looked for among all the keys first, because settings may stand before it and
  // their allow-list depends on it.
  for (const auto& kv : node) {
    const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
    const StepKind* k = find_step_kind(key);
    if (!k) continue;
    if (kind)
      return fail(kv.first, "one step per list item: '" + key + "' after '" + kind->name + "'");
    kind = k;
    kind_key = kv.first;
  }
  if (!kind) {
    const YAML::Node first = node.begin()->first;
    return fail(first, "unknown step '" + (first.IsScalar() ? first.Scalar() : "") + "' (" +
                           step_kind_names() + ")");
  }
  const std::vector<const char*>& allowed = kind->settings;
  const std::string what = std::string("step ") + kind->name;
  for (const auto& kv : node) {
    if (kv.first.Scalar() == kind->name) {
      const YAML::Node value = kv.second;
      if (value.IsMap()) {
        if (!mapping({kv.first, value}, what, allowed, settings)) return false;
      } else if (value.IsNull()) {
        // An empty value is let through for set-accel, so that x, y and z can stand beside the
        // key; steps without a primary setting may be empty as well.
        if (kind->primary && kind->kind != Step::Kind::kSetAccel)
          return fail(kv.first, what + " needs a value");
      } else if (!kind->primary) {
        return fail(value, what + " takes no value");
      } else {
        settings.emplace(kind->primary, Setting{kv.first, value});
      }
      continue;
    }
    Settings beside;
    // Wraps the neighbouring key in a mapping of one pair so that mapping applies the same
    // allow-list and message as for settings written inside the braces.
    YAML::Node pair(YAML::NodeType::Map);
    pair[kv.first] = kv.second;
    if (!mapping({kv.first, pair}, what, allowed, beside)) return false;
    for (auto& [name, setting] : beside) {
      // Catches a setting given both inside and beside, as in "expect: {text: OK, timeout: 1s}"
      // followed by "timeout: 2s".
      if (!settings.emplace(name, setting).second)
        return fail(setting.key, "'" + name + "' given twice");
    }
  }
  return true;
}

bool Parser::step(const YAML::Node& node, Step& out, bool& gps_log) {
  const StepKind* kind = nullptr;
  YAML::Node kind_key;
  Settings settings;
  if (!step_settings(node, kind, kind_key, settings)) return false;
  out.kind = kind->kind;
  // The line of the kind's own key, which is not the item's first line when a setting is written
  // above it.
  out.line = line_of(kind_key);
  // As written, for messages: the kind, its plain value quoted, then the other settings.
  out.source = kind->name;
  // With "expect: OK" and "timeout: 2s" the source becomes: expect "OK", timeout: 2s. A primary
  // value that is not a scalar, such as set-accel's [0, 0, 1], is left out, as the loop below
  // skips it too.
  if (kind->primary && settings.count(kind->primary) && settings[kind->primary].value.IsScalar())
    out.source += " \"" + escape_for_display(settings[kind->primary].value.Scalar()) + "\"";
  // Settings is a std::map, so they appear in alphabetical order and not in the order of the file.
  for (const auto& [name, s] : settings) {
    if (kind->primary && name == kind->primary) continue;
    YAML::Emitter e;
    // Flow style keeps a list or mapping on one line of the message.
    e << YAML::Flow << s.value;
    out.source += std::string(out.source == kind->name ? " " : ", ") + name + ": " +
                  escape_for_display(e.c_str());
  }
  return build_step(*kind, kind_key, settings, out, gps_log);
}

// Turns the gathered settings into the typed fields of the step. Key names were checked by
// step_settings; what is left here is which settings are required, which go together, and their
// ranges.
bool Parser::build_step(const StepKind& kind, const YAML::Node& at, const Settings& settings,
                        Step& out, bool& gps_log) {
  const auto has = [&](const char* name) { return settings.count(name) > 0; };
  // Throws when the setting is absent, so each use has to follow a has or need for that name, or a
  // check that implies it is there.
  const auto get = [&](const char* name) { return settings.at(name); };
  const std::string what = std::string("step ") + kind.name;
  const auto need = [&](const char* name) {
    return has(name) || fail(at, what + " needs '" + name + "'");
  };
  switch (kind.kind) {
    case Step::Kind::kSend:
      return need("text") && text(get("text"), "text", out.text);
    case Step::Kind::kExpect:
    case Step::Kind::kPortExpect:
      // The scenario's timeout goes in first and the step's own replaces it.
      out.time = default_timeout_;
      if (has("timeout") && !duration(get("timeout"), "timeout", out.time)) return false;
      if (kind.kind == Step::Kind::kPortExpect) {
        std::string port;
        if (!need("port") || !scalar(get("port"), "port", port)) return false;
        if (port != "bt" && port != "aux")
          return fail(get("port").value, "port is bt or aux, not '" + port + "'");
        out.port = port == "bt" ? PortId::kBt : PortId::kAux;
      }
      return pattern(at, settings, what, out.pattern);
    case Step::Kind::kFailOn:
      return pattern(at, settings, what, out.pattern);
    case Step::Kind::kDelay:
      return need("time") && duration(get("time"), "delay", out.time);
    case Step::Kind::kExpectLine:
    case Step::Kind::kExpectPulse: {
      std::string name;
      if (!need("line") || !scalar(get("line"), "line", name)) return false;
      if (!find_board_line(name, out.board_line))
        return fail(get("line").value, "no board line '" + name +
                                           "' (led0, led1, led2, gps_power, cell_pulse, "
                                           "mux_sel0, mux_sel1, accel_range, sd_cs, p0_N, p1_N)");
      if (kind.kind == Step::Kind::kExpectPulse) {
        // "within" plays the part of the timeout, hence the same default as for expect.
        out.time = default_timeout_;
        if (has("within") && !duration(get("within"), "within", out.time)) return false;
        if (has("min") && !duration(get("min"), "min", out.pulse_min)) return false;
        if (has("max") && !duration(get("max"), "max", out.pulse_max)) return false;
        // Missing bounds stay at 0 and the largest Picos value, so min can exceed max only when
        // "max" was given, and get("max") finds it. Equal bounds are accepted.
        if (out.pulse_min > out.pulse_max) return fail(get("max").value, "max is below min");
        return true;
      }
      std::string level;
      if (!need("level") || !scalar(get("level"), "level", level)) return false;
      const bool led = out.board_line.is_led;
      // LEDs light when the line is low, so "dark" means high and "lit" means low: "level: lit" on
      // led0 stores false. Other lines do not take these two words.
      if (level == "high" || level == "1" || (led && level == "dark")) {
        out.level = true;
      } else if (level == "low" || level == "0" || (led && level == "lit")) {
        out.level = false;
      } else {
        return fail(get("level").value, "level is " + std::string(led ? "lit, dark, " : "") +
                                            "high or low, not '" + level + "'");
      }
      // Without "within" the time stays 0; the scenario's timeout is not used here, unlike for
      // expect-pulse.
      return !has("within") || duration(get("within"), "within", out.time);
    }
    case Step::Kind::kSetAccel: {
      // The "g" setting holds all three axes as text or a list; otherwise the settings themselves
      // are passed on as the separate axes x, y and z.
      if (has("g")) return acceleration(get("g"), {}, out.accel);
      return acceleration({at, at}, settings, out.accel);
    }
    case Step::Kind::kGps:
      return gps(at, settings, out.gps, gps_log);
    case Step::Kind::kPortSend: {
      std::string port;
      if (!need("port") || !scalar(get("port"), "port", port)) return false;
      if (port != "bt" && port != "aux")
        return fail(get("port").value, "port is bt or aux, not '" + port + "'");
      out.port = port == "bt" ? PortId::kBt : PortId::kAux;
      uint64_t baud = 0;
      if (has("baud")) {
        if (!unsigned_number(get("baud"), "baud", kMaxBaud, baud)) return false;
        // Zero in Step::baud means that the port keeps its rate, so a written 0 is refused rather
        // than taken for "no change".
        if (baud == 0) return fail(get("baud").value, "baud must be more than 0");
      }
      out.baud = static_cast<uint32_t>(baud);
      return need("text") && text(get("text"), "text", out.text);
    }
    case Step::Kind::kCardFault: {
      std::string name;
      if (!need("fault") || !scalar(get("fault"), "fault", name)) return false;
      const CardFaultName* found = nullptr;
      std::string names;
      // The loop runs to the end even after a match, since it also collects the names for the
      // error message.
      for (const CardFaultName& f : kCardFaults) {
        if (name == f.name) found = &f;
        names += (names.empty() ? "" : ", ") + std::string(f.name);
      }
      if (!found) return fail(get("fault").value, "no card fault '" + name + "' (" + names + ")");
      out.fault.kind = found->kind;
      const bool power_cut = found->kind == CardFault::Kind::kPowerCut;
      // A power cut needs its count of writes, and the other faults refuse one, so a misplaced
      // setting is reported and not ignored.
      if (power_cut) {
        if (!need("after-writes")) return false;
        if (!unsigned_number(get("after-writes"), "after-writes", UINT64_MAX / 2,
                             out.fault.after_writes))
          return false;
      } else if (has("after-writes")) {
        return fail(get("after-writes").key, "after-writes belongs to a power-cut");
      }
      if (has("block")) {
        if (power_cut || found->kind == CardFault::Kind::kClear)
          return fail(get("block").key, std::string("block does not apply to ") + found->name);
        uint64_t block = 0;
        // The limit keeps the block number times kBlockSize within 32 bits. When "block" is not
        // given the optional stays empty, which stands for every block.
        if (!unsigned_number(get("block"), "block", UINT32_MAX / sim::CardStorage::kBlockSize,
                             block))
          return false;
        out.fault.block = block;
      }
      return true;
    }
    case Step::Kind::kCardRemove:
    case Step::Kind::kCardInsert:
    case Step::Kind::kReset:
      return true;
  }
  return true;
}

// ---- Values -------------------------------------------------------------------------------

bool Parser::scalar(const Setting& s, const std::string& what, std::string& out) {
  // An empty value is reported at the line of its key.
  if (!s.value.IsScalar())
    return fail(s.value.IsNull() ? s.key : s.value, what + " needs a plain value");
  out = s.value.Scalar();
  return true;
}

bool Parser::text(const Setting& s, const std::string& what, std::string& out) {
  std::string raw;
  if (!scalar(s, what, raw)) return false;
  if (!decode_escapes(raw, out))
    return fail(s.value, "malformed escape in " + what + " '" + raw + "'");
  return true;
}

bool Parser::duration(const Setting& s, const std::string& what, sim::Picos& out) {
  std::string raw, error;
  if (!scalar(s, what, raw)) return false;
  if (!parse_duration(raw, out, error)) return fail(s.value, what + ": " + error);
  return true;
}

bool Parser::unsigned_number(const Setting& s, const std::string& what, uint64_t max,
                             uint64_t& out) {
  std::string raw;
  if (!scalar(s, what, raw)) return false;
  char* end = nullptr;
  // strtoull reports overflow through errno and does not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  const unsigned long long v = std::strtoull(raw.c_str(), &end, 10);
  // strtoull stops at the first odd character, so *end catches "12k" and "0x10" (base 10 stops at
  // the x). The minus is tested by hand because strtoull turns "-1" into a huge number without an
  // error.
  if (raw.empty() || raw[0] == '-' || *end != '\0' || errno != 0 || v > max)
    return fail(s.value, what + " needs a whole number from 0 to " + std::to_string(max) +
                             ", not '" + raw + "'");
  out = v;
  return true;
}

bool Parser::real(const Setting& s, const std::string& what, double& out) {
  std::string raw;
  if (!scalar(s, what, raw)) return false;
  char* end = nullptr;
  out = std::strtod(raw.c_str(), &end);
  // strtod accepts "nan" and "inf" and turns "1e999" into infinity; isfinite refuses all three,
  // which the range checks in gps rely on.
  if (raw.empty() || *end != '\0' || !std::isfinite(out))
    return fail(s.value, what + " needs a finite number, not '" + raw + "'");
  return true;
}

// Expands ${NAME} from the environment and then resolves the path against the scenario file's
// directory. With DATA=/srv, "${DATA}/card.img" gives "/srv/card.img", while "card.img" in
// tests/a.yaml gives "tests/card.img".
bool Parser::path(const Setting& s, const std::string& what, std::string& out) {
  std::string raw;
  if (!scalar(s, what, raw)) return false;
  out.clear();
  bool unclosed = false;
  std::string missing;  // a variable the environment does not have
  for (size_t i = 0; i < raw.size(); ++i) {
    // A $ without a brace after it is copied as it is.
    if (raw.compare(i, 2, "${") != 0) {
      out += raw[i];
      continue;
    }
    const size_t close = raw.find('}', i);
    if (close == std::string::npos) {
      unclosed = true;
      break;
    }
    const std::string name = raw.substr(i + 2, close - i - 2);
    const char* value = std::getenv(name.c_str());
    if (value) {
      out += value;
    } else if (name == "BOARDSIM_IMAGES") {
      // The environment goes first; when it does not set this variable, the directory part of the
      // default image's path stands in for it.
      out += default_image_.substr(0, default_image_.rfind('/'));
    } else {
      missing = name;
      break;
    }
    // Carries on after the closing brace, so a ${ inside a variable's value is not expanded again.
    i = close;
  }
  if (unclosed) return fail(s.value, "unclosed ${ in " + what + " '" + raw + "'");
  if (!missing.empty()) return fail(s.value, what + ": the environment has no " + missing);
  // Tested before the directory is put in front, which would turn an empty path into the directory
  // itself.
  if (out.empty()) return fail(s.value, what + " needs a path");
  if (out[0] != '/') out = dir_ + "/" + out;
  return true;
}

bool Parser::pattern(const YAML::Node& at, const Settings& settings, const std::string& what,
                     Pattern& out) {
  const bool has_text = settings.count("text") > 0, has_regex = settings.count("regex") > 0;
  // Equal flags mean that both or neither were given, and both cases are errors.
  if (has_text == has_regex) return fail(at, what + " needs either 'text' or 'regex'");
  if (has_text) {
    std::string t;
    if (!text(settings.at("text"), "text", t)) return false;
    if (t.empty()) return fail(settings.at("text").value, what + ": the text is empty");
    out = Pattern::text(t);
    return true;
  }
  // The expression is read without decode_escapes: its backslashes belong to the regular
  // expression, and \d would otherwise be refused as a malformed escape.
  std::string source, error;
  if (!scalar(settings.at("regex"), "regex", source)) return false;
  if (!Pattern::regex(source, out, error)) return fail(settings.at("regex").value, error);
  return true;
}

// A card image file: `card: FILE` (given as `plain`), or `card: {file: FILE, create: true}`.
// A file that is not there is an error unless the setting asks for it to be made: a
// mistyped path must not run the scenarios on a new blank card.
bool Parser::card_image(const Setting& s, CardSetup& out, const YAML::Node* plain) {
  Settings settings;
  if (plain) {
    settings.emplace("file", Setting{s.key, *plain});
  } else if (!mapping(s, "card", {"file", "create"}, settings)) {
    return false;
  }
  if (!settings.count("file")) return fail(s.key, "card needs 'file' (and may say create: true)");
  out.kind = CardSetup::Kind::kImage;
  if (!path(settings["file"], "card", out.path)) return false;
  if (settings.count("create")) {
    std::string create;
    if (!scalar(settings["create"], "create", create)) return false;
    // Compared as text, so other YAML spellings such as "yes" or "True" are refused.
    if (create != "true" && create != "false")
      return fail(settings["create"].value, "create is true or false, not '" + create + "'");
    out.create = create == "true";
  }
  // A scenario may use the image an earlier one of the file creates.
  const bool made_before = created_cards_.count(out.path) > 0;
  std::string error;
  if (!check_card_image(out.path, out.create || made_before, error))
    return fail(settings["file"].value, error);
  // Recorded after the check passes, for the scenarios further down the file. Such a scenario may
  // name the image without "create"; its own create flag then stays false.
  if (out.create) created_cards_.insert(out.path);
  return true;
}

// Accepts three forms: separate axes in `parts`, a list [x, y, z], or text such as "0,0,1". All
// three axes are required in each, and `s` supplies the value for the last two and the place for
// errors.
bool Parser::acceleration(const Setting& s, const Settings& parts, sim::Acceleration& out) {
  const std::string what = "acceleration";
  if (!parts.empty()) {
    double* axes[] = {&out.x, &out.y, &out.z};
    const char* names[] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
      if (!parts.count(names[i])) return fail(s.key, what + " needs x, y and z");
      if (!real(parts.at(names[i]), names[i], *axes[i])) return false;
    }
    return true;
  }
  if (s.value.IsSequence()) {
    if (s.value.size() != 3) return fail(s.value, what + " needs [x, y, z] in g");
    double* axes[] = {&out.x, &out.y, &out.z};
    for (size_t i = 0; i < 3; ++i) {
      // A list element has no key, so it stands in for its own and errors point at the element.
      if (!real({s.value[i], s.value[i]}, "an axis", *axes[i])) return false;
    }
    return true;
  }
  std::string raw;
  if (!scalar(s, what + " (x,y,z in g)", raw)) return false;
  if (!parse_acceleration(raw, out))
    return fail(s.value, what + " needs x,y,z in g, three finite numbers, not '" + raw + "'");
  return true;
}

// Reads either a log or a fixed position, for the set-up and for the gps step alike. `gps_log` is
// shared by both within a scenario and carries the fact that a log has been used.
bool Parser::gps(const YAML::Node& at, const Settings& settings, GpsSetting& out, bool& gps_log) {
  if (settings.count("log")) {
    if (settings.size() > 1) return fail(at, "gps is either a log or a position, not both");
    std::string error;
    if (!path(settings.at("log"), "log", out.log)) return false;
    if (!check_gps_log(out.log, error)) return fail(settings.at("log").value, error);
    gps_log = true;
    return true;
  }
  if (!settings.count("latitude") || !settings.count("longitude"))
    return fail(at, "gps needs a log, or a latitude and a longitude");
  if (gps_log) return fail(at, "the GPS receiver cannot go back from a log to a fixed position");
  sim::GpsFix fix;
  if (!real(settings.at("latitude"), "latitude", fix.latitude) ||
      !real(settings.at("longitude"), "longitude", fix.longitude))
    return false;
  // A NaN would pass this comparison, but real has already refused it.
  if (std::fabs(fix.latitude) > 90)
    return fail(settings.at("latitude").value, "latitude is -90 to 90");
  if (std::fabs(fix.longitude) > 180)
    return fail(settings.at("longitude").value, "longitude is -180 to 180");
  // Altitude is optional; without it the fix keeps the value GpsFix starts with.
  if (settings.count("altitude") && !real(settings.at("altitude"), "altitude", fix.altitude_m))
    return false;
  out.fix = fix;
  return true;
}

}  // namespace

// Clears `out` first and leaves `error` alone on success. After a failure `out` may still hold the
// scenarios read before the faulty one, so the result has to be tested before they are used.
bool load_scenario_file(const std::string& path, const std::string& default_image,
                        std::vector<Scenario>& out, std::string& error) {
  Parser parser(path, default_image);
  out.clear();
  if (parser.parse(out)) return true;
  error = parser.error();
  return false;
}

}  // namespace boardsim
