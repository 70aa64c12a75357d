// Scenario files: YAML, a list of scenarios, each a name, a board set-up and its steps.
//
//   - name: item 6 switches the GPS receiver on
//     card: none                  # blank (default) | none | FILE
//     timeout: 2s                 # for expects that give none (default 10s)
//     steps:
//       - expect: "8) Talk"
//       - send: "6"
//       - expect: {regex: "currently (on|off)", timeout: 500ms}
//       - expect-line: gps_power
//         level: high
//
// Set-up keys: image, card, accel, gps, bt, aux, vcd, timeout. Steps (one key naming the
// kind; its settings in a mapping under it or beside it): send, expect, fail-on, delay,
// expect-line, expect-pulse, set-accel, gps, port-send, port-expect, card-remove,
// card-insert, card-fault, reset. Texts take the escapes of --send. Paths expand ${NAME}
// from the environment (${BOARDSIM_IMAGES} defaults to the directory of the images built
// with boardsim) and are relative to the file's directory.
//
// The whole file is checked before anything runs: unknown keys, wrong types, bad
// durations and expressions, images that cannot be loaded are errors that name the
// file and line.
#pragma once

#include <string>
#include <vector>

#include "scenario.h"

namespace boardsim {

// Reads the scenarios of `path`. `default_image` is the image of a scenario that names
// none. False with "FILE:LINE: what is wrong" in `error`.
bool load_scenario_file(const std::string& path, const std::string& default_image,
                        std::vector<Scenario>& out, std::string& error);

}  // namespace boardsim
