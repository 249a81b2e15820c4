// Status records of paths, open files and directory entries; directory listings and their filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "nv_file.h"
#include "nv_path.h"
#include "path_test_support.h"
#include "trace_capture.h"

namespace {

int g_statxCalls;
// When set, CountingStatx makes the file system look like one that records no creation time.
bool g_hideBirthTime;

int CountingStatx(int dirfd, const char* path, int flags, unsigned mask, struct statx* buf)
{
    ++g_statxCalls;
    int r = ::statx(dirfd, path, flags, mask, buf);
    // Only the mask bit is cleared and the time itself stays in the buffer, so a caller that reads
    // stx_btime without looking at stx_mask would be caught. A failed call is passed on as it is.
    if (r == 0 && g_hideBirthTime) buf->stx_mask &= ~static_cast<unsigned>(STATX_BTIME);
    return r;
}

// Builds the expected record from the system's own seconds, in UTC or in local time, so that the
// tests hold in whatever zone they run.
NV_DATETIME Expected(time_t secs, long nsec, bool utc)
{
    struct tm tm;
    if (utc) gmtime_r(&secs, &tm);
    else localtime_r(&secs, &tm);
    NV_DATETIME dt;
    NV_DateTimeFromTm(&dt, &tm);
    // struct tm stops at whole seconds, so the fraction is added by hand after the conversion.
    dt.nanoseconds = static_cast<uint32_t>(nsec);
    return dt;
}

void ExpectSameTime(const NV_DATETIME& a, const NV_DATETIME& b)
{
    // The int casts make the fields print as numbers even where their type is the size of a
    // character.
    EXPECT_EQ(NV_DateTimeCompare(&a, &b), 0)
        << a.year << "-" << int(a.month) << "-" << int(a.day) << " " << int(a.hour) << ":"
        << int(a.minute) << ":" << int(a.second) << "." << a.nanoseconds << " vs " << b.year << "-"
        << int(b.month) << "-" << int(b.day) << " " << int(b.hour) << ":" << int(b.minute) << ":"
        << int(b.second) << "." << b.nanoseconds;
    // Compared on its own, so the check does not depend on whether the comparison above looks at
    // the weekday.
    EXPECT_EQ(a.weekday, b.weekday);
}

}  // namespace

class PathStat : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        // Both globals outlive a test, so a count or a hidden creation time left by one would
        // otherwise carry over into the next.
        g_statxCalls = 0;
        g_hideBirthTime = false;
    }
};

TEST_F(PathStat, RegularFileFieldsAndTimesInBothZones)
{
    WriteFile(P("f.dat"), std::string(1000, 'x'));
    struct stat sb;
    ASSERT_EQ(::stat(P("f.dat").c_str(), &sb), 0);

    for (bool utc : {false, true}) {
        NV_FILE_STAT st;
        // Starts from garbage, with stray bits in valid too, to show that a fresh request does not
        // build on what the record held.
        memset(&st, 0xA5, sizeof st);
        uint32_t mask = NV_STAT_FRESH | NV_STAT_TYPE | NV_STAT_SIZE | NV_STAT_INDEX |
                        NV_STAT_WRITE_TIME | NV_STAT_ACCESS_TIME | NV_STAT_NAME |
                        (utc ? uint32_t{NV_STAT_UTC} : 0u);
        // The backslash before the name checks that it is taken as a separator; the name reported
        // further down is the last component alone.
        ASSERT_EQ(NV_PathStat(&st, (dir_ + "\\f.dat").c_str(), mask), NV_SUCCESS);
        // The expected bits differ from the request in two ways: the allocation size comes along
        // with the size, and the fresh bit is an instruction that is not reported back.
        uint32_t want = NV_STAT_TYPE | NV_STAT_SIZE | NV_STAT_ALLOC_SIZE | NV_STAT_INDEX |
                        NV_STAT_WRITE_TIME | NV_STAT_ACCESS_TIME | NV_STAT_NAME |
                        (utc ? uint32_t{NV_STAT_UTC} : 0u);
        EXPECT_EQ(static_cast<uint32_t>(st.valid), want);
        EXPECT_EQ(st.type, NV_STAT_TYPE_FILE);
        EXPECT_EQ(st.size, 1000);
        // The size rounded up to a multiple of 512: 1000 needs two units, so 1024.
        EXPECT_EQ(st.allocationSize, 1024);
        EXPECT_EQ(st.fileIndex, static_cast<int64_t>(sb.st_ino));
        EXPECT_STREQ(st.name, "f.dat");
        ExpectSameTime(st.writeTime, Expected(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec, utc));
        ExpectSameTime(st.accessTime, Expected(sb.st_atim.tv_sec, sb.st_atim.tv_nsec, utc));
    }
}

