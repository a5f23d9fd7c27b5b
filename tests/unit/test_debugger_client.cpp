// The terminal debugger driven through its standard input against the
// interpreter running a script under the debugging server: the
// two-program session a person runs, with a command file instead of a
// person.  Both programs are found next to the test's build folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/platform.h"

namespace {

std::string build_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string exe(buf, (size_t)n);
  std::string dir = exe.substr(0, exe.rfind('/'));  // .../tests
  return dir.substr(0, dir.rfind('/'));
}

// A child process with its standard input from a file and its standard
// output and error collected.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string output;

  bool Start(const std::vector<std::string>& args, const std::string& input,
             const std::string& dir) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      int in = open(input.c_str(), O_RDONLY);
      if (in < 0) in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(pipefd[1], 1);
      dup2(pipefd[1], 2);
      close(pipefd[0]);
      std::vector<char*> argv;
      for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(pipefd[1]);
    out = pipefd[0];
    return true;
  }

  // Collects output until the process ends; kills it after timeout_ms.
  int Wait(int timeout_ms) {
    double deadline = plat_monotonic_ms() + timeout_ms;
    char buf[4096];
    for (;;) {
      struct pollfd p = {out, POLLIN, 0};
      int left = (int)(deadline - plat_monotonic_ms());
      if (left <= 0) {
        kill(pid, SIGKILL);
        break;
      }
      if (poll(&p, 1, left) > 0) {
        ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0) break;
        output.append(buf, (size_t)n);
      }
    }
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

void write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

TEST(DebuggerClientTest, CommandFileSession) {
  char tmpl[] = "/tmp/brdbgcliXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  write_file(dir + "/app.lua",
             "local function total(items)\n"     // 1
             "  local sum = 0\n"                 // 2
             "  for i, v in ipairs(items) do\n"  // 3
             "    sum = sum + v\n"               // 4
             "  end\n"                           // 5
             "  return sum\n"                    // 6
             "end\n"                             // 7
             "sizes = { 3, 4, 5 }\n"             // 8
             "local t = total(sizes)\n"          // 9
             "print('total is ' .. t)\n");       // 10
  write_file(dir + "/commands.txt",
             "help\n"
             "break app.lua:4\n"
             "break\n"
             "continue\n"
             "locals\n"
             "locals items\n"
             "print sizes.2\n"
             "print #sizes * 10\n"
             "watch add sum\n"
             "next\n"
             "set sum = 100\n"
             "clear app.lua:4\n"
             "finish\n"
             "bt\n"
             "bogus\n"
             "quit\n");
  // A port nobody uses right now.
  NetSocket probe = NetSocket::Listen(net_make_address(INADDR_LOOPBACK, 0));
  int port = probe.LocalPort();
  ASSERT_NE(port, 0);
  probe.Close();

  std::string bin = build_dir();
  setenv("HOME", dir.c_str(), 1);  // the connection file goes there
  Child host;
  ASSERT_TRUE(host.Start({bin + "/brindle", "--debug=" + std::to_string(port),
                          "--debug-wait", "app.lua"},
                         "/dev/null", dir));
  // The debugger tries until the host listens.
  Child dbg;
  std::string out;
  int rc = -1;
  for (int attempt = 0; attempt < 50; attempt++) {
    dbg = Child();
    ASSERT_TRUE(
        dbg.Start({bin + "/brindle-debug", "127.0.0.1:" + std::to_string(port)},
                  dir + "/commands.txt", dir));
    rc = dbg.Wait(30000);
    out = dbg.output;
    if (out.find("cannot reach") == std::string::npos) break;
    usleep(100000);
  }
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(host.Wait(30000), 0) << host.output;

  const char* expected[] = {
      "connected to 127.0.0.1:",
      "attached to state main",
      "Commands (short forms in brackets):",
      "breakpoint at app.lua:4\n",
      "  app.lua:4\n",
      "stopped at app.lua:4 (main)\n",
      "=>    4      sum = sum + v\n",
      "  items = table\n  sum = 0\n",
      "  items = table\n    1 = 3\n    2 = 4\n    3 = 5\n  sum = 0\n",
      "sizes.2 = 4\n",
      "#sizes * 10 = 30\n",
      "  #0 sum = 0\n",
      "stopped at app.lua:3 (main)\n",
      "  sum = 100\n",
      "stopped at app.lua:10 (main)\n",
      "  #0  main chunk of app.lua at line 10\n",
      "unknown command 'bogus' (try help)\n",
  };
  size_t at = 0;
  for (const char* e : expected) {
    size_t found = out.find(e, at);
    EXPECT_NE(found, std::string::npos) << "missing, in order: " << e << "\n"
                                        << out;
    if (found != std::string::npos) at = found;
  }
  // The host kept its connection file in the home folder.
  EXPECT_EQ(access((dir + "/.brindle-debug-connections").c_str(), R_OK), 0);
  // sum was set to 100 before the loop added 4 and 5.
  EXPECT_NE(host.output.find("total is 109"), std::string::npos) << host.output;
  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
