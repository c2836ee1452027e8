/* A host program using the public C interface. */
#include <stdio.h>

#include "qe.h"

int main(void) {
  printf("qe ABI version %u\n", qe_abi_version());
  printf("status %u is %s\n", QE_ERR_NOT_FOUND, qe_error_code_name(QE_ERR_NOT_FOUND));
  return 0;
}
