/*
 * Turns a measured pass into a row of integers, then into a line of text or a number for a chart.
 * Reading and writing both walk TraceColumns, so values, commas and header names stay in the same
 * order.
 */
#include "TraceColumns.h"

#include "NumberText.h"

namespace traffic::script {

TraceRow ReadTraceRow(const MeasuredPass& pass) {
    TraceRow row;
    row.Tick = pass.Tick;
    for (const TraceColumnInfo& column : TraceColumns) {
        row[column.Column] = column.Read(pass);
    }
    return row;
}

void AppendTraceRow(std::string& text, const TraceRow& row) {
    AppendNumber(text, row.Tick);
    for (const TraceColumnInfo& column : TraceColumns) {
        text += ',';
        const ColumnValue value = row[column.Column];
        switch (column.Form) {
        case NumberForm::Whole:
            AppendNumber(text, value);
            break;
        case NumberForm::Thousandths:
            AppendThousandths(text, static_cast<std::uint64_t>(value));
            break;
        }
    }
    text += '\n';
}

// With 44 stored, a Thousandths column gives 0.044 and a Whole column gives 44.0.
double ValueOf(const TraceRow& row, TraceColumn column) {
    const auto value = static_cast<double>(row[column]);
    return ColumnInfo(column).Form == NumberForm::Thousandths ? value / 1000.0 : value;
}

} // namespace traffic::script
