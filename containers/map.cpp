// String map: chained hash map from NUL-terminated keys to fixed-size values.
//
// The byte layout (include/velk/containers.h) is shared with the rule files,
// and so are two behaviours a reader of a file can observe: the key hash and
// the order in which growth re-inserts the nodes, which fixes the iteration
// order. Nodes and bucket arrays may lie at any byte of a region; all access
// goes through the packed records, never through aligned pointers.

#include <cstdlib>
#include <cstring>

#include "containers/containers.h"
#include "util/bytes.h"

namespace {

// ---- Heap allocator --------------------------------------------------------

void* heap_alloc(void*, size_t size) { return std::malloc(size); }
void* heap_realloc(void*, void* p, size_t size) { return std::realloc(p, size); }
void heap_free(void*, void* p) { std::free(p); }

constexpr velk_allocator kHeapAllocator = {nullptr, heap_alloc, heap_realloc, heap_free};

// ---- Nodes -----------------------------------------------------------------

// Only the first bytes of a key enter its hash, so that hashing a long path
// costs no more than hashing a short one.
constexpr size_t kHashedKeyBytes = 16;

// Key area: the key and its NUL, rounded up so the value area of a heap node
// stays 8-byte aligned.
constexpr size_t key_area_size(size_t key_len) { return (key_len + 1 + 7) & ~size_t{7}; }

char* node_key(map_node* n) { return reinterpret_cast<char*>(n) + MAP_NODE_KEY_OFFSET; }

// Allocates a node for key with an unwritten value area of value_size bytes.
map_node* alloc_node(const char* key, uint32_t hash, int value_size, const velk_allocator* a) {
  if (value_size < 0) return nullptr;
  const size_t key_len = std::strlen(key);
  const size_t key_area = key_area_size(key_len);
  char* raw = static_cast<char*>(
      a->alloc_fn(a->context, MAP_NODE_KEY_OFFSET + key_area + static_cast<size_t>(value_size)));
  if (raw == nullptr) return nullptr;
  auto* n = reinterpret_cast<map_node*>(raw);
  n->hash = hash;
  n->value_size = static_cast<uint32_t>(value_size);
  n->value = raw + MAP_NODE_KEY_OFFSET + key_area;
  n->next = nullptr;
  std::memcpy(raw + MAP_NODE_KEY_OFFSET, key, key_len + 1);
  return n;
}

// A node for key holding value_size bytes copied from value.
map_node* make_node(const char* key, uint32_t hash, const void* value, int value_size,
                    const velk_allocator* a) {
  map_node* n = alloc_node(key, hash, value_size, a);
  if (n != nullptr && value_size > 0) std::memcpy(n->value, value, static_cast<size_t>(value_size));
  return n;
}

// A node found by lookup, with the link that points at it: the previous node
// of its chain, or the bucket's head when prev is null.
struct map_link {
  map_node* node;
  map_node* prev;
  uint32_t bucket;
};

// Walks the key's chain comparing the stored hash before the strings.
map_link lookup(const map_core* m, const char* key, uint32_t hash) {
  map_link l{nullptr, nullptr, 0};
  if (m->bucket_count == 0 || m->buckets == nullptr) return l;
  l.bucket = hash & (m->bucket_count - 1);
  for (map_node* n = m->buckets[l.bucket].head; n != nullptr; l.prev = n, n = n->next) {
    if (n->hash == hash && std::strcmp(node_key(n), key) == 0) {
      l.node = n;
      return l;
    }
  }
  return l;
}

void relink(map_core* m, const map_link& l, map_node* replacement) {
  if (l.prev != nullptr)
    l.prev->next = replacement;
  else
    m->buckets[l.bucket].head = replacement;
}

// Regathers every node and re-inserts it into a bucket array of
// bucket_count entries. 0, or -1 when the array could not be reallocated (or
// bucket_count is 0): the map then keeps its old array and all its nodes.
//
// Gathers every node into one list, visiting the buckets from the last down
// to 0 and each chain from its head and pushing each node onto the front, so
// the list holds bucket 0's nodes in reverse chain order, then bucket 1's,
// and so on; then re-inserts the list in that order at the heads of the new
// chains. Files built by other producers follow the same order, which is what
// makes iteration order part of the format.
int resize(map_core* m, uint32_t bucket_count, const velk_allocator* a) {
  if (bucket_count == 0) return -1;
  map_node* gathered = nullptr;
  for (uint32_t i = m->bucket_count; i-- > 0;) {
    map_node* n = m->buckets[i].head;
    while (n != nullptr) {
      map_node* next = n->next;
      n->next = gathered;
      gathered = n;
      n = next;
    }
  }
  void* grown = a->realloc_fn(a->context, m->buckets, size_t{bucket_count} * sizeof(map_bucket));
  if (grown != nullptr) {
    m->buckets = static_cast<map_bucket*>(grown);
    m->bucket_count = bucket_count;
  }
  // After a failed reallocation the old array is still ours: the nodes go
  // back into it. Without an old array there were no nodes.
  if (m->buckets != nullptr) {
    std::memset(static_cast<void*>(m->buckets), 0, size_t{m->bucket_count} * sizeof(map_bucket));
    while (gathered != nullptr) {
      map_node* next = gathered->next;
      map_bucket& b = m->buckets[gathered->hash & (m->bucket_count - 1)];
      gathered->next = b.head;
      b.head = gathered;
      gathered = next;
    }
  }
  return grown != nullptr ? 0 : -1;
}

// Adds a node that is not yet in the map, growing first when the node count
// would exceed the bucket count. On failure the node is freed and the map is
// unchanged.
int insert_new(map_core* m, map_node* n, const velk_allocator* a) {
  if (m->node_count >= m->bucket_count) {
    // Defensive: a bucket count of 2^31 cannot double in 32 bits.
    const uint32_t grown = m->bucket_count == 0 ? 1 : m->bucket_count * 2;
    if (grown == 0 || resize(m, grown, a) != 0) {
      a->free_fn(a->context, n);
      return -1;
    }
  }
  map_bucket& b = m->buckets[n->hash & (m->bucket_count - 1)];
  n->next = b.head;
  b.head = n;
  m->node_count++;
  return 0;
}

}  // namespace

