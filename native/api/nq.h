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

/* 0 = BoringSSL (the default), 1 = the hand-written primitives. */
int32_t nq_crypto_backend(void);
/* 0 or 1; any other value returns NQ_ERR_INVALID_ARGUMENT and changes nothing. */
int32_t nq_crypto_set_backend(int32_t value);
/* One line: back end, AES implementation and the work done on BoringSSL so far.
 * Returns the full length (copy-out rule), -1 on an internal failure. */
int32_t nq_crypto_describe(char* buf, int32_t cap);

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

/* An RSA identity with its fingerprint; nq_identity_free wipes the key.
 * Thread model: one handle may be used from several threads at once (sign, open, pair MAC,
 * export, its public keys); only nq_identity_free needs every other call on it finished.
 * The handle keeps its private keys in prepared forms, made once, that it shares with no
 * other handle. */
typedef struct nq_identity nq_identity;

/* Creators null *out before any work that can fail; 0 and a handle on success.
 * bits: at least 1024 and even. */
int32_t nq_identity_generate(int32_t bits, nq_identity** out);
/* size within 1..NQ_IDENTITY_MAX_BYTES; every malformed identity is -1. */
int32_t nq_identity_from_bytes(const uint8_t* bytes, uint64_t size, nq_identity** out);
/* Loads, recovers (".prev", ".tmp") or creates the identity file at path (UTF-8).
 * created (optional) receives 1 when a new key was made, else 0. -3 a file could not be
 * read, written or proven; -4 no key could be generated. */
int32_t nq_identity_open(const char* path, int32_t bits, nq_identity** out, int32_t* created);
/* The identity bytes, copied only when they fit whole (no terminator): their length,
 * or -1 with the buffer untouched. */
int32_t nq_identity_export(const nq_identity* id, uint8_t* buf, int32_t cap);
int32_t nq_identity_fingerprint(const nq_identity* id, uint8_t* out32);
/* Base64 SubjectPublicKeyInfo, by the copy-out rule. */
int32_t nq_identity_public_key(const nq_identity* id, char* buf, int32_t cap);
int32_t nq_identity_dh_public(const nq_identity* id, uint8_t* out32);
/* Base64 of the 1184-byte ML-KEM-768 public key (1580 characters). */
int32_t nq_identity_pq_public(const nq_identity* id, char* buf, int32_t cap);
/* Base64 RSA signature (PKCS #1 v1.5, SHA-256) of the text's bytes. */
int32_t nq_identity_sign(const nq_identity* id, const char* text, char* buf, int32_t cap);
void nq_identity_free(nq_identity* id);

/* Sealed boxes to a recipient's public key (base64 SPKI), as base64; -1 on every failure. */
int32_t nq_seal(const char* public_key, const char* plaintext, char* buf, int32_t cap);
int32_t nq_seal_hybrid(const char* public_key, const char* pq_public_key, const char* plaintext,
                       char* buf, int32_t cap);
/* A recipient's keys read once for many boxes: *out receives a handle (0), or stays NULL
 * with -1 when a key cannot be read. With pq_public_key, boxes are hybrid (as
 * nq_seal_hybrid), else as nq_seal. One handle may seal on several threads at once. */
typedef struct nq_recipient nq_recipient;
int32_t nq_recipient_new(const char* public_key, const char* pq_public_key, nq_recipient** out);
int32_t nq_recipient_seal(const nq_recipient* recipient, const char* plaintext, char* buf,
                          int32_t cap);
void nq_recipient_free(nq_recipient* recipient);
/* The plaintext bytes (may hold NUL: the result, not the terminator, marks the end). */
int32_t nq_open_sealed(const nq_identity* id, const char* sealed, char* buf, int32_t cap);
/* Base64 HMAC-SHA256 under the pair key with the peer's X25519 key (44 characters). */
int32_t nq_pair_mac(const nq_identity* id, const uint8_t* peer_dh32, const char* text, char* buf,
                    int32_t cap);
