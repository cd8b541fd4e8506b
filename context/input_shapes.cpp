// Whether an input, where it lies in an argument, changes what the argument
// means: the shell structure of a command, the root or depth of a path, the
// PHP code of a text that runs or is included, or brings a serialized
// object.
//
// Shell and code are decided by difference: the argument is read by a small
// lexer twice, once as it is and once with the input replaced by one plain
// word ("a"); when the two token streams differ, the input made structure.
// That is what escapeshellarg() prevents (the input stays inside one quoted
// word) and what an injected ";id" does (a separator and a word more). The
// lexers need not know the whole language: both readings go through the
// same lexer, so only what can differ between them matters, and a construct
// the lexer misreads reads the same way in both. Each reading is one pass
// over the argument; nothing is allocated.
#include <cstring>

#include "context/inputs.h"

namespace {

// The argument as read: arg with [at, at + n) replaced by rep (rep_len
// bytes). With rep == nullptr it is arg itself.
struct Text {
  const char* arg;
  size_t len;
  size_t at, n;
  const char* rep;
  size_t rep_len;

  size_t size() const { return rep == nullptr ? len : len - n + rep_len; }
  // The first c at or after i, or size(): memchr over the parts.
  size_t find(unsigned char c, size_t i) const {
    const size_t end = size();
    if (rep == nullptr || i >= at + rep_len) {
      const size_t shift = rep == nullptr ? 0 : n - rep_len;
      const size_t from = i + shift;
      if (from >= len) return end;
      const void* p = std::memchr(arg + from, c, len - from);
      return p == nullptr ? end : size_t(static_cast<const char*>(p) - arg) - shift;
    }
    if (i < at) {
      if (const void* p = std::memchr(arg + i, c, at - i)) return size_t(static_cast<const char*>(p) - arg);
      i = at;
    }
    for (; i < at + rep_len; ++i)
      if (static_cast<unsigned char>(rep[i - at]) == c) return i;
    return find(c, i);
  }
  unsigned char operator[](size_t i) const {
    if (rep == nullptr || i < at) return static_cast<unsigned char>(arg[i]);
    if (i < at + rep_len) return static_cast<unsigned char>(rep[i - at]);
    return static_cast<unsigned char>(arg[i - rep_len + n]);
  }
};

constexpr char kPlainWord[] = "a";

enum Kind : uint8_t { kEnd, kWord, kOp, kSubst, kComment, kOpenTag, kCloseTag, kString, kVar, kInterp, kPunct };

struct Token {
  Kind kind;
  uint16_t op;  // the operator's bytes, for kOp and kPunct
};

bool same(Token a, Token b) { return a.kind == b.kind && a.op == b.op; }

// ---- Shell -------------------------------------------------------------------

bool shell_blank(unsigned char c) { return c == ' ' || c == '\t'; }
bool shell_op_char(unsigned char c) {
  return c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')' || c == '\n';
}
bool shell_name_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '{' || c == '(' || c == '@' || c == '*' || c == '#' || c == '?' || c == '$' || c == '!' ||
         c == '-';
}

// A POSIX-shell word splitter: words (with their quoting), operators,
// substitutions ($..., `...`, inside a word too) and comments.
struct ShellLexer {
  const Text& t;
  size_t i = 0;
  bool in_word = false;
  bool sq = false, dq = false;
  // A quote that opens or closes a quoted part inside [span_from, span_to)
  // of the text read (the real reading only).
  size_t span_from = 0, span_to = 0;
  bool quote_in_span = false;

  void note_quote() {
    if (i >= span_from && i < span_to) quote_in_span = true;
  }

