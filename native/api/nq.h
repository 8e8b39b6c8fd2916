/* The flat interface of the native library: plain C functions over opaque handles.
 *
 * Every function checks its pointers (-1), catches everything at its boundary and
 * returns a status code; text results follow the copy-out rule (the full length is
 * always returned, at most cap - 1 bytes and a NUL are written). */
#ifndef NQ_API_NQ_H
#define NQ_API_NQ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NQ_IDENTITY_MAX_BYTES 4096

/* ---- status codes, version, clock ---- */

#define NQ_OK 0
#define NQ_ERR_INVALID_ARGUMENT (-1)
#define NQ_ERR_OUT_OF_MEMORY (-2)
#define NQ_ERR_FILE (-3)
#define NQ_ERR_KEY (-4)
#define NQ_ERR_NETWORK (-5)
#define NQ_ERR_PEER_IDENTITY (-6)
#define NQ_ERR_TIMEOUT (-7)
#define NQ_ERR_STATE (-8)

#define NQ_API_VERSION 10

/* Static text of a status code; never null. Codes outside the table: "unknown error". */
const char* nq_status_text(int32_t code);
/* The interface version (10). */
int32_t nq_api_version(void);
/* Steady clock in milliseconds, arbitrary zero; stamps every library time value. */
int64_t nq_now_ms(void);

/* ---- crypto back end ---- */

int nq_crypto_backend(void);
int nq_crypto_set_backend(int value);
int nq_crypto_describe(char* buf, int cap);

/* ---- fingerprints ---- */

/* fp points to 32 bytes. Text results by the copy-out rule; -1 for a null fp. */
int32_t nq_fingerprint_uri(const uint8_t* fp, char* buf, int32_t cap);
int32_t nq_fingerprint_display(const uint8_t* fp, char* buf, int32_t cap);
int32_t nq_fingerprint_words(const uint8_t* fp, char* buf, int32_t cap);
/* Accepts the "nq://" link, the bare code and grouped forms; 0 and the 32 bytes written
 * to out, or -1 (out untouched) when text or out is null or the text does not parse. */
int32_t nq_fingerprint_parse(const char* text, uint8_t* out);
/* The safety words of the first min(count, 4) bytes; -1 for null bytes or count < 0. */
int32_t nq_words_from_bytes(const uint8_t* bytes, int32_t count, char* buf, int32_t cap);

/* ---- identity and sealing ---- */

/* ---- contacts and discovery ---- */

/* ---- network ---- */

/* ---- TLS provider ---- */

/* ---- ICE ---- */

/* ---- calls ---- */

#ifdef __cplusplus
}
#endif

#endif
