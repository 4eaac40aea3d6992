// Stands in for lib/keyferry/modules/ssh.so of another keyferry build: its entry refuses every build
// text but its own, as a real module of another version or interface revision does.
#include <cstring>

extern "C" __attribute__((visibility("default"))) const void* keyferry_ssh_module(const char* build) {
  static const int module = 0;
  return std::strcmp(build, "0.0.0/0") == 0 ? &module : nullptr;
}
