// The application around the window: close requests, its own message loop,
// and errors thrown from handlers.
#include "ScenarioSetup.h"
#include "SignalControl.h"
#include "UiTestSupport.h"
#include "VehicleMovement.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QTimer>
#include <QWindow>

#include <stdexcept>

using namespace uitest;

namespace {

enum CloseKind { CloseCall, PostedCloseEvent, WindowSystemClose };

// Notes every Hide the form gets while a tick loop runs.
class HideWatcher : public QObject {
public:
    bool HiddenWhileRunning = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Hide && traffic::ui::ActiveLoops() > 0) {
            HiddenWhileRunning = true;
        }
        return false;
    }
};

// What the error box showed; filled in by CloseErrorBox.
struct ErrorBoxSeen {
    bool Shown = false;
    QString Text;
    int Buttons = 0;
    bool OkButton = false;
};

// Runs inside the error box's own event loop: notes the box and presses OK
// (or, lacking one, accepts it) so that the handler's caller gets control
// back.
void CloseErrorBox(ErrorBoxSeen& seen) {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
        return;
    }
    seen.Shown = true;
    seen.Text = box->text();
    seen.Buttons = int(box->buttons().size());
    QAbstractButton* ok = box->button(QMessageBox::Ok);
    seen.OkButton = ok != nullptr;
    if (ok != nullptr) {
        ok->click();
    } else {
        box->accept();
    }
}

enum Thrown { RuntimeError, PlatformException, NotAnException };

traffic::platform::TButton* AddThrowingButton(Thrown what) {
    auto* button = new traffic::platform::TButton(Form1, "Throw");
    button->setGeometry(24, 600, 75, 25);
    button->show();
    button->OnClick = [what](traffic::platform::TObject*) {
        switch (what) {
        case RuntimeError:
            throw std::runtime_error("boom");
        case PlatformException:
            throw traffic::platform::Exception("boom");
        case NotAnException:
            throw 42;
        }
    };
    return button;
}

} // namespace

class UiApplicationTest : public FormTestSuite {
    Q_OBJECT

private slots:

    // A close request while stopped asks the application to end; the window
    // neither hides nor goes away.
    void closeWhileStopped_data() {
        QTest::addColumn<int>("kind");
        QTest::newRow("close()") << int(CloseCall);
        QTest::newRow("posted close event") << int(PostedCloseEvent);
        QTest::newRow("window system close") << int(WindowSystemClose);
    }

    void closeWhileStopped() {
        QFETCH(int, kind);

        const QPointer<QWidget> form = Form1;
        QVERIFY(!traffic::platform::Application->Terminated());
        switch (CloseKind(kind)) {
        case CloseCall:
            QVERIFY(!Form1->close());
            break;
        case PostedCloseEvent:
            QCoreApplication::postEvent(Form1, new QCloseEvent);
            traffic::platform::Application->ProcessMessages();
            break;
        case WindowSystemClose:
            Form1->windowHandle()->close();
            break;
        }
        FormFixture::FlushMessages();

        QVERIFY(traffic::platform::Application->Terminated());
        QVERIFY(!form.isNull());
        QVERIFY(Form1->isVisible());
        QVERIFY(!Form1->isHidden());
        QVERIFY(Form1->windowHandle()->isVisible());
        QCOMPARE(fixture_.PassesSinceBegin(), std::uint64_t(0));
    }

    // The application's message loop shows the main form, ends on a close
    // request, destroys its forms and forgets the request.
    void messageLoopEndsOnClose() {
        fixture_.UseApplicationForm();
        const QPointer<QWidget> form = Form1;
        bool shownInLoop = false;
        QueueCall([&] { shownInLoop = Form1->isVisible(); });
        QMetaObject::invokeMethod(Form1, "close", Qt::QueuedConnection);

        traffic::platform::Application->Run();
        Form1 = nullptr;

        QVERIFY(shownInLoop);
        QVERIFY(form.isNull());
        QVERIFY(!traffic::platform::Application->Terminated());
        QCOMPARE(fixture_.PassesSinceBegin(), std::uint64_t(0));
    }

