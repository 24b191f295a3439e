/* The mesh name map: the file the agent writes and the NSS module reads. Plain C so that the
 * module links it without any C++ runtime.
 *
 * Layout (host byte order; written and read on the same machine):
 *   header   magic "TAVNMAP1", then u32 n_names, n_addrs, strings_off, strings_len, domain_off,
 *            domain_len (domain_off is inside the strings)
 *   names    n_names records {u32 str; u16 key_len; u16 full_len; u8 addr[4]}, sorted by key;
 *            the key is the first key_len bytes of the string at str (the full name, or its
 *            first label for a short name), the full name its first full_len bytes
 *   addrs    n_addrs records {u8 addr[4]; u32 str; u32 full_len}, sorted by address
 *   strings  lower-case full names, one after another
 * Every name is kept lower case; lookups fold the query to lower case. */
#ifndef TAVROLIN_NAMES_NAME_MAP_H
#define TAVROLIN_NAMES_NAME_MAP_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAV_NAMES_MAP_FILE "/run/tavrolin/names"
#define TAV_NAMES_MAGIC "TAVNMAP1"
#define TAV_NAMES_HEADER_SIZE 32u
#define TAV_NAMES_RECORD_SIZE 12u
/* Longest name a lookup considers (a DNS name in text form). */
#define TAV_NAMES_MAX_NAME 253u

struct tav_names_map {
  const unsigned char* base; /* the mapped file, or NULL */
  size_t size;
  uint32_t n_names, n_addrs, strings_off, strings_len;
  const char* domain;
  size_t domain_len;
  /* The file mapped, to notice a new one renamed over it. */
  dev_t dev;
  ino_t ino;
  off_t file_size;
  struct timespec mtime, ctime;
};

/* One answer: the address and the full name (not NUL-terminated, inside the mapping). */
struct tav_names_hit {
  unsigned char addr[4];
  const char* full;
  size_t full_len;
};

/* Maps the file when it is a regular file owned by trusted_uid and not writable by others, and
 * its header and tables fit inside it. 0 on success; -1 otherwise (map left empty). */
int tav_names_open(struct tav_names_map* m, const char* path, uid_t trusted_uid);
void tav_names_close(struct tav_names_map* m);
/* 1 when path is still the very file mapped (same inode, size, times), so a long-lived mapping
 * may be used again; 0 when it was replaced, changed or removed. */
int tav_names_unchanged(const struct tav_names_map* m, const char* path);

/* Forward lookup of a full name under the map's domain or a short name (no dot). Up to max hits
 * are stored (several records may carry one name); returns how many matched, 0 for none. A
 * name with a dot outside the domain is never looked up. */
size_t tav_names_lookup(const struct tav_names_map* m, const char* name, struct tav_names_hit* hits,
                        size_t max);
/* Reverse lookup of an IPv4 address (network order bytes); 1 with the hit, 0 for none. */
int tav_names_reverse(const struct tav_names_map* m, const unsigned char addr[4], struct tav_names_hit* hit);

#ifdef __cplusplus
}
#endif

#endif
