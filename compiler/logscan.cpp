// Verdict log -> white-list entries (see logscan.h).
#include "compiler/logscan.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <sstream>

namespace velk::compiler {

namespace {

// A small reader for one flat JSON object of strings, numbers and literals.
class Json {
 public:
  // Keeps a reference to the text rather than a copy, so the line must outlive the reader;
  // add_line uses the reader inside a single expression.
  explicit Json(const std::string& s, size_t at) : s_(s), i_(at) {}

  // Fills *out as it goes, so after a failure the map may hold the members read so far. A key that
  // occurs twice keeps its last value. After a comma another quoted key is required, so {"a":1,}
  // fails.
  bool object(std::map<std::string, std::string>* out) {
    if (!eat('{')) return false;
    ws();
    if (peek() == '}') return ++i_, true;
    for (;;) {
      // Declared inside the loop because string() appends to its target and does not clear it
      // first.
      std::string key, value;
      ws();
      if (!string(&key)) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      if (peek() == '"') {
        if (!string(&value)) return false;
      } else {
        // A number or literal is kept as its raw text up to a comma, a closing brace or white
        // space: 403 becomes "403" and true becomes "true". No characters at all, as in {"a":,},
        // is an error.
        const size_t start = i_;
        while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && !std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
        value = s_.substr(start, i_ - start);
        if (value.empty()) return false;
      }
      (*out)[key] = value;
      ws();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      return eat('}');
    }
  }

 private:
  // The zero byte stands for the end of the text, which lets the callers compare without a bounds
  // check of their own.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  void ws() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Three bytes are enough because four hex digits reach at most 0xFFFF. For 0x20AC the last
  // branch gives E2 82 AC.
  static void utf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      *out += char(cp);
    } else if (cp < 0x800) {
      *out += char(0xC0 | (cp >> 6));
      *out += char(0x80 | (cp & 0x3F));
    } else {
      *out += char(0xE0 | (cp >> 12));
      *out += char(0x80 | ((cp >> 6) & 0x3F));
      *out += char(0x80 | (cp & 0x3F));
    }
  }
  bool string(std::string* out) {
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        *out += c;
        continue;
      }
      // A backslash as the last byte has nothing to escape, so the string is refused before the
      // next read.
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': *out += e; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'u': {
          // All four digits must be present, since substr would quietly return fewer at the end of
          // the line.
          if (i_ + 4 > s_.size()) return false;
          char* end = nullptr;
          const std::string hex = s_.substr(i_, 4);
          const unsigned long cp = std::strtoul(hex.c_str(), &end, 16);
          if (end != hex.c_str() + 4) return false;
          i_ += 4;
          // \u0080-\u00FF stand for the raw byte the writer could not
          // encode; everything else is a code point.
          if (cp >= 0x80 && cp <= 0xFF)
            *out += char(cp);
          else
            utf8(static_cast<uint32_t>(cp), out);
          break;
        }
        default: return false;
      }
    }
    // The text ended before the closing quote, as in a line cut short.
    return false;
  }

  const std::string& s_;
  size_t i_;
};

