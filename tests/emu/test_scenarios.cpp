// Scenario files on the real image: every step kind passing and failing, with the result
// and message each gives; broken files refused before anything runs; the JUnit file
// read back by a JUnit parser the project did not write; the logger through a power cut.
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "boardsim_process.h"
#include "emu_bench.h"
#include "support/files.h"
#include "support/scratch_dir.h"

#ifndef BOARDSIM_PATH
#error "BOARDSIM_PATH must name the boardsim executable"
#endif

namespace {

using boardtest::read_file;

using debugtest::RunResult;

using test_support::ScratchDir;

// BOARDSIM_PATH is the executable the build names. Each call starts a process of its own, so
// nothing but files carries over between two runs in one test, and the tests judge a run by its
// exit code, its stdout (the board's console) and its stderr (the simulator's messages).
RunResult run_boardsim(const std::vector<std::string>& args) {
  return debugtest::run_to_end(BOARDSIM_PATH, args);
}

// One scenario named "case" with `setup` lines (indented by the caller) and `steps`.
std::string one_scenario(const std::string& steps, const std::string& setup = "") {
  return "- name: case\n" + setup + "  steps:\n" + steps;
}

// ---- Every step kind, passing and failing --------------------------------------------

struct StepCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest demands of parameter names.
  const char* name;
  // Keys beside "steps:", indented by two spaces, each ending in a newline. They give the board
  // its state before step 1: SetAccel starts with 0,0,1 and expects z = 760, because the readings
  // run at 248 counts per g around 512. Its later step of x: -1, y: 0.5 gives 512 - 248 = 264 and
  // 512 + 124 = 636.
  std::string setup;
  // Step lines, indented by four spaces and ending in a newline. Escapes pass through two or three
  // readers: "\\r" here is \r in the YAML text and a carriage return for the matcher, while a
  // regex needs "\\\\r", which YAML turns into \r for the regex compiler. The "\\x13" in
  // BridgeAtTwoRates is ^s, the key that leaves the talk mode.
  std::string steps;
  // 0 when each step passed, 1 when a step failed. Files refused before the run, which end with 2,
  // have their own table below.
  int exit_code;
  // Fragments are searched for one by one, so a message with a varying part is split around it:
  // "appeared at 0." stops before the digits of the time, and the next fragment takes up the text
  // behind it. A fragment that begins with "case.yaml" gets the scratch directory put in front by
  // the test.
  std::vector<std::string> messages;  // each must be in stderr
  // Appended after "--scenario FILE". The two rows that use it lower the time limit to 1 s, so
  // that a longer delay or timeout runs into that limit first. The default lets the other rows
  // leave the field out.
  std::vector<std::string> extra_args = {};
  // Pairs of file name and contents. The steps name such a file without a directory, so the row
  // also shows that relative names are resolved from the scenario file's directory and not from
  // where the test runs.
  std::vector<std::pair<std::string, std::string>> files = {};  // beside the scenario file
};

// Two seconds of a GPS log: one group of sentences each.
const std::string kGpsLog =
    "$GPGGA,101010.000,4000.0000,N,10500.0000,W,1,04,2.0,1600.0,M,-21.0,M,,0000*58\r\n"
    "$GPRMC,101010.000,A,4000.0000,N,10500.0000,W,0.00,0.00,050526,,,A*7E\r\n";

// GoogleTest prints the parameter when a test fails. Without this operator it would fall back to a
// dump of the struct's bytes, and one row holds a pattern of more than 40,000 characters.
std::ostream& operator<<(std::ostream& os, const StepCase& c) { return os << c.name; }

const std::string kExpectMenuStep = "    - expect: \"8) Talk\"\n";

