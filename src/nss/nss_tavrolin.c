/* libnss_tavrolin.so.2: the "hosts" database of the C library for mesh names. It answers from
 * the agent's name map only (never a socket or a query), so a lookup never waits on the agent;
 * with no map (agent stopped, logged out, tunnel down) it answers nothing. The mapping is kept
 * between lookups and replaced when the agent renames a new map over it: one lstat per lookup
 * instead of a fresh mapping and its page faults. */
#define _GNU_SOURCE 1
#include <errno.h>
#include <netdb.h>
#include <nss.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include "names/name_map.h"

#define EXPORT __attribute__((visibility("default")))
#define MAX_HITS 16

static enum nss_status not_found(int* errnop, int* h_errnop) {
  *errnop = ENOENT;
  *h_errnop = HOST_NOT_FOUND;
  return NSS_STATUS_NOTFOUND;
}

static enum nss_status too_small(int* errnop, int* h_errnop) {
  *errnop = ERANGE;
  *h_errnop = NETDB_INTERNAL;
  return NSS_STATUS_TRYAGAIN;
}

/* Bump allocator over the caller's buffer. */
struct arena {
  char* p;
  size_t left;
};

static void* take(struct arena* a, size_t n, size_t align) {
  size_t pad = (align - ((uintptr_t)a->p % align)) % align;
  void* r;
  if (pad + n > a->left) return NULL;
  r = a->p + pad;
  a->p += pad + n;
  a->left -= pad + n;
  return r;
}

static char* take_string(struct arena* a, const char* s, size_t len) {
  char* r = take(a, len + 1, 1);
  if (!r) return NULL;
  memcpy(r, s, len);
  r[len] = '\0';
  return r;
}

static pthread_mutex_t map_lock = PTHREAD_MUTEX_INITIALIZER;
static struct tav_names_map map_cache; /* guarded by map_lock, like the hits read from it */

/* Under map_lock: the current map, or NULL when there is none the module may trust. */
static const struct tav_names_map* current_map(void) {
  if (map_cache.base && tav_names_unchanged(&map_cache, TAV_NAMES_MAP_FILE)) return &map_cache;
  tav_names_close(&map_cache);
  if (tav_names_open(&map_cache, TAV_NAMES_MAP_FILE, 0) != 0) return NULL;
  return &map_cache;
}

/* Under map_lock: hits point into the mapping until the lock is released. */
static size_t lookup(const char* name, struct tav_names_hit* hits) {
  const struct tav_names_map* m = current_map();
  return m ? tav_names_lookup(m, name, hits, MAX_HITS) : 0;
}

/* A hostent of the hits: the full name as the official name, the query as an alias when it was
 * a short name. */
static enum nss_status fill_hostent(const char* query, const struct tav_names_hit* hits, size_t n,
                                    struct hostent* host, char* buffer, size_t buflen, int* errnop,
                                    int* h_errnop) {
  struct arena a = {buffer, buflen};
  char **addr_list, **aliases, *official;
  size_t i, qlen = strlen(query);
  int alias = qlen > 0 && memchr(query, '.', qlen) == NULL;

  official = take_string(&a, hits[0].full, hits[0].full_len);
  aliases = take(&a, sizeof(char*) * 2, sizeof(char*));
  addr_list = take(&a, sizeof(char*) * (n + 1), sizeof(char*));
  if (!official || !aliases || !addr_list) return too_small(errnop, h_errnop);
  aliases[0] = aliases[1] = NULL;
  if (alias && !(aliases[0] = take_string(&a, query, qlen))) return too_small(errnop, h_errnop);
  for (i = 0; i < n; ++i) {
    addr_list[i] = take(&a, 4, 4);
    if (!addr_list[i]) return too_small(errnop, h_errnop);
    memcpy(addr_list[i], hits[i].addr, 4);
  }
  addr_list[n] = NULL;
  host->h_name = official;
  host->h_aliases = aliases;
  host->h_addrtype = AF_INET;
  host->h_length = 4;
  host->h_addr_list = addr_list;
  return NSS_STATUS_SUCCESS;
}

