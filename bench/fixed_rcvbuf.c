// Preloaded into a proxy process by the benchmark (never by the
// application): every TCP connection the process accepts or opens gets a
// fixed 256 KiB receive buffer (SO_RCVBUF), set right after accept() or
// connect() as the relay once set it on both sockets of a tunnel. A fixed
// buffer turns off the kernel's sizing of it, so the window the socket
// advertises stays small whatever the path's round trip; the benchmark runs
// the same proxy with and without it, side by side.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

enum { kFixedReceiveBuffer = 256 * 1024 };

static void fix_receive_buffer(int fd) {
  int saved = errno;
  int type = 0;
  socklen_t type_len = sizeof type;
  struct sockaddr_storage self;
  socklen_t self_len = sizeof self;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 && type == SOCK_STREAM &&
      getsockname(fd, (struct sockaddr*)&self, &self_len) == 0 &&
      (self.ss_family == AF_INET || self.ss_family == AF_INET6)) {
    int size = kFixedReceiveBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  errno = saved;
}

int accept(int fd, struct sockaddr* address, socklen_t* length) {
  static int (*real)(int, struct sockaddr*, socklen_t*);
  if (!real) real = (int (*)(int, struct sockaddr*, socklen_t*))dlsym(RTLD_NEXT, "accept");
  int got = real(fd, address, length);
  if (got >= 0) fix_receive_buffer(got);
  return got;
}

int accept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
  static int (*real)(int, struct sockaddr*, socklen_t*, int);
  if (!real) real = (int (*)(int, struct sockaddr*, socklen_t*, int))dlsym(RTLD_NEXT, "accept4");
  int got = real(fd, address, length, flags);
  if (got >= 0) fix_receive_buffer(got);
  return got;
}

int connect(int fd, const struct sockaddr* address, socklen_t length) {
  static int (*real)(int, const struct sockaddr*, socklen_t);
  if (!real) real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
  int got = real(fd, address, length);
  if (got == 0 || errno == EINPROGRESS) fix_receive_buffer(fd);
  return got;
}
