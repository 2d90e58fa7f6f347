/* The C host as a program of its own, linked against libvistrel.so only:
 * with no transport assembled in the process it checks what a binding
 * checks at load time and that every operation refuses until one is.
 * With --symbols it prints the symbols the C ABI is to export. */
#include <stdio.h>
#include <string.h>

#include "c_host.h"

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--symbols") == 0) {
    c_host_print_symbols();
    return 0;
  }
  char err[256] = {0};
  if (c_host_check_frame(err, sizeof err) != 0 || c_host_check_uninstalled(err, sizeof err) != 0) {
    fprintf(stderr, "%s\n", err);
    return 1;
  }
  printf("c host: frame and uninstalled checks passed\n");
  return 0;
}
