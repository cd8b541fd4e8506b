// Look-back flow tests: "a call X with a call Y anywhere before it",
// recognised in a rule's flow expression so that both database forms can
// test it without walking the flow code by code.
#pragma once

#include <string>

#include "compiler/source.h"

namespace velk::compiler {

// A look-back flow test, "^X\\|(?:[a-zA-Z]\\|)*?Y\\|" (a call X with a call Y
// anywhere before it; X and Y a letter or a class of letters, the gap lazy
// or greedy, not caseless): true with X and Y as written. Over the flows
// the host builds it holds exactly when the flow begins with "X|" and holds
// "|Y|" (see build.cpp).
bool look_back_codes(const Regex& r, std::string* first, std::string* before);

}  // namespace velk::compiler
