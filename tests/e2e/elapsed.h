// The elapsed-time message closes a normal run with whole seconds since
// start-up, so a run that crosses a second boundary says 1 second where
// another says 0. Tests compare standard error with the time made steady.
#pragma once

#include <regex>
#include <string>

namespace e2e {

// `err` with a closing "time <m>m<s>s" line written as "time 0m0s".
inline std::string steady_elapsed(const std::string& err) {
  static const std::regex closing("time [0-9]+m[0-9]+s\n$");
  return std::regex_replace(err, closing, "time 0m0s\n");
}

}  // namespace e2e
