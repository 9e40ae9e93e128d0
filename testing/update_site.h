// Update servers for tests: nginx from the distribution serving a folder on loopback ports
// over HTTP and HTTPS (with a certificate authority made for the test), and the publisher's
// own tool making the folder (`tamblewick-publish keygen` and `release`).
//
//   TempDir t;
//   testing::SigningKey key = testing::makeSigningKey(PUBLISH_EXE, t / "key.pem");
//   testing::publishRelease(PUBLISH_EXE, gameDir, key.pemPath, t / "site", {"--version", "2"});
//   testing::TestCa ca(t / "ca");
//   testing::NginxServer nginx(t / "site", t / "nginx", &ca);
//   nginx.httpBase();   // "http://127.0.0.1:PORT"; httpsBase() trusts ca.caFile()
#pragma once


#include <string>
#include <vector>

#include "testing/child_process.h"

namespace tw::testing {

struct SigningKey {
  std::string pemPath;  // the private key file
  std::string pub;      // the public key text (44 characters of base64)
};
// `tamblewick-publish keygen PEM`; an empty `pub` when it failed.
SigningKey makeSigningKey(const std::string& publishExe, const std::string& pemPath);

// `tamblewick-publish release GAME KEY OUT ARGS...`; empty on success, else the tool's output.
std::string publishRelease(const std::string& publishExe, const std::string& gameDir, const std::string& keyPem,
                           const std::string& outDir, const std::vector<std::string>& args);

// A certificate authority and a server certificate for 127.0.0.1 and localhost, made with the
// openssl command in `dir`. ok() is false when openssl failed (see error()).
class TestCa {
 public:
  explicit TestCa(const std::string& dir);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  std::string certFile() const { return dir_ + "/server.pem"; }
  std::string keyFile() const { return dir_ + "/server.key"; }

 private:
  std::string dir_;
  std::string error_;
};

// nginx serving `root` as it is (plus gzip for text types, so that clients may negotiate
// compression), in the foreground as one process with its own prefix in `workDir`, on a free
// loopback port over HTTP and, with a certificate authority, on another over HTTPS. Stopped by
// the destructor. `serverDirectives` go into the server block as they are, for answers a tree of
// files cannot give ("location = /away { return 302 http://127.0.0.1:8/x; }").
class NginxServer {
 public:
  NginxServer(const std::string& root, const std::string& workDir, const TestCa* ca = nullptr,
              const std::string& serverDirectives = "");
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Whether the distribution's nginx is installed.
  static bool available();

  bool ok() const { return httpPort_ != 0; }
  int httpPort() const { return httpPort_; }
  int httpsPort() const { return httpsPort_; }
  std::string httpBase() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }
  std::string httpsBase() const { return "https://127.0.0.1:" + std::to_string(httpsPort_); }
  // nginx's error log, for a failure message.
  std::string errorLog() const;

 private:
  std::string workDir_;
  Child child_;
  int httpPort_ = 0;
  int httpsPort_ = 0;
};

}  // namespace tw::testing
