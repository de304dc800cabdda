/*
 * Downloads bars from a desktop MetaTrader 5 terminal into CSV datasets and reports the terminal's
 * state over web routes. A start request stores a queued record and wakes one worker thread, which
 * attaches through the gate, fetches the bars window by window, writes the dataset and leaves a
 * final record for the status route to read. Status probes and the worker share one client session
 * counted by the gate, so load() and attach() come before other client calls and detach() after
 * them. One mutex guards the records, queue and stop flag and is released during terminal calls.
 */
#include "service/datasets/local_terminal.hpp"

#include "service/core/crypto.hpp"
#include "service/core/folders.hpp"
#include "service/datasets/terminal_csv.hpp"
#include "service/datasets/terminal_search.hpp"
#include "service/web/app.hpp"
#include "service/web/http_error.hpp"
#include "service/web/models.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace torvik::service::datasets {

namespace {

using json::Json;
namespace chr = std::chrono;

constexpr std::int64_t kMicrosPerDay = std::int64_t{86400} * 1000000;
constexpr const char* kEllipsis = "\u2026";

// Rounds down to the day, so a time before 1970 lands on the earlier date: -1 gives 1969-12-31.
std::string date_text(std::int64_t us) {
  const auto day = chr::floor<chr::days>(chr::sys_time<chr::microseconds>(chr::microseconds(us)));
  const chr::year_month_day ymd(day);
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  return out;
}

// Seconds since 1970 as the wall clock "YYYY-MM-DD HH:MM:SS".
std::string naive_time_text(std::int64_t seconds) {
  const auto t = chr::sys_seconds(chr::seconds(seconds));
  const auto day = chr::floor<chr::days>(t);
  const chr::year_month_day ymd(day);
  const chr::hh_mm_ss hms(t - day);
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u %02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                int(hms.seconds().count()));
  return out;
}

std::int64_t now_us() {
  return chr::duration_cast<chr::microseconds>(chr::system_clock::now().time_since_epoch()).count();
}

// A version-4 UUID as 32 lower-case hex digits.
std::string new_job_id() {
  std::string bytes = random_bytes(16);
  // The high half of byte 6 becomes 4 (0xA7 turns into 0x47) and the top two bits of byte 8 become
  // 10 (0xFF turns into 0xBF); the other 122 bits stay random.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  return to_hex(bytes);
}

// Plain range tests keep the result independent of the locale, and the unsigned parameter puts
// bytes from 0x80 up outside every range. An empty symbol does not fit.
bool symbol_fits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Null when the client gave no object. Otherwise each requested member is present, null where the
// client left it out, so the reply keeps one shape.
Json picked(const std::optional<Json>& info, std::initializer_list<const char*> members) {
  if (!info || !info->is_object()) return nullptr;
  Json out = Json::object();
  for (const char* m : members) out[m] = info->contains(m) ? info->at(m) : Json(nullptr);
  return out;
}

TerminalBar bar_of(const TerminalRate& r) {
  if (r.missing) throw std::runtime_error(std::string("the terminal's bar record has no field '") + r.missing + "'");
  return {naive_time_text(r.time), r.open, r.high, r.low, r.close, r.tick_volume, r.real_volume, r.spread};
}

// The bars in ascending time, of the bars of one time the last received (the later window's).
std::vector<TerminalBar> assembled(std::vector<TerminalRate> rates) {
  // Stability matters here: bars of equal time stay in the order received, which lets the loop
  // below take the last of each run. Times 60, 120, 120, 180 yield three bars, the first 120 being
  // skipped.
  std::stable_sort(rates.begin(), rates.end(),
                   [](const TerminalRate& a, const TerminalRate& b) { return a.time < b.time; });
  std::vector<TerminalBar> out;
  out.reserve(rates.size());
  for (std::size_t i = 0; i < rates.size(); ++i) {
    if (i + 1 < rates.size() && rates[i + 1].time == rates[i].time) continue;
    out.push_back(bar_of(rates[i]));
  }
  return out;
}

// Leaves the session whatever the caller does next; a failing shutdown reaches the caller only
// through finish().
class Attached {
 public:
  explicit Attached(TerminalGate& gate) : gate_(&gate) {}
  // Covers the paths that leave by an exception. A throw from a destructor during unwinding would
  // end the process, so a detach failure is dropped here.
  ~Attached() {
    if (!gate_) return;
    try {
      gate_->detach();
    } catch (...) {
    }
  }
  void finish() {
    TerminalGate* g = gate_;
    // Cleared before the detach, so that a throw from it does not make the destructor leave the
    // session a second time. This also means finish() may be called only once.
    gate_ = nullptr;
    g->detach();
  }