EXPORT enum nss_status _nss_tavrolin_gethostbyname4_r(const char* name, struct gaih_addrtuple** pat,
                                                      char* buffer, size_t buflen, int* errnop, int* h_errnop,
                                                      int32_t* ttlp) {
  struct tav_names_hit hits[MAX_HITS];
  struct arena a = {buffer, buflen};
  struct gaih_addrtuple* prev = NULL;
  enum nss_status status = NSS_STATUS_SUCCESS;
  size_t i, n;
  char* canon;

  pthread_mutex_lock(&map_lock);
  n = lookup(name, hits);
  if (n == 0) {
    pthread_mutex_unlock(&map_lock);
    return not_found(errnop, h_errnop);
  }
  canon = take_string(&a, hits[0].full, hits[0].full_len);
  if (!canon) status = too_small(errnop, h_errnop);
  for (i = 0; i < n && status == NSS_STATUS_SUCCESS; ++i) {
    struct gaih_addrtuple* t = take(&a, sizeof *t, sizeof(void*));
    if (!t) {
      status = too_small(errnop, h_errnop);
      break;
    }
    memset(t, 0, sizeof *t);
    t->name = i == 0 ? canon : NULL;
    t->family = AF_INET;
    memcpy(t->addr, hits[i].addr, 4);
    if (prev) {
      prev->next = t;
    } else {
      *pat = t;
    }
    prev = t;
  }
  pthread_mutex_unlock(&map_lock);
  if (status == NSS_STATUS_SUCCESS && ttlp) *ttlp = 0;
  return status;
}

EXPORT enum nss_status _nss_tavrolin_gethostbyname3_r(const char* name, int af, struct hostent* host,
                                                      char* buffer, size_t buflen, int* errnop, int* h_errnop,
                                                      int32_t* ttlp, char** canonp) {
  struct tav_names_hit hits[MAX_HITS];
  enum nss_status status;
  size_t n;

  if (af != AF_INET) return not_found(errnop, h_errnop); /* mesh addresses are IPv4 */
  pthread_mutex_lock(&map_lock);
  n = lookup(name, hits);
  status = n == 0 ? not_found(errnop, h_errnop)
                  : fill_hostent(name, hits, n, host, buffer, buflen, errnop, h_errnop);
  pthread_mutex_unlock(&map_lock);
  if (status == NSS_STATUS_SUCCESS) {
    if (ttlp) *ttlp = 0;
    if (canonp) *canonp = host->h_name;
  }
  return status;
}

EXPORT enum nss_status _nss_tavrolin_gethostbyname2_r(const char* name, int af, struct hostent* host,
                                                      char* buffer, size_t buflen, int* errnop,
                                                      int* h_errnop) {
  return _nss_tavrolin_gethostbyname3_r(name, af, host, buffer, buflen, errnop, h_errnop, NULL, NULL);
}

EXPORT enum nss_status _nss_tavrolin_gethostbyname_r(const char* name, struct hostent* host, char* buffer,
                                                     size_t buflen, int* errnop, int* h_errnop) {
  return _nss_tavrolin_gethostbyname3_r(name, AF_INET, host, buffer, buflen, errnop, h_errnop, NULL, NULL);
}

EXPORT enum nss_status _nss_tavrolin_gethostbyaddr2_r(const void* addr, socklen_t len, int af,
                                                      struct hostent* host, char* buffer, size_t buflen,
                                                      int* errnop, int* h_errnop, int32_t* ttlp) {
  const struct tav_names_map* m;
  struct tav_names_hit hit;
  enum nss_status status;

  if (af != AF_INET || len != 4) return not_found(errnop, h_errnop);
  pthread_mutex_lock(&map_lock);
  m = current_map();
  status = m && tav_names_reverse(m, addr, &hit)
               ? fill_hostent("", &hit, 1, host, buffer, buflen, errnop, h_errnop)
               : not_found(errnop, h_errnop);
  pthread_mutex_unlock(&map_lock);
  if (status == NSS_STATUS_SUCCESS && ttlp) *ttlp = 0;
  return status;
}

EXPORT enum nss_status _nss_tavrolin_gethostbyaddr_r(const void* addr, socklen_t len, int af,
                                                     struct hostent* host, char* buffer, size_t buflen,
                                                     int* errnop, int* h_errnop) {
  return _nss_tavrolin_gethostbyaddr2_r(addr, len, af, host, buffer, buflen, errnop, h_errnop, NULL);
}
