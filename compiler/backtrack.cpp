// Backtracking hazards of an expression's text (see backtrack.h).
#include "compiler/backtrack.h"

#include <algorithm>
#include <cctype>


namespace velk::compiler {

namespace {

// A recursive reader of PCRE syntax that keeps, per group, what the
// hazards need. Unknown constructs are read as single atoms.
class Reader {
 public:
  Reader(const std::string& s, bool anchored_run) : s_(s), anchored_run_(anchored_run) {}

  std::vector<Hazard> run() {
    group(/*atomic=*/false, /*top=*/true);
    return std::move(out_);
  }

 private:
  struct Group {
    bool has_unbounded = false;  // some repeat inside may take any number
    int wide = 0;                // most wide repeats one branch has that more follows
    bool trailing = false;       // a branch ends with a wide repeat
    size_t last_wide = 0;        // where the last counted or trailing one stands
  };

  // Whether the branch starting at i_ is tied to the start ('^' or '\A',
  // after option settings such as (?m)).
  bool branch_anchored() const {
    size_t j = i_;
    while (j + 2 < s_.size() && s_[j] == '(' && s_[j + 1] == '?') {
      size_t k = j + 2;
      while (k < s_.size() && (std::isalpha(static_cast<unsigned char>(s_[k])) || s_[k] == '-')) ++k;
      if (k < s_.size() && s_[k] == ')')
        j = k + 1;
      else
        break;
    }
    if (j < s_.size() && s_[j] == '^') return true;
    if (j + 1 < s_.size() && s_[j] == '\\' && s_[j + 1] == 'A') return true;
    // (?m:^) ties the branch to line starts.
    if (j + 2 < s_.size() && s_[j] == '(' && s_[j + 1] == '?') {
      size_t k = j + 2;
      while (k < s_.size() && std::isalpha(static_cast<unsigned char>(s_[k]))) ++k;
      return s_.compare(k, 2, ":^") == 0;
    }
    return false;
  }

  // One class atom at i_ ('['): whether it is wide; i_ moves past it.
  bool class_atom() {
    const bool negated = i_ + 1 < s_.size() && s_[i_ + 1] == '^';
    size_t j = i_ + 1 + (negated ? 1 : 0);
    if (j < s_.size() && s_[j] == ']') ++j;
    for (; j < s_.size() && s_[j] != ']'; ++j) {
      if (s_[j] == '\\') {
        ++j;
      } else if (s_[j] == '[' && j + 1 < s_.size() && s_[j + 1] == ':') {
        const size_t e = s_.find(":]", j + 2);
        if (e != std::string::npos) j = e + 1;
      }
    }
    const std::string body = s_.substr(i_, (j < s_.size() ? j + 1 : j) - i_);
    i_ = j < s_.size() ? j + 1 : j;
    for (const char* pair : {"\\s\\S", "\\S\\s", "\\w\\W", "\\W\\w", "\\d\\D", "\\D\\d"})
      if (body.find(pair) != std::string::npos) return true;
    // A class that refuses only line ends is as wide as '.'.
    return negated && (body == "[^\\n]" || body == "[^\\r\\n]" || body == "[^\\n\\r]");
  }

