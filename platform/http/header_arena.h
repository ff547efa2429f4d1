#pragma once
// Room for the parsed header of one request at a time. The parser puts every
// field, the method and the target in a block of its own; drawn from here, a
// steady request on a kept-alive connection costs no allocation for them. A
// header that outgrows the fixed room takes the rest from the heap, and gives
// it back when the request is done, so an idle connection holds only the
// fixed room.

#include <array>
#include <cstddef>
#include <memory_resource>

namespace platform::http {

class HeaderArena {
public:
    using Allocator = std::pmr::polymorphic_allocator<char>;

    // Enough for the usual header of a dashboard's or a script's request.
    static constexpr std::size_t kFixedBytes = 2 * 1024;

    HeaderArena() = default;
    HeaderArena(const HeaderArena&) = delete;
    HeaderArena& operator=(const HeaderArena&) = delete;

    Allocator allocator() { return Allocator(&resource_); }

    // Only once nothing drawn from the arena is in use any more.
    void reset() { resource_.release(); }

private:
    alignas(std::max_align_t) std::array<std::byte, kFixedBytes> fixed_;
    std::pmr::monotonic_buffer_resource resource_{fixed_.data(), fixed_.size(), std::pmr::new_delete_resource()};
};

}  // namespace platform::http
