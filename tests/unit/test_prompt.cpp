// The interpreter's interactive prompt, driven through a pseudo-terminal as
// a person at a terminal would: expression lines, statements that go on
// over several lines, unfinished strings, Ctrl-C at the prompt and during a
// run, and (when the interpreter was built with libedit) the history with
// the up arrow, kept across sessions in the home directory.
//
// The interpreter is the `brindle` program built beside the tests
// directory (BRINDLE_INTERPRETER overrides the path).
#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string interpreter_path() {
  const char* env = getenv("BRINDLE_INTERPRETER");
  if (env != nullptr && env[0] != '\0') return env;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "";
  std::string dir(self, (size_t)n);
  dir = dir.substr(0, dir.rfind('/'));  // .../tests
  dir = dir.substr(0, dir.rfind('/'));  // the build directory
  return dir + "/brindle";
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// One interpreter on the slave side of a pseudo-terminal.
class Session {
 public:
  explicit Session(const std::string& home) {
    std::string program = interpreter_path();
    pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      setenv("HOME", home.c_str(), 1);
      setenv("TERM", "xterm", 1);
      unsetenv("LUA_INIT");
      unsetenv("EDITRC");
      execl(program.c_str(), "brindle", (char*)nullptr);
      _exit(127);
    }
  }

  ~Session() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  bool started() const { return pid_ > 0; }

  void send(const std::string& keys) {
    size_t done = 0;
    while (done < keys.size()) {
      ssize_t n = write(fd_, keys.data() + done, keys.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += (size_t)n;
    }
  }

  // Waits until text appears in the output after everything matched so
  // far; false when the program ends or stays silent for long.
  bool expect(const std::string& text) {
    const double deadline = now() + kPatience;
    for (;;) {
      size_t at = output_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      if (now() > deadline || read_some() < 0) return false;
    }
  }

  // What came after the last match (for failure messages).
  std::string rest() const { return output_.substr(mark_); }

  // Ends the input at the prompt and returns the exit status, or -1 when
  // the program does not end.  A line editor prints its prompt a moment
  // before it switches the terminal out of line mode, and a Ctrl-D typed in
  // that moment is taken by the terminal's line discipline instead; so with
  // a line editor the key waits until the terminal has left line mode.
  int finish() {
    const double deadline = now() + kPatience;
    wait_for_line_editor(deadline);
    send("\x04");
    while (now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        if (WIFSIGNALED(status))
          output_ +=
              "\n[ended by signal " + std::to_string(WTERMSIG(status)) + "]";
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (r < 0) return -1;
      if (read_some() < 0) usleep(10000);  // closed: only the exit is left
    }
    return -1;
  }

  // Waits until the terminal is out of line mode (the editor reads keys
  // one by one), when the interpreter edits lines at all.
  void wait_for_line_editor(double deadline) {
    if (!line_editing()) return;
    termios t;
    while (now() < deadline && tcgetattr(fd_, &t) == 0 &&
           (t.c_lflag & ICANON) != 0) {
      if (read_some() < 0) return;
    }
  }

  // True when the interpreter runs with libedit.
  bool line_editing() const {
    std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("libedit") != std::string::npos;
  }

 private:
  // Waits a little for output: 1 when some came, 0 when none did, -1 when
  // the terminal is closed (EIO once the program has ended).
  int read_some() {
    pollfd p = {fd_, POLLIN, 0};
    int r = poll(&p, 1, 200);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof(buf));
    if (n <= 0) return -1;
    output_.append(buf, (size_t)n);
    return 1;
  }

  static constexpr double kPatience = 20;  // seconds, only against a hang

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
  size_t mark_ = 0;
};

class Prompt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(interpreter_path().c_str(), X_OK) != 0)
      FAIL() << "no interpreter at " << interpreter_path();
    char dir[] = "/tmp/brindle-prompt-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    home_ = dir;
  }

  void TearDown() override {
    if (!home_.empty()) {
      unlink(history_file().c_str());
      rmdir(home_.c_str());
    }
  }

  std::string history_file() const { return home_ + "/.brindle_history"; }

  std::string home_;
};

#define EXPECT_OUTPUT(session, text)  \
  EXPECT_TRUE((session).expect(text)) \
      << "waiting for: " << (text) << "\ngot: " << (session).rest()

TEST_F(Prompt, ExpressionLinesPrintTheirValuesAndStatementsRun) {
  Session s(home_);
  ASSERT_TRUE(s.started());
  EXPECT_OUTPUT(s, "> ");
  struct {
    const char* line;
    const char* output;  // what follows the echoed line
  } cases[] = {
      {"1 + 1", "\n2\r\n> "},
      {"x = 40", "\n> "},  // a statement prints nothing
      {"x + 2, 'two'", "\n42\ttwo\r\n> "},
      {"=x", "\n40\r\n> "},
      {"print('said')", "\nsaid\r\n> "},  // a call prints only what it does
      {"L'w\xC3\xA9'", "\nw\xC3\xA9\r\n> "},
      {"nil", "\nnil\r\n> "},
      {"error('boom')", "stdin:1: boom"},
      {"'next'", "\nnext\r\n> "},
  };
  for (const auto& c : cases) {
    s.send(std::string(c.line) + "\r");
    EXPECT_OUTPUT(s, c.output);
  }
  EXPECT_EQ(s.finish(), 0) << s.rest();
}

