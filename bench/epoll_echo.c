/* The local socket benchmark's reference: a plain C line-echo server on a
 * Unix stream socket, one epoll loop on one thread, non-blocking sockets,
 * each read written straight back. It measures what the kernel and a minimal
 * server cost, so the application's figures beside it show everything the
 * application adds (its run time, line reader, protocol and dispatch).
 *
 *   holvik_epoll_echo SOCKET_PATH [THREADS]
 *
 * Listens at SOCKET_PATH (which must not exist), prints "ready" on stdout
 * once it accepts connections, and runs until killed. With THREADS (default
 * 1) as many loops share the listener (each woken alone for a connection,
 * EPOLLEXCLUSIVE) and each serves the clients it accepted. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { kMaxEvents = 256, kBuffer = 65536 };

/* Writes all of buf, waiting when the peer's buffer is full (clients here
 * send one request at a time, so this wait is rare). */
static int write_all(int fd, const char *buf, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
    if (n > 0) {
      buf += n;
      len -= (size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = {.fd = fd, .events = POLLOUT};
      (void)poll(&p, 1, -1);
    } else {
      return -1;
    }
  }
  return 0;
}

static int listener = -1;

static void *serve(void *unused) {
  (void)unused;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN | EPOLLEXCLUSIVE, .data.fd = listener};
  if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev) != 0) {
    perror("epoll");
    _exit(1);
  }
  static __thread char buf[kBuffer];
  struct epoll_event events[kMaxEvents];
  for (;;) {
    int n = epoll_wait(ep, events, kMaxEvents, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) _exit(1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        int client;
        while ((client = accept4(listener, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
          struct epoll_event cev = {.events = EPOLLIN | EPOLLRDHUP, .data.fd = client};
          if (epoll_ctl(ep, EPOLL_CTL_ADD, client, &cev) != 0) close(client);
        }
        continue;
      }
      for (;;) {
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got > 0) {
          if (write_all(fd, buf, (size_t)got) != 0) {
            close(fd);
            break;
          }
          if ((size_t)got < sizeof buf) break;
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        close(fd); /* end of stream or an error: closing also drops it from the set */
        break;
      }
    }
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: %s SOCKET_PATH [THREADS]\n", argv[0]);
    return 2;
  }
  int threads = argc == 3 ? atoi(argv[2]) : 1;
  if (threads < 1 || threads > 256) return 2;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof addr.sun_path) return 2;
  strcpy(addr.sun_path, argv[1]);
  listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(listener, 4096) != 0) {
    perror("listen");
    return 1;
  }
  for (int i = 1; i < threads; ++i) {
    pthread_t t;
    if (pthread_create(&t, NULL, serve, NULL) != 0) {
      perror("pthread_create");
      return 1;
    }
  }
  printf("ready\n");
  fflush(stdout);
  serve(NULL);
  return 0;
}
