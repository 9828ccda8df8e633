/* The plain C interface of the native layer. Strings are NUL-terminated UTF-8 owned by the caller. */
#ifndef CORVINEX_H
#define CORVINEX_H
#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
#endif
