// store.cpp - the provenance store on LMDB (see include/velk/provenance.h).
//
// One environment file, two named databases:
//
//   files  key: device and inode, 8 + 8 bytes big-endian
//          value: one velk_prov_value (below) and its three texts
//   age    key: the record's sequence number, 8 bytes big-endian
//          value: the files key of that record
//
// Every files record has exactly one age entry and the other way round, so
// the oldest record is the first key of age: eviction walks age from the
// front. Big-endian keys make LMDB's byte order the numeric order.
//
// The value layout (little-endian, packed, any alignment):
//
//   OFFSET SIZE DESCRIPTION
//        0    4 magic "VPR1"
//        4    4 why bits (VELK_PROV_WHY_*)
//        8    8 device
//       16    8 inode
//       24    8 mtime seconds
//       32    8 mtime nanoseconds
//       40    8 size
//       48    8 written, ns since the epoch
//       56    8 sequence number (the age key)
//       64    2 path length     (<= VELK_PROV_PATH_MAX)
//       66    2 script length   (<= VELK_PROV_SCRIPT_MAX)
//       68    2 request length  (<= VELK_PROV_REQUEST_MAX)
//       70    2 reserved, 0
//       72    - path, script, request bytes (no terminators)
//
// A value is checked (magic, lengths adding up to its size) before any of
// it is used; one that fails is reported as damage, never read past.
#include "include/velk/provenance.h"

#include <errno.h>
#include <fcntl.h>
#include <lmdb.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the value layout is little-endian");

namespace {

struct [[gnu::packed]] velk_prov_value {
  uint32_t pv_magic;
  uint32_t pv_why;
  uint64_t pv_dev;
  uint64_t pv_ino;
  int64_t pv_mtime_sec;
  int64_t pv_mtime_nsec;
  int64_t pv_size;
  int64_t pv_written_ns;
  uint64_t pv_seq;
  uint16_t pv_path_len;
  uint16_t pv_script_len;
  uint16_t pv_request_len;
  uint16_t pv_reserved;
};
static_assert(offsetof(velk_prov_value, pv_magic) == 0);
static_assert(offsetof(velk_prov_value, pv_why) == 4);
static_assert(offsetof(velk_prov_value, pv_dev) == 8);
static_assert(offsetof(velk_prov_value, pv_ino) == 16);
static_assert(offsetof(velk_prov_value, pv_mtime_sec) == 24);
static_assert(offsetof(velk_prov_value, pv_mtime_nsec) == 32);
static_assert(offsetof(velk_prov_value, pv_size) == 40);
static_assert(offsetof(velk_prov_value, pv_written_ns) == 48);
static_assert(offsetof(velk_prov_value, pv_seq) == 56);
static_assert(offsetof(velk_prov_value, pv_path_len) == 64);
static_assert(offsetof(velk_prov_value, pv_script_len) == 66);
static_assert(offsetof(velk_prov_value, pv_request_len) == 68);
static_assert(offsetof(velk_prov_value, pv_reserved) == 70);
static_assert(sizeof(velk_prov_value) == 72);

constexpr uint32_t kMagic = 0x31525056u;  // "VPR1"
constexpr size_t kValueMax = sizeof(velk_prov_value) + VELK_PROV_PATH_MAX +
                             VELK_PROV_SCRIPT_MAX + VELK_PROV_REQUEST_MAX;
// How many times a write that found the map full evicts and tries again.
constexpr int kFullRetries = 4;
// Reader slots in the lock file: each process that has the store open holds
// one for as long as it is open (the handle reuses its read transaction),
// so this bounds the workers of a server; LMDB's default, 126, is below
// what one busy php-fpm pool runs. 64 bytes a slot: 256 KiB of lock file.
constexpr unsigned kMaxReaders = 4096;

// Bumped in the child of every fork: a handle opened under another value
// belongs to the parent. A counter read costs nothing, getpid() a system
// call on every lookup.
unsigned long velk_prov_fork_gen = 0;
pthread_once_t velk_prov_atfork_once = PTHREAD_ONCE_INIT;
void velk_prov_on_fork_child() { velk_prov_fork_gen++; }
void velk_prov_register_atfork() {
  pthread_atfork(nullptr, nullptr, velk_prov_on_fork_child);
}

void put_be64(unsigned char *p, uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    p[i] = (unsigned char)(v & 0xFF);
    v >>= 8;
  }
}

