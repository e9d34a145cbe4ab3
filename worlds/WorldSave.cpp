/*
 * Turns a world, an observer's record and a pass's queues into bytes and back. One field list per
 * structure serves both directions: Saved runs it with a callback that puts, Loaded with one that
 * gets, so writing and reading cannot fall out of step. The order of a list is the format itself,
 * and reordering it would misread existing saves. LoadSavedWorld reads all three parts first, then
 * checks the world, then the measures against that world, and last the queues.
 */
#include "WorldSave.h"

#include "WorldCheck.h"

#include <cstdint>
#include <cstring>
#include <numeric>
#include <type_traits>

namespace traffic::worlds {

namespace {

// Appends fields to, and takes them from, a run of bytes.
class FieldBytes {
public:
    FieldBytes() = default;
    FieldBytes(std::string_view bytes, const char* what) : Bytes(bytes), What(what) {}

    // The constraint rejects types with padding at compile time, so equal values give equal bytes;
    // a struct that has padding must be listed field by field.
    template <class Value>
    requires std::has_unique_object_representations_v<Value>
    void Put(const Value& value) {
        Bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    // Being no template, this overload wins for a bool, which is written as one byte, 0 or 1.
    void Put(bool value) { Put(static_cast<std::uint8_t>(value)); }

    template <class Value>
    requires std::has_unique_object_representations_v<Value>
    void Get(Value& value) {
        // Read never passes the size, so the subtraction cannot wrap. With 10 bytes, 8 of them
        // read, a 4-byte value finds 2 left and is refused.
        if (Bytes.size() - Read < sizeof value) {
            throw SaveError(std::string("a saved World's ") + What + " is cut short");
        }
        std::memcpy(static_cast<void*>(&value), Bytes.data() + Read, sizeof value);
        Read += sizeof value;
    }
    void Get(bool& value) {
        std::uint8_t byte = 0;
        Get(byte);
        // Copying any other byte straight into a bool would be undefined behaviour, so it is read
        // as a number and tested first.
        if (byte > 1) {
            throw SaveError(std::string("a saved World's ") + What + " holds a truth value of " +
                            std::to_string(byte));
        }
        value = byte != 0;
    }

    const std::string& Text() const { return Bytes; }
    void CheckAllRead() const {
        if (Read != Bytes.size()) {
            throw SaveError(std::string("a saved World's ") + What + " is too long");
        }
    }

private:
    std::string Bytes;
    const char* What = "";
    std::size_t Read = 0;
};

// Every field of a world, of an observer's record and of a pass's queues, in
// order, for a FieldBytes to put or get.
template <class Fields, class World>
void WorldFields(Fields& f, World& w) {
    // World is deduced const when saving and mutable when loading. A field left out of this list
    // would load as its default without any error.
    f(w.TrafficGrid);
    f(w.LightGrid);
    f(w.Vehicles);
    f(w.VehicleCount);
    f(w.StopRequested);
    f(w.SignalTicks);
    f(w.SignalInterval);
    f(w.LaneRandomState);
}

template <class Fields, class Record>
void RecordFields(Fields& f, Record& r) {
    f(r.Before);
    f(r.Waits);
    f(r.KnownVehicleCount);
    f(r.Last);
    f(r.Sums.Passes);
    f(r.Sums.Vehicles);
    f(r.Sums.Moving);
    f(r.Sums.Crossings);
    f(r.Sums.CrossingsAt);
    f(r.Sums.Queues);
    f(r.Sums.WaitSum);
    f(r.Sums.MaxWait);
    f(r.Waited);
}

template <class Fields, class Queues>
void QueueFields(Fields& f, Queues& q) {
    f(q.Waiting);
    f(q.Queues);
}

template <class Value, class Each>
std::string Saved(const Value& value, Each each) {
    FieldBytes bytes;
    auto put = [&](const auto& field) { bytes.Put(field); };
    each(put, value);
    return bytes.Text();
}

template <class Value, class Each>
Value Loaded(std::string_view saved, const char* what, Each each) {
    FieldBytes bytes(saved, what);
    // Value-initialised, so nothing is left indeterminate before the list fills it.
    Value value{};
    auto get = [&](auto& field) { bytes.Get(field); };
    each(get, value);
    bytes.CheckAllRead();
    return value;
}

// Always throws, so what follows a call runs only when its check has passed.
void Refuse(const std::string& problem) {
    throw SaveError("a saved World's " + problem);
}

// Converts each count before adding, so the addition is done in WideSum and not in the counts' own
// type. Signed counts are put through AnyNegative first, as a negative one could hide an excess
// elsewhere.
template <class Counts>
measures::WideSum Sum(const Counts& counts) {
    measures::WideSum sum = 0;
    for (const auto count : counts) {
        sum += static_cast<measures::WideSum>(count);
    }
    return sum;
}

template <class Counts>
bool AnyNegative(const Counts& counts) {
    for (const auto count : counts) {
        if (count < 0) {
            return true;
        }
    }
    return false;
}

// One pass's figures, as a pass of at most MaxVehicles vehicles leaves them.
void CheckPass(const measures::PassFigures& last, std::uint64_t passes) {
    // With 10 vehicles of which 7 move, Waiting must be exactly 3, Crossings at most 7 and Queued
    // at most 3. The crossings by place may add up to less than Crossings, but the queues must add
    // up to Queued exactly.
    const bool counts =
        last.Vehicles >= 0 && last.Vehicles <= MaxVehicles && last.Moving >= 0 &&
        last.Moving <= last.Vehicles && last.Waiting == last.Vehicles - last.Moving &&
        last.Crossings >= 0 && last.Crossings <= last.Moving && !AnyNegative(last.CrossingsAt) &&
        Sum(last.CrossingsAt) <= static_cast<std::uint64_t>(last.Crossings) &&
        !AnyNegative(last.Queues) && Sum(last.Queues) == static_cast<std::uint64_t>(last.Queued) &&
        last.Queued <= last.Waiting;
    // No vehicle waits longer than MaxWait, so 3 waiting with a MaxWait of 5 give a WaitSum of at
    // most 15. The product is formed in WideSum to keep it from overflowing.
    const bool waits =
        last.MaxWait <= passes && static_cast<measures::WideSum>(last.WaitSum) <=
                                      static_cast<measures::WideSum>(last.Waiting) * last.MaxWait;
    if (!counts || !waits) {
        Refuse("measures of the last pass contradict each other");
    }
}

// The sums over the passes, as passes of at most MaxVehicles vehicles add
// them up; and what the record keeps per slot and per cell within them.
void CheckMeasures(const measures::ObserverRecord& record, const TWorld& world) {
    using measures::WideSum;
    if (record.KnownVehicleCount < FirstEntrySlot ||
        record.KnownVehicleCount > world.VehicleCount) {
        Refuse("measures know of " + std::to_string(record.KnownVehicleCount) +
               " slots handed out, not " + std::to_string(FirstEntrySlot) + " to the world's " +
               std::to_string(world.VehicleCount));
    }
    const measures::RunTotals& sums = record.Sums;
    // Vehicles that stood still, added up over the passes: 900 vehicles with 600 moving leave 300.
    // The tests below use it only after Moving has been found no larger than Vehicles, since the
    // difference means nothing otherwise. With a MaxWait of 20, those 300 allow a WaitSum of up to
    // 6000.
    const WideSum waited = WideSum{sums.Vehicles} - sums.Moving;
    if (WideSum{sums.Vehicles} > WideSum{sums.Passes} * MaxVehicles ||
        sums.Moving > sums.Vehicles || sums.Crossings > sums.Moving ||
        Sum(sums.CrossingsAt) > sums.Crossings || Sum(sums.Queues) > waited ||
        sums.MaxWait > sums.Passes || sums.WaitSum > waited * sums.MaxWait) {
        Refuse("measures' sums over the passes contradict each other");
    }
    // Without passes there is no last pass to check, so the record must still hold the default
    // figures.
    if (sums.Passes > 0) {
        CheckPass(record.Last, sums.Passes);
    } else if (!(record.Last == measures::PassFigures{})) {
        Refuse("measures hold a last pass but count no passes");
    }
    for (std::int32_t slot = 0; slot < MaxVehicles; ++slot) {
        const std::uint64_t wait = record.Waits[slot];
        // A slot cannot have waited for more passes than were counted, and only one whose heading
        // in the loaded world is a moving one may have a wait at all.
        if (wait > sums.Passes || (wait > 0 && !IsMovingHeading(world.Vehicles[slot].Heading))) {
            Refuse("measures hold a waiting time of " + std::to_string(wait) + " for slot " +
                   std::to_string(slot));
        }
    }
    WideSum cells = 0;
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            const std::uint64_t count = record.Waited[x][y];
            if (count > 0 && !IsRoadCell(x, y)) {
                Refuse("congestion map counts waiting vehicles off the roads");
            }
            cells += count;
        }
    }
    // The map may add up to less than the waiting total but not to more: with 300 waited, 301 is
    // refused.
    if (cells > waited) {
        Refuse("congestion map counts more waiting vehicles than the passes had");
    }
}

} // namespace

