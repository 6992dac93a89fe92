// Divisions: opening a file that may be a value's; the name it holds; whether
// a copy holds a record already. The format itself is in value_file.h.
#include "platform/posix/value_file.h"

#include <errno.h>
#include <fcntl.h>

#include "platform/posix/fd.h"

namespace varno::platform::posix {

// Gets from a file name to a value's stored bytes, taking nothing but regular files. ReadValueName
// opens through OpenRegular and relies on ValueFile::Newest to vet the header before using its
// lengths. HoldsAlready starts later, from a reader and header its caller has already obtained,
// and compares contents piecewise.
int OpenRegular(int folder, const char* name, int flags, struct stat* opened) noexcept {
    const int fd = OpenAt(folder, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A symbolic link, a FIFO without a reader or a socket: no value.
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR) errno = ENOENT;
        return -1;
    }
    struct stat info {};
    if (systemCalls.fstat(fd, &info) != 0) {
        // close may overwrite errno, so fstat's error is kept across it.
        const int error = errno;
        systemCalls.close(fd);
        errno = error;
        return -1;
    }
    // Catches what open lets through, such as a directory opened read-only; checking the
    // descriptor rules out a swap of the name in between.
    if (!S_ISREG(info.st_mode)) {
        systemCalls.close(fd);
        errno = ENOENT;
        return -1;
    }
    *opened = info;
    return fd;
}

long ReadValueName(int folder, const char* fileName, Utf16* name, std::size_t capacity) noexcept {
    struct stat opened {};
    Fd file(OpenRegular(folder, fileName, O_RDONLY, &opened));
    if (!file.valid()) return -1;
    ValueFile reader;
    reader.Open(file.get(), opened.st_size);
    CopyHeader header{};
    off_t offset = 0;
    if (!reader.Newest(header, offset)) return -1;
    const std::size_t units = header.nameBytes / sizeof(Utf16);
    // Capacity is tested before Bytes writes into name. A nameBytes of 6 gives 3 units and the
    // zero at name[3], so a full name needs capacity + 1 units of room.
    if (units > capacity || !reader.Bytes(offset + static_cast<off_t>(sizeof header), name, header.nameBytes)) {
        return -1;
    }
    name[units] = 0;
    return static_cast<long>(units);
}

bool HoldsAlready(ValueFile& reader, const CopyHeader& stored, off_t offset, const Record& record) noexcept {
    // Equal lengths let the stored ones bound reads of the record's buffers; sequence and checksum
    // are not compared.
    if (stored.type != record.header.type || stored.nameBytes != record.header.nameBytes ||
        stored.dataBytes != record.header.dataBytes) {
        return false;
    }
    unsigned char piece[1024];
    const auto same = [&](off_t at, const void* expected, std::uint32_t length) {
        const auto* bytes = static_cast<const unsigned char*>(expected);
        for (std::uint32_t done = 0; done < length;) {
            // 2500 bytes go as 1024, 1024 and 452; zero bytes match without a read.
            const std::uint32_t now = length - done < sizeof piece ? length - done : sizeof piece;
            if (!reader.Bytes(at + done, piece, now) || std::memcmp(piece, bytes + done, now) != 0) return false;
            done += now;
        }
        return true;
    };
    const off_t nameAt = offset + static_cast<off_t>(sizeof stored);
    return same(nameAt, record.name, stored.nameBytes) &&
           same(nameAt + stored.nameBytes, record.data, stored.dataBytes);
}

}  // namespace varno::platform::posix
