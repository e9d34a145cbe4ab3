/*
 * Joins path and reason into one message, the path's bytes unchanged, and throws it.
 */
#include "OutputError.h"

namespace traffic::files {

void ThrowCannotWrite(const std::string& path, std::string_view reason) {
    std::string message = "cannot write '";
    message += path;
    message += "': ";
    message += reason;
    throw OutputError(message);
}

} // namespace traffic::files