uint64_t get_be64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

}  // namespace

struct velk_prov_store {
  MDB_env *env;
  MDB_dbi files;
  MDB_dbi age;
  MDB_txn *reader;     // a reset read transaction, renewed for each read
  unsigned long gen;   // velk_prov_fork_gen when opened
  uint32_t max_records;
  bool writable;
  // Texts of the last record read, terminated, for velk_prov_record.
  char path[VELK_PROV_PATH_MAX + 1];
  char script[VELK_PROV_SCRIPT_MAX + 1];
  char request[VELK_PROV_REQUEST_MAX + 1];
};

namespace {

int32_t from_errno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return VELK_PROV_ERR_MISSING;
    case EACCES:
    case EPERM:
    case EROFS:
      return VELK_PROV_ERR_ACCESS;
    default:
      return VELK_PROV_ERR_STORE;
  }
}

int32_t from_mdb(int rc) {
  if (rc == 0) return VELK_PROV_OK;
  if (rc > 0) return from_errno(rc);
  switch (rc) {
    case MDB_INVALID:
    case MDB_VERSION_MISMATCH:
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND:
    case MDB_INCOMPATIBLE:
      return VELK_PROV_ERR_DAMAGED;
    case MDB_MAP_FULL:
      return VELK_PROV_ERR_FULL;
    default:
      return VELK_PROV_ERR_STORE;
  }
}

bool usable(const velk_prov_store *s) { return s != nullptr && s->gen == velk_prov_fork_gen; }

int32_t check_handle(const velk_prov_store *s) {
  if (s == nullptr) return VELK_PROV_ERR_ARG;
  return s->gen == velk_prov_fork_gen ? VELK_PROV_OK : VELK_PROV_ERR_FORKED;
}

void ident_key(unsigned char key[16], uint64_t dev, uint64_t ino) {
  put_be64(key, dev);
  put_be64(key + 8, ino);
}

// A read transaction on the handle's reused reader. A full reader table
// (slots held by processes that died) is cleared once and tried again.
int begin_read(velk_prov_store *s, MDB_txn **txn) {
  for (int attempt = 0; attempt < 2; attempt++) {
    int rc = s->reader != nullptr ? mdb_txn_renew(s->reader)
                                  : mdb_txn_begin(s->env, nullptr, MDB_RDONLY, &s->reader);
    if (rc == 0) {
      *txn = s->reader;
      return 0;
    }
    if (rc == MDB_READERS_FULL && attempt == 0) {
      int dead = 0;
      mdb_reader_check(s->env, &dead);
      continue;
    }
    if (s->reader != nullptr) {
      mdb_txn_abort(s->reader);
      s->reader = nullptr;
    }
    return rc;
  }
  return MDB_READERS_FULL;
}

void end_read(velk_prov_store *s) { mdb_txn_reset(s->reader); }

// The value v (n bytes) checked and copied into out, its texts into the
// handle's buffers.
int32_t decode(velk_prov_store *s, const void *v, size_t n, velk_prov_record *out) {
  velk_prov_value h;
  if (n < sizeof h || n > kValueMax) return VELK_PROV_ERR_DAMAGED;
  memcpy(&h, v, sizeof h);
  if (h.pv_magic != kMagic || h.pv_path_len > VELK_PROV_PATH_MAX ||
      h.pv_script_len > VELK_PROV_SCRIPT_MAX || h.pv_request_len > VELK_PROV_REQUEST_MAX ||
      sizeof h + h.pv_path_len + h.pv_script_len + h.pv_request_len != n)
    return VELK_PROV_ERR_DAMAGED;
  if (out == nullptr) return VELK_PROV_OK;
  const char *text = (const char *)v + sizeof h;
  memcpy(s->path, text, h.pv_path_len);
  s->path[h.pv_path_len] = '\0';
  memcpy(s->script, text + h.pv_path_len, h.pv_script_len);
  s->script[h.pv_script_len] = '\0';
  memcpy(s->request, text + h.pv_path_len + h.pv_script_len, h.pv_request_len);
  s->request[h.pv_request_len] = '\0';
  out->ident.dev = h.pv_dev;
  out->ident.ino = h.pv_ino;
  out->ident.mtime_sec = h.pv_mtime_sec;
  out->ident.mtime_nsec = h.pv_mtime_nsec;
  out->ident.size = h.pv_size;
  out->why = h.pv_why;
  out->written_ns = h.pv_written_ns;
  out->seq = h.pv_seq;
  out->path = s->path;
  out->script = s->script;
  out->request = s->request;
  return VELK_PROV_OK;
}

