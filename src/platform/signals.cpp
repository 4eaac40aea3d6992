/*
 * Installs a handler for one ending signal and saves the action it replaces.
 */
#include "platform/signals.h"

namespace platform {

bool CatchEndingSignal(int sig, void (*handler)(int), struct sigaction& previous) {
  struct sigaction current {};
  if (::sigaction(sig, nullptr, &current) != 0) return false;
  if (current.sa_handler == SIG_IGN) return false;
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  for (int s : kEndingSignals) sigaddset(&sa.sa_mask, s);
  // Written before installing, so when installing fails and false is returned, `previous` still
  // holds the current action.
  previous = current;
  return ::sigaction(sig, &sa, nullptr) == 0;
}

}  // namespace platform
