// Numbers as the driver prints them: whole numbers in decimal digits, and
// counts of thousandths with exactly three decimals. Everything the driver
// writes goes through these, so no figure ever depends on the locale or on
// floating point.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace traffic::script {

// Appends the decimal digits of a whole number.
template <typename Number>
void AppendNumber(std::string& text, Number value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, result.ptr);
}

// Appends a thousandth-count as "12.345".
void AppendThousandths(std::string& text, std::uint64_t thousandths);

} // namespace traffic::script
