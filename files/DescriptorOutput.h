// A stream onto a file descriptor (standard output) whose every write is
// checked: the first that fails ends all writing, and its reason is kept for
// the one line that reports it. A std::ostream over it goes bad at the same
// moment, as any stream does. One thread at a time writes to it, as to any
// stream; a write that a signal interrupts is made again.
#pragma once

#include <streambuf>
#include <vector>

namespace traffic::files {

class DescriptorOutput final : public std::streambuf {
public:
    // Does not own the descriptor.
    explicit DescriptorOutput(int descriptor);
    DescriptorOutput(const DescriptorOutput&) = delete;
    DescriptorOutput& operator=(const DescriptorOutput&) = delete;

    // The errno of the write that failed; 0 while every one has completed.
    int Error() const { return Failure; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    // Hands the buffer to the system; false once a write has failed.
    bool Drain();
    bool WriteAll(const char* text, std::size_t count);

    int Descriptor;
    int Failure = 0;
    std::vector<char> Buffer;
};

} // namespace traffic::files
