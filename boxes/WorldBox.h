// Worlds side by side in one process, each in a box of its own: the world,
// its measures when it is measured, what the last pass of an environment's
// step left waiting, and the lock every call on any of them holds. The
// Python package keeps one box per World object; the environments step many
// at once (EnvStep.h).
//
// Holding a box means holding its Mutex(), and nothing reads or changes what
// the box keeps without holding it. A short call (a command, a read, a save)
// holds it from start to end. A long call (Tick, RunScript, an
// environment's step, single or vector) holds it only while it steps, a
// share of passes at a time, and lets go between two shares, at most
// PassesPerInterruptCheck passes apart for one world (a vector step's
// rounds are shorter): there it asks its caller whether to stop, so the
// caller may run code that reads or changes the same world (Python's signal
// handlers) without waiting for itself, and another thread's call on the
// world gets in. A call on a world therefore waits for a share of another's
// passes, never for the whole of a long call, and sees the world between
// two whole passes. Every other text that says a call holds a world means
// this.
#pragma once

#include "GridWorld.h"
#include "Measures.h"
#include "Script.h"
#include "ScriptRunner.h"
#include "WorldState.h"

#include <cassert>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace traffic::boxes {

// Asked between whole passes, in the thread that made the call, with no
// world's lock held: true ends the call there. Empty: never stop.
using Interrupt = std::function<bool()>;

// The most passes of one world between two questions: a few milliseconds.
inline constexpr std::uint32_t PassesPerInterruptCheck = 4096;

// How a script ended.
struct ScriptEnd {
    enum Kind { Finished, Interrupted, Failed };
    Kind How = Finished;
    std::string Failure; // the file error of Failed, as the driver prints it
};

class WorldBox;

// Plays a checked script on the box's world with the driver's runner, its
// commands telling the box's measures as the same calls would, and writes
// what it prints to `out`. Holds the box but while `interrupted` is asked:
// every TickProgressStride passes of a tick and after every frame. A file
// error ends it as Failed; files end as the driver leaves them.
ScriptEnd RunScript(WorldBox& box, const script::ParsedScript& script, std::ostream& out,
                    script::ScriptFiles files, const Interrupt& interrupted);

// Made once and never moved (the observer and any view keep pointers into
// it): keep it on the heap.
//
// A box holds a world of one scenario (Scenario.h) for its life. The
// window's world (Classic()) is kept as a TWorld, and for the vector step in
// the grid form too (below); a world of any other scenario is kept in the
// grid form alone, has no TWorld (Full() throws std::logic_error) and no
// measures, and its commands and reads go through the box's own calls
// (AddAt, ToggleCrossroads, Arrive, VehicleCount, SignalTicks, Grid).
class WorldBox {
public:
    explicit WorldBox(bool measuring = false);
    // A world of `scenario`, which ScenarioError must take (std::invalid_argument
    // otherwise, as for measuring a world of another scenario than the
    // window's).
    WorldBox(const TScenario& scenario, bool measuring);
    WorldBox(const WorldBox&) = delete;
    WorldBox& operator=(const WorldBox&) = delete;

    // What holding the box means (above).
    std::mutex& Mutex() { return Guard; }

    const TScenario& Scenario() const { return Kept; }
    // Whether the world is the window's, kept as a TWorld.
    bool IsClassic() const { return World != nullptr; }
    // The world in the grid form, of a box of another scenario than the
    // window's; std::logic_error for the window's, whose form is Full().
    TGridWorld& Grid();
    const TGridWorld& Grid() const;

    // Commands and reads of a world of any scenario, through its form.
    void AddAt(std::size_t edge);
    void ToggleCrossroads(std::int32_t c);
    // An arrival at an entry lane of open edges (VehicleEntry.h); false when
    // the edges wrap or the lane's queue is full.
    bool Arrive(std::int32_t lane);
    std::int32_t VehicleCount() const;
    std::int32_t SignalTicks() const;

    // The world as it stands, made from the compact form first where that
    // holds it (below); the caller may change it. The full form alone holds
    // the world from then on, until the next compact step makes the compact
    // form from it again. World never moves: the reference is the world as
    // long as the caller holds the box and hands out no compact form, and
    // Full() after either makes it the world again.
    TWorld& Full();
    // The same to read: made from the compact form first where that holds
    // it, after which both forms hold the world, equal.
    const TWorld& Full() const;
    // The compact form for the vector step to step, made from World first
    // where World holds the world alone, or null where the box steps World
    // itself (no KeepCompact, measured, or a world the compact form cannot
    // hold); the caller holds the box and steps what it is given, which alone
    // holds the world from then on.
    TGridWorld* CompactToStep();
    // A box a vector environment steps keeps the world in the compact form
    // too (TGridWorld, a sixth of World's bytes), which the vector step
    // steps while the world is not measured; false (the default) steps World
    // itself and brings the world back from the compact form where that
    // holds it. A world read between compact steps costs a conversion each
    // way.
    void SetKeepCompact(bool keep);
    bool KeepsCompact() const { return KeepCompact; }

