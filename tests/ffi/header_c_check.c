/* Compiled as C11: the public header must be valid C. */
#include "qe.h"

uint32_t qe_header_c_check_status(void) { return QE_ERR_CASCADE_CYCLE; }
