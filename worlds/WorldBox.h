// Worlds side by side in one process, each in a box of its own: the world,
// its measures when it is measured, what the last pass of an environment's
// step left waiting, and the lock every call on any of them holds. The
// Python package keeps one box per World object; the environments step many
// at once (EnvStep.h).
//
// Holding a box means holding its Mutex, and nothing reads or changes what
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

#include "CompactWorld.h"
#include "Measures.h"
#include "Script.h"
#include "ScriptRunner.h"
#include "WorldState.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

namespace traffic::worlds {

// Made once and never moved (the observer and any view keep pointers into
// it): keep it on the heap.
struct WorldBox {
    explicit WorldBox(bool measuring = false);
    WorldBox(const WorldBox&) = delete;
    WorldBox& operator=(const WorldBox&) = delete;

    std::mutex Mutex;
    // The world, but where a vector environment has stepped it in its
    // compact form since (below): reach it through Full().
    TWorld World;
    // Made when measuring first starts, as big as the world again (the
    // congestion map), and kept from then on, so that a view of the
    // congestion map stays good when measuring is switched off and on; used
    // only while Measuring. A world never measured has none.
    std::unique_ptr<measures::Observer> Measures;
    bool Measuring = false;
    // What the last pass of an environment's step left waiting: the
    // observation's queues. Empty after a reset.
    measures::PassQueues LastQueues;

    // A box a vector environment steps (KeepCompact) keeps the world in the
    // compact form too (TCompactWorld, a sixth of World's bytes), which the
    // vector step steps while the world is not measured. Of the two forms,
    // the one written last holds the world; the other is made from it
    // when it is needed: World by Full(), for every reader and writer but
    // the vector step, the compact form by CompactToStep(), for the vector
    // step. A world read between steps costs a conversion each way.
    bool KeepCompact = false;

    // World as it stands, made from the compact form first where that was
    // written last; the caller holds the box and may change it.
    TWorld& Full();
    // The compact form for the vector step to step, made from World first
    // where that was written last, or null where the box steps World itself
    // (no KeepCompact, measured, or a world the compact form cannot hold);
    // the caller holds the box and steps what it is given.
    TCompactWorld* CompactToStep();

    // One pass, measured when the world is measured.
    void Pass();
    // A pass of an environment's step: measured when the world is measured,
    // and either way counting what it leaves waiting into LastQueues (an
    // unmeasured world counts only that, at little more than a bare pass).
    void QueuePass();
    // Setup, told to the measures.
    void Setup();
    // The world of a fresh process, fresh measures (when it has any), no
    // queues.
    void Reset();
    // True starts the measures afresh on the world as it stands, unless it
    // is measured already; false stops them.
    void SetMeasuring(bool on);
    // Takes on everything another box held (a save): the world, whether it
    // is measured and its measures, the last queues.
    void Restore(const TWorld& world, bool measuring, const measures::ObserverRecord& record,
                 const measures::PassQueues& queues);
    // What a save holds of the measures: a world that never had any saves
    // those of a fresh observer on a fresh world, as they would stand.
    const measures::ObserverRecord& SavedMeasures() const;
    // The measures; std::runtime_error when the world is not measured.
    const measures::Observer& MeasuresOrThrow() const;

private:
    std::unique_ptr<TCompactWorld> CompactForm;
    // The compact form was written last (stepped), so World is behind it.
    bool CompactIsNewer = false;
    // World was handed out since the compact form was made from it.
    bool CompactIsStale = true;
};

// Asked between whole passes, in the thread that made the call, with no
// world's lock held: true ends the call there. Empty: never stop.
using Interrupt = std::function<bool()>;

// The most passes of one world between two questions: a few milliseconds.
inline constexpr std::uint32_t PassesPerInterruptCheck = 4096;

// Runs `passes` passes of the box (Pass), holding it only while it steps,
// at most PassesPerInterruptCheck passes at a time. False when `interrupted`
// stopped it, after a whole pass.
bool Tick(WorldBox& box, std::uint64_t passes, const Interrupt& interrupted);

// How a script ended.
struct ScriptEnd {
    enum Kind { Finished, Interrupted, Failed };
    Kind How = Finished;
    std::string Failure; // the file error of Failed, as the driver prints it
};

// Plays a checked script on the box's world with the driver's runner, its
// commands telling the box's measures as the same calls would, and writes
// what it prints to `out`. Holds the box but while `interrupted` is asked:
// every TickProgressStride passes of a tick and after every frame. A file
// error ends it as Failed; files end as the driver leaves them.
ScriptEnd RunScript(WorldBox& box, const script::ParsedScript& script, std::ostream& out,
                    script::ScriptFiles files, const Interrupt& interrupted);

} // namespace traffic::worlds
