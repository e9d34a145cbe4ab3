/*
 * Keeps one world in up to two forms and converts between them only when the form asked for is
 * behind the other. Two flags carry this: one says World is behind the compact form, the other
 * that the compact form must be rebuilt. Measured worlds are stepped in World alone, where the
 * observer looks. Long runs step in shares under the box's mutex and release it to ask whether to
 * stop.
 */
#include "WorldBox.h"

#include "ScenarioSetup.h"
#include "WorldPass.h"
#include "WorldReset.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>

namespace traffic::worlds {

WorldBox::WorldBox(bool measuring) {
    SetMeasuring(measuring);
}

// The reference lets the caller write, so each call, even one that only reads, makes the next
// CompactToStep rebuild the compact form.
TWorld& WorldBox::Full() {
    if (CompactIsNewer) {
        Expand(*CompactForm, World);
        CompactIsNewer = false;
    }
    CompactIsStale = true;
    return World;
}

TCompactWorld* WorldBox::CompactToStep() {
    if (!KeepCompact || Measuring) {
        return nullptr;
    }
    // The two flags are never both set, so a stale compact form means World is current and can be
    // converted from directly.
    if (CompactIsStale) {
        if (!FitsCompact(World)) {
            return nullptr;
        }
        if (!CompactForm) {
            CompactForm = std::make_unique<TCompactWorld>();
        }
        Compact(World, *CompactForm);
        CompactIsStale = false;
    }
    // Set before the caller has stepped, so the next Full copies back whatever the step did.
    CompactIsNewer = true;
    return CompactForm.get();
}

void WorldBox::Pass() {
    TWorld& world = Full();
    if (Measuring) {
        measures::StepMeasured(world, Measures.get());
    } else {
        StepWorld(world);
    }
}

void WorldBox::QueuePass() {
    TWorld& world = Full();
    if (Measuring) {
        measures::StepMeasured(world, Measures.get());
        const measures::PassFigures& pass = Measures->LastPass();
        LastQueues = {pass.Waiting, pass.Queues};
    } else {
        LastQueues = measures::StepCountingQueues(world);
    }
}

void WorldBox::Setup() {
    SetupWorld(Full());
    if (Measuring) {
        Measures->SetupDone();
    }
}

void WorldBox::Reset() {
    // Written whole: nothing of the compact form is wanted.
    CompactIsNewer = false;
    CompactIsStale = true;
    ResetWorldToLoadState(World);
    // Assigned in place, which keeps the observer's address for views that point into it, even
    // while measuring is off.
    if (Measures) {
        *Measures = measures::Observer(World);
    }
    LastQueues = {};
}

void WorldBox::SetMeasuring(bool on) {
    // The measures observe World, and a measured world is stepped there.
    Full();
    if (on && !Measuring) {
        if (Measures) {
            *Measures = measures::Observer(World);
        } else {
            Measures = std::make_unique<measures::Observer>(World);
        }
    }
    Measuring = on;
}

void WorldBox::Restore(const TWorld& world, bool measuring, const measures::ObserverRecord& record,
                       const measures::PassQueues& queues) {
    CompactIsNewer = false;
    CompactIsStale = true;
    // Must come before the observer below, which is built on World as it then stands.
    World = world;
    if (measuring) {
        if (Measures) {
            *Measures = measures::Observer(World, record);
        } else {
            Measures = std::make_unique<measures::Observer>(World, record);
        }
    }
    Measuring = measuring;
    LastQueues = queues;
}

const measures::ObserverRecord& WorldBox::SavedMeasures() const {
    // Static, so the returned reference outlives the call.
    static const measures::ObserverRecord none;
    return Measures ? Measures->Record() : none;
}

const measures::Observer& WorldBox::MeasuresOrThrow() const {
    if (!Measuring) {
        throw std::runtime_error("this world keeps no measures: make it with "
                                 "World(measuring=True) or set world.measuring = True first");
    }
    return *Measures;
}

bool Tick(WorldBox& box, std::uint64_t passes, const Interrupt& interrupted) {
    for (std::uint64_t done = 0; done < passes;) {
        // 10000 passes run as slices of 4096, 4096 and 1808 with two questions between them; none
        // follows the last slice, so a completed run returns true.
        const std::uint64_t slice = std::min<std::uint64_t>(PassesPerInterruptCheck, passes - done);
        {
            const std::lock_guard lock(box.Mutex);
            // Fetched anew for each slice, because a vector step may have moved the world on in
            // its compact form while the mutex was free.
            TWorld& world = box.Full();
            if (box.Measuring) {
                for (std::uint64_t i = 0; i < slice; ++i) {
                    measures::StepMeasured(world, box.Measures.get());
                }
            } else {
                for (std::uint64_t i = 0; i < slice; ++i) {
                    StepWorld(world);
                }
            }
        }
        done += slice;
        if (done < passes && interrupted && interrupted()) {
            return false;
        }
    }
    return true;
}

namespace {

// Thrown through the runner, which closes its files on the way out.
struct Stopped {};

// Told by the runner about the passes of its long commands: lets go of the
// box while it asks whether to stop.
class AskBetweenPasses final : public script::PassProgress {
public:
    AskBetweenPasses(WorldBox& box, std::unique_lock<std::mutex>& lock,
                     const Interrupt& interrupted)
        : Box(box), Lock(lock), Interrupted(interrupted) {}

    void Begin(std::size_t, std::string_view, std::uint64_t) override {}
    // Retakes the lock before throwing, so the runner unwinds with the box held. Interrupted is
    // called unchecked: RunScript registers this object only when it is set.
    void Passes(std::uint64_t) override {
        Lock.unlock();
        const bool stop = Interrupted();
        Lock.lock();
        // A vector step may have stepped the world meanwhile: the runner
        // goes on with World, made current in place.
        Box.Full();
        if (stop) {
            throw Stopped{};
        }
    }
    void End() override {}

private:
    WorldBox& Box;
    std::unique_lock<std::mutex>& Lock;
    const Interrupt& Interrupted;
};

} // namespace

ScriptEnd RunScript(WorldBox& box, const script::ParsedScript& script, std::ostream& out,
                    script::ScriptFiles files, const Interrupt& interrupted) {
    // Declared first, so it is destroyed after the runner that works on the world it guards.
    std::unique_lock lock(box.Mutex);
    AskBetweenPasses ask(box, lock, interrupted);
    script::ScriptRunner runner(box.Full(), out, std::move(files));
    runner.Prepare(script);
    runner.ObserveAlso(box.Measuring ? box.Measures.get() : nullptr);
    if (interrupted) {
        runner.ReportProgress(&ask);
    }
    try {
        runner.Run(script.Commands);
        runner.Finish();
    } catch (const files::OutputError& error) {
        // The message is copied into the result, since the error object ends with this handler.
        return {ScriptEnd::Failed, error.what()};
    } catch (const Stopped&) {
        return {ScriptEnd::Interrupted, {}};
    }
    return {};
}

} // namespace traffic::worlds
