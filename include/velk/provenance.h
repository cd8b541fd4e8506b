/* provenance.h - the files a request wrote, remembered across requests.
 *
 * A file whose content or name came from a request (or an upload stored
 * under a name of the application's choosing) is recorded here when it is
 * written; a later request that includes it, or asks for it as its entry
 * script, finds it here whichever worker runs it. The store is one LMDB
 * environment (a single file and its lock file) shared by every worker of
 * the server and kept across restarts.
 *
 * Where it sits: the PHP host records and looks up, `velk_rules provenance`
 * lists and clears; the decision engine never reads it (the host turns a
 * lookup into a fact of the call before the engine checks it). So it is a
 * module of its own above the engine library, standing on nothing but LMDB,
 * compiled with the engine's flags (no exceptions, no RTTI) because it runs
 * inside every PHP worker, and linked into the host beside the engine.
 *
 * Identity. A record is keyed by the file's device and inode, not by its
 * name: a rename, a hard link, a symbolic link, a path with `.`, `..` or
 * doubled slashes all reach the same record, and a name reused by another
 * file does not. A record matches only while the file's modification time
 * (to the nanosecond) and size are what they were when it was recorded: a
 * file the application rewrote since is judged by what it is now.
 *
 * Bounds. At most `max_records` records (oldest out, by the order they were
 * written) in a map of `map_size` bytes, fixed when the environment is
 * created; a write that does not fit evicts the oldest records and is tried
 * again. The defaults (VELK_PROV_DEFAULT_*) hold about 65 536 records in
 * at most 64 MiB on disk.
 *
 * Processes. Up to 4096 processes may have the store open at once (each
 * holds one reader slot while it is open). An environment is never used
 * across fork: a handle remembers
 * the process that opened it, and every call from another process (a forked
 * FPM worker) reports VELK_PROV_ERR_FORKED; the host opens lazily, in the
 * worker, at first use. LMDB's writer lock makes concurrent writers take
 * turns; readers never wait. A reader slot left by a process that died is
 * freed when a handle is opened and whenever the reader table is full.
 *
 * Failure. Nothing here aborts or throws: a missing directory, a file that
 * is not an LMDB environment, a truncated one, a permission refused, a full
 * map that eviction cannot free, all come back as negative codes, and the
 * caller goes on without provenance facts (the host logs one line). */
#ifndef VELK_PROVENANCE_H
#define VELK_PROVENANCE_H

#include "export.h"

VELK_EXTERN_C_BEGIN

/* The directory the host keeps the store in; the file in it. */
#define VELK_PROV_DEFAULT_DIR "/var/lib/velk"
#define VELK_PROV_FILE_NAME "provenance.mdb"

#define VELK_PROV_DEFAULT_MAP_SIZE (64u * 1024u * 1024u)
#define VELK_PROV_DEFAULT_MAX_RECORDS 65536u

/* Results. Lookups answer FOUND / NOT_FOUND / CHANGED; everything else that
 * succeeds answers OK. */
#define VELK_PROV_OK 0
#define VELK_PROV_FOUND 1
#define VELK_PROV_NOT_FOUND 2
/* The file is known, but was modified since it was recorded. */
#define VELK_PROV_CHANGED 3
#define VELK_PROV_ERR_ARG (-1)       /* a NULL or oversized argument */
#define VELK_PROV_ERR_MISSING (-2)   /* the directory (or, read-only, the file) is not there */
#define VELK_PROV_ERR_ACCESS (-3)    /* permission refused */
#define VELK_PROV_ERR_DAMAGED (-4)   /* not an LMDB environment, or truncated */
#define VELK_PROV_ERR_FULL (-5)      /* the map is full even after eviction */
#define VELK_PROV_ERR_FORKED (-6)    /* the handle was opened by another process */
#define VELK_PROV_ERR_STORE (-7)     /* any other LMDB failure */
#define VELK_PROV_ERR_STAT (-8)      /* the file to record or look up cannot be stat'ed */

