/*
 * Steps, sets up, resets and restores one boxed world, and runs long calls on it. The WorldBox
 * methods take no lock themselves: Tick and RunScript lock the box's Mutex on their own and must
 * be entered without it. Steps go through the observer while Measuring is on, and an observer once
 * made is assigned over rather than replaced, so its address outlasts resets and restores.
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

void WorldBox::Pass() {
    if (Measuring) {
        measures::StepMeasured(World, Measures.get());
    } else {
        StepWorld(World);
    }
}

void WorldBox::QueuePass() {
    if (Measuring) {
        measures::StepMeasured(World, Measures.get());
        const measures::PassFigures& pass = Measures->LastPass();
        LastQueues = {pass.Waiting, pass.Queues};
    } else {
        LastQueues = measures::StepCountingQueues(World);
    }
}

void WorldBox::Setup() {
    SetupWorld(World);
    if (Measuring) {
        Measures->SetupDone();
    }
}

void WorldBox::Reset() {
    ResetWorldToLoadState(World);
    // Tests the pointer, not Measuring, so an observer kept while measuring is off is renewed too.
    // It is built from World and so has to follow the world's reset.
    if (Measures) {
        *Measures = measures::Observer(World);
    }
    LastQueues = {};
}

void WorldBox::SetMeasuring(bool on) {
    // Only the change from off to on starts afresh; setting true twice keeps the running sums.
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
    // The world goes first, because the observer below is built on it.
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
    // Static, because the caller gets a reference that must outlive this call.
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
    // With 10000 passes the slices are 4096, 4096 and 1808, and the question is asked twice, after
    // 4096 and after 8192.
    for (std::uint64_t done = 0; done < passes;) {
        const std::uint64_t slice = std::min<std::uint64_t>(PassesPerInterruptCheck, passes - done);
        {
            // Scoped to one slice: the mutex is not recursive, so a callback that locks this box
            // would deadlock if it were still held. Measuring is read again under each lock, as it
            // may change in between.
            const std::lock_guard lock(box.Mutex);
            if (box.Measuring) {
                for (std::uint64_t i = 0; i < slice; ++i) {
                    measures::StepMeasured(box.World, box.Measures.get());
                }
            } else {
                for (std::uint64_t i = 0; i < slice; ++i) {
                    StepWorld(box.World);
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
    AskBetweenPasses(std::unique_lock<std::mutex>& lock, const Interrupt& interrupted)
        : Lock(lock), Interrupted(interrupted) {}

    void Begin(std::size_t, std::string_view, std::uint64_t) override {}
    void Passes(std::uint64_t) override {
        // Locked again before throwing, so the runner unwinds with the box held.
        Lock.unlock();
        const bool stop = Interrupted();
        Lock.lock();
        if (stop) {
            throw Stopped{};
        }
    }
    void End() override {}

private:
    std::unique_lock<std::mutex>& Lock;
    const Interrupt& Interrupted;
};

} // namespace

ScriptEnd RunScript(WorldBox& box, const script::ParsedScript& script, std::ostream& out,
                    script::ScriptFiles files, const Interrupt& interrupted) {
    // Declared before the runner, so it is released only after the runner is destroyed.
    std::unique_lock lock(box.Mutex);
    AskBetweenPasses ask(lock, interrupted);
    script::ScriptRunner runner(box.World, out, std::move(files));
    runner.Prepare(script);
    runner.ObserveAlso(box.Measuring ? box.Measures.get() : nullptr);
    // Calling an empty std::function throws, so the question is hooked up only when there is one.
    if (interrupted) {
        runner.ReportProgress(&ask);
    }
    try {
        runner.Run(script.Commands);
        runner.Finish();
    } catch (const script::OutputError& error) {
        return {ScriptEnd::Failed, error.what()};
    } catch (const Stopped&) {
        return {ScriptEnd::Interrupted, {}};
    }
    return {};
}

} // namespace traffic::worlds
