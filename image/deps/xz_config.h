/* Build configuration of the XZ decoder inside the image: single-call mode
 * only, the ARM branch filter, CRC32 through our crc32_table, and memory
 * from the boot heap. */
#ifndef ORVEK_XZ_CONFIG_H
#define ORVEK_XZ_CONFIG_H

#define XZ_DEC_SINGLE
#define XZ_DEC_ARM

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "xz.h"

#ifdef __cplusplus
extern "C" {
#endif
void *boot_heap_alloc(int32_t size);
void boot_heap_free(void *block);
void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
#ifdef __cplusplus
}
#endif

/* The flags are dropped. A size of 2 GiB or more turns negative in the cast, and boot_heap_alloc()
   answers that with null. */
#define kmalloc(size, flags) boot_heap_alloc((int32_t)(size))
/* The heap ignores the pointer and only counts releases, so allocations and frees must pair up for
   the space to come back. */
#define kfree(ptr) boot_heap_free(ptr)
#define vmalloc(size) boot_heap_alloc((int32_t)(size))
#define vfree(ptr) boot_heap_free(ptr)

#define memeq(a, b, size) (memcmp(a, b, size) == 0)
#define memzero(buf, size) memset(buf, 0, size)

#undef min
#undef min_t
/* The smaller argument is evaluated twice, so pass nothing with side effects. */
#define min(x, y) ((x) < (y) ? (x) : (y))
/* The type is ignored; operands of mixed signedness compare under the usual C conversions. */
#define min_t(type, x, y) min(x, y)

#ifndef __always_inline
#define __always_inline inline __attribute__((__always_inline__))
#endif
#ifndef noinline_for_stack
#define noinline_for_stack __attribute__((__noinline__))
#endif

/* Works byte by byte, so neither alignment nor the CPU's byte order matters: 78 56 34 12 reads as
   0x12345678. */
static inline uint32_t get_unaligned_le32(const uint8_t *buf)
{
	return (uint32_t)buf[0] | ((uint32_t)buf[1] << 8) | ((uint32_t)buf[2] << 16) |
	       ((uint32_t)buf[3] << 24);
}

static inline uint32_t get_unaligned_be32(const uint8_t *buf)
{
	return ((uint32_t)buf[0] << 24) | ((uint32_t)buf[1] << 16) | ((uint32_t)buf[2] << 8) |
	       (uint32_t)buf[3];
}

static inline void put_unaligned_le32(uint32_t val, uint8_t *buf)
{
	buf[0] = (uint8_t)val;
	buf[1] = (uint8_t)(val >> 8);
	buf[2] = (uint8_t)(val >> 16);
	buf[3] = (uint8_t)(val >> 24);
}

static inline void put_unaligned_be32(uint32_t val, uint8_t *buf)
{
	buf[0] = (uint8_t)(val >> 24);
	buf[1] = (uint8_t)(val >> 16);
	buf[2] = (uint8_t)(val >> 8);
	buf[3] = (uint8_t)val;
}

/* The decoder's aligned read also goes through the bytewise version. */
#define get_le32 get_unaligned_le32
#define NOINLINE __attribute__((__noinline__))

#endif
