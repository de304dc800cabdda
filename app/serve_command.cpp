// torvik-quarn serve [--host H] [--port N] [--link-port N] [--print-port]: loads the service from
// this process's environment, listens (port 0 picks a free one) and serves until SIGINT or
// SIGTERM. With --link-port it also serves the link expert advisor's routes on 127.0.0.1 at that
// port; a busy link port is reported and the service runs without it.
#include "app/commands.hpp"
#include "app/service_installers.hpp"
#include "engine/workers/limits_at_start.hpp"
#include "service/accounts/accounts.hpp"
#include "service/assistant/install.hpp"
#include "service/core/log.hpp"
#include "service/datasets/install.hpp"
#include "service/datasets/link_install.hpp"
#include "service/datasets/local_terminal.hpp"
#include "service/datasets/link_state.hpp"
#include "service/runs/install.hpp"
#include "service/library/desktop_link.hpp"
#include "service/library/install.hpp"
#include "service/static/static.hpp"
#include "service/web/web.hpp"
#include "service/builtin_ui/builtin_ui.hpp"

#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace torvik::app {

namespace {

// Shared by the error path, which writes it to standard error, and --help, which writes it to
// standard output.
constexpr const char* kServeUsage = "usage: torvik-quarn serve [--host H] [--port N] [--link-port N] [--print-port]\n";

// Returns the exit status for a malformed command line, so a caller can print the usage and leave
// in one statement.
int serve_usage() {
  std::cerr << kServeUsage;
  return 2;
}

// `serve --help`: the options and every environment setting the service reads.
constexpr const char* kServeHelp =
    "  --host H        the address to listen on (default 127.0.0.1)\n"
    "  --port N        the port; 0 picks a free one\n"
    "  --link-port N   also serve the link expert advisor on 127.0.0.1:N (the desktop uses\n"
    "                  TORVIK_LINK_PORT, default 8765)\n"
    "  --print-port    print the port listened on to standard output\n"
    "\n"
    "Environment settings read at start:\n"
    "  APP_ENV                      local (default) or production\n"
    "  SESSION_SECRET, VERIFICATION_SECRET, ACCOUNT_HASH_SECRET\n"
    "                               signing secrets (required in production)\n"
    "  PUBLIC_BASE_URL, API_BASE_URL, COOKIE_DOMAIN, CORS_ALLOWED_ORIGINS, ADMIN_EMAILS\n"
    "  TORVIK_DATA_DIR              price data and imports (default: external_data beside the program)\n"
    "  TORVIK_SAMPLE_DATA_DIR       where the sample dataset goes (default: TORVIK_DATA_DIR)\n"
    "  TORVIK_RESULT_DIR, TORVIK_EXPORT_DIR, TORVIK_MODEL_DIR, TORVIK_DB_PATH\n"
    "                               results, exports, local models, the SQLite database\n"
    "  TORVIK_STATIC_DIR            the static pages folder\n"
    "  TORVIK_UI_PAYLOAD            a sealed interface bundle in place of the built-in one\n"
    "  TORVIK_SAMPLE_DATASET_URL, TORVIK_SAMPLE_DATASET_SHA256\n"
    "                               where the sample dataset is downloaded from, and its digest\n"
    "  OLLAMA_HOST                  the local model server (default http://127.0.0.1:11434; loopback only)\n"
    "  TORVIK_MODEL_HUB_URL         the model hub's https address (default https://huggingface.co)\n"
    "  TORVIK_DESKTOP               1 when started by the desktop shell\n"
    "  TORVIK_ACCOUNT_API_URL       the remote account service of the desktop sign-in\n"
    "  TORVIK_MAX_CPU_PERCENT       CPU share of the program and its workers (default 50)\n"
    "  TORVIK_MAX_RAM_GB            memory budget in GiB (default 80 % of physical memory)\n"
    "  TORVIK_ENGINE_WORKERS        engine worker processes (default: from the CPU share)\n";

}  // namespace

// Builds the list without installing anything itself. The first entry holds references to env and
// ui and assigns ui when the loader runs it, so ui is still unset when this function returns. The
// accounts and local terminal entries are made by calling a factory with env here; the others are
// plain functions.
std::vector<service::web::Installer> service_installers(const service::Environment& env,
                                                       std::shared_ptr<const service::bundle::EmbeddedUi>& ui) {
  const service::web::Installer static_delivery = [&env, &ui](service::web::App& app) {
    ui = service::bundle::install_static(app, env, &ui_payload::embedded_ui_payload(), std::cerr);
  };
  return {static_delivery, service::datasets::install_datasets,
          service::accounts::installer(env, std::cerr),
          service::assistant::install_assistant,
          service::datasets::install_terminal_link,
          service::runs::install_engine_runs,
          service::library::install_library,
          service::library::install_desktop_link,
          service::datasets::local_terminal_installer(env)};
}

