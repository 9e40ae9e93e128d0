/*
 * Runs outside programs to make what an update test needs: the publisher's tool for a signing key
 * and a release, openssl for a certificate authority and a server certificate, and nginx to serve
 * the folder. A key comes first, since a release is signed with its file; a TestCa has to be
 * complete before a NginxServer is given it, because the server's configuration names its
 * certificate and key files. Failures of these programs are kept as an empty key, a message or a
 * zero port, so a test has to look at them before it goes on.
 */
#include "testing/update_site.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/files.h"
#include "testing/loopback.h"
#include "testing/wait.h"

namespace tw::testing {

// The tool prints the public key, and the first 44 characters of that output are kept, which drops
// a line end after them. `pemPath` is filled in even when the tool failed, so only `pub` tells
// whether there is a key.
SigningKey makeSigningKey(const std::string& publishExe, const std::string& pemPath) {
  std::filesystem::create_directories(std::filesystem::path(pemPath).parent_path());
  Outcome r = runProgram({publishExe, "keygen", pemPath});
  SigningKey k{pemPath, ""};
  if (r.status == 0 && r.out.size() >= 44) k.pub = r.out.substr(0, 44);
  return k;
}

// `args` follow the three fixed arguments. The failure text begins with fixed words, so it is
// never empty even when the tool printed nothing, and an empty result can only mean success.
std::string publishRelease(const std::string& publishExe, const std::string& gameDir, const std::string& keyPem,
                           const std::string& outDir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {publishExe, "release", gameDir, keyPem, outDir};
  argv.insert(argv.end(), args.begin(), args.end());
  Outcome r = runProgram(argv);
  if (r.status == 0) return "";
  return "release failed (" + std::to_string(r.status) + "): " + r.out + r.err;
}

TestCa::TestCa(const std::string& dir) : dir_(dir) {
  std::filesystem::create_directories(dir);
  writeFile(dir + "/server.ext",
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // The order matters: the authority's self-signed certificate, then the server's key and request,
  // then the authority's signature on that request, which also reads server.ext written above.
  // -nodes leaves the keys without a passphrase, so that nginx can load them unattended.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj", "/CN=Tamblewick Test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
       "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile", dir + "/server.ext"},
  };
  for (const auto& step : steps) {
    Outcome r = runProgram(step);
    // A later step reads files of the earlier ones, so the first failure ends the work. ok() looks
    // only at whether `error_` is empty.
    if (r.status != 0) {
      error_ = step[1] + " failed: " + r.err;
      return;
    }
  }
}

bool NginxServer::available() { return runProgram({"nginx", "-v"}).status == 0; }

// Does not report failure by itself: after five attempts without a listening server both ports are
// still 0 and ok() is false.
NginxServer::NginxServer(const std::string& root, const std::string& workDir, const TestCa* ca,
                         const std::string& serverDirectives)
    : workDir_(workDir) {
  std::filesystem::create_directories(workDir);
  for (int attempt = 0; attempt < 5 && httpPort_ == 0; ++attempt) {
    // The listener is a temporary that ends with this statement; it only finds a free port, which
    // nginx then binds itself.
    const int http = LoopbackListener().port();
    const int https = ca != nullptr ? LoopbackListener().port() : 0;
    // The first listener is gone before the second asks, so both may be given the same port; such
    // a pair is thrown away and costs one attempt.
    if (http == 0 || (ca != nullptr && (https == 0 || https == http))) continue;
    std::string tls;
    if (ca != nullptr) {
      tls = "    listen 127.0.0.1:" + std::to_string(https) + " ssl;\n    ssl_certificate " + ca->certFile() +
            ";\n    ssl_certificate_key " + ca->keyFile() + ";\n";
    }
    const std::string& w = workDir;
    // With no daemon and no master process, the child's pid is the nginx that serves, so a signal
    // to it stops the server. The temporary folders are moved into the work folder, as the
    // built-in ones may not be writable for the user running the test. text/html is not in
    // gzip_types because nginx compresses it whenever gzip is on.
    writeFile(w + "/nginx.conf",
              "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + w + "/nginx.pid;\nerror_log " + w +
                  "/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
                  "  default_type application/octet-stream;\n"
                  "  types { text/html html; application/javascript js; application/json json; text/css css; }\n"
                  "  gzip on;\n  gzip_min_length 1;\n  gzip_types application/javascript application/json text/css;\n"
                  "  client_body_temp_path " + w + "/body;\n  proxy_temp_path " + w + "/proxy;\n  fastcgi_temp_path " +
                  w + "/fastcgi;\n  uwsgi_temp_path " + w + "/uwsgi;\n  scgi_temp_path " + w +
                  "/scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(http) + ";\n" + tls + "    root " +
                  root + ";\n" + serverDirectives + "\n  }\n}\n");
    child_ = Child({"nginx", "-p", w, "-c", w + "/nginx.conf", "-e", w + "/error.log"});
    // Until it listens, or it has ended (a port taken meanwhile: the next attempt).
    bool listening = false;
    (void)waitUntil("nginx to listen", [&] {
      // With a certificate authority both ports have to answer before either is published. A child
      // that has ended stops the wait at once instead of using up its whole limit.
      listening = Client(http).connected() && (ca == nullptr || Client(https).connected());
      return listening || !child_.running();
    });
    if (listening) {
      httpPort_ = http;
      httpsPort_ = https;
    }
    if (httpPort_ == 0) child_ = Child();  // killed and waited for
  }
}

NginxServer::~NginxServer() {
  if (child_.running()) {
    ::kill(child_.pid(), SIGTERM);
    (void)child_.finish();
  }
}

std::string NginxServer::errorLog() const { return slurp(workDir_ + "/error.log"); }

}  // namespace tw::testing
