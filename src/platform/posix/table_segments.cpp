// Segments: the parts of a table that hold its slots (object_table.h), added
// at the file's end as the objects outgrow them and mapped by each process
// as it meets them.
//
// Divisions:
// - Blocks: given before anything is written through a mapping.
// - Mapping segments: those the header counts, as far as the file holds
//   them, each with this process's own record of its slots.
// - Growing: a segment added under the guard.
#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "platform/posix/named_objects.h"
#include "platform/posix/system_calls.h"

namespace varno::platform::objects {

using posix::systemCalls;

// --- Blocks -------------------------------------------------------------------

// A page that a full file system cannot supply would end the writer with
// SIGBUS. On a file system without fallocate a new file, or a segment past
// the end, is written instead (zeros); what lies within an existing file
// is left to its writer's allocation.
bool AllocateBlocks(int fd, off_t offset, std::size_t length, bool isNew) noexcept {
    for (;;) {
        if (systemCalls.fallocate(fd, 0, offset, static_cast<off_t>(length)) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EOPNOTSUPP) return false;
        if (!isNew) return true;
        static constexpr char kZeros[65536]{};
        for (std::size_t done = 0; done < length;) {
            const std::size_t part = std::min(sizeof kZeros, length - done);
            const ssize_t written = systemCalls.pwrite(fd, kZeros, part, offset + static_cast<off_t>(done));
            if (written <= 0) return false;
            done += static_cast<std::size_t>(written);
        }
        return true;
    }
}

// --- Mapping segments -----------------------------------------------------------

namespace {

constexpr std::size_t kLocalBytes = posix::PageRound(sizeof(LocalSlot) * kSegmentSlots);

bool MapSegment(Table& table, std::size_t index) noexcept {
    // Given its blocks here too: a grower on a file system without
    // fallocate wrote them, and one with it gave them; either way this is
    // cheap, and a file cut short by hand fails here rather than in a write.
    if (!AllocateBlocks(table.file, posix::SegmentOffset(index), posix::kSegmentBytes, false)) return false;
    void* shared = systemCalls.mmap(nullptr, posix::kSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, table.file,
                                    posix::SegmentOffset(index));
    if (shared == MAP_FAILED) return false;
    void* local = systemCalls.mmap(nullptr, kLocalBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (local == MAP_FAILED) {
        systemCalls.munmap(shared, posix::kSegmentBytes);
        return false;
    }
    auto* slots = static_cast<LocalSlot*>(local);
    for (std::size_t slot = 0; slot < kSegmentSlots; ++slot) new (&slots[slot]) LocalSlot();
    table.segments[index] = {static_cast<ObjectSegment*>(shared), slots};
    table.segmentCount = static_cast<std::uint32_t>(index + 1);
    return true;
}

}  // namespace

// Under the tables lock; the count is read again under the guard, where a
// segment added meanwhile is met. A damaged count past the file maps only
// what the file holds, so that nothing is read beyond its end; a count of
// none is the first.
bool MeetSegments(Table& table) noexcept {
    const std::uint32_t counted = std::atomic_ref(table.shared->segmentCount).load(std::memory_order_acquire);
    std::size_t wanted = std::clamp<std::size_t>(counted, 1, kMaxSegments);
    if (wanted <= table.segmentCount) return true;
    struct stat info {};
    if (systemCalls.fstat(table.file, &info) != 0) return false;
    const std::size_t held =
        info.st_size < static_cast<off_t>(posix::kHeaderBytes)
            ? 0
            : (static_cast<std::size_t>(info.st_size) - posix::kHeaderBytes) / posix::kSegmentBytes;
    wanted = std::min(wanted, held);
    if (wanted == 0) return false;
    while (table.segmentCount < wanted) {
        if (!MapSegment(table, table.segmentCount)) return false;
    }
    return true;
}

void UnmapSegments(Table& table) noexcept {
    for (std::size_t index = 0; index < table.segmentCount; ++index) {
        Segment& segment = table.segments[index];
        systemCalls.munmap(segment.shared, posix::kSegmentBytes);
        systemCalls.munmap(segment.local, kLocalBytes);
        segment = {};
    }
    table.segmentCount = 0;
}

// --- Growing ------------------------------------------------------------------------

// The new segment lies after those this process maps, which under the
// guard are all the header counts (or all the file holds, when the count is
// damaged past it). Its blocks come first and extend the file; the header's
// size follows at once, for builds of other layouts, then the count. A
// grower dying in between leaves blocks the next grower gives again.
bool Grow(const TableGuard& guard, Table& table) noexcept {
    const std::size_t index = table.segmentCount;
    if (index >= kMaxSegments) return false;
    if (!AllocateBlocks(table.file, posix::SegmentOffset(index), posix::kSegmentBytes, true)) return false;
    std::atomic_ref(table.shared->size).store(static_cast<std::uint32_t>(posix::TableFileBytes(index + 1)));
    if (!MapSegment(table, index)) return false;
    std::atomic_ref(table.shared->segmentCount).store(static_cast<std::uint32_t>(index + 1), std::memory_order_release);
    MeetClaimLevels(guard, table);
    return true;
}

}  // namespace varno::platform::objects
