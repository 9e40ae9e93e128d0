// Blocking writes to a connected socket, with one file per platform behind this header. No
// call raises SIGPIPE: a departed client is a failed write.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace tw {

// Once per process: a write to a closed connection must fail, not end the process.
void ignoreBrokenPipes();

// Accepts one connection, closed on exec; -1 with errno set on failure.
int acceptConnection(int listenFd);

// Prepares an accepted socket: no delayed small writes, no SIGPIPE.
void prepareSocket(int sock);

// Sends every byte of the buffers. `more`: further body bytes follow at once (the platform may
// hold these back to send them in one packet with what follows). False on any failure.
bool sendBuffers(int sock, struct iovec* iov, int count, bool more);

// Sends `length` bytes of the file from `offset`. False on a failure or when the file ends
// before `length` bytes (the answer cannot be completed then).
bool sendFileRange(int sock, int fd, int64_t offset, int64_t length);

// The sendmsg loop behind sendBuffers, with the platform's flags.
bool sendAll(int sock, struct iovec* iov, int count, int flags);

// The portable form of sendFileRange: a pread loop through a fixed buffer.
bool copyFileRange(int sock, int fd, int64_t offset, int64_t length);

}  // namespace tw