    // Whether the world is measured: its passes told to its measures.
    bool Measuring() const { return IsMeasured; }
    // True starts the measures afresh on the world as it stands, unless it
    // is measured already; false stops them.
    void SetMeasuring(bool on);
    // The measures while the world is measured, else null.
    const measures::Observer* Measures() const { return IsMeasured ? Observer.get() : nullptr; }
    // The measures; std::runtime_error when the world is not measured.
    const measures::Observer& MeasuresOrThrow() const;
    // What a save holds of the measures: a world that never had any saves
    // those of a fresh observer on a fresh world, as they would stand.
    const measures::ObserverRecord& SavedMeasures() const;
    // What the last pass of an environment's step left waiting: the
    // observation's queues. Empty after a reset. LastQueues() is the
    // window's world's, as its saves hold it.
    const measures::PassQueues& LastQueues() const { return Queues; }
    std::span<const std::int32_t> LastApproachQueues() const {
        return IsClassic() ? std::span<const std::int32_t>(Queues.Queues)
                           : std::span<const std::int32_t>(ScenarioQueues.Queues);
    }
    std::int32_t LastWaiting() const {
        return IsClassic() ? Queues.Waiting : ScenarioQueues.Waiting;
    }

    // One pass, measured when the world is measured.
    void Pass();
    // `count` passes, as many Pass.
    void Passes(std::uint64_t count);
    // A pass of an environment's step: measured when the world is measured,
    // and either way counting what it leaves waiting into LastQueues (an
    // unmeasured world counts only that, at little more than a bare pass).
    void QueuePass();
    // The same of the compact form that CompactToStep handed out, which
    // holds the world; never measured.
    void CompactQueuePass() {
        assert(Form == Forms::CompactNewer);
        if (IsClassic()) {
            Queues = measures::StepCountingQueues(*CompactForm);
        } else {
            measures::StepCountingQueues(*CompactForm, ScenarioQueues);
        }
    }
    // Setup, told to the measures.
    void Setup();
    // The world of a fresh process, fresh measures (when it has any), no
    // queues.
    void Reset();
    // Takes on everything another box held (a save): the world, whether it
    // is measured and its measures, the last queues.
    void Restore(const TWorld& world, bool measuring, const measures::ObserverRecord& record,
                 const measures::PassQueues& queues);
    // The same of a world of another scenario, the box's own (std::logic_error
    // otherwise): copied into the memory the box has, so views stay good.
    void RestoreGrid(const TGridWorld& world, const measures::QueueCounts& queues);
    const measures::QueueCounts& LastScenarioQueues() const { return ScenarioQueues; }

private:
    // Which of the two forms holds the world. Only the four transitions
    // below change it: WorldToChange, WorldToRead, WorldToOverwrite and
    // CompactToStep. The compact form holds the world only while KeepCompact
    // and not IsMeasured.
    enum class Forms : std::uint8_t {
        // World: the compact form is not made yet, or behind World (World
        // was handed out to be changed, or written whole, since).
        FullNewer,
        // Both, equal: one was made from the other and neither changed since.
        Equal,
        // The compact form: stepped since it was made, and World is behind it.
        CompactNewer,
    };

    // World made current, to be changed: FullNewer from then on.
    TWorld& WorldToChange();
    // World made current, to be read: Equal where it was made from the
    // compact form, as it was otherwise.
    const TWorld& WorldToRead() const;
    // World to be written whole: FullNewer, the compact form dropped as it
    // stands.
    TWorld& WorldToOverwrite();

    friend ScriptEnd RunScript(WorldBox& box, const script::ParsedScript& script, std::ostream& out,
                               script::ScriptFiles files, const Interrupt& interrupted);

    std::mutex Guard;
    TScenario Kept;
    // The window's world, where Form says World holds it; read and changed
    // only through the transitions above (a const World, as a read may make
    // it current). Null for another scenario's, which the grid form alone
    // holds: Form is CompactNewer for its life.
    std::unique_ptr<TWorld> World;
    std::unique_ptr<TGridWorld> CompactForm;
    mutable Forms Form = Forms::FullNewer;
    bool KeepCompact = false;
    // Made when measuring first starts, as big as the world again (the
    // congestion map), and kept from then on, so that a view of the
    // congestion map stays good when measuring is switched off and on; used
    // only while IsMeasured. A world never measured has none.
    std::unique_ptr<measures::Observer> Observer;
    bool IsMeasured = false;
    measures::PassQueues Queues;
    measures::QueueCounts ScenarioQueues;
};

// Runs `passes` passes of the box (Pass), holding it only while it steps,
// at most PassesPerInterruptCheck passes at a time. False when `interrupted`
// stopped it, after a whole pass.
bool Tick(WorldBox& box, std::uint64_t passes, const Interrupt& interrupted);

} // namespace traffic::boxes
