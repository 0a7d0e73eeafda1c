#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// Codes of our own, above every errno value, for failures the system has no
// number for.
enum ErrorCode : int {
  kFailed = 1 << 16,  // a failure with nothing more particular to say
  kInvalidInput,      // an argument or stored value we refuse
  kNotFound,          // what was asked for is not there (any more)
  kCorrupt,           // a stored file that cannot be read as what it should be
  kRefused,           // a safety rule says no
  kBusy,              // someone else holds what we need; trying again later may work
  kNameClash,         // two items would take the same name in one folder
};

// One failure: a code that programs and tests match on (an errno value or an
// ErrorCode) and the sentence shown to people unchanged.
struct Error {
  int code = kFailed;
  std::string message;

  Error() = default;
  Error(int error_code, std::string text) : code(error_code), message(std::move(text)) {}
  // A sentence alone carries kFailed, so that plain texts still convert.
  Error(std::string text) : message(std::move(text)) {}
  Error(const char* text) : message(text) {}

  // The same failure with a sentence put in front: "Cannot trash x: " + ...
  Error prefixed(std::string_view prefix) const { return {code, std::string(prefix) + message}; }
};

template <class T = void>
using Result = std::expected<T, Error>;

// The system's text for an errno value, as a failure with that code.
Error os_error(int errno_value);

}  // namespace corvane
