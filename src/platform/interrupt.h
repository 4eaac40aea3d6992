// Ctrl-C (SIGINT), SIGTERM and SIGHUP while work is under way that must not be left half done:
// they still end the process at once, unless the owner has work of its own to undo first.
#pragma once

namespace platform {

// While at least one guard lives, SIGINT, SIGTERM and SIGHUP end the process at once (with the
// action each had before) when no guard has cleanup pending. When one has, the signal is only
// recorded and WakeFd() becomes readable, so the owner can wake from its wait, undo what it
// started and then end the process with Reraise(). Guards may overlap; the last one to go
// restores the previous actions, and a recorded signal is then delivered.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // Whether this guard has work to undo should one of the signals come.
  void SetCleanupPending(bool pending);
  // True once a signal has come while cleanup was pending.
  static bool Interrupted();
  // The signal that came (SIGINT, SIGTERM or SIGHUP); 0 while none has.
  static int Signal();
  // Readable once Interrupted() is true; -1 when the guard could not be installed.
  static int WakeFd();
  // Ends the process as the signal that came would have: with its previous action (SIGINT when
  // none came).
  [[noreturn]] static void Reraise();
  // For a child made by fork while a guard lives: it gets a wake pipe of its own and nothing
  // pending, so a signal ends it at once until a guard of its own has work to undo. The child
  // ends with Reraise() itself once Interrupted(): the guards it inherited are never destroyed.
  static void AfterFork();

 private:
  bool pending_ = false;
};

}  // namespace platform
