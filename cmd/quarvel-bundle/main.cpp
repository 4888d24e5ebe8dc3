/*
 * Passes the arguments after the program name to Run and exits with its result.
 */
#include <string>
#include <vector>

#include "cmd/quarvel-bundle/bundle.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return quarvel::bundle::Run(args, quarvel::bundle::DefaultDependencies());
}
