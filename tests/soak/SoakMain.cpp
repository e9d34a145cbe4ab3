// trafficsim-soak: the real window, on whatever Qt platform it is given (the
// script picks offscreen), driven for a long run of the real tick loop by
// random presses of its controls, with its world's invariants checked in every
// message step.
//
//   trafficsim-soak [PASSES [SEED]]      defaults: 20000 passes, seed 1
//
// The main form comes from the application's CreateForm and lives in the
// application's own message loop, as in main. A chain of posted calls drives
// it: each link checks the world, posts one random control action and then the
// next link, so a link runs in every message step, wherever that step is
// taken: the application's loop, a pass of the tick loop, a track-bar handler
// or a modal box. Once the tick loop has run PASSES passes, the links press
// Stop until no loop is left and then close the window as the user does.
//
// Exit status 0 when every check held, no error box came up and the message
// loop ended on the close request; 1 otherwise.
#include "Application.h"
#include "SimulationLoop.h"
#include "Unit1.h"
#include "WorldInvariants.h"
#include "WorldState.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

enum class Action {
    Setup,
    Run,
    Stop,
    StopThenRun,
    RunPastTheNestingLimit,
    AddEastbound,
    AddWestbound,
    AddNorthbound,
    AddSouthbound,
    Crossroads,
    TrackBar,
    Count
};

constexpr const char* ActionNames[] = {
    "Setup", "Run",   "Stop",  "Stop+Run",   "Run x70",   "Add E",
    "Add W", "Add N", "Add S", "crossroads", "track bar",
};
static_assert(std::size(ActionNames) == static_cast<std::size_t>(Action::Count));

// How often each action comes up, out of the sum. Runs nest a little deeper
// than Stops unwind; a flood of Runs past the nesting limit comes rarely; the
// Adds fill the table over the first few thousand passes, not the first few
// hundred.
struct Weighted {
    Action What;
    std::uint32_t Weight;
};

constexpr Weighted Weights[] = {
    {Action::Setup, 20},
    {Action::Run, 80},
    {Action::Stop, 40},
    {Action::StopThenRun, 30},
    {Action::RunPastTheNestingLimit, 1},
    {Action::AddEastbound, 3},
    {Action::AddWestbound, 3},
    {Action::AddNorthbound, 3},
    {Action::AddSouthbound, 3},
    {Action::Crossroads, 90},
    {Action::TrackBar, 40},
};

// Qt's messages, counted; the first few are shown.
int qtWarnings = 0;
int qtCriticals = 0;

void CountQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    int& count = type == QtCriticalMsg || type == QtFatalMsg ? qtCriticals : qtWarnings;
    if (type == QtDebugMsg || type == QtInfoMsg) {
        return;
    }
    if (++count <= 5) {
        std::fprintf(stderr, "Qt: %s\n", qPrintable(message));
    }
    if (type == QtFatalMsg) {
        std::abort();
    }
}

class Soak {
public:
    Soak(std::uint64_t passes, std::uint32_t seed) : target_(passes), rng_(seed) {}

    void Start() {
        passesAtStart_ = traffic::ui::PassesRun();
        PostLink();
    }

    // After the message loop has ended.
    bool Finish() {
        Check("after the message loop");
        if (!closeRequested_) {
            Fail("the message loop ended without the close request");
        }
        if (traffic::ui::ActiveLoops() != 0) {
            Fail("tick loops still active after the message loop: " +
                 std::to_string(traffic::ui::ActiveLoops()));
        }
        if (qtCriticals > 0) {
            Fail("Qt reported " + std::to_string(qtCriticals) + " critical messages");
        }
        std::printf("passes %llu, message steps %llu, deepest nesting %d, vehicles %d, "
                    "Qt warnings %d\nactions:",
                    static_cast<unsigned long long>(Passes()),
                    static_cast<unsigned long long>(links_), deepest_,
                    traffic::ui::TheWorld.VehicleCount, qtWarnings);
        for (std::size_t i = 0; i < actions_.size(); ++i) {
            std::printf(" %s %llu%s", ActionNames[i], static_cast<unsigned long long>(actions_[i]),
                        i + 1 < actions_.size() ? "," : "\n");
        }
        std::printf("%s\n", failures_ == 0 ? "soak passed" : "SOAK FAILED");
        return failures_ == 0;
    }

private:
    std::uint64_t Passes() const { return traffic::ui::PassesRun() - passesAtStart_; }

    void PostLink() {
        QMetaObject::invokeMethod(
            Form1, [this] { Link(); }, Qt::QueuedConnection);
    }

    void Post(std::function<void()> call) {
        QMetaObject::invokeMethod(Form1, std::move(call), Qt::QueuedConnection);
    }

    void Link() {
        ++links_;
        CloseErrorBox();
        Check("in message step " + std::to_string(links_));
        deepest_ = std::max(deepest_, traffic::ui::ActiveLoops());
        if (traffic::ui::ActiveLoops() > traffic::ui::MaxActiveLoops) {
            Fail("tick loops nested " + std::to_string(traffic::ui::ActiveLoops()) + " deep");
        }
        if (!Form1->isVisible()) {
            Fail("the window is not visible");
        }
        // Every pass takes at least one message step, and a stopped window
        // runs a few steps between Runs; far more steps than that means the
        // loop no longer makes passes.
        if (links_ > 50 * target_ + 100'000) {
            Fail("no progress: " + std::to_string(Passes()) + " passes in " +
                 std::to_string(links_) + " message steps");
        }
        if (Passes() >= nextReport_) {
            nextReport_ += ReportEvery;
            std::printf("%llu passes, %llu message steps, %d loops active, %d vehicles\n",
                        static_cast<unsigned long long>(Passes()),
                        static_cast<unsigned long long>(links_), traffic::ui::ActiveLoops(),
                        traffic::ui::TheWorld.VehicleCount);
            std::fflush(stdout);
        }
        if (Passes() >= target_ || failures_ > 0) {
            WindDown();
            return;
        }
        Act(Pick());
        PostLink();
    }