const StepCase kStepCases[] = {
    {"ExpectText",
     "",
     kExpectMenuStep + "    - send: \"6\"\n    - expect: \"currently on\\r\\r\\n\"\n",
     0,
     {"passed"}},
    {"ExpectTextTimesOut",
     "",
     "    - expect: {text: \"no such text\", timeout: 200ms}\n",
     1,
     {"case.yaml:1: scenario \"case\": step 1 (line 3: expect \"no such text\", timeout: 200ms) "
      "failed: not seen within 200 ms of emulated time\n",
      "last console bytes: \"\""}},
    {"ExpectRegex",
     "",
     kExpectMenuStep + "    - send: \"2\"\n    - expect: {regex: \"currently [0-9.]+g\\\\r+$\"}\n",
     0,
     {"passed"}},
    {"ExpectRegexTimesOut",
     "",
     "    - expect: {regex: \"currently [0-9]+ g\", timeout: 1s}\n",
     1,
     {"step 1 (line 3: expect regex: currently [0-9]+ g, timeout: 1s) failed: not seen within 1 s",
      "8) Talk to UART1 (press ^s to exit)\\r\\r\\n\""}},
    // ^ and $ are line starts and ends, the newest byte no line end: "Initial" is no
    // line of its own however the bytes arrive.
    {"RegexLineStartAndEnd",
     "",
     kExpectMenuStep + "    - send: \"2\"\n    - expect: {regex: \"^4\\\\) Init\"}\n"
                       "    - expect: {regex: \"^Init|Initial$\", timeout: 300ms}\n",
     1,
     {"step 4 (line 6: expect regex: ^Init|Initial$, timeout: 300ms) failed: not seen within "
      "300 ms"}},
    // Patterns that take exponential time in a backtracking matcher run in linear time on
    // the menu's row of '=': the expect ends at its emulated timeout.
    {"RegexOfNestedRepeatsTimesOut",
     "",
     "    - expect: {regex: \"(=+)+x\", timeout: 500ms}\n",
     1,
     {"step 1 (line 3: expect regex: (=+)+x, timeout: 500ms) failed: not seen within 500 ms"}},
    // 20,000 nested groups: compiled without recursion, and matched.
    {"RegexOfTwentyThousandNestedGroups",
     "",
     "    - expect: {regex: \"" + std::string(20000, '(') + "Test Code" + std::string(20000, ')') +
         "\"}\n",
     0,
     {"passed"}},
    {"FailOnFires",
     "",
     kExpectMenuStep + "    - fail-on: \"Failed\"\n    - card-remove\n    - send: \"4\"\n"
                       "    - expect: \"Success\"\n",
     1,
     {"step 2 (line 4: fail-on \"Failed\"): \"Failed\" appeared at 0.",
      ", during step 5 (line 7: expect \"Success\")"}},
    {"FailOnRegexFires",
     "",
     kExpectMenuStep + "    - fail-on: {regex: \"Fail(ed|ure)\\\\r\"}\n    - card-remove\n"
                       "    - send: \"4\"\n    - expect: \"Success\"\n",
     1,
     {"step 2 (line 4: fail-on regex: Fail(ed|ure)\\\\r): regex /Fail(ed|ure)\\r/ appeared at 0."}},
    // A match may span lines, and starts no earlier than the previous expect's end.
    {"ExpectRegexAcrossLines",
     "",
     "    - expect: {regex: \"ADC\\\\r+\\\\n2\\\\) Toggle\"}\n    - expect: {regex: "
     "\"ADC\\\\r+\\\\n2\", timeout: 300ms}\n",
     1,
     {"step 2 (line 4: expect regex: ADC\\\\r+\\\\n2, timeout: 300ms) failed: not seen within 300 "
      "ms"}},
    {"FailOnQuiet",
     "",
     "    - fail-on: {regex: \"Fail|borks\"}\n" + kExpectMenuStep +
         "    - send: \"4\"\n    - expect: \"Success\"\n",
     0,
     {"passed"}},
    {"DelayLetsTimePass",
     "",
     "    - delay: 400ms\n    - expect: {text: \"UART0 setup\", timeout: 200ms}\n",
     0,
     {"passed"}},
    {"DelayStopsAtTheTimeLimit",
     "",
     "    - delay: 2s\n",
     1,
     {"step 1 (line 3: delay \"2s\") failed: the time limit of 1 s was reached first"},
     {"--time-limit", "1"}},
    {"TimeoutAsLongAsTheClockCounts",
     "",
     kExpectMenuStep + "    - expect: {text: \"never\", timeout: 18446744s}\n",
     1,
     {"step 2 (line 4: expect \"never\", timeout: 18446744s) failed: the time limit of 1 s was "
      "reached first"},
     {"--time-limit", "1"}},
    {"ExpectLineOnLed0DuringTheBlink",
     "",
     "    - expect-line: {line: led0, level: dark, within: 100ms}\n"
     "    - expect-line: {line: led0, level: lit, within: 100ms}\n"
     "    - expect-line: {line: led0, level: dark, within: 100ms}\n"
     "    - expect-line: {line: led1, level: lit, within: 1ms}\n",
     0,
     {"passed"}},
    {"ExpectLineNow",
     "",
     kExpectMenuStep + "    - expect-line: {line: led0, level: dark}\n",
     1,
     {"step 2 (line 4: expect-line \"led0\", level: dark) failed: led0 is lit, expected dark"}},
    {"ExpectLineWithin",
     "",
     kExpectMenuStep + "    - expect-line: gps_power\n      level: high\n"
                       "      within: 100ms\n",
     1,
     {"step 2 (line 4: expect-line \"gps_power\", level: high, within: 100ms) failed: gps_power "
      "stayed low for 100 ms, expected high"}},
    {"ExpectLineFollowsAKey",
     "",
     kExpectMenuStep + "    - send: \"6\"\n"
                       "    - expect-line: {line: p0_21, level: 1, within: 10ms}\n",
     0,
     {"passed"}},
    {"ExpectPulseOnItem7",
     "",
     kExpectMenuStep + "    - send: \"7\"\n"
                       "    - expect-pulse: {line: cell_pulse, min: 100ms, max: 2s, within: 3s}\n"
                       "    - expect: \"...Sent...\"\n",
     0,
     {"passed"}},
    {"ExpectPulseTooLong",
     "",
     kExpectMenuStep + "    - send: \"7\"\n"
                       "    - expect-pulse: {line: cell_pulse, max: 10ms, within: 3s}\n",
     1,
     {"failed: the pulse on cell_pulse lasted ", ", expected at most 10 ms"}},
    {"ExpectPulseNone",
     "",
     kExpectMenuStep + "    - expect-pulse: {line: cell_pulse, within: 200ms}\n",
     1,
     {"failed: no pulse on cell_pulse within 200 ms"}},
    {"ExpectPulseNeverEnds",
     "",
     kExpectMenuStep + "    - send: \"7\"\n"
                       "    - expect-pulse: {line: cell_pulse, within: 50ms}\n",
     1,
     {"failed: cell_pulse went high at 0.", " and was still high 50 ms after the step began"}},
    {"SetAccel",
     "  accel: 0,0,1\n",
     kExpectMenuStep + "    - send: \"1\"\n    - expect: \"x = 512\\ty = 512\\tz = 760\"\n"
                       "    - set-accel: {x: -1, y: 0.5, z: 0}\n"
                       "    - expect: \"x = 264\\ty = 636\\tz = 512\"\n",
     0,
     {"passed"}},
    {"GpsFixedPosition",
     "  gps: {latitude: -33.5, longitude: 151.25}\n",
     kExpectMenuStep +
         "    - send: \"658\"\n"
         "    - expect: {regex: \"GPGGA,[0-9.]+,3330\\\\.0000,S,15115\\\\.0000,E\", timeout: 3s}\n",
     0,
     {"passed"}},
    {"GpsLogAtAStep",
     "",
     kExpectMenuStep +
         "    - gps: track.nmea\n    - send: \"658\"\n"
         "    - expect: {text: \"$GPGGA,101010.000,4000.0000,N,10500.0000,W\", timeout: 3s}\n",
     0,
     {"passed"},
     {},
     {{"track.nmea", kGpsLog}}},
    {"BridgeAtTwoRates",
     "",
     kExpectMenuStep + "    - send: \"33\"\n    - expect: \"Bluetooth port\"\n    - send: \"8\"\n"
                       "    - delay: 10ms\n"
                       "    - port-send: {port: bt, text: \"ping\"}\n    - expect: \"ping\"\n"
                       "    - send: \"pong\"\n    - port-expect: {port: bt, text: \"pong\"}\n"
                       "    - send: \"\\x13\"\n    - expect: \"8) Talk\"\n    - send: \"55\"\n"
                       "    - expect: \"currently 9600\"\n    - send: \"8\"\n    - delay: 10ms\n"
                       "    - port-send: {port: bt, text: \"slow\", baud: 9600}\n"
                       "    - expect: \"slow\"\n    - send: \"back\"\n"
                       "    - port-expect: {port: bt, regex: \"ba.k\"}\n",
     0,
     {"passed"}},
    {"PortExpectTimesOut",
     "",
     kExpectMenuStep + "    - port-expect: {port: aux, text: \"x\", timeout: 100ms}\n",
     1,
     {"step 2 (line 4: port-expect \"x\", port: aux, timeout: 100ms) failed: not seen within 100 "
      "ms of emulated time; the aux port got nothing\n"}},
    {"PortExpectShowsWhatThePortGot",
     "",
     kExpectMenuStep + "    - send: \"333\"\n    - expect: \"Aux port\"\n    - send: \"8\"\n"
                       "    - delay: 10ms\n    - send: \"not this\"\n"
                       "    - port-expect: {port: aux, text: \"this not\", timeout: 50ms}\n",
     1,
     {"failed: not seen within 50 ms of emulated time; the aux port got \"not this\"\n"}},
    {"CardRemovedBeforeItem4GivesFailed",
     "",
     kExpectMenuStep + "    - card-remove\n    - send: \"4\"\n"
                       "    - expect: \"SD RAW NOT AVAILABLE\\r\\n\\rFailed\\r\\r\\n\"\n"
                       "    - card-insert\n    - send: \"4\"\n    - expect: \"Success\"\n",
     0,
     {"passed"}},
    {"CardReadError",
     "",
     kExpectMenuStep + "    - card-fault: {fault: read-error, block: 0}\n"
                       "    - send: \"4\"\n    - expect: \"sd_raw_read borks\"\n",
     0,
     {"passed"}},
    {"NoCardSucceedsNot",
     "  card: none\n",
     kExpectMenuStep + "    - send: \"4\"\n"
                       "    - expect: {text: \"Success\", timeout: 1s}\n",
     1,
     {"step 3 (line 6: expect \"Success\", timeout: 1s) failed: not seen within 1 s"}},
    {"CardInsertedIntoAnEmptySlot",
     "  card: none\n",
     kExpectMenuStep + "    - send: \"4\"\n    - expect: \"Failed\"\n    - card-insert\n"
                       "    - send: \"4\"\n    - expect: {text: \"Success\", timeout: 1s}\n",
     0,
     {"passed"}},
    {"ResetStartsFromTheVector",
     "",
     kExpectMenuStep + "    - send: \"6\"\n    - expect: \"currently on\"\n    - reset\n"
                       "    - expect-line: {line: gps_power, level: low}\n"
                       "    - expect: \"UART0 setup...\"\n    - expect: \"currently off\"\n",
     0,
     {"passed"}},
};

