// Program entry of the service.
#include <cstdio>
#include <exception>

#include "common/log.h"

int main() {
  try {
    kirv::THSLog sys("SYS.log", true, true);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
