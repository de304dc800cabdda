/*
 * Supplies a TerminalClient for which no terminal can ever be reached. load throws with the reason
 * and last_error repeats it, while the session and data calls report failure through false or an
 * empty optional, so a caller that goes on after load still gets no data.
 */
#include "service/datasets/terminal_client.hpp"

namespace torvik::service::datasets {

namespace {

class UnavailableTerminalClient final : public TerminalClient {
 public:
  void load() override { throw TerminalClientMissing(kTerminalPackageMissing); }
  bool initialize(const std::optional<std::string>&) override { return false; }
  std::string last_error() override { return kTerminalPackageMissing; }
  std::optional<json::Json> terminal_info() override { return std::nullopt; }
  std::optional<json::Json> account_info() override { return std::nullopt; }
  bool symbol_select(const std::string&, bool) override { return false; }
  // Throws for each name, since an int result leaves no value that plainly means failure.
  int timeframe(const std::string& name) override {
    throw std::runtime_error("no terminal timeframe named TIMEFRAME_" + name);
  }
  std::optional<std::vector<TerminalRate>> copy_rates_range(const std::string&, int, std::int64_t,
                                                            std::int64_t) override {
    return std::nullopt;
  }
  void shutdown() override {}
};

}  // namespace

std::shared_ptr<TerminalClient> unavailable_terminal_client() { return std::make_shared<UnavailableTerminalClient>(); }

}  // namespace torvik::service::datasets
