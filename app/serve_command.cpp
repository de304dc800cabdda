// torvik-quarn serve [--host H] [--port N] [--print-port]: loads the service from this process's
// environment, listens (port 0 picks a free one) and serves until SIGINT or SIGTERM.
#include "app/commands.hpp"
#include "service/static/static.hpp"
#include "service/web/web.hpp"
#include "service/builtin_ui/builtin_ui.hpp"

#include <csignal>
#include <exception>
#include <iostream>
#include <string>

namespace torvik::app {

namespace {

int serve_usage() {
  std::cerr << "usage: torvik-quarn serve [--host H] [--port N] [--print-port]\n";
  return 2;
}

}  // namespace

int serve_command(CommandArgs args) {
  service::web::ServerOptions options;
  bool print_port = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string arg = args[i];
    if (arg == "--print-port") {
      print_port = true;
    } else if ((arg == "--host" || arg == "--port") && i + 1 < args.size()) {
      const std::string value = args[++i];
      if (arg == "--host") {
        options.host = value;
      } else {
        try {
          std::size_t used = 0;
          options.port = std::stoi(value, &used);
          if (used != value.size() || options.port < 0 || options.port > 65535) throw std::out_of_range(value);
        } catch (const std::exception&) {
          std::cerr << "torvik-quarn serve: invalid port \"" << value << "\"\n";
          return 2;
        }
      }
    } else {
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
    const auto env = service::process_environment();
    auto app = service::web::load_service(env, service::program_folder(), std::cerr);
    service::bundle::install_static(*app, env, &ui_payload::embedded_ui_payload(), std::cerr);
    service::web::HttpServer server(*app, options);
    const int port = server.bind();
    server.start();
    if (print_port) std::cout << port << std::endl;
    std::cerr << "serving on http://" << (options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host)
              << ":" << port << "\n";
    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "torvik-quarn serve: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace torvik::app
