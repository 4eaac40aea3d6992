// What the two guards that must undo something before a signal ends the process share: the
// terminal's raw mode (term/terminal.cpp) and work half done (interrupt.cpp).
#pragma once

#include <signal.h>

namespace platform {

// The signals that end the process while such a guard is up.
inline constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Installs `handler` for `sig`, with every ending signal blocked while it runs, unless the process
// ignores `sig` (which then cannot end it). The action replaced goes into `previous`. True when
// the handler was installed.
bool CatchEndingSignal(int sig, void (*handler)(int), struct sigaction& previous);

}  // namespace platform
