// Endpoint names and the endpoint directory: the mapping from queue names to socket paths, the
// refusal of names that could not be mapped safely, and the directory's permissions.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ipc_test_util.h"

// Checks how queue names become socket paths, and what a create does when the endpoint directory
// or a system call is not as it should be. The name cases call the mapping alone and compare its
// result code and path. The directory tests prepare a real directory, link or file at dir_ and
// then create a mailslot there. The fault cases replace one entry of nv_sys, run a create and
// compare descriptors and directory contents afterwards. Since nv_sys is shared by the whole
// process, each test that changes it calls NV_SyscallReset before it ends.
struct PathCase {
    NV_IPC_KIND kind;
    const char* name;
    const char* file;  // expected file name inside the endpoint directory; nullptr: refused
    int rc;
};

// GoogleTest finds this by argument type and uses it to name a failing case. PrintToString escapes
// control characters, so the name with a line break stays on one line.
void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << (c.kind == NV_IPC_MAILSLOT ? "mailslot " : "pipe ") << ::testing::PrintToString(c.name);
}

class IpcEndpointPath : public IpcTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(IpcEndpointPath, MapsOrRefuses)
{
    const PathCase& c = GetParam();
    char path[NV_IPC_PATH_MAX];
    EXPECT_EQ(NV_IpcEndpointPath(c.kind, c.name, path, sizeof(path)), c.rc);
    if (c.file != nullptr) {
        EXPECT_EQ(std::string(path), dir_ + "/" + c.file);
    }
}

// 120 characters are more than the 108 bytes Linux gives a socket path, whatever the directory. It
// lives at namespace scope because the case below stores only the c_str() pointer.
const std::string kLong(120, 'q');

// Letters are lowered and both kinds of slash become a colon, after a prefix for the kind:
// "../../etc/x" gives "mailslot." followed by "..:..:etc:x". A colon in the name itself is
// refused; otherwise "a:b" and "a/b" would share one file.
INSTANTIATE_TEST_SUITE_P(
    Names, IpcEndpointPath,
    ::testing::Values(
        PathCase{NV_IPC_MAILSLOT, "Tarvo/queues/pdvwr.5", "mailslot.tarvo:queues:pdvwr.5", 0},
        PathCase{NV_IPC_MAILSLOT, "Tarvo\\queues\\pdvrd.5", "mailslot.tarvo:queues:pdvrd.5", 0},
        PathCase{NV_IPC_PIPE, "Tarvo/queues/pdvrd.5", "pipe.tarvo:queues:pdvrd.5", 0},
        // A name is one file name: no separator or dot-dot escapes the directory.
        PathCase{NV_IPC_MAILSLOT, "../../etc/x", "mailslot...:..:etc:x", 0},
        PathCase{NV_IPC_MAILSLOT, "", nullptr, -EINVAL},
        PathCase{NV_IPC_MAILSLOT, "a:b", nullptr, -EINVAL},
        PathCase{NV_IPC_MAILSLOT, "a\nb", nullptr, -EINVAL},
        PathCase{NV_IPC_PIPE, "a\x7f", nullptr, -EINVAL},
        PathCase{NV_IPC_MAILSLOT, kLong.c_str(), nullptr, -ENAMETOOLONG}));

