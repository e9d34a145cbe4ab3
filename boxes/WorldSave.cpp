/*
 * Turns worlds, their measures and queue counts into flat byte strings and back, refusing bytes
 * that describe a state the rules exclude. For a TWorld one field list per type drives writing,
 * reading and sizing, so a save has one of two fixed sizes; a grid world's save varies in length
 * and is written and read by two hand-matched sequences. Whole saves end in a checksum over all
 * earlier bytes, which is compared before a field is parsed. Loading then goes from parsing,
 * through a test that nothing is left over, to the consistency checks, and a failure at any stage
 * throws SaveError instead of returning a partial world.
 */
#include "WorldSave.h"

#include "WorldCheck.h"

#include <zlib.h>

#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <type_traits>
#include <utility>

namespace traffic::boxes {

namespace {

// Appends fields to a run of bytes.
class FieldWriter {
public:
    explicit FieldWriter(std::size_t size) { Bytes.reserve(size); }

    // The constraint admits only types whose equal values have equal bytes, which shuts out
    // padding and floating point. A struct with padding would put indeterminate bytes into the
    // save and its checksum. Values are written in the machine's own byte order.
    template <class Value>
    requires std::has_unique_object_representations_v<Value>
    void Put(const Value& value) {
        Bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    // As a non-template this overload wins for a bool, fixing its size in a save at one byte.
    void Put(bool value) { Put(static_cast<std::uint8_t>(value)); }

    const std::string& Text() const { return Bytes; }
    // Moves the bytes out, so it is the last call on a writer.
    std::string Take() { return std::move(Bytes); }

private:
    std::string Bytes;
};

// Takes fields from a run of bytes, the part of a save called `what`.
class FieldReader {
public:
    // Keeps a view and a pointer, not copies: both must outlive the reader.
    FieldReader(std::string_view bytes, const char* what) : Bytes(bytes), What(what) {}

    template <class Value>
    requires std::has_unique_object_representations_v<Value>
    void Get(Value& value) {
        // Read never passes the end, so the subtraction cannot wrap. With 10 bytes of which 8 are
        // read, a four-byte field finds 2 left and is refused before anything is copied.
        if (Bytes.size() - Read < sizeof value) {
            throw SaveError(std::string("a saved World's ") + What + " is cut short");
        }
        // Copied bytewise because a field may start at any offset, whatever alignment its type
        // needs.
        std::memcpy(static_cast<void*>(&value), Bytes.data() + Read, sizeof value);
        Read += sizeof value;
    }
    void Get(bool& value) {
        // Read as an integer first, since copying a byte other than 0 or 1 straight into a bool
        // would give it an invalid value.
        std::uint8_t byte = 0;
        Get(byte);
        if (byte > 1) {
            throw SaveError(std::string("a saved World's ") + What + " holds a truth value of " +
                            std::to_string(byte));
        }
        value = byte != 0;
    }

    // Called after the last field, so that trailing bytes are refused instead of being silently
    // dropped.
    void CheckAllRead() const {
        if (Read != Bytes.size()) {
            throw SaveError(std::string("a saved World's ") + What + " is too long");
        }
    }

private:
    std::string_view Bytes;
    const char* What;
    std::size_t Read = 0;
};

// Adds up how many bytes the fields take in a save.
struct FieldSizes {
    std::size_t Total = 0;

