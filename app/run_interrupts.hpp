// Ctrl-C and SIGTERM during `torvik-quarn run`, caught from the command's first instruction on.
//
// While the run only reads its inputs (no worker, no file of its own), a signal ends the program
// at once with "torvik-quarn: Run cancelled by user" and exit status 130. Once the work has begun
// it asks the engine to cancel instead, which stops the workers and removes what the run began;
// a second signal is not caught.
#pragma once

namespace torvik::app {

class RunInterrupts {
 public:
  RunInterrupts();  // installs the handlers, in the reading phase
  ~RunInterrupts();  // restores the handlers found
  RunInterrupts(const RunInterrupts&) = delete;
  RunInterrupts& operator=(const RunInterrupts&) = delete;

  // From here on a signal asks the engine to cancel (a signal that came before counts).
  void work_begins();
  // Whether a signal asked for the run to be cancelled.
  static bool cancel_requested();
};

}  // namespace torvik::app
