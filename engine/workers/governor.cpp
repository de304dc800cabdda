/*
 * Holds the engine and its worker processes to a share of the machine. Settings come from
 * environment variables, read with Python's number syntax, and plan_limits turns them into a CPU
 * quota and a byte limit. apply_resource_limits places the calling process in a control group,
 * through the user's service manager when that works and otherwise by writing cgroup files itself.
 * It publishes the group's directories in TORVIK_ENGINE_JOB, which children inherit and
 * join_engine_job reads, so it has to run before the children are started. worker_budget derives
 * the number of workers from the same CPU setting.
 */
#include "engine/workers/governor.hpp"

#include "engine/errors/errors.hpp"
#include "engine/json/value_reader.hpp"
#include "engine/workers/service_manager.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <vector>

namespace torvik::workers {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Consumes digits with single underscores between them from s at pos; appends the digits to
// out. False when no digit was read or an underscore is not between two digits.
bool take_digits(std::string_view s, std::size_t& pos, std::string& out) {
  // In "1_000" the underscore is passed over and "1000" is appended. In "1__0" the scan stops
  // after the 1 and still answers true; the callers' check that pos reached the end of the text
  // rejects the rest. The pos > start test keeps the look back at s[pos - 1] inside this run of
  // digits.
  const std::size_t start = pos;
  while (pos < s.size()) {
    if (is_digit(s[pos])) {
      out.push_back(s[pos++]);
    } else if (s[pos] == '_' && pos > start && pos + 1 < s.size() && is_digit(s[pos + 1]) && is_digit(s[pos - 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return pos > start;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Copies the number into digits without its underscores and converts that with from_chars, which
// ignores the locale. The sign is taken off first, because from_chars accepts no leading plus, and
// put back at the end: "-1_0.5" becomes "10.5" and then -10.5.
std::optional<double> parse_python_float(std::string_view text) {
  std::string_view s = json::strip_blanks(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const std::string word = lower(s);
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (word == "nan") return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  std::string digits;
  std::size_t pos = 0;
  const bool whole = take_digits(s, pos, digits);
  bool fraction = false;
  if (pos < s.size() && s[pos] == '.') {
    digits.push_back('.');
    ++pos;
    fraction = take_digits(s, pos, digits);
  }
  if (!whole && !fraction) return std::nullopt;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    digits.push_back('e');
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) digits.push_back(s[pos++]);
    if (!take_digits(s, pos, digits)) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Python gives inf for overflow and 0.0 for underflow; tell them apart by the exponent.
    const auto e = digits.find('e');
    const bool tiny = e != std::string::npos && digits[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Python integers have no size limit, so values beyond 64 bits are held at the nearest end of the
// range. The magnitude is parsed without its sign, so -9223372036854775808 first overflows and
// then gets its right value from the minimum.
std::optional<std::int64_t> parse_python_int(std::string_view text) {
  std::string_view s = json::strip_blanks(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::string digits;
  std::size_t pos = 0;
  if (!take_digits(s, pos, digits) || pos != s.size()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -value : value;
}

// An unset or unreadable variable gives the fallback, but "0", "inf" and "nan" are readable and
// reach the caller as they are.
double env_number(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v) return fallback;
  return parse_python_float(v).value_or(fallback);
}

int logical_cpus() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(std::min<long>(n, 1 << 20)) : 2;
}

double detected_total_ram_gb() {
  struct sysinfo si{};
  if (::sysinfo(&si) != 0 || si.totalram == 0) return 4.0;
  return static_cast<double>(si.totalram) * static_cast<double>(si.mem_unit) / 1073741824.0;
}

double default_ram_gb_for(double physical_gb) {
  // Four fifths of the memory, but at least 1: 16 gives 12.8, 15.6 gives 12.48 and then 12.5, 0.5
  // gives 1.0.
  const double raw = std::max(1.0, physical_gb * 0.8);
  // The exact decimal expansion rounded to one place, halves to even, as printf does it.
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", raw);
  return std::strtod(text, nullptr);
}

double default_ram_gb() { return default_ram_gb_for(detected_total_ram_gb()); }

int worker_budget_for(double cpu_percent, int cores) {
  if (cores <= 0) cores = 2;
  // A percentage of 0 or less, 100 or more, or NaN means all processors. Otherwise the product is
  // cut to a whole number with 1 as the floor: at 50 percent, 8 cores give 4, 3 give 1, and a
  // single core gives 0.5 and so 1.
  const double share = (cpu_percent > 0.0 && cpu_percent < 100.0) ? cpu_percent / 100.0 : 1.0;
  const double n = std::trunc(static_cast<double>(cores) * share);
  return std::max(1, static_cast<int>(n));
}

// apply_resource_limits reads the same variable with the same default; the two must agree, or the
// number of workers no longer matches the quota.
int worker_budget() { return worker_budget_for(env_number("TORVIK_MAX_CPU_PERCENT", 50.0), logical_cpus()); }

LimitPlan plan_limits(double cpu_percent, double ram_gb, int cores) {
  LimitPlan plan;
  if (cpu_percent > 0.0) {
    // Hundredths of a percent of all processors, 1000..10000, as the rate the job would take.
    const auto rate = static_cast<std::int64_t>(std::max(10.0, std::min(cpu_percent, 100.0)) * 100.0);
    // 50 percent of 8 cores is a rate of 5000, so the quota is 5000 * 8 / 10000 = 4 periods of
    // processor time per period. Multiplying before dividing keeps the integer division from
    // losing the rate. A setting of 5 is raised to 10 and 250 is lowered to 100; 0 leaves the
    // quota unset.
    plan.cpu_quota_us = rate * std::max(cores, 1) * kCpuPeriodUs / 10000;
  }
  if (ram_gb > 0.0) {
    plan.memory_bytes = static_cast<std::int64_t>(std::max(1.0, std::min(ram_gb, 64.0)) * 1073741824.0);
  }
  return plan;
}

std::string engine_job_name() { return "torvik-quarn-engine-" + std::to_string(::getpid()); }

// ---- control groups ------------------------------------------------------------------------

namespace {

struct Mount {
  std::string root;        // the hierarchy's directory that is mounted
  std::string point;       // where it is mounted
  std::string type;        // cgroup or cgroup2
  std::vector<std::string> options;
};

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto end = s.find(sep, start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<Mount> cgroup_mounts() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) throw EngineError("/proc/self/mountinfo cannot be read");
  std::vector<Mount> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string w;
    while (fields >> w) f.push_back(w);
    // The number of optional fields before the dash varies, so type and options are counted from
    // it, while root and mount point have fixed places before it. For cgroup v1 these options name
    // the hierarchy's controllers.
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || dash + 3 > f.end()) continue;
    Mount m{f[3], f[4], *(dash + 1), split(*(dash + 3), ',')};
    if (m.type == "cgroup" || m.type == "cgroup2") out.push_back(std::move(m));
  }
  return out;
}

// Our cgroup per hierarchy: controllers text ("" for v2) -> path.
std::vector<std::pair<std::vector<std::string>, std::string>> own_cgroups() {
  std::ifstream in("/proc/self/cgroup");
  if (!in) throw EngineError("/proc/self/cgroup cannot be read");
  std::vector<std::pair<std::vector<std::string>, std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto a = line.find(':');
    const auto b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    // A line "4:cpu,cpuacct:/jobs/a" gives the list cpu, cpuacct and the path /jobs/a;
    // "0::/jobs/a" is the v2 form with an empty list. Nothing after the second colon is split, so
    // a path may contain colons.
    out.emplace_back(controllers.empty() ? std::vector<std::string>{} : split(controllers, ','), line.substr(b + 1));
  }
  return out;
}

// Turns a cgroup path into a directory. A mount may show just a subtree of its hierarchy: root /a,
// path /a/b and point /sys/fs/cgroup give /sys/fs/cgroup/b.
std::string join_path(const Mount& m, const std::string& path) {
  std::string rel = path;
  if (m.root != "/" && rel.rfind(m.root, 0) == 0) rel = rel.substr(m.root.size());
  std::string dir = m.point;
  if (!rel.empty() && rel != "/") dir += rel;
  return dir;
}

std::string read_text(const std::string& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Without O_CREAT a missing control file is a failure, not a new file. The text goes out in a
// single write, because the kernel takes each write to a control file as a whole value. close
// stands before && ok so that the descriptor is released after a failed write too.
bool write_text(const std::string& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t w = ::write(fd, text.data(), text.size());
  const bool ok = w == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// Leftover groups of launchers that have ended: empty ones can be removed (a group that still
// holds a process refuses).
void remove_stale_groups(const std::string& parent, const std::string& own) {
  DIR* d = ::opendir(parent.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("torvik-quarn-engine-", 0) == 0 && name != own) ::rmdir((parent + "/" + name).c_str());
  }
  ::closedir(d);
}

// Where the engine job lives: its directories and how each takes its limits.
struct JobLayout {
  bool v2 = false;
  std::string v2_parent;    // v2: our current cgroup, whose subtree gets the controllers
  std::string cpu_dir;      // v1 cpu group, or the v2 group
  std::string memory_dir;   // v1 memory group, or the v2 group
  // A directory that serves both controllers, as in v2, is listed once, so it is created,
  // published and joined a single time.
  std::vector<std::string> dirs() const {
    std::vector<std::string> out;
    if (!cpu_dir.empty()) out.push_back(cpu_dir);
    if (!memory_dir.empty() && memory_dir != cpu_dir) out.push_back(memory_dir);
    return out;
  }
};

// Works out the directories without creating them. A v2 mount that lacks the cpu or memory
// controller, as on hosts running both versions, falls through to the v1 search.
JobLayout job_layout(const std::string& name) {
  const auto mounts = cgroup_mounts();
  const auto own = own_cgroups();
  JobLayout layout;
  // cgroup v2 where our group can hand the cpu and memory controllers to a child.
  for (const auto& m : mounts) {
    if (m.type != "cgroup2") continue;
    for (const auto& [controllers, path] : own) {
      if (!controllers.empty()) continue;
      const std::string base = join_path(m, path);
      const auto available = split(std::string(json::strip_blanks(read_text(base + "/cgroup.controllers"))), ' ');
      if (has(available, "cpu") && has(available, "memory") && ::access(base.c_str(), W_OK) == 0) {
        layout.v2 = true;
        layout.v2_parent = base;
        layout.cpu_dir = layout.memory_dir = base + "/" + name;
        return layout;
      }
    }
  }
  // cgroup v1: a cpu and a memory hierarchy.
  for (const auto& m : mounts) {
    if (m.type != "cgroup") continue;
    for (const auto& [controllers, path] : own) {
      for (const char* c : {"cpu", "memory"}) {
        if (!has(m.options, c) || !has(controllers, c)) continue;
        std::string& dir = std::string_view(c) == "cpu" ? layout.cpu_dir : layout.memory_dir;
        if (dir.empty()) dir = join_path(m, path) + "/" + name;
      }
    }
  }
  // One controller is enough to go on; a limit planned for the other then makes
  // apply_resource_limits report applied as false.
  if (layout.cpu_dir.empty() && layout.memory_dir.empty()) {
    throw EngineError("no control group hierarchy offers the cpu or memory controller");
  }
  return layout;
}

std::string parent_of(const std::string& dir) { return dir.substr(0, dir.rfind('/')); }

}  // namespace

// A std::exception raised while the limits are set up becomes an "error" text in the result, so
// the caller can go on without limits. With both settings at 0 or below, no group is made and the
// variable is not set.
json::Json apply_resource_limits() {
  json::Json result = json::Json::object();
  result["applied"] = false;
  const double cpu_percent = env_number("TORVIK_MAX_CPU_PERCENT", 50.0);
  const double ram_gb = env_number("TORVIK_MAX_RAM_GB", default_ram_gb());
  if (cpu_percent <= 0.0 && ram_gb <= 0.0) return result;
  try {
    const std::string name = engine_job_name();
    const LimitPlan plan = plan_limits(cpu_percent, ram_gb, logical_cpus());
    // The user's service manager first, where one answers: it owns the group and its
    // controllers, so no root and no delegation of our own are needed.
    std::string manager_reason = "no session bus";
    if (const auto bus = session_bus_path()) {
      if (const auto dir = start_engine_scope(*bus, name + ".scope", ::getpid(), plan, manager_reason)) {
        ::setenv("TORVIK_ENGINE_JOB", dir->c_str(), 1);
        result["applied"] = true;
        result["cpu_percent"] = cpu_percent;
        result["ram_gb"] = ram_gb;
        return result;
      }
    }
    JobLayout layout;
    try {
      layout = job_layout(name);
    } catch (const std::exception& e) {
      throw EngineError(std::string(e.what()) + "; service manager: " + manager_reason);
    }
    const auto dirs = layout.dirs();
    std::string published;
    for (const auto& d : dirs) published += (published.empty() ? "" : ":") + d;
    // Children started from here on find the job, whatever happens next.
    ::setenv("TORVIK_ENGINE_JOB", published.c_str(), 1);

    for (const auto& d : dirs) {
      remove_stale_groups(parent_of(d), name);
      // remove_stale_groups spares our own name, so a group left by an earlier process with the
      // same pid is reused.
      if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return result;
    }
    const std::string pid = std::to_string(::getpid());
    bool ok = true;
    bool assigned = true;
    if (layout.v2) {
      // A v2 group hands controllers to children only while it holds no process itself: move
      // in first, then enable the controllers below the group we came from.
      assigned = write_text(layout.cpu_dir + "/cgroup.procs", pid);
      // memory.max and cpu.max appear in the child group once its parent enables the controllers,
      // so this precedes the limit writes. Those stand before && ok, so one failure does not keep
      // the next from being tried.
      ok = write_text(layout.v2_parent + "/cgroup.subtree_control", "+cpu +memory");
      if (plan.memory_bytes) ok = write_text(layout.memory_dir + "/memory.max", std::to_string(*plan.memory_bytes)) && ok;
      if (plan.cpu_quota_us) {
        ok = write_text(layout.cpu_dir + "/cpu.max",
                        std::to_string(*plan.cpu_quota_us) + " " + std::to_string(kCpuPeriodUs)) && ok;
      }
    } else {
      if (plan.memory_bytes) {
        ok = !layout.memory_dir.empty() &&
             write_text(layout.memory_dir + "/memory.limit_in_bytes", std::to_string(*plan.memory_bytes)) && ok;
      }
      if (plan.cpu_quota_us) {
        // The quota is measured against the period, so it is written second, and skipped when
        // writing the period fails.
        ok = !layout.cpu_dir.empty() && write_text(layout.cpu_dir + "/cpu.cfs_period_us", std::to_string(kCpuPeriodUs)) &&
             write_text(layout.cpu_dir + "/cpu.cfs_quota_us", std::to_string(*plan.cpu_quota_us)) && ok;
      }
      for (const auto& d : dirs) assigned = write_text(d + "/cgroup.procs", pid) && assigned;
    }
    // True requires the move and each planned write to have worked; limits that did take effect
    // stay in place when it is false. The two numbers are the settings as read, before plan_limits
    // bounds them: 100 GB is reported as 100 although 64 is applied.
    result["applied"] = assigned && ok;
    result["cpu_percent"] = cpu_percent;
    result["ram_gb"] = ram_gb;
    return result;
  } catch (const std::exception& e) {
    json::Json failed = json::Json::object();
    failed["applied"] = false;
    failed["error"] = e.what();
    return failed;
  }
}

// Writes the calling process's own pid into each published group, so a child calls it for itself.
// The colon must match the separator apply_resource_limits publishes with. A directory that fails
// does not stop the rest but makes the answer false.
bool join_engine_job() {
  const char* job = std::getenv("TORVIK_ENGINE_JOB");
  if (!job || !*job) return false;
  const std::string pid = std::to_string(::getpid());
  bool ok = true;
  for (const auto& dir : split(job, ':')) {
    if (dir.empty()) continue;
    ok = write_text(dir + "/cgroup.procs", pid) && ok;
  }
  return ok;
}

}  // namespace torvik::workers
