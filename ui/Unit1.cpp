/*
 * Builds the main window from tables of positions, captions and handlers, and turns its clicks
 * into calls on the shared TheWorld. The constructor makes each control, stores its address
 * through a member pointer and binds its handler. The Run handler stays inside the tick loop until
 * a stop is requested; the loop handles waiting input on each pass, so other clicks are served
 * from within it. The loop draws through MapCanvas, which needs Form1 set.
 */
#include "Unit1.h"

#include "Application.h"
#include "ScenarioSetup.h"
#include "SignalControl.h"
#include "SimulationLoop.h"
#include "VehicleEntry.h"

#include <string_view>

using namespace traffic::platform;

// The constructor does not set this; it stays null until the code that creates the form stores the
// address here.
TForm1* Form1 = nullptr;

// Follows Form1, PaintBox1 and Canvas without a check at each draw, so the form must be built
// before the first DrawWorld.
traffic::platform::TCanvas& traffic::ui::MapCanvas() {
    return *Form1->PaintBox1->Canvas;
}

namespace {

// Flips the signals of the crossroads a button is named for.
void ToggleCrossroads(std::string_view name) {
    // An unknown name gives null, and no signal changes.
    if (const traffic::TCrossroads* crossroads = traffic::CrossroadsNamed(name)) {
        traffic::ToggleIntersection(traffic::ui::TheWorld, crossroads->Centre.X,
                                    crossroads->Centre.Y);
    }
}

// Windows' fonts first, where installed; otherwise the nearest we ship with.
const QStringList SansFamilies = {"MS Sans Serif", "DejaVu Sans", "Sans Serif"};
const QStringList FixedFamilies = {"Fixedsys", "DejaVu Sans Mono", "Monospace"};
const QStringList SmallFamilies = {"Small Fonts", "DejaVu Sans", "Sans Serif"};

enum class ButtonFont { Form, Command, Crossroads };

using Handler = void (TForm1::*)(TObject*);

// Ref and OnClick name members of TForm1, not of one form, so the table can be constant; the
// constructor applies them to this.
struct ButtonDescription {
    TButton* TForm1::*Ref;
    int Left, Top, Width, Height;
    const char* Caption;
    ButtonFont Font;
    TColor FontColor;
    Handler OnClick;
};

// In creation order, which is also the tab order.
const ButtonDescription Buttons[] = {
    {&TForm1::Button1, 576, 48, 75, 25, "Setup", ButtonFont::Command, clTeal,
     &TForm1::ButtonClickSetup},
    {&TForm1::Button2, 576, 88, 75, 25, "Run", ButtonFont::Command, clGreen,
     &TForm1::ButtonClickRun},
    {&TForm1::Button3, 576, 128, 75, 25, "Stop", ButtonFont::Command, clMaroon,
     &TForm1::ButtonClickStop},
    {&TForm1::Button4, 560, 176, 105, 25, "Add Eastbound", ButtonFont::Form, clWindowText,
     &TForm1::ButtonClickEastbound},
    {&TForm1::Button5, 560, 216, 105, 25, "Add Westbound", ButtonFont::Form, clWindowText,
     &TForm1::ButtonClickWestBound},
    {&TForm1::Button6, 560, 256, 105, 25, "Add Northbound", ButtonFont::Form, clWindowText,
     &TForm1::ButtonClickNorthbound},
    {&TForm1::Button7, 560, 296, 105, 25, "Add Southbound", ButtonFont::Form, clWindowText,
     &TForm1::ButtonClickSouth},
    {&TForm1::Button8, 568, 344, 17, 17, "NW", ButtonFont::Crossroads, clRed,
     &TForm1::ButtonClickNW},
    {&TForm1::Button9, 600, 344, 17, 17, "N", ButtonFont::Crossroads, clRed, &TForm1::ButtonClickN},
    {&TForm1::Button10, 632, 344, 17, 17, "NE", ButtonFont::Crossroads, clRed,
     &TForm1::ButtonClickNE},
    {&TForm1::Button11, 568, 368, 17, 17, "W", ButtonFont::Crossroads, clRed,
     &TForm1::ButtonClickW},
    {&TForm1::Button12, 600, 368, 17, 17, "C", ButtonFont::Crossroads, clRed,
     &TForm1::ButtonClickC},
    {&TForm1::Button13, 632, 368, 17, 17, "E", ButtonFont::Crossroads, clRed,
     &TForm1::ButtonClickE},
    {&TForm1::Button14, 568, 392, 17, 17, "SW", ButtonFont::Crossroads, clRed,
     &TForm1::ButtonClickSW},
    {&TForm1::Button15, 600, 392, 17, 17, "S", ButtonFont::Crossroads, clRed,
     &TForm1::ButtonClickS},
    {&TForm1::Button16, 632, 392, 17, 17, "SE", ButtonFont::Crossroads, clRed,
     &TForm1::ButtonClickSe},
};

struct ShapeDescription {
    TShape* TForm1::*Ref;
    int Left, Top, Width, Height;
};

// The crossroads picture: a green field, then road strips 7 pixels wide
// whose green outline leaves 5 grey pixels, horizontal ones above vertical.
const ShapeDescription Field = {&TForm1::Shape1, 560, 336, 105, 89};
// Each crossing lies under its button: the strips at x 577 and y 353 meet in pixels 577 to 583 by
// 353 to 359, inside the NW button's 568 to 584 by 344 to 360. Move strips and buttons together.
const ShapeDescription Strips[] = {
    {&TForm1::Shape2, 577, 336, 7, 89},  {&TForm1::Shape3, 641, 336, 7, 89},
    {&TForm1::Shape4, 609, 336, 7, 89},  {&TForm1::Shape5, 560, 377, 105, 7},
    {&TForm1::Shape6, 560, 353, 105, 7}, {&TForm1::Shape7, 560, 401, 105, 7},
};

// Form takes the default branch, so every kind gets a font; the colour passes through unchanged.
TFontChoice FontFor(ButtonFont font, TColor color) {
    switch (font) {
    case ButtonFont::Command:
        return {FixedFamilies, 11, false, color};
    case ButtonFont::Crossroads:
        return {SmallFamilies, 8, true, color};
    default:
        return {SansFamilies, 11, false, color};
    }
}

} // namespace

