// Running a source's test cases against a compiled installation, and
// explaining one call.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "compiler/run.h"
#include "compiler/source.h"

namespace velk::compiler {

struct CaseResult {
  const TestCase* test = nullptr;
  Form form = Form::kDump;
  Verdict got;
  bool passed = false;
};

// Loads dir in each form asked for and runs every case of src. False with
// *error when a form cannot be loaded.
bool run_cases(const Source& src, const std::string& dir, const std::vector<Form>& forms,
               std::vector<CaseResult>* results, std::string* error);

// "file:line:col: test 'name' (dump): expected ..., got ...".
std::string failure_line(const CaseResult& r);

Call call_of(const TestCase& t);

// Prints the verdict of the engine's check for call against the loaded
// installation, and for every rule the walk tries, in order, the step at
// which it was refused or that it matched. The engine must be loaded from
// dir in form.
void explain(const Source& src, Engine& engine, const Call& call, std::ostream& out);

}  // namespace velk::compiler
