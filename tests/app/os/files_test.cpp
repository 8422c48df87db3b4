// What the application undoes when a signal stops it, and whose work that is.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/lock.h"
#include "os/output.h"
#include "os/paths.h"
#include "os/signals.h"
#include "os/temporary.h"
#include "support.h"

namespace apptest {
namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Runs body in a forked child and returns its wait status.
template <typename Body>
int InChild(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

class UndoTest : public AppTest {};

TEST_F(UndoTest, SignalRemovesOwnFilesCutsBackAndEndsByTheSignal) {
    const std::string made = Put("made", Bytes(10, 1));
    const std::string grown = Put("grown", Bytes(100, 2));
    const int status = InChild([&] {
        pcxapp::Undo remove;
        remove.RemoveFile(made);
        const int fd = ::open(grown.c_str(), O_RDWR);
        pcxapp::Undo cut;
        cut.CutBack(fd, 40);
        ::raise(SIGTERM);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(Exists(made));
    EXPECT_EQ(ReadWhole(grown).size(), 40u);
}

TEST_F(UndoTest, ChildNeverUndoesItsParentsWork) {
    const std::string parents = Put("parents", Bytes(10, 1));
    pcxapp::Undo remove;
    remove.RemoveFile(parents);
    // The child inherits the handler and the list; the entry is not its own.
    const int status = InChild([] { ::raise(SIGINT); });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_TRUE(Exists(parents));
    remove.Drop();
}

TEST_F(UndoTest, DroppedEntriesAreNotUndone) {
    const std::string kept = Put("kept", Bytes(10, 1));
    const int status = InChild([&] {
        pcxapp::Undo remove;
        remove.RemoveFile(kept);
        remove.Drop();
        ::raise(SIGHUP);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(Exists(kept));
}

TEST_F(UndoTest, ChildProcessIsEndedBeforeTheFilesAreTouched) {
    const std::string file = Put("written", Bytes(10, 1));
    const int status = InChild([&] {
        const pid_t writer = ::fork();
        if (writer == 0) {
            // Would grow the file for ever, were it not ended first.
            const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
            for (;;) (void)!::write(fd, "x", 1);
        }
        const int fd = ::open(file.c_str(), O_RDWR);
        pcxapp::Undo end;
        end.EndChild(writer);
        pcxapp::Undo cut;
        cut.CutBack(fd, 10);
        ::usleep(20000);
        ::raise(SIGTERM);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(ReadWhole(file).size(), 10u);
}

}  // namespace
}  // namespace apptest
