/* The status type of the system's random-byte call, declared here for the cross build of
 * libcrypto (the cross compiler's macOS headers lack this folder). The function lives in
 * libSystem on every supported macOS. */
#ifndef TAMBLE_COMMONCRYPTO_ERROR_H
#define TAMBLE_COMMONCRYPTO_ERROR_H
#include <stdint.h>
typedef int32_t CCCryptorStatus;
enum { kCCSuccess = 0 };
#endif
