// Walk-forward reports asked of the run's pool before the bank validation reaches them.
//
// Once the search is over the bank's members are known, or all but certainly known, long before
// the validation's walk-forward phase: the ranking's events, the in-sample metrics of the
// members and the Monte Carlo phase come first. Their walk-forward tasks are sent then, so the
// workers, idle otherwise, have the reports ready when the phase asks for them.
//
//   WfoAhead ahead(env.pool);
//   ahead.send(likely_members);               // as soon as they are known
//   ahead.keep_only(final_members);           // the others' tasks are cancelled
//   if (auto report = ahead.take(spec)) ...   // else the caller makes the report itself
//
// A task's report depends on its specification alone, so a report taken here is the one the
// caller would have made; one is handed over only for a specification of exactly the same text
// as the one sent. Without a pool, or with one that takes no walk-forward task, nothing is sent
// and take answers nullopt. Tasks not taken are cancelled when the object is destroyed (a
// cancelled or failed run leaves no work queued). take may be called from several threads.
#pragma once

#include "engine/json/json.hpp"
#include "engine/search/task_pool.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace torvik::run {

class WfoAhead {
 public:
  explicit WfoAhead(search::TaskPool* pool) : pool_(pool) {}
  ~WfoAhead();
  WfoAhead(const WfoAhead&) = delete;
  WfoAhead& operator=(const WfoAhead&) = delete;

  // Sends the task of every specification not sent before, in the given order. A pool that
  // refuses a task is asked for no more.
  void send(std::span<const json::Json> specs);
  // Cancels the tasks of every specification sent but not in `specs`.
  void keep_only(std::span<const json::Json> specs);
  // The report of `spec`'s task, waited for; nullopt when none was sent (or it was taken
  // already), or it failed or answered an error (the caller then makes the report itself).
  std::optional<json::Json> take(const json::Json& spec);

  // Tasks sent so far, and of them those still held (neither taken nor cancelled).
  std::size_t sent() const;
  std::size_t held() const;

 private:
  search::TaskPool* pool_;
  mutable std::mutex mutex_;
  bool refused_ = false;
  std::size_t sent_ = 0;
  std::map<std::string, std::unique_ptr<search::TaskFuture<search::WfoRecord>>> tasks_;  // by spec text
};

}  // namespace torvik::run