std::string WorldBytes(const TWorld& world) {
    // A function template cannot be passed by name as a deduced argument, so a lambda wraps the
    // field list.
    return Saved(world, [](auto& put, const TWorld& w) { WorldFields(put, w); });
}

std::string MeasuresBytes(const measures::ObserverRecord& record) {
    return Saved(record,
                 [](auto& put, const measures::ObserverRecord& r) { RecordFields(put, r); });
}

std::string QueuesBytes(const measures::PassQueues& queues) {
    return Saved(queues, [](auto& put, const measures::PassQueues& q) { QueueFields(put, q); });
}

SavedWorld LoadSavedWorld(std::string_view world, bool measuring, std::string_view measures,
                          std::string_view queues) {
    SavedWorld saved;
    saved.World = Loaded<TWorld>(world, "world", [](auto& get, TWorld& w) { WorldFields(get, w); });
    saved.Measuring = measuring;
    // Read in full even when the world is not measured, so a record of the wrong length is refused
    // either way; its contents are then dropped and saved.Measures stays at its default.
    const auto record = Loaded<measures::ObserverRecord>(
        measures, "measures", [](auto& get, measures::ObserverRecord& r) { RecordFields(get, r); });
    saved.LastQueues = Loaded<measures::PassQueues>(
        queues, "queues", [](auto& get, measures::PassQueues& q) { QueueFields(get, q); });
    // Comes before CheckMeasures, which takes the world's vehicle count and headings as its
    // limits.
    if (const std::string broken = FirstBrokenRule(saved.World); !broken.empty()) {
        Refuse("world is one the rules cannot reach: " + broken);
    }
    if (measuring) {
        CheckMeasures(record, saved.World);
        saved.Measures = record;
    }
    const measures::PassQueues& q = saved.LastQueues;
    // Queues may hold fewer than Waiting: with 5 waiting, queues of 2 and 2 pass, while 3 and 3
    // are refused. The sign tests come first because Waiting is cast to unsigned for the
    // comparison.
    if (q.Waiting < 0 || q.Waiting > MaxVehicles || AnyNegative(q.Queues) ||
        Sum(q.Queues) > static_cast<std::uint64_t>(q.Waiting)) {
        Refuse("queues of the last pass contradict each other");
    }
    return saved;
}

} // namespace traffic::worlds