TForm1::TForm1(TApplication* Owner) : TForm(Owner) {
    setWindowTitle("Form1");
    SetBounds(396, 210, 790, 641);
    SetColor(clBlack);
    ApplyFont(*this, FontFor(ButtonFont::Form, clWindowText));

    // A paint box larger than the map; the map takes its top-left 500 x 400.
    PaintBox1 = new TPaintBox(this, 737, 553);
    // The box spans x 24 to 760, so it reaches under the buttons, which start at x 560. It is made
    // first so that they lie above it; the map itself ends at x 523.
    PaintBox1->move(24, 32);

    auto makeShape = [this](const ShapeDescription& d, TColor pen, TColor brush) {
        TShape* shape = new TShape(this);
        shape->setGeometry(d.Left, d.Top, d.Width, d.Height);
        shape->Pen.Color = pen;
        shape->Brush.Color = brush;
        this->*d.Ref = shape;
    };
    // The field comes before the strips, and both before the buttons, because later siblings are
    // stacked on top.
    makeShape(Field, clBlack, clGreen);
    for (const ShapeDescription& strip : Strips) {
        makeShape(strip, clGreen, clGray);
    }

    for (const ButtonDescription& d : Buttons) {
        TButton* button = new TButton(this, QString::fromUtf8(d.Caption));
        button->setGeometry(d.Left, d.Top, d.Width, d.Height);
        ApplyFont(*button, FontFor(d.Font, d.FontColor));
        // The closure keeps its own copy of the member pointer and calls it on this form.
        button->OnClick = [this, handler = d.OnClick](TObject* sender) {
            (this->*handler)(sender);
        };
        this->*d.Ref = button;
    }

    TrackBar1 = new TTrackBar(this);
    TrackBar1->setGeometry(536, 456, 150, 45);
    TrackBar1->setRange(0, 100);
    TrackBar1->setValue(40);
    TrackBar1->setSingleStep(1);
    TrackBar1->setPageStep(2);
    TrackBar1->setTickInterval(1);
    TrackBar1->setTickPosition(QSlider::TicksBelow);
    // Bound after the range and value are set, so those calls cannot process messages while the
    // form is still being built.
    TrackBar1->OnChange = [this](TObject* sender) { TrackBarTimerChange(sender); };
}

// During a run this click is handled at the start of a pass, so the same pass draws and steps the
// new state.
void TForm1::ButtonClickSetup(TObject*) {
    traffic::SetupWorld(traffic::ui::TheWorld);
}
// Returns once the loop it starts has ended, or at once when MaxActiveLoops are already active.
void TForm1::ButtonClickRun(TObject*) {
    traffic::ui::RunSimulation();
}
// Only sets a flag. With no loop running it has no effect, as the next Run clears it.
void TForm1::ButtonClickStop(TObject*) {
    traffic::ui::RequestStop();
}
void TForm1::ButtonClickEastbound(TObject*) {
    traffic::AddEastbound(traffic::ui::TheWorld);
}
void TForm1::ButtonClickWestBound(TObject*) {
    traffic::AddWestbound(traffic::ui::TheWorld);
}
void TForm1::ButtonClickNorthbound(TObject*) {
    traffic::AddNorthbound(traffic::ui::TheWorld);
}
void TForm1::ButtonClickSouth(TObject*) {
    traffic::AddSouthbound(traffic::ui::TheWorld);
}
// The string is the lookup key for CrossroadsNamed, separate from the button's caption.
void TForm1::ButtonClickNW(TObject*) {
    ToggleCrossroads("NW");
}
void TForm1::ButtonClickN(TObject*) {
    ToggleCrossroads("N");
}
void TForm1::ButtonClickNE(TObject*) {
    ToggleCrossroads("NE");
}
void TForm1::ButtonClickW(TObject*) {
    ToggleCrossroads("W");
}
void TForm1::ButtonClickC(TObject*) {
    ToggleCrossroads("C");
}
void TForm1::ButtonClickE(TObject*) {
    ToggleCrossroads("E");
}
void TForm1::ButtonClickSW(TObject*) {
    ToggleCrossroads("SW");
}
void TForm1::ButtonClickS(TObject*) {
    ToggleCrossroads("S");
}
void TForm1::ButtonClickSe(TObject*) {
    ToggleCrossroads("SE");
}
// Handlers of waiting clicks can run inside this call, Run included.
void TForm1::TrackBarTimerChange(TObject*) {
    Application->ProcessMessages();
}
