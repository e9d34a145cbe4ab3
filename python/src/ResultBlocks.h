// Memory for the arrays a step returns, used again once the caller has let
// go of them.
//
// Each step hands back fresh arrays, the caller's to keep. Made by the
// allocator every step, a large one often comes from pages it had given
// back to the system a step before, and the first write to each page is a
// fault: at 1,024 worlds that was most of a step's time outside its
// passes. A ResultBlocks keeps the blocks of such arrays instead: an array
// made here owns its block (a capsule its base) until numpy frees the
// array, which gives the block back; a block the caller still holds is
// never used again until then. At most `kept` free blocks stay kept (the
// arrays of this size a step makes, and a few more); more go back to the
// allocator, so what stays is bounded by a few steps' results, whatever the
// caller does.
//
// Threads. Take and the giving back run with the GIL held (numpy frees an
// array, and with it its capsule, only with the GIL); a mutex guards the
// free blocks besides, so no caller relies on that. Every array holds the
// blocks by a shared pointer, so the blocks outlive the step that made them
// for as long as any array of theirs lives.
#pragma once

#include "Extension.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace trafficsim::extension {

class ResultBlocks : public std::enable_shared_from_this<ResultBlocks> {
public:
    // Blocks of `bytes` bytes each, at most `kept` of them kept free.
    explicit ResultBlocks(std::size_t bytes, std::size_t kept = 4) : Bytes(bytes), Kept(kept) {}
    ~ResultBlocks();
    ResultBlocks(const ResultBlocks&) = delete;
    ResultBlocks& operator=(const ResultBlocks&) = delete;

    // A C-ordered array of `shape`, whose elements fill a block exactly;
    // its contents are whatever the block held.
    template <class Element>
    py::array_t<Element> Take(std::vector<py::ssize_t> shape) {
        void* const block = TakeBlock();
        const py::capsule owner = Owner(block); // gives the block back when it goes
        return py::array_t<Element>(std::move(shape), static_cast<Element*>(Data(block)), owner);
    }

private:
    // A block is a Header (which holds the blocks while an array owns the
    // block), then the array's bytes.
    struct Header;
    static constexpr std::size_t HeaderBytes = 64;
    static constexpr std::align_val_t Alignment{64};

    void* TakeBlock();
    static void* Data(void* block) { return static_cast<std::byte*>(block) + HeaderBytes; }
    py::capsule Owner(void* block);
    static void GiveBack(void* block);

    const std::size_t Bytes;
    const std::size_t Kept;
    std::mutex Mutex;
    std::vector<void*> Free;
};

} // namespace trafficsim::extension
