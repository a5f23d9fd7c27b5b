// The debug adapter: Debug Adapter Protocol requests from an editor on one
// side, the debugging server's protocol on the other.
#ifndef BRINDLE_TOOLS_DAP_ADAPTER_H
#define BRINDLE_TOOLS_DAP_ADAPTER_H

#include <stdio.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "debugger/debug_client.h"
#include "debugger/debug_messages.h"
#include "tools/dap/dap_io.h"

class DapAdapter {
 public:
  using json = nlohmann::json;

  // self_dir: the folder of the adapter program (the interpreter is looked
  // for beside it first).  log: where to copy every message, or null.
  DapAdapter(int in_fd, int out_fd, const std::string& self_dir, FILE* log);
  int Run();

 private:
  // A request that fails: the message goes into the error response.
  struct Failure {
    std::string message;
  };

  // Something the editor can open: the locals of the innermost frame
  // (watch -1), or the value of a watch of the server at some path.
  struct VarRef {
    int watch = -1;
    std::string path;              // "" for the list of the locals themselves
    bool read_only_names = false;  // a copy of another frame's variables
  };

  struct Frame {
    std::string name;
    std::string source;      // chunk name as loaded ("@file" for files)
    std::string short_name;  // when only the host's short name is known
    int line = 0;            // from 1; 0 when unknown
  };

  // DAP side.
  void Send(const json& message);
  void SendEvent(const std::string& event, const json& body = json::object());
  void Output(const std::string& category, const std::string& text);
  void HandleMessage(const std::string& body);
  json Dispatch(const std::string& command, const json& args);

  json Initialize(const json& args);
  json Launch(const json& args);
  json Attach(const json& args);
  json SetBreakpoints(const json& args);
  json ConfigurationDone();
  json Threads();
  json StackTrace(const json& args);
  json Scopes(const json& args);
  json Variables(const json& args);
  json Evaluate(const json& args);
  json SetVariable(const json& args);
  json Resume(const std::string& command, const std::string& reason);
  json Pause();
  json Source(const json& args);
  json LoadedSources();
  json Disconnect(const json& args);
  json Terminate();

  // A breakpoint's condition, hit condition and log message (a logpoint
  // never stops), and how often the program arrived at it.
  struct BreakpointOptions {
    std::string condition, hit_condition, log_message;
    int hits = 0;
  };
  bool BreakpointWanted(const std::pair<std::string, int>& key);
  std::string LogText(const std::string& message);
  bool EvaluateAt(const std::string& expr, int level, bool statements,
                  int* watch, DebugRow* row);

  // Host side.
  void Connect(const sockaddr_in& host, int timeout_ms,
               const std::function<bool()>& keep_trying);
  void HostCommand(const std::string& text);
  void PumpHost(int timeout_ms);
  void HandleHostEvent(const DebugEvent& ev);
  void EnableState(const std::string& state);
  void OnStopped();
  void ResumeHost(const std::string& command);
  void Detach();
  void HostGone();
  bool WaitFor(const std::function<bool()>& done, int timeout_ms);
  void RequireStopped() const;
  std::string StateArg() const { return debug_quote(stop_state_); }

  // Watches and variables.
  int EnsureWatch(const std::string& expression);
  void EnsureExpanded(int watch, const std::string& path);
  std::vector<DebugRow> RowsOf(int watch) const;
  const DebugRow* FindRow(int watch, const std::string& path) const;
  json VariableOf(const DebugRow& row, int watch);
  int NewRef(int watch, const std::string& path, bool read_only);
  VarRef LookupRef(const json& args);
  void ClearRefs();
  void RunInFrame(const std::string& code);
  void LoadFrames();
  std::string FrameSnapshot(int level, const std::string& what);

  // Sources.
  json SourceOf(const Frame& f);
  json SourceForPath(const std::string& path);
  int SourceRef(const std::string& normalised);
  std::string Absolute(const std::string& path) const;

  // Child process and its output.
  void PumpChild();
  void CheckChildExit();

  int in_fd_, out_fd_;
  std::string self_dir_;
  FILE* log_;
  DapFramer framer_;
  int seq_ = 1;
  bool quit_ = false;
  bool input_open_ = true;

  bool initialized_ = false;
  bool launched_ = false;  // a launch (we own the program)
  bool attached_ = false;  // an attach
  bool configured_ = false;
  bool terminated_sent_ = false;
  bool exited_sent_ = false;
  bool stop_on_entry_ = false;
  std::string cwd_;
  ChildProcess child_;
  double host_lost_at_ = 0;

  DebugClient client_;
  bool connected_ = false;
  std::vector<std::string> states_;
  std::set<std::string> enabled_states_;
  std::map<std::string, std::string> files_;  // normalised name -> bytes
  std::map<std::string, int> source_refs_;
  std::vector<std::string> source_ref_names_;

  // Breakpoints: lines (from 1) per source path as the editor gave it, and
  // how many sources ask for each (short name, zero-based line).
  std::map<std::string, std::vector<int>> breakpoints_;
  std::map<std::pair<std::string, int>, int> host_breakpoints_;
  std::map<std::pair<std::string, int>, int> breakpoint_ids_;
  std::map<std::pair<std::string, int>, BreakpointOptions> breakpoint_options_;
  int next_breakpoint_id_ = 1;
  std::vector<std::string> known_paths_;

  // Where the program is stopped and what the host told about it.
  bool stopped_ = false;
  bool stop_pending_ = false;
  bool first_stop_ = false;
  bool pause_requested_ = false;
  std::string resume_reason_;
  std::string stop_state_, stop_short_;
  int stop_line_ = 0;  // zero-based
  std::vector<DebugRow> locals_;
  std::vector<DebugRow> watch_rows_;
  std::vector<int> watch_of_row_;
  std::vector<DebugStackEntry> host_stack_;
  unsigned locals_updates_ = 0, watch_updates_ = 0;
  std::vector<std::string> watches_;
  std::set<std::string> local_expanded_;
  std::set<std::pair<int, std::string>> watch_expanded_;
  bool scratch_used_ = false;  // the program holds the adapter's table
  std::vector<VarRef> refs_;
  int ref_base_ = 0;
  std::vector<Frame> frames_;
  bool frames_loaded_ = false;
  int eval_count_ = 0;
};

#endif