  Token next() {
    const size_t n = t.size();
    if (!in_word) {
      while (i < n && shell_blank(t[i])) ++i;
      if (i >= n) return {kEnd, 0};
      const unsigned char c = t[i];
      if (shell_op_char(c)) {
        ++i;
        if (i < n) {
          static const char kTwo[][3] = {";;", "&&", "||", ">>", "<<", "<&", ">&", "<>",
                                         ">|", "&>", "|&", "<(", ">(", ";&"};
          for (const char* two : kTwo) {
            if (c == static_cast<unsigned char>(two[0]) && t[i] == static_cast<unsigned char>(two[1])) {
              ++i;
              return {kOp, static_cast<uint16_t>(c << 8 | t[i - 1])};
            }
          }
        }
        return {kOp, c};
      }
      if (c == '#') {
        while (i < n && t[i] != '\n') ++i;
        return {kComment, 0};
      }
      in_word = true;
    }
    // Inside a word: up to its end, or to a substitution in it.
    while (i < n) {
      const unsigned char c = t[i];
      if (sq) {
        if (c == '\'') {
          note_quote();
          sq = false;
        }
        ++i;
        continue;
      }
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '\'' && !dq) {
        note_quote();
        sq = true;
        ++i;
        continue;
      }
      if (c == '"') {
        note_quote();
        dq = !dq;
        ++i;
        continue;
      }
      if (c == '`') {
        ++i;
        return {kSubst, '`'};
      }
      if (c == '$' && i + 1 < n && shell_name_char(t[i + 1])) {
        i += 2;
        return {kSubst, '$'};
      }
      if (!dq && (shell_blank(c) || shell_op_char(c))) break;
      ++i;
    }
    in_word = false;
    if (i > n) i = n;
    return {kWord, 0};
  }
};

// A byte the shell lexer treats apart from word bytes. An input without any
// reads as one run of word bytes wherever it lies, as the plain word does:
// the two readings cannot differ, so the lexer need not run.
bool shell_special(unsigned char c) {
  return shell_blank(c) || shell_op_char(c) || c == '#' || c == '\'' || c == '"' || c == '\\' || c == '`' ||
         c == '$' || c == '\r';
}

bool shell_changed(const char* arg, size_t len, size_t at, size_t n) {
  bool word_only = true;
  for (size_t k = at; k < at + n && word_only; ++k) word_only = !shell_special(static_cast<unsigned char>(arg[k]));
  if (word_only) return false;
  const Text real{arg, len, at, n, nullptr, 0};
  const Text plain{arg, len, at, n, kPlainWord, sizeof kPlainWord - 1};
  ShellLexer a{real};
  a.span_from = at;
  a.span_to = at + n;
  ShellLexer b{plain};
  for (;;) {
    const Token x = a.next(), y = b.next();
    if (!same(x, y)) return true;
    if (x.kind == kEnd) return a.quote_in_span;
  }
}

// ---- PHP code ------------------------------------------------------------------

bool php_name_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}
bool php_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c; }

// A reader of PHP source: outside tags only the open tags count; inside,
// names, variables, strings (with the interpolations of a double-quoted
// one), punctuation, and the close tag. Comments are skipped.
struct PhpLexer {
  const Text& t;
  bool php;  // inside PHP tags
  size_t i = 0;
  char quote = 0;  // inside a string opened by this quote

  // Length of an open tag at i ("<?php" + blank or end, "<?=", "<?" + blank), or 0.
  size_t open_tag_at(size_t k) const {
    const size_t n = t.size();
    if (k + 1 >= n || t[k] != '<' || t[k + 1] != '?') return 0;
    if (k + 2 < n && t[k + 2] == '=') return 3;
    if (k + 4 < n && lower(t[k + 2]) == 'p' && lower(t[k + 3]) == 'h' && lower(t[k + 4]) == 'p' &&
        (k + 5 >= n || php_blank(t[k + 5])))
      return 5;
    if (k + 2 >= n || php_blank(t[k + 2])) return 2;
    return 0;
  }

