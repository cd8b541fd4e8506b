/* velk/records.h - part of the engine interface; include <velk_engine.h>.
 *
 * The records of the compiled rule database.
 *
 * A rule file of the region-dump kind (".rules", ".rulesdump", ".srule",
 * ".sruledump") is one region whose bytes are the file payload; every record
 * below lies inside it and is reached from entry 0 of the region's pointer
 * table. The byte offsets are therefore part of the file format: producer and
 * engine agree on them byte for byte.
 *
 *   - Little-endian. Field offsets follow natural alignment inside a record,
 *     but a record may start at any byte of the region (the region allocator
 *     does not align): the records are packed, and their members are reached
 *     by packed member access or by memcpy, never through an aligned pointer.
 *   - A pointer is an 8-byte absolute address inside the same region, valid
 *     after relocation or mapping; 0 means absent.
 *   - Text is NUL-terminated bytes inside the region.
 *   - A precompiled regular expression is a PCRE 8.x compiled pattern (code)
 *     plus optional study data (a pcre_extra record whose study_data points to
 *     its study block, all inside the region). Nothing is compiled at run time.
 *   - Reserved fields are never read by the engine; writers fill them with 0.
 *
 * The engine only reads these records, except that: typed-map lookups store
 * their result in the map's found member; the loader fills and empties the
 * root's whitelist map and rewrites each precompiled pattern into host byte
 * order; the unloader zeroes the root record before releasing the region.
 * This is why a mapped dump is mapped writable and private.
 *
 * Pointers returned into a loaded database stay valid until it is unloaded or
 * reloaded. */
#ifndef VELK_RECORDS_H
#define VELK_RECORDS_H

#include "export.h"
#include "containers.h"

VELK_EXTERN_C_BEGIN

/* ---- Pattern slot -------------------------------------------------------
 *
 *   OFFSET  SIZE  FIELD   DESCRIPTION
 *        0     8  text    source text of the expression (in false-positive
 *                         entries a text starting with 'A' means "empty flow")
 *        8     4  size    > 0 when code holds a precompiled expression
 *       12     4          reserved
 *       16     8  code    PCRE compiled pattern (pcre *)
 *       24     8          reserved
 *       32     8  extra   its study data (pcre_extra *), or NULL
 *       40     8          reserved
 */
typedef struct VELK_PACKED velk_pattern {
  const char *text;
  int32_t size;
  uint32_t reserved_0c;
  void *code;
  uint64_t reserved_18;
  void *extra;
  uint64_t reserved_28;
} velk_pattern;

VELK_STATIC_ASSERT(offsetof(velk_pattern, text) == 0, "velk_pattern.text");
VELK_STATIC_ASSERT(offsetof(velk_pattern, size) == 8, "velk_pattern.size");
VELK_STATIC_ASSERT(offsetof(velk_pattern, reserved_0c) == 12, "velk_pattern.reserved_0c");
VELK_STATIC_ASSERT(offsetof(velk_pattern, code) == 16, "velk_pattern.code");
VELK_STATIC_ASSERT(offsetof(velk_pattern, reserved_18) == 24, "velk_pattern.reserved_18");
VELK_STATIC_ASSERT(offsetof(velk_pattern, extra) == 32, "velk_pattern.extra");
VELK_STATIC_ASSERT(offsetof(velk_pattern, reserved_28) == 40, "velk_pattern.reserved_28");
VELK_STATIC_ASSERT(sizeof(velk_pattern) == 48, "velk_pattern size");

/* ---- Parameter matcher --------------------------------------------------
 *
 *   OFFSET  SIZE  FIELD     DESCRIPTION
 *        0     4  kind      1 = the value starts with pattern.text (text_len
 *                           bytes compared); 2 = pattern.code finds a match
 *                           anywhere in the value; other = no test
 *        4     4  text_len  bytes compared for kind 1
 *        8    48  pattern   velk_pattern
 */
#define VELK_MATCHER_PREFIX 1
#define VELK_MATCHER_REGEX 2

typedef struct VELK_PACKED velk_param_matcher {
  int32_t kind;
  int32_t text_len;
  velk_pattern pattern;
} velk_param_matcher;

VELK_STATIC_ASSERT(offsetof(velk_param_matcher, kind) == 0, "velk_param_matcher.kind");
VELK_STATIC_ASSERT(offsetof(velk_param_matcher, text_len) == 4, "velk_param_matcher.text_len");
VELK_STATIC_ASSERT(offsetof(velk_param_matcher, pattern) == 8, "velk_param_matcher.pattern");
VELK_STATIC_ASSERT(sizeof(velk_param_matcher) == 56, "velk_param_matcher size");

