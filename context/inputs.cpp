// The request's inputs: the store, the decodings the engine adds, the walk
// of a JSON body, and the search of an argument for inputs.
//
// Everything lives in two fixed tables sized by include/velk/inputs.h: the
// entries (views) and the arena of decoded copies. Request start costs one
// entry per input plus a scan of its bytes for a %XX escape or the base64
// alphabet; nothing is allocated.
#include "context/inputs.h"

#include <cstring>

#include "context/params.h"

uint32_t velk_call_facts = 0;
int32_t velk_request_cond_arg = -1;

namespace {

// One input. 40 bytes; the table is touched only as far as it is filled.
struct Entry {
  const char* bytes;
  const char* name;
  uint32_t len;
  uint32_t name_len;
  uint8_t source;
  uint8_t part;
  uint8_t decoded;
  uint8_t reserved[5];
};

Entry g_entries[VELK_INPUT_MAX];
uint32_t g_count = 0;
char g_arena[VELK_INPUT_ARENA];
uint32_t g_arena_used = 0;
uint32_t g_request_facts = 0;
uint32_t g_engine_facts = 0;  // VELK_FACT_INPUTS_OVERFLOW

void overflow() { g_engine_facts |= VELK_FACT_INPUTS_OVERFLOW; }

// Room for n bytes of a copy, or nullptr (and the overflow fact).
char* arena_take(size_t n) {
  if (n > VELK_INPUT_ARENA - g_arena_used) {
    overflow();
    return nullptr;
  }
  char* p = g_arena + g_arena_used;
  g_arena_used += static_cast<uint32_t>(n);
  return p;
}

// Give back the last take (a decoding that turned out not to be kept).
void arena_give_back(const char* p) { g_arena_used = static_cast<uint32_t>(p - g_arena); }

// A byte that can give an input structure in some argument: a shell
// metacharacter, a path or scheme separator, a serialized-value or code
// delimiter, an escape another decoding would undo, a blank.
bool structural(unsigned char c) {
  static constexpr const char kBytes[] = ";|&$`<>'\"\n\r()\\./:%{}?= \t-";
  if (c == 0) return true;
  for (const char* p = kBytes; *p != '\0'; ++p)
    if (c == static_cast<unsigned char>(*p)) return true;
  return false;
}

bool plain_input(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (structural(static_cast<unsigned char>(p[i]))) return false;
  return true;
}

// Where the search for an entry to give up starts: entries above it hold
// structure. It only moves down, so a flood of inputs costs one pass.
uint32_t g_evict_below = 0;

// The slot for a new input. When the table is full, an input with structure
// takes the place of one without: a request cannot push its attack out of
// the table by sending many plain values first (it still carries the
// overflow fact).
Entry* slot_for(const char* bytes, uint64_t len) {
  if (g_count < VELK_INPUT_MAX) {
    g_evict_below = g_count + 1;
    return &g_entries[g_count++];
  }
  overflow();
  if (plain_input(bytes, size_t(len))) return nullptr;
  while (g_evict_below > 0) {
    Entry& e = g_entries[--g_evict_below];
    if (plain_input(e.bytes, e.len)) return &e;
  }
  return nullptr;
}

bool push(int source, int part, int decoded, const char* name, uint64_t name_len, const char* bytes,
          uint64_t len) {
  Entry* slot = slot_for(bytes, len);
  if (slot == nullptr) return false;
  Entry& e = *slot;
  e.bytes = bytes;
  e.len = static_cast<uint32_t>(len);
  e.name = name;
  e.name_len = name != nullptr ? static_cast<uint32_t>(name_len > UINT32_MAX ? UINT32_MAX : name_len) : 0;
  e.source = static_cast<uint8_t>(source);
  e.part = static_cast<uint8_t>(part);
  e.decoded = static_cast<uint8_t>(decoded);
  return true;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool has_url_escape(const char* p, size_t n) {
  for (const char* q = static_cast<const char*>(std::memchr(p, '%', n)); q != nullptr;
       q = static_cast<const char*>(std::memchr(q + 1, '%', n - size_t(q + 1 - p)))) {
    const size_t at = size_t(q - p);
    if (at + 2 < n && hex_value(static_cast<unsigned char>(q[1])) >= 0 &&
        hex_value(static_cast<unsigned char>(q[2])) >= 0)
      return true;
    if (at + 1 >= n) break;
  }
  return false;
}

// urldecode(): %XX and '+' as a space.
size_t url_decode(const char* p, size_t n, char* out) {
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '%' && i + 2 < n && hex_value(static_cast<unsigned char>(p[i + 1])) >= 0 &&
        hex_value(static_cast<unsigned char>(p[i + 2])) >= 0) {
      out[o++] = static_cast<char>(hex_value(static_cast<unsigned char>(p[i + 1])) * 16 +
                                   hex_value(static_cast<unsigned char>(p[i + 2])));
      i += 2;
    } else {
      out[o++] = c == '+' ? ' ' : static_cast<char>(c);
    }
  }
  return o;
}

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// The length of p without its '=' padding when it reads as base64 (or
// base64url) of at least 8 bytes, else 0.
size_t base64_body(const char* p, size_t n) {
  if (n < 8) return 0;
  size_t body = n;
  while (body > 0 && p[body - 1] == '=' && n - body < 2) --body;
  if (body % 4 == 1) return 0;
  if (body != n && n % 4 != 0) return 0;
  for (size_t i = 0; i < body; ++i)
    if (b64_value(static_cast<unsigned char>(p[i])) < 0) return 0;
  return body;
}