  Token next() {
    const size_t n = t.size();
    if (quote != 0) return in_string();
    if (!php) {
      for (; (i = t.find('<', i)) < n; ++i) {
        if (const size_t tag = open_tag_at(i)) {
          i += tag;
          php = true;
          return {kOpenTag, static_cast<uint16_t>(tag)};
        }
      }
      return {kEnd, 0};
    }
    for (;;) {
      while (i < n && php_blank(t[i])) ++i;
      if (i >= n) return {kEnd, 0};
      const unsigned char c = t[i];
      if (c == '?' && i + 1 < n && t[i + 1] == '>') {
        i += 2;
        php = false;
        return {kCloseTag, 0};
      }
      if (c == '#' && !(i + 1 < n && t[i + 1] == '[')) {
        skip_line();
        continue;
      }
      if (c == '/' && i + 1 < n && t[i + 1] == '/') {
        skip_line();
        continue;
      }
      if (c == '/' && i + 1 < n && t[i + 1] == '*') {
        i += 2;
        while (i < n && !(t[i] == '*' && i + 1 < n && t[i + 1] == '/')) ++i;
        i = i + 2 > n ? n : i + 2;
        continue;
      }
      break;
    }
    const unsigned char c = t[i];
    if (c == '$' && i + 1 < n && php_name_char(t[i + 1])) {
      i += 1;
      while (i < n && php_name_char(t[i])) ++i;
      return {kVar, 0};
    }
    if (php_name_char(c)) {
      while (i < n && php_name_char(t[i])) ++i;
      return {kWord, 0};
    }
    if (c == '\'' || c == '"') {
      quote = static_cast<char>(c);
      ++i;
      return in_string();
    }
    ++i;
    return {kPunct, c};
  }

  // A line comment ends at the line's end or at a close tag.
  void skip_line() {
    const size_t n = t.size();
    while (i < n && t[i] != '\n' && !(t[i] == '?' && i + 1 < n && t[i + 1] == '>')) ++i;
  }

  // The rest of a string: a double-quoted one stops at each interpolation.
  Token in_string() {
    const size_t n = t.size();
    while (i < n) {
      const unsigned char c = t[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == static_cast<unsigned char>(quote)) {
        ++i;
        quote = 0;
        return {kString, 0};
      }
      if (quote == '"' && ((c == '$' && i + 1 < n && (php_name_char(t[i + 1]) || t[i + 1] == '{')) ||
                           (c == '{' && i + 1 < n && t[i + 1] == '$'))) {
        i += 2;
        return {kInterp, 0};
      }
      ++i;
    }
    i = n;
    quote = 0;
    return {kString, 1};  // unterminated
  }
};

bool code_changed(const char* arg, size_t len, size_t at, size_t n, bool php_mode) {
  // Name bytes alone read as the plain word does, unless they finish an
  // open tag the argument began ("<?" + "php").
  bool word_only = !(at >= 2 && arg[at - 2] == '<' && arg[at - 1] == '?');
  for (size_t k = at; k < at + n && word_only; ++k) word_only = php_name_char(static_cast<unsigned char>(arg[k]));
  if (word_only) return false;
  const Text real{arg, len, at, n, nullptr, 0};
  const Text plain{arg, len, at, n, kPlainWord, sizeof kPlainWord - 1};
  PhpLexer a{real, php_mode};
  PhpLexer b{plain, php_mode};
  for (;;) {
    const Token x = a.next(), y = b.next();
    if (!same(x, y)) return true;
    if (x.kind == kEnd) return false;
  }
}

// ---- Paths ---------------------------------------------------------------------

bool overlaps(size_t a_from, size_t a_to, size_t b_from, size_t b_to) { return a_from < b_to && b_from < a_to; }
bool sep(unsigned char c) { return c == '/' || c == '\\'; }

// The wrapper scheme PHP would see at the path's start ("php://", "phar://",
// "data:"): the length of the scheme and its ':', or 0.
size_t wrapper_len(const char* p, size_t len) {
  size_t k = 0;
  while (k < len) {
    const unsigned char c = static_cast<unsigned char>(p[k]);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '-' || c == '.'))
      break;
    ++k;
  }
  if (k < 2 || k >= len || p[k] != ':') return 0;
  if (k + 2 < len && p[k + 1] == '/' && p[k + 2] == '/') return k + 1;
  if (k == 4 && std::memcmp(p, "data", 4) == 0) return k + 1;
  return 0;
}

