#pragma once
// SIGINT and SIGTERM turned into a call on an ordinary thread. A handler that only writes to a
// pipe works whichever thread the signal lands on, which signal masks cannot promise once
// libraries start threads of their own.
#include <functional>

namespace vantrel {

// Calls `on_signal(signal)` on a dedicated thread for each SIGINT/SIGTERM received. Call once.
void on_stop_signals(std::function<void(int)> on_signal);

}  // namespace vantrel