size_t bounded_len(const char *t, size_t max) { return t == nullptr ? 0 : strnlen(t, max); }

// Deletes the oldest n records inside txn. Returns an LMDB code.
int evict_oldest(velk_prov_store *s, MDB_txn *txn, uint64_t n) {
  MDB_cursor *cur = nullptr;
  int rc = mdb_cursor_open(txn, s->age, &cur);
  if (rc != 0) return rc;
  MDB_val k, v;
  for (uint64_t i = 0; i < n; i++) {
    rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
    if (rc == MDB_NOTFOUND) {
      rc = 0;
      break;
    }
    if (rc != 0) break;
    if (v.mv_size == 16) {
      MDB_val fk = {16, v.mv_data};
      rc = mdb_del(txn, s->files, &fk, nullptr);
      if (rc != 0 && rc != MDB_NOTFOUND) break;
    }
    rc = mdb_cursor_del(cur, 0);
    if (rc != 0) break;
  }
  mdb_cursor_close(cur);
  return rc;
}

// One attempt at the put, in its own write transaction.
int put_once(velk_prov_store *s, const velk_prov_record *rec, bool keep_why) {
  MDB_txn *txn = nullptr;
  int rc = mdb_txn_begin(s->env, nullptr, 0, &txn);
  if (rc != 0) return rc;
  unsigned char key[16];
  ident_key(key, rec->ident.dev, rec->ident.ino);
  MDB_val fk = {sizeof key, key};
  MDB_val old;
  uint32_t why = rec->why & VELK_PROV_WHY_ALL;
  MDB_stat st;
  MDB_cursor *cur = nullptr;
  unsigned char agekey[8];
  uint64_t seq = 1;
  MDB_val ak, av;

  // A record of the same file is replaced: its age entry goes with it.
  rc = mdb_get(txn, s->files, &fk, &old);
  if (rc == 0) {
    velk_prov_value h;
    if (old.mv_size >= sizeof h) {
      memcpy(&h, old.mv_data, sizeof h);
      if (h.pv_magic == kMagic) {
        if (keep_why) why |= h.pv_why & VELK_PROV_WHY_ALL;
        put_be64(agekey, h.pv_seq);
        MDB_val ok = {8, agekey};
        rc = mdb_del(txn, s->age, &ok, nullptr);
        if (rc != 0 && rc != MDB_NOTFOUND) goto fail;
      }
    }
    rc = mdb_del(txn, s->files, &fk, nullptr);
    if (rc != 0) goto fail;
  } else if (rc != MDB_NOTFOUND) {
    goto fail;
  }
  // At the bound, the oldest goes first.
  rc = mdb_stat(txn, s->files, &st);
  if (rc != 0) goto fail;
  if (st.ms_entries >= s->max_records) {
    rc = evict_oldest(s, txn, st.ms_entries - s->max_records + 1);
    if (rc != 0) goto fail;
  }
  // The next sequence number: one past the newest.
  rc = mdb_cursor_open(txn, s->age, &cur);
  if (rc != 0) goto fail;
  rc = mdb_cursor_get(cur, &ak, &av, MDB_LAST);
  if (rc == 0 && ak.mv_size == 8) seq = get_be64((const unsigned char *)ak.mv_data) + 1;
  mdb_cursor_close(cur);
  if (rc != 0 && rc != MDB_NOTFOUND) goto fail;
  {
    size_t pl = bounded_len(rec->path, VELK_PROV_PATH_MAX);
    size_t sl = bounded_len(rec->script, VELK_PROV_SCRIPT_MAX);
    size_t rl = bounded_len(rec->request, VELK_PROV_REQUEST_MAX);
    velk_prov_value h;
    h.pv_magic = kMagic;
    h.pv_why = why;
    h.pv_dev = rec->ident.dev;
    h.pv_ino = rec->ident.ino;
    h.pv_mtime_sec = rec->ident.mtime_sec;
    h.pv_mtime_nsec = rec->ident.mtime_nsec;
    h.pv_size = rec->ident.size;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    h.pv_written_ns = rec->written_ns != 0 ? rec->written_ns
                                           : (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
    h.pv_seq = seq;
    h.pv_path_len = (uint16_t)pl;
    h.pv_script_len = (uint16_t)sl;
    h.pv_request_len = (uint16_t)rl;
    h.pv_reserved = 0;
    MDB_val val = {sizeof h + pl + sl + rl, nullptr};
    rc = mdb_put(txn, s->files, &fk, &val, MDB_RESERVE);
    if (rc != 0) goto fail;
    unsigned char *dst = (unsigned char *)val.mv_data;
    memcpy(dst, &h, sizeof h);
    if (pl) memcpy(dst + sizeof h, rec->path, pl);
    if (sl) memcpy(dst + sizeof h + pl, rec->script, sl);
    if (rl) memcpy(dst + sizeof h + pl + sl, rec->request, rl);
  }
  put_be64(agekey, seq);
  ak = {8, agekey};
  av = {sizeof key, key};
  rc = mdb_put(txn, s->age, &ak, &av, 0);
  if (rc != 0) goto fail;
  return mdb_txn_commit(txn);
fail:
  mdb_txn_abort(txn);
  return rc;
}

}  // namespace

