// The program as the tests need it besides the real one: TESSIVO_CONFINE=off
// runs it unconfined, =abi2 confined with the Landlock rights of Debian 12's
// kernel alone.
#include <cstdlib>
#include <string>

#include "confine/testing.h"
#include "main/tessivo.h"

int main(int argc, char** argv) {
  const char* mode = std::getenv("TESSIVO_CONFINE");
  std::string m = mode ? mode : "";
  if (m == "off") confine::offForTesting();
  if (m == "abi2") confine::capAbiForTesting(2);
  return tessivo::run(argc, argv);
}