 private:
  TerminalGate* gate_;
};

}  // namespace

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: for 1234567 at i = 1
    // (six left) and i = 4 (three left). The i > 0 test keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string utc_iso_text(std::int64_t us) {
  const auto t = chr::sys_time<chr::microseconds>(chr::microseconds(us));
  // Flooring keeps the fraction from going negative before 1970: -1 splits into second -1 and
  // 999999 microseconds, giving 1969-12-31T23:59:59.999999+00:00.
  const auto seconds = chr::floor<chr::seconds>(t);
  std::string out = naive_time_text(seconds.time_since_epoch().count());
  out[10] = 'T';
  const auto fraction = (t - seconds).count();
  if (fraction != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(fraction));
    out += frac;
  }
  return out + "+00:00";
}

void TerminalGate::load() {
  if (loaded_) return;
  call([](TerminalClient& c) { c.load(); });
  // Set only after the client's load returns, so a load that threw is tried again on the next
  // call.
  loaded_ = true;
}

std::optional<std::string> TerminalGate::attach(const std::optional<std::string>& path) {
  // Held through initialize(), so a second caller waits for the outcome and then joins the
  // session. The lock order is users_mutex_ before calls_, here and in detach(); reversing it in
  // one place could deadlock.
  std::lock_guard lock(users_mutex_);
  // A caller that joins an open session gets it as it is; its own path is not used.
  if (users_ > 0) {
    ++users_;
    return std::nullopt;
  }
  std::lock_guard calls(calls_);
  // The error is read under the same calls_ lock as the failed initialize(), so no other call
  // through the gate can come between them. The count stays 0 and the next attach tries again.
  if (!client_->initialize(path)) return client_->last_error();
  users_ = 1;
  return std::nullopt;
}

void TerminalGate::detach() {
  std::lock_guard lock(users_mutex_);
  // The count drops before shutdown() runs, so if that throws the gate already counts as closed
  // and the next attach initializes afresh. With no users the call does nothing.
  if (users_ == 0 || --users_ > 0) return;
  std::lock_guard calls(calls_);
  client_->shutdown();
}

Json terminal_status(TerminalGate& gate, const Environment& env) {
  try {
    gate.load();
  } catch (const TerminalClientMissing&) {
    return {{"state", "package_missing"}, {"message", kTerminalPackageMissing}};
  }
  const std::optional<std::string> path = find_mt5_installation(env);
  const Json path_value = path ? Json(*path) : Json(nullptr);
  // The same attach failure means two things: with an installation found the terminal is not
  // running, without one it is not installed.
  if (auto error = gate.attach(path)) {
    return {{"state", path ? "not_running" : "not_installed"}, {"terminal_path", path_value}, {"error", *error}};
  }
  Attached session(gate);
  const auto terminal = gate.call([](TerminalClient& c) { return c.terminal_info(); });
  const auto account = gate.call([](TerminalClient& c) { return c.account_info(); });
  // Leaving before the reply is built lets a failing shutdown surface as an exception; an earlier
  // throw leaves the session through the destructor.
  session.finish();
  return {{"state", account ? "ready" : "running_no_login"},
          {"terminal_path", path_value},
          {"terminal", picked(terminal, {"name", "company", "build", "connected"})},
          {"account", picked(account, {"login", "server", "currency", "trade_mode"})}};
}

// The worker starts inside this initializer list and uses the other members at once, which works
// because worker_ is declared last and so is constructed after them.
LocalTerminalJobs::LocalTerminalJobs(Environment env, std::shared_ptr<TerminalClient> client)
    : env_(std::move(env)), gate_(std::move(client)), worker_([this] { work(); }) {}

