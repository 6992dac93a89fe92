// The waits of the table tests for their children of fork: a child that ends
// before it writes what the test waits for ends the wait with a failure at
// once, though the pipe's write end is still open in the test and in other
// children, instead of leaving the test blocked until its timeout.
#include "posix/table_fixtures.h"

namespace varno::test {
namespace {

// Children of fork that each write their bytes to the test, then end or
// block until the test lets them go.
struct Children {
    int toParent[2]{-1, -1};
    int release[2]{-1, -1};
    std::vector<pid_t> pids;

    Children() {
        if (pipe2(toParent, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    }
    void Add(const std::string& writes, bool blocks) {
        pids.push_back(Spawn([this, writes, blocks] {
            close(release[1]);
            if (!writes.empty() && write(toParent[1], writes.data(), writes.size()) != static_cast<ssize_t>(writes.size())) {
                return false;
            }
            char byte = 0;
            return !blocks || read(release[0], &byte, 1) == 0;
        }));
    }
    ~Children() {
        close(release[1]);
        for (const pid_t pid : pids) Passed(pid);
        for (int fd : {toParent[0], toParent[1], release[0]}) close(fd);
    }
};

TEST(TableFixtures, ChildEndingBeforeItWritesEndsTheWaitWithAFailure) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, bool>> children;  // what each writes, whether it then blocks
        std::size_t wanted;
        bool read;
    };
    const Case cases[] = {
        {"a child that ends writing nothing", {{"", false}}, 1, false},
        {"a child that ends writing too little", {{"ab", false}}, 3, false},
        {"a child that writes and then ends", {{"abc", false}}, 3, true},
        {"one child of several ends early", {{"a", true}, {"", false}, {"b", true}}, 3, false},
        {"several children write their part", {{"a", true}, {"b", true}, {"c", true}}, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Children children;
        for (const auto& [writes, blocks] : c.children) children.Add(writes, blocks);
        // The write end stays open here, as in the tests: only the children's
        // ends tell the wait to stop.
        char buffer[8] = {};
        const bool read = ReadFromChildren(children.pids, children.toParent[0], buffer, c.wanted);
        EXPECT_EQ(read, c.read);
        if (c.read) {
            std::string got(buffer, c.wanted);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, "abc");
        }
    }
}

}  // namespace
}  // namespace varno::test
