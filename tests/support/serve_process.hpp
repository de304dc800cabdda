// The real executable's serve command as a child process on a free loopback port, with a folder
// of its own for data and database, and a plain HTTP client to talk to it.
//
//   ServeProcess serve(TORVIK_QUARN_EXE, {{"TORVIK_SAMPLE_DATASET_URL", host.url("/s.csv")}});
//   auto reply = serve.client().Get("/api/datasets");
//   serve.stop();  // SIGTERM; answers the exit status
#pragma once

#include "tests/support/temp_dir.hpp"

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace torvik::testing {

class ServeProcess {
 public:
  // Starts `executable serve --port 0 --print-port` with SESSION_SECRET, TORVIK_DB_PATH,
  // TORVIK_DATA_DIR (data/), TORVIK_RESULT_DIR and TORVIK_EXPORT_DIR set inside root(), PATH
  // kept, and `env` added on top (it may replace any of them). Throws std::runtime_error when
  // the child does not print its port. `extra_args` follow the serve options.
  ServeProcess(const std::string& executable, const std::map<std::string, std::string>& env = {},
               const std::vector<std::string>& extra_args = {});
  ~ServeProcess();  // SIGKILL when still running
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  httplib::Client client() const;
  // The child's peak resident memory in MiB (VmHWM), 0 when it cannot be read.
  double peak_resident_mib() const;

  // SIGTERM, then the exit status; -1 when it has not ended within the time.
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace torvik::testing