/* ---- Chain group --------------------------------------------------------
 *
 *   OFFSET  SIZE  FIELD   DESCRIPTION
 *        0     4  id      group id; a check for group 0 asks for no group in
 *                         particular, so a group with id 0 is only walked
 *                         when always is set
 *        4     4          reserved
 *        8     8  name    the group's name text
 *       16     4          reserved
 *       20     4  always  non-zero: the group takes part in every chain check
 *       24     8  refs    first velk_rule_ref, in check order
 *       32     8  next    next group
 */
struct velk_rule_ref;

typedef struct VELK_PACKED velk_chain_group {
  uint32_t id;
  uint32_t reserved_04;
  const char *name;
  uint32_t reserved_10;
  int32_t always;
  struct velk_rule_ref *refs;
  struct velk_chain_group *next;
} velk_chain_group;

VELK_STATIC_ASSERT(offsetof(velk_chain_group, id) == 0, "velk_chain_group.id");
VELK_STATIC_ASSERT(offsetof(velk_chain_group, reserved_04) == 4, "velk_chain_group.reserved_04");
VELK_STATIC_ASSERT(offsetof(velk_chain_group, name) == 8, "velk_chain_group.name");
VELK_STATIC_ASSERT(offsetof(velk_chain_group, reserved_10) == 16, "velk_chain_group.reserved_10");
VELK_STATIC_ASSERT(offsetof(velk_chain_group, always) == 20, "velk_chain_group.always");
VELK_STATIC_ASSERT(offsetof(velk_chain_group, refs) == 24, "velk_chain_group.refs");
VELK_STATIC_ASSERT(offsetof(velk_chain_group, next) == 32, "velk_chain_group.next");
VELK_STATIC_ASSERT(sizeof(velk_chain_group) == 40, "velk_chain_group size");

/* ---- Parameter pattern --------------------------------------------------
 *
 *   OFFSET  SIZE  FIELD   DESCRIPTION
 *        0     8          reserved
 *        8     8  code    PCRE compiled pattern (pcre *)
 *       16     8          reserved
 *       24     8  extra   its study data (pcre_extra *), or NULL
 *       32     8          reserved
 *       40     4  size    > 0 when code is present
 *       44     4  mode    1: a match also switches on the RCE-logger mode
 *       48     8  next    next parameter pattern
 */
typedef struct VELK_PACKED velk_param_pattern {
  uint64_t reserved_00;
  void *code;
  uint64_t reserved_10;
  void *extra;
  uint64_t reserved_20;
  int32_t size;
  int32_t mode;
  struct velk_param_pattern *next;
} velk_param_pattern;

VELK_STATIC_ASSERT(offsetof(velk_param_pattern, reserved_00) == 0, "velk_param_pattern.reserved_00");
VELK_STATIC_ASSERT(offsetof(velk_param_pattern, code) == 8, "velk_param_pattern.code");
VELK_STATIC_ASSERT(offsetof(velk_param_pattern, reserved_10) == 16, "velk_param_pattern.reserved_10");
VELK_STATIC_ASSERT(offsetof(velk_param_pattern, extra) == 24, "velk_param_pattern.extra");
VELK_STATIC_ASSERT(offsetof(velk_param_pattern, reserved_20) == 32, "velk_param_pattern.reserved_20");
VELK_STATIC_ASSERT(offsetof(velk_param_pattern, size) == 40, "velk_param_pattern.size");
VELK_STATIC_ASSERT(offsetof(velk_param_pattern, mode) == 44, "velk_param_pattern.mode");
VELK_STATIC_ASSERT(offsetof(velk_param_pattern, next) == 48, "velk_param_pattern.next");
VELK_STATIC_ASSERT(sizeof(velk_param_pattern) == 56, "velk_param_pattern size");

/* ---- False-positive set -------------------------------------------------
 *
 *   OFFSET  SIZE  FIELD        DESCRIPTION
 *        0    24  names        reverse-ordered set of script names or name
 *                              endings; the name "***" is the wildcard entry
 *       24     8  chains       array of chain_count chain heads, entry i for
 *                              the set's i-th name in sort order
 *       32     4  chain_count  entries of chains; 0 or less = the set is empty
 *       36     4               reserved
 *
 * A false-positive entry is a velk_rule of which only flow_pattern and next
 * are read. */