TEST_F(PathStat, TypesAndSizeRounding)
{
    struct Case {
        std::string path;
        int32_t type;
        int64_t size;
        // Sizes go up to the next multiple of 512, so 512 stays as it is, 513 becomes 1024 and an
        // empty file takes 0. A size of -1 marks a case whose numbers are not compared, because
        // they depend on the system.
        int64_t alloc;
    } cases[] = {
        {P("empty"), NV_STAT_TYPE_FILE, 0, 0},
        {P("s512"), NV_STAT_TYPE_FILE, 512, 512},
        {P("s513"), NV_STAT_TYPE_FILE, 513, 1024},
        {dir_, NV_STAT_TYPE_DIRECTORY, -1, -1},
        {"/dev/null", NV_STAT_TYPE_DEVICE, -1, -1},
    };
    WriteFile(P("empty"), "");
    WriteFile(P("s512"), std::string(512, 'a'));
    WriteFile(P("s513"), std::string(513, 'a'));
    for (const auto& c : cases) {
        NV_FILE_STAT st = {};
        // The allocation-size bit alone brings the size too.
        ASSERT_EQ(NV_PathStat(&st, c.path.c_str(), NV_STAT_TYPE | NV_STAT_ALLOC_SIZE), NV_SUCCESS);
        EXPECT_EQ(st.type, c.type) << c.path;
        // Both size bits are valid for directories and devices too, even though their values are
        // not compared.
        EXPECT_EQ(st.valid & (NV_STAT_SIZE | NV_STAT_ALLOC_SIZE), NV_STAT_SIZE | NV_STAT_ALLOC_SIZE);
        if (c.size >= 0) {
            EXPECT_EQ(st.size, c.size) << c.path;
            EXPECT_EQ(st.allocationSize, c.alloc) << c.path;
        }
    }
    int64_t size = -1;
    EXPECT_EQ(NV_PathGetSize(P("s513").c_str(), &size), NV_SUCCESS);
    EXPECT_EQ(size, 513);
}

TEST_F(PathStat, KeepFetchesOnlyWhatIsMissing)
{
    WriteFile(P("f"), "abc");
    // The count is what tells a record answered from its own fields from one that asked the system
    // again.
    nv_sys.statx = CountingStatx;
    NV_FILE_STAT st = {};
    ASSERT_EQ(NV_PathStat(&st, P("f").c_str(), NV_STAT_FRESH | NV_STAT_SIZE | NV_STAT_WRITE_TIME),
              NV_SUCCESS);
    EXPECT_EQ(g_statxCalls, 1);

    // Everything asked for is valid already: no system call.
    ASSERT_EQ(NV_PathStat(&st, P("f").c_str(), NV_STAT_KEEP | NV_STAT_SIZE), NV_SUCCESS);
    EXPECT_EQ(g_statxCalls, 1);

    // A missing field is fetched and the others stay.
    ASSERT_EQ(NV_PathStat(&st, P("f").c_str(), NV_STAT_KEEP | NV_STAT_TYPE), NV_SUCCESS);
    EXPECT_EQ(g_statxCalls, 2);
    // The type is added to what the first request brought; the allocation size is there because it
    // came with the size.
    EXPECT_EQ(static_cast<uint32_t>(st.valid),
              NV_STAT_TYPE | NV_STAT_SIZE | NV_STAT_ALLOC_SIZE | NV_STAT_WRITE_TIME);

    // Another zone makes the times invalid and they are fetched again.
    ASSERT_EQ(NV_PathStat(&st, P("f").c_str(), NV_STAT_KEEP | NV_STAT_UTC | NV_STAT_WRITE_TIME),
              NV_SUCCESS);
    EXPECT_EQ(g_statxCalls, 3);
    // The UTC bit is now part of the valid set. It records which zone the times are in, which is
    // how a later request can notice a change of zone.
    EXPECT_EQ(static_cast<uint32_t>(st.valid), NV_STAT_TYPE | NV_STAT_SIZE | NV_STAT_ALLOC_SIZE |
                                                   NV_STAT_WRITE_TIME | NV_STAT_UTC);

    // Without KEEP the record starts empty.
    ASSERT_EQ(NV_PathStat(&st, P("f").c_str(), NV_STAT_FRESH | NV_STAT_TYPE), NV_SUCCESS);
    // The size and the times were valid a moment ago, so an exact match with the type bit alone
    // shows that they were dropped.
    EXPECT_EQ(static_cast<uint32_t>(st.valid), NV_STAT_TYPE);
}