TEST_F(Prompt, OnlyStatementsStoppedInTheMiddleContinue) {
  Session s(home_);
  ASSERT_TRUE(s.started());
  EXPECT_OUTPUT(s, "> ");
  s.send("x = \"abc\r");  // reported at once, nothing swallowed
  EXPECT_OUTPUT(s, "stdin:1: unfinished string near '<eof>'\r\n> ");
  s.send("print('next')\r");
  EXPECT_OUTPUT(s, "\nnext\r\n> ");
  s.send("if true then\r");
  EXPECT_OUTPUT(s, ">> ");
  s.send("print('yes')\r");
  EXPECT_OUTPUT(s, ">> ");
  s.send("end\r");
  EXPECT_OUTPUT(s, "\nyes\r\n> ");
  s.send("t = [[a\r");  // long strings span lines
  EXPECT_OUTPUT(s, ">> ");
  s.send("b]]\r");
  EXPECT_OUTPUT(s, "> ");
  s.send("#t\r");
  EXPECT_OUTPUT(s, "\n3\r\n> ");
  s.send("u = 'a\\\r");  // a backslash continues a string
  EXPECT_OUTPUT(s, ">> ");
  s.send("b'\r");
  EXPECT_OUTPUT(s, "> ");
  s.send("#u\r");
  EXPECT_OUTPUT(s, "\n3\r\n> ");
  EXPECT_EQ(s.finish(), 0) << s.rest();
}

TEST_F(Prompt, CtrlCDropsTheInputAndStopsARun) {
  Session s(home_);
  ASSERT_TRUE(s.started());
  EXPECT_OUTPUT(s, "> ");
  s.send("if true then\r");
  EXPECT_OUTPUT(s, ">> ");
  s.send("\x03");  // drops the unfinished statement
  EXPECT_OUTPUT(s, "\n> ");
  s.send("print('after')\r");
  EXPECT_OUTPUT(s, "\nafter\r\n> ");
  s.send("abc");  // a half-typed line
  s.send("\x03");
  EXPECT_OUTPUT(s, "\n> ");
  s.send("1 + 2\r");
  EXPECT_OUTPUT(s, "\n3\r\n> ");
  s.send("print('running') while true do end\r");
  EXPECT_OUTPUT(s, "\nrunning\r\n");
  s.send("\x03");  // stops the running loop
  EXPECT_OUTPUT(s, "interrupted!");
  EXPECT_OUTPUT(s, "> ");
  s.send("print('alive')\r");
  EXPECT_OUTPUT(s, "\nalive\r\n> ");
  EXPECT_EQ(s.finish(), 0) << s.rest();
}

TEST_F(Prompt, UpArrowRecallsTheHistoryAcrossSessions) {
  {
    Session s(home_);
    ASSERT_TRUE(s.started());
    EXPECT_OUTPUT(s, "> ");
    if (!s.line_editing()) GTEST_SKIP() << "built without libedit";
    s.send("print('hist' .. 1)\r");
    EXPECT_OUTPUT(s, "\nhist1\r\n> ");
    s.send("2 + 2\r");
    EXPECT_OUTPUT(s, "\n4\r\n> ");
    s.send("\x1b[A\x1b[A\r");  // two lines back
    EXPECT_OUTPUT(s, "\nhist1\r\n> ");
    s.send("x = 1\x1b[D5\r");  // the left arrow moves within the line
    EXPECT_OUTPUT(s, "> ");
    s.send("x\r");
    EXPECT_OUTPUT(s, "\n51\r\n> ");
    s.send("'last'\r");
    EXPECT_OUTPUT(s, "\nlast\r\n> ");
    EXPECT_EQ(s.finish(), 0) << s.rest();
  }
  std::ifstream saved(history_file());
  std::stringstream text;
  text << saved.rdbuf();
  EXPECT_NE(text.str().find("hist"), std::string::npos) << text.str();
  Session again(home_);
  ASSERT_TRUE(again.started());
  EXPECT_OUTPUT(again, "> ");
  again.send("\x1b[A\r");
  EXPECT_OUTPUT(again, "\nlast\r\n> ");
  again.send("\x1b[A\x1b[A\x1b[A\x1b[A\r");  // 'last', x, x = 51, print
  EXPECT_OUTPUT(again, "\nhist1\r\n> ");
  EXPECT_EQ(again.finish(), 0) << again.rest();
}

}  // namespace
