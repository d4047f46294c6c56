// Prints the systemd unit that the install switch would write for an
// executable installed at the path given, so that the Debian package ships
// exactly that unit. Usage: kirv-service-unit EXE_PATH [USER]
#include <cstdio>
#include <string>

#include "host/service_installer.h"

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] != '/') {
    std::fprintf(stderr, "usage: %s ABSOLUTE_EXE_PATH [USER]\n", argv[0]);
    return 2;
  }
  const std::string unit = kirv::ServiceUnitText(argv[1], argc > 2 ? argv[2] : kirv::kServiceUser);
  std::fwrite(unit.data(), 1, unit.size(), stdout);
  return 0;
}
