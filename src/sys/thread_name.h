// Thread names as the platform keeps them: a short name given to the
// calling thread and read back, for threads of the layers below the
// lifecycle thread (which names its own).
#pragma once

#include <optional>
#include <string>

namespace qe {

// Names the calling thread; `name` must fit the platform's 15 bytes. A
// refusal is ignored.
void name_current_thread(const char* name);

// The calling thread's name, none when the platform does not give one.
[[nodiscard]] std::optional<std::string> current_thread_name();

}  // namespace qe
