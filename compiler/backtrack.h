// Expressions whose backtracking can cost more than a pass over the
// argument: what `velk_rules lint` warns about (and what the flat form
// leaves to PCRE, so that both forms give the same limit verdicts).
//
// The engine holds every expression to a budget that grows linearly with
// the argument (detection/detection.h); an expression that needs more on
// some input gives a limit verdict there instead of its answer. Two shapes
// need more on inputs an attacker can write:
//   nested quantifier   an unbounded repeat ('*', '+', '{n,}') of a group
//                       that holds an unbounded repeat itself, (a+)+ or
//                       (.*)*: exponential in the length of a near-match;
//   '.*' chain          more than one unbounded repeat of a wide class ('.',
//                       \N, [\s\S] and the like, [^\n]) that more expression
//                       follows, counting the search over start positions
//                       of an expression not tied to the start ('^', '\A')
//                       as one: .*x.*y, or \bcurl\b.*\|sh searched in an
//                       argument that repeats "curl": each is a pass over
//                       the rest of the argument per try, quadratic or
//                       worse.
// Repeats inside an atomic group (?>...) or possessive ones ('*+') never
// give back what they took, and count for neither. The analysis reads the
// expression's text; it is conservative about what it cannot tell (it does
// not see that two alternatives cannot overlap) and silent about narrower
// classes (\S, [^/]): a run of them ends at the first byte outside, so the
// tries that rescan it are as few as the places the run can start.
#pragma once

#include <string>
#include <vector>

namespace velk::compiler {

struct Hazard {
  enum Kind { kNestedQuantifier, kWideChain } kind;
  size_t offset;  // where in the expression the repeat that makes it is
  std::string text;  // the message
};

// The hazards of expression, run from the text's first byte (anchored_run:
// flow, false-positive and parameter patterns) or searched in it.
std::vector<Hazard> backtrack_hazards(const std::string& expression, bool anchored_run);

}  // namespace velk::compiler
