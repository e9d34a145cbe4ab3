/*
 * Overwrites the whole world with a default-constructed one, stop flag included.
 */
#include "WorldReset.h"

namespace traffic {

void ResetWorldToLoadState(TWorld& world) {
    world = TWorld{};
}

} // namespace traffic