// Empty on purpose: TEST_P and the instantiation below need a fixture class that carries the
// parameter type, and each test builds its own scratch directory and process.
class StepKinds : public ::testing::TestWithParam<StepCase> {};

// Writes the row out as a scenario file, runs it in a new process, and checks the exit code and
// then each message fragment. The EXPECT forms let one run report a wrong exit code together with
// the fragments that are missing.
TEST_P(StepKinds, GiveTheirResultAndMessage) {
  const StepCase& c = GetParam();
  ScratchDir dir;
  // Must come before the run, as the scenario refers to these files by name; they land in the same
  // directory as case.yaml.
  for (const auto& [name, text] : c.files) dir.write(name, text);
  const std::string file = dir.write("case.yaml", one_scenario(c.steps, c.setup));
  std::vector<std::string> args = {"--scenario", file};
  args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
  const RunResult r = run_boardsim(args);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  for (const std::string& m : c.messages) {
    // rfind with position 0 tests for a prefix. The simulator prints the path it was given, which
    // changes with the scratch directory, so "case.yaml:1: ..." becomes that directory followed by
    // "case.yaml:1: ...". This relies on dir.file("") ending in a separator.
    const std::string expected = m.rfind("case.yaml", 0) == 0 ? dir.file("") + m : m;
    EXPECT_NE(r.err.find(expected), std::string::npos) << "want: " << expected << "\nin: " << r.err;
  }
}

