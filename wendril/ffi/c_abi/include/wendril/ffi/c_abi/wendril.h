/* The transport's C ABI: the functions libvistrel.so exports for hosts that
 * are not Python. Each operation acts on the one Wendril object the process
 * assembled (init_wendril_runtime installs it); before that, and once it is
 * gone, an operation answers RuntimeNotInitialized.
 *
 * Calling convention, for every wendril_fn_func_<operation>:
 *   - arguments in declared order, then a CallStatus* whose code the caller
 *     sets to 0 before the call; the library writes it only on failure:
 *       1  error: error_buf holds the kind (i32 big-endian index from 1)
 *          and its message (i32 big-endian length, UTF-8 bytes);
 *       2  unexpected error (an argument that cannot be decoded, a broken
 *          buffer, a failure caught at the boundary): error_buf holds the
 *          message as raw UTF-8;
 *       3  cancelled (future completion only);
 *     error_buf then belongs to the caller (wendril_buffer_free);
 *   - a string travels as a buffer of its raw UTF-8 bytes; every other
 *     compound value as a buffer holding exactly one big-endian serialized
 *     value; booleans as int8_t 0/1; integers as C integers;
 *   - argument buffers are consumed by the call (made by the buffer
 *     functions or returned by an earlier call); result buffers belong to
 *     the caller, who releases them with wendril_buffer_free;
 *   - on failure the return value is 0 or an empty buffer.
 * A binding checks wendril_contract_version() and every checksum it relies
 * on when it loads. Calls are synchronous and may come from any thread but
 * the transport runtime's own (such a call is refused with code 2).
 */
#ifndef WENDRIL_FFI_C_ABI_WENDRIL_H
#define WENDRIL_FFI_C_ABI_WENDRIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WENDRIL_C_API __attribute__((visibility("default")))
#define WENDRIL_CONTRACT_VERSION 30u

typedef struct ByteBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
} ByteBuffer;

typedef struct BorrowedBytes {
  int32_t len;
  const uint8_t* data;
} BorrowedBytes;

typedef struct CallStatus {
  int8_t code;
  ByteBuffer error_buf;
} CallStatus;

/* Error kinds, as the index in a code-1 error_buf. */
enum {
  WENDRIL_ERROR_RUNTIME_NOT_INITIALIZED = 1,
  WENDRIL_ERROR_NOT_IMPLEMENTED = 2,
  WENDRIL_ERROR_NOT_FOUND = 3,
  WENDRIL_ERROR_INVALID_ARGUMENT = 4,
  WENDRIL_ERROR_INTERNAL = 5,
  WENDRIL_ERROR_UNSUPPORTED = 6,
  WENDRIL_ERROR_DASKOR = 7,
  WENDRIL_ERROR_TRANSPORT = 8,
  WENDRIL_ERROR_CANONICAL_BOOTSTRAP_PEER = 9
};

/* The operations with their checksums: X(operation, checksum). */
#define WENDRIL_C_ABI_OPERATIONS(X)       \
  X(crate_version, 15809)                 \
  X(current_ratchet_id, 40339)            \
  X(identity_hash, 50414)                 \
  X(identity_pubkeys, 2589)               \
  X(last_rotation_at, 1939)               \
  X(link_count, 54874)                    \
  X(link_list, 2091)                      \
  X(link_open, 44421)                     \
  X(link_request, 40060)                  \
  X(link_teardown, 2573)                  \
  X(metrics_snapshot, 47202)              \
  X(path_table, 4368)                     \
  X(peer_add, 56224)                      \
  X(peer_get, 3882)                       \
  X(peer_health_summary, 10875)           \
  X(peer_list, 37659)                     \
  X(peer_probe, 59245)                    \
  X(peer_remove, 60093)                   \
  X(peer_set_alias, 4725)                 \
  X(peer_set_notes, 59854)                \
  X(peer_set_policy, 1189)                \
  X(peer_set_trust, 64256)                \
  X(queue_depth, 19146)                   \
  X(recent_errors, 42343)                 \
  X(recent_events, 602)                   \
  X(routing_announce_table, 19407)        \
  X(routing_blackhole_add, 9306)          \
  X(routing_blackhole_list, 27710)        \
  X(routing_blackhole_prune_expired, 46507) \
  X(routing_blackhole_remove, 39038)      \
  X(routing_path_drop, 22632)             \
  X(routing_path_drop_via, 23741)         \
  X(routing_path_request, 1577)           \
  X(routing_path_table, 14662)            \
  X(routing_path_to, 58415)               \
  X(routing_rate_table, 32532)            \
  X(routing_reverse_table, 51615)         \
  X(routing_transport_id, 26501)          \
  X(routing_transport_uptime, 42323)      \
  X(routing_tunnels, 56409)               \
  X(transport_add, 59654)                 \
  X(transport_config_blob, 43076)         \
  X(transport_disable, 61389)             \
  X(transport_enable, 43818)              \
  X(transport_health, 41708)              \
  X(transport_list, 23170)                \
  X(transport_remove, 61350)              \
  X(transport_set_mode, 28756)            \
  X(transport_stats, 59927)

