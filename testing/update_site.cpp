#include "testing/update_site.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tw::testing {

namespace {

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ToolRun runTool(const std::vector<std::string>& args) {
  ToolRun r;
  int outp[2], errp[2];
  if (::pipe2(outp, O_CLOEXEC) != 0) return r;
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    ::close(outp[0]);
    ::close(outp[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(outp[1]);
  ::close(errp[1]);
  if (rc == 0) {
    pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    for (int open = 2; open > 0;) {
      if (::poll(fds, 2, -1) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[65536];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  ::close(outp[0]);
  ::close(errp[0]);
  return r;
}

SigningKey makeSigningKey(const std::string& publishExe, const std::string& pemPath) {
  std::filesystem::create_directories(std::filesystem::path(pemPath).parent_path());
  ToolRun r = runTool({publishExe, "keygen", pemPath});
  SigningKey k{pemPath, ""};
  if (r.status == 0 && r.out.size() >= 44) k.pub = r.out.substr(0, 44);
  return k;
}

std::string publishRelease(const std::string& publishExe, const std::string& gameDir, const std::string& keyPem,
                           const std::string& outDir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {publishExe, "release", gameDir, keyPem, outDir};
  argv.insert(argv.end(), args.begin(), args.end());
  ToolRun r = runTool(argv);
  if (r.status == 0) return "";
  return "release failed (" + std::to_string(r.status) + "): " + r.out + r.err;
}

TestCa::TestCa(const std::string& dir) : dir_(dir) {
  std::filesystem::create_directories(dir);
  writeText(dir + "/server.ext",
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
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
    ToolRun r = runTool(step);
    if (r.status != 0) {
      error_ = step[1] + " failed: " + r.err;
      return;
    }
  }
}

bool NginxServer::available() { return runTool({"nginx", "-v"}).status == 0; }

NginxServer::NginxServer(const std::string& root, const std::string& workDir, const TestCa* ca) : workDir_(workDir) {
  std::filesystem::create_directories(workDir);
  for (int attempt = 0; attempt < 5 && httpPort_ == 0; ++attempt) {
    const int http = freeLoopbackPort();
    const int https = ca != nullptr ? freeLoopbackPort() : 0;
    if (http == 0 || (ca != nullptr && (https == 0 || https == http))) continue;
    std::string tls;
    if (ca != nullptr) {
      tls = "    listen 127.0.0.1:" + std::to_string(https) + " ssl;\n    ssl_certificate " + ca->certFile() +
            ";\n    ssl_certificate_key " + ca->keyFile() + ";\n";
    }
    const std::string& w = workDir;
    writeText(w + "/nginx.conf",
              "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + w + "/nginx.pid;\nerror_log " + w +
                  "/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
                  "  default_type application/octet-stream;\n"
                  "  types { text/html html; application/javascript js; application/json json; text/css css; }\n"
                  "  gzip on;\n  gzip_min_length 1;\n  gzip_types application/javascript application/json text/css;\n"
                  "  client_body_temp_path " + w + "/body;\n  proxy_temp_path " + w + "/proxy;\n  fastcgi_temp_path " +
                  w + "/fastcgi;\n  uwsgi_temp_path " + w + "/uwsgi;\n  scgi_temp_path " + w +
                  "/scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(http) + ";\n" + tls + "    root " +
                  root + ";\n  }\n}\n");
    // Everything the child needs is made before the fork: it may not allocate.
    const std::string conf = w + "/nginx.conf", log = w + "/error.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("nginx", "nginx", "-p", w.c_str(), "-c", conf.c_str(), "-e", log.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 400; ++i) {
      if (accepts(http) && (ca == nullptr || accepts(https))) {
        httpPort_ = http;
        httpsPort_ = https;
        break;
      }
      int ws = 0;
      if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (httpPort_ == 0 && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
}

NginxServer::~NginxServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string NginxServer::errorLog() const { return readText(workDir_ + "/error.log"); }

}  // namespace tw::testing