TEST_F(PathStat, CreationTimeOnlyWhereTheFileSystemRecordsIt)
{
    WriteFile(P("f"), "abc");
    nv_sys.statx = CountingStatx;
    struct statx sx;
    // Asks the real system first, because whether a creation time exists depends on the file
    // system under the scratch directory. The value is compared only where there is one.
    ASSERT_EQ(::statx(AT_FDCWD, P("f").c_str(), 0, STATX_BTIME, &sx), 0);

    NV_FILE_STAT st = {};
    ASSERT_EQ(NV_PathStat(&st, P("f").c_str(), NV_STAT_CREATION_TIME | NV_STAT_UTC), NV_SUCCESS);
    if (sx.stx_mask & STATX_BTIME) {
        EXPECT_TRUE(st.valid & NV_STAT_CREATION_TIME);
        ExpectSameTime(st.creationTime, Expected(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec, true));
    }

    g_hideBirthTime = true;
    // Filled with a pattern so that the zeros found below must have been written by the call.
    memset(&st.creationTime, 0x5A, sizeof st.creationTime);
    // A creation time that cannot be had is no error: the call succeeds, the size is valid, and
    // the missing field is left zeroed with its bit clear.
    ASSERT_EQ(NV_PathStat(&st, P("f").c_str(), NV_STAT_CREATION_TIME | NV_STAT_SIZE), NV_SUCCESS);
    EXPECT_EQ(st.valid & NV_STAT_CREATION_TIME, 0);
    EXPECT_EQ(st.valid & NV_STAT_SIZE, NV_STAT_SIZE);
    NV_DATETIME zero = {};
    EXPECT_EQ(memcmp(&st.creationTime, &zero, sizeof zero), 0);
}

TEST_F(PathStat, MissingPathAndBadArguments)
{
    NV_FILE_STAT st = {};
    TraceCapture cap;
    EXPECT_EQ(NV_PathStat(&st, P("missing").c_str(), NV_STAT_TYPE), NV_ENOENT);
    // Checked before the calls with bad arguments, so the single message belongs to the missing
    // file.
    ASSERT_EQ(cap.msgs.size(), 1u);
    EXPECT_EQ(cap.msgs[0].context, "nvpr/file");
    EXPECT_EQ(cap.msgs[0].level, 30);
    EXPECT_EQ(NV_PathStat(nullptr, P("x").c_str(), NV_STAT_TYPE), NV_EINVAL);
    EXPECT_EQ(NV_PathStat(&st, nullptr, NV_STAT_TYPE), NV_EINVAL);
    // An arbitrary start value that must survive, as a failed size request does not write its
    // result.
    int64_t size = 7;
    EXPECT_EQ(NV_PathGetSize(P("missing").c_str(), &size), NV_ENOENT);
    EXPECT_EQ(size, 7);
}

TEST_F(PathStat, OpenFileCountsOutputStillInItsBuffer)
{
    NV_FILE_ATTR* attr = nullptr;
    ASSERT_EQ(NV_FileAttrCreate(&attr), NV_SUCCESS);
    NV_FileAttrSetMode(&attr, NV_FILE_LAYER_BUFFER | NV_FILE_BUFSIZE_FIELD);
    // 4096 bytes are far more than the 100 written below, so the data can stay in the buffer
    // without filling it.
    NV_FileAttrSetBufferSize(&attr, 4096);
    NV_FILE* f = nullptr;
    ASSERT_EQ(NV_FileOpen(&f, P("buffered").c_str(), NV_FILE_READWRITE | NV_FILE_CREATE_NEW, &attr),
              NV_SUCCESS);
    // The open file does not need the attributes any more, so they are released before the first
    // write.
    NV_FileAttrDestroy(&attr);
    ASSERT_NE(f->layer, nullptr);
    std::string data(100, 'z');
    size_t n = 0;
    ASSERT_EQ(NV_FileWrite(&f, &n, data.data(), data.size()), NV_SUCCESS);

    NV_FILE_STAT st = {};
    ASSERT_EQ(NV_FileStat(f, &st, NV_STAT_FRESH | NV_STAT_SIZE | NV_STAT_TYPE | NV_STAT_INDEX |
                                      NV_STAT_NAME),
              NV_SUCCESS);
    // A size that counted only what had reached the system could come out smaller than 100 here.
    EXPECT_EQ(st.size, 100);
    EXPECT_EQ(st.type, NV_STAT_TYPE_FILE);
    EXPECT_EQ(st.valid & NV_STAT_NAME, 0);  // an open file has no name here
    struct stat sb;
    // The system is asked only for the file's index; its size is not compared, since it need not
    // include buffered output.
    ASSERT_EQ(::stat(P("buffered").c_str(), &sb), 0);
    EXPECT_EQ(st.fileIndex, static_cast<int64_t>(sb.st_ino));

    // Writing goes on where it was.
    ASSERT_EQ(NV_FileWrite(&f, &n, "!", 1), NV_SUCCESS);
    ASSERT_EQ(NV_FileClose(&f), NV_SUCCESS);
    // The "!" directly after the 100 bytes shows that the status request neither lost the buffered
    // data nor moved the write position.
    EXPECT_EQ(ReadFile(P("buffered")), data + "!");

    // A zeroed structure stands for a file that is not open.
    NV_FILE closed = {};
    EXPECT_EQ(NV_FileStat(&closed, &st, NV_STAT_SIZE), NV_EINVAL);
}