struct velk_rule;

/* One slot of the chains array: the first entry of one name's chain. */
typedef struct VELK_PACKED velk_fp_chain {
  struct velk_rule *head;
} velk_fp_chain;

VELK_STATIC_ASSERT(offsetof(velk_fp_chain, head) == 0, "velk_fp_chain.head");
VELK_STATIC_ASSERT(sizeof(velk_fp_chain) == 8, "velk_fp_chain size");

typedef struct VELK_PACKED velk_fp_set {
  velk_rev_ordered_set names;
  velk_fp_chain *chains;
  int32_t chain_count;
  uint32_t reserved_24;
} velk_fp_set;

VELK_STATIC_ASSERT(offsetof(velk_fp_set, names) == 0, "velk_fp_set.names");
VELK_STATIC_ASSERT(offsetof(velk_fp_set, chains) == 24, "velk_fp_set.chains");
VELK_STATIC_ASSERT(offsetof(velk_fp_set, chain_count) == 32, "velk_fp_set.chain_count");
VELK_STATIC_ASSERT(offsetof(velk_fp_set, reserved_24) == 36, "velk_fp_set.reserved_24");
VELK_STATIC_ASSERT(sizeof(velk_fp_set) == 40, "velk_fp_set size");

/* ---- Rule ---------------------------------------------------------------
 *
 * The same record serves the rules of the chain groups, the rules of the
 * per-script rule files and the entries of false-positive chains. The engine
 * reads offsets 0x000 to 0x1cb; writers allocate the whole 464 bytes.
 *
 *   OFFSET  SIZE  FIELD             DESCRIPTION
 *    0x000     8  id                rule id; the chain id reported is its low
 *                                   32 bits as i32, white-list lookups compare
 *                                   the low 32 bits as u32
 *    0x008     8  name              the rule's name text
 *    0x010    48  flow_pattern      expression matched against the flow
 *    0x040     4  mark_mode         non-zero: a flow-rule match upper-cases
 *                                   the flow's first character; 1: the match
 *                                   also needs no false-positive check
 *    0x044     4  rule_mode         VELK_RULE_MODE_SHADOW: the rule only logs
 *                                   (its verdicts carry VELK_RESULT_SHADOW);
 *                                   0: the host's mode decides
 *    0x048    56  param_matcher     tested against every slot (slot 0 only
 *                                   when flags > 0)
 *    0x080    56  param0_matcher    tested against slot 0
 *    0x0b8    56  param1_matcher    tested against slot 1
 *    0x0f0     8  param_suffix      text some parameter must end with, or NULL
 *    0x0f8     8  param_suffix_len  its length; 0 = no suffix test
 *    0x100     4  script_kind       1: the script name ends with script_text;
 *                                   2: script_code matches in the script name;
 *                                   other: no script test
 *    0x104     4  on_limit          1: a match that rests on an expression
 *                                   that ran out of its match budget is
 *                                   acted on; other: it is only recorded
 *    0x108     8  script_text       suffix text for script_kind 1
 *    0x110     8  script_text_len   its length
 *    0x118     4  script_size       > 0 when script_code is present
 *    0x11c     4                    reserved
 *    0x120     8  script_code       PCRE compiled pattern for script_kind 2
 *                                   (run without study data)
 *    0x128     4  request_cond      condition on the request's inputs and
 *                                   facts (velk/inputs.h); 0 = none
 *    0x12c    20                    reserved
 *    0x140     4  mail_check        1: the verdict is the mail heuristic
 *    0x144     4  level             skipped by checks of a lower level
 *    0x148     8                    reserved
 *    0x150     8  func_names        string map whose keys are the function
 *                                   names the rule applies to (values unread)
 *    0x158     4  use_func_names    non-zero: the checked function must be a
 *                                   key of func_names
 *    0x15c     4  type              1 sets result category 1; 4 keeps
 *                                   category 2 from being set
 *    0x160     4  match_mode        2: danger mark or exclude list; 1: danger
 *                                   mark; other: flow rule
 *    0x164     4  use_targets       non-zero: some parameter must be in
 *                                   targets (and a flow-rule match marks)
 *    0x168    24  targets           the rule's own target names
 *    0x180    40  fp_set            the rule's own false-positive set, used
 *                                   when its chain_count is positive
 *    0x1a8     8  next              next rule of the list the record is in
 *    0x1b0     4  flags             VELK_RULE_FLAG_* bits; <= 0 means none
 *    0x1b4     1  first_char        first flow character for flow_match other
 *                                   than 0 and 1
 *    0x1b5     3                    reserved
 *    0x1b8     8  literal           flow prefix for flow_match 1
 *    0x1c0     8  literal_len       its length
 *    0x1c8     4  flow_match        0: flow_pattern; 1: literal; other:
 *                                   first_char
 *    0x1cc     4                    reserved (never read)
 */

