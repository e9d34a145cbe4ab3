// The main window: the map area, the command buttons, the Add buttons, the
// nine crossroads buttons over a small picture of the road lattice, and a
// track bar. Every handler makes exactly one call and returns.
#pragma once

#include "Controls.h"

// The members are public because the tables in Unit1.cpp name them through pointers to members and
// ui::MapCanvas reads PaintBox1.
class TForm1 : public platform::TForm {
public:
    // Sets every pointer below: PaintBox1 and TrackBar1 directly, the shapes and buttons through
    // the tables.
    explicit TForm1(platform::TApplication* Owner);

    platform::TPaintBox* PaintBox1;
    platform::TButton* Button1;
    platform::TButton* Button2;
    platform::TButton* Button3;
    platform::TButton* Button4;
    platform::TButton* Button5;
    platform::TButton* Button6;
    platform::TButton* Button7;
    // Shape1 is the field, Shape2 to Shape4 are the vertical roads and Shape5 to Shape7 the
    // horizontal ones.
    platform::TShape* Shape1;
    platform::TShape* Shape2;
    platform::TShape* Shape3;
    platform::TShape* Shape4;
    platform::TShape* Shape5;
    platform::TShape* Shape6;
    platform::TShape* Shape7;
    // Button8 to Button16 follow the crossroads row by row, from NW to SE.
    platform::TButton* Button8;
    platform::TButton* Button9;
    platform::TButton* Button10;
    platform::TButton* Button11;
    platform::TButton* Button12;
    platform::TButton* Button13;
    platform::TButton* Button14;
    platform::TButton* Button15;
    platform::TButton* Button16;
    platform::TTrackBar* TrackBar1;

    // The handlers share one signature so that a table row can point at any of the button ones.
    // None of them looks at Sender.
    void ButtonClickSetup(platform::TObject* Sender);
    void ButtonClickRun(platform::TObject* Sender);
    void ButtonClickStop(platform::TObject* Sender);
    void ButtonClickEastbound(platform::TObject* Sender);
    void ButtonClickWestBound(platform::TObject* Sender);
    void ButtonClickNorthbound(platform::TObject* Sender);
    void ButtonClickSouth(platform::TObject* Sender);
    void ButtonClickNW(platform::TObject* Sender);
    void ButtonClickN(platform::TObject* Sender);
    void ButtonClickNE(platform::TObject* Sender);
    void ButtonClickW(platform::TObject* Sender);
    void ButtonClickC(platform::TObject* Sender);
    void ButtonClickE(platform::TObject* Sender);
    void ButtonClickSW(platform::TObject* Sender);
    void ButtonClickS(platform::TObject* Sender);
    void ButtonClickSe(platform::TObject* Sender);
    void TrackBarTimerChange(platform::TObject* Sender);
};

// Null until assigned, which the constructor does not do; it has to be set before the first draw,
// since ui::MapCanvas goes through it.
extern TForm1* Form1;
