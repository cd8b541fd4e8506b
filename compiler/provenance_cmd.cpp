/*
 * Runs the list and clear subcommands against the provenance store of one directory.
 * provenance_command takes the subcommand off the front of argv, reads --dir, looks for the store
 * file before opening it, and then either empties the store or hands print_record to
 * velk_prov_foreach to print a line per record. Once the store is open, both branches run on to
 * the single close at the end, so an early return added between them would leak the handle.
 */
#include "compiler/provenance_cmd.h"

#include <getopt.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "include/velk/provenance.h"

namespace velk::compiler {

const char kProvenanceHelp[] =
    "usage: velk_rules provenance list [--dir DIR]\n"
    "       velk_rules provenance clear [--dir DIR]\n"
    "\n"
    "The files PHP wrote from requests, which later requests may not run. The store\n"
    "is DIR/" VELK_PROV_FILE_NAME " (default DIR " VELK_PROV_DEFAULT_DIR "), shared by every worker.\n"
    "list prints one line per record, oldest first: when it was written, why (content,\n"
    "name, upload, carried), what the file is now (as-written: runs are refused;\n"
    "changed: rewritten since, judged as it is; replaced: another file has the\n"
    "name; gone), its path, the script and the request that wrote it. clear\n"
    "removes every record.\n"
    "Exit 0, 1 the store cannot be opened or changed, 2 usage.\n";

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "velk_rules provenance: %s\nTry 'velk_rules provenance --help'.\n", why);
  return 2;
}

// Bit i of the mask selects kNames[i], joined by commas: 5 has bits 0 and 2 set and gives
// "content,upload". Higher bits are ignored, and a mask with none of the four gives "-", so the
// column is not left blank.
std::string why_text(uint32_t why) {
  static const char* const kNames[] = {"content", "name", "upload", "carried"};
  std::string out;
  for (int i = 0; i < 4; i++) {
    if ((why & (1u << i)) == 0) continue;
    if (!out.empty()) out += ',';
    out += kNames[i];
  }
  return out.empty() ? "-" : out;
}

// Control bytes of a recorded text as \xHH, so that a name written by a
// request cannot forge lines of the listing.
std::string printable(const char* s) {
  std::string out;
  // The bytes are read as unsigned: with a signed char, a UTF-8 byte such as 0xC3 would be
  // negative, fall below 0x20 and be escaped. As it is, bytes from 0x80 up pass unchanged.
  for (const unsigned char* p = (const unsigned char*)s; *p; p++) {
    if (*p < 0x20 || *p == 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", *p);
      out += buf;
    } else {
      out += (char)*p;
    }
  }
  return out;
}

int print_record(const velk_prov_record* r, void*) {
  char stamp[32];
  time_t t = (time_t)(r->written_ns / 1000000000);
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  velk_prov_ident now{};
  const char* state = "gone";
  // Device and inode decide whether the path still names the recorded file; only then do
  // modification time and size separate as-written from changed. A path that can be looked up but
  // has another identity is replaced, and gone stays when the lookup fails.
  if (velk_prov_stat(r->path, &now) == VELK_PROV_OK && now.dev == r->ident.dev &&
      now.ino == r->ident.ino) {
    state = now.mtime_sec == r->ident.mtime_sec && now.mtime_nsec == r->ident.mtime_nsec &&
                    now.size == r->ident.size
                ? "as-written"
                : "changed";
  } else if (velk_prov_stat(r->path, &now) == VELK_PROV_OK) {
    state = "replaced";
  }
  std::printf("%s %s %s %s script=%s request=%s\n", stamp, why_text(r->why).c_str(), state,
              printable(r->path).c_str(), printable(r->script).c_str(),
              printable(r->request).c_str());
  return 0;
}