// The row's name replaces GoogleTest's running index, giving
// RealImage/StepKinds.GiveTheirResultAndMessage/ExpectText and the like, so one row can be picked
// with a filter and keeps its name when rows are added above it.
INSTANTIATE_TEST_SUITE_P(RealImage, StepKinds, ::testing::ValuesIn(kStepCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Broken files ------------------------------------------------------------------------

struct BrokenCase {
  // Follows the same rule as in StepCase: it ends up in the test's name, so letters and digits
  // only, and no duplicates.
  const char* name;
  // The whole file, not just its steps, so that a row can leave out the name or the steps, put a
  // step before the first scenario or hold several documents. Rows where only a step is wrong
  // build it with one_scenario.
  std::string yaml;
  // Starts with the number of the line at fault and is compared as a prefix, so a row may stop
  // early: "4: unknown step 'sned' (send, " checks that the known steps are listed without fixing
  // the whole list.
  std::string message;  // after "FILE:"
};

std::ostream& operator<<(std::ostream& os, const BrokenCase& c) { return os << c.name; }

const BrokenCase kBrokenCases[] = {
    {"UnknownStep", one_scenario("    - reset\n    - sned: \"6\"\n"),
     "4: unknown step 'sned' (send, "},
    {"WrongType", one_scenario("    - send: [1, 2]\n"), "3: text needs a plain value"},
    {"WrongTypeOfSteps", "- name: a\n  steps: reset\n", "2: 'steps' needs a list of steps"},
    {"BadDuration", one_scenario("    - expect: {text: x, timeout: 2}\n"),
     "3: timeout: bad duration '2': a number and a unit (ns, us, ms, s, min)"},
    {"BadUnit", one_scenario("    - delay: 3 weeks\n"), "3: delay: bad duration '3 weeks'"},
    {"DurationTooLong", one_scenario("    - delay: 1e8s\n"), "3: delay: bad duration '1e8s'"},
    {"DurationBeyondTheClock", one_scenario("    - delay: 100000000s\n"),
     "3: delay: duration '100000000s' is longer than the emulated clock counts"},
    {"BadRegex", one_scenario("    - expect: {regex: \"(unclosed\"}\n"),
     "3: bad regex /(unclosed/"},
    {"MissingImage", "- name: a\n  image: /nonexistent/firmware.elf\n  steps:\n    - reset\n",
     "2: image /nonexistent/firmware.elf: cannot open /nonexistent/firmware.elf"},
    {"StepBeforeAnySetUp", "- send: \"6\"\n" + one_scenario("    - reset\n"),
     "1: a step before any set-up: 'send' is a step"},
    {"UnknownSetUpKey", "- name: a\n  colour: red\n  steps:\n    - reset\n",
     "2: unknown key 'colour' in a scenario (name, image, card,"},
    {"UnknownStepSetting", one_scenario("    - expect: x\n      timout: 2s\n"),
     "4: unknown key 'timout' in step expect (text, regex, timeout)"},
    {"TextAndRegex", one_scenario("    - expect: {text: a, regex: b}\n"),
     "3: step expect needs either 'text' or 'regex'"},
    {"NoName", "- steps:\n    - reset\n", "1: a scenario needs a name"},
    {"SameNameTwice", one_scenario("    - reset\n") + one_scenario("    - reset\n"),
     "4: a second scenario named \"case\""},
    {"NoSteps", "- name: a\n", "1: scenario \"a\" has no 'steps'"},
    {"NoBoardLine", one_scenario("    - expect-line: {line: led9, level: lit}\n"),
     "3: no board line 'led9'"},
    {"LitOnAnotherLine", one_scenario("    - expect-line: {line: gps_power, level: lit}\n"),
     "3: level is high or low, not 'lit'"},
    {"UnknownCardFault", one_scenario("    - card-fault: melted\n"),
     "3: no card fault 'melted' (power-cut, write-rejected, read-error, busy-forever, clear)"},
    {"PowerCutWithoutCount", one_scenario("    - card-fault: power-cut\n"),
     "3: step card-fault needs 'after-writes'"},
    {"MalformedEscape", one_scenario("    - send: 'a\\q'\n"), "3: malformed escape in text 'a\\q'"},
    {"UnsetVariable",
     "- name: a\n  card: ${NO_SUCH_VARIABLE_HERE}/card.img\n  steps:\n    - reset\n",
     "2: card: the environment has no NO_SUCH_VARIABLE_HERE"},
    {"GpsLogMissing", one_scenario("    - gps: {log: missing.nmea}\n"),
     "3: cannot read NMEA sentences from "},
    {"NaNAcceleration", one_scenario("    - set-accel: [0, .nan, 1]\n"),
     "3: an axis needs a finite number"},
    {"BadPort", one_scenario("    - port-send: {port: usb, text: x}\n"),
     "3: port is bt or aux, not 'usb'"},
    {"ZeroBaud", one_scenario("    - port-send: {port: bt, text: x, baud: 0}\n"),
     "3: baud must be more than 0"},
    {"NotYaml", "- name: a\n  steps: [reset\n", "3: end of sequence flow not found"},
    // Patterns that match empty text would pass before the board has said anything.
    {"RegexMatchingEmptyText", one_scenario("    - expect: {regex: \"NEVER|\"}\n"),
     "3: regex /NEVER|/ matches the empty string"},
    {"RegexOfARepeatThatMayBeEmpty", one_scenario("    - expect: {regex: \"Z*\"}\n"),
     "3: regex /Z*/ matches the empty string"},
    {"RegexOfALineStartAlone", one_scenario("    - fail-on: {regex: \"^\"}\n"),
     "3: regex /^/ matches the empty string"},
    {"RegexBeyondTheRepeatLimit", one_scenario("    - expect: {regex: \"(a{1000}){1000}\"}\n"),
     "3: bad regex /(a{1000}){1000}/: invalid repetition size: {1000}"},
    {"EmptyText", one_scenario("    - expect: \"\"\n"), "3: step expect: the text is empty"},
    // The documents of a file are one list: names are unique across them.
    {"SameNameInTwoDocuments",
     one_scenario("    - reset\n") + "---\n" + one_scenario("    - reset\n"),
     "5: a second scenario named \"case\""},
    {"SecondDocumentNotAList", one_scenario("    - reset\n") + "---\nname: b\n",
     "5: a scenario file is a list of scenarios"},
    {"CardImageCreateNotABool",
     "- name: a\n  card: {file: new.img, create: yes please}\n  steps:\n    - reset\n",
     "2: create is true or false, not 'yes please'"},
    {"NotAList", "name: a\nsteps:\n  - reset\n", "1: a scenario file is a list of scenarios"},
};

// A separate fixture from StepKinds because the parameter type differs and a suite can have only
// one.
class BrokenFiles : public ::testing::TestWithParam<BrokenCase> {};

// A refused file must be distinguishable from a failed run by a script: exit code 2 instead of 1,
// one line on stderr in the form "boardsim: FILE:LINE: text", and nothing on stdout.
TEST_P(BrokenFiles, AreRefusedWithTheirLineBeforeAnythingRuns) {
  const BrokenCase& c = GetParam();
  ScratchDir dir;
  const std::string file = dir.write("broken.yaml", c.yaml);
  const RunResult r = run_boardsim({"--scenario", file});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  // Comparing the position with 0 demands that the message opens stderr, so no warning or progress
  // line may come before it.
  EXPECT_EQ(r.err.rfind("boardsim: " + file + ":" + c.message, 0), 0u) << r.err;
  // Reading stops at the first fault. A second line would mean that follow-up errors are reported
  // too, or that the run went on.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one error line: " << r.err;
  // Stdout carries the board's console, and the firmware prints its banner as soon as it starts,
  // so an empty stdout shows that no board was started.
  EXPECT_EQ(r.out, "") << "the board ran";
}

INSTANTIATE_TEST_SUITE_P(Files, BrokenFiles, ::testing::ValuesIn(kBrokenCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Every document of a file runs, in order, each scenario named with its line in the file.
TEST(ScenarioFiles, EveryDocumentOfAFileRuns) {
  ScratchDir dir;
  const std::string file = dir.write(
      "docs.yaml", "- name: first\n  steps:\n" + kExpectMenuStep +
                       "---\n# the second document\n- name: second\n  steps:\n" + kExpectMenuStep +
                       "    - expect: {text: \"not there\", timeout: 100ms}\n");
  const RunResult r = run_boardsim({"--scenario", file});
  // One failed scenario is enough for exit code 1, even though the first one passed.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find(file + ":1: scenario \"first\": passed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(file + ":6: scenario \"second\": step 2 (line 9: expect \"not there\""),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("boardsim: 1 of 2 scenarios passed\n"), std::string::npos) << r.err;
}

// A card image a scenario names must be there; only `create: true` makes one, which
// later scenarios of the file may then use.
TEST(ScenarioFiles, AMissingCardImageIsAnErrorUnlessTheScenarioCreatesIt) {
  ScratchDir dir;
  const std::string missing =
      dir.write("missing.yaml", one_scenario(kExpectMenuStep, "  card: nothere.img\n"));
  const RunResult refused = run_boardsim({"--scenario", missing});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, "boardsim: " + missing + ":2: card image " + dir.file("nothere.img") +
                             " does not exist (create: true makes a blank one)\n");
  // The refusal must have no side effect: access fails here because the file does not exist, and a
  // blank image left behind would make the same scenario pass on the next run.
  EXPECT_NE(access(dir.file("nothere.img").c_str(), F_OK), 0) << "the image was made";

  // The second scenario names the image without "create". Since made.img is not there when the
  // program starts, exit code 0 shows that the check before the run takes into account what an
  // earlier scenario of the file creates. Item 4 answering "Success" shows that the new blank
  // image already works as a card.
  const std::string creating = dir.write(
      "creating.yaml", "- name: makes it\n  card: {file: made.img, create: true}\n  steps:\n" +
                           kExpectMenuStep + "    - send: \"4\"\n    - expect: \"Success\"\n" +
                           "- name: uses it\n  card: made.img\n  steps:\n" + kExpectMenuStep);
  const RunResult made = run_boardsim({"--scenario", creating});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  struct stat st {};
  // An ASSERT, because st holds no meaningful size when stat fails.
  ASSERT_EQ(stat(dir.file("made.img").c_str(), &st), 0);
  // 512 MiB, or 536,870,912 bytes, which still fits in an int. st_size is the file's length,
  // whatever space it takes on the disk.
  EXPECT_EQ(st.st_size, 512 * 1024 * 1024);
}

TEST(ScenarioFiles, ABrokenScenarioAfterAGoodOneStopsBothBeforeTheyRun) {
  ScratchDir dir;
  const std::string file = dir.write("two.yaml", "- name: good\n  steps:\n" + kExpectMenuStep +
                                                     "- name: bad\n  steps:\n    - sned: x\n");
  const RunResult r = run_boardsim({"--scenario", file});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(file + ":6: unknown step 'sned'"), std::string::npos) << r.err;
}

// ---- Results -----------------------------------------------------------------------------

// The JUnit file, read back by junitparser (Debian's python3-junitparser): one line per
// test case with its name, result, time, emulated time and failure message.
const char* const kReadJunit = R"(
import sys
from junitparser import JUnitXml, Failure, Error, Skipped
xml = JUnitXml.fromfile(sys.argv[1])
for suite in xml:
    print("suite %s tests=%d failures=%d errors=%d" % (suite.name, suite.tests, suite.failures, suite.errors))
    for case in suite:
        results = case.result if isinstance(case.result, list) else [case.result]
        results = [r for r in results if r is not None]
        kind = "passed" if not results else type(results[0]).__name__
        message = results[0].message if results else ""
        emulated = [p.get("value") for p in case._elem.iter("property") if p.get("name") == "emulated_seconds"]
        print("case %s|%s|%s|%s|%s" % (case.name, kind, case.time > 0, float(emulated[0]) > 0.3, message))
)";

TEST(ScenarioResults, JunitFileOfAPassingAndAFailingScenarioReadsBack) {
  ScratchDir dir;
  const std::string file = dir.write(
      "results.yaml",
      "- name: the menu comes up\n  steps:\n" + kExpectMenuStep +
          "- name: item 6 & the <GPS>\n  steps:\n" + kExpectMenuStep +
          "    - send: \"6\"\n    - expect: {text: \"currently sideways\", timeout: 500ms}\n");
  const std::string junit = dir.file("junit.xml");
  const RunResult r = run_boardsim({"--scenario", file, "--junit", junit});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string script = dir.write("read.py", kReadJunit);
  const RunResult read = debugtest::run_to_end("/usr/bin/python3", {script, junit}, 60);
  // Stops here when the parser rejects the file, as its own error text says more than a comparison
  // with empty output would.
  ASSERT_EQ(read.exit_code, 0) << read.err;
  // The suite takes its name from results.yaml. The two True columns stand for a wall time above 0
  // and more than 0.3 s of emulated time; thresholds are used because the exact times are not what
  // is tested. A passing case has an empty message, so its line ends in a bar.
  EXPECT_EQ(read.out,
            "suite results tests=2 failures=1 errors=0\n"
            "case the menu comes up|passed|True|True|\n"
            "case item 6 & the <GPS>|Failure|True|True|step 3 (line 8: expect \"currently "
            "sideways\", timeout: 500ms) failed: not seen within 500 ms of emulated time\n")
      << read_file(junit);
  // Checked in the raw file, because the parser would hide the difference. XML readers turn a
  // literal carriage return into a line feed, so the console's \r\r\n survives only if each \r is
  // written as the reference &#13;.
  EXPECT_NE(read_file(junit).find("<system-out>UART0 setup...&#13;&#13;\n"), std::string::npos);
}

// The command line's steps make a report of one test case.
TEST(ScenarioResults, CommandLineStepsWriteAJunitFileToo) {
  ScratchDir dir;
  const std::string junit = dir.file("junit.xml");
  // The timeout is given before both expects, and the second one's message quotes it as 500 ms.
  // With no scenario file to take names from, the suite is called "boardsim" and the case "command
  // line", and the step is described by its option instead of a line number.
  const RunResult r = run_boardsim(
      {"--timeout", "0.5", "--expect", "8) Talk", "--expect", "nowhere", "--junit", junit});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string script = dir.write("read.py", kReadJunit);
  const RunResult read = debugtest::run_to_end("/usr/bin/python3", {script, junit}, 60);
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out,
            "suite boardsim tests=1 failures=1 errors=0\n"
            "case command line|Failure|True|True|step 2 (--expect nowhere) failed: not seen "
            "within 500 ms of emulated time\n")
      << read_file(junit);
}