    // Presses Stop until no tick loop is left, then asks the window to close.
    void WindDown() {
        if (traffic::ui::ActiveLoops() > 0) {
            Post([] { Form1->Button3->click(); });
            PostLink();
            return;
        }
        if (!closeRequested_) {
            closeRequested_ = true;
            QMetaObject::invokeMethod(Form1, "close", Qt::QueuedConnection);
        }
    }

    Action Pick() {
        std::uint32_t total = 0;
        for (const Weighted& w : Weights) {
            total += w.Weight;
        }
        std::uint32_t pick = static_cast<std::uint32_t>(rng_() % total);
        for (const Weighted& w : Weights) {
            if (pick < w.Weight) {
                return w.What;
            }
            pick -= w.Weight;
        }
        return Action::Run;
    }

    void Click(QAbstractButton* button) {
        Post([button] { button->click(); });
    }

    void Act(Action action) {
        ++actions_[static_cast<std::size_t>(action)];
        switch (action) {
        case Action::Setup:
            Post([this] {
                setupSinceCheck_ = true;
                Form1->Button1->click();
            });
            break;
        case Action::Run:
            Click(Form1->Button2);
            break;
        case Action::Stop:
            Click(Form1->Button3);
            break;
        case Action::StopThenRun:
            Click(Form1->Button3);
            Click(Form1->Button2);
            break;
        case Action::RunPastTheNestingLimit:
            for (int i = 0; i < traffic::ui::MaxActiveLoops + 6; ++i) {
                Click(Form1->Button2);
            }
            break;
        case Action::AddEastbound:
            Click(Form1->Button4);
            break;
        case Action::AddWestbound:
            Click(Form1->Button5);
            break;
        case Action::AddNorthbound:
            Click(Form1->Button6);
            break;
        case Action::AddSouthbound:
            Click(Form1->Button7);
            break;
        case Action::Crossroads: {
            traffic::platform::TButton* const buttons[] = {
                Form1->Button8,  Form1->Button9,  Form1->Button10, Form1->Button11, Form1->Button12,
                Form1->Button13, Form1->Button14, Form1->Button15, Form1->Button16,
            };
            Click(buttons[rng_() % 9]);
            break;
        }
        case Action::TrackBar: {
            // Dragged to a value, or stepped as the keys and the groove do.
            const std::uint32_t how = rng_() % 5;
            const int value = static_cast<int>(rng_() % 101);
            Post([how, value] {
                if (how == 4) {
                    Form1->TrackBar1->setValue(value);
                } else {
                    constexpr QAbstractSlider::SliderAction steps[] = {
                        QAbstractSlider::SliderSingleStepAdd, QAbstractSlider::SliderSingleStepSub,
                        QAbstractSlider::SliderPageStepAdd, QAbstractSlider::SliderPageStepSub};
                    Form1->TrackBar1->triggerAction(steps[how]);
                }
            });
            break;
        }
        case Action::Count:
            break;
        }
    }

    void Check(const std::string& where) {
        const std::vector<std::string> violations = checker_.Check(setupSinceCheck_);
        setupSinceCheck_ = false;
        if (!violations.empty()) {
            Fail("world invariants broken " + where + " after " + std::to_string(Passes()) +
                 " passes:\n" + traffic::invariants::Describe(violations));
        }
    }

    // A handler's error shows a modal box; this link runs inside its loop.
    void CloseErrorBox() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            return;
        }
        Fail("an error box came up: '" + box->text().toStdString() + "'");
        box->done(QMessageBox::Ok);
    }

    void Fail(const std::string& what) {
        ++failures_;
        if (failures_ <= 5) {
            std::fprintf(stderr, "FAIL: %s\n", what.c_str());
        }
    }

    static constexpr std::uint64_t ReportEvery = 2000;

    const std::uint64_t target_;
    std::uint64_t nextReport_ = ReportEvery;
    std::mt19937 rng_;
    traffic::invariants::InvariantChecker checker_{traffic::ui::TheWorld};
    bool setupSinceCheck_ = false;
    bool closeRequested_ = false;
    std::uint64_t passesAtStart_ = 0;
    std::uint64_t links_ = 0;
    int deepest_ = 0;
    int failures_ = 0;
    std::array<std::uint64_t, static_cast<std::size_t>(Action::Count)> actions_{};
};

std::uint64_t ParseNumber(const char* text, std::uint64_t fallback) {
    if (text == nullptr) {
        return fallback;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return end != text && *end == '\0' ? value : fallback;
}

} // namespace

int main(int argc, char** argv) {
    const std::uint64_t passes = ParseNumber(argc > 1 ? argv[1] : nullptr, 20000);
    const auto seed = static_cast<std::uint32_t>(ParseNumber(argc > 2 ? argv[2] : nullptr, 1));
    std::printf("soak: %llu passes of the tick loop, seed %u\n",
                static_cast<unsigned long long>(passes), seed);
    std::fflush(stdout);

    qInstallMessageHandler(CountQtMessage);
    traffic::platform::Application->Initialize();
    traffic::platform::Application->CreateForm(Form1);
    Soak soak(passes, seed);
    soak.Start();
    traffic::platform::Application->Run();
    Form1 = nullptr;
    return soak.Finish() ? 0 : 1;
}
