#include "sys/free_heap_pages.h"

#include <cstdlib>  // defines __GLIBC__ under glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qe {

void release_free_heap_pages() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace qe