TEST(ScenarioResults, StatsJsonHoldsOneRecordPerScenario) {
  ScratchDir dir;
  // The scenarios differ only in item 4, so a difference between their records comes from that
  // item. It also shows that the card counters start afresh for each scenario and do not add up
  // over the file.
  const std::string file = dir.write(
      "stats.yaml", "- name: one\n  steps:\n" + kExpectMenuStep + "- name: two\n  steps:\n" +
                        kExpectMenuStep + "    - send: \"4\"\n    - expect: \"Success\"\n");
  const std::string json = dir.file("stats.json");
  const RunResult r = run_boardsim({"--scenario", file, "--stats-json", json});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Times and instruction counts are reduced to lower bounds, since wall time depends on the host
  // and the others on details of the image. The card's commands and block count are printed as
  // they are, the commands sorted so that their order in the JSON does not matter.
  const std::string script = dir.write("read.py", R"(
import json, sys
runs = json.load(open(sys.argv[1]))["runs"]
for run in runs:
    print(run["name"], run["result"], run["emulated_seconds"] > 0.4, run["instructions"] > 1000000,
          run["wall_seconds"] > 0, sorted(run["card"]["commands"]), run["card"]["blocks_read"])
)");
  const RunResult read = debugtest::run_to_end("/usr/bin/python3", {script, json}, 60);
  ASSERT_EQ(read.exit_code, 0) << read.err << read_file(json);
  EXPECT_EQ(read.out,
            // The boot loader looks at the card in both; item 4 brings it up once more.
            "one passed True True True ['CMD0', 'CMD1', 'CMD16', 'CMD17'] 1\n"
            "two passed True True True ['CMD0', 'CMD1', 'CMD16', 'CMD17'] 2\n")
      << read_file(json);
}