/* -4 when the key text does not parse. */
int32_t nq_public_key_fingerprint(const char* public_key, uint8_t* out32);
/* 0 valid; -4 key or signature text unusable; -6 the signature does not verify. */
int32_t nq_public_key_verify(const char* public_key, const char* text, const char* signature);

/* ---- contacts and discovery ---- */

/* The contact list and the path of its file; every change is written back at once. */
typedef struct nq_contacts nq_contacts;

/* -3 when the file exists but cannot be read or holds no readable contact. */
int32_t nq_contacts_open(const char* path, nq_contacts** out);
void nq_contacts_free(nq_contacts* contacts);
int32_t nq_contacts_count(const nq_contacts* contacts);
/* fp_out (32 bytes) is required; the rest is optional. The name is cut to cap - 1 bytes
 * and a NUL; the result is 0 whether or not it fitted. */
int32_t nq_contacts_at(const nq_contacts* contacts, int32_t index, uint8_t* fp_out, char* name,
                       int32_t cap, uint64_t* added, uint64_t* last_seen, int32_t* verified);
/* name may be NULL (an empty name). The changing functions return -3 when the file could not
 * be written; the change stays in memory. */
int32_t nq_contacts_add(nq_contacts* contacts, const uint8_t* fp, const char* name,
                        int32_t verified);
int32_t nq_contacts_touch(nq_contacts* contacts, const uint8_t* fp, uint64_t time);
int32_t nq_contacts_mark_verified(nq_contacts* contacts, const uint8_t* fp);
int32_t nq_contacts_remove(nq_contacts* contacts, const uint8_t* fp);

/* ---- network ---- */

/* Sets the platform network used for LAN call sockets. This platform has none: NULL
 * stores 0 and returns 0, anything else returns -1 and stores nothing. */
int32_t nq_lan_set_network(const void* handle);

/* ---- TLS provider ---- */

/* The application's TLS for TURN over TLS. The record is copied; user is handed back as
 * the first argument of every callback. connect opens one connection (proxy_kind 0 none,
 * 1 HTTP CONNECT, 2 SOCKS5; texts are never null) and returns its handle or null; send
 * returns non-zero when every byte went out; recv reads exactly length bytes: 1 filled,
 * 0 timed out, negative failed; close (may be null) closes and releases the handle. */
typedef struct nq_tls_provider {
  void* user;
  void* (*connect)(void* user, const char* host, uint16_t port, int32_t timeout_ms, int32_t proxy_kind,
                   const char* proxy_host, uint16_t proxy_port, const char* proxy_user,
                   const char* proxy_password);
  int32_t (*send)(void* user, void* handle, const uint8_t* bytes, int32_t length);
  int32_t (*recv)(void* user, void* handle, uint8_t* buf, int32_t length, int32_t timeout_ms);
  void (*close)(void* user, void* handle);
} nq_tls_provider;

/* Installs the provider, replacing any earlier one; NULL clears it (0). -1 when connect,
 * send or recv is null (nothing changes); -2 on an internal failure. */
int32_t nq_set_tls_provider(const nq_tls_provider* provider);
/* 1 while a provider is installed, else 0; any thread. */
int32_t nq_tls_available(void);

/* ---- ICE ---- */

/* One ICE agent per negotiation. Setters of the gathering configuration return -8 once
 * the handle has gathered; nq_tls_available (above) tells whether TURN over TLS works. */
typedef struct nq_ice nq_ice;

/* Receives each local candidate line while nq_ice_gather runs; the line is valid only
 * during the call. */
typedef void (*nq_ice_candidate_fn)(void* user, const char* line);

/* Default server list, 4000 ms budget, no proxy, controlled role. -5 when the network
 * stack cannot be started, -2 when the handle cannot be made. */
int32_t nq_ice_new(nq_ice** out);
void nq_ice_free(nq_ice* ice);
/* One server URI per line (stun:, stuns:, turn:, turns:); the list becomes the built-in
 * one plus these. A null or empty text keeps the list. */