// ---- directory listings ------------------------------------------------------------------------

class PathDir : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        // The names are chosen for the filters: two endings that differ only in case, and one name
        // of exactly eight characters. The five bytes in a.ini are the size that EntryStatus
        // expects.
        WriteFile(P("a.ini"), "12345");
        WriteFile(P("a.txt"), "");
        WriteFile(P("B.INI"), "");
        WriteFile(P("12345678"), "");
        ASSERT_EQ(::mkdir(P("sub").c_str(), 0700), 0);
    }

    // Every entry the iterator gives, with the filter set first when flags or pattern are given.
    std::set<std::string> List(uint32_t flags, const char* pattern)
    {
        // A set, because the system gives directory entries in no fixed order.
        std::set<std::string> names;
        NV_DIR_ITERATOR* it = nullptr;
        EXPECT_EQ(NV_PathDirOpen(&it, dir_.c_str()), NV_SUCCESS);
        // The check above does not stop the function, and a fatal one cannot be used where a value
        // is returned, so a failed open leaves here.
        if (!it) return names;
        EXPECT_EQ(NV_PathDirSetFilter(&it, flags, pattern), NV_SUCCESS);
        NV_RESULT rc;
        // A new iterator stands before the first entry, so each read comes before the status
        // request for that entry.
        while ((rc = NV_PathDirRead(&it)) == NV_SUCCESS) {
            NV_FILE_STAT st = {};
            EXPECT_EQ(NV_PathDirStat(&it, &st, NV_STAT_NAME), NV_SUCCESS);
            names.insert(st.name);
        }
        // The loop ends on any other result, so this tells the end of the listing from a failed
        // read. Reading once more must give the same answer.
        EXPECT_EQ(rc, NV_FINISHED);
        EXPECT_EQ(NV_PathDirRead(&it), NV_FINISHED);
        EXPECT_EQ(NV_PathDirClose(&it), NV_SUCCESS);
        EXPECT_EQ(it, nullptr);
        return names;
    }
};

TEST_F(PathDir, WildcardFilter)
{
    using S = std::set<std::string>;
    EXPECT_EQ(List(0, nullptr), (S{".", "..", "a.ini", "a.txt", "B.INI", "12345678", "sub"}));
    EXPECT_EQ(List(0, ""), (S{".", "..", "a.ini", "a.txt", "B.INI", "12345678", "sub"}));
    // Bit 1 turns the pattern on and bit 2 makes it ignore case: with 3 both .ini files match,
    // with 1 only the one in capitals.
    EXPECT_EQ(List(3, "*.INI"), (S{"a.ini", "B.INI"}));
    EXPECT_EQ(List(1, "*.INI"), (S{"B.INI"}));
    // Each question mark stands for exactly one character, so eight of them leave out the shorter
    // names.
    EXPECT_EQ(List(1, "????????"), (S{"12345678"}));
    EXPECT_EQ(List(1, "a.?n?"), (S{"a.ini"}));
    EXPECT_EQ(List(1, "none*"), S{});
}

