/*
 * Checks that resolve_models fails with a readable message: an empty selection says none was
 * chosen, and an unknown id is named.
 */
#include "scanners/scanners.hpp"

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::Sandbox;

TEST(ResolveModels, ErrorsNameTheMissingIdAndAnEmptyListScansNothing) {
  Sandbox sb;
  EXPECT_EQ(resolve_models({}, false).error().message, "No models were selected");
  EXPECT_EQ(resolve_models({"gone-1"}, false).error().message,
            "Model was not found in the latest scan: gone-1");
}

}  // namespace
}  // namespace corvane
