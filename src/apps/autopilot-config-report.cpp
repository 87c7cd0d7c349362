// Checks the autopilot settings and shows them: errors and warnings, then the summary.
#include "config/autopilot_config.hpp"

int main() { return vantrel::AutopilotConfig::print_config_report(); }