size_t base64_decode(const char* p, size_t body, char* out) {
  size_t o = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(b64_value(static_cast<unsigned char>(p[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return o;
}

// A decoding is kept only when it reads as text: an application decodes
// base64 to get a command, code, a path or a serialized value, never to get
// noise, and most plain words read as base64 by accident.
bool reads_as_text(const char* p, size_t n) {
  size_t odd = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == 0) return false;
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ++odd;
    if (c == 0x7f) ++odd;
  }
  return odd * 10 <= n;
}

// One input and the decodings an application may still apply.
bool add_one(int source, int part, const char* name, uint64_t name_len, const char* bytes, uint64_t len,
             int decoded) {
  if (len < VELK_INPUT_MIN_LEN) return true;
  if (len > UINT32_MAX) len = UINT32_MAX;
  if (!push(source, part, decoded, name, name_len, bytes, len)) return false;
  // The server's own upload path: found, but never decoded further.
  if (source == VELK_INPUT_FILE_PATH || decoded != VELK_INPUT_AS_GIVEN) return true;
  const size_t n = static_cast<size_t>(len);
  bool ok = true;
  if (has_url_escape(bytes, n)) {
    if (char* out = arena_take(n)) {
      const size_t m = url_decode(bytes, n, out);
      if (m >= VELK_INPUT_MIN_LEN)
        ok = push(source, part, VELK_INPUT_URL_DECODED, name, name_len, out, m) && ok;
      else
        arena_give_back(out);
    } else {
      ok = false;
    }
  }
  if (const size_t body = base64_body(bytes, n); body != 0) {
    if (char* out = arena_take(body * 3 / 4 + 1)) {
      const size_t m = base64_decode(bytes, body, out);
      if (m >= VELK_INPUT_MIN_LEN && reads_as_text(out, m))
        ok = push(source, part, VELK_INPUT_BASE64_DECODED, name, name_len, out, m) && ok;
      else
        arena_give_back(out);
    } else {
      ok = false;
    }
  }
  return ok;
}

bool valid_source(int32_t s) { return s >= VELK_INPUT_GET && s <= VELK_INPUT_FILE_PATH; }

// ---- JSON body ---------------------------------------------------------

void put_utf8(uint32_t cp, char* out, size_t* o) {
  if (cp < 0x80) {
    out[(*o)++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    out[(*o)++] = static_cast<char>(0xC0 | (cp >> 6));
    out[(*o)++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out[(*o)++] = static_cast<char>(0xE0 | (cp >> 12));
    out[(*o)++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[(*o)++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out[(*o)++] = static_cast<char>(0xF0 | (cp >> 18));
    out[(*o)++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[(*o)++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[(*o)++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool hex4(const char* p, uint32_t* v) {
  *v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(static_cast<unsigned char>(p[i]));
    if (h < 0) return false;
    *v = *v * 16 + static_cast<uint32_t>(h);
  }
  return true;
}

// The string's bytes as json_decode gives them: escapes unescaped into
// out (at most n bytes: no escape grows). Returns the length.
size_t json_unescape(const char* p, size_t n, char* out) {
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != '\\' || i + 1 >= n) {
      out[o++] = p[i];
      continue;
    }
    const char e = p[++i];
    switch (e) {
      case 'n': out[o++] = '\n'; break;
      case 't': out[o++] = '\t'; break;
      case 'r': out[o++] = '\r'; break;
      case 'b': out[o++] = '\b'; break;
      case 'f': out[o++] = '\f'; break;
      case 'u': {
        uint32_t cp = 0;
        if (i + 4 >= n || !hex4(p + i + 1, &cp)) {
          out[o++] = e;
          break;
        }
        i += 4;
        uint32_t lo = 0;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < n && p[i + 1] == '\\' && p[i + 2] == 'u' &&
            hex4(p + i + 3, &lo) && lo >= 0xDC00 && lo < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        }
        put_utf8(cp, out, &o);  // \uXXXX is 6 bytes, its UTF-8 at most 3 (4 for a pair of 12)
        break;
      }
      default: out[o++] = e; break;  // \" \\ \/ and anything else as itself
    }
  }
  return o;
}

bool json_like(const char* body, size_t n, const char* type) {
  if (type != nullptr && *type != '\0') {
    // "application/json", "application/vnd.api+json; charset=utf-8", "text/json".
    const char* semi = std::strchr(type, ';');
    const size_t tl = semi != nullptr ? size_t(semi - type) : std::strlen(type);
    for (size_t i = 0; i + 4 <= tl; ++i)
      if ((type[i] | 0x20) == 'j' && (type[i + 1] | 0x20) == 's' && (type[i + 2] | 0x20) == 'o' &&
          (type[i + 3] | 0x20) == 'n')
        return true;
    return false;
  }
  size_t i = 0;
  while (i < n && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) ++i;
  return i < n && (body[i] == '{' || body[i] == '[');
}

// Every string of the body: a key when a ':' follows it, else a value. The
// nesting does not matter for what is collected, so the walk keeps no
// stack: one pass, bounded by the body.
int32_t walk_json(const char* body, size_t n) {
  int32_t added = 0;
  bool ok = true;
  const char* key = nullptr;
  size_t key_len = 0;
  for (size_t i = 0; i < n; ++i) {
    if (body[i] != '"') continue;
    const size_t start = ++i;
    bool escaped = false;
    while (i < n && body[i] != '"') {
      if (body[i] == '\\') {
        escaped = true;
        ++i;
      }
      ++i;
    }
    if (i >= n) break;  // an unterminated string: the rest is not JSON
    const size_t slen = i - start;
    size_t j = i + 1;
    while (j < n && (body[j] == ' ' || body[j] == '\t' || body[j] == '\r' || body[j] == '\n')) ++j;
    const bool is_key = j < n && body[j] == ':';
    const char* s = body + start;
    size_t len = slen;
    int decoded = VELK_INPUT_AS_GIVEN;
    if (escaped && slen >= VELK_INPUT_MIN_LEN) {
      char* out = arena_take(slen);
      if (out == nullptr) {
        ok = false;
        continue;
      }
      len = json_unescape(s, slen, out);
      s = out;
      decoded = VELK_INPUT_JSON_UNESCAPED;
    }
    if (is_key) {
      key = s;
      key_len = len;
    }
    if (len >= VELK_INPUT_MIN_LEN) {
      const size_t before = g_count;
      // An unescaped string is the value the application sees: it may be
      // decoded once more, as any other input.
      ok = add_one(VELK_INPUT_BODY, is_key ? VELK_INPUT_KEY : VELK_INPUT_VALUE, key, key_len, s, len,
                   VELK_INPUT_AS_GIVEN) && ok;
      if (decoded != VELK_INPUT_AS_GIVEN && g_count > before) g_entries[before].decoded = uint8_t(decoded);
      added += static_cast<int32_t>(g_count - before);
    }
  }
  return ok ? added : -1;
}

// ---- Search ------------------------------------------------------------------

// Occurrences of one input looked at, per argument: an application repeats
// an input in one argument a few times at most.
constexpr int kMaxOccurrences = 16;
// Bytes the shape tests of one argument test may read: some 100 ms at
// worst, far more than any application's argument and inputs need.
constexpr uint64_t kShapeBudget = uint64_t{32} << 20;

struct Found {
  velk_input_hit* hits;
  int32_t max;
  int32_t count;
};

// Searches arg for every input; for each occurrence computes the kinds it
// satisfies. Stops early when stop_on (a kind bit set) is satisfied and no
// hits are asked for. Returns the union of the kinds satisfied.
uint32_t search(const char* arg, uint64_t len64, uint32_t kinds, const char* function, Found* found,
                uint32_t stop_on) {
  if (arg == nullptr || g_count == 0) return 0;
  // Occurrences are looked for where they start in the argument's first
  // VELK_INPUT_ARG_SCAN_MAX bytes; an input found there is taken whole,
  // however far it reaches, and the shape tests read the whole argument.
  const size_t len = size_t(len64);
  const size_t window = len > VELK_INPUT_ARG_SCAN_MAX ? VELK_INPUT_ARG_SCAN_MAX : len;
  if (len < VELK_INPUT_MIN_LEN) return 0;
  const uint32_t shapes = kinds & (VELK_REQ_KINDS_MASK & ~VELK_REQ_FROM_REQUEST);
  const bool php_mode = (shapes & VELK_REQ_ADDS_CODE) != 0 && velk_input_runs_code(function);
  uint32_t got = 0;
  uint64_t lexed = 0;
  for (uint32_t k = 0; k < g_count; ++k) {
    const Entry& e = g_entries[k];
    if (e.len > len) {
      // The whole argument lies inside an input: a command a deserialized
      // gadget carries, the code a template injection hands to eval.
      if (memmem(e.bytes, e.len, arg, len) == nullptr) continue;
      uint32_t here = VELK_REQ_FROM_REQUEST;
      if (shapes != 0 && e.source != VELK_INPUT_FILE_PATH) here |= velk_input_shapes(arg, len, 0, len, shapes, php_mode);
      here &= kinds | VELK_REQ_FROM_REQUEST;
      got |= here;
      if (found != nullptr) {
        if (found->count < found->max) found->hits[found->count] = velk_input_hit{k, 0, uint32_t(len), here};
        ++found->count;
      } else if ((got & stop_on) != 0) {
        return got;
      }
      continue;
    }
    // Occurrences that start in the window, however far they reach; glibc's
    // memmem is linear in the bytes it is given, whatever the input.
    const size_t end = len - window < e.len - 1 ? len : window + e.len - 1;
    size_t from = 0;
    for (int occ = 0; occ < kMaxOccurrences && from + e.len <= end; ++occ) {
      const void* p = memmem(arg + from, end - from, e.bytes, e.len);
      if (p == nullptr) break;
      const size_t at = size_t(static_cast<const char*>(p) - arg);
      from = at + 1;
      uint32_t here = VELK_REQ_FROM_REQUEST;
      // The server's upload path is evidence of origin, never of structure.
      if (shapes != 0 && e.source != VELK_INPUT_FILE_PATH) {
        // The path and object tests read only the bytes around the
        // occurrence. The shell and code tests lex the argument (twice at
        // most); past the budget a request that put so many inputs into one
        // argument is taken to have shaped it. (Charging the local tests too
        // would make every long argument of the application's own, a
        // cache's serialized list holding a few words of the request, read
        // as brought by the request.)
        const uint32_t lexing = shapes & (VELK_REQ_ADDS_SHELL | VELK_REQ_ADDS_CODE);
        if (const uint32_t local = shapes & ~lexing; local != 0)
          here |= velk_input_shapes(arg, len, at, e.len, local, php_mode);
        if (lexing != 0) {
          lexed += 2 * uint64_t(len);
          here |= lexed > kShapeBudget ? lexing : velk_input_shapes(arg, len, at, e.len, lexing, php_mode);
        }
      }
      here &= kinds | VELK_REQ_FROM_REQUEST;
      got |= here;
      if (found != nullptr) {
        if (found->count < found->max)
          found->hits[found->count] = velk_input_hit{k, uint32_t(at), e.len, here};
        ++found->count;
      } else if ((got & stop_on) != 0) {
        return got;
      }
      // Without shape kinds one occurrence says all there is to say.
      if (shapes == 0 && found == nullptr) break;
    }
  }
  return got;
}

}  // namespace

void velk_input_arg_view(int i, const char** bytes, uint64_t* len) {
  // The whole argument (velk_param_views), not the slot's 1024-byte text:
  // an input past the first 1024 bytes, or after a NUL, is still in it.
  const velk_param_view& v = velk_param_views[i];
  *bytes = v.data != nullptr ? v.data : velk_param_slots[i].value;
  *len = v.data != nullptr ? v.length : 0;
}

bool velk_input_runs_code(const char* function) {
  if (function == nullptr) return false;
  return std::strcmp(function, "eval") == 0 || std::strcmp(function, "assert") == 0 ||
         std::strcmp(function, "create_function") == 0;
}

extern "C" {

VELK_API void velk_inputs_begin(void) {
  g_count = 0;
  g_evict_below = 0;
  g_arena_used = 0;
  g_request_facts = 0;
  g_engine_facts = 0;
}

VELK_API int32_t velk_inputs_add(int32_t source, int32_t part, const char* name, uint64_t name_len,
                                 const char* bytes, uint64_t len) {
  if (!valid_source(source) || (part != VELK_INPUT_VALUE && part != VELK_INPUT_KEY)) return -1;
  if (bytes == nullptr) return len == 0 ? 0 : -1;
  return add_one(source, part, name, name_len, bytes, len, VELK_INPUT_AS_GIVEN) ? 0 : -1;
}

VELK_API int32_t velk_inputs_add_body(const char* body, uint64_t len, const char* content_type) {
  if (body == nullptr) return 0;
  // A body longer than is looked at may hide what comes after: say so.
  if (len > VELK_INPUT_BODY_MAX) overflow();
  const size_t n = len > VELK_INPUT_BODY_MAX ? VELK_INPUT_BODY_MAX : size_t(len);
  const uint32_t before = g_count;
  bool ok = add_one(VELK_INPUT_BODY, VELK_INPUT_VALUE, nullptr, 0, body, n, VELK_INPUT_AS_GIVEN);
  if (json_like(body, n, content_type)) ok = walk_json(body, n) >= 0 && ok;
  return ok ? static_cast<int32_t>(g_count - before) : -1;
}

VELK_API void velk_inputs_end(void) {
  g_count = 0;
  g_evict_below = 0;
  g_arena_used = 0;
}

VELK_API uint32_t velk_inputs_count(void) { return g_count; }

VELK_API void velk_set_request_facts(uint32_t facts) { g_request_facts = facts; }
VELK_API void velk_set_call_facts(uint32_t facts) { velk_call_facts = facts; }
VELK_API uint32_t velk_current_facts(void) { return g_request_facts | velk_call_facts | g_engine_facts; }

VELK_API uint32_t velk_inputs_test(const char* arg, uint64_t len, uint32_t kinds, const char* function) {
  // Every kind asked is answered; the origin alone, at the first input found.
  const uint32_t shapes = kinds & VELK_REQ_KINDS_MASK & ~VELK_REQ_FROM_REQUEST;
  return search(arg, len, kinds | VELK_REQ_FROM_REQUEST, function, nullptr,
                shapes != 0 ? 0 : VELK_REQ_FROM_REQUEST);
}

VELK_API int32_t velk_input_from_request(const char* arg, uint64_t len) {
  return search(arg, len, VELK_REQ_FROM_REQUEST, nullptr, nullptr, VELK_REQ_FROM_REQUEST) != 0 ? 1 : 0;
}

VELK_API int32_t velk_inputs_find(const char* arg, uint64_t len, uint32_t kinds, const char* function,
                                  velk_input_hit* hits, int32_t max) {
  Found f{hits, hits != nullptr && max > 0 ? max : 0, 0};
  search(arg, len, kinds, function, &f, 0);
  return f.count;
}

VELK_API int32_t velk_inputs_get(uint32_t index, velk_input_info* out) {
  if (index >= g_count || out == nullptr) return -1;
  const Entry& e = g_entries[index];
  *out = velk_input_info{e.source, e.part, e.decoded, e.name, e.name_len, e.bytes, e.len};
  return 0;
}

VELK_API int32_t velk_request_condition_holds(uint32_t cond, const char* function) {
  velk_request_cond_arg = -1;
  const uint32_t facts = cond >> VELK_REQ_FACT_SHIFT;
  if ((velk_current_facts() & facts) != facts) return 0;
  const uint32_t kinds = cond & VELK_REQ_KINDS_MASK;
  if (kinds == 0) return 1;
  const int n = velk_param_count < 0                       ? 0
                : velk_param_count > VELK_PARAM_SLOT_COUNT ? VELK_PARAM_SLOT_COUNT
                                                           : velk_param_count;
  const uint32_t sel = (cond & VELK_REQ_ARG_MASK) >> VELK_REQ_ARG_SHIFT;
  const int first = sel == 0 ? 0 : int(sel) - 1;
  const int last = sel == 0 ? n : int(sel);
  for (int i = first; i < last && i < n; ++i) {
    const char* p = nullptr;
    uint64_t len = 0;
    velk_input_arg_view(i, &p, &len);
    if ((search(p, len, kinds, function, nullptr, kinds) & kinds) != 0) {
      velk_request_cond_arg = i;
      return 1;
    }
  }
  return 0;
}

}  // extern "C"
