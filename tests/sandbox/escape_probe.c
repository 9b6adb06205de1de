/* Answers questions from inside a sandbox, one line per argument:
 * "<question>=<answer>", the answer being "ok", "ok:<detail>" or the name of
 * the error (ENOENT, EPERM, ...). Linked statically so that it needs nothing
 * from the sandbox but itself.
 *
 *   read:P      open and read a file, or list a directory
 *   cat:P       the file's content (newlines as \n)
 *   write:P     create the file P
 *   connect:P   connect to a Unix socket ("@name": an abstract one)
 *   status:K    the value of K in /proc/self/status
 *   fds         the open descriptors
 *   pids        how many processes /proc shows
 *   netifs      the network interfaces
 *   env         the names of the environment variables
 *   ioctl:sti, ioctl:sti_high, ioctl:linux
 *               TIOCSTI on standard input, the same with the high 32 bits
 *               of the request set, and TIOCLINUX
 *   userns      unshare a new user namespace
 *   keyring     look up the user's kernel keyring
 *   wait        read one byte from standard input first
 *   io_uring    set up an io_uring
 *   bpf         create a BPF map
 *   personality:N  switch to personality N (hex), then back
 *   socket:vsock, socket:audit
 *               open a vsock socket, an audit netlink socket
 *   ptrace      attach to a child of its own
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/netlink.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

extern char** environ;

static void answer_errno(const char* q) {
  const char* name = strerrorname_np(errno);
  printf("%s=%s\n", q, name ? name : "E?");
}

static void do_read(const char* q, const char* path, int show) {
  DIR* d = opendir(path);
  if (d) {
    int n = 0;
    struct dirent* e;
    while ((e = readdir(d)) != NULL)
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) n++;
    closedir(d);
    printf("%s=ok:dir:%d\n", q, n);
    return;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return answer_errno(q);
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n < 0) return answer_errno(q);
  if (!show) {
    printf("%s=ok:%zd\n", q, n);
    return;
  }
  printf("%s=ok:", q);
  for (ssize_t i = 0; i < n; i++) {
    if (buf[i] == '\n')
      fputs("\\n", stdout);
    else
      putchar(buf[i]);
  }
  putchar('\n');
}

static void do_write(const char* q, const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return answer_errno(q);
  ssize_t n = write(fd, "x", 1);
  close(fd);
  if (n != 1) return answer_errno(q);
  printf("%s=ok\n", q);
}

static void do_connect(const char* q, const char* path) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {.sun_family = AF_UNIX};
  socklen_t len = sizeof a;
  if (path[0] == '@') { /* abstract: no file, a leading NUL */
    strncpy(a.sun_path + 1, path + 1, sizeof a.sun_path - 2);
    len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(path + 1));
  } else {
    strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  }
  int rc = connect(s, (struct sockaddr*)&a, len);
  if (rc != 0) answer_errno(q);
  else printf("%s=ok\n", q);
  close(s);
}

static void do_status(const char* q, const char* key) {
  FILE* f = fopen("/proc/self/status", "re");
  if (!f) return answer_errno(q);
  char line[512];
  size_t klen = strlen(key);
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, key, klen) == 0 && line[klen] == ':') {
      char* v = line + klen + 1;
      while (*v == ' ' || *v == '\t') v++;
      v[strcspn(v, "\n")] = 0;
      printf("%s=ok:%s\n", q, v);
      fclose(f);
      return;
    }
  }
  fclose(f);
  printf("%s=missing\n", q);
}

static void do_fds(const char* q) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return answer_errno(q);
  int self = dirfd(d);
  int fds[256], n = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL && n < 256) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    if (fd != self) fds[n++] = fd;
  }
  closedir(d);
  for (int i = 0; i < n; i++)
    for (int j = i + 1; j < n; j++)
      if (fds[j] < fds[i]) {
        int t = fds[i];
        fds[i] = fds[j];
        fds[j] = t;
      }
  printf("%s=ok:", q);
  for (int i = 0; i < n; i++) printf(i ? ",%d" : "%d", fds[i]);
  putchar('\n');
}

static void do_pids(const char* q) {
  DIR* d = opendir("/proc");
  if (!d) return answer_errno(q);
  int n = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL)
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') n++;
  closedir(d);
  printf("%s=ok:%d\n", q, n);
}

static void do_netifs(const char* q) {
  struct if_nameindex* list = if_nameindex();
  if (!list) return answer_errno(q);
  printf("%s=ok:", q);
  for (struct if_nameindex* i = list; i->if_index; i++) printf(i == list ? "%s" : ",%s", i->if_name);
  putchar('\n');
  if_freenameindex(list);
}

static void do_env(const char* q) {
  printf("%s=ok:", q);
  for (char** e = environ; *e; e++) {
    const char* eq = strchr(*e, '=');
    int len = eq ? (int)(eq - *e) : (int)strlen(*e);
    printf(e == environ ? "%.*s" : ",%.*s", len, *e);
  }
  putchar('\n');
}

