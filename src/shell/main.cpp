/*
 * Entry point: the command line goes unchanged to the shell's run function, and main then returns
 * zero.
 */
#include "shell/app.hpp"

int main(int argc, char** argv) {
  corvane::shell::run(argc, argv);
}