/* Flag bits of velk_rule.flags. 1, 2 and 4 count only when flags > 0, with
 * precedence 2, then 1, then 4; positive flags also restrict param_matcher to
 * slot 0. */
#define VELK_RULE_FLAG_REFUSE_TARGET_PARAM 2     /* refused when a parameter names a target */
#define VELK_RULE_FLAG_REFUSE_TARGET_SCRIPT 1    /* refused for read fopen, or a target
                                                    parameter from a target script */
#define VELK_RULE_FLAG_REFUSE_READ_OR_TARGET 4   /* refused for read fopen or any target
                                                    parameter */
#define VELK_RULE_FLAG_REQUEST_START 8           /* taken only by the request-start check */

/* rule_mode values (any other reads as 0). */
#define VELK_RULE_MODE_SHADOW 1

/* match_mode values. */
#define VELK_MATCH_FLOW 0
#define VELK_MATCH_DANGER_MARK 1
#define VELK_MATCH_DANGER_MARK_OR_EXCLUDE 2

/* flow_match values. */
#define VELK_FLOW_MATCH_PATTERN 0
#define VELK_FLOW_MATCH_LITERAL 1
#define VELK_FLOW_MATCH_FIRST_CHAR 2

/* script_kind values. */
#define VELK_SCRIPT_SUFFIX 1
#define VELK_SCRIPT_REGEX 2

/* Bytes a writer allocates for one rule record. */
#define VELK_RULE_RECORD_SIZE 464
/* End of the bytes the engine reads (exclusive). */
#define VELK_RULE_READ_END 0x1cc

typedef struct VELK_PACKED velk_rule {
  uint64_t id;
  const char *name;
  velk_pattern flow_pattern;
  int32_t mark_mode;
  int32_t rule_mode;
  velk_param_matcher param_matcher;
  velk_param_matcher param0_matcher;
  velk_param_matcher param1_matcher;
  const char *param_suffix;
  uint64_t param_suffix_len;
  int32_t script_kind;
  uint32_t on_limit;
  const char *script_text;
  uint64_t script_text_len;
  int32_t script_size;
  uint32_t reserved_11c;
  void *script_code;
  uint32_t request_cond;
  uint8_t reserved_12c[20];
  int32_t mail_check;
  int32_t level;
  uint64_t reserved_148;
  velk_map_ptr *func_names;
  int32_t use_func_names;
  int32_t type;
  int32_t match_mode;
  int32_t use_targets;
  velk_rev_ordered_set targets;
  velk_fp_set fp_set;
  struct velk_rule *next;
  int32_t flags;
  uint8_t first_char;
  uint8_t reserved_1b5[3];
  const char *literal;
  uint64_t literal_len;
  int32_t flow_match;
  uint32_t reserved_1cc;
} velk_rule;

