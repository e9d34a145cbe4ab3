#include "WorldDump.h"

#include "NumberText.h"

namespace traffic::script {

namespace {

// Every code the world uses is one digit. Anything else means the world is
// corrupt; '?' keeps the row 100 characters wide and makes that visible.
char DigitOf(std::int32_t code) {
    return code >= 0 && code <= 9 ? static_cast<char>('0' + code) : '?';
}

// The grid is stored column first but printed row by row, so each row is
// gathered across the columns into one buffer.
template <typename CodeOf>
void AppendRows(std::string& text, CodeOf codeOf) {
    char row[GridWidth + 1];
    row[GridWidth] = '\n';
    for (std::int32_t y = 0; y < GridHeight; ++y) {
        for (std::int32_t x = 0; x < GridWidth; ++x) {
            row[x] = DigitOf(codeOf(x, y));
        }
        text.append(row, sizeof row);
    }
}

} // namespace

std::string WorldDump(const TWorld& world, std::uint64_t passes) {
    std::string text;
    text.reserve(2 * GridHeight * (GridWidth + 1) + 64 * MaxVehicles);
    text += "state tick=";
    AppendNumber(text, passes);
    text += " signal_ticks=";
    AppendNumber(text, world.SignalTicks);
    text += " vehicle_count=";
    AppendNumber(text, world.VehicleCount);
    text += "\ngrid\n";
    AppendRows(text, [&world](std::int32_t x, std::int32_t y) { return world.TrafficGrid[x][y]; });
    text += "lights\n";
    AppendRows(text,
               [&world](std::int32_t x, std::int32_t y) { return world.LightGrid[x][y].State; });
    text += "vehicles\n";
    for (std::int32_t slot = 0; slot < MaxVehicles; ++slot) {
        const TVehicle& vehicle = world.Vehicles[slot];
        if (vehicle.Heading == hdNone) {
            continue;
        }
        AppendNumber(text, slot);
        text += ' ';
        AppendNumber(text, vehicle.X);
        text += ' ';
        AppendNumber(text, vehicle.Y);
        text += ' ';
        AppendNumber(text, vehicle.Heading);
        text += '\n';
    }
    text += "end\n";
    return text;
}

} // namespace traffic::script