int32_t nq_ice_set_servers(nq_ice* ice, const char* text);
/* As nq_ice_set_servers with "URI TAB user TAB credential" lines. */
int32_t nq_ice_set_servers_ex(nq_ice* ice, const char* text);
/* For every TURN server without credentials of its own. */
int32_t nq_ice_set_turn_credentials(nq_ice* ice, const char* username, const char* credential);
/* kind 0 clears the proxy; 1 HTTP CONNECT, 2 SOCKS5 need a host and a non-zero port (low
 * 16 bits); user and password may be null. */
int32_t nq_ice_set_proxy(nq_ice* ice, int32_t kind, const char* host, int32_t port,
                         const char* user, const char* password);
int32_t nq_ice_set_relay_only(nq_ice* ice, int32_t flag);
int32_t nq_ice_set_controlling(nq_ice* ice, int32_t flag);
/* A null callback clears the current one at any time. */
int32_t nq_ice_set_candidate_callback(nq_ice* ice, nq_ice_candidate_fn callback, void* user);
/* Gathers within the budget (timeout_ms > 0 replaces it for this and later calls);
 * -5 when no candidate could be gathered, -8 when already gathered. */
int32_t nq_ice_gather(nq_ice* ice, int32_t timeout_ms);
int32_t nq_ice_local_ufrag(const nq_ice* ice, char* buf, int32_t cap);
int32_t nq_ice_local_password(const nq_ice* ice, char* buf, int32_t cap);
int32_t nq_ice_candidate_count(const nq_ice* ice);
/* The candidate line of local candidate index, in gathering order. */
int32_t nq_ice_candidate_at(const nq_ice* ice, int32_t index, char* buf, int32_t cap);
int32_t nq_ice_set_remote_credentials(nq_ice* ice, const char* ufrag, const char* password);
/* -1 when the line does not parse; a known address returns 0 and adds nothing. */
int32_t nq_ice_add_remote_candidate(nq_ice* ice, const char* line);
/* Runs checks for up to timeout_ms: 1 a pair is selected, 0 not yet; -8 before gathering. */
int32_t nq_ice_check(nq_ice* ice, int32_t timeout_ms);
int32_t nq_ice_connected(const nq_ice* ice);
/* "not connected", or the selected pair: "host 192.0.2.20:50000  ->  srflx ...". */
int32_t nq_ice_selected(const nq_ice* ice, char* buf, int32_t cap);
/* Smallest measured round trip to the selected pair's relay, -1 when none. */
int32_t nq_ice_relay_rtt_ms(const nq_ice* ice);

/* ---- calls ---- */

/* One encrypted voice (and video) call. nq_call_run occupies one thread for the whole
 * call; every other function may be called from other threads meanwhile. Audio frames
 * are 20 ms of signed 16-bit mono: 160 samples at 8 kHz or 320 at 16 kHz. */
typedef struct nq_call nq_call;

#define NQ_CALL_TEXT_MAX 928
#define NQ_CALL_VIDEO_FRAME_MAX 524288

/* Video records, declared before the functions that take them. One decoded frame handed to the application, with its encoded bytes beside it. */
typedef struct nq_video_frame_info {
  uint32_t frame_id;
  uint32_t timestamp; /* the sender's value, unchanged */
  int32_t keyframe;   /* 0 or 1 */
  int32_t rotation;   /* quarter turns, 0 to 3 */
} nq_video_frame_info;

/* The call's video counters. */
typedef struct nq_video_stats {
  uint32_t target_bps;   /* the rate controller's target */
  uint32_t measured_bps; /* our send rate over the peer's last report interval */
  uint32_t receive_bps;  /* what our last receiver report measured */
  uint32_t frames_sent;
  uint32_t frames_received;
  uint32_t frames_lost;
  uint32_t retransmits;
  uint32_t keyframe_requests;
  int32_t loss_permille; /* of our last receiver report */
} nq_video_stats;

