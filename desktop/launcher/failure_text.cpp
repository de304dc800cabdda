#include "desktop/launcher/launcher.hpp"

#include <stdexcept>

namespace torvik::desktop {

namespace {

// The message of `e` and of every exception nested in it, outermost first.
void collect(const std::exception_ptr& e, std::vector<std::string>& out) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    out.emplace_back(ex.what());
    try {
      std::rethrow_if_nested(ex);
    } catch (...) {
      collect(std::current_exception(), out);
    }
  } catch (...) {
    out.emplace_back("unknown failure");
  }
}

}  // namespace

std::string failure_text(const std::exception_ptr& failure) {
  std::vector<std::string> messages;
  if (failure) collect(failure, messages);
  if (messages.empty()) messages.emplace_back("unknown failure");
  std::string trace;
  for (const auto& m : messages) trace += m + "\n";
  if (trace.size() > kTraceTail) {
    std::size_t from = trace.size() - kTraceTail;
    // Never from the middle of a UTF-8 character.
    while (from < trace.size() && (static_cast<unsigned char>(trace[from]) & 0xC0) == 0x80) ++from;
    trace = trace.substr(from);
  }
  return std::string(kCouldNotStart) + "\n\n" + messages.front() + "\n\n" + trace;
}

}  // namespace torvik::desktop
