// A lock per run id, made when first taken and gone when nobody holds or waits for it.
//
//   auto serial = locks.lock(run_id);   // held until `serial` goes
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace torvik::service::runs {

class RunLocks {
 public:
  class Guard {
   public:
    Guard(RunLocks& owner, std::string id, std::mutex& m) : owner_(owner), id_(std::move(id)), m_(m) {}
    ~Guard() {
      m_.unlock();
      owner_.release(id_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    RunLocks& owner_;
    std::string id_;
    std::mutex& m_;
  };

  std::unique_ptr<Guard> lock(const std::string& id) {
    Slot* slot = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto& s = slots_[id];
      if (!s) s = std::make_unique<Slot>();
      ++s->users;
      slot = s.get();
    }
    slot->m.lock();
    return std::make_unique<Guard>(*this, id, slot->m);
  }

 private:
  struct Slot {
    std::mutex m;
    int users = 0;
  };
  void release(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto at = slots_.find(id);
    if (at != slots_.end() && --at->second->users == 0) slots_.erase(at);
  }
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Slot>> slots_;
};

}  // namespace torvik::service::runs