/* Creators: the call is made and started but does not run yet (state 1). Ports use
 * their low 16 bits (0: any). expected_fp (32 bytes) may be null: anyone may answer.
 * The call keeps its own copy of the identity's key. -1 null identity, text or out;
 * -5 the network or the transport could not be made; -2 no memory. */
int32_t nq_call_dial(const nq_identity* identity, const char* remote, int32_t local_port,
                     const uint8_t* expected_fp, nq_call** out);
/* Listens on local_port and locks onto the first caller's hello; hello_wait_ms is how
 * long to wait for it (0 or less: the default of 60 s). */
int32_t nq_call_answer_ex(const nq_identity* identity, int32_t local_port, int32_t hello_wait_ms,
                          nq_call** out);
int32_t nq_call_answer(const nq_identity* identity, int32_t local_port, nq_call** out);
/* Over the selected pair of an ICE agent, which the call then shares with the handle; the
 * controlling side is the caller. -1 null identity, ice or out; -8 no pair selected yet
 * or no transport over it; -2 no memory; -5 internal failure. */
int32_t nq_call_over_ice(const nq_identity* identity, nq_ice* ice, int32_t controlling,
                         const uint8_t* expected_fp, nq_call** out);

/* Runs the call on the calling thread until it has ended or failed. */
void nq_call_run(nq_call* call);
void nq_call_hangup(nq_call* call);
/* Ends the call at once: the network moved underneath it. */
void nq_call_abandon(nq_call* call);
/* Only after nq_call_run has returned, or when it was never called. */
void nq_call_free(nq_call* call);

/* 0 idle, 1 connecting, 2 handshaking, 3 active, 4 ended, 5 failed (also for null). */
int32_t nq_call_get_state(const nq_call* call);
/* Static text; "unknown" outside 0..5. */
const char* nq_call_state_name(int32_t state);
/* Copy-out texts; -1 for a null call. */
int32_t nq_call_error(const nq_call* call, char* buf, int32_t cap);
int32_t nq_call_peer_display(const nq_call* call, char* buf, int32_t cap);
int32_t nq_call_verification_words(const nq_call* call, char* buf, int32_t cap);
/* 0 once the handshake proved the peer; -8 before; -1 null arguments. */
int32_t nq_call_peer_fingerprint(const nq_call* call, uint8_t* out32);
uint32_t nq_call_packets_sent(const nq_call* call);
uint32_t nq_call_packets_received(const nq_call* call);
uint32_t nq_call_frames_concealed(const nq_call* call);
/* 1 once the post-quantum rekey has completed. */
int32_t nq_call_post_quantum(const nq_call* call);
/* 1 while wideband voice is sent, respectively received. */
int32_t nq_call_send_mode(const nq_call* call);
int32_t nq_call_receive_mode(const nq_call* call);
void nq_call_set_high_allowed(nq_call* call, int32_t flag);
/* Non-zero: the application exchanges 320-sample frames at 16 kHz. */
void nq_call_set_wide_audio(nq_call* call, int32_t flag);

/* Audio; a null call or null samples does nothing. Playback gives silence when no frame
 * is ready. */
void nq_call_submit_capture(nq_call* call, const int16_t* samples160);
void nq_call_submit_capture_wide(nq_call* call, const int16_t* samples320);
void nq_call_fill_playback(nq_call* call, int16_t* samples160);
void nq_call_fill_playback_wide(nq_call* call, int16_t* samples320);

/* In-call texts (UTF-8, 1 to 928 bytes). -1 null call or text, or a text the call refuses. */
int32_t nq_call_send_text(nq_call* call, const char* text, uint64_t* id_out);
/* The next received text by the copy-out rule; cap must be at least 928. -1 when none. */
int32_t nq_call_next_text(nq_call* call, char* buf, int32_t cap);
int32_t nq_call_text_delivered(const nq_call* call, uint64_t id);
/* One id of a text that was given up, 0 when none. */
uint64_t nq_call_next_failed_text(nq_call* call);

