#include "c_host.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "wendril/ffi/c_abi/wendril.h"

#define FAIL(...)                     \
  do {                                \
    snprintf(err, n, __VA_ARGS__);    \
    return 1;                         \
  } while (0)
#define CHECK(cond, ...) \
  do {                   \
    if (!(cond)) FAIL(__VA_ARGS__); \
  } while (0)

static ByteBuffer from_bytes(const void* data, size_t len) {
  CallStatus status = {0};
  BorrowedBytes b;
  b.len = (int32_t)len;
  b.data = (const uint8_t*)data;
  return wendril_buffer_from_bytes(b, &status);
}
static ByteBuffer from_text(const char* text) { return from_bytes(text, strlen(text)); }
static void release(ByteBuffer b) {
  CallStatus status = {0};
  wendril_buffer_free(b, &status);
}

/* A serialized value under construction. */
typedef struct {
  uint8_t data[512];
  size_t len;
} Out;
static void put_u8(Out* o, uint8_t v) { o->data[o->len++] = v; }
static void put_u32(Out* o, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) put_u8(o, (uint8_t)(v >> s));
}
static void put_string(Out* o, const char* s) {
  size_t len = strlen(s);
  put_u32(o, (uint32_t)len);
  memcpy(o->data + o->len, s, len);
  o->len += len;
}
static ByteBuffer out_buffer(const Out* o) { return from_bytes(o->data, o->len); }

/* Reads a result; `ok` turns 0 at the first read past its end. */
typedef struct {
  const uint8_t* data;
  size_t len, pos;
  int ok;
} In;
static In in_of(ByteBuffer b) {
  In in = {b.data, (size_t)b.len, 0, 1};
  return in;
}
static uint8_t get_u8(In* in) {
  if (in->pos + 1 > in->len) {
    in->ok = 0;
    return 0;
  }
  return in->data[in->pos++];
}
static uint32_t get_u32(In* in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | get_u8(in);
  return v;
}
/* A string or byte string; copied NUL-terminated into `to` (cut to `cap`). */
static size_t get_string(In* in, char* to, size_t cap) {
  uint32_t len = get_u32(in);
  if (!in->ok || in->pos + len > in->len) {
    in->ok = 0;
    return 0;
  }
  if (to && cap) {
    size_t copy = len < cap - 1 ? len : cap - 1;
    memcpy(to, in->data + in->pos, copy);
    to[copy] = 0;
  }
  in->pos += len;
  return len;
}
static void skip_optional_string(In* in) {
  if (get_u8(in)) get_string(in, NULL, 0);
}

/* The kind index of a failed call's status, or -1 when it is not code 1. */
static int32_t kind_of(CallStatus* status) {
  if (status->code != 1) return -1;
  In in = in_of(status->error_buf);
  int32_t kind = (int32_t)get_u32(&in);
  release(status->error_buf);
  status->error_buf.data = NULL;
  status->error_buf.len = status->error_buf.capacity = 0;
  return in.ok ? kind : -1;
}

