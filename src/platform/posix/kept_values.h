// Value files kept open by the posix key store.
//
// A value written once is soon written again (its lock taken again), so
// its file stays open in a small table and is written through that
// descriptor while it is still the file its name leads to. Another process
// or the user may delete it or put another file in its place at any time;
// either changes the folder's entries, so a kept file serves only when
//  - its name still leads to its device and inode (one fstatat), or
//  - the folder's change time, seen by the key's open just before, is the
//    one under which the file was last found at its name, and that change
//    time had settled by then (ChangeShowsLater): no entry of the folder
//    has changed since.
// Its content may have changed (other processes write in place too), so
// the copies are read every time, and the file's size checked with them.
// Anything unexpected closes the kept file and takes the long way, which
// opens the name afresh. Only values whose name is their file's are kept:
// a hashed name's file is found by reading the candidates.
//
// A child of fork closes the descriptors it inherited before any code of
// its own runs, as its program may give their numbers to files of its own.
//
// Divisions: the table; taking and giving back a kept file; keeping one
// open; writing through one; around fork (called by the store's one
// handler, in its order).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

#include "platform/posix/fd.h"
#include "platform/posix/folder_cache.h"
#include "platform/posix/value_file.h"

namespace varno::platform::posix {

// The folder of the key a call is made through, by its identity.
struct KeyFolder {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

// Writes record through the kept file of fileName: 0 or the errno of the
// write, or nothing when there is no kept file or it no longer serves.
std::optional<int> WriteKept(const KeyFolder& key, const char* fileName, Record& record,
                             const FolderLook& look) noexcept;

// The same, through the kept file whose record this process last found or
// wrote under the very value name of record (so that its file's name need
// not be worked out); nothing when there is none.
std::optional<int> WriteKeptByName(const KeyFolder& key, Record& record, const FolderLook& look) noexcept;

// Keeps file, opened for writing by name after look, when there is room
// for it; else it is closed with the call.
void KeepOpen(const KeyFolder& key, const char* fileName, Fd& file, const struct stat& opened,
              const FolderLook& look) noexcept;

// Forgets the kept file of fileName in key's folder (all of them when
// fileName is null).
void DropKept(const KeyFolder* key, const char* fileName) noexcept;

// Around fork: the table is taken, then given back; the child closes the
// descriptors it inherited.
void HoldKeptForFork() noexcept;
void ReleaseKeptAfterFork() noexcept;
void ForgetKeptInChild() noexcept;

}  // namespace varno::platform::posix
