// A value made on one of the process's work threads (engine/search/work_threads.hpp) while the
// caller goes on with other work.
//
//   Aside<Json> sketches([&] { return make_sketches(members); });
//   ... other work ...
//   Json s = sketches.get();   // waits; rethrows what the making raised
//
// What the maker reads must outlive the object and not change while it runs; destroying the
// object waits for the maker.
#pragma once

#include "engine/search/work_threads.hpp"

#include <exception>
#include <functional>
#include <future>
#include <utility>

namespace torvik::run {

template <class T>
class Aside {
 public:
  explicit Aside(std::function<T()> make) {
    done_.add();
    search::WorkThreads::shared().post([this, make = std::move(make)] {
      try {
        value_.set_value(make());
      } catch (...) {
        value_.set_exception(std::current_exception());
      }
      done_.remove();
    });
  }
  ~Aside() { done_.wait(); }
  Aside(const Aside&) = delete;
  Aside& operator=(const Aside&) = delete;

  // Taken once.
  T get() { return ready_.get(); }

 private:
  search::JobsDone done_;
  std::promise<T> value_;
  std::future<T> ready_ = value_.get_future();
};

}  // namespace torvik::run