/* The result types of the future functions: X(suffix, C type). */
#define WENDRIL_C_ABI_FUTURE_TYPES(X) \
  X(u8, uint8_t)                      \
  X(i8, int8_t)                       \
  X(u16, uint16_t)                    \
  X(i16, int16_t)                     \
  X(u32, uint32_t)                    \
  X(i32, int32_t)                     \
  X(u64, uint64_t)                    \
  X(i64, int64_t)                     \
  X(f32, float)                       \
  X(f64, double)                      \
  X(buffer, ByteBuffer)               \
  X(void, void)

/* The symbols other than the operations and their checksums. */
#define WENDRIL_C_ABI_OTHER_SYMBOLS(X) \
  X(wendril_contract_version)          \
  X(wendril_version)                   \
  X(wendril_buffer_alloc)              \
  X(wendril_buffer_from_bytes)         \
  X(wendril_buffer_free)               \
  X(wendril_buffer_reserve)            \
  X(WENDRIL_META_NAMESPACE)            \
  X(WENDRIL_META_INTERFACE_FILE)

#define WENDRIL_CHECKSUM_DECLARATION_(op, sum) WENDRIL_C_API uint16_t wendril_checksum_func_##op(void);
WENDRIL_C_ABI_OPERATIONS(WENDRIL_CHECKSUM_DECLARATION_)
#undef WENDRIL_CHECKSUM_DECLARATION_

WENDRIL_C_API uint32_t wendril_contract_version(void);
/* "2.2.2", in static storage. */
WENDRIL_C_API const char* wendril_version(void);

