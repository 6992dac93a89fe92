// Registrations: which processes use a namespace's table. Each registered
// process holds one byte of the table file's byte-range locks, which the
// kernel drops however the process ends; the number is what its bits in
// the slots stand for (object_table.h).
//
// Divisions:
// - Byte-range locks: setting a byte, asking whether another holds one.
// - Registering and giving the registration back, under the guard.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/identity.h"
#include "platform/posix/named_objects.h"
#include "platform/posix/system_calls.h"

namespace varno::platform::objects {

using posix::systemCalls;

// --- Byte-range locks ---------------------------------------------------------

namespace {

struct flock ByteAt(short type, off_t offset) noexcept {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = offset;
    range.l_len = 1;
    return range;
}

}  // namespace

bool SetRange(int fd, short type, off_t offset) noexcept {
    struct flock range = ByteAt(type, offset);
    while (systemCalls.lockRange(fd, F_OFD_SETLK, &range) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// A failure to ask counts as held: nothing is taken from a process, nor
// freed, on a guess.
bool HeldElsewhere(int fd, off_t offset) noexcept {
    struct flock range = ByteAt(F_WRLCK, offset);
    while (systemCalls.lockRange(fd, F_OFD_GETLK, &range) != 0) {
        if (errno != EINTR) return true;
    }
    return range.l_type != F_UNLCK;
}

bool ProcessAlive(const Table& table, std::uint32_t process) noexcept {
    return process == table.process || HeldElsewhere(table.fd, posix::ProcessLockOffset(process));
}

// --- Registering ------------------------------------------------------------

// Under the table's guard: takes the first registration nobody holds, and
// with it clears whatever a dead process left under that number. The number
// this process gave back comes first: while its hint is still this
// process's id nobody has registered under it since, so nothing is left
// there to clear.
bool Register(const TableGuard& guard, Table& table) noexcept {
    // What a dead process left under a number may lie in any segment; its
    // claims are outlived by the number's next generation.
    if (!guard.complete() || table.claimsHeader == nullptr) return false;
    ObjectTable& shared = *table.shared;
    const auto self = static_cast<std::uint32_t>(posix::ProcessId());
    const std::uint32_t last = table.lastProcess;
    if (last < kTableProcesses && shared.processIds[last] == self &&
        SetRange(table.fd, F_WRLCK, posix::ProcessLockOffset(last))) {
        table.process = last;
        BecomeClaimant(guard, table);
        return true;
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (std::uint32_t process = 0; process < kTableProcesses; ++process) {
            // The first pass tries the numbers no process claims to have.
            if (pass == 0 && shared.processIds[process] != 0) continue;
            if (SetRange(table.fd, F_WRLCK, posix::ProcessLockOffset(process))) {
                table.process = process;
                table.lastProcess = process;
                // A number whose hint is clear was left by nobody, or was
                // cleared of everything already: only one a process left
                // (dying, or giving it back) is looked for in every slot.
                if (shared.processIds[process] != 0) ForgetProcess(table, process);
                shared.processIds[process] = self;
                BecomeClaimant(guard, table);
                return true;
            }
            if (errno != EAGAIN && errno != EACCES) return false;
        }
    }
    return false;
}

// Under the guard, once this process has no handle in the table and owns
// none of its mutexes: it holds no bit there, so its number may serve
// another. Its hint stays, for it to take the number again.
void GiveRegistrationBack(const TableGuard&, Table& table) noexcept {
    if (table.process == kNoRegistration) return;
    if (SetRange(table.fd, F_UNLCK, posix::ProcessLockOffset(table.process))) table.process = kNoRegistration;
}

}  // namespace varno::platform::objects