int c_host_check_frame(char* err, size_t n) {
  CHECK(wendril_contract_version() == 30u, "contract version %u", wendril_contract_version());
  CHECK(strcmp(wendril_version(), "2.2.2") == 0, "version %s", wendril_version());
#define CHECK_SUM(op, sum) \
  CHECK(wendril_checksum_func_##op() == (uint16_t)(sum), "checksum of " #op " is %u", wendril_checksum_func_##op());
  WENDRIL_C_ABI_OPERATIONS(CHECK_SUM)
#undef CHECK_SUM
  CHECK(WENDRIL_META_NAMESPACE[0] == 6 && WENDRIL_META_NAMESPACE[1] == 7 &&
            memcmp(WENDRIL_META_NAMESPACE + 10, "wendril", 7) == 0,
        "namespace description");
  CHECK(WENDRIL_META_INTERFACE_FILE[0] == 8 && WENDRIL_META_INTERFACE_FILE[17] == 7 &&
            memcmp(WENDRIL_META_INTERFACE_FILE + 18, "wendril", 7) == 0,
        "interface file description");

  CallStatus status = {0};
  ByteBuffer zeroed = wendril_buffer_alloc(16, &status);
  CHECK(status.code == 0 && zeroed.len == 16 && zeroed.capacity == 16, "alloc");
  for (int i = 0; i < 16; ++i) CHECK(zeroed.data[i] == 0, "alloc is not zero-filled");
  ByteBuffer grown = wendril_buffer_reserve(zeroed, 100, &status);
  CHECK(status.code == 0 && grown.len == 16 && grown.capacity >= 116, "reserve");
  wendril_buffer_free(grown, &status);
  CHECK(status.code == 0, "free");

  ByteBuffer broken = {8, 0, NULL};
  wendril_buffer_free(broken, &status);
  CHECK(status.code == 2, "free of a null buffer with capacity 8 gave code %d", status.code);
  release(status.error_buf);
  status.code = 0;

  ByteBuffer version = wendril_fn_func_crate_version(&status);
  CHECK(status.code == 0 && version.len == 5 && memcmp(version.data, "2.2.2", 5) == 0, "crate_version");
  release(version);
  return 0;
}

int c_host_check_uninstalled(char* err, size_t n) {
  CallStatus status = {0};
  ByteBuffer b;
#define EXPECT_KIND(call, want)                                                  \
  do {                                                                           \
    status.code = 0;                                                             \
    call;                                                                        \
    int32_t got = kind_of(&status);                                              \
    CHECK(got == (want), #call ": kind %d, expected %d", (int)got, (int)(want)); \
  } while (0)
#define UNINIT(call) EXPECT_KIND(call, WENDRIL_ERROR_RUNTIME_NOT_INITIALIZED)
  UNINIT(b = wendril_fn_func_current_ratchet_id(&status));
  UNINIT(b = wendril_fn_func_identity_hash(&status));
  UNINIT(b = wendril_fn_func_identity_pubkeys(&status));
  UNINIT(b = wendril_fn_func_last_rotation_at(&status));
  UNINIT(b = wendril_fn_func_metrics_snapshot(&status));
  UNINIT(b = wendril_fn_func_recent_errors(5, &status));
  UNINIT(b = wendril_fn_func_recent_events(5, &status));
  UNINIT(b = wendril_fn_func_queue_depth(from_bytes("\0", 1), &status));
  UNINIT((void)wendril_fn_func_link_count(&status));
  UNINIT(b = wendril_fn_func_link_list(&status));
  UNINIT(b = wendril_fn_func_link_open(from_bytes("\0\0\0\0", 4), 10, &status));
  UNINIT(b = wendril_fn_func_path_table(&status));
  UNINIT(b = wendril_fn_func_peer_get(from_text("k"), &status));
  UNINIT(b = wendril_fn_func_peer_list(from_bytes("\0", 1), &status));
  UNINIT(b = wendril_fn_func_peer_health_summary(&status));
  UNINIT(b = wendril_fn_func_peer_add(from_text("k"), from_text("p"), from_bytes("\0", 1), from_bytes("\0", 1),
                                      &status));
  UNINIT(wendril_fn_func_peer_set_alias(from_text("k"), from_bytes("\0", 1), &status));
  UNINIT(b = wendril_fn_func_routing_blackhole_list(&status));
  UNINIT((void)wendril_fn_func_routing_transport_uptime(&status));
  UNINIT(b = wendril_fn_func_transport_list(&status));
  UNINIT(b = wendril_fn_func_transport_health(from_bytes("\0\0\0\0\0\0\0\0\0\0\0\0", 12), &status));
#define NOT_IMPLEMENTED(call) EXPECT_KIND(call, WENDRIL_ERROR_NOT_IMPLEMENTED)
  NOT_IMPLEMENTED(b = wendril_fn_func_peer_probe(from_text("k"), 100, &status));
  NOT_IMPLEMENTED(wendril_fn_func_transport_enable(from_bytes("\0\0\0\0\0\0\0\0\0\0\0\0", 12), &status));
  NOT_IMPLEMENTED(wendril_fn_func_transport_remove(from_bytes("\0\0\0\0\0\0\0\0\0\0\0\0", 12), 1, &status));
#undef NOT_IMPLEMENTED
#undef UNINIT
  (void)b;
  return 0;
}

int c_host_drive(const char* key_id, const char* pubkey_base64, char* err, size_t n) {
  CallStatus status = {0};
  /* A policy: no filter, depth 7, no override, no priority class. */
  Out policy = {{0}, 0};
  put_u8(&policy, 1);
  put_u32(&policy, 0);
  put_u32(&policy, 7);
  put_u8(&policy, 0);
  put_u8(&policy, 0);
  ByteBuffer handle = wendril_fn_func_peer_add(from_text(key_id), from_text(pubkey_base64), from_bytes("\0", 1),
                                               out_buffer(&policy), &status);
  CHECK(status.code == 0, "peer_add failed with code %d", status.code);
  In h = in_of(handle);
  char text[128];
  get_string(&h, text, sizeof text);
  CHECK(h.ok && h.pos == h.len && strcmp(text, key_id) == 0, "peer_add handle");

  Out alias = {{0}, 0};
  put_u8(&alias, 1);
  put_string(&alias, "relay one");
  wendril_fn_func_peer_set_alias(from_text(key_id), out_buffer(&alias), &status);
  CHECK(status.code == 0, "peer_set_alias failed with code %d", status.code);

  ByteBuffer got = wendril_fn_func_peer_get(from_text(key_id), &status);
  CHECK(status.code == 0, "peer_get failed with code %d", status.code);
  In r = in_of(got);
  CHECK(get_u8(&r) == 1, "peer_get found no record");
  get_string(&r, text, sizeof text);
  CHECK(strcmp(text, key_id) == 0, "record key_id %s", text);
  get_string(&r, text, sizeof text);
  CHECK(strcmp(text, pubkey_base64) == 0, "record key %s", text);
  get_string(&r, text, sizeof text);
  CHECK(strcmp(text, "agent") == 0, "record identity type %s", text);
  CHECK(get_u8(&r) == 1, "record not active");
  uint32_t roles = get_u32(&r);
  for (uint32_t i = 0; i < roles; ++i) get_string(&r, NULL, 0);
  CHECK(get_u8(&r) == 1, "record has no alias");
  get_string(&r, text, sizeof text);
  CHECK(strcmp(text, "relay one") == 0, "record alias %s", text);
  skip_optional_string(&r);
  CHECK(get_u32(&r) == 0 && get_u32(&r) == 7, "record policy");
  CHECK(get_u8(&r) == 0 && get_u8(&r) == 0, "record policy optionals");
  CHECK(get_u32(&r) == 1, "a new peer is untrusted");
  skip_optional_string(&r);
  skip_optional_string(&r);
  CHECK(get_u8(&r) == 0, "not a canonical bootstrap peer");
  CHECK(r.ok && r.pos == r.len, "record length");
  release(got);
  release(handle);

  ByteBuffer listed = wendril_fn_func_peer_list(from_bytes("\0", 1), &status);
  CHECK(status.code == 0, "peer_list failed with code %d", status.code);
  In l = in_of(listed);
  CHECK(get_u32(&l) >= 1, "peer_list is empty");
  release(listed);

  Out remove = {{0}, 0};
  put_string(&remove, key_id);
  wendril_fn_func_peer_remove(out_buffer(&remove), 0, &status);
  CHECK(status.code == 0, "peer_remove failed with code %d", status.code);
  wendril_fn_func_peer_remove(out_buffer(&remove), 0, &status);
  CHECK(kind_of(&status) == WENDRIL_ERROR_NOT_FOUND, "a second removal is not found");
  status.code = 0;

  ByteBuffer hash = wendril_fn_func_identity_hash(&status);
  In ih = in_of(hash);
  CHECK(status.code == 0 && get_string(&ih, NULL, 0) == 16 && ih.pos == ih.len, "identity_hash");
  release(hash);

  ByteBuffer transports = wendril_fn_func_transport_list(&status);
  In t = in_of(transports);
  CHECK(status.code == 0 && get_u32(&t) >= 1, "transport_list");
  release(transports);

  ByteBuffer events = wendril_fn_func_recent_events(3, &status);
  CHECK(status.code == 0 && events.len == 4 && memcmp(events.data, "\0\0\0\0", 4) == 0, "recent_events");
  release(events);
  return 0;
}

int c_host_drive_link(const unsigned char* destination, char* err, size_t n) {
  CallStatus status = {0};
  Out dest = {{0}, 0};
  put_u32(&dest, 16);
  memcpy(dest.data + dest.len, destination, 16);
  dest.len += 16;
  ByteBuffer opened = wendril_fn_func_link_open(out_buffer(&dest), 10000, &status);
  CHECK(status.code == 0, "link_open failed with code %d", status.code);
  In o = in_of(opened);
  char link[17] = {0};
  CHECK(get_string(&o, link, sizeof link) == 16 && o.pos == o.len, "link_open result");

  ByteBuffer listed = wendril_fn_func_link_list(&status);
  In l = in_of(listed);
  CHECK(status.code == 0 && get_u32(&l) == 1, "link_list does not hold one link");
  char first[17] = {0};
  CHECK(get_string(&l, first, sizeof first) == 16 && memcmp(first, opened.data + 4, 16) == 0,
        "link_list names another link");
  release(listed);

  Out id = {{0}, 0};
  put_u32(&id, 16);
  memcpy(id.data + id.len, opened.data + 4, 16);
  id.len += 16;
  release(opened);

  /* The peer serves "/echo": the answer is the request's MessagePack value. */
  Out value = {{0}, 0};
  put_string(&value, "\xa2hi");
  ByteBuffer answered = wendril_fn_func_link_request(out_buffer(&id), from_text("/echo"), out_buffer(&value), 10000,
                                                     &status);
  CHECK(status.code == 0, "link_request failed with code %d", status.code);
  In r = in_of(answered);
  char echoed[8] = {0};
  CHECK(get_string(&r, echoed, sizeof echoed) == 3 && memcmp(echoed, "\xa2hi", 3) == 0 && r.pos == r.len,
        "link_request answer");
  release(answered);
  wendril_fn_func_link_teardown(out_buffer(&id), &status);
  CHECK(status.code == 0, "link_teardown failed with code %d", status.code);
  ByteBuffer after = wendril_fn_func_link_list(&status);
  In a = in_of(after);
  CHECK(status.code == 0 && get_u32(&a) == 0, "the link is still listed after its teardown");
  release(after);
  return 0;
}

void c_host_print_symbols(void) {
#define PRINT_OP(op, sum) printf("wendril_fn_func_" #op "\nwendril_checksum_func_" #op "\n");
  WENDRIL_C_ABI_OPERATIONS(PRINT_OP)
#undef PRINT_OP
#define PRINT_FUTURE(suffix, type)                                                                        \
  printf("wendril_future_poll_" #suffix "\nwendril_future_cancel_" #suffix "\nwendril_future_complete_" #suffix \
         "\nwendril_future_free_" #suffix "\n");
  WENDRIL_C_ABI_FUTURE_TYPES(PRINT_FUTURE)
#undef PRINT_FUTURE
#define PRINT_OTHER(name) printf(#name "\n");
  WENDRIL_C_ABI_OTHER_SYMBOLS(PRINT_OTHER)
#undef PRINT_OTHER
}
