// The seam to a MetaTrader 5 terminal running on this computer: the few operations the local
// history download needs from the terminal vendor's client package. That package does not exist
// on this platform, so the product's client is one that cannot be loaded; tests install a fake.
#pragma once

#include "engine/json/json.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace torvik::service::datasets {

inline constexpr const char* kTerminalPackageMissing = "The MetaTrader5 package is not installed in this build.";

// The client package cannot be loaded; what() is the reason.
class TerminalClientMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One bar of the rates a terminal copies out. `missing` names a field the terminal left out of
// the record (null when the record is whole).
struct TerminalRate {
  std::int64_t time = 0;  // seconds since 1970-01-01, in the broker's server time
  double open = 0, high = 0, low = 0, close = 0;
  std::int64_t tick_volume = 0, real_volume = 0, spread = 0;
  const char* missing = nullptr;
};

// The client holds one session per process: initialize opens it, shutdown closes it. Callers
// share it through the terminal gate, never directly.
class TerminalClient {
 public:
  virtual ~TerminalClient() = default;
  // Loads the vendor package; throws TerminalClientMissing when it is not there.
  virtual void load() = 0;
  // Attaches to the terminal at `path`, or to the one the package finds itself.
  virtual bool initialize(const std::optional<std::string>& path) = 0;
  // The text form of the package's last error.
  virtual std::string last_error() = 0;
  // {name, company, build, connected}, as the terminal reports them; none without a terminal.
  virtual std::optional<json::Json> terminal_info() = 0;
  // {login, server, currency, trade_mode}; none when no trading account is logged in.
  virtual std::optional<json::Json> account_info() = 0;
  virtual bool symbol_select(const std::string& symbol, bool enable) = 0;
  // The constant named "TIMEFRAME_" + name; throws std::runtime_error for an unknown name.
  virtual int timeframe(const std::string& name) = 0;
  // The bars opening in [from, to] (microseconds since 1970-01-01 UTC); none when the copy failed.
  virtual std::optional<std::vector<TerminalRate>> copy_rates_range(const std::string& symbol, int timeframe,
                                                                   std::int64_t from_us, std::int64_t to_us) = 0;
  virtual void shutdown() = 0;
};

using TerminalClientFactory = std::function<std::shared_ptr<TerminalClient>()>;

// The product's client: its package is never there, so load() always throws.
std::shared_ptr<TerminalClient> unavailable_terminal_client();

}  // namespace torvik::service::datasets