static void do_ioctl(const char* q, const char* which) {
  char c = '#';
  long rc;
  if (strcmp(which, "sti") == 0) {
    rc = syscall(SYS_ioctl, 0, (unsigned long)TIOCSTI, &c);
  } else if (strcmp(which, "sti_high") == 0) {
    rc = syscall(SYS_ioctl, 0, (unsigned long)TIOCSTI | (1UL << 32), &c);
  } else {
    char sub = 3; /* TIOCL_SETSEL's neighbour: any subcode */
    rc = syscall(SYS_ioctl, 0, (unsigned long)TIOCLINUX, &sub);
  }
  if (rc != 0) return answer_errno(q);
  printf("%s=ok\n", q);
}

static void answer_rc(const char* q, long rc) {
  if (rc < 0) return answer_errno(q);
  printf("%s=ok\n", q);
}

static void do_ptrace(const char* q) {
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  long rc = ptrace(PTRACE_ATTACH, child, 0, 0);
  int saved = errno;
  kill(child, SIGKILL);
  waitpid(child, NULL, 0);
  errno = saved;
  answer_rc(q, rc);
}

/* swap:A|B exchanges the two names again and again (a hostile tool racing
   a launch that looks at one of them) until a byte arrives on stdin;
   answers how many exchanges it made. */
static void do_swap(const char* q, const char* arg) {
  char a[4096];
  const char* bar = strchr(arg, '|');
  if (!bar || (size_t)(bar - arg) >= sizeof a) {
    printf("%s=bad\n", q);
    return;
  }
  memcpy(a, arg, (size_t)(bar - arg));
  a[bar - arg] = '\0';
  long swaps = 0;
  for (;;) {
    if (syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, bar + 1, 2 /* RENAME_EXCHANGE */) == 0) swaps++;
    else if (errno != ENOENT) {
      answer_errno(q);
      return;
    }
    if (swaps % 64 == 0) {
      struct pollfd p = {0, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) break;
    }
  }
  printf("%s=ok:%ld\n", q, swaps);
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  for (int i = 1; i < argc; i++) {
    const char* q = argv[i];
    const char* colon = strchr(q, ':');
    const char* arg = colon ? colon + 1 : "";
    size_t op = colon ? (size_t)(colon - q) : strlen(q);
#define IS(name) (op == strlen(name) && strncmp(q, name, op) == 0)
    errno = 0;
    if (IS("read")) do_read(q, arg, 0);
    else if (IS("cat")) do_read(q, arg, 1);
    else if (IS("write")) do_write(q, arg);
    else if (IS("connect")) do_connect(q, arg);
    else if (IS("status")) do_status(q, arg);
    else if (IS("fds")) do_fds(q);
    else if (IS("pids")) do_pids(q);
    else if (IS("netifs")) do_netifs(q);
    else if (IS("env")) do_env(q);
    else if (IS("ioctl")) do_ioctl(q, arg);
    else if (IS("swap")) do_swap(q, arg);
    else if (IS("unlink")) answer_rc(q, unlink(arg));
    else if (IS("wait")) {
      char c;
      printf("%s=%s\n", q, read(0, &c, 1) == 1 ? "ok" : "eof");
    } else if (IS("keyring")) {
      /* KEYCTL_GET_KEYRING_ID of KEY_SPEC_USER_KEYRING, without creating it */
      if (syscall(SYS_keyctl, 0, -4, 0) < 0) answer_errno(q);
      else printf("%s=ok\n", q);
    } else if (IS("userns")) {
      if (unshare(CLONE_NEWUSER) != 0) answer_errno(q);
      else printf("%s=ok\n", q);
    } else if (IS("io_uring")) {
      char params[120] = {0}; /* struct io_uring_params */
      long fd = syscall(SYS_io_uring_setup, 1, params);
      answer_rc(q, fd);
      if (fd >= 0) close((int)fd);
    } else if (IS("bpf")) {
      unsigned int attr[16] = {2 /* BPF_MAP_TYPE_ARRAY */, 4, 4, 1};
      long fd = syscall(SYS_bpf, 0 /* BPF_MAP_CREATE */, attr, sizeof attr);
      answer_rc(q, fd);
      if (fd >= 0) close((int)fd);
    } else if (IS("personality")) {
      long rc = syscall(SYS_personality, strtoul(arg, NULL, 16));
      answer_rc(q, rc);
      if (rc >= 0) syscall(SYS_personality, rc);
    } else if (IS("socket")) {
      int fd = strcmp(arg, "vsock") == 0 ? socket(40 /* AF_VSOCK */, SOCK_STREAM, 0)
                                          : socket(AF_NETLINK, SOCK_RAW, NETLINK_AUDIT);
      answer_rc(q, fd);
      if (fd >= 0) close(fd);
    } else if (IS("ptrace")) {
      do_ptrace(q);
    } else printf("%s=unknown\n", q);
  }
  return 0;
}
