#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

namespace corvane::shell {

// One GET with the system's certificates: follows at most 10 redirects, fails
// on a status of 400 or above, on a body longer than max_bytes, and when the
// whole exchange takes longer than time_limit. Blocks the calling thread.
std::expected<std::string, std::string> http_get(const std::string& url, std::size_t max_bytes,
                                                 std::chrono::seconds time_limit);

}  // namespace corvane::shell
