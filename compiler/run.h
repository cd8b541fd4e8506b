// Running calls through the engine's own loader and checks, as a worker
// would, against an installation directory.
//
// The engine keeps its database in process-wide state, so one Engine at a
// time may be loaded in a process. velk_rules is a build-side tool: it
// points the engine's options directory (and the flat file's paths) at the
// directory it loads.
#pragma once

#include <string>
#include <vector>

#include "compiler/source.h"

namespace velk::compiler {

enum class Form { kDump, kFlat };
const char* form_name(Form f);

struct Call {
  std::string function;
  std::string flow;                // "c|b|a|", newest first
  std::vector<std::string> args;   // at most ten are used
  std::string script;              // empty: the flow-check tool's placeholder name
  int level = 0;
  int group = 0;
  CaseRequest request{};           // the request's inputs and facts
};

// Hands the request's inputs and request facts to the engine, as the host
// does at request start; the views point into request, which must outlive
// the check.
void start_request(const CaseRequest& request);

struct Verdict {
  int result = 0;
  int recognizer = 0;
  int chain_id = 0;
  std::string rule_name;
  int category = 0;
  char mark = 0;  // the flow's first character after the check
  bool shadow = false;  // the matched rule only logs
  // The match is a limit verdict: an expression the rule needed ran out of
  // its match budget (velk_check_result.limited).
  int limited = 0;
  // The argument slot the matched rule's argument test passed on, or -1
  // (velk_last_match_arg).
  int arg = -1;

  bool operator==(const Verdict&) const = default;
};

std::string describe(const Verdict& v);

// The current script a call without one runs under (the flow-check tool's).
extern const char kPlaceholderScript[];

class Engine {
 public:
  Engine() = default;
  ~Engine() { unload(); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Loads dir's installation in the given form (app selects an application
  // white-list; empty = the default one). False with *error on failure.
  bool load(const std::string& dir, Form form, const std::string& app, std::string* error);
  void unload();

  // One hooked call: parameters, current script and flow set as the host
  // sets them, then the form's chain check.
  Verdict check(const Call& call);

  Form form() const { return form_; }

 private:
  bool loaded_ = false;
  Form form_ = Form::kDump;
  std::string dir_;
};

}  // namespace velk::compiler
