// Verdict log -> white-list entries (see logscan.h).
#include "compiler/logscan.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace velk::compiler {

namespace {

// A small reader for one flat JSON object of strings, numbers and literals.
class Json {
 public:
  explicit Json(const std::string& s, size_t at) : s_(s), i_(at) {}

  bool object(std::map<std::string, std::string>* out) {
    if (!eat('{')) return false;
    ws();
    if (peek() == '}') return ++i_, true;
    for (;;) {
      std::string key, value;
      ws();
      if (!string(&key)) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      if (peek() == '"') {
        if (!string(&value)) return false;
      } else {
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
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  void ws() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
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
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace

bool LogTally::add_line(const std::string& line, std::string* why) {
  const size_t brace = line.find('{');
  if (brace == std::string::npos) return false;
  std::map<std::string, std::string> obj;
  if (!Json(line, brace).object(&obj)) {
    *why = "not a JSON verdict object";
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
  if (id->second.empty() || *end != '\0' || v == 0 || v > 0xFFFFFFFFull) {
    *why = "rule_id is not a rule id";
    return false;
  }
  auto& entry = hits_[script->second][static_cast<uint32_t>(v)];
  ++entry.first;
  if (auto name = obj.find("rule_name"); name != obj.end()) entry.second = name->second;
  return true;
}

std::string LogTally::whitelist_yaml(uint64_t min_count) const {
  std::ostringstream out;
  out << "whitelist:\n";
  size_t entries = 0;
  for (const auto& [script, ids] : hits_) {
    std::ostringstream rules;
    uint64_t total = 0;
    for (const auto& [id, hit] : ids) {
      if (hit.first < min_count) continue;
      total += hit.first;
      rules << "      - " << id << "  # " << hit.first << (hit.first == 1 ? " time" : " times");
      if (!hit.second.empty()) {
        std::string name = hit.second;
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
  if (entries == 0) return "whitelist: []  # nothing fired often enough\n";
  return out.str();
}

}  // namespace velk::compiler
