// Translation of a rule source into the flat form (.rules.v2).
//
// Every distinct test of the source's group rules becomes one bit of the
// match state, shared by every rule that makes the same test; a rule becomes
// one flat rule record per false-positive variant, requiring the bits of its
// tests. docs/RULES.md explains why the flat form's verdicts equal the
// region-dump form's for every rule it accepts, and what it refuses.
//
// State bits 0 to 15 are the scan's fixed bits and are never given to a
// test: bit 1 starts set (no clear record is ever written, so the per-script
// fallback always runs when no rule matched), bit 3 is the function flag
// "parameters scanned" copied into the state, which a rule that marks the
// flow requires (the flat check marks the flow exactly when the matched
// rule requires one of the parameter-check bits, and bit 3 is one of them).
// Test bits start at 16, so a rule that does not mark requires none.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "compiler/source.h"
#include "rulewriter/flat_writer.h"

namespace velk::compiler {

struct FlatStats {
  size_t bits = 0;       // distinct tests
  size_t rules = 0;      // flat rule records, over all functions
  size_t patterns = 0;   // Hyperscan patterns, over all databases
  size_t confirmed = 0;  // tests confirmed by PCRE
  size_t databases = 0;
};

// First state bit given to a test.
inline constexpr int kFlatFirstTestBit = 16;
// The fixed bit a marking rule requires.
inline constexpr int kFlatMarkBit = 3;
// The fixed bit, always set, that a rule requires when its limit verdicts
// are acted on (velk_pd_state_on_limit_block).
inline constexpr int kFlatOnLimitBlockBit = 15;

// The features of the source that the flat form cannot express with the
// same verdict, one error each (empty when the source can be translated).
std::vector<Diagnostic> flat_refusals(const Source& src);

// Notes on tests that need PCRE confirmation (not cheap in flat form).
std::vector<Diagnostic> flat_notes(const Source& src);

// One test of the flat form, for explanations: what its bit stands for.
struct FlatTestInfo {
  int bit = 0;
  std::string scan;      // flow, any argument, script, argument 0, argument 1
  std::string hs;        // Hyperscan expression
  unsigned hs_flags = 0;
  std::string confirm;   // PCRE confirmation, anchored at the text's start; empty = none
  int confirm_options = 0;
  std::string what;      // "the flow matches '^i\|u\|'"
};

// The flat file of the source. Call only when flat_refusals is empty;
// anything refused is reported in *refusals and left out.
velk::rw::FlatFile flat_file(const Source& src, FlatStats* stats,
                             std::vector<Diagnostic>* refusals,
                             std::vector<FlatTestInfo>* tests = nullptr);

// A look-back flow test, "^X\\|(?:[a-zA-Z]\\|)*?Y\\|" (a call X with a call Y
// anywhere before it; X and Y a letter or a class of letters, the gap lazy
// or greedy, not caseless): true with X and Y as written. Over the flows
// the host builds it holds exactly when the flow begins with "X|" and holds
// "|Y|" (see build.cpp).
bool look_back_codes(const Regex& r, std::string* first, std::string* before);
// The region-dump expression of such a test: the same verdict on every
// flow that begins with the call's code, in a few instructions a byte.
std::string look_back_source(const std::string& first, const std::string& before);

}  // namespace velk::compiler
