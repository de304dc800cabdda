// The assistant's in-memory state: the open chat slots and the two job maps.
#pragma once

#include "service/assistant/chat_relay.hpp"
#include "service/assistant/model_jobs.hpp"

#include <memory>

namespace torvik::service::assistant {

struct AssistantState {
  std::shared_ptr<ChatSlots> chats = std::make_shared<ChatSlots>();
  std::shared_ptr<JobMap> downloads = std::make_shared<JobMap>(kMaxRunningDownloads);
  std::shared_ptr<JobMap> imports = std::make_shared<JobMap>(kMaxRunningImports);
};

}  // namespace torvik::service::assistant
