#include "core/error.hpp"

#include "core/text.hpp"

namespace corvane {

Error os_error(int errno_value) {
  return {errno_value, os_error_text(errno_value)};
}

}  // namespace corvane