// Single quotes keep every byte but control characters, which only a
// double-quoted scalar can carry (as escapes).
std::string yaml_quote(const std::string& s) {
  bool control = false;
  for (unsigned char c : s) control = control || c < 0x20 || c == 0x7f;
  if (control) {
    std::string out = "\"";
    for (unsigned char c : s) {
      // Inside double quotes these two would end the scalar or start an escape. Control bytes
      // become two-digit hex escapes, a newline \x0a.
      if (c == '"' || c == '\\') {
        out += '\\';
        out += char(c);
      } else if (c < 0x20 || c == 0x7f) {
        char b[8];
        std::snprintf(b, sizeof b, "\\x%02x", c);
        out += b;
      } else {
        out += char(c);
      }
    }
    return out + "\"";
  }
  std::string out = "'";
  // A quote is doubled, the one escape a single-quoted scalar knows: it's becomes 'it''s'.
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Whether the line's "mac" member (its last: ,"mac":"HEX"}) is the HMAC of
// the text from the object's start to just before it.
bool mac_good(const std::string& line, size_t brace, const std::string& key) {
  static const std::string member = ",\"mac\":\"";
  // Searches from the end because the MAC is the last member. A match before the object's brace
  // lies in the prefix and must be refused, or the length at - brace below would wrap around.
  const size_t at = line.rfind(member);
  if (at == std::string::npos || at < brace) return false;
  const std::string hex = line.substr(at + member.size());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // For [date] {"type":"verdict","mac":"..."} the digest covers {"type":"verdict" and nothing
  // else: neither the prefix nor the comma before the member.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(line.data() + brace), at - brace, mac, &mac_len);
  std::string want;
  char b[3];
  for (unsigned int i = 0; i < mac_len; i++) {
    std::snprintf(b, sizeof b, "%02x", mac[i]);
    want += b;
  }
  // Appending the closing quote and brace makes the comparison also demand that the object ends
  // right after the digest: 64 lower-case hex digits and 2 characters, 66 in all.
  want += "\"}";
  // Trailing white space (a CR of a copied log) is no part of the line.
  std::string got = hex;
  while (!got.empty() && std::isspace(static_cast<unsigned char>(got.back()))) got.pop_back();
  // The lengths are compared first because CRYPTO_memcmp reads want.size() bytes from both sides;
  // its running time does not depend on where they differ.
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace

// The checks run from shape to origin to content, and hits_ is touched only after the last of
// them. *why stays as it was for lines that are no verdict and for verdicts left out by an option.
bool LogTally::add_line(const std::string& line, std::string* why) {
  const size_t brace = line.find('{');
  if (brace == std::string::npos) return false;
  std::map<std::string, std::string> obj;
  if (!Json(line, brace).object(&obj)) {
    *why = "not a JSON verdict object";
    return false;
  }
  // Comes before the origin check so that objects of another type do not add to refused_.
  if (auto type = obj.find("type"); type != obj.end() && type->second != "verdict") return false;
  if (!options_.key.empty() ? !mac_good(line, brace, options_.key) : brace != 0) {
    ++refused_;
    *why = options_.key.empty()
               ? "not counted: a line with a prefix may have been written by anyone who writes "
                 "this log (give --key to check the lines' MACs)"
               : "not counted: no valid MAC under the key";
    return false;
  }
  auto id = obj.find("rule_id");
  auto script = obj.find("script");
  if (id == obj.end() || script == obj.end()) {
    *why = "verdict without rule_id or script";
    return false;
  }
  char* end = nullptr;
  const unsigned long long v = std::strtoull(id->second.c_str(), &end, 10);
  // Leaves 1 to 4294967295, so the cast to uint32_t below loses nothing. An overflowing number
  // comes back from strtoull as its maximum and is refused here too.
  if (id->second.empty() || *end != '\0' || v == 0 || v > 0xFFFFFFFFull) {
    *why = "rule_id is not a rule id";
    return false;
  }
  const auto action = obj.find("action");
  const std::string act = action != obj.end() ? action->second : "";
  // Tested before the empty script, so a blocked verdict without a script is counted once, as
  // blocked.
  if (act == "blocked" && !options_.include_blocked) {
    ++skipped_blocked_;
    return false;
  }
  if (script->second.empty() && !options_.allow_global) {
    ++skipped_global_;
    return false;
  }
  // Creates the entry on its first hit. Both maps are ordered, which gives the reports a stable
  // order by script and then by id.
  Hit& entry = hits_[script->second][static_cast<uint32_t>(v)];
  ++entry.count;
  if (auto name = obj.find("rule_name"); name != obj.end()) entry.name = name->second;
  // The cap limits the samples kept for a script and rule; count goes on rising past it.
  if (entry.samples.size() < 20) {
    auto field = [&](const char* k) {
      auto it = obj.find(k);
      return it != obj.end() && !it->second.empty() ? it->second : std::string("-");
    };
    entry.samples.push_back(field("time") + " " + (act.empty() ? "-" : act) + " " + field("uri"));
  }
  return true;
}

std::string LogTally::dry_run(uint64_t min_count, size_t shown) const {
  std::ostringstream out;
  for (const auto& [script, ids] : hits_) {
    for (const auto& [id, hit] : ids) {
      if (hit.count < min_count) continue;
      out << "entry {script: " << yaml_quote(script) << ", rules: [" << id << "]} silences "
          << hit.count << (hit.count == 1 ? " verdict" : " verdicts") << ":\n";
      for (size_t i = 0; i < hit.samples.size() && i < shown; i++) {
        std::string sample = hit.samples[i];
        // Json has already decoded the escapes, so a URI may hold a real line break that would
        // split the sample over two lines.
        for (char& c : sample)
          if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        out << "  " << sample << "\n";
      }
      if (hit.count > shown && hit.count > hit.samples.size())
        out << "  ... and " << hit.count - std::min<uint64_t>(shown, hit.samples.size()) << " more\n";
    }
  }
  return out.str();
}

std::string LogTally::whitelist_yaml(uint64_t min_count) const {
  std::ostringstream out;
  out << "whitelist:\n";
  size_t entries = 0;
  for (const auto& [script, ids] : hits_) {
    // The rule lines are gathered apart because the script's heading needs their total and is
    // written only if a rule passes. With a minimum of 3 and counts 5 and 2, total is 5 and one
    // rule is listed.
    std::ostringstream rules;
    uint64_t total = 0;
    for (const auto& [id, hit] : ids) {
      if (hit.count < min_count) continue;
      total += hit.count;
      rules << "      - " << id << "  # " << hit.count << (hit.count == 1 ? " time" : " times");
      if (!hit.name.empty()) {
        std::string name = hit.name;
        // The name ends up in a YAML comment; a line break in it would end the comment and turn
        // the rest into YAML content.
        for (char& c : name)
          if (c == '\n' || c == '\r') c = ' ';
        rules << ": " << name;
      }
      rules << "\n";
    }
    if (total == 0) continue;
    ++entries;
    out << "  # " << total << " verdicts in this script\n";
    out << "  - script: " << yaml_quote(script) << "\n    rules:\n" << rules.str();
  }
  // An explicit empty list, since a bare "whitelist:" would read as null in YAML.
  if (entries == 0) return "whitelist: []  # nothing fired often enough\n";
  return out.str();
}

}  // namespace velk::compiler
