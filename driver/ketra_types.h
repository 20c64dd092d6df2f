/* Fixed-width types and layout helpers of the driver objects. Included by every driver header;
 * the glue layers include it through ketra_glue.h. The driver builds both as kernel code and as
 * freestanding user code (the simulated bus), so nothing here goes beyond the compiler's own
 * freestanding headers. */
#ifndef KETRA_TYPES_H
#define KETRA_TYPES_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/stddef.h>
#else
#include <stddef.h>
#include <stdint.h>
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int32_t s32;
#endif

#ifdef __cplusplus
#define KETRA_STATIC_ASSERT static_assert
#else
#define KETRA_STATIC_ASSERT _Static_assert
#endif

/* Records that cross a boundary (copied byte for byte to the diagnostic tool): packed, and
 * 4-aligned because every field sits at its natural alignment with nothing in between. */
#define KETRA_PACKED __attribute__((packed, aligned(4)))
#define KETRA_OFFSET(type, field, off) KETRA_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field)
#define KETRA_SIZE(type, size) KETRA_STATIC_ASSERT(sizeof(type) == (size), "sizeof " #type)

/* A pointer inside a binding layout: 32 bits holding the low half of the address (informational
 * only; the driver keeps the real pointer outside the layout). */
typedef u32 KETRA_PTR32;
#define KETRA_PTR_LOW(p) ((u32)(unsigned long)(p))

#define KETRA_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

/* Compiler built-ins; they resolve to the kernel's or the C library's own routines. */
#define ketra_memset __builtin_memset
#define ketra_memcpy __builtin_memcpy
#define ketra_strlen __builtin_strlen

#endif
