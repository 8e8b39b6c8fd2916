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

/* ---- crypto back end ---- */

int nq_crypto_backend(void);
int nq_crypto_set_backend(int value);
int nq_crypto_describe(char* buf, int cap);

/* ---- fingerprints ---- */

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
