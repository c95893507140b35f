/* Environment of the devicetree library: fixed-width types, big-endian
 * conversions and the string routines of our own runtime. */
#ifndef LIBFDT_ENV_H
#define LIBFDT_ENV_H

#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
#if !defined(__cplusplus) || defined(ORVEK_IMAGE)
/* Only the library's C code calls these two. A hosted C++ string header
 * (unit tests) declares them as const-correct overloads, which these C
 * forms would clash with. */
void *memchr(const void *s, int c, size_t n);
char *strrchr(const char *s, int c);
#endif
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
#ifdef ORVEK_IMAGE
__attribute__((noreturn)) void report_buffer_overflow(const char *name);
#endif
#ifdef __cplusplus
}
#endif

typedef uint16_t fdt16_t;
typedef uint32_t fdt32_t;
typedef uint64_t fdt64_t;

/* Shifts rather than the byte-swap builtins: on ARMv4 those become calls
 * into libgcc, which the image does not link. */
static inline uint16_t fdt16_to_cpu(fdt16_t x) { return (uint16_t)((x >> 8) | (x << 8)); }
static inline fdt16_t cpu_to_fdt16(uint16_t x) { return fdt16_to_cpu(x); }
static inline uint32_t fdt32_to_cpu(fdt32_t x)
{
	return (x >> 24) | ((x >> 8) & 0xff00u) | ((x << 8) & 0xff0000u) | (x << 24);
}
static inline fdt32_t cpu_to_fdt32(uint32_t x) { return fdt32_to_cpu(x); }
static inline uint64_t fdt64_to_cpu(fdt64_t x)
{
	return ((uint64_t)fdt32_to_cpu((uint32_t)x) << 32) | fdt32_to_cpu((uint32_t)(x >> 32));
}
static inline fdt64_t cpu_to_fdt64(uint64_t x) { return fdt64_to_cpu(x); }

#ifdef ORVEK_IMAGE
/* The length check of the image's string-length routine: a result that runs
 * past an object of known size is a buffer overflow. */
static inline size_t orvek_checked_strnlen(const char *s, size_t max, size_t object_size)
{
	size_t n = strnlen(s, max);
	if (object_size != (size_t)-1 && n >= object_size)
		report_buffer_overflow("strnlen");
	return n;
}
#define strnlen(s, max) orvek_checked_strnlen((s), (max), __builtin_object_size((s), 1))
#endif

#endif
