/* Common definitions of the engine's public headers: the export marker, the
 * packed-record attribute and a compile-time assertion usable from C11 and C++. */
#ifndef VELK_EXPORT_H
#define VELK_EXPORT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VELK_EXTERN_C_BEGIN extern "C" {
#define VELK_EXTERN_C_END }
#define VELK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VELK_EXTERN_C_BEGIN
#define VELK_EXTERN_C_END
#define VELK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Every function and variable of the interface carries this marker; the
 * engine is built with hidden visibility, so nothing else is exported. */
#define VELK_API __attribute__((visibility("default")))

/* Records that lie in files or regions start at any byte: no padding, no
 * alignment assumptions. */
#define VELK_PACKED __attribute__((packed))

/* Every path the engine builds fits a buffer of this size (4095 characters
 * and the terminating NUL). */
#define VELK_PATH_MAX 4096

#endif
