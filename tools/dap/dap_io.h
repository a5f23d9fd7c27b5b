// Plumbing of the debug adapter: the Content-Length framing of the Debug
// Adapter Protocol and the debugged child process with its output pipes.
#ifndef BRINDLE_TOOLS_DAP_IO_H
#define BRINDLE_TOOLS_DAP_IO_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// Splits a byte stream into DAP messages: "Content-Length: N\r\n", other
// header lines, an empty line, then N bytes of JSON.
class DapFramer {
 public:
  enum Status { NONE, MESSAGE, BROKEN };
  // A message longer than this cannot be a request of any client.
  static const size_t kMaxMessage = 64u << 20;

  void Feed(const char* data, size_t n) { buffer_.append(data, n); }
  // MESSAGE: *body holds the next message.  BROKEN: the header cannot be
  // read (no length, or one above the limit); the stream cannot be
  // resynchronised.
  Status Next(std::string* body);

 private:
  std::string buffer_;
};

std::string dap_frame(const std::string& json);

// A program started by the adapter, its standard output and error read
// through pipes, its standard input from /dev/null, in a process group of
// its own.
class ChildProcess {
 public:
  ~ChildProcess();
  // env: variables to set (value present) or to remove (absent).  On
  // failure *error tells why.
  bool Start(const std::string& program, const std::vector<std::string>& argv,
             const std::string& cwd,
             const std::map<std::string, std::pair<bool, std::string>>& env,
             std::string* error);
  bool Running() const { return pid_ > 0 && !exited_; }
  bool Exited() const { return exited_; }
  int ExitCode() const { return exit_code_; }
  // Collects the exit status without waiting; true once it has exited.
  bool Reap();
  // SIGTERM to the group, SIGKILL after grace_ms; waits for the exit.
  void Terminate(int grace_ms);
  int OutFd() const { return out_fd_; }
  int ErrFd() const { return err_fd_; }
  // Reads what is waiting on standard output (or error); closes the pipe
  // at its end.  Returns the bytes read.
  std::string ReadSome(bool from_error);

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int exit_code_ = 0;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

#endif