// Run as root, opening the store may have created its lock file, owned by
// root: the workers (another user) could then no longer open it. Both files
// are given the owner of the directory, which is the workers' user.
void keep_owner(const std::string& dir) {
  struct stat d;
  if (geteuid() != 0 || stat(dir.c_str(), &d) != 0) return;
  for (const char* suffix : {"", "-lock"}) {
    const std::string f = dir + "/" VELK_PROV_FILE_NAME + suffix;
    struct stat st;
    if (lstat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid != d.st_uid || st.st_gid != d.st_gid))
      if (chown(f.c_str(), d.st_uid, d.st_gid) != 0) std::perror(f.c_str());
  }
}

}  // namespace

int provenance_command(int argc, char** argv) {
  // argv[0] is the command's own name, as getopt_long expects of argv.
  if (argc < 2) return usage("needs list or clear");
  const std::string sub = argv[1];
  // Drops the command's name so that the subcommand becomes argv[0], the slot getopt_long skips;
  // options then start at index 1.
  argc--;
  argv++;
  if (sub == "--help" || sub == "-h") {
    std::fputs(kProvenanceHelp, stdout);
    return 0;
  }
  if (sub != "list" && sub != "clear") return usage("needs list or clear");
  std::string dir = VELK_PROV_DEFAULT_DIR;
  static const option kOpts[] = {{"dir", required_argument, nullptr, 'd'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  // getopt keeps its position in globals, so it is rewound in case something in this process has
  // parsed options before. Its own messages are off because usage() prints one.
  optind = 1;
  opterr = 0;
  int c;
  // The "+" stops at the first word that is not an option: in "list x --dir d" optind stays at x
  // and the check after the loop refuses the line.
  while ((c = getopt_long(argc, argv, "+", kOpts, nullptr)) != -1) {
    if (c == 'd') {
      dir = optarg;
    } else if (c == 'h') {
      std::fputs(kProvenanceHelp, stdout);
      return 0;
    } else {
      return usage("unknown option or missing value");
    }
  }
  if (optind != argc) return usage("takes no arguments beyond --dir");

  velk_prov_store* s = nullptr;
  const bool clear = sub == "clear";
  // A store that is not there is not made here: the workers make it, as
  // their own user.
  struct stat st;
  int32_t rc = stat((dir + "/" VELK_PROV_FILE_NAME).c_str(), &st) != 0
                   ? VELK_PROV_ERR_MISSING
                   : velk_prov_open(&s, dir.c_str(), clear ? 1 : 0, nullptr);
  if (rc == VELK_PROV_ERR_MISSING) {
    std::printf("0 records: no store in %s\n", dir.c_str());
    return 0;
  }
  if (rc == VELK_PROV_OK) keep_owner(dir);
  if (rc != VELK_PROV_OK) {
    std::fprintf(stderr, "velk_rules provenance: %s/%s: %s\n", dir.c_str(), VELK_PROV_FILE_NAME,
                 velk_prov_strerror(rc));
    return 1;
  }
  int status = 0;
  if (clear) {
    // Counted before the clear, since afterwards the number removed could no longer be asked for.
    // A negative count is printed as 0.
    int64_t before = velk_prov_count(s);
    rc = velk_prov_clear(s);
    if (rc == VELK_PROV_OK) {
      std::printf("cleared %lld records from %s/%s\n", (long long)(before > 0 ? before : 0),
                  dir.c_str(), VELK_PROV_FILE_NAME);
    } else {
      std::fprintf(stderr, "velk_rules provenance: clear: %s\n", velk_prov_strerror(rc));
      status = 1;
    }
  } else {
    int64_t n = velk_prov_count(s);
    std::printf("%lld records (at most %u) in %s/%s\n", (long long)(n > 0 ? n : 0),
                VELK_PROV_DEFAULT_MAX_RECORDS, dir.c_str(), VELK_PROV_FILE_NAME);
    rc = velk_prov_foreach(s, print_record, nullptr);
    if (rc != VELK_PROV_OK) {
      std::fprintf(stderr, "velk_rules provenance: list: %s\n", velk_prov_strerror(rc));
      status = 1;
    }
  }
  velk_prov_close(s);
  return status;
}

}  // namespace velk::compiler