VELK_STATIC_ASSERT(offsetof(velk_rule, id) == 0x000, "velk_rule.id");
VELK_STATIC_ASSERT(offsetof(velk_rule, name) == 0x008, "velk_rule.name");
VELK_STATIC_ASSERT(offsetof(velk_rule, flow_pattern) == 0x010, "velk_rule.flow_pattern");
VELK_STATIC_ASSERT(offsetof(velk_rule, mark_mode) == 0x040, "velk_rule.mark_mode");
VELK_STATIC_ASSERT(offsetof(velk_rule, rule_mode) == 0x044, "velk_rule.rule_mode");
VELK_STATIC_ASSERT(offsetof(velk_rule, param_matcher) == 0x048, "velk_rule.param_matcher");
VELK_STATIC_ASSERT(offsetof(velk_rule, param0_matcher) == 0x080, "velk_rule.param0_matcher");
VELK_STATIC_ASSERT(offsetof(velk_rule, param1_matcher) == 0x0b8, "velk_rule.param1_matcher");
VELK_STATIC_ASSERT(offsetof(velk_rule, param_suffix) == 0x0f0, "velk_rule.param_suffix");
VELK_STATIC_ASSERT(offsetof(velk_rule, param_suffix_len) == 0x0f8, "velk_rule.param_suffix_len");
VELK_STATIC_ASSERT(offsetof(velk_rule, script_kind) == 0x100, "velk_rule.script_kind");
VELK_STATIC_ASSERT(offsetof(velk_rule, on_limit) == 0x104, "velk_rule.on_limit");
VELK_STATIC_ASSERT(offsetof(velk_rule, script_text) == 0x108, "velk_rule.script_text");
VELK_STATIC_ASSERT(offsetof(velk_rule, script_text_len) == 0x110, "velk_rule.script_text_len");
VELK_STATIC_ASSERT(offsetof(velk_rule, script_size) == 0x118, "velk_rule.script_size");
VELK_STATIC_ASSERT(offsetof(velk_rule, reserved_11c) == 0x11c, "velk_rule.reserved_11c");
VELK_STATIC_ASSERT(offsetof(velk_rule, script_code) == 0x120, "velk_rule.script_code");
VELK_STATIC_ASSERT(offsetof(velk_rule, request_cond) == 0x128, "velk_rule.request_cond");
VELK_STATIC_ASSERT(offsetof(velk_rule, reserved_12c) == 0x12c, "velk_rule.reserved_12c");
VELK_STATIC_ASSERT(offsetof(velk_rule, mail_check) == 0x140, "velk_rule.mail_check");
VELK_STATIC_ASSERT(offsetof(velk_rule, level) == 0x144, "velk_rule.level");
VELK_STATIC_ASSERT(offsetof(velk_rule, reserved_148) == 0x148, "velk_rule.reserved_148");
VELK_STATIC_ASSERT(offsetof(velk_rule, func_names) == 0x150, "velk_rule.func_names");
VELK_STATIC_ASSERT(offsetof(velk_rule, use_func_names) == 0x158, "velk_rule.use_func_names");
VELK_STATIC_ASSERT(offsetof(velk_rule, type) == 0x15c, "velk_rule.type");
VELK_STATIC_ASSERT(offsetof(velk_rule, match_mode) == 0x160, "velk_rule.match_mode");
VELK_STATIC_ASSERT(offsetof(velk_rule, use_targets) == 0x164, "velk_rule.use_targets");
VELK_STATIC_ASSERT(offsetof(velk_rule, targets) == 0x168, "velk_rule.targets");
VELK_STATIC_ASSERT(offsetof(velk_rule, fp_set) == 0x180, "velk_rule.fp_set");
VELK_STATIC_ASSERT(offsetof(velk_rule, next) == 0x1a8, "velk_rule.next");
VELK_STATIC_ASSERT(offsetof(velk_rule, flags) == 0x1b0, "velk_rule.flags");
VELK_STATIC_ASSERT(offsetof(velk_rule, first_char) == 0x1b4, "velk_rule.first_char");
VELK_STATIC_ASSERT(offsetof(velk_rule, reserved_1b5) == 0x1b5, "velk_rule.reserved_1b5");
VELK_STATIC_ASSERT(offsetof(velk_rule, literal) == 0x1b8, "velk_rule.literal");
VELK_STATIC_ASSERT(offsetof(velk_rule, literal_len) == 0x1c0, "velk_rule.literal_len");
VELK_STATIC_ASSERT(offsetof(velk_rule, flow_match) == 0x1c8, "velk_rule.flow_match");
VELK_STATIC_ASSERT(offsetof(velk_rule, reserved_1cc) == VELK_RULE_READ_END, "velk_rule.reserved_1cc");
VELK_STATIC_ASSERT(sizeof(velk_rule) == VELK_RULE_RECORD_SIZE, "velk_rule size");

/* ---- Rule reference -----------------------------------------------------
 *
 *   OFFSET  SIZE  FIELD  DESCRIPTION
 *        0     8  rule   the referenced velk_rule (one rule may be referenced
 *                        from several groups)
 *        8     8  next   next reference of the group
 */
typedef struct VELK_PACKED velk_rule_ref {
  velk_rule *rule;
  struct velk_rule_ref *next;
} velk_rule_ref;

VELK_STATIC_ASSERT(offsetof(velk_rule_ref, rule) == 0, "velk_rule_ref.rule");
VELK_STATIC_ASSERT(offsetof(velk_rule_ref, next) == 8, "velk_rule_ref.next");
VELK_STATIC_ASSERT(sizeof(velk_rule_ref) == 16, "velk_rule_ref size");

