// The local AI assistant: the bridge to the local model server (status, the streamed chat relay,
// unload, the model file list) and the model file jobs (hub downloads and imports into the
// server).
//   base_address.hpp    the validated loopback address of the model server
//   loopback_http.hpp   plain HTTP calls to it, to literal loopback addresses only
//   ollama_client.hpp   its JSON calls with their 502/503 refusals
//   installation.hpp    where an installed model server program lies
//   chat_relay.hpp      the chat stream relayed through a bounded queue
//   bridge.hpp          status, unload and the model file list
//   model_jobs.hpp      the job records of downloads and imports
//   hub_download.hpp    a GGUF file from the public model hub, verified
//   gguf_import.hpp     a downloaded GGUF sent to the model server as a named model
//   install.hpp         the handlers of the /api/ai/ routes
#pragma once

#include "service/assistant/install.hpp"