/* Video. */
void nq_call_video_set_allowed(nq_call* call, int32_t flag);
void nq_call_video_set_capable(nq_call* call, int32_t flag);
void nq_call_video_set_sending(nq_call* call, int32_t flag);
/* 0 none, 1 requested, 2 acknowledged, 3 accepted, 4 declined. */
int32_t nq_call_video_share(const nq_call* call);
/* 0 none, 1 asked, 2 accepted, 3 declined. */
int32_t nq_call_video_peer_share(const nq_call* call);
int32_t nq_call_video_peer(const nq_call* call);
int32_t nq_call_video_active(const nq_call* call);
int32_t nq_call_video_peer_sending(const nq_call* call);
uint32_t nq_call_video_target_bitrate(const nq_call* call);
/* 0 answered; -8 no request pending. */
int32_t nq_call_video_answer_share(nq_call* call, int32_t accept);
/* size 1..524288, rotation 0..3 (else -1); -8 while this side is not sending. */
int32_t nq_call_video_submit(nq_call* call, const uint8_t* data, int32_t size, int32_t key_frame,
                             int32_t rotation, uint32_t timestamp);
/* cap at least 524288 (else -1). 0 when no frame is ready, else the frame's size. */
int32_t nq_call_video_next(nq_call* call, uint8_t* buf, int32_t cap,
                           struct nq_video_frame_info* info);
int32_t nq_call_video_keyframe_wanted(nq_call* call);
int32_t nq_call_video_get_stats(const nq_call* call, struct nq_video_stats* out);

/* ---- LAN discovery ---- */

/* Presence on the local network: a beacon that announces the own fingerprint and lists
 * the peers it hears. A listed peer is only a claim: prove its identity before trusting
 * it. Not locked: one thread at a time drives a handle. */
typedef struct nq_discovery nq_discovery;

/* The port every installation binds and sends its beacons to. */
#define NQ_DISCOVERY_PORT 7788

typedef struct nq_discovery_peer {
  uint8_t fingerprint[32];
  /* Sender of its last beacon, "a.b.c.d:port" or "[v6]:port", cut to 63 bytes, NUL-ended. */
  char address[64];
  /* The port the peer announces. */
  uint16_t port;
  /* When it was last heard, in nq_now_ms milliseconds. */
  uint64_t last_seen_ms;
} nq_discovery_peer;

/* Starts a beacon on discovery_port (ports use their low 16 bits; 0 is refused) that
 * announces fp (32 bytes) and announced_port. -1 null fp or out; -2 no memory; -5 the
 * network or the beacon could not be started. */
int32_t nq_discovery_start(const uint8_t* fp, int32_t announced_port, int32_t discovery_port,
                           nq_discovery** out);
/* Announces when due, reads waiting beacons, expires silent peers and refreshes the
 * snapshot read by the indexed functions. The number of beacons accepted; -1 null; -5 on
 * an internal failure. Never blocks. */
int32_t nq_discovery_poll(nq_discovery* discovery);
/* Peers in the snapshot of the last poll (0 before the first); -1 for null. */
int32_t nq_discovery_peer_count(const nq_discovery* discovery);
/* -1 for null arguments or an index outside the snapshot. */
int32_t nq_discovery_peer_at(const nq_discovery* discovery, int32_t index, nq_discovery_peer* out);
/* The data port of a snapshot entry, 0 when it has none; -1 for null or a bad index. */
int32_t nq_discovery_peer_data_port(const nq_discovery* discovery, int32_t index);
/* The extra port the beacon announces (0 = none); a change is announced at the next poll. */
int32_t nq_discovery_set_data_port(nq_discovery* discovery, int32_t port);
/* The one live peer whose display code or link starts with prefix (blanks, '-' and case
 * ignored); -1 for null arguments, no match or several. */
int32_t nq_discovery_find(const nq_discovery* discovery, const char* prefix,
                          nq_discovery_peer* out);
/* Says goodbye and releases the beacon; null does nothing. */
void nq_discovery_free(nq_discovery* discovery);

#ifdef __cplusplus
}
#endif

#endif