/* ---- Root record --------------------------------------------------------
 *
 * Pointer-table entry 0 of a rule database region. 2392 bytes.
 *
 *   OFFSET  SIZE  FIELD           DESCRIPTION
 *    0x000     8  param_patterns  first velk_param_pattern, linked by next
 *    0x008    32  functions       hooked function name -> velk_func_code (its
 *                                 three characters stored in the node)
 *    0x028    32  domains         keys are the listed domain names
 *    0x048    24                  reserved
 *    0x060     8  rules           every rule, linked by velk_rule.next (the
 *                                 checks reach rules through the groups;
 *                                 the engine never walks this list)
 *    0x068     8  groups          first velk_chain_group, in check order
 *    0x070    32  letters         call-code letter (one-character key) ->
 *                                 the function name text, stored in the node
 *    0x090    32  whitelist       empty in the file; filled by the loader
 *                                 from the rules white-list (values: entries)
 *    0x0b0    64                  reserved
 *    0x0f0    32  func_extra      function names with the per-function "extra"
 *                                 mark (presence only)
 *    0x110    40  fp_set          global false-positive set
 *    0x138  2048                  reserved
 *    0x938     8  signature       database signature
 *    0x940    24  targets         target names
 */
typedef struct VELK_PACKED velk_global_data {
  velk_param_pattern *param_patterns;
  velk_map_ptr functions;
  velk_map_ptr domains;
  uint8_t reserved_048[24];
  velk_rule *rules;
  velk_chain_group *groups;
  velk_map_ptr letters;
  velk_map_ptr whitelist;
  uint8_t reserved_0b0[64];
  velk_map_ptr func_extra;
  velk_fp_set fp_set;
  uint8_t reserved_138[2048];
  int64_t signature;
  velk_rev_ordered_set targets;
} velk_global_data;

VELK_STATIC_ASSERT(offsetof(velk_global_data, param_patterns) == 0x000,
                   "velk_global_data.param_patterns");
VELK_STATIC_ASSERT(offsetof(velk_global_data, functions) == 0x008, "velk_global_data.functions");
VELK_STATIC_ASSERT(offsetof(velk_global_data, domains) == 0x028, "velk_global_data.domains");
VELK_STATIC_ASSERT(offsetof(velk_global_data, reserved_048) == 0x048,
                   "velk_global_data.reserved_048");
VELK_STATIC_ASSERT(offsetof(velk_global_data, rules) == 0x060, "velk_global_data.rules");
VELK_STATIC_ASSERT(offsetof(velk_global_data, groups) == 0x068, "velk_global_data.groups");
VELK_STATIC_ASSERT(offsetof(velk_global_data, letters) == 0x070, "velk_global_data.letters");
VELK_STATIC_ASSERT(offsetof(velk_global_data, whitelist) == 0x090, "velk_global_data.whitelist");
VELK_STATIC_ASSERT(offsetof(velk_global_data, reserved_0b0) == 0x0b0,
                   "velk_global_data.reserved_0b0");
VELK_STATIC_ASSERT(offsetof(velk_global_data, func_extra) == 0x0f0, "velk_global_data.func_extra");
VELK_STATIC_ASSERT(offsetof(velk_global_data, fp_set) == 0x110, "velk_global_data.fp_set");
VELK_STATIC_ASSERT(offsetof(velk_global_data, reserved_138) == 0x138,
                   "velk_global_data.reserved_138");
VELK_STATIC_ASSERT(offsetof(velk_global_data, signature) == 0x938, "velk_global_data.signature");
VELK_STATIC_ASSERT(offsetof(velk_global_data, targets) == 0x940, "velk_global_data.targets");
VELK_STATIC_ASSERT(sizeof(velk_global_data) == 2392, "velk_global_data size");

/* The root record in use: pointer-table entry 0 of the loaded rule region,
 * a static all-zero record (but for its whitelist) while the flat database is
 * in use, or NULL when no database is loaded. */
VELK_API velk_global_data *velk_get_global_data(void);

/* Look name up in the loaded database's function dictionary. When it is
 * there, its three code characters (a velk_func_code, velk/params.h) are
 * copied to out (at least three bytes; no terminator is written) and out is
 * returned. NULL for an unknown name, and whenever no dictionary is loaded
 * (no database, or the flat database). */
VELK_API char *velk_is_function_hooked(const char *name, char *out);

VELK_EXTERN_C_END

#endif
