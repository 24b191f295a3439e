/* Reader of the mesh name map (see name_map.h). No allocation and no global state: the caller
 * owns the mapping and asks tav_names_unchanged whether the agent has replaced the file. */
#define _GNU_SOURCE 1
#include "names/name_map.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* Far above any mesh; a header claiming more is corrupt. */
#define TAV_NAMES_MAX_RECORDS (1u << 22)

static uint32_t rd32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

static uint16_t rd16(const unsigned char* p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

void tav_names_close(struct tav_names_map* m) {
  if (m->base) munmap((void*)m->base, m->size);
  memset(m, 0, sizeof *m);
}

int tav_names_open(struct tav_names_map* m, const char* path, uid_t trusted_uid) {
  struct stat st;
  void* p;
  const unsigned char* b;
  uint64_t tables;
  uint32_t domain_off, domain_len;
  int fd;

  memset(m, 0, sizeof *m);
  fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return -1;
  /* Anyone else who could write the map could point mesh names anywhere. */
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != trusted_uid || (st.st_mode & S_IWOTH) ||
      st.st_size < (off_t)TAV_NAMES_HEADER_SIZE || (uint64_t)st.st_size > (uint64_t)1 << 31) {
    close(fd);
    return -1;
  }
  p = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return -1;
  b = (const unsigned char*)p;
  m->base = b;
  m->size = (size_t)st.st_size;
  m->dev = st.st_dev;
  m->ino = st.st_ino;
  m->file_size = st.st_size;
  m->mtime = st.st_mtim;
  m->ctime = st.st_ctim;
  if (memcmp(b, TAV_NAMES_MAGIC, 8) != 0) goto bad;
  m->n_names = rd32(b + 8);
  m->n_addrs = rd32(b + 12);
  m->strings_off = rd32(b + 16);
  m->strings_len = rd32(b + 20);
  domain_off = rd32(b + 24);
  domain_len = rd32(b + 28);
  if (m->n_names > TAV_NAMES_MAX_RECORDS || m->n_addrs > TAV_NAMES_MAX_RECORDS) goto bad;
  tables = TAV_NAMES_HEADER_SIZE + (uint64_t)TAV_NAMES_RECORD_SIZE * (m->n_names + m->n_addrs);
  if (tables > m->strings_off || (uint64_t)m->strings_off + m->strings_len > m->size) goto bad;
  if ((uint64_t)domain_off + domain_len > m->strings_len || domain_len == 0) goto bad;
  m->domain = (const char*)b + m->strings_off + domain_off;
  m->domain_len = domain_len;
  return 0;
bad:
  tav_names_close(m);
  return -1;
}

int tav_names_unchanged(const struct tav_names_map* m, const char* path) {
  struct stat st;
  if (!m->base || lstat(path, &st) != 0) return 0;
  return st.st_dev == m->dev && st.st_ino == m->ino && st.st_size == m->file_size &&
         st.st_mtim.tv_sec == m->mtime.tv_sec && st.st_mtim.tv_nsec == m->mtime.tv_nsec &&
         st.st_ctim.tv_sec == m->ctime.tv_sec && st.st_ctim.tv_nsec == m->ctime.tv_nsec;
}

/* The record's string, or NULL when it points outside the strings. */
static const char* str_at(const struct tav_names_map* m, uint32_t off, size_t len) {
  if ((uint64_t)off + len > m->strings_len) return NULL;
  return (const char*)m->base + m->strings_off + off;
}

static int compare_key(const char* a, size_t alen, const char* b, size_t blen) {
  int c = memcmp(a, b, alen < blen ? alen : blen);
  if (c != 0) return c < 0 ? -1 : 1;
  return alen < blen ? -1 : alen > blen ? 1 : 0;
}

/* Record i's key compared with the query; 2 when the record is corrupt. */
static int compare_name(const struct tav_names_map* m, uint32_t i, const char* q, size_t qlen) {
  const unsigned char* r = m->base + TAV_NAMES_HEADER_SIZE + (size_t)i * TAV_NAMES_RECORD_SIZE;
  uint16_t key_len = rd16(r + 4), full_len = rd16(r + 6);
  const char* s = key_len <= full_len ? str_at(m, rd32(r), full_len) : NULL;
  if (!s) return 2;
  return compare_key(s, key_len, q, qlen);
}

static int fill_name_hit(const struct tav_names_map* m, uint32_t i, struct tav_names_hit* hit) {
  const unsigned char* r = m->base + TAV_NAMES_HEADER_SIZE + (size_t)i * TAV_NAMES_RECORD_SIZE;
  uint16_t full_len = rd16(r + 6);
  const char* s = str_at(m, rd32(r), full_len);
  if (!s) return 0;
  memcpy(hit->addr, r + 8, 4);
  hit->full = s;
  hit->full_len = full_len;
  return 1;
}

size_t tav_names_lookup(const struct tav_names_map* m, const char* name, struct tav_names_hit* hits,
                        size_t max) {
  char q[TAV_NAMES_MAX_NAME + 1];
  size_t len = 0, n = 0;
  uint32_t lo = 0, hi;
  int has_dot = 0;

  if (!m->base || !name) return 0;
  for (; name[len]; ++len) {
    char c = name[len];
    if (len >= TAV_NAMES_MAX_NAME) return 0;
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    if (c == '.') has_dot = 1;
    q[len] = c;
  }
  if (len > 0 && q[len - 1] == '.') --len; /* a rooted name */
  if (len == 0) return 0;
  /* Only names under the mesh domain and single labels: never anyone else's names. */
  if (has_dot && (len <= m->domain_len + 1 || q[len - m->domain_len - 1] != '.' ||
                  memcmp(q + len - m->domain_len, m->domain, m->domain_len) != 0)) {
    return 0;
  }
  hi = m->n_names;
  while (lo < hi) { /* first record whose key is not below the query */
    uint32_t mid = lo + (hi - lo) / 2;
    int c = compare_name(m, mid, q, len);
    if (c == 2) return 0;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  for (; lo < m->n_names && n < max && compare_name(m, lo, q, len) == 0; ++lo) {
    if (fill_name_hit(m, lo, &hits[n])) ++n;
  }
  return n;
}

int tav_names_reverse(const struct tav_names_map* m, const unsigned char addr[4], struct tav_names_hit* hit) {
  const unsigned char* table;
  uint32_t lo = 0, hi;

  if (!m->base) return 0;
  table = m->base + TAV_NAMES_HEADER_SIZE + (size_t)m->n_names * TAV_NAMES_RECORD_SIZE;
  hi = m->n_addrs;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    const unsigned char* r = table + (size_t)mid * TAV_NAMES_RECORD_SIZE;
    int c = memcmp(r, addr, 4);
    if (c == 0) {
      uint32_t full_len = rd32(r + 8);
      const char* s = full_len <= TAV_NAMES_MAX_NAME ? str_at(m, rd32(r + 4), full_len) : NULL;
      if (!s) return 0;
      memcpy(hit->addr, r, 4);
      hit->full = s;
      hit->full_len = full_len;
      return 1;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return 0;
}
