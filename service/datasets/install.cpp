#include "service/datasets/install.hpp"

#include "service/datasets/caller.hpp"
#include "service/datasets/store.hpp"
#include "service/datasets/upload.hpp"

#include <limits>

namespace torvik::service::datasets {

namespace {

std::string text_param(const web::Call& call, const char* name) { return call.params.at(name).get<std::string>(); }

}  // namespace

std::shared_ptr<DatasetsState> install_datasets(web::App& app) {
  const Config& config = app.config();
  auto state = std::make_shared<DatasetsState>(config);
  sweep_staging(config);
  auto& router = app.router();
  router.set_handler("datasets", [&config](web::Call& call) -> web::Reply {
    return list_for(config, caller_email(call, config));
  });
  router.set_handler("import_csv", [&config, state](web::Call& call) -> web::Reply {
    const std::string email = caller_email(call, config);
    return import_upload(config, *state, call.request, text_param(call, "filename"), email);
  });
  router.set_handler("preview", [&config, state](web::Call& call) -> web::Reply {
    const std::string email = caller_email(call, config);
    return preview(config, *state, text_param(call, "name"), email);
  });
  router.set_handler("download_dataset", [&config](web::Call& call) -> web::Reply {
    const std::string email = caller_email(call, config);
    return download(config, text_param(call, "name"), email);
  });
  router.set_handler("delete_dataset", [&config](web::Call& call) -> web::Reply {
    const std::string email = caller_email(call, config);
    return remove(config, text_param(call, "name"), email);
  });
  router.set_handler("sample_dataset_status", [state](web::Call&) -> web::Reply { return state->sample.status(); });
  router.set_handler("sample_dataset_download", [state](web::Call&) -> web::Reply { return state->sample.start(); });
  // The upload checks the declared length and counts the body itself, so that every refusal is
  // its own reply: the route's cap of the web core stays out of the way.
  for (const auto& route : router.routes()) {
    if (route->name == "import_csv") route->body_cap = std::numeric_limits<std::size_t>::max();
  }
  return state;
}

}  // namespace torvik::service::datasets
