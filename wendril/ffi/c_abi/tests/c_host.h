/* A host of the C ABI written in C: checks a binding makes at load time and
 * calls a host makes against a running transport. Each check returns 0, or
 * 1 with what went wrong written into `err`. */
#ifndef WENDRIL_C_ABI_TESTS_C_HOST_H
#define WENDRIL_C_ABI_TESTS_C_HOST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The contract version, every checksum, the version text, the buffer
 * functions and the interface descriptions. */
int c_host_check_frame(char* err, size_t n);
/* With no transport installed: every operation but the ones the frame
 * answers itself reports RuntimeNotInitialized. */
int c_host_check_uninstalled(char* err, size_t n);
/* With a transport installed: a peer added, read back, renamed, listed and
 * removed; the identity and the transports read. */
int c_host_drive(const char* key_id, const char* pubkey_base64, char* err, size_t n);
/* With a transport installed whose mesh has rooted the peer at
 * `destination` (16 bytes) and which serves "/echo": a link opened to it,
 * listed, asked a request and torn down. */
int c_host_drive_link(const unsigned char* destination, char* err, size_t n);
/* Prints every symbol the C ABI exports, one per line. */
void c_host_print_symbols(void);

#ifdef __cplusplus
}
#endif

#endif
