// File stretches sent over a socket pair: the platform's way and the portable pread loop.
#include "http/socket_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include "testing/files.h"


namespace tw {
namespace {

TEST(SocketIo, FileStretchesBothWays) {
  testing::TempDir dir;
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  testing::writeFile(dir.path() + "/f", data);
  int fd = ::open((dir.path() + "/f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  using Sender = bool (*)(int, int, int64_t, int64_t);
  for (Sender send : {&sendFileRange, &copyFileRange}) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string got;
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    EXPECT_TRUE(send(sv[0], fd, 1000, 250000));
    // The file ends before the stretch does: the answer cannot be completed.
    EXPECT_FALSE(send(sv[0], fd, 299990, 100));
    ::close(sv[0]);
    reader.join();
    ::close(sv[1]);
    EXPECT_EQ(got.size(), 250000u + 10u);
    EXPECT_TRUE(got.compare(0, 250000, data, 1000, 250000) == 0);
  }
  ::close(fd);
}

TEST(SocketIo, WritingToADepartedPeerFails) {
  ignoreBrokenPipes();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  char text[] = "hello";
  struct iovec iov{text, 5};
  EXPECT_FALSE(sendBuffers(sv[0], &iov, 1, false));
  ::close(sv[0]);
}

}  // namespace
}  // namespace tw
