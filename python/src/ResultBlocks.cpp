/*
 * Moves blocks between the free list and the arrays that own them. TakeBlock reuses the block
 * given back last or allocates one, Owner builds a Header in it and ties it to a capsule, and
 * GiveBack, run by that capsule, undoes both.
 */
#include "ResultBlocks.h"

namespace trafficsim::extension {

struct ResultBlocks::Header {
    std::shared_ptr<ResultBlocks> Blocks;
};

ResultBlocks::~ResultBlocks() {
    for (void* block : Free) {
        ::operator delete(block, Alignment);
    }
}

void* ResultBlocks::TakeBlock() {
    {
        const std::lock_guard lock(Mutex);
        if (!Free.empty()) {
            void* const block = Free.back();
            Free.pop_back();
            return block;
        }
    }
    return ::operator new(HeaderBytes + Bytes, Alignment);
}

py::capsule ResultBlocks::Owner(void* block) {
    static_assert(sizeof(Header) <= HeaderBytes && alignof(Header) <= HeaderBytes);
    new (block) Header{shared_from_this()};
    try {
        return py::capsule(block, &GiveBack);
    } catch (...) {
        // Without a capsule nothing else would end the Header and free the block.
        GiveBack(block);
        throw;
    }
}

void ResultBlocks::GiveBack(void* block) {
    auto* header = static_cast<Header*>(block);
    // Kept here until the mutex is let go: the last array of blocks whose
    // step has gone takes them with it.
    const std::shared_ptr<ResultBlocks> blocks = std::move(header->Blocks);
    header->~Header();
    {
        const std::lock_guard lock(blocks->Mutex);
        // With Kept at 4, a fifth free block is deleted instead.
        if (blocks->Free.size() < blocks->Kept) {
            blocks->Free.push_back(block);
            return;
        }
    }
    ::operator delete(block, Alignment);
}

} // namespace trafficsim::extension
