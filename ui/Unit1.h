// The main window: the map area, the command buttons, the Add buttons, the
// nine crossroads buttons over a small picture of the road lattice, and a
// track bar. Every handler makes exactly one call and returns.
#pragma once

#include "Controls.h"

// The constructor fills every pointer below, and none is valid before that. The handlers act on
// TheWorld, so the form keeps no simulation state of its own.
class TForm1 : public traffic::platform::TForm {
public:
    explicit TForm1(traffic::platform::TApplication* Owner);

    // The loop draws on this box's Canvas, by way of MapCanvas.
    traffic::platform::TPaintBox* PaintBox1;
    // Buttons 1 to 3 are Setup, Run and Stop.
    traffic::platform::TButton* Button1;
    traffic::platform::TButton* Button2;
    traffic::platform::TButton* Button3;
    // Buttons 4 to 7 add eastbound, westbound, northbound and southbound vehicles.
    traffic::platform::TButton* Button4;
    traffic::platform::TButton* Button5;
    traffic::platform::TButton* Button6;
    traffic::platform::TButton* Button7;
    // Shape1 is the green field, Shape2 to Shape4 the vertical roads and Shape5 to Shape7 the
    // horizontal ones.
    traffic::platform::TShape* Shape1;
    traffic::platform::TShape* Shape2;
    traffic::platform::TShape* Shape3;
    traffic::platform::TShape* Shape4;
    traffic::platform::TShape* Shape5;
    traffic::platform::TShape* Shape6;
    traffic::platform::TShape* Shape7;
    // Buttons 8 to 16 go row by row: NW, N, NE, then W, C, E, then SW, S, SE.
    traffic::platform::TButton* Button8;
    traffic::platform::TButton* Button9;
    traffic::platform::TButton* Button10;
    traffic::platform::TButton* Button11;
    traffic::platform::TButton* Button12;
    traffic::platform::TButton* Button13;
    traffic::platform::TButton* Button14;
    traffic::platform::TButton* Button15;
    traffic::platform::TButton* Button16;
    traffic::platform::TTrackBar* TrackBar1;

    // The button handlers share this signature because the button table stores them as one member
    // pointer type. None of them reads Sender.
    void ButtonClickSetup(traffic::platform::TObject* Sender);
    void ButtonClickRun(traffic::platform::TObject* Sender);
    void ButtonClickStop(traffic::platform::TObject* Sender);
    void ButtonClickEastbound(traffic::platform::TObject* Sender);
    void ButtonClickWestBound(traffic::platform::TObject* Sender);
    void ButtonClickNorthbound(traffic::platform::TObject* Sender);
    void ButtonClickSouth(traffic::platform::TObject* Sender);
    void ButtonClickNW(traffic::platform::TObject* Sender);
    void ButtonClickN(traffic::platform::TObject* Sender);
    void ButtonClickNE(traffic::platform::TObject* Sender);
    void ButtonClickW(traffic::platform::TObject* Sender);
    void ButtonClickC(traffic::platform::TObject* Sender);
    void ButtonClickE(traffic::platform::TObject* Sender);
    void ButtonClickSW(traffic::platform::TObject* Sender);
    void ButtonClickS(traffic::platform::TObject* Sender);
    void ButtonClickSe(traffic::platform::TObject* Sender);
    void TrackBarTimerChange(traffic::platform::TObject* Sender);
};

// Must point to a constructed form before the loop first draws.
extern TForm1* Form1;
