#include "app/serving.h"

#include "app/run_log.h"
#include "app/run_report.h"
#include "platform/fatal_report.h"

namespace tw {

// The launcher's server, kept (and reachable) to the end of the process.
httpServer* servingToTheEnd = nullptr;

Result<std::unique_ptr<httpServer>> startHttpServer(int listenFd, Handler h, httpServer::Ended ended) {
  return httpServer::start(listenFd, std::move(h), std::move(ended));
}

httpServer& startServing(int listenFd, Handler h, const ServerStart& start) {
  auto server = start(listenFd, std::move(h), [](const Result<void>& end) {
    logLine(end ? std::string("server: stopped") : "server: the accept loop ended: " + end.error().text);
  });
  if (!server) {
    fatal(platform::withDetail("Le jeu ne peut pas être servi : le système refuse de démarrer son serveur "
                               "local. Redémarrez l'ordinateur, puis relancez le jeu.",
                               server.error().text));
  }
  servingToTheEnd = server->release();  // serves to the end of the process
  return *servingToTheEnd;
}

}  // namespace tw