extern "C" {

VELK_API int32_t velk_prov_open(velk_prov_store **out, const char *dir, int writable,
                                const velk_prov_limits *limits) {
  if (out == nullptr || dir == nullptr || *dir == '\0') return VELK_PROV_ERR_ARG;
  *out = nullptr;
  pthread_once(&velk_prov_atfork_once, velk_prov_register_atfork);
  char path[VELK_PATH_MAX];
  size_t dl = strlen(dir);
  if (dl + 1 + sizeof VELK_PROV_FILE_NAME + 5 >= sizeof path) return VELK_PROV_ERR_ARG;
  memcpy(path, dir, dl);
  if (path[dl - 1] != '/') path[dl++] = '/';
  memcpy(path + dl, VELK_PROV_FILE_NAME, sizeof VELK_PROV_FILE_NAME);

  struct stat dst;
  if (stat(dir, &dst) != 0) return from_errno(errno);
  if (!S_ISDIR(dst.st_mode)) return VELK_PROV_ERR_MISSING;
  // A file that is there but is not a regular file (a FIFO, a device) is
  // refused before LMDB opens it: opening a FIFO would block the worker.
  struct stat fst;
  bool exists = lstat(path, &fst) == 0;
  if (exists && !S_ISREG(fst.st_mode)) return VELK_PROV_ERR_DAMAGED;
  if (!exists && !writable) return VELK_PROV_ERR_MISSING;

  velk_prov_store *s = (velk_prov_store *)calloc(1, sizeof *s);
  if (s == nullptr) return VELK_PROV_ERR_STORE;
  s->gen = velk_prov_fork_gen;
  s->writable = writable != 0;
  uint64_t map_size = limits != nullptr && limits->map_size != 0 ? limits->map_size
                                                                  : VELK_PROV_DEFAULT_MAP_SIZE;
  s->max_records = limits != nullptr && limits->max_records != 0 ? limits->max_records
                                                                  : VELK_PROV_DEFAULT_MAX_RECORDS;
  int rc = mdb_env_create(&s->env);
  if (rc == 0) rc = mdb_env_set_maxdbs(s->env, 2);
  if (rc == 0) rc = mdb_env_set_maxreaders(s->env, kMaxReaders);
  if (rc == 0) rc = mdb_env_set_mapsize(s->env, (size_t)map_size);
  // NOSUBDIR: one file and its "-lock" beside it. NOTLS: a read
  // transaction's reader slot belongs to the transaction, so the handle
  // keeps one and renews it. NOMETASYNC: a commit syncs the data but not
  // the meta page, so a power loss may undo the last write, never damage
  // the store; a worker that dies loses nothing it committed.
  unsigned flags = MDB_NOSUBDIR | MDB_NOTLS | MDB_NOMETASYNC | (writable ? 0 : MDB_RDONLY);
  if (rc == 0) rc = mdb_env_open(s->env, path, flags, 0660);
  int32_t result = from_mdb(rc);
  if (rc == 0) {
    int dead = 0;
    mdb_reader_check(s->env, &dead);
    // A file shorter than the pages its meta page counts would fault
    // (SIGBUS) on the first read past its end: refuse it here.
    MDB_envinfo info;
    MDB_stat est;
    int fd = -1;
    struct stat now;
    if (mdb_env_info(s->env, &info) != 0 || mdb_env_stat(s->env, &est) != 0 ||
        mdb_env_get_fd(s->env, &fd) != 0 || fstat(fd, &now) != 0 ||
        (uint64_t)now.st_size < ((uint64_t)info.me_last_pgno + 1) * est.ms_psize) {
      result = VELK_PROV_ERR_DAMAGED;
    }
  }
  if (result == VELK_PROV_OK) {
    MDB_txn *txn = nullptr;
    rc = mdb_txn_begin(s->env, nullptr, writable ? 0 : MDB_RDONLY, &txn);
    unsigned dbflags = writable ? MDB_CREATE : 0;
    if (rc == 0) rc = mdb_dbi_open(txn, "files", dbflags, &s->files);
    if (rc == 0) rc = mdb_dbi_open(txn, "age", dbflags, &s->age);
    if (rc == 0) {
      rc = mdb_txn_commit(txn);
    } else if (txn != nullptr) {
      mdb_txn_abort(txn);
    }
    // A read-only open of a store no writer has finished creating has no
    // databases yet: nothing recorded.
    result = rc == MDB_NOTFOUND ? VELK_PROV_ERR_MISSING : from_mdb(rc);
  }
  if (result != VELK_PROV_OK) {
    if (s->env != nullptr) mdb_env_close(s->env);
    free(s);
    return result;
  }
  *out = s;
  return VELK_PROV_OK;
}

VELK_API void velk_prov_close(velk_prov_store *s) {
  if (s == nullptr) return;
  if (usable(s)) {
    if (s->reader != nullptr) mdb_txn_abort(s->reader);
    mdb_env_close(s->env);
  }
  // From a forked child the environment (its mapping, its descriptors, its
  // reader slot) is the parent's: closing it here would release the
  // parent's locks. Only the handle's own memory goes.
  free(s);
}

VELK_API int32_t velk_prov_stat(const char *path, velk_prov_ident *out) {
  if (path == nullptr || out == nullptr) return VELK_PROV_ERR_ARG;
  struct stat st;
  if (stat(path, &st) != 0) return VELK_PROV_ERR_STAT;
  out->dev = (uint64_t)st.st_dev;
  out->ino = (uint64_t)st.st_ino;
  out->mtime_sec = (int64_t)st.st_mtim.tv_sec;
  out->mtime_nsec = (int64_t)st.st_mtim.tv_nsec;
  out->size = (int64_t)st.st_size;
  return VELK_PROV_OK;
}

VELK_API int32_t velk_prov_put(velk_prov_store *s, const velk_prov_record *rec, int keep_why) {
  int32_t h = check_handle(s);
  if (h != VELK_PROV_OK) return h;
  if (rec == nullptr || !s->writable) return VELK_PROV_ERR_ARG;
  int rc = put_once(s, rec, keep_why != 0);
  // The map is full before the record bound. Pages freed by a transaction
  // are reused only once it has committed, so the oldest records go in a
  // transaction of their own (an eighth of them, at least one, doubling on
  // each further try) before the put is tried again; when even that finds
  // no room, every record goes.
  uint64_t evict = 0;
  for (int attempt = 0; rc == MDB_MAP_FULL && attempt < kFullRetries; attempt++) {
    int64_t n = velk_prov_count(s);
    if (evict == 0) evict = n > 8 ? (uint64_t)n / 8 : 1;
    MDB_txn *txn = nullptr;
    rc = mdb_txn_begin(s->env, nullptr, 0, &txn);
    if (rc != 0) break;
    rc = evict_oldest(s, txn, evict);
    rc = rc == 0 ? mdb_txn_commit(txn) : (mdb_txn_abort(txn), rc);
    if (rc == MDB_MAP_FULL || attempt == kFullRetries - 1) {
      int32_t cleared = velk_prov_clear(s);
      if (cleared != VELK_PROV_OK) return cleared;
    } else if (rc != 0) {
      break;
    }
    rc = put_once(s, rec, keep_why != 0);
    evict *= 2;
  }
  return from_mdb(rc);
}

VELK_API int32_t velk_prov_get(velk_prov_store *s, const velk_prov_ident *id,
                               velk_prov_record *out) {
  int32_t h = check_handle(s);
  if (h != VELK_PROV_OK) return h;
  if (id == nullptr) return VELK_PROV_ERR_ARG;
  MDB_txn *txn = nullptr;
  int rc = begin_read(s, &txn);
  if (rc != 0) return from_mdb(rc);
  unsigned char key[16];
  ident_key(key, id->dev, id->ino);
  MDB_val k = {sizeof key, key}, v;
  rc = mdb_get(txn, s->files, &k, &v);
  int32_t result;
  if (rc == MDB_NOTFOUND) {
    result = VELK_PROV_NOT_FOUND;
  } else if (rc != 0) {
    result = from_mdb(rc);
  } else {
    velk_prov_record local;
    velk_prov_record *dst = out != nullptr ? out : &local;
    result = decode(s, v.mv_data, v.mv_size, dst);
    if (result == VELK_PROV_OK) {
      const velk_prov_ident &r = dst->ident;
      result = r.mtime_sec == id->mtime_sec && r.mtime_nsec == id->mtime_nsec &&
                       r.size == id->size
                   ? VELK_PROV_FOUND
                   : VELK_PROV_CHANGED;
    }
  }
  end_read(s);
  return result;
}

VELK_API int32_t velk_prov_foreach(velk_prov_store *s, velk_prov_visit_fn fn, void *ctx) {
  int32_t h = check_handle(s);
  if (h != VELK_PROV_OK) return h;
  if (fn == nullptr) return VELK_PROV_ERR_ARG;
  MDB_txn *txn = nullptr;
  int rc = begin_read(s, &txn);
  if (rc != 0) return from_mdb(rc);
  MDB_cursor *cur = nullptr;
  rc = mdb_cursor_open(txn, s->age, &cur);
  int32_t result = from_mdb(rc);
  if (rc == 0) {
    MDB_val k, v;
    for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      if (v.mv_size != 16) continue;
      MDB_val fk = {16, v.mv_data}, fv;
      if (mdb_get(txn, s->files, &fk, &fv) != 0) continue;
      velk_prov_record rec;
      if (decode(s, fv.mv_data, fv.mv_size, &rec) != VELK_PROV_OK) continue;
      if (fn(&rec, ctx) != 0) break;
    }
    result = rc == 0 || rc == MDB_NOTFOUND ? VELK_PROV_OK : from_mdb(rc);
    mdb_cursor_close(cur);
  }
  end_read(s);
  return result;
}

