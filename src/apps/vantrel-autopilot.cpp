// The autopilot console: one command from the command line, or the interactive loop.
#include "autopilot/autopilot_console.hpp"

int main(int argc, char** argv) { vantrel::end_console_process(vantrel::run_autopilot_console(argc, argv)); }