// Parses the options, then runs the service on this thread's behalf until a stop signal arrives.
// Returns 0 after --help or a normal stop, 2 for a bad command line and 1 when an exception ends
// loading or serving. Options are handled left to right, so --help takes effect unless an earlier
// argument has already failed, and a repeated option keeps its last value.
int serve_command(CommandArgs args) {
  service::web::ServerOptions options;
  bool print_port = false;
  std::optional<int> link_port;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;  // --port=8000 reads as --port 8000
    // Splits at the first equals sign, so "--host=a=b" gives the option "--host" and the value
    // "a=b". Single-dash and positional arguments stay whole.
    if (const auto equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
      inline_value = arg.substr(equals + 1);
      arg.resize(equals);
    }
    if (arg == "--help" || arg == "-h") {
      std::cout << kServeUsage << kServeHelp;
      return 0;
    }
    if (arg == "--print-port") {
      // The test below asks whether an inline value is present, not whether it has text: "--port="
      // carries an empty value and does not take the next argument instead.
      print_port = true;
    } else if ((arg == "--host" || arg == "--port" || arg == "--link-port") && (inline_value || i + 1 < args.size())) {
      // Advancing i consumes the following argument, which the condition above has shown to exist.
      // It is taken as the value even when it begins with a dash.
      const std::string value = inline_value ? *inline_value : std::string(args[++i]);
      if (arg == "--host") {
        options.host = value;
      } else {
        // A parsed port goes to options.port or into link_port. The latter is filled by emplace(),
        // so an explicit --link-port 0 still counts as given and starts the second listener.
        int port = 0;
        try {
          std::size_t used = 0;
          port = std::stoi(value, &used);
          // stoi stops at the first character that is no digit: "80x" yields 80 with used = 2, and
          // the size of 3 exposes the rest. This throw, stoi's own overflow and text without a
          // number all end in the handler below.
          if (used != value.size() || port < 0 || port > 65535) throw std::out_of_range(value);
        } catch (const std::exception&) {
          std::cerr << "torvik-quarn serve: invalid port \"" << value << "\"\n";
          return 2;
        }
        (arg == "--port" ? options.port : link_port.emplace()) = port;
      }
    } else {
      // An option that needs a value arrives here when it is the last argument; anything else is
      // either an unknown option or a stray word.
      std::cerr << "torvik-quarn: "
                << (arg == "--host" || arg == "--port" || arg == "--link-port" ? "missing value after " + arg
                    : arg.starts_with("-")            ? "unknown option " + arg
                                                      : "unexpected argument \"" + arg + "\"")
                << "\n";
      return serve_usage();
    }
  }

  // The signals are taken by sigwait below, never by a handler on some server thread: block them
  // before any thread exists, so every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    workers::apply_resource_limits_at_start(std::cerr);
    const auto env = service::process_environment();
    // Declared before app and therefore destroyed after it. The servers come later still, so they
    // are gone before the apps they were given.
    std::shared_ptr<const service::bundle::EmbeddedUi> ui;
    auto app = service::web::load_service(env, service::program_folder(), std::cerr, service_installers(env, ui));
    service::web::HttpServer server(*app, options);
    // Binding comes before starting, so the real port is known, even for a requested 0, before the
    // server is started.
    const int port = server.bind();
    // The terminal's allow-list cannot follow a port that changes at every start: the link routes
    // also answer on a fixed one.
    std::unique_ptr<service::web::App> link_app;
    std::unique_ptr<service::web::HttpServer> link_server;
    if (link_port) {
      link_app = service::datasets::link_listener_app(*app);
      service::web::ServerOptions link_options;
      // Just the port is set: --host moves the main server and leaves the link listener on its
      // default address.
      link_options.port = *link_port;
      link_server = std::make_unique<service::web::HttpServer>(*link_app, link_options);
      // A failure to bind or start is contained here; without this inner handler it would reach
      // the outer one and end the whole command with status 1.
      try {
        const int bound = link_server->bind();
        link_server->start();
        const std::string address = "http://127.0.0.1:" + std::to_string(bound);
        // Recorded once the listener has started and before the main server does, so the address
        // is in place when the main server's first request comes in.
        app->states().get<service::datasets::LinkState>().set_link_address(address);
        service::log_line(std::cerr, "link listener on " + address);
      } catch (const std::exception& e) {
        // The empty pointer tells the shutdown code below that there is no link listener to stop.
        link_server.reset();
        service::log_line(std::cerr, "link listener not started, the service runs without it: " + std::string(e.what()));
      }
    }
    server.start();
    // endl flushes, so a parent process reading through a pipe gets the port at once. The log goes
    // to standard error, which leaves this output to the number alone.
    if (print_port) std::cout << port << std::endl;
    const std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    service::log_line(std::cerr, "serving on http://" + host + ":" + std::to_string(port));
    int signal = 0;
    // Waits here while the servers run. sigwait needs the signals blocked, as done above;
    // unblocked, their default action would end the process without the stop calls below.
    sigwait(&stop_signals, &signal);
    if (link_server) link_server->stop();
    server.stop();
    return 0;
  } catch (const std::exception& e) {
    service::log_line(std::cerr, std::string("torvik-quarn serve: ") + e.what());
    return 1;
  }
}

}  // namespace torvik::app