    // A close request taken inside a pass ends the application only once the
    // tick loop has ended and control is back in the message loop; the pass
    // runs to its end with the window on screen.
    void closeWhileRunningEndsAfterTheLoop() {
        fixture_.UseApplicationForm();
        traffic::SetupWorld(TheWorld);
        HideWatcher watcher;
        Form1->installEventFilter(&watcher);
        bool terminatedInPass = false, visibleInPass = false;
        int depthInPass = -1;
        QueueClick(Form1->Button2);
        QMetaObject::invokeMethod(Form1, "close", Qt::QueuedConnection);
        QueueClick(Form1->Button3);
        QueueCall([&] {
            terminatedInPass = traffic::platform::Application->Terminated();
            visibleInPass = Form1->isVisible();
            depthInPass = traffic::ui::ActiveLoops();
        });

        traffic::platform::Application->Run();
        Form1 = nullptr;

        QVERIFY(terminatedInPass);
        QVERIFY(visibleInPass);
        QCOMPARE(depthInPass, 1);
        QVERIFY(!watcher.HiddenWhileRunning);
        QCOMPARE(fixture_.PassesSinceBegin(), std::uint64_t(1));
        QCOMPARE(traffic::ui::ActiveLoops(), 0);
        QCOMPARE(TheWorld.SignalTicks, 1);
        QCOMPARE(TheWorld.Vehicles[29].Y, 21);
        QVERIFY(!traffic::platform::Application->Terminated());
    }

    // What a handler throws ends that handler only: the error box shows the
    // message with a single OK button, and the application goes on.
    void errorFromAHandlerIsShownAndTheApplicationGoesOn_data() {
        QTest::addColumn<int>("thrown");
        QTest::addColumn<QString>("text");
        QTest::newRow("std::runtime_error") << int(RuntimeError) << "boom";
        QTest::newRow("traffic::platform::Exception") << int(PlatformException) << "boom";
        QTest::newRow("not an exception") << int(NotAnException) << "";
    }

    void errorFromAHandlerIsShownAndTheApplicationGoesOn() {
        QFETCH(int, thrown);
        QFETCH(QString, text);

        traffic::platform::TButton* thrower = AddThrowingButton(Thrown(thrown));
        ErrorBoxSeen seen;
        QTimer::singleShot(0, CallContext(), [&seen] { CloseErrorBox(seen); });

        QTest::mouseClick(thrower, Qt::LeftButton);

        QVERIFY(seen.Shown);
        QCOMPARE(seen.Text, text);
        QCOMPARE(seen.Buttons, 1);
        QVERIFY(seen.OkButton);
        QVERIFY(QApplication::activeModalWidget() == nullptr);
        QVERIFY(!thrower->isDown());

        const traffic::TWorld before = TheWorld;
        QTest::mouseClick(Form1->Button1, Qt::LeftButton);
        UI_COMPARE_WORLD(
            TheWorld, Replayed(before, [](traffic::TWorld& world) { traffic::SetupWorld(world); }));
        QVERIFY(Form1->isVisible());
        QVERIFY(!traffic::platform::Application->Terminated());
    }

    // The error stays inside the handler that raised it: Qt finishes
    // delivering the click around it, so whatever else listens to the button
    // still hears the click, and the button still takes the mouse release.
    void errorFromAHandlerLeavesQtsDeliveryWhole() {
        traffic::platform::TButton* thrower = AddThrowingButton(RuntimeError);
        bool laterListenerHeard = false;
        QObject::connect(thrower, &QAbstractButton::clicked, CallContext(),
                         [&laterListenerHeard] { laterListenerHeard = true; });
        ErrorBoxSeen seen;
        QTimer::singleShot(0, CallContext(), [&seen] { CloseErrorBox(seen); });
        const QPointF centre = thrower->rect().center();
        const QPointF global = thrower->mapToGlobal(centre);
        QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);

        QVERIFY(QApplication::sendEvent(thrower, &press));
        const bool releaseTaken = QApplication::sendEvent(thrower, &release);

        QVERIFY(seen.Shown);
        QCOMPARE(seen.Text, QString("boom"));
        QVERIFY(laterListenerHeard);
        QVERIFY(releaseTaken);
        QVERIFY(!thrower->isDown());
    }

    // An error taken inside a pass leaves the tick loop running: the pass
    // completes and the Stop behind the error still ends the loop.
    void errorInsideAPassLeavesTheLoopRunning() {
        traffic::SetupWorld(TheWorld);
        traffic::platform::TButton* thrower = AddThrowingButton(RuntimeError);
        ErrorBoxSeen seen;
        QueueClick(thrower);
        QueueCall([&seen] { CloseErrorBox(seen); });
        QueueClick(Form1->Button3);

        QTest::mouseClick(Form1->Button2, Qt::LeftButton);

        QVERIFY(seen.Shown);
        QCOMPARE(seen.Text, QString("boom"));
        QCOMPARE(fixture_.PassesSinceBegin(), std::uint64_t(1));
        QCOMPARE(traffic::ui::ActiveLoops(), 0);
        QCOMPARE(TheWorld.SignalTicks, 1);
        QCOMPARE(TheWorld.Vehicles[29].Y, 21);
    }
};

std::unique_ptr<QObject> uitest::MakeApplicationTests() {
    return std::make_unique<UiApplicationTest>();
}

#include "ui_application_test.moc"