/* Why a file was recorded: a set of these bits. */
#define VELK_PROV_WHY_CONTENT 1u   /* its content came from the request */
#define VELK_PROV_WHY_NAME 2u      /* its name came from the request */
#define VELK_PROV_WHY_UPLOAD 4u    /* an uploaded file moved, copied or renamed there */
#define VELK_PROV_WHY_CARRIED 8u   /* copied or renamed from a recorded file */
#define VELK_PROV_WHY_ALL 15u

/* Limits of a store; zero fields take the defaults. */
typedef struct velk_prov_limits {
  uint64_t map_size;
  uint32_t max_records;
} velk_prov_limits;

/* The identity of a file as stat(2) reports it. */
typedef struct velk_prov_ident {
  uint64_t dev;
  uint64_t ino;
  int64_t mtime_sec;
  int64_t mtime_nsec;
  int64_t size;
} velk_prov_ident;

/* One record as it is written and read back. path, script and request are
 * NUL-terminated; a record read back points into a buffer of the handle
 * that stays valid until the next call on the same handle. Longer texts are
 * cut at the field maxima below. */
#define VELK_PROV_PATH_MAX 4095u
#define VELK_PROV_SCRIPT_MAX 1023u
#define VELK_PROV_REQUEST_MAX 511u

typedef struct velk_prov_record {
  velk_prov_ident ident;
  uint32_t why;
  int64_t written_ns;   /* wall-clock time of the record, ns since the epoch */
  uint64_t seq;         /* order of writing: larger is newer */
  const char *path;     /* the written path as the host resolved it */
  const char *script;   /* the script that wrote it */
  const char *request;  /* the request that wrote it ("" outside one) */
} velk_prov_record;

typedef struct velk_prov_store velk_prov_store;

/* Opens (creating when writable is set and it is missing) the store in dir.
 * *out is set on VELK_PROV_OK only; close it with velk_prov_close. A store
 * that exists keeps the map size it was created with when that is larger. */
VELK_API int32_t velk_prov_open(velk_prov_store **out, const char *dir, int writable,
                                const velk_prov_limits *limits);

/* Closes the handle. From a process that did not open it, frees only the
 * handle's own memory and leaves the environment (which belongs to the
 * parent) alone. */
VELK_API void velk_prov_close(velk_prov_store *s);

/* The identity of the file path names now (following symbolic links, as
 * include does). VELK_PROV_OK or VELK_PROV_ERR_STAT. */
VELK_API int32_t velk_prov_stat(const char *path, velk_prov_ident *out);

/* Records the file: rec->ident says which, the rest describes the write.
 * A record for the same device and inode is replaced (its why bits kept
 * when keep_why is set, for a file written to again); the oldest records
 * go when the store is at its bound. */
VELK_API int32_t velk_prov_put(velk_prov_store *s, const velk_prov_record *rec, int keep_why);

/* Looks the file up by its identity. FOUND when it is recorded and
 * unchanged, CHANGED when recorded but modified since, NOT_FOUND, or an
 * error. out (may be NULL) receives the record on FOUND and CHANGED. */
VELK_API int32_t velk_prov_get(velk_prov_store *s, const velk_prov_ident *id,
                               velk_prov_record *out);

/* Calls fn for every record, oldest first, until it returns non-zero.
 * The record is valid during the call only. */
typedef int (*velk_prov_visit_fn)(const velk_prov_record *rec, void *ctx);
VELK_API int32_t velk_prov_foreach(velk_prov_store *s, velk_prov_visit_fn fn, void *ctx);

/* Removes every record. */
VELK_API int32_t velk_prov_clear(velk_prov_store *s);

/* How many records the store holds (>= 0), or an error. */
VELK_API int64_t velk_prov_count(velk_prov_store *s);

/* A short text for a result code. */
VELK_API const char *velk_prov_strerror(int32_t rc);

VELK_EXTERN_C_END

#endif
