/*
 * Cuts an incoming byte stream into messages framed by a Content-Length header, and runs a child
 * program whose output comes back through pipes. Fed bytes pile up in a buffer and each call of
 * Next takes at most one whole message off its front, so a caller repeats it while it returns
 * MESSAGE. On the process side, Start sets the pid and both descriptors, ReadSome drains those,
 * and Reap or Terminate records the exit. Exit and end of output are tracked apart, so output can
 * still be read after the child is reaped.
 */
#include "tools/dap/dap_io.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

// Nothing leaves the buffer before a whole message is there, so after NONE the header is simply
// parsed again once more bytes are fed.
DapFramer::Status DapFramer::Next(std::string* body) {
  size_t end = buffer_.find("\r\n\r\n");
  if (end == std::string::npos) {
    // A header never gets this long; without its end the stream is lost.
    return buffer_.size() > 4096 ? BROKEN : NONE;
  }
  size_t length = 0;
  bool have_length = false;
  size_t pos = 0;
  while (pos < end) {
    size_t eol = buffer_.find("\r\n", pos);
    if (eol == std::string::npos || eol > end) eol = end;
    std::string line = buffer_.substr(pos, eol - pos);
    pos = eol + 2;
    static const char kLength[] = "content-length:";
    if (line.size() >= sizeof kLength - 1 &&
        strncasecmp(line.c_str(), kLength, sizeof kLength - 1) == 0) {
      const char* p = line.c_str() + sizeof kLength - 1;
      while (*p == ' ' || *p == '\t') p++;
      char* stop = nullptr;
      errno = 0;
      unsigned long long n = strtoull(p, &stop, 10);
      // Rejects a missing number, an overflow and an excessive length before the value is narrowed
      // to size_t.
      if (stop == p || errno != 0 || n > kMaxMessage) return BROKEN;
      while (*stop == ' ' || *stop == '\t') stop++;
      if (*stop != '\0') return BROKEN;
      length = (size_t)n;
      have_length = true;
    }
  }
  if (!have_length) return BROKEN;
  size_t start = end + 4;
  // For "Content-Length: 2" and the body "{}", end is 17, start is 21 and the buffer holds 23
  // bytes, so 23 - 21 = 2 suffices.
  if (buffer_.size() - start < length) return NONE;
  body->assign(buffer_, start, length);
  buffer_.erase(0, start + length);
  return MESSAGE;
}

std::string dap_frame(const std::string& json) {
  return "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
}

ChildProcess::~ChildProcess() {
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool ChildProcess::Start(
    const std::string& program, const std::vector<std::string>& argv,
    const std::string& cwd,
    const std::map<std::string, std::pair<bool, std::string>>& env,
    std::string* error) {
  int out[2], err[2], status[2];
  if (pipe(out) != 0) {
    *error = strerror(errno);
    return false;
  }
  if (pipe(err) != 0) {
    *error = strerror(errno);
    close(out[0]);
    close(out[1]);
    return false;
  }
  // Close-on-exec makes a successful execve close the write end, which the parent reads as end of
  // file; a failure sends a letter and errno instead.
  if (pipe2(status, O_CLOEXEC) != 0) {
    *error = strerror(errno);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    return false;
  }
  // Everything the child needs is prepared before fork: only
  // async-signal-safe calls run between fork and exec.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; e++) {
    const char* eq = strchr(*e, '=');
    std::string name = eq ? std::string(*e, (size_t)(eq - *e)) : *e;
    // Drops inherited variables that env names; the next loop adds back only those with a value.
    if (env.count(name) == 0) env_text.push_back(*e);
  }
  for (const auto& kv : env)
    if (kv.second.first) env_text.push_back(kv.first + "=" + kv.second.second);
  std::vector<char*> envp, args;
  // These pointers refer into the strings, so env_text must not change from here on.
  for (std::string& s : env_text) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (std::string& s : argv_copy) args.push_back(&s[0]);
  args.push_back(nullptr);
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    *error = strerror(errno);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    close(status[0]);
    close(status[1]);
    if (devnull >= 0) close(devnull);
    return false;
  }
  if (pid == 0) {
    // Makes the child's pid its group id, which Terminate relies on when it signals -pid_.
    setpgid(0, 0);
    // A program waiting for its debugger must not outlive an adapter that
    // was killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (getppid() != parent) _exit(127);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    int code = 0;
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
      code = errno;
      if (write(status[1], "c", 1) < 0) {
      }
    } else {
      execve(program.c_str(), args.data(), envp.data());
      code = errno;
      if (write(status[1], "e", 1) < 0) {
      }
    }
    if (write(status[1], &code, sizeof code) < 0) {
    }
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  // While the parent held this write end, the read below would never see end of file.
  close(status[1]);
  if (devnull >= 0) close(devnull);
  char what = 0;
  int code = 0;
  ssize_t n;
  do n = read(status[0], &what, 1);
  while (n < 0 && errno == EINTR);
  if (n == 1) {
    if (read(status[0], &code, sizeof code) != (ssize_t)sizeof code) code = 0;
    close(status[0]);
    close(out[0]);
    close(err[0]);
    // Collects the failed child so no zombie stays; pid_ is left unset.
    waitpid(pid, nullptr, 0);
    *error = (what == 'c' ? "cannot change to the folder '" + cwd + "': "
                          : "cannot run '" + program + "': ") +
             strerror(code);
    return false;
  }
  close(status[0]);
  pid_ = pid;
  out_fd_ = out[0];
  err_fd_ = err[0];
  // ReadSome loops until the pipe is empty and would block there without this flag.
  fcntl(out_fd_, F_SETFL, fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, fcntl(err_fd_, F_GETFL) | O_NONBLOCK);
  return true;
}

bool ChildProcess::Reap() {
  if (pid_ <= 0) return false;
  if (exited_) return true;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r != pid_) return false;
  exited_ = true;
  // Death by a signal follows the shell convention: SIGTERM, 15, gives 143.
  exit_code_ = WIFEXITED(st)     ? WEXITSTATUS(st)
               : WIFSIGNALED(st) ? 128 + WTERMSIG(st)
                                 : 1;
  return true;
}

void ChildProcess::Terminate(int grace_ms) {
  if (!Running() || Reap()) return;
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  // Polls every 10 ms, so a grace of 25 sleeps up to three times, about 30 ms.
  for (int waited = 0; waited < grace_ms; waited += 10) {
    if (Reap()) return;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  int st = 0;
  if (waitpid(pid_, &st, 0) == pid_) {
    exited_ = true;
    exit_code_ = 128 + SIGKILL;
  }
}

std::string ChildProcess::ReadSome(bool from_error) {
  int* fd = from_error ? &err_fd_ : &out_fd_;
  std::string got;
  if (*fd < 0) return got;
  char buf[65536];
  for (;;) {
    ssize_t n = read(*fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, (size_t)n);
      // Checked after appending, so the result can pass 1 MiB by up to one buffer; the rest waits
      // in the pipe.
      if (got.size() > (1u << 20)) break;  // let the others have a turn
      continue;
    }
    if (n < 0 && (errno == EINTR)) continue;
    // An empty pipe stays open for later calls; end of file or another error closes it, and -1
    // makes later calls return nothing.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      close(*fd);
      *fd = -1;
    }
    break;
  }
  return got;
}