    template <class Value>
    void operator()(const Value&) {
        Total += sizeof(Value);
    }
    // Has to match the single byte that FieldWriter puts for a bool; otherwise SaveSize would
    // disagree with the bytes really written and LoadSave would refuse them.
    void operator()(const bool&) { Total += 1; }
};

// Every field of a world, of an observer's record and of a pass's queues, in
// order, for a writer, a reader or the sizes.
template <class Fields, class World>
requires std::same_as<std::remove_const_t<World>, TWorld>
void EachField(Fields& f, World& w) {
    // This order is the save format. Moving, adding or removing a field changes what existing
    // bytes mean, for the writer and the reader alike. The template takes a const world for
    // writing and a changeable one for reading.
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
requires std::same_as<std::remove_const_t<Record>, measures::ObserverRecord>
void EachField(Fields& f, Record& r) {
    f(r.Before);
    f(r.Waits);
    f(r.KnownVehicleCount);
    f(r.Last);
    // The totals are listed member by member, so a new member of Sums is saved only once it is
    // added here too.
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
requires std::same_as<std::remove_const_t<Queues>, measures::PassQueues>
void EachField(Fields& f, Queues& q) {
    f(q.Waiting);
    f(q.Queues);
}

template <class Value>
void PutAll(FieldWriter& out, const Value& value) {
    auto put = [&](const auto& field) { out.Put(field); };
    EachField(put, value);
}

// If a field is refused midway, the earlier ones have already been written into value, so callers
// discard it when this throws.
template <class Value>
void GetAll(FieldReader& in, Value& value) {
    auto get = [&](auto& field) { in.Get(field); };
    EachField(get, value);
}

// How many bytes a save takes for a value of this type.
template <class Value>
std::size_t SizeOf() {
    // Worked out once per type on first use. Only the field types count, so a default value will
    // do; it is made on the heap and freed again.
    static const std::size_t size = [] {
        const auto none = std::make_unique<Value>();
        FieldSizes sizes;
        EachField(sizes, *none);
        return sizes.Total;
    }();
    return size;
}

template <class Value>
std::string Saved(const Value& value) {
    FieldWriter out(SizeOf<Value>());
    PutAll(out, value);
    return out.Take();
}

// Reads a part of a save that must hold `value` whole and nothing more.
template <class Value>
void Load(std::string_view saved, const char* what, Value& value) {
    FieldReader in(saved, what);
    GetAll(in, value);
    in.CheckAllRead();
}

using Checksum = std::uint32_t;

// The bytes are hashed as they stand, so the result depends on field order and byte order as well
// as on the values.
Checksum ChecksumOf(std::string_view bytes) {
    return static_cast<Checksum>(
        crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// Never returns: code after a call to it may rely on the refused condition being false.
void Refuse(const std::string& problem) {
    throw SaveError("a saved World's " + problem);
}

// Meant for counts already known not to be negative: -2 and 5 would add up to 3 and hide the bad
// entry. The checks on signed counts therefore ask AnyNegative as well.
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
    // For 10 vehicles with 6 moving, exactly 4 must be waiting, at most 6 can have crossed and at
    // most 4 can be queued. The per-crossroads crossings may add up to less than the total, but
    // the queues must match Queued exactly. A negative Queued becomes huge in the cast and so
    // fails that comparison.
    const bool counts =
        last.Vehicles >= 0 && last.Vehicles <= MaxVehicles && last.Moving >= 0 &&
        last.Moving <= last.Vehicles && last.Waiting == last.Vehicles - last.Moving &&
        last.Crossings >= 0 && last.Crossings <= last.Moving && !AnyNegative(last.CrossingsAt) &&
        Sum(last.CrossingsAt) <= static_cast<std::uint64_t>(last.Crossings) &&
        !AnyNegative(last.Queues) && Sum(last.Queues) == static_cast<std::uint64_t>(last.Queued) &&
        last.Queued <= last.Waiting;
    // No vehicle can have waited longer than the run, and the sum is bounded by the longest wait:
    // 3 waiting vehicles with a longest wait of 5 give at most 15. The product is taken in the
    // wide type.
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
    if (sums.Passes > MaxSavedPasses) {
        Refuse("measures count " + std::to_string(sums.Passes) + " passes, more than the " +
               std::to_string(MaxSavedPasses) + " any run makes");
    }
    // Vehicle-passes spent waiting. The figure has meaning only if Moving does not exceed
    // Vehicles, which the condition below tests before it uses waited. With 100 vehicle-passes, 60
    // of them moving, waited is 40, and a longest wait of 5 caps WaitSum at 200.
    const WideSum waited = WideSum{sums.Vehicles} - sums.Moving;
    if (WideSum{sums.Vehicles} > WideSum{sums.Passes} * MaxVehicles ||
        sums.Moving > sums.Vehicles || sums.Crossings > sums.Moving ||
        Sum(sums.CrossingsAt) > sums.Crossings || Sum(sums.Queues) > waited ||
        sums.MaxWait > sums.Passes || sums.WaitSum > waited * sums.MaxWait) {
        Refuse("measures' sums over the passes contradict each other");
    }
    // The last pass is judged only if there was one; without passes it must equal a default
    // record.
    if (sums.Passes > 0) {
        CheckPass(record.Last, sums.Passes);
    } else if (!(record.Last == measures::PassFigures{})) {
        Refuse("measures hold a last pass but count no passes");
    }
    for (std::int32_t slot = 0; slot < MaxVehicles; ++slot) {
        const std::uint64_t wait = record.Waits[slot];
        // A wait can grow by no more than the run's passes, and a slot without a moving heading
        // holds no vehicle that could wait.
        if (wait > sums.Passes || (wait > 0 && !IsMovingHeading(world.Vehicles[slot].Heading))) {
            Refuse("measures hold a waiting time of " + std::to_string(wait) + " for slot " +
                   std::to_string(slot));
        }
    }
    WideSum cells = 0;
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            const std::uint64_t count = record.Waited[x][y];
            // Cells off the roads must stay at zero. The road cells together cannot exceed waited,
            // though they may fall short of it.
            if (count > 0 && !IsRoadCell(x, y)) {
                Refuse("congestion map counts waiting vehicles off the roads");
            }
            cells += count;
        }
    }
    if (cells > waited) {
        Refuse("congestion map counts more waiting vehicles than the passes had");
    }
}

// Everything a save holds that no world and no measures reach.
void CheckSaved(const SavedWorld& saved) {
    // The world comes first because the measures are checked against its vehicle count, headings
    // and slots.
    if (const std::string broken = FirstBrokenRule(saved.World); !broken.empty()) {
        Refuse("world is one the rules cannot reach: " + broken);
    }
    if (saved.Measuring) {
        CheckMeasures(saved.Measures, saved.World);
    }
    const measures::PassQueues& q = saved.LastQueues;
    // Waiting is tested for a negative value before the cast to unsigned, which would turn -1 into
    // a bound that any sum meets.
    if (q.Waiting < 0 || q.Waiting > MaxVehicles || AnyNegative(q.Queues) ||
        Sum(q.Queues) > static_cast<std::uint64_t>(q.Waiting)) {
        Refuse("queues of the last pass contradict each other");
    }
}

// The parts of a grid world's save that come as a count and its values.
template <class Value>
void PutVector(FieldWriter& out, const std::vector<Value>& values) {
    // The count goes in as 64 bits whatever size_t is, matching what GetVector reads.
    out.Put(static_cast<std::uint64_t>(values.size()));
    for (const Value& value : values) {
        out.Put(value);
    }
}
template <class Value>
void GetVector(FieldReader& in, std::vector<Value>& values, std::uint64_t most) {
    std::uint64_t count = 0;
    in.Get(count);
    // Tested before the resize, so a wild count cannot ask for a huge allocation. Fewer values
    // than most are accepted here; callers that need an exact size compare it afterwards.
    if (count > most) {
        Refuse("grid form holds " + std::to_string(count) + " values where at most " +
               std::to_string(most) + " fit");
    }
    values.resize(static_cast<std::size_t>(count));
    for (Value& value : values) {
        in.Get(value);
    }
}

// A grid save since trips kept their measures begins with this, where
// one before began with its scenario's rows (never negative); the earlier
// layout still loads, its trips' measures from zero.
constexpr std::int32_t GridLayoutWithTripMeasures = -2;

// GetTrip reads in this same order, with the four measures last so that the earlier layout is
// simply the shorter prefix.
void PutTrip(FieldWriter& out, const TTrip& trip) {
    out.Put(trip.Arrived);
    out.Put(trip.Entered);
    out.Put(trip.Lane);
    out.Put(trip.Cells);
    out.Put(trip.Delayed);
    out.Put(trip.Stood);
    out.Put(trip.Stops);
    out.Put(trip.Standing);
}
void GetTrip(FieldReader& in, TTrip& trip, bool measured) {
    in.Get(trip.Arrived);
    in.Get(trip.Entered);
    in.Get(trip.Lane);
    in.Get(trip.Cells);
    // Without measures in the save the four fields keep the values the trip already had, so the
    // caller passes a freshly made trip.
    if (measured) {
        in.Get(trip.Delayed);
        in.Get(trip.Stood);
        in.Get(trip.Stops);
        in.Get(trip.Standing);
    }
}

// Whether a trip's measures are ones its passes on the map can give: it
// stood only in passes without a plain step, stopped at most once a pass it
// stood, and stands now only after a stop.
bool TripMeasuresHold(const TTrip& trip, std::int64_t passesOnMap) {
    // Over 10 passes on the map, 6 delayed, 4 stood and 2 stops hold together; 5 stops with 4
    // stood do not. The chain also keeps all three from being negative, since Stops is the
    // smallest.
    return trip.Stops >= 0 && trip.Stops <= trip.Stood && trip.Stood <= trip.Delayed &&
           trip.Delayed <= passesOnMap && (!trip.Standing || trip.Stops > 0);
}

void PutScenario(FieldWriter& out, const TScenario& s) {
    // The ten integers go out in the order GetScenario lists its pointers; swapping two in one
    // list alone would exchange their values on loading.
    for (const std::int32_t value :
         {s.Rows, s.Columns, s.RowSpacing, s.ColumnSpacing, s.TableSize, s.SignalInterval,
          s.LeftMillionths, s.RightMillionths, s.Clearance, s.QueueLimit}) {
        out.Put(value);
    }
    out.Put(s.OpenEdges);
    out.Put(s.StartVehicles);
}
TScenario GetScenario(FieldReader& in) {
    TScenario s;
    for (std::int32_t* value :
         {&s.Rows, &s.Columns, &s.RowSpacing, &s.ColumnSpacing, &s.TableSize, &s.SignalInterval,
          &s.LeftMillionths, &s.RightMillionths, &s.Clearance, &s.QueueLimit}) {
        in.Get(*value);
    }
    in.Get(s.OpenEdges);
    in.Get(s.StartVehicles);
    // Refused here because the caller builds a whole grid world from the result, and its tables
    // take their sizes from these numbers.
    if (const std::string error = ScenarioError(s); !error.empty()) {
        Refuse("scenario is refused: " + error);
    }
    return s;
}

// Everything a grid world's save holds that no world of its scenario
// reaches.
void CheckGrid(const TGridWorld& w, const measures::QueueCounts& queues) {
    const TScenario& s = w.Scenario;
    for (const std::uint8_t cell : w.Cells) {
        if (cell > cellSignal) {
            Refuse("map holds a cell code of " + std::to_string(cell));
        }
    }
    // Lights are packed 64 to a word, so the last word may have spare bits. With 130 cells, 130 %
    // 64 is 2: bits 0 and 1 are real and the rest must be zero. A multiple of 64 leaves no spare
    // bits and skips the test.
    if (const std::size_t cells = w.Cells.size();
        cells % 64 != 0 && (w.Lights.back() >> (cells % 64)) != 0) {
        Refuse("lights hold a light past the map");
    }
    std::int32_t occupied = 0;
    for (std::size_t slot = 0; slot < w.Vehicles.size(); ++slot) {
        const TVehicle& v = w.Vehicles[slot];
        if (v.Heading == hdNone) {
            continue;
        }
        // The bounds are tested ahead of CellOf, which would otherwise be asked for a cell outside
        // the map.
        if (!IsMovingHeading(v.Heading) || v.X < 0 || v.Y < 0 || v.X >= w.Width ||
            v.Y >= w.Height || CellOf(w, v.X, v.Y) == cellGrass) {
            Refuse("table holds a vehicle off the roads or with an unknown heading in slot " +
                   std::to_string(slot));
        }
        ++occupied;
        // Only open edges tie the table to the free list: a taken slot must not be marked free and
        // must lie below SlotsInUse.
        if (s.OpenEdges && w.Free[slot] != 0) {
            Refuse("slot " + std::to_string(slot) + " is both free and taken");
        }
        if (s.OpenEdges && static_cast<std::int32_t>(slot) >= w.SlotsInUse) {
            Refuse("slot " + std::to_string(slot) + " is taken past the slots in use");
        }
    }
    // With open edges the count is the vehicles present. With wrapping edges it is held only to a
    // range, from the first entry slot to the table size, and may differ from the occupied slots.
    const bool counts =
        s.OpenEdges ? w.VehicleCount == occupied
                    : w.VehicleCount >= s.FirstEntrySlotOf() && w.VehicleCount <= s.TableSize;
    // The clock runs from 0 to one below the interval, so an interval of 50 allows 0 to 49.
    // LowestFree and SlotsInUse may equal the table size.
    if (!counts || w.SignalTicks < 0 || w.SignalTicks >= w.SignalInterval ||
        w.SignalInterval != s.SignalInterval || w.LowestFree < 0 || w.LowestFree > s.TableSize ||
        w.SlotsInUse < 0 || w.SlotsInUse > s.TableSize || w.Passes < 0) {
        Refuse("counts contradict its table or its clock");
    }
    for (const std::int32_t left : w.Clearing) {
        if (left < 0 || left > s.Clearance) {
            Refuse("clearance is past its passes");
        }
    }
    for (const std::uint8_t turns : w.TurnsLeft) {
        if (turns > 1) {
            Refuse("turns hold a value past 1");
        }
    }
    for (const std::uint8_t free : w.Free) {
        if (free > 1) {
            Refuse("free slots hold a value past 1");
        }
    }
    for (const TTrip& trip : w.Trips) {
        // Times must run in order: arrival, entry, then now. A trip that entered at pass 10 in a
        // world at pass 25 has at most 15 delayed passes.
        if (trip.Arrived < 0 || trip.Arrived > trip.Entered || trip.Entered > w.Passes ||
            trip.Lane < 0 || trip.Lane >= s.EntryLaneCount() || trip.Cells < 0 ||
            !TripMeasuresHold(trip, w.Passes - trip.Entered)) {
            Refuse("trips hold one from the future or from no lane");
        }
    }
    for (const std::deque<std::int64_t>& queue : w.Queues) {
        for (const std::int64_t arrived : queue) {
            if (arrived < 0 || arrived > w.Passes) {
                Refuse("entry queues hold an arrival from the future");
            }
        }
    }
    for (const TFinishedTrip& trip : w.Finished) {
        // The pass in which a vehicle leaves is not counted as delayed: entering at 10 and leaving
        // at 15 allows at most 4. Entry must come strictly before leaving, so the difference less
        // one is never negative.
        if (trip.Left > w.Passes || trip.Trip.Arrived > trip.Trip.Entered ||
            trip.Trip.Entered >= trip.Left || !IsMovingHeading(trip.ExitHeading) ||
            !TripMeasuresHold(trip.Trip, trip.Left - trip.Trip.Entered - 1)) {
            Refuse("finished trips hold one from the future");
        }
    }
    std::int64_t queued = 0;
    for (const std::int32_t count : queues.Queues) {
        queued += count;
    }
    // Either no queue counts at all or exactly one per approach is accepted; GetVector alone would
    // let any shorter list through.
    if (queues.Waiting < 0 || queues.Waiting > s.TableSize || queued > queues.Waiting ||
        AnyNegative(queues.Queues) ||
        (!queues.Queues.empty() &&
         queues.Queues.size() != static_cast<std::size_t>(s.ApproachCount()))) {
        Refuse("queues of the last pass contradict each other");
    }
}

} // namespace

std::string GridSaveBytes(const TGridWorld& w, const measures::QueueCounts& queues) {
    // Only an estimate to save reallocations; the string grows if the trips and queues need more.
    FieldWriter out(w.Cells.size() + w.Lights.size() * 8 + w.Vehicles.size() * 64 + 256);
    out.Put(GridLayoutWithTripMeasures);
    PutScenario(out, w.Scenario);
    // Cells, lights and vehicles carry no counts, because the scenario written just before fixes
    // their sizes for the loader.
    for (const std::uint8_t cell : w.Cells) {
        out.Put(cell);
    }
    for (const std::uint64_t word : w.Lights) {
        out.Put(word);
    }
    for (const TVehicle& v : w.Vehicles) {
        out.Put(v);
    }
    out.Put(w.VehicleCount);
    out.Put(w.StopRequested);
    out.Put(w.SignalTicks);
    out.Put(w.SignalInterval);
    out.Put(w.LaneRandomState);
    out.Put(w.TurnRandomState);
    PutVector(out, w.TurnsLeft);
    PutVector(out, w.Clearing);
    out.Put(w.Passes);
    // The count is written by hand, as a trip goes out field by field through PutTrip and not as
    // one block of bytes.
    out.Put(static_cast<std::uint64_t>(w.Trips.size()));
    for (const TTrip& trip : w.Trips) {
        PutTrip(out, trip);
    }
    PutVector(out, w.Free);
    out.Put(w.LowestFree);
    out.Put(w.SlotsInUse);
    out.Put(static_cast<std::uint64_t>(w.Queues.size()));
    for (const std::deque<std::int64_t>& queue : w.Queues) {
        // Each queue has its own length, so the loader knows where one lane ends and the next
        // begins.
        out.Put(static_cast<std::uint64_t>(queue.size()));
        for (const std::int64_t arrived : queue) {
            out.Put(arrived);
        }
    }
    out.Put(static_cast<std::uint64_t>(w.Finished.size()));
    for (const TFinishedTrip& trip : w.Finished) {
        PutTrip(out, trip.Trip);
        out.Put(trip.Left);
        out.Put(trip.ExitHeading);
    }
    out.Put(queues.Waiting);
    PutVector(out, queues.Queues);
    // The argument is computed before it is appended, so the checksum covers everything but
    // itself.
    out.Put(ChecksumOf(out.Text()));
    return out.Take();
}

SavedGrid LoadGridSave(std::string_view save) {
    // Without this the subtraction below would wrap for a save shorter than the checksum.
    if (save.size() < sizeof(Checksum)) {
        Refuse("save is cut short");
    }
    const std::string_view body = save.substr(0, save.size() - sizeof(Checksum));
    Checksum saved = 0;
    std::memcpy(&saved, save.data() + body.size(), sizeof saved);
    if (ChecksumOf(body) != saved) {
        throw SaveError("a saved World is damaged: its checksum does not match its bytes");
    }
    FieldReader in(body, "save");
    std::int32_t layout = 0;
    // Peeks without moving the reader. If the value is not the marker, it is the first number of
    // the scenario and GetScenario must still read it. A body too short for it leaves layout at 0,
    // and the scenario's first read then reports it as cut short.
    if (body.size() >= sizeof layout) {
        std::memcpy(&layout, body.data(), sizeof layout);
    }
    const bool measured = layout == GridLayoutWithTripMeasures;
    if (measured) {
        in.Get(layout);
    }
    // The constructor sizes the tables from the scenario, and the loops below fill what it made.
    // The scenario must therefore be read before anything else.
    SavedGrid loaded{TGridWorld(GetScenario(in)), {}};
    TGridWorld& w = loaded.World;
    const TScenario& s = w.Scenario;
    for (std::uint8_t& cell : w.Cells) {
        in.Get(cell);
    }
    for (std::uint64_t& word : w.Lights) {
        in.Get(word);
    }
    for (TVehicle& v : w.Vehicles) {
        in.Get(v);
    }
    in.Get(w.VehicleCount);
    in.Get(w.StopRequested);
    in.Get(w.SignalTicks);
    in.Get(w.SignalInterval);
    in.Get(w.LaneRandomState);
    in.Get(w.TurnRandomState);
    const std::size_t table = w.Vehicles.size();
    // Kept because GetVector resizes the vector: afterwards only this copy tells what size the
    // scenario called for.
    const std::size_t turns = w.TurnsLeft.size();
    GetVector(in, w.TurnsLeft, turns);
    GetVector(in, w.Clearing, w.Clearing.size());
    if (w.TurnsLeft.size() != turns ||
        w.Clearing.size() != static_cast<std::size_t>(s.CrossroadsCount())) {
        Refuse("turns or clearance are not its scenario's size");
    }
    in.Get(w.Passes);
    std::uint64_t trips = 0;
    in.Get(trips);
    // Compared with the size the scenario gave and never used to resize, so the loop below reads
    // exactly the announced trips.
    if (trips != w.Trips.size()) {
        Refuse("trips are not its scenario's size");
    }
    for (TTrip& trip : w.Trips) {
        GetTrip(in, trip, measured);
    }
    const std::size_t free = w.Free.size();
    GetVector(in, w.Free, free);
    if (w.Free.size() != free) {
        Refuse("free slots are not its scenario's size");
    }
    in.Get(w.LowestFree);
    in.Get(w.SlotsInUse);
    std::uint64_t lanes = 0;
    in.Get(lanes);
    if (lanes != w.Queues.size()) {
        Refuse("entry queues are not its scenario's lanes");
    }
    for (std::deque<std::int64_t>& queue : w.Queues) {
        std::uint64_t count = 0;
        in.Get(count);
        // Checked before the loop, so a queue cannot grow past its limit even for a moment. The
        // arrivals are appended in saved order, which keeps the queue's order.
        if (count > static_cast<std::uint64_t>(s.QueueLimit)) {
            Refuse("entry queue holds more than its limit");
        }
        for (std::uint64_t k = 0; k < count; ++k) {
            std::int64_t arrived = 0;
            in.Get(arrived);
            queue.push_back(arrived);
        }
    }
    std::uint64_t finished = 0;
    in.Get(finished);
    // Bounded by the vehicle table before the resize, for the same reason as in GetVector.
    if (finished > table) {
        Refuse("finished trips are more than its table holds");
    }
    w.Finished.resize(static_cast<std::size_t>(finished));
    for (TFinishedTrip& trip : w.Finished) {
        GetTrip(in, trip.Trip, measured);
        in.Get(trip.Left);
        in.Get(trip.ExitHeading);
    }
    in.Get(loaded.LastQueues.Waiting);
    GetVector(in, loaded.LastQueues.Queues, static_cast<std::uint64_t>(s.ApproachCount()));
    // The length is settled before the contents are judged; CheckGrid relies on the tables having
    // the sizes fixed above when it indexes Free by vehicle slot.
    in.CheckAllRead();
    CheckGrid(w, loaded.LastQueues);
    return loaded;
}

std::string SaveBytes(const TWorld& world, bool measuring, const measures::ObserverRecord& record,
                      const measures::PassQueues& queues) {
    FieldWriter out(SaveSize(measuring));
    // The flag leads so that a loader knows from the first byte whether a record follows the
    // world. The record passed in is left out of the bytes when measuring is false.
    out.Put(measuring);
    PutAll(out, world);
    if (measuring) {
        PutAll(out, record);
    }
    PutAll(out, queues);
    out.Put(ChecksumOf(out.Text()));
    return out.Take();
}

// The leading 1 is the byte of the measuring flag. This sum has to follow SaveBytes part for part,
// since LoadSave accepts no other length.
std::size_t SaveSize(bool measuring) {
    return 1 + SizeOf<TWorld>() + (measuring ? SizeOf<measures::ObserverRecord>() : 0) +
           SizeOf<measures::PassQueues>() + sizeof(Checksum);
}

SavedWorld LoadSave(std::string_view save) {
    // Comes first, which also guarantees that enough bytes exist to split off the checksum.
    if (save.size() != SaveSize(false) && save.size() != SaveSize(true)) {
        throw SaveError("a saved World of " + std::to_string(save.size()) +
                        " bytes is cut short or too long: a save is " +
                        std::to_string(SaveSize(false)) + " bytes, " +
                        std::to_string(SaveSize(true)) + " when measured");
    }
    const std::string_view body = save.substr(0, save.size() - sizeof(Checksum));
    Checksum saved = 0;
    std::memcpy(&saved, save.data() + body.size(), sizeof saved);
    if (ChecksumOf(body) != saved) {
        throw SaveError("a saved World is damaged: its checksum does not match its bytes");
    }
    // Only a save made to look whole gets here with anything wrong.
    SavedWorld loaded;
    FieldReader in(body, "save");
    in.Get(loaded.Measuring);
    // The length matched one of the two sizes, but the flag may name the other. Settling that here
    // gives a clear message instead of a complaint about missing or surplus bytes further on.
    if (save.size() != SaveSize(loaded.Measuring)) {
        Refuse(loaded.Measuring ? "size is that of an unmeasured world, but it says it is measured"
                                : "size is that of a measured world, but it says it is not");
    }
    GetAll(in, loaded.World);
    if (loaded.Measuring) {
        GetAll(in, loaded.Measures);
    }
    GetAll(in, loaded.LastQueues);
    in.CheckAllRead();
    CheckSaved(loaded);
    return loaded;
}

// Bare fields with no flag and no checksum, as in the two functions below; LoadSavedWorld takes
// such parts, each under its own name for error messages.
std::string WorldBytes(const TWorld& world) {
    return Saved(world);
}

std::string MeasuresBytes(const measures::ObserverRecord& record) {
    return Saved(record);
}

std::string QueuesBytes(const measures::PassQueues& queues) {
    return Saved(queues);
}

SavedWorld LoadSavedWorld(std::string_view world, bool measuring, std::string_view measures,
                          std::string_view queues) {
    SavedWorld saved;
    Load(world, "world", saved.World);
    saved.Measuring = measuring;
    // The measures must parse at full length even for an unmeasured world. They are then replaced
    // by a default record, so unchecked figures do not reach the caller.
    Load(measures, "measures", saved.Measures);
    if (!measuring) {
        saved.Measures = {};
    }
    Load(queues, "queues", saved.LastQueues);
    // Runs once all parts are in, because the measures are checked against the world.
    CheckSaved(saved);
    return saved;
}

} // namespace traffic::boxes
