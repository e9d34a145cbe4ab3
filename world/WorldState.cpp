#include "WorldState.h"

#include <type_traits>

namespace traffic {

// Copied as plain data by its users (assignment, memcpy).
static_assert(std::is_trivially_copyable_v<TWorld>);
static_assert(std::is_standard_layout_v<TWorld>);

// A fresh world is a constant: a world with static storage is ready before
// any code of the process runs.
[[maybe_unused]] constinit const TWorld FreshWorld{};

const TCrossroads* CrossroadsNamed(std::string_view name) {
    for (const TCrossroads& crossroads : Crossroads) {
        if (name == crossroads.Name) {
            return &crossroads;
        }
    }
    return nullptr;
}

} // namespace traffic