TEST_F(PathDir, FilterRules)
{
    NV_DIR_ITERATOR* it = nullptr;
    // A trailing backslash on the directory's name is accepted.
    ASSERT_EQ(NV_PathDirOpen(&it, (dir_ + "\\").c_str()), NV_SUCCESS);
    EXPECT_EQ(NV_PathDirSetFilter(&it, 2, "*.ini"), NV_EINVAL);    // no wildcard bit
    EXPECT_EQ(NV_PathDirSetFilter(&it, 1, nullptr), NV_EINVAL);
    // Patterns are held against the name of a single entry, so one with either kind of separator
    // is refused.
    EXPECT_EQ(NV_PathDirSetFilter(&it, 1, "sub/*"), NV_EINVAL);
    EXPECT_EQ(NV_PathDirSetFilter(&it, 1, "sub\\*"), NV_EINVAL);
    // A pattern without the wildcard bit is refused as well, while List passes 0 with null or
    // empty text to mean no filter.
    EXPECT_EQ(NV_PathDirSetFilter(&it, 0, "*.ini"), NV_EINVAL);
    EXPECT_EQ(NV_PathDirSetFilter(&it, 1, "*.txt"), NV_SUCCESS);
    EXPECT_EQ(NV_PathDirSetFilter(&it, 1, "*.ini"), NV_SUCCESS);  // replaces the earlier one
    ASSERT_EQ(NV_PathDirRead(&it), NV_SUCCESS);
    // With case respected B.INI does not match, so this is the only entry and the next read
    // reports the end.
    EXPECT_STREQ(it->entryName, "a.ini");
    EXPECT_EQ(NV_PathDirSetFilter(&it, 1, "*"), NV_EINVAL);        // after the first read
    EXPECT_EQ(NV_PathDirRead(&it), NV_FINISHED);
    EXPECT_EQ(NV_PathDirClose(&it), NV_SUCCESS);
    // The first close set the iterator to null, so a second one is refused and releases nothing
    // twice.
    EXPECT_EQ(NV_PathDirClose(&it), NV_EINVAL);
    EXPECT_EQ(NV_PathDirClose(nullptr), NV_EINVAL);
    EXPECT_EQ(NV_PathDirRead(nullptr), NV_EINVAL);
}

TEST_F(PathDir, OpenRefusals)
{
    // A non-null start value shows that a failed open clears the result itself.
    NV_DIR_ITERATOR* it = reinterpret_cast<NV_DIR_ITERATOR*>(1);
    EXPECT_EQ(NV_PathDirOpen(&it, P("a.ini").c_str()), NV_ENOTDIR);
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(NV_PathDirOpen(&it, P("missing").c_str()), NV_ENOENT);
    EXPECT_EQ(NV_PathDirOpen(&it, nullptr), NV_EINVAL);
}

TEST_F(PathDir, EntryStatus)
{
    // The target does not exist, so a status that followed the link would fail; this entry shows
    // that the link itself is described.
    ASSERT_EQ(::symlink("nowhere", P("dangling").c_str()), 0);
    NV_DIR_ITERATOR* it = nullptr;
    ASSERT_EQ(NV_PathDirOpen(&it, dir_.c_str()), NV_SUCCESS);
    NV_FILE_STAT st = {};
    EXPECT_EQ(NV_PathDirStat(&it, &st, NV_STAT_TYPE), NV_ENOENT);  // before the first read

    int seen = 0;
    while (NV_PathDirRead(&it) == NV_SUCCESS) {
        // One record serves the whole loop, and the fresh bit keeps the fields of one entry from
        // being taken for those of the next.
        ASSERT_EQ(NV_PathDirStat(&it, &st, NV_STAT_FRESH | NV_STAT_NAME | NV_STAT_TYPE |
                                               NV_STAT_SIZE | NV_STAT_INDEX | NV_STAT_WRITE_TIME),
                  NV_SUCCESS)
            << it->entryName;
        std::string name = st.name;
        struct stat sb;
        // lstat does not follow links, so its index for the dangling entry is that of the link.
        ASSERT_EQ(::lstat(P(name).c_str(), &sb), 0);
        if (name == "a.ini") {
            ++seen;
            EXPECT_EQ(st.type, NV_STAT_TYPE_FILE);
            EXPECT_EQ(st.size, 5);
            EXPECT_EQ(st.fileIndex, static_cast<int64_t>(sb.st_ino));
            ExpectSameTime(st.writeTime, Expected(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec, false));
        } else if (name == "sub" || name == "." || name == "..") {
            ++seen;
            EXPECT_EQ(st.type, NV_STAT_TYPE_DIRECTORY);
        } else if (name == "dangling") {
            ++seen;
            // A link is reported with the file type and its own index.
            EXPECT_EQ(st.type, NV_STAT_TYPE_FILE);
            EXPECT_EQ(st.fileIndex, static_cast<int64_t>(sb.st_ino));
        }
    }
    // The five are a.ini, sub, the two dot entries and the link; this guards against a listing
    // that skips one and so never reaches its checks.
    EXPECT_EQ(seen, 5);
    EXPECT_EQ(NV_PathDirStat(&it, &st, NV_STAT_TYPE), NV_ENOENT);  // after the end
    EXPECT_EQ(NV_PathDirClose(&it), NV_SUCCESS);
}
