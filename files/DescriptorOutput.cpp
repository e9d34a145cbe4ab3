/*
 * Collects output in a 64 KiB buffer and hands it to the descriptor when a piece does not fit or
 * the stream is synced. Both the buffer and larger pieces go through WriteAll, which keeps the
 * first error in Failure; after that nothing more is written.
 */
#include "DescriptorOutput.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace traffic::files {

DescriptorOutput::DescriptorOutput(int descriptor) : Descriptor(descriptor), Buffer(64 * 1024) {
    setp(Buffer.data(), Buffer.data() + Buffer.size());
}

bool DescriptorOutput::WriteAll(const char* text, std::size_t count) {
    while (count > 0 && Failure == 0) {
        const ssize_t written = ::write(Descriptor, text, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A write that takes nothing yet reports no error would repeat for ever, so it counts as
        // EIO.
        if (written <= 0) {
            Failure = written < 0 ? errno : EIO;
            break;
        }
        text += written;
        count -= static_cast<std::size_t>(written);
    }
    return Failure == 0;
}

bool DescriptorOutput::Drain() {
    const bool written = WriteAll(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    // Emptied even after a failure: what waited is dropped.
    setp(Buffer.data(), Buffer.data() + Buffer.size());
    return written;
}

DescriptorOutput::int_type DescriptorOutput::overflow(int_type c) {
    if (!Drain()) {
        return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

std::streamsize DescriptorOutput::xsputn(const char* text, std::streamsize count) {
    const auto room = epptr() - pptr();
    // With 65,530 bytes waiting the room is 6: a piece of 6 is copied, one of 10 is not.
    if (count <= room) {
        std::memcpy(pptr(), text, static_cast<std::size_t>(count));
        pbump(static_cast<int>(count));
        return count;
    }
    // A piece larger than the room left goes out directly, after what waits.
    if (!Drain() || !WriteAll(text, static_cast<std::size_t>(count))) {
        return 0;
    }
    return count;
}

int DescriptorOutput::sync() {
    return Drain() ? 0 : -1;
}

} // namespace traffic::files
