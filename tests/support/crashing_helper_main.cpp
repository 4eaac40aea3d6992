// A helper program that dies of a signal before it does anything, as a broken build would.
#include <csignal>

int main() {
  std::signal(SIGSEGV, SIG_DFL);
  std::raise(SIGSEGV);
  return 0;
}
