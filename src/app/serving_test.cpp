#include "app/serving.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "app/run_log.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/loopback.h"
#include "testing/stand_ins.h"
#include "testing/wait.h"

namespace tw {
namespace {

using namespace tw::testing;

Answer noAnswer(const Request&) { return Answer{}; }

// A server that cannot start (here made to fail through the seam) ends the launcher through the
// dialog, French first, rather than opening a window on an address nobody serves.
TEST(ServingDeathTest, AServerThatCannotStartEndsThroughTheDialog) {
  TempDir t;
  DialogStandIns dialog(t / "bin", t.path());
  ScopedEnv path("PATH", t / "bin");
  LoopbackListener listener;
  ServerStart failing = [](int, Handler, httpServer::Ended) -> Result<std::unique_ptr<httpServer>> {
    return Error{"server: Resource temporarily unavailable"};
  };
  EXPECT_EXIT(startServing(listener.fd(), noAnswer, failing), ::testing::ExitedWithCode(1),
              "Resource temporarily unavailable");
  EXPECT_EQ(dialog.text(),
            "Le jeu ne peut pas être servi : le système refuse de démarrer son serveur local. Redémarrez "
            "l'ordinateur, puis relancez le jeu.\nDétail technique : server: Resource temporarily unavailable");
}

// The accept loop that ends for good (its listening socket shut down) leaves a line in the run
// log with the error, where it used to end without a word.
TEST(Serving, TheAcceptLoopsEndIsLogged) {
  TempDir t;
  openRunLog(t / "data");
  LoopbackListener listener;
  httpServer& server = startServing(listener.fd(), noAnswer);
  ASSERT_EQ(::shutdown(listener.fd(), SHUT_RDWR), 0);
  const std::string log = t / "data/tamblewick.log";
  auto logged = [&] { return exists(log) && slurp(log).find("] server: the accept loop ended: accept: ") != std::string::npos; };
  EXPECT_TRUE(waitUntil("the accept loop's end in the run log", logged, [&] { return exists(log) ? slurp(log) : ""; }));
  server.stop();  // its thread joined before the test ends
}

}  // namespace
}  // namespace tw
