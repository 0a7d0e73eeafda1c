/*
 * Runs the shell tests through the isolated runner, returning its exit status.
 */
#include "support/isolation.hpp"

int main(int argc, char** argv) {
  return corvane::shell::test::run_isolated_tests(argc, argv);
}
