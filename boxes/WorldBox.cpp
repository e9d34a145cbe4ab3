/*
 * Keeps one traffic world in up to two representations and moves it between them on demand. For
 * the classic scenario, each access goes through a transition that converts the stale
 * representation if needed and records in Form which one is current; for another scenario the grid
 * form is the sole holder and calls branch to it early. Stepping, setup, reset and restore keep
 * the observer and the last queue counts in line with the world. Tick and RunScript sit on top:
 * they take the mutex themselves and release it between shares of passes to ask whether to stop,
 * while the member functions take no lock.
 */
#include "WorldBox.h"

#include "ScenarioSetup.h"
#include "SignalControl.h"
#include "VehicleEntry.h"
#include "WorldPass.h"
#include "WorldReset.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>

namespace traffic::boxes {

// World has to exist before SetMeasuring runs, because IsClassic() tests that pointer and the
// observer is built from the world it points to.
WorldBox::WorldBox(bool measuring) : Kept(ClassicScenario), World(std::make_unique<TWorld>()) {
    SetMeasuring(measuring);
}

WorldBox::WorldBox(const TScenario& scenario, bool measuring) : Kept(scenario) {
    if (const std::string error = ScenarioError(scenario); !error.empty()) {
        throw std::invalid_argument(error);
    }
    if (scenario == ClassicScenario) {
        World = std::make_unique<TWorld>();
        SetMeasuring(measuring);
        return;
    }
    if (measuring) {
        throw std::invalid_argument(
            "measures are kept of the window's scenario alone: make this world unmeasured");
    }
    // World stays null here, which is what makes IsClassic() false. Form then keeps this value,
    // since the full-form transitions throw before they assign it and CompactToStep returns ahead
    // of its own assignment.
    CompactForm = std::make_unique<TGridWorld>(scenario);
    Form = Forms::CompactNewer;
}

namespace {

[[noreturn]] void NoFullForm() {
    throw std::logic_error("a world of another scenario than the window's is kept in the grid "
                           "form alone: it has no TWorld");
}

} // namespace

// The order matters: marking the full form newer first would make WorldToRead skip the expansion,
// and the passes made in the compact form would be lost.
TWorld& WorldBox::WorldToChange() {
    WorldToRead();
    Form = Forms::FullNewer;
    return *World;
}

const TWorld& WorldBox::WorldToRead() const {
    if (!World) {
        NoFullForm();
    }
    // Form is mutable and World is reached through a pointer, so a const read can still bring the
    // world up to date. Marking the two equal spares the next compact step a conversion.
    if (Form == Forms::CompactNewer) {
        Expand(*CompactForm, *World);
        Form = Forms::Equal;
    }
    return *World;
}

TWorld& WorldBox::WorldToOverwrite() {
    if (!World) {
        NoFullForm();
    }
    // Nothing is expanded, since the caller replaces the whole world; passes held by the compact
    // form alone are given up here.
    Form = Forms::FullNewer;
    return *World;
}

TGridWorld* WorldBox::CompactToStep() {
    if (!IsClassic()) {
        return CompactForm.get();
    }
    if (!KeepCompact || IsMeasured) {
        return nullptr;
    }
    // Conversion is needed only when World is ahead. A world that does not fit returns null with
    // Form still FullNewer, so the caller's fallback steps the right copy.
    if (Form == Forms::FullNewer) {
        if (!FitsCompact(*World)) {
            return nullptr;
        }
        if (!CompactForm) {
            CompactForm = std::make_unique<TGridWorld>(ClassicScenario);
        }
        Compact(*World, *CompactForm);
    }
    // Set even when both forms were equal, because the caller is about to step this one and World
    // will fall behind.
    Form = Forms::CompactNewer;
    return CompactForm.get();
}

TGridWorld& WorldBox::Grid() {
    if (IsClassic()) {
        throw std::logic_error("the window's world is a TWorld: reach it through Full()");
    }
    return *CompactForm;
}

const TGridWorld& WorldBox::Grid() const {
    if (IsClassic()) {
        throw std::logic_error("the window's world is a TWorld: reach it through Full()");
    }
    return *CompactForm;
}

void WorldBox::AddAt(std::size_t edge) {
    if (IsClassic()) {
        AddVehicleAt(Full(), edge);
    } else if (Kept.OpenEdges) {
        ArriveAt(*CompactForm, edge);
    } else {
        AddVehicleAt(*CompactForm, edge);
    }
}

void WorldBox::ToggleCrossroads(std::int32_t c) {
    if (IsClassic()) {
        // The namespace is spelled out because the member of the same name hides the free
        // function.
        traffic::ToggleCrossroads(Full(), c);
    } else {
        traffic::ToggleCrossroads(*CompactForm, c);
    }
}

bool WorldBox::Arrive(std::int32_t lane) {
    if (IsClassic() || !Kept.OpenEdges) {
        return false;
    }
    return traffic::Arrive(*CompactForm, lane);
}

std::int32_t WorldBox::VehicleCount() const {
    // In this const method Full() picks the const overload, so counting vehicles leaves the forms
    // equal instead of marking the compact one stale.
    return IsClassic() ? Full().VehicleCount : CompactForm->VehicleCount;
}

std::int32_t WorldBox::SignalTicks() const {
    return IsClassic() ? Full().SignalTicks : CompactForm->SignalTicks;
}

TWorld& WorldBox::Full() {
    return WorldToChange();
}

const TWorld& WorldBox::Full() const {
    return WorldToRead();
}

void WorldBox::SetKeepCompact(bool keep) {
    // Later steps will go to World, so it is made current before the compact form goes out of use.
    // Another scenario has no World to bring back.
    if (!keep && IsClassic()) {
        WorldToRead();
    }
    KeepCompact = keep;
}

void WorldBox::Pass() {
    Passes(1);
}

void WorldBox::Passes(std::uint64_t count) {
    if (!IsClassic()) {
        for (std::uint64_t i = 0; i < count; ++i) {
            StepWorld(*CompactForm);
        }
        return;
    }
    // One transition covers the whole run, as nothing in these loops touches the compact form.
    TWorld& world = WorldToChange();
    if (IsMeasured) {
        for (std::uint64_t i = 0; i < count; ++i) {
            measures::StepMeasured(world, Observer.get());
        }
    } else {
        for (std::uint64_t i = 0; i < count; ++i) {
            StepWorld(world);
        }
    }
}

void WorldBox::QueuePass() {
    if (!IsClassic()) {
        measures::StepCountingQueues(*CompactForm, ScenarioQueues);
        return;
    }
    TWorld& world = WorldToChange();
    if (IsMeasured) {
        measures::StepMeasured(world, Observer.get());
        // The measured step has already counted the queues, so its figures are copied instead of
        // being counted again.
        const measures::PassFigures& pass = Observer->LastPass();
        Queues = {pass.Waiting, pass.Queues};
    } else {
        Queues = measures::StepCountingQueues(world);
    }
}

void WorldBox::Setup() {
    if (!IsClassic()) {
        SetupWorld(*CompactForm);
        return;
    }
    SetupWorld(WorldToChange());
    if (IsMeasured) {
        Observer->SetupDone();
    }
}

void WorldBox::Reset() {
    if (!IsClassic()) {
        ResetWorld(*CompactForm);
        ScenarioQueues = {};
        return;
    }
    ResetWorldToLoadState(WorldToOverwrite());
    // Renewed after the world is reset, because the observer starts from the world it is given.
    // This happens even while measuring is off, and IsMeasured keeps its value.
    if (Observer) {
        *Observer = measures::Observer(*World);
    }
    Queues = {};
}

void WorldBox::SetMeasuring(bool on) {
    if (!IsClassic()) {
        if (on) {
            throw std::invalid_argument(
                "measures are kept of the window's scenario alone: this world cannot be measured");
        }
        return;
    }
    // The measures observe World, and a measured world is stepped there.
    const TWorld& world = WorldToRead();
    // Switching on a world that is already measured keeps its running totals. An existing observer
    // is assigned in place so that its address stays the same.
    if (on && !IsMeasured) {
        if (Observer) {
            *Observer = measures::Observer(world);
        } else {
            Observer = std::make_unique<measures::Observer>(world);
        }
    }
    IsMeasured = on;
}

void WorldBox::Restore(const TWorld& world, bool measuring, const measures::ObserverRecord& record,
                       const measures::PassQueues& queues) {
    // The world is copied in first, since the observer below is built on *World.
    WorldToOverwrite() = world;
    if (measuring) {
        if (Observer) {
            *Observer = measures::Observer(*World, record);
        } else {
            Observer = std::make_unique<measures::Observer>(*World, record);
        }
    }
    IsMeasured = measuring;
    Queues = queues;
}

void WorldBox::RestoreGrid(const TGridWorld& world, const measures::QueueCounts& queues) {
    if (IsClassic() || !(world.Scenario == Kept)) {
        throw std::logic_error("a world takes a save of its own scenario alone");
    }
    *CompactForm = world; // the vectors of one scenario keep their memory
    ScenarioQueues = queues;
}

const measures::ObserverRecord& WorldBox::SavedMeasures() const {
    static const measures::ObserverRecord none;
    return Observer ? Observer->Record() : none;
}

const measures::Observer& WorldBox::MeasuresOrThrow() const {
    if (!IsMeasured) {
        throw std::runtime_error("this world keeps no measures: make it with "
                                 "World(measuring=True) or set world.measuring = True first");
    }
    return *Observer;
}

bool Tick(WorldBox& box, std::uint64_t passes, const Interrupt& interrupted) {
    for (std::uint64_t done = 0; done < passes;) {
        // With 10000 passes the slices are 4096, 4096 and 1808, and the question is asked twice:
        // after the last slice there is nothing left to stop. The inner scope frees the lock
        // before asking.
        const std::uint64_t slice = std::min<std::uint64_t>(PassesPerInterruptCheck, passes - done);
        {
            const std::lock_guard lock(box.Mutex());
            box.Passes(slice);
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
    void Passes(std::uint64_t) override {
        // If the question throws, the lock stays released, and the unique_lock knows it has
        // nothing to unlock.
        Lock.unlock();
        const bool stop = Interrupted();
        Lock.lock();
        // A vector step may have stepped the world meanwhile: the runner
        // goes on with World, made current in place.
        Box.Full();
        // Acted on only after the lock is back, so the runner unwinds while the box is held.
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
    // Declared before the runner, so it is destroyed after it and the box is still held while the
    // runner is torn down.
    std::unique_lock lock(box.Mutex());
    AskBetweenPasses ask(box, lock, interrupted);
    script::ScriptRunner runner(box.Full(), out, std::move(files));
    runner.Prepare(script);
    runner.ObserveAlso(box.IsMeasured ? box.Observer.get() : nullptr);
    // With no interrupt the progress object is not installed: it would call an empty function,
    // which throws. The box is then held for the whole script.
    if (interrupted) {
        runner.ReportProgress(&ask);
    }
    try {
        runner.Run(script.Commands);
        runner.Finish();
    } catch (const files::OutputError& error) {
        return {ScriptEnd::Failed, error.what()};
    } catch (const Stopped&) {
        return {ScriptEnd::Interrupted, {}};
    }
    return {};
}

} // namespace traffic::boxes
