#include "CompactWorld.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace traffic {

namespace {

// The fields both forms hold as they are, each as the pair of its members:
// the one list that Compact and Expand copy, each its own way round.
template <class Visit>
constexpr void ForEachSharedField(Visit&& visit) {
    visit(&TWorld::Vehicles, &TCompactWorld::Vehicles);
    visit(&TWorld::VehicleCount, &TCompactWorld::VehicleCount);
    visit(&TWorld::StopRequested, &TCompactWorld::StopRequested);
    visit(&TWorld::SignalTicks, &TCompactWorld::SignalTicks);
    visit(&TWorld::SignalInterval, &TCompactWorld::SignalInterval);
    visit(&TWorld::LaneRandomState, &TCompactWorld::LaneRandomState);
}

// The fields each form holds in a way of its own, converted cell by cell
// in Compact and Expand: the map (TrafficGrid, a byte a cell in the compact
// form) and the lights (LightGrid, the compact form's Lights).
constexpr std::size_t ConvertedFields = 2;

template <class T>
void CopyField(const T& from, T& to) {
    if constexpr (std::is_array_v<T>) {
        std::copy(std::begin(from), std::end(from), std::begin(to));
    } else {
        to = from;
    }
}

constexpr std::size_t SharedFields = [] {
    std::size_t count = 0;
    ForEachSharedField([&count](auto, auto) { ++count; });
    return count;
}();

// The number of fields of an aggregate: the most braced initializers it
// takes, one a field (a brace each, so that an array takes one too).
struct AnyField {
    template <class T>
    operator T() const;
};

template <class T, std::size_t... I>
constexpr bool TakesFields(std::index_sequence<I...>) {
    return requires {
        T{{(void(I), AnyField{})}...};
    };
}

template <class T, std::size_t N = 0>
constexpr std::size_t FieldCount() {
    if constexpr (TakesFields<T>(std::make_index_sequence<N + 1>{})) {
        return FieldCount<T, N + 1>();
    } else {
        return N;
    }
}

static_assert(FieldCount<TWorld>() == ConvertedFields + SharedFields,
              "TWorld has a field that Compact and Expand do not carry across, or lost one: give "
              "TCompactWorld the same field and add the pair to ForEachSharedField, or convert "
              "it in Compact and Expand and count it in ConvertedFields");
static_assert(FieldCount<TCompactWorld>() == ConvertedFields + SharedFields,
              "TCompactWorld has a field that Compact and Expand do not carry across, or lost "
              "one: add the pair to ForEachSharedField, or convert it in Compact and Expand and "
              "count it in ConvertedFields");

} // namespace

bool FitsCompact(const TWorld& world) {
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            if (static_cast<std::uint32_t>(world.TrafficGrid[x][y]) > 0xFF ||
                static_cast<std::uint32_t>(world.LightGrid[x][y].State) > 1) {
                return false;
            }
        }
    }
    return true;
}

void Compact(const TWorld& world, TCompactWorld& out) {
    std::fill(std::begin(out.Lights), std::end(out.Lights), 0);
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            out.TrafficGrid[x][y] = static_cast<std::uint8_t>(world.TrafficGrid[x][y]);
            const std::uint32_t bit = LightBit(x, y);
            out.Lights[bit / 64] |= std::uint64_t(world.LightGrid[x][y].State == lightGreen)
                                    << (bit % 64);
        }
    }
    ForEachSharedField([&](auto full, auto compact) { CopyField(world.*full, out.*compact); });
}

void Expand(const TCompactWorld& world, TWorld& out) {
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            out.TrafficGrid[x][y] = world.TrafficGrid[x][y];
            out.LightGrid[x][y].State = LightIsGreen(world, x, y) ? lightGreen : lightRed;
        }
    }
    ForEachSharedField([&](auto full, auto compact) { CopyField(world.*compact, out.*full); });
}

} // namespace traffic
