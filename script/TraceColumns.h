// The columns of a trace, in one table: for each column after the tick, its
// name in the file and in scripts, the scale a plot draws it on, its colour
// there, how its number is written and how it is read from a measured pass.
// The file's header and rows, the names plot takes, the history the runner
// keeps and the plot's axes, lines and legend all come from this table; a
// new column is one enumerator and one row.
#pragma once

#include "Measures.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace traffic::script {

// A column's place in the table and in a row, in file order.
enum class TraceColumn : std::uint8_t {
    Vehicles,
    Moving,
    Waiting,
    SignalTicks,
    Crossings,
    Queued,
    MeanWait,
    MaxWait,
};

// Counts of vehicles share one axis of a plot, counts of passes another.
enum class ColumnScale : std::uint8_t { Vehicles, Passes };

// How a value is written: a whole number, or a count of thousandths as
// "0.044", exactly three decimals.
enum class NumberForm : std::uint8_t { Whole, Thousandths };

// What a row is read from: the figures of the pass just measured, the tick
// (the runner's passes, this one included) and the world's signal clock
// after the pass.
struct MeasuredPass {
    const measures::PassFigures& Figures;
    std::uint64_t Tick;
    std::int32_t SignalTicks;
};

// A column's value in a row: every count, and a thousandth-count, fits
// exactly (the largest, the mean wait in thousandths, is at most 10^15 in a
// run of 10^12 passes).
using ColumnValue = std::int64_t;

struct TraceColumnInfo {
    TraceColumn Column;
    std::string_view Name;
    ColumnScale Scale;
    NumberForm Form;
    std::uint32_t Colour; // of its line and legend entry: 0xAARRGGBB, a QRgb
    ColumnValue (*Read)(const MeasuredPass& pass);
};

// A reader of one of the pass's figures as it stands.
template <auto Field>
ColumnValue FigureOf(const MeasuredPass& pass) {
    return static_cast<ColumnValue>(pass.Figures.*Field);
}

inline constexpr TraceColumnInfo TraceColumns[] = {
    {TraceColumn::Vehicles, "vehicles", ColumnScale::Vehicles, NumberForm::Whole,
     0xFF2CA02C /* green */, FigureOf<&measures::PassFigures::Vehicles>},
    {TraceColumn::Moving, "moving", ColumnScale::Vehicles, NumberForm::Whole, 0xFF1F77B4 /* blue */,
     FigureOf<&measures::PassFigures::Moving>},
    {TraceColumn::Waiting, "waiting", ColumnScale::Vehicles, NumberForm::Whole,
     0xFFD62728 /* red */, FigureOf<&measures::PassFigures::Waiting>},
    {TraceColumn::SignalTicks, "signal_ticks", ColumnScale::Passes, NumberForm::Whole,
     0xFF7F7F7F /* grey */,
     [](const MeasuredPass& pass) -> ColumnValue { return pass.SignalTicks; }},
    {TraceColumn::Crossings, "crossings", ColumnScale::Vehicles, NumberForm::Whole,
     0xFFFF7F0E /* orange */, FigureOf<&measures::PassFigures::Crossings>},
    {TraceColumn::Queued, "queued", ColumnScale::Vehicles, NumberForm::Whole,
     0xFF9467BD /* purple */, FigureOf<&measures::PassFigures::Queued>},
    {TraceColumn::MeanWait, "mean_wait", ColumnScale::Passes, NumberForm::Thousandths,
     0xFF8C564B /* brown */,
     [](const MeasuredPass& pass) {
         return static_cast<ColumnValue>(pass.Figures.MeanWaitThousandths());
     }},
    {TraceColumn::MaxWait, "max_wait", ColumnScale::Passes, NumberForm::Whole,
     0xFFE377C2 /* pink */, FigureOf<&measures::PassFigures::MaxWait>},
};

inline constexpr std::size_t TraceColumnCount = std::size(TraceColumns);

static_assert(
    [] {
        for (std::size_t i = 0; i < TraceColumnCount; ++i) {
            if (static_cast<std::size_t>(TraceColumns[i].Column) != i) {
                return false;
            }
        }
        return static_cast<std::size_t>(TraceColumn::MaxWait) + 1 == TraceColumnCount;
    }(),
    "TraceColumns has one row per column, in the order of TraceColumn");

constexpr const TraceColumnInfo& ColumnInfo(TraceColumn column) {
    return TraceColumns[static_cast<std::size_t>(column)];
}

// Every column, in file order.
inline constexpr auto AllTraceColumns = [] {
    std::array<TraceColumn, TraceColumnCount> columns{};
    for (std::size_t i = 0; i < TraceColumnCount; ++i) {
        columns[i] = TraceColumns[i].Column;
    }
    return columns;
}();

// The columns a plot draws when it names none.
inline const std::vector<TraceColumn> DefaultPlotColumns = {TraceColumn::Moving,
                                                            TraceColumn::Waiting};

// The first line of every trace file: "tick," and the column names.
inline constexpr auto TraceHeaderText = [] {
    std::array<char, 128> text{};
    std::size_t size = 0;
    const auto add = [&](std::string_view piece) {
        for (const char c : piece) {
            text[size++] = c;
        }
    };
    add("tick");
    for (const TraceColumnInfo& column : TraceColumns) {
        add(",");
        add(column.Name);
    }
    add("\n");
    return std::pair{text, size};
}();
inline constexpr std::string_view TraceHeader(TraceHeaderText.first.data(), TraceHeaderText.second);

// The world right after one pass: its tick, and each column's value as the
// column reads it (the mean wait in thousandths).
struct TraceRow {
    std::uint64_t Tick = 0;
    std::array<ColumnValue, TraceColumnCount> Values{};

    ColumnValue& operator[](TraceColumn column) { return Values[static_cast<std::size_t>(column)]; }
    ColumnValue operator[](TraceColumn column) const {
        return Values[static_cast<std::size_t>(column)];
    }
};

// Every column of the pass.
TraceRow ReadTraceRow(const MeasuredPass& pass);

// Appends a row of a trace file, "1,45,43,2,1,0,3,0.044,1\n": the tick, then
// each column in its form. No allocation once text has grown.
void AppendTraceRow(std::string& text, const TraceRow& row);

// A column's value in a row, as a chart draws it: thousandths as fractions.
double ValueOf(const TraceRow& row, TraceColumn column);

} // namespace traffic::script
