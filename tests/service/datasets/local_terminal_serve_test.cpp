// The served program as built: its terminal client cannot be loaded, so the probe says so, and
// the link expert advisor's source comes from the program itself in every mode.
#include "tests/service/datasets/fixtures.hpp"

namespace torvik::service::datasets::testing {
namespace {

TEST(LocalTerminalServed, TheBuiltClientIsMissingAndTheLinkSourceIsSealed) {
  {
    Served desktop(std::map<std::string, std::string>{{"TORVIK_DESKTOP", "1"}});
    const Reply probe = desktop.get("/api/mt5/auto/status");
    EXPECT_EQ(probe.status, 200);
    EXPECT_EQ(probe.text, R"({"state":"package_missing","message":"The MetaTrader5 package is not installed in this build."})");
    const Reply ea = desktop.get("/api/mt5/ea");
    EXPECT_EQ(ea.status, 200);
    EXPECT_EQ(ea.disposition, "attachment; filename=\"TORVIK_MT5_Link.mq5\"");
    EXPECT_NE(ea.text.find("OnInit"), std::string::npos);
  }
  Served local;
  const Reply gate = local.get("/api/mt5/auto/status");
  EXPECT_EQ(gate.status, 404);
  EXPECT_EQ(gate.body["detail"], "MT5 auto-detect is desktop-only");
  EXPECT_EQ(local.get("/api/mt5/auto/history/0123456789abcdef0123456789abcdef").body["detail"], "Unknown job");
  EXPECT_EQ(local.get("/api/mt5/ea").status, 200);
}

}  // namespace
}  // namespace torvik::service::datasets::testing