// The firmware with a breakpoint instruction (BKPT #0) at its reset vector: with no
// debugger to take it, the board cannot run on.
std::string image_with_breakpoint_at_reset(const ScratchDir& dir) {
  // Works on a copy of the image in memory, so the built firmware stays as it is for the other
  // tests. Each way of not finding the place to patch returns an empty string, which the caller
  // must check before using it as a path.
  std::string elf = read_file(emutest::image_path("firmware"));
  Elf32_Ehdr header{};
  if (elf.size() < sizeof header) return "";
  // Copied out instead of cast in place, because the string's buffer need not be aligned for the
  // ELF structures.
  std::memcpy(&header, elf.data(), sizeof header);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf32_Phdr segment{};
    // The stride is the entry size the header states, not the size of the struct, as ELF requires.
    // Making it a size_t keeps the product from being computed in a narrower type.
    const size_t at = header.e_phoff + i * size_t{header.e_phentsize};
    if (at + sizeof segment > elf.size()) return "";
    std::memcpy(&segment, elf.data() + at, sizeof segment);
    // Picks the loadable segment whose physical address is 0x10000, the address the failure
    // message is expected to name. At least 4 bytes must be present in the file, otherwise the
    // replacement below would overwrite whatever follows the segment.
    if (segment.p_type != PT_LOAD || segment.p_paddr != 0x10000 || segment.p_filesz < 4) continue;
    // The ARM encoding of BKPT #0 is 0xE1200070, stored with the low byte first as the
    // little-endian core reads it.
    const char bkpt[4] = {'\x70', '\x00', '\x20', '\xE1'};
    // Four bytes replace four bytes, so the file's length and the offsets in its headers stay
    // valid.
    elf.replace(segment.p_offset, 4, bkpt, 4);
    return dir.write("bkpt.elf", elf);
  }
  return "";
}

