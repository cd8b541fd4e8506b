// Look-back flow tests (see look_back.h).
#include "compiler/look_back.h"

#include <cctype>

namespace velk::compiler {

namespace {

// A code of a look-back flow test: one letter, or a class of letters
// ("[sS]"), at s[*i]; moves *i past it.
bool code_at(const std::string& s, size_t* i, std::string* code) {
  if (*i >= s.size()) return false;
  if (std::isalpha(static_cast<unsigned char>(s[*i]))) {
    *code = s.substr((*i)++, 1);
    return true;
  }
  if (s[*i] != '[') return false;
  const size_t end = s.find(']', *i);
  if (end == std::string::npos || end == *i + 1) return false;
  for (size_t k = *i + 1; k < end; ++k)
    if (!std::isalpha(static_cast<unsigned char>(s[k]))) return false;
  *code = s.substr(*i, end + 1 - *i);
  *i = end + 1;
  return true;
}

}  // namespace

// "^X\|(?:[a-zA-Z]\|)*?Y\|": a call X with a call Y anywhere before it.
// Over a flow of one-letter codes each followed by '|' (the only flow the
// host builds) that holds exactly when the flow begins with "X|" and holds
// "|Y|" somewhere: the code Y at any later position is preceded by the '|'
// of the code before it. Both forms check it that way (flat: two literals
// for Hyperscan; region dump: look_back_source), in a few instructions a
// byte, where the gapped expression walks the flow code by code up to the
// Y: some thirty instructions a byte in Hyperscan, a hundred and forty in
// PCRE.
bool look_back_codes(const Regex& r, std::string* first, std::string* before) {
  if (r.caseless) return false;
  const std::string& s = r.source;
  size_t i = 0;
  if (s.compare(0, 1, "^") != 0) return false;
  i = 1;
  if (!code_at(s, &i, first) || s.compare(i, 2, "\\|") != 0) return false;
  i += 2;
  static const std::string kGap = "(?:[a-zA-Z]\\|)*";
  if (s.compare(i, kGap.size(), kGap) != 0) return false;
  i += kGap.size();
  if (i < s.size() && s[i] == '?') ++i;
  if (!code_at(s, &i, before) || s.compare(i, 2, "\\|") != 0) return false;
  return i + 2 == s.size();
}

}  // namespace velk::compiler
