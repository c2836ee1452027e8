/*
 * Works through pthread_self(), so each call touches only the name of the thread that makes it.
 */
#include "sys/thread_name.h"

#include <pthread.h>

namespace qe {

void name_current_thread(const char* name) { (void)pthread_setname_np(pthread_self(), name); }

std::optional<std::string> current_thread_name() {
  char buffer[64] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return std::nullopt;
  return std::string(buffer);
}

}  // namespace qe