// Covers the four codes a calling script can get: 0 for a pass, 1 for a failed step, 2 for a
// command line or file refused before the run, and 3 when the emulator cannot continue.
TEST(ScenarioResults, ExitCodes) {
  ScratchDir dir;
  const std::string pass = dir.write("pass.yaml", one_scenario(kExpectMenuStep));
  const std::string fail =
      dir.write("fail.yaml", one_scenario("    - expect: {text: nothing, timeout: 10ms}\n"));
  const std::string broken = dir.write("broken.yaml", one_scenario("    - delay: soon\n"));
  EXPECT_EQ(run_boardsim({"--scenario", pass}).exit_code, 0);
  EXPECT_EQ(run_boardsim({"--scenario", fail}).exit_code, 1);
  EXPECT_EQ(run_boardsim({"--scenario", broken}).exit_code, 2);
  for (const char* option : {"--send", "--console-wait", "--trace-mmio-filter"}) {
    SCOPED_TRACE(option);
    // --console-wait is passed without a value. Giving it one would leave a stray argument on the
    // command line, which could be refused for a different reason than the one tested here.
    const std::string value = std::string(option) == "--console-wait" ? "" : "x";
    std::vector<std::string> args = {"--scenario", pass, option};
    if (!value.empty()) args.push_back(value);
    const RunResult r = run_boardsim(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "boardsim: " + std::string(option) +
                         " does not combine with --scenario: the scenario file sets up and drives "
                         "each board\n");
  }
  // Files that cannot be read or written are found before anything runs.
  const struct {
    // The scenario is valid in the two rows about output files, so the refusal can only come from
    // the report path. dir.file("") names the scratch directory itself, which exists but is
    // neither a readable file nor a writable one.
    std::vector<std::string> args;
    std::string message;
  } unusable[] = {
      {{"--scenario", dir.file("missing.yaml")},
       "cannot read the scenario file " + dir.file("missing.yaml") + ": No such file or directory"},
      {{"--scenario", dir.file("")},
       "cannot read the scenario file " + dir.file("") + ": not a file"},
      {{"--scenario", pass, "--junit", dir.file("no/such/dir.xml")},
       "cannot write " + dir.file("no/such/dir.xml") + ": No such file or directory"},
      {{"--scenario", pass, "--stats-json", dir.file("")},
       "cannot write " + dir.file("") + ": Is a directory"},
  };
  for (const auto& u : unusable) {
    SCOPED_TRACE(u.message);
    const RunResult r = run_boardsim(u.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "boardsim: " + u.message + "\n");
    EXPECT_EQ(r.out, "") << "the board ran";
  }
  // A report is written only by a run; the check before it leaves no file behind.
  const std::string junit = dir.file("junit.xml");
  EXPECT_EQ(run_boardsim({"--scenario", broken, "--junit", junit}).exit_code, 2);
  EXPECT_NE(access(junit.c_str(), F_OK), 0) << "a report of a run that never was";

  // The emulator cannot go on: the run ends at once (it used to spin for ever in wall
  // time, emulated time standing still), with its own exit code, from a scenario file,
  // the command line's steps and the interactive console alike.
  const std::string bkpt = image_with_breakpoint_at_reset(dir);
  // An empty path would make the runs below fail for another reason, so the test stops here if the
  // image could not be patched.
  ASSERT_NE(bkpt, "");
  const std::string stuck = dir.write(
      "stuck.yaml",
      one_scenario("    - expect: {text: \"8) Talk\", timeout: 1s}\n", "  image: " + bkpt + "\n"));
  const std::string message =
      "emulator failure during step 1 (line 4: expect \"8) Talk\", timeout: 1s): a breakpoint "
      "instruction at 0x00010000, with no debugger attached";
  // --no-boot-loader, unlike the options tried above, is accepted together with a scenario file.
  // With it the run starts in the firmware itself, at the patched instruction.
  const RunResult from_file = run_boardsim({"--scenario", stuck, "--no-boot-loader"});
  EXPECT_EQ(from_file.exit_code, 3);
  EXPECT_NE(from_file.err.find(message), std::string::npos) << from_file.err;
  EXPECT_EQ(run_boardsim({bkpt, "--no-boot-loader", "--timeout", "1", "--expect", "x"}).exit_code,
            3);
  // With no steps there is none to name, so the whole of stderr is the plain message without
  // "during step". The time limit counts emulated time, which the breakpoint holds still, so it
  // would not end this run by itself.
  const RunResult interactive = run_boardsim({bkpt, "--no-boot-loader", "--time-limit", "1"});
  EXPECT_EQ(interactive.exit_code, 3);
  EXPECT_EQ(interactive.err,
            "boardsim: a breakpoint instruction at 0x00010000, with no debugger attached\n");
}

// An interrupt during an expect is reported as one, with the signal's exit code, and the
// scenarios after it are not run.
TEST(ScenarioResults, InterruptDuringAnExpectIsReportedAsAnInterrupt) {
  // The shell's convention gives 128 plus the signal number: 130 for SIGINT and 143 for SIGTERM.
  // Directory and process are made anew for each signal, so the second pass cannot read the first
  // one's output or report.
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    ScratchDir dir;
    std::string yaml = "- name: waits\n  steps:\n" + kExpectMenuStep;
    yaml += "    - send: \"1\"\n    - expect: {text: \"never\", timeout: 100000s}\n";
    yaml += "- name: after\n  steps:\n" + kExpectMenuStep;
    const std::string file = dir.write("long.yaml", yaml);
    const std::string junit = dir.file("junit.xml");
    debugtest::Boardsim process;
    // Stdout goes to a file so that the test can look at the console while the process still runs.
    ASSERT_TRUE(
        process.start(BOARDSIM_PATH, {"--scenario", file, "--junit", junit}, dir.file("out")));
    // The board is in the long expect once it prints readings (it keeps printing them,
    // so the expect takes wall time).
    const auto deadline = debugtest::deadline_in(60);
    // Polls every 20 ms until the first reading shows that key 1 was handled. If the deadline
    // passes, the loop simply ends and the checks after the signal report the failure.
    while (read_file(dir.file("out")).find("x = ") == std::string::npos &&
           debugtest::remaining_ms(deadline) > 0)
      usleep(20000);
    // The first reading may show up just as the send step finishes; the extra 200 ms of wall time
    // lets the process get well into step 3 before the signal.
    usleep(200000);
    process.signal(signal);
    EXPECT_EQ(process.wait_exit(60), 128 + signal);
    const std::string err = process.stderr_text();
    // Ends at " at " because the emulated time that follows depends on when the signal arrives.
    EXPECT_NE(err.find(std::string("scenario \"waits\": interrupted by ") +
                       (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                       " during step 3 (line 5: expect \"never\", timeout: 100000s) at "),
              std::string::npos)
        << err;
    // "not seen" is the wording of an expect that timed out, and an interrupt must not be reported
    // that way as well.
    EXPECT_EQ(err.find("not seen"), std::string::npos) << err;
    EXPECT_EQ(err.find("\"after\""), std::string::npos) << err;
    // The report is written on an interrupted run too: the scenario under way counts as an error,
    // not a failure, and the one behind it as skipped, so a reader can tell that it never ran.
    const std::string xml = read_file(junit);
    EXPECT_NE(xml.find("<error message=\"interrupted by"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<skipped message=\"not run"), std::string::npos) << xml;
  }
}

