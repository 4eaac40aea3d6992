#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/cmd.h"

int main(int argc, char** argv) {
  // Every line reaches a log file or a pipe when it is printed, so what a run did up to a signal
  // shows there too.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto status = cmd::Execute(args); !status) {
    fmt::print("Error: {}\n", status.error().message());
  }
  std::fflush(stdout);
  return 0;
}