LocalTerminalJobs::~LocalTerminalJobs() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the worker cannot miss it between testing its wait condition and
    // going to sleep.
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void LocalTerminalJobs::start(const std::string& id, DownloadRequest request) {
  {
    std::lock_guard lock(mutex_);
    // Counts waiting jobs only, not the running one, so five can wait behind a download in
    // progress. A refused job leaves no record.
    if (waiting_.size() >= kMaxWaitingDownloads) throw web::HttpError(429, kTooManyDownloads);
    // Record and queue entry are added under one lock, because the worker's update() looks the
    // record up with at() and would throw if it were absent.
    records_[id] = Json{{"id", id}, {"status", "queued"}, {"message", "Download queued"}, {"rows", 0}};
    waiting_.emplace_back(id, std::move(request));
  }
  changed_.notify_all();
}

std::optional<Json> LocalTerminalJobs::record(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void LocalTerminalJobs::update(const std::string& id, const Json& members) {
  std::lock_guard lock(mutex_);
  Json& record = records_.at(id);
  // Merges into the record: members not named keep their values, so an error message leaves the
  // last row count in place.
  for (auto it = members.begin(); it != members.end(); ++it) record[it.key()] = it.value();
  const std::string& status = record.at("status").get_ref<const std::string&>();
  if (status != "complete" && status != "error") return;
  finished_.push_back(id);
  // Only finished jobs are evicted, the longest finished first. The list must exceed
  // kKeptFinishedJobs to evict, so the id just appended at the back is not the one removed.
  while (finished_.size() > kKeptFinishedJobs) {
    records_.erase(finished_.front());
    finished_.pop_front();
  }
}

void LocalTerminalJobs::work() {
  for (;;) {
    std::pair<std::string, DownloadRequest> job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      // Tested before the queue is touched, so waiting jobs are dropped on shutdown even when the
      // queue is not empty.
      if (stopping_) return;
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // Runs without the mutex, since download() and update() take it themselves and status requests
    // must get through meanwhile. Exceptions become an error record here; one escaping the thread
    // would end the process.
    try {
      download(job.first, job.second);
    } catch (const std::exception& e) {
      update(job.first, {{"status", "error"}, {"message", std::string("MT5 download failed: ") + e.what()}});
    } catch (...) {
      update(job.first, {{"status", "error"}, {"message", "MT5 download failed: unknown error"}});
    }
  }
}

void LocalTerminalJobs::download(const std::string& id, const DownloadRequest& request) {
  gate_.load();
  const std::optional<std::string> path = find_mt5_installation(env_);
  if (auto error = gate_.attach(path)) {
    update(id, {{"status", "error"}, {"message", "Could not attach to the local MT5 terminal: " + *error}});
    return;
  }
  Attached session(gate_);
  const std::string& symbol = request.symbol;
  const std::string& tf_name = request.timeframe;
  Json final_members;
  if (!gate_.call([&](TerminalClient& c) { return c.symbol_select(symbol, true); })) {
    final_members = {{"status", "error"},
                     {"message", "Symbol " + symbol + " is not available in this terminal's Market Watch"}};
  } else {
    const int timeframe = gate_.call([&](TerminalClient& c) { return c.timeframe(tf_name); });
    const std::int64_t end = now_us();
    // A year counts as 365 days, so 5 years reach back 1825 days without leap days. The int64_t
    // factor keeps the product from overflowing an int.
    const std::int64_t start = end - std::int64_t{365} * request.years * kMicrosPerDay;
    update(id, {{"status", "downloading"},
                {"message", "Requesting " + symbol + " " + tf_name + " from the terminal" + kEllipsis},
                {"rows", 0}});
    std::vector<TerminalRate> kept;
    std::uint64_t received = 0;
    bool any = false;
    for (std::int64_t cursor = start; cursor < end;) {
      {
        std::lock_guard lock(mutex_);
        // Checked once per window. The throw leaves the session through Attached, becomes an error
        // record in work(), and the worker then sees the flag and returns.
        if (stopping_) throw std::runtime_error("the service is stopping");
      }
      // The last window is cut at the end: one year of 365 days makes four windows of 90 days and
      // one of 5. Neighbours share a boundary, so a bar there may arrive twice.
      const std::int64_t window_end = std::min(cursor + kWindowDays * kMicrosPerDay, end);
      auto rates = gate_.call(
          [&](TerminalClient& c) { return c.copy_rates_range(symbol, timeframe, cursor, window_end); });
      // No reply and an empty one are treated alike, as a stretch without history; the job fails
      // for lack of bars only if every window was like that.
      if (rates && !rates->empty()) {
        any = true;
        received += rates->size();
        for (const TerminalRate& r : *rates) {
          // Checking on arrival fails the job at this window rather than after the whole range has
          // been fetched.
          if (r.missing) bar_of(r);  // throws the missing field's text
        }
        kept.insert(kept.end(), rates->begin(), rates->end());
      }
      cursor = window_end;
      // Rows here count the bars as received, repeats included; the final record gives the count
      // after assembled() has removed them, which can be lower.
      update(id, {{"rows", received}, {"message", "Downloaded through " + date_text(window_end) + kEllipsis}});
    }
    if (!any) {
      final_members = {{"status", "error"}, {"message", kNoBars}};
    } else {
      const std::vector<TerminalBar> bars = assembled(std::move(kept));
      const std::string name = symbol + "_" + tf_name + "_MT5_" + id.substr(0, 10) + ".csv";
      Json metadata = {{"source", "MT5 CopyRatesRange; local auto-detected terminal"},
                       {"symbol", symbol},
                       {"timeframe", tf_name},
                       {"start_time", utc_iso_text(start)},
                       {"end_time", utc_iso_text(end)},
                       {"timezone", "broker server time; timezone/DST unverified"},
                       {"rows", bars.size()}};
      write_terminal_dataset(request.target, name, bars, metadata);
      final_members = {{"status", "complete"},
                       {"message", "Saved " + grouped(bars.size()) + " " + tf_name + " bars"},
                       {"dataset", name},
                       {"rows", bars.size()}};
    }
  }
  // Comes before the final update so that a failing shutdown is recorded as an error instead of
  // following a record already marked complete.
  session.finish();
  update(id, final_members);
}

web::Installer local_terminal_installer(Environment env, TerminalClientFactory client) {
  return [env = std::move(env), client = std::move(client)](web::App& app) {
    // The app's states own the jobs object; the handlers below keep only this pointer, so they
    // must not outlive it.
    auto* jobs = &app.states().emplace<LocalTerminalJobs>(env, client());
    const Config& config = app.config();
    auto& router = app.router();
    Json timeframe_default = "M1";
    web::Field symbol = web::required_field("symbol", web::FieldType::Text);
    symbol.min_length = 1;
    symbol.max_length = 32;
    web::Field timeframe = web::optional_field("timeframe", web::FieldType::Text, "M1");
    timeframe.choices = {"M1", "M5", "M15", "M30", "H1"};
    web::Field years = web::optional_field("years", web::FieldType::Integer, 5);
    years.ge = 1;
    years.le = 20;
    app.model("Mt5AutoHistoryRequest").fields = {symbol, timeframe, years};
    // The symbol's pattern belongs to the request model: it answers 422 before the desktop gate.
    for (web::Route* r : router.all_routes()) {
      if (r->name != "mt5_auto_history_start") continue;
      // Wraps the route's earlier refusal instead of replacing it, so that check still runs once
      // the symbol has passed.
      r->refusal = [gate = r->refusal](const web::Call& call) {
        if (!symbol_fits(call.body.at("symbol").get<std::string>())) {
          throw web::ValidationError(
              Json::array({web::field_error("string_pattern_mismatch", Json::array({"body", "symbol"}),
                                            "String should match pattern '^[A-Za-z0-9._-]+$'")}));
        }
        if (gate) gate(call);
      };
    }
    router.set_handler(web::HandlerKey("mt5_auto_status"), [jobs](web::Call&) -> web::Reply {
      return terminal_status(jobs->gate(), jobs->env());
    });
    router.set_handler(web::HandlerKey("mt5_auto_history_start"), [jobs, &config](web::Call& call) -> web::Reply {
      const std::string id = new_job_id();
      // The target folder is worked out now from the caller's identity, because the worker runs
      // later without access to the call.
      DownloadRequest request{call.body.at("symbol").get<std::string>(), call.body.at("timeframe").get<std::string>(),
                              call.body.at("years").get<int>(), user_upload_dir(config, call.identity.value().email)};
      jobs->start(id, std::move(request));
      return Json{{"job_id", id}};
    });
    router.set_handler(web::HandlerKey("mt5_auto_history_status"), [jobs](web::Call& call) -> web::Reply {
      auto record = jobs->record(call.params.at("job_id").get<std::string>());
      // Also the answer for a finished job whose record has since been evicted.
      if (!record) throw web::HttpError(404, kUnknownJob);
      return *record;
    });
  };
}

}  // namespace torvik::service::datasets