// The same on the command line's scenario of one.
TEST(ScenarioResults, InterruptDuringACommandLineExpectIsReportedAsAnInterrupt) {
  ScratchDir dir;
  debugtest::Boardsim process;
  // The options form three steps, the expect, the send and the second expect; --timeout is a
  // setting for what follows and not counted, so the interrupt falls into step 3.
  ASSERT_TRUE(process.start(
      BOARDSIM_PATH,
      {"--expect", "8) Talk", "--send", "1", "--timeout", "100000", "--expect", "never"},
      dir.file("out")));
  const auto deadline = debugtest::deadline_in(60);
  while (read_file(dir.file("out")).find("x = ") == std::string::npos &&
         debugtest::remaining_ms(deadline) > 0)
    usleep(20000);
  usleep(200000);
  process.signal(SIGINT);
  EXPECT_EQ(process.wait_exit(60), 130);
  const std::string err = process.stderr_text();
  // Required at the start of stderr. Unlike the scenario file's message, it names no file, line or
  // scenario, because the command line has none.
  EXPECT_EQ(err.rfind("boardsim: interrupted by SIGINT during step 3 (--expect never) at ", 0), 0u)
      << err;
}

// ---- The logger through a power cut ----------------------------------------------------

#ifdef CARDTOOL_PATH
int count_of(const std::string& text, const std::string& what) {
  // Counts by searching again one character behind each hit until find returns npos. For "logged
  // 1: a logged 2: b" and "logged " that gives 2.
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Logs to a newly formatted card, cuts the power while writing, resets, and logs again. The log
// file's size at the second boot, as the firmware prints it, ties the two halves together: it is
// checked against the lines counted before the cut, and then used to predict the final contents of
// the file.
TEST(ScenarioLogger, PowerCutThenResetKeepsEverySyncedLineAndAppendsAfterThem) {
  ScratchDir dir;
  const std::string card = dir.file("card.img");
  ASSERT_EQ(debugtest::run_to_end(CARDTOOL_PATH, {"format", card}).exit_code, 0);
  // The fault is armed only after "logged 2: " has appeared, so there are synced lines to lose.
  // The last two steps matter for the count: the space key makes the logger sync the card, and the
  // run ends once it says so, so the lines reported after the reset are on the card when it is
  // read.
  const std::string file =
      dir.write("logger.yaml",
                "- name: power cut\n"
                "  image: " +
                    emutest::image_path("logger") +
                    "\n"
                    "  card: " +
                    card +
                    "\n"
                    "  accel: [0.25, -0.5, 1]\n"
                    "  timeout: 2s\n"
                    "  steps:\n"
                    "    - expect: \"logged 2: \"\n"
                    "    - card-fault: {fault: power-cut, after-writes: 4}\n"
                    "    - expect: \"on an error\"\n"
                    "    - reset\n"
                    "    - expect: {regex: \"appending to accel\\\\.log at byte [0-9]+\"}\n"
                    "    - expect: \"logged 2: \"\n"
                    "    - send: \" \"\n"
                    "    - expect: \"card synced\"\n");
  const RunResult r = run_boardsim({"--scenario", file});
  // Everything below cuts up the console text, which makes sense only if the run got through all
  // its steps.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The fixed acceleration makes each logged line the same: 0.25 g gives 512 + 62 = 574, -0.5 g
  // gives 512 - 124 = 388 and 1 g gives 512 + 248 = 760. The line is 25 bytes long with its tabs
  // and line end, so sizes can be turned into line counts.
  const std::string line = "x = 574\ty = 388\tz = 760\r\n";
  // Searching from position 1 passes over the banner of the first boot, which opens the output,
  // and finds the one printed after the reset.
  const size_t second_boot = r.out.find("UART0 setup...", 1);
  ASSERT_NE(second_boot, std::string::npos);
  const int before = count_of(r.out.substr(0, second_boot), "logged ");
  const int after = count_of(r.out.substr(second_boot), "logged ");
  EXPECT_GE(before, 2);
  EXPECT_GE(after, 2);
  // Every line reported before the cut is on the card; the write the cut interrupted may
  // have reached the card whole or not at all. The second boot appends behind it.
  const std::string appending = "appending to accel.log at byte ";
  // Searched from the second boot on, so that a message of the first boot cannot be taken for it.
  const size_t at = r.out.find(appending, second_boot);
  ASSERT_NE(at, std::string::npos) << r.out;
  // stoul reads the digits and stops at the first other character, so the console text behind the
  // number does no harm.
  const size_t size_at_boot = std::stoul(r.out.substr(at + appending.size()));
  // A remainder would mean that the cut left part of a line in the file, which the next append
  // would then continue.
  EXPECT_EQ(size_at_boot % line.size(), 0u) << size_at_boot;
  const size_t lines_at_boot = size_at_boot / line.size();
  // With 3 lines reported before the cut, for example, the size must be 75 or 100 bytes: those
  // three lines, or one more whose write was complete although the logger never got to report it.
  EXPECT_GE(lines_at_boot, static_cast<size_t>(before));
  EXPECT_LE(lines_at_boot, static_cast<size_t>(before) + 1);
  const RunResult cat = debugtest::run_to_end(CARDTOOL_PATH, {"cat", card, "/accel.log"});
  ASSERT_EQ(cat.exit_code, 0) << cat.err;
  std::string expected;
  // Built from lines_at_boot and not from the count before the cut, so that the extra line is
  // included when it did reach the card.
  for (size_t i = 0; i < lines_at_boot + static_cast<size_t>(after); ++i) expected += line;
  // Compares the whole file byte by byte, so a lost, doubled or damaged line on either side of the
  // reset shows up. The card is read by a separate tool, not by the firmware that wrote it.
  EXPECT_EQ(cat.out, expected);
}
#endif

}  // namespace