WENDRIL_C_API ByteBuffer wendril_buffer_alloc(uint64_t size, CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_buffer_from_bytes(BorrowedBytes bytes, CallStatus* status);
WENDRIL_C_API void wendril_buffer_free(ByteBuffer buf, CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_buffer_reserve(ByteBuffer buf, uint64_t additional, CallStatus* status);

/* Future scaffolding: no operation is asynchronous, so no handle is ever
 * made; poll answers ready at once and complete reports code 2. */
typedef void (*WendrilFutureContinuation)(uint64_t data, int8_t poll_code);
#define WENDRIL_FUTURE_DECLARATIONS_(suffix, type)                                                    \
  WENDRIL_C_API void wendril_future_poll_##suffix(uint64_t handle, WendrilFutureContinuation callback, \
                                                  uint64_t data);                                     \
  WENDRIL_C_API void wendril_future_cancel_##suffix(uint64_t handle);                                 \
  WENDRIL_C_API type wendril_future_complete_##suffix(uint64_t handle, CallStatus* status);           \
  WENDRIL_C_API void wendril_future_free_##suffix(uint64_t handle);
WENDRIL_C_ABI_FUTURE_TYPES(WENDRIL_FUTURE_DECLARATIONS_)
#undef WENDRIL_FUTURE_DECLARATIONS_

/* Descriptions of the interface for binding generators. */
WENDRIL_C_API extern const uint8_t WENDRIL_META_NAMESPACE[17];
WENDRIL_C_API extern const uint8_t WENDRIL_META_INTERFACE_FILE[25];

/* Identity, metrics, events. */
WENDRIL_C_API ByteBuffer wendril_fn_func_crate_version(CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_current_ratchet_id(CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_identity_hash(CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_identity_pubkeys(CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_last_rotation_at(CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_metrics_snapshot(CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_queue_depth(ByteBuffer delivery_class, CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_recent_errors(uint32_t limit, CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_recent_events(uint32_t limit, CallStatus* status);

/* Mesh links. */
WENDRIL_C_API uint32_t wendril_fn_func_link_count(CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_link_list(CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_link_open(ByteBuffer destination_hash, uint64_t timeout_ms,
                                                   CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_link_request(ByteBuffer link_handle, ByteBuffer path, ByteBuffer data,
                                                      uint64_t timeout_ms, CallStatus* status);
WENDRIL_C_API void wendril_fn_func_link_teardown(ByteBuffer link_id, CallStatus* status);

/* Peers. */
WENDRIL_C_API ByteBuffer wendril_fn_func_peer_add(ByteBuffer key_id, ByteBuffer pubkey_ed25519_base64,
                                                  ByteBuffer transport_identity, ByteBuffer policy,
                                                  CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_peer_get(ByteBuffer handle, CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_peer_health_summary(CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_peer_list(ByteBuffer filter, CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_peer_probe(ByteBuffer handle, uint64_t timeout_ms, CallStatus* status);
WENDRIL_C_API void wendril_fn_func_peer_remove(ByteBuffer handle, int8_t hard, CallStatus* status);
WENDRIL_C_API void wendril_fn_func_peer_set_alias(ByteBuffer handle, ByteBuffer alias, CallStatus* status);
WENDRIL_C_API void wendril_fn_func_peer_set_notes(ByteBuffer handle, ByteBuffer notes, CallStatus* status);
WENDRIL_C_API void wendril_fn_func_peer_set_policy(ByteBuffer handle, ByteBuffer policy, CallStatus* status);
WENDRIL_C_API void wendril_fn_func_peer_set_trust(ByteBuffer handle, ByteBuffer trust, CallStatus* status);

/* Routing tables and paths. */
WENDRIL_C_API ByteBuffer wendril_fn_func_path_table(CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_routing_announce_table(CallStatus* status);
WENDRIL_C_API void wendril_fn_func_routing_path_drop(ByteBuffer destination_hash, CallStatus* status);
WENDRIL_C_API void wendril_fn_func_routing_path_drop_via(ByteBuffer transport_identity_hash, CallStatus* status);
WENDRIL_C_API void wendril_fn_func_routing_path_request(ByteBuffer destination_hash, ByteBuffer on_interface,
                                                        CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_routing_path_table(ByteBuffer max_hops, CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_routing_path_to(ByteBuffer destination_hash, CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_routing_rate_table(CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_routing_reverse_table(CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_routing_transport_id(CallStatus* status);
WENDRIL_C_API uint64_t wendril_fn_func_routing_transport_uptime(CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_routing_tunnels(CallStatus* status);

/* Deny-list. */
WENDRIL_C_API void wendril_fn_func_routing_blackhole_add(ByteBuffer identity_hash, ByteBuffer until,
                                                         ByteBuffer reason, CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_routing_blackhole_list(CallStatus* status);
WENDRIL_C_API uint64_t wendril_fn_func_routing_blackhole_prune_expired(CallStatus* status);
WENDRIL_C_API void wendril_fn_func_routing_blackhole_remove(ByteBuffer identity_hash, CallStatus* status);

/* Transport administration. */
WENDRIL_C_API ByteBuffer wendril_fn_func_transport_add(ByteBuffer spec, CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_transport_config_blob(ByteBuffer handle, CallStatus* status);
WENDRIL_C_API void wendril_fn_func_transport_disable(ByteBuffer handle, CallStatus* status);
WENDRIL_C_API void wendril_fn_func_transport_enable(ByteBuffer handle, CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_transport_health(ByteBuffer handle, CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_transport_list(CallStatus* status);
WENDRIL_C_API void wendril_fn_func_transport_remove(ByteBuffer handle, int8_t drain, CallStatus* status);
WENDRIL_C_API void wendril_fn_func_transport_set_mode(ByteBuffer handle, ByteBuffer mode, CallStatus* status);
WENDRIL_C_API ByteBuffer wendril_fn_func_transport_stats(ByteBuffer handle, CallStatus* status);

#ifdef __cplusplus
}
#endif

#endif