  // Reads up to the ')' that closes the current group (or the end).
  // top: the branches are tried on their own (the expression itself, or a
  // lookaround, which never gives back what it decided).
  Group group(bool atomic, bool top) {
    Group g;
    int wide = 0;          // wide repeats of this branch that more follows
    bool pending = false;  // the last atom was a wide repeat
    size_t last = 0;
    bool anchored = branch_anchored();
    auto close_branch = [&] {
      if (wide > g.wide) {
        g.wide = wide;
        g.last_wide = last;
      }
      if (pending) {
        g.trailing = true;
        g.last_wide = last;
      }
      if (!top) return;
      const bool tied = anchored || anchored_run_ || depth_ > 0;
      const int cost = wide + (tied ? 0 : 1);
      if (cost >= 2)
        out_.push_back({Hazard::kWideChain, last,
                        "'.*' chain: " + std::to_string(wide) + " wide unbounded repeat" + (wide > 1 ? "s" : "") +
                            " that more expression follows" + (tied ? "" : ", in a search over every start") +
                            ": the cost grows with the argument's length to the power " + std::to_string(cost) +
                            "; tie the part before it down with an atomic group (?>...) or a possessive repeat"});
    };
    while (i_ < s_.size() && s_[i_] != ')') {
      const char c = s_[i_];
      if (c == '|') {
        close_branch();
        ++i_;
        wide = 0;
        pending = false;
        anchored = branch_anchored();
        continue;
      }
      const size_t atom_at = i_;
      bool atom_wide = false;
      bool is_group = false;
      Group inner;
      if (c == '(') {
        ++i_;
        bool inner_atomic = atomic;
        bool lookaround = false;
        if (i_ < s_.size() && s_[i_] == '*') {  // a verb: no atom
          while (i_ < s_.size() && s_[i_] != ')') ++i_;
          if (i_ < s_.size()) ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == '?') {
          ++i_;
          if (i_ < s_.size() && s_[i_] == '>') {
            inner_atomic = true;
            ++i_;
          } else if (i_ < s_.size() && (s_[i_] == '=' || s_[i_] == '!')) {
            lookaround = true;
            ++i_;
          } else if (i_ + 1 < s_.size() && s_[i_] == '<' && (s_[i_ + 1] == '=' || s_[i_ + 1] == '!')) {
            lookaround = true;
            i_ += 2;
          } else {
            // (?:, (?i:, (?<name>, (?P<name>; (?i) alone sets options.
            while (i_ < s_.size() && s_[i_] != ':' && s_[i_] != ')' && s_[i_] != '>') ++i_;
            if (i_ < s_.size() && s_[i_] == ')') {
              ++i_;
              continue;
            }
            if (i_ < s_.size()) ++i_;
          }
        }
        if (lookaround) {
          // Judged on its own, at the position it is tried at; to what
          // follows it is one atom that takes nothing.
          ++depth_;
          group(inner_atomic, true);
          --depth_;
        } else {
          inner = group(inner_atomic, false);
        }
        if (i_ < s_.size()) ++i_;  // ')'
        is_group = true;
      } else if (c == '[') {
        atom_wide = class_atom();
      } else if (c == '\\') {
        const char e = i_ + 1 < s_.size() ? s_[i_ + 1] : 0;
        atom_wide = e == 'N';
        i_ = std::min(s_.size(), i_ + 2);
        if (e == 'x' && i_ < s_.size() && s_[i_] == '{') {
          const size_t end = s_.find('}', i_);
          i_ = end == std::string::npos ? s_.size() : end + 1;
        } else if (e == 'Q') {
          const size_t end = s_.find("\\E", i_);
          i_ = end == std::string::npos ? s_.size() : end + 2;
        }
      } else {
        atom_wide = c == '.';
        ++i_;
      }
      bool unbounded = false, quantified = false, possessive = false;
      if (i_ < s_.size() && (s_[i_] == '*' || s_[i_] == '+' || s_[i_] == '?')) {
        quantified = true;
        unbounded = s_[i_] != '?';
        ++i_;
      } else if (i_ < s_.size() && s_[i_] == '{') {
        const size_t end = s_.find('}', i_);
        const std::string q = end == std::string::npos ? "" : s_.substr(i_ + 1, end - i_ - 1);
        if (!q.empty() && std::isdigit(static_cast<unsigned char>(q[0])) &&
            q.find_first_not_of("0123456789,") == std::string::npos) {
          quantified = true;
          unbounded = q.back() == ',';
          i_ = end + 1;
        }
      }
      if (quantified && i_ < s_.size() && s_[i_] == '+') {
        possessive = true;
        ++i_;
      } else if (quantified && i_ < s_.size() && s_[i_] == '?') {
        ++i_;  // lazy
      }
      const bool gives_back = unbounded && !possessive && !atomic;
      // A possessive or atomic repeat takes one way through its run.
      if (gives_back || inner.has_unbounded) g.has_unbounded = true;
      if (is_group && gives_back && inner.has_unbounded && !inner_atomic_of(atom_at))
        out_.push_back({Hazard::kNestedQuantifier, atom_at,
                        "nested quantifier: an unbounded repeat of a group that repeats without bound itself; "
                        "its backtracking is exponential in the length of a near-match"});
      // What came before is followed by this atom.
      if (pending) {
        ++wide;
        pending = false;
      }
      if (is_group) {
        wide += inner.wide;
        if (inner.wide > 0) last = inner.last_wide;
        if (inner.trailing) {
          pending = true;
          last = inner.last_wide;
        }
      }
      if (gives_back && atom_wide) {
        pending = true;
        last = atom_at;
      }
    }
    close_branch();
    return g;
  }

  // Whether the group opening at offset is atomic: its repeat gives
  // nothing back either.
  bool inner_atomic_of(size_t offset) const { return s_.compare(offset, 3, "(?>") == 0; }

  const std::string& s_;
  const bool anchored_run_;
  int depth_ = 0;  // lookarounds open around the current position
  size_t i_ = 0;
  std::vector<Hazard> out_;
};

}  // namespace

std::vector<Hazard> backtrack_hazards(const std::string& expression, bool anchored_run) {
  return Reader(expression, anchored_run).run();
}

}  // namespace velk::compiler