// ---- Allocators ------------------------------------------------------------

const velk_allocator* velk_heap_allocator() { return &kHeapAllocator; }

// ---- Interface -------------------------------------------------------------

uint32_t map_hash_(const char* key) {
  uint32_t h = 5381;
  for (size_t i = 0; i < kHashedKeyBytes && key[i] != '\0'; i++) {
    // The byte enters as a signed char, sign-extended: 0xE9 XORs 0xFFFFFFE9.
    h = (h * 33) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(key[i])));
  }
  return h;
}

void* map_get_(const map_core* m, const char* key) {
  const map_link l = lookup(m, key, map_hash_(key));
  return l.node != nullptr ? l.node->value : nullptr;
}

int map_set_using_(map_core* m, const char* key, const void* value, int value_size,
                   const velk_allocator* a) {
  if (value_size < 0) return -1;
  const uint32_t hash = map_hash_(key);
  const map_link l = lookup(m, key, hash);
  if (l.node != nullptr) {
    if (static_cast<uint32_t>(value_size) <= l.node->value_size) {
      if (value_size > 0) std::memcpy(l.node->value, value, static_cast<size_t>(value_size));
      return 0;
    }
    // The new value does not fit the area fixed at creation: replace the
    // node by one of the new size at the same place in its chain, so the
    // iteration order does not change.
    map_node* n = make_node(key, hash, value, value_size, a);
    if (n == nullptr) return -1;
    n->next = l.node->next;
    relink(m, l, n);
    a->free_fn(a->context, l.node);
    return 0;
  }
  map_node* n = make_node(key, hash, value, value_size, a);
  if (n == nullptr) return -1;
  return insert_new(m, n, a);
}

int map_set_(map_core* m, const char* key, const void* value, int value_size) {
  return map_set_using_(m, key, value, value_size, &kHeapAllocator);
}

int map_increment_int_using_(map_core* m, const char* key, int value_size,
                             const velk_allocator* a) {
  if (value_size < 0) return -1;
  const uint32_t hash = map_hash_(key);
  const map_link l = lookup(m, key, hash);
  if (l.node != nullptr) {
    if (l.node->value_size < sizeof(int32_t)) return -1;
    void* v = l.node->value;
    velk::store_le<uint32_t>(v, velk::load_le<uint32_t>(v) + 1);  // wraps like int32 + 1
    return 0;
  }
  map_node* n = alloc_node(key, hash, value_size, a);
  if (n == nullptr) return -1;
  // The integer 1, then zeros: a value area larger than the integer never
  // reads past it.
  const int32_t one = 1;
  const size_t size = static_cast<size_t>(value_size);
  const size_t head = size < sizeof one ? size : sizeof one;
  char* v = static_cast<char*>(n->value);
  if (head > 0) std::memcpy(v, &one, head);
  if (size > head) std::memset(v + head, 0, size - head);
  return insert_new(m, n, a);
}

int map_increment_int_(map_core* m, const char* key, int value_size) {
  return map_increment_int_using_(m, key, value_size, &kHeapAllocator);
}

void map_remove_using_(map_core* m, const char* key, const velk_allocator* a) {
  const map_link l = lookup(m, key, map_hash_(key));
  if (l.node == nullptr) return;
  relink(m, l, l.node->next);
  a->free_fn(a->context, l.node);
  m->node_count--;
}

void map_remove_(map_core* m, const char* key) { map_remove_using_(m, key, &kHeapAllocator); }

map_iter map_iter_(void) { return map_iter{0xFFFFFFFFu, nullptr}; }

const char* map_next_(const map_core* m, map_iter* it) {
  if (it->node != nullptr && it->node->next != nullptr) {
    it->node = it->node->next;
    return node_key(it->node);
  }
  for (;;) {
    const uint32_t next = it->bucket_index + 1;  // from 0xFFFFFFFF this wraps to bucket 0
    if (next >= m->bucket_count) {
      // Parked at the end: later calls come back here and keep returning null.
      it->bucket_index = m->bucket_count;
      it->node = nullptr;
      return nullptr;
    }
    it->bucket_index = next;
    if (map_node* head = m->buckets[next].head; head != nullptr) {
      it->node = head;
      return node_key(head);
    }
  }
}

void* map_value_(const map_iter* it) { return it->node != nullptr ? it->node->value : nullptr; }

void map_deinit_using_(map_core* m, const velk_allocator* a) {
  for (uint32_t i = m->bucket_count; i-- > 0;) {
    map_node* n = m->buckets[i].head;
    while (n != nullptr) {
      map_node* next = n->next;
      a->free_fn(a->context, n);
      n = next;
    }
  }
  if (m->buckets != nullptr) a->free_fn(a->context, m->buckets);
  std::memset(static_cast<void*>(m), 0, sizeof *m);
}

void map_deinit_(map_core* m) { map_deinit_using_(m, &kHeapAllocator); }
