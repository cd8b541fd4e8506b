// The peer of the WordPress page harness (bench/wp_page.py): ModSecurity v3
// with the OWASP Core Rule Set processing one HTTP request, as a web
// server's connector hands it over (connection, URI, headers, body, then the
// logging phase), many times, counting the user-space instructions and the
// time of each transaction.
//
//   modsec_request CONF REQUEST_FILE [REPEATS]
//
// CONF is a ModSecurity configuration (the harness writes one that switches
// the rule engine on and includes Debian's CRS). REQUEST_FILE holds the
// request as the harness's client sends it: "METHOD URI" on the first line,
// then "Name: value" header lines, an empty line and the body. Prints one
// line: "instructions <per request> ns <per request> status <intervention
// status of the last transaction>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/instr_counter.h"

#include <modsecurity/intervention.h>
#include <modsecurity/modsecurity.h>
#include <modsecurity/rules_set.h>
#include <modsecurity/transaction.h>

namespace {

struct Request {
  std::string method, uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

bool read_request(const char* path, Request* r) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  size_t pos = 0;
  auto line = [&](std::string* out) {
    const size_t end = text.find('\n', pos);
    if (end == std::string::npos) return false;
    *out = text.substr(pos, end - pos);
    pos = end + 1;
    return true;
  };
  std::string first;
  if (!line(&first)) return false;
  const size_t sp = first.find(' ');
  if (sp == std::string::npos) return false;
  r->method = first.substr(0, sp);
  r->uri = first.substr(sp + 1);
  for (std::string h; line(&h) && !h.empty();) {
    const size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    size_t v = colon + 1;
    while (v < h.size() && h[v] == ' ') ++v;
    r->headers.emplace_back(h.substr(0, colon), h.substr(v));
  }
  r->body = text.substr(pos);
  return true;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: modsec_request CONF REQUEST_FILE [REPEATS]\n");
    return 2;
  }
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 200;
  Request req;
  if (!read_request(argv[2], &req)) {
    std::fprintf(stderr, "cannot read the request %s\n", argv[2]);
    return 1;
  }
  modsecurity::ModSecurity ms;
  ms.setConnectorInformation("velk-bench");
  // A connector hands the messages to its server's log; here they are
  // dropped (the matching and the message text are still made).
  ms.setServerLogCb([](void*, const void*) {}, modsecurity::TextLogProperty);
  modsecurity::RulesSet rules;
  if (rules.loadFromUri(argv[1]) < 0) {
    std::fprintf(stderr, "ModSecurity refused %s: %s\n", argv[1], rules.getParserError().c_str());
    return 1;
  }
  int status = 0;
  auto one = [&] {
    modsecurity::Transaction t(&ms, &rules, nullptr);
    t.processConnection("127.0.0.1", 40000, "127.0.0.1", 80);
    t.processURI(req.uri.c_str(), req.method.c_str(), "1.1");
    for (const auto& [name, value] : req.headers) t.addRequestHeader(bytes(name), bytes(value));
    t.processRequestHeaders();
    if (!req.body.empty()) t.appendRequestBody(bytes(req.body), req.body.size());
    t.processRequestBody();
    t.processLogging();
    modsecurity::ModSecurityIntervention it;
    modsecurity::intervention::clean(&it);
    if (t.intervention(&it)) status = it.status;
    modsecurity::intervention::free(&it);
  };
  for (int i = 0; i < 10; ++i) one();  // warm-up
  velk_bench::InstrCounter counter;
  const double instructions = counter.per_call([&](int) { one(); }, repeats);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < repeats; ++i) one();
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  std::printf("instructions %.0f ns %.0f status %d\n",
              instructions, ns / repeats, status);
  return 0;
}
