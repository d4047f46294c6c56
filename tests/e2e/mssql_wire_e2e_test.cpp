// The real executable with sType=MSSQL against a listener on 127.0.0.1
// that speaks the first steps of TDS and refuses the login: the FreeTDS
// driver is found, reaches the configured address, logs in with the
// configured user and database (TDS 7.4, encryption as [DB1] sEncrypt
// says), logs the refusal as a database error without the password, and
// tries again as it does for any database it cannot reach.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/text.h"
#include "tests/support/child_process.h"
#include "tests/support/log_lines.h"
#include "tests/support/tds_listener.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"
#include "tests/support/zmq_station.h"

namespace kirv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TdsListener;

constexpr const char* kPassword = "Wire-Secr3t";

class MssqlWire : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::copy_file(KIRV_SERVICE_EXE, dir_ / "bin/KirvOnlineService");
  }
  void WriteIni(const std::string& server, const std::string& encrypt) {
    const uint16_t pull = testing::FreePort();
    uint16_t pub = testing::FreePort();
    while (pub == pull) pub = testing::FreePort();
    dir_.Write("bin/SYSTEM.INI", StrFmt("[OTHER]\niLogLevel=7\n[DB1]\nsType=MSSQL\nsServer=%s\niPort=%u\n"
                                        "sDataName=kirv_card\nsLoginName=kirv_wire\nsLoginPW=%s\n"
                                        "iConnTimeOut=3000\n%s[ZEROMQ]\nPortPull=%u\nPortPub=%u\n"
                                        "AllowFrom=127.0.0.1\n[TEST]\nDelayScale=0.1\n",
                                        server.c_str(), listener_.Port(), kPassword, encrypt.c_str(), pull, pub));
  }
  std::vector<std::string> Texts(const std::string& kind) const {
    if (!fs::exists(dir_ / "bin/log")) return {};
    for (const auto& e : fs::directory_iterator(dir_ / "bin/log")) {
      const std::string name = e.path().filename().string();
      if (name.rfind(kind + "_", 0) == 0 && name.size() == kind.size() + std::string("_20260101.log").size())
        return testing::ReadLogTexts(e.path());
    }
    return {};
  }
  int Count(const std::string& kind, const std::string& prefix) const {
    int n = 0;
    for (const auto& t : Texts(kind)) n += t.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // Every byte the service left in its log folder, as UTF-8 texts.
  std::string AllLogText() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir_ / "bin/log"))
      for (const auto& t : testing::ReadLogTexts(e.path())) all += t + "\n";
    return all;
  }

  TdsListener listener_;
  testing::TempFolder dir_;
};

TEST_F(MssqlWire, LoginReachesTheWireAndItsRefusalIsRetriedWithoutThePassword) {
  struct Case {
    const char* name;
    const char* server;   // sServer
    const char* encrypt;  // the [DB1] line, or none
    int encryption;       // the pre-login's ENCRYPTION option
    bool login;           // the driver goes on to log in without encryption
  } cases[] = {
      {"driver's default: encrypt where offered", "127.0.0.1", "", 0, true},
      {"sEncrypt=off, the machine as (local)", "(local)", "sEncrypt=off\n", 2, true},
      {"sEncrypt=require: no login to a server without encryption", "127.0.0.1", "sEncrypt=require\n", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "bin/log");
    const size_t before = listener_.Attempts().size();
    WriteIni(c.server, c.encrypt);
    testing::ChildProcess service(dir_ / "bin/KirvOnlineService", {}, {"KIRV_LOCK_DIR=" + dir_.Path()}, dir_ / "err");
    ASSERT_TRUE(service.Started());
    // The first cache load fails and is posted again, as for any database
    // the service cannot reach: two failed loads, each with its own tries.
    ASSERT_TRUE(testing::WaitUntil([&] { return Count("SYS", "DoLoadCacheFromDB - Fail") >= 2; }, 30000ms))
        << service.Stderr();
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(10000ms), 0);

    const std::vector<TdsListener::Attempt> all = listener_.Attempts();
    ASSERT_GE(all.size() - before, 2u);
    for (size_t i = before; i < all.size(); ++i) {
      const TdsListener::Attempt& a = all[i];
      EXPECT_EQ(a.encryption, c.encryption) << i;
      EXPECT_EQ(a.login, c.login) << i;
      if (!c.login) continue;
      EXPECT_EQ(a.tds_version, 0x74000004u) << i;  // TDS 7.4
      EXPECT_EQ(a.user, "kirv_wire");
      EXPECT_EQ(a.database, "kirv_card");
      EXPECT_EQ(a.server, "127.0.0.1");
      EXPECT_EQ(a.password, kPassword);  // on the wire, as a login needs it
    }
    // Each refused connection is a database error in the SQL log, with the
    // server's own words where a login was refused.
    EXPECT_GE(Count("SQL", "FrieDac Conn Error - "), 2);
    if (c.login) {
      bool refusal_logged = false;
      for (const auto& t : Texts("SQL"))
        refusal_logged =
            refusal_logged || t.find(std::string(TdsListener::kRefusal) + " 'kirv_wire'") != std::string::npos;
      EXPECT_TRUE(refusal_logged);
    }
    EXPECT_EQ(AllLogText().find(kPassword), std::string::npos);
    EXPECT_EQ(service.Stderr().find(kPassword), std::string::npos);
  }
}

}  // namespace
}  // namespace kirv
