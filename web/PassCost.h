// The cost of the world's full-table pass, measured the same way in the page
// and natively, so that the two can be set against each other.
#pragma once

#include <cstdint>

namespace traffic::web {

// Fills a world of its own as the world bench does (Setup, then Adds in
// turn with a pass after each until every slot is handed out), then times
// `passes` passes on it: nanoseconds a pass.
double FullTablePassNanoseconds(std::int32_t passes);

} // namespace traffic::web