TEST_F(IpcTest, EndpointDirectoryIsMadeClosedToOthers)
{
    NV_MAILSLOT ms;
    ASSERT_EQ(NV_MailslotCreate(&ms, "q/made", 0), 0);
    struct stat st;
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the bits for others are tested here; the group's bits are left open.
    EXPECT_EQ(st.st_mode & 0007, 0u) << std::oct << st.st_mode;
    ASSERT_EQ(stat(PathOf(NV_IPC_MAILSLOT, "q/made").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u) << std::oct << st.st_mode;
    EXPECT_EQ(NV_MailslotClose(&ms), 0);
    EXPECT_EQ(ms.fd, -1);
    EXPECT_NE(access(PathOf(NV_IPC_MAILSLOT, "q/made").c_str(), F_OK), 0);
    EXPECT_EQ(NV_MailslotClose(&ms), 0);  // closing twice does nothing
}

TEST_F(IpcTest, OpenEndpointDirectoryIsTightened)
{
    ASSERT_EQ(mkdir((base_ + "/tmp").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask (0777 with umask 022 gives 0755), so the wide mode has to
    // be set by chmod.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    NV_MAILSLOT ms;
    ASSERT_EQ(NV_MailslotCreate(&ms, "q/tight", 0), 0);
    struct stat st;
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    // The bits for others go and the group keeps its own: 0777 becomes 0770.
    EXPECT_EQ(st.st_mode & 0777, 0770u) << std::oct << st.st_mode;
    NV_MailslotClose(&ms);
}

// The number only has to differ from the user id that owns the test's directory.
uid_t OtherUser()
{
    return 4242;
}

TEST_F(IpcTest, UnsafeEndpointDirectoryIsRefused)
{
    ASSERT_EQ(mkdir((base_ + "/tmp").c_str(), 0700), 0);
    NV_MAILSLOT ms;
    // Reached through a symbolic link: refused, whatever the link points at.
    ASSERT_EQ(mkdir((base_ + "/elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink((base_ + "/elsewhere").c_str(), dir_.c_str()), 0);
    EXPECT_EQ(NV_MailslotCreate(&ms, "q/x", 0), -ENOTDIR);
    EXPECT_EQ(ms.fd, -1);
    // Nothing was created through the link before the refusal.
    EXPECT_TRUE(std::filesystem::is_empty(base_ + "/elsewhere"));
    ASSERT_EQ(unlink(dir_.c_str()), 0);
    // A plain file in its place.
    std::ofstream(dir_) << "x";
    EXPECT_EQ(NV_MailslotCreate(&ms, "q/x", 0), -ENOTDIR);
    ASSERT_EQ(unlink(dir_.c_str()), 0);
    // Owned by another user (as this process would see it).
    nv_sys.geteuid = OtherUser;
    // Nothing stands at dir_ by now. The kernel sets a file's owner without regard to the replaced
    // geteuid, so real ownership and the reported 4242 disagree.
    EXPECT_EQ(NV_MailslotCreate(&ms, "q/x", 0), -EPERM);
    NV_SyscallReset();
    EXPECT_EQ(NV_MailslotCreate(&ms, "q/x", 0), 0);
    NV_MailslotClose(&ms);
}

// ---- Failing system calls during create leave no descriptor and no socket file behind ----

namespace {

// The replacements below are plain function pointers and cannot capture, so the error to report
// reaches them through this global. It is set before inject() runs.
int g_failErrno = 0;

int FailSocket(int, int, int) { errno = g_failErrno; return -1; }
int FailSetsockopt(int, int, int, const void*, socklen_t) { errno = g_failErrno; return -1; }
int FailBind(int, const struct sockaddr*, socklen_t) { errno = g_failErrno; return -1; }
int FailChmod(const char*, mode_t) { errno = g_failErrno; return -1; }
int FailListen(int, int) { errno = g_failErrno; return -1; }
int FailFlock(int, int) { errno = g_failErrno; return -1; }

// The iteration holds a descriptor of its own and counts it too. That adds the same amount to each
// count, so two results can be compared.
size_t OpenDescriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace

struct FaultCase {
    NV_IPC_KIND kind;
    const char* call;
    int err;
    void (*inject)();
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << (c.kind == NV_IPC_MAILSLOT ? "mailslot " : "pipe ") << c.call;
}

class IpcCreateFault : public IpcTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(IpcCreateFault, FailureIsReturnedAndNothingLeaks)
{
    const FaultCase& c = GetParam();
    // A first create makes the directory, so that only the endpoint itself is at stake.
    NV_MAILSLOT first;
    ASSERT_EQ(NV_MailslotCreate(&first, "q/first", 0), 0);
    NV_MailslotClose(&first);
    // Counted after the first create and close, so anything those leave open is in both counts.
    const size_t before = OpenDescriptors();
    g_failErrno = c.err;
    c.inject();
    int rc, fd;
    if (c.kind == NV_IPC_MAILSLOT) {
        NV_MAILSLOT ms;
        rc = NV_MailslotCreate(&ms, "q/fault", 0);
        // The handle ends with this block, so its descriptor is copied out for the check below.
        fd = ms.fd;
    } else {
        NV_MSGPIPE p;
        rc = NV_MsgPipeCreate(&p, "q/fault", 0);
        fd = p.fd;
    }
    NV_SyscallReset();
    EXPECT_EQ(rc, -c.err);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(OpenDescriptors(), before);
    // An empty directory also shows that the first mailslot's close left nothing there.
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// Each case uses a different errno, so a fixed error code in the create would not pass. In the
// listen case bind has already made the socket file: NV_MsgPipeCreate has to unlink it, close the
// socket and still return -EOPNOTSUPP, which is why it saves errno first.
INSTANTIATE_TEST_SUITE_P(
    Calls, IpcCreateFault,
    ::testing::Values(
        FaultCase{NV_IPC_MAILSLOT, "socket", EMFILE, [] { nv_sys.socket = FailSocket; }},
        FaultCase{NV_IPC_MAILSLOT, "setsockopt", ENOMEM, [] { nv_sys.setsockopt = FailSetsockopt; }},
        FaultCase{NV_IPC_MAILSLOT, "flock", ENOLCK, [] { nv_sys.flock = FailFlock; }},
        FaultCase{NV_IPC_MAILSLOT, "bind", EACCES, [] { nv_sys.bind = FailBind; }},
        FaultCase{NV_IPC_MAILSLOT, "chmod", EPERM, [] { nv_sys.chmod = FailChmod; }},
        FaultCase{NV_IPC_PIPE, "bind", EROFS, [] { nv_sys.bind = FailBind; }},
        FaultCase{NV_IPC_PIPE, "listen", EOPNOTSUPP, [] { nv_sys.listen = FailListen; }}));
