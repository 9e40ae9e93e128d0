/* The system's random-byte call (libSystem, macOS 10.10 and later), as libcrypto's seeding
 * calls it: fills `count` bytes at `bytes`, kCCSuccess on success. */
#ifndef TAMBLE_COMMONCRYPTO_RANDOM_H
#define TAMBLE_COMMONCRYPTO_RANDOM_H
#include <stddef.h>
#include <CommonCrypto/CommonCryptoError.h>
#ifdef __cplusplus
extern "C" {
#endif
typedef CCCryptorStatus CCRNGStatus;
CCRNGStatus CCRandomGenerateBytes(void *bytes, size_t count);
#ifdef __cplusplus
}
#endif
#endif
