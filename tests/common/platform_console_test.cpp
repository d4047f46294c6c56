// Console text: a stream that is no console (a file here, as when the
// tools' output is redirected) is left to the caller, byte for byte.
#include "common/platform/console.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace kirv {
namespace {

TEST(PlatformConsole, AFileIsNoConsoleAndGetsNothing) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::fputs("before ", file);
  EXPECT_FALSE(platform::WriteConsoleText(file, "账户缓存更新 Err\n"));
  std::fflush(file);
  EXPECT_EQ(std::ftell(file), 7);
  std::fclose(file);
}

}  // namespace
}  // namespace kirv
