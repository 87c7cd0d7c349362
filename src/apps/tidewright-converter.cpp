// Converts vdrive/recording.json in the working directory into vdrive/action_script.py and
// prints the script. Exit status 0 on success, 1 when the recording cannot be converted.
#include <iostream>

#include "skills/converter.hpp"

int main() {
  std::ios::sync_with_stdio(false);
  return vantrel::run_converter(std::cout);
}