bool path_changed(const char* arg, size_t len, size_t at, size_t n) {
  const size_t to = at + n;
  if (std::memchr(arg + at, '\0', n) != nullptr) return true;
  // An absolute root: the path's first byte, or a drive ("C:\", "C:/").
  if (at == 0 && sep(static_cast<unsigned char>(arg[0]))) return true;
  if (at <= 2 && len >= 3 && arg[1] == ':' && sep(static_cast<unsigned char>(arg[2])) &&
      ((arg[0] | 0x20) >= 'a' && (arg[0] | 0x20) <= 'z'))
    return true;
  if (const size_t w = wrapper_len(arg, len); w != 0 && overlaps(0, w, at, to)) return true;
  // A ".." segment with a byte in the input.
  const size_t from = at >= 2 ? at - 2 : 0;
  const size_t end = to + 2 < len ? to + 2 : len;
  for (size_t k = from; k + 1 < end; ++k) {
    if (arg[k] != '.' || arg[k + 1] != '.') continue;
    const bool starts = k == 0 || sep(static_cast<unsigned char>(arg[k - 1]));
    const bool ends = k + 2 == len || sep(static_cast<unsigned char>(arg[k + 2]));
    if (starts && ends && overlaps(k, k + 2, at, to)) return true;
  }
  return false;
}

// ---- Serialized objects ----------------------------------------------------------

// A serialized object or custom-serialized object ("O:8:\"stdClass\"",
// "C:11:\"ArrayObject\"", with PHP's optional sign) with a byte in the input.
bool object_brought(const char* arg, size_t len, size_t at, size_t n) {
  const size_t to = at + n;
  // The longest marker prefix that can end inside the input: "O:+" and up
  // to 20 digits and ":\"".
  constexpr size_t kBack = 24;
  for (size_t k = at > kBack ? at - kBack : 0; k < to && k + 1 < len; ++k) {
    if ((arg[k] != 'O' && arg[k] != 'C') || arg[k + 1] != ':') continue;
    size_t j = k + 2;
    if (j < len && (arg[j] == '+' || arg[j] == '-')) ++j;
    const size_t digits = j;
    while (j < len && arg[j] >= '0' && arg[j] <= '9') ++j;
    if (j == digits || j + 1 >= len || arg[j] != ':' || arg[j + 1] != '"') continue;
    if (overlaps(k, j + 2, at, to)) return true;
  }
  return false;
}

}  // namespace

uint32_t velk_input_shapes(const char* arg, size_t len, size_t at, size_t n, uint32_t kinds, bool php_mode) {
  uint32_t got = 0;
  // The request wrote the whole command, or the whole code eval runs: no
  // structure of the application's is left for it to keep (a gadget's
  // command, the code a template injection runs). A content written whole
  // from the request is code only when it holds some (an HTML note is not).
  if (at == 0 && n == len)
    got |= kinds & (VELK_REQ_ADDS_SHELL | (php_mode ? VELK_REQ_ADDS_CODE : 0u));
  if ((kinds & VELK_REQ_ADDS_PATH) != 0 && path_changed(arg, len, at, n)) got |= VELK_REQ_ADDS_PATH;
  if ((kinds & VELK_REQ_ADDS_OBJECT) != 0 && object_brought(arg, len, at, n)) got |= VELK_REQ_ADDS_OBJECT;
  if ((kinds & ~got & VELK_REQ_ADDS_SHELL) != 0 && shell_changed(arg, len, at, n)) got |= VELK_REQ_ADDS_SHELL;
  if ((kinds & ~got & VELK_REQ_ADDS_CODE) != 0 && code_changed(arg, len, at, n, php_mode)) got |= VELK_REQ_ADDS_CODE;
  return got;
}