VELK_API int32_t velk_prov_clear(velk_prov_store *s) {
  int32_t h = check_handle(s);
  if (h != VELK_PROV_OK) return h;
  if (!s->writable) return VELK_PROV_ERR_ARG;
  MDB_txn *txn = nullptr;
  int rc = mdb_txn_begin(s->env, nullptr, 0, &txn);
  if (rc != 0) return from_mdb(rc);
  rc = mdb_drop(txn, s->files, 0);
  if (rc == 0) rc = mdb_drop(txn, s->age, 0);
  if (rc == 0) return from_mdb(mdb_txn_commit(txn));
  mdb_txn_abort(txn);
  return from_mdb(rc);
}

VELK_API int64_t velk_prov_count(velk_prov_store *s) {
  int32_t h = check_handle(s);
  if (h != VELK_PROV_OK) return h;
  MDB_txn *txn = nullptr;
  int rc = begin_read(s, &txn);
  if (rc != 0) return from_mdb(rc);
  MDB_stat st;
  rc = mdb_stat(txn, s->files, &st);
  end_read(s);
  return rc == 0 ? (int64_t)st.ms_entries : from_mdb(rc);
}

VELK_API const char *velk_prov_strerror(int32_t rc) {
  switch (rc) {
    case VELK_PROV_OK:
      return "ok";
    case VELK_PROV_FOUND:
      return "recorded";
    case VELK_PROV_NOT_FOUND:
      return "not recorded";
    case VELK_PROV_CHANGED:
      return "recorded, modified since";
    case VELK_PROV_ERR_ARG:
      return "invalid argument";
    case VELK_PROV_ERR_MISSING:
      return "missing";
    case VELK_PROV_ERR_ACCESS:
      return "permission denied";
    case VELK_PROV_ERR_DAMAGED:
      return "damaged";
    case VELK_PROV_ERR_FULL:
      return "full";
    case VELK_PROV_ERR_FORKED:
      return "opened by another process";
    case VELK_PROV_ERR_STAT:
      return "cannot stat the file";
    default:
      return "store failure";
  }
}

}  // extern "C"
