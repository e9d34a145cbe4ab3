/*
 * Splits the count into a whole part and three digits.
 */
#include "NumberText.h"

namespace traffic::script {

void AppendThousandths(std::string& text, std::uint64_t thousandths) {
    AppendNumber(text, thousandths / 1000);
    // 12045 leaves 45, written 0, 4, 5 to give "12.045".
    const auto fraction = static_cast<unsigned>(thousandths % 1000);
    text += '.';
    text += static_cast<char>('0' + fraction / 100);
    text += static_cast<char>('0' + fraction / 10 % 10);
    text += static_cast<char>('0' + fraction % 10);
}

} // namespace traffic::script
