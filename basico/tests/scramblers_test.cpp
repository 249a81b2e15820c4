// Scramblers: CRC-16, the pair permutation, every scrambler's round trip, the audit block scheme
// step by step, the check letters, and the loader of the owner-only constants file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "audit_records.h"
#include "nv_crypto.h"
#include "nv_syscall.h"
#include "scramblers.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Of(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Constants of our own for each test run; the moduli must not be zero.
ScramblerConstants RandomConstants(bool withAuditKey)
{
    // The fill covers the whole struct, hasAuditKey included, so the moduli and the flag can only
    // be set after it. Taking the remainder and adding 1 keeps the moduli at 1 to 7 and 1 to 5: a
    // random 200 gives 200 % 7 + 1 = 5.
    ScramblerConstants k;
    NV_CryptoRandom(&k, sizeof k);
    k.permuteModulus = uint8_t(k.permuteModulus % 7 + 1);
    k.digitPermuteModulus = uint8_t(k.digitPermuteModulus % 5 + 1);
    k.hasAuditKey = withAuditKey;
    return k;
}

Bytes RandomBytes(size_t n)
{
    Bytes b(n);
    // An empty vector may hand out a null data pointer, so length 0 skips the random call.
    if (n) NV_CryptoRandom(b.data(), n);
    return b;
}

// Eight characters without a terminator; the length is fixed by the callee, so this must not be
// treated as a C string.
const uint8_t kRecordKey[8] = {'1', '2', ':', '3', '4', ':', '5', '6'};

}  // namespace

// ---------------------------------------------------------------------------------------------

TEST(Crc16, XmodemCheckValues)
{
    struct Case { const char* text; uint16_t crc; } cases[] = {
        {"", 0x0000},
        {"abc", 0x9DD6},
        {"123456789", 0x31C3},
        {"A", 0x58E5},
    };
    // Crc16 takes the length before the data. The empty text leaves the register at its start
    // value, 0.
    for (const auto& c : cases) EXPECT_EQ(Crc16(std::strlen(c.text), c.text), c.crc) << c.text;
}

TEST(PermuteBytes, ShortTextsStayAndEveryTextComesBack)
{
    // Lengths 0, 1 and 2 give "", "x" and "xy", which have no pair to swap.
    for (size_t n = 0; n < 3; ++n) {
        Bytes b = Of(std::string("xy").substr(0, n));
        Bytes before = b;
        PermuteBytes(n, b.data(), 3);
        EXPECT_EQ(b, before) << n;
    }
    // Modulus 0 is tried as well, so PermuteBytes has to cope with it and not divide by it.
    for (unsigned modulus : {0u, 1u, 2u, 3u, 7u, 200u}) {
        for (size_t n = 0; n <= 70; ++n) {
            Bytes b = RandomBytes(n), orig = b;
            PermuteBytes(n, b.data(), modulus);
            // The middle byte chooses the step. Since it stays in place, the second call finds the
            // same step and repeats the same swaps, which is why one function both permutes and
            // restores. For n = 70 that byte is at index 34.
            if (n >= 3) {
                EXPECT_EQ(b[(n - 1) / 2], orig[(n - 1) / 2]) << "the middle byte never moves";
                EXPECT_EQ(b[0], orig[0]) << "the first byte never moves";
            }
            PermuteBytes(n, b.data(), modulus);
            ASSERT_EQ(b, orig) << "length " << n << " modulus " << modulus;
        }
    }
}

TEST(PermuteBytes, StepFollowsTheMiddleByte)
{
    // "0123456": m = 6, h = 3, s = '3' (51).
    struct Case { unsigned modulus; const char* expected; } cases[] = {
        {1, "0653421"},  // step 1: swap 1-6, 2-5
        {4, "0623451"},  // 51 mod 4 = 3, step 4: swap 1-6 only
        {2, "0623451"},  // 51 mod 2 = 1, step 2: swap 1-6, then i = 3 stops
    };
    // The step is s mod modulus, plus 1. Index i starts at 1, grows by the step while it is below
    // h, and is swapped with m + 1 - i, so partners here add up to 7.
    for (const auto& c : cases) {
        Bytes b = Of("0123456");
        PermuteBytes(b.size(), b.data(), c.modulus);
        EXPECT_EQ(std::string(b.begin(), b.end()), c.expected) << "modulus " << c.modulus;
    }
}

// ---------------------------------------------------------------------------------------------

class ScramblerRoundTrip : public testing::Test {
protected:
    // gtest builds a new fixture object for each test, so each one gets its own random constants
    // and may change them freely.
    ScramblerConstants k = RandomConstants(true);
};

TEST_F(ScramblerRoundTrip, TicketAndHostComeBackForEveryLength)
{
    for (size_t n = 0; n <= 100; ++n) {
        // Random bytes rather than readable text, so the round trip is shown for zero bytes and
        // values above 127 too. Both scramblers work in place, hence a separate copy for each.
        Bytes plain = RandomBytes(n);
        Bytes t = plain;
        ScrambleTicketText(k, t.data(), n);
        UnscrambleTicketText(k, t.data(), n);
        ASSERT_EQ(t, plain) << "ticket, length " << n;

        Bytes h = plain;
        ScrambleHostMessage(k, h.data(), n);
        UnscrambleHostMessage(k, h.data(), n);
        ASSERT_EQ(h, plain) << "host, length " << n;
    }
}

TEST_F(ScramblerRoundTrip, DigitTextComesBackAndIsMarkedByItsFirstLetter)
{
    for (char first = '0'; first <= '9'; ++first) {
        // Lengths start at 1 because the scheme is chosen by the first byte, which has to exist.
        for (size_t n = 1; n <= 40; ++n) {
            Bytes plain = RandomBytes(n);
            plain[0] = uint8_t(first);
            Bytes s = plain;
            int last = ScrambleDigitText(k, s.data(), n);
            // The digit is replaced by a letter from 'a' to 'j', and that letter tells
            // UnscrambleDigitText that the text is scrambled. It holds for length 1 too, where the
            // returned last byte is the mark letter itself.
            ASSERT_EQ(s[0], uint8_t('a' + (first - '0')));
            ASSERT_EQ(last, s[n - 1]) << "returns the last byte written";
            UnscrambleDigitText(k, s.data(), n);
            ASSERT_EQ(s, plain) << "first " << first << " length " << n;
        }
    }
    Bytes seven = Of("7123456789012");
    ScrambleDigitText(k, seven.data(), seven.size());
    EXPECT_EQ(seven[0], 'h');
    UnscrambleDigitText(k, seven.data(), seven.size());
    EXPECT_EQ(seven, Of("7123456789012"));
}

TEST_F(ScramblerRoundTrip, TextsNotStartingWithADigitOrMarkLetterAreLeftAlone)
{
    // 'k' is the letter just after 'j', the mark for '9', and 'A' is a capital, so neither counts
    // as a mark. Both directions must leave such texts alone, and the scrambler still returns a
    // byte, here the first one.
    for (const char* text : {"x1234", "A9999", " 123", "k000"}) {
        Bytes b = Of(text), orig = b;
        EXPECT_EQ(ScrambleDigitText(k, b.data(), b.size()), orig[0]) << text;
        EXPECT_EQ(b, orig) << text;
        UnscrambleDigitText(k, b.data(), b.size());
        EXPECT_EQ(b, orig) << text;
    }
    EXPECT_EQ(ScrambleDigitText(k, nullptr, 0), 0);
}

// A change in one plain byte changes every following byte of the chains.
TEST_F(ScramblerRoundTrip, ChainsCarryAChangeToTheEnd)
{
    Bytes a = Of("1234567890123456789012345"), b = a;
    // Index 6 holds '7' (0x37), which becomes '6' (0x36). The first byte stays a digit, so both
    // texts are still accepted by the digit scrambler.
    b[6] ^= 0x01;
    Bytes ta = a, tb = b;
    ScrambleTicketText(k, ta.data(), ta.size());
    ScrambleTicketText(k, tb.data(), tb.size());
    // Both halves are checked: bytes 0 to 5 must be equal, and from 6 onwards each must differ.
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(ta[i] != tb[i], i >= 6) << "ticket byte " << i;

    // The digit text is permuted before the chain; compare with the permutation undone.
    k.digitPermuteModulus = 1;
    Bytes da = a, db = b;
    ScrambleDigitText(k, da.data(), da.size());
    ScrambleDigitText(k, db.data(), db.size());
    // The permutation can carry the changed byte away from index 6, so the place of the first
    // difference is searched for instead of assumed.
    size_t firstChanged = 0;
    while (firstChanged < da.size() && da[firstChanged] == db[firstChanged]) ++firstChanged;
    // Without this check two equal results would pass, as the loop below would have nothing to
    // compare.
    ASSERT_LT(firstChanged, da.size());
    for (size_t i = firstChanged; i < da.size(); ++i) EXPECT_NE(da[i], db[i]) << "digit byte " << i;
}

// ---------------------------------------------------------------------------------------------

// Constants whose audit key is the bytes 00 to 0F and whose permutation modulus is 3.
ScramblerConstants KnownAuditConstants()
{
    // The other constants stay random on purpose: the fixed expected bytes may depend on the audit
    // key and the permutation modulus alone.
    ScramblerConstants k = RandomConstants(true);
    for (int i = 0; i < 16; ++i) k.auditKey[i] = uint8_t(i);
    k.permuteModulus = 3;
    return k;
}

Bytes FromHex(const std::string& hex)
{
    Bytes out;
    // Two digits make one byte, so "6A04" gives 6A, 04. A single digit left at the end is dropped,
    // and std::stoi throws when a pair does not start with a hexadecimal digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The expected values below were computed once outside these sources by a separate python3
// implementation of the rules (CRC-16/XMODEM, the key chain, the pair permutation, and single
// DES from the "cryptography" package, itself checked against the known answer
// 0123456789ABCDEF / "Now is t" -> 3FA40E8A984D4815).
TEST(AuditScramble, DerivedKeyIsTheCrcChain)
{
    // Audit key 00..0F and the record key "12:34:56": eight CRCs, each over the buffer so far,
    // stored low byte first.
    const ScramblerConstants k = KnownAuditConstants();
    uint8_t d[16];
    DeriveAuditKey(k, d, kRecordKey);
    // Eight CRCs of two bytes fill the 16 bytes. Low byte first means that the leading 6A 04 is
    // the CRC 0x046A.
    EXPECT_EQ(Bytes(d, d + 16), FromHex("6A044DA53DE5FBD67585DEFCA46418CF"));
}

TEST(AuditScramble, BlockSchemeOnATwentyByteRecord)
{
    // "0123456789ABCDEFGHIJ" permuted with modulus 3 ("0JIHGFEDC9AB87654321"), block 0
    // enciphered under D[0..7], block 1 deciphered under D[4..11], bytes 12-19 enciphered again
    // under D[0..7].
    const ScramblerConstants k = KnownAuditConstants();
    // Here m = 19, h = 9 and s = '9' (57). 57 mod 3 = 0 gives step 1, so indexes 1 to 8 trade
    // places with 19 to 12, while 0 and 9 to 11 stay. Checking this first separates a permutation
    // error from a cipher error.
    Bytes permuted = Of("0123456789ABCDEFGHIJ");
    PermuteBytes(permuted.size(), permuted.data(), k.permuteModulus);
    EXPECT_EQ(permuted, Of("0JIHGFEDC9AB87654321"));

    // Twenty bytes are two whole blocks and four bytes over. The last eight bytes are therefore
    // ciphered as one block that overlaps block 1 in bytes 12 to 15, so undoing the scheme has to
    // start with that tail.
    Bytes rec = Of("0123456789ABCDEFGHIJ");
    CipherAuditRecord(k, rec.data(), rec.size(), kRecordKey);
    EXPECT_EQ(rec, FromHex("398AC46BE79C220DB9059FA9E014F2D262D41707"));
}

TEST(AuditScramble, ShortRecordIsOnlyPermuted)
{
    // The audit key is present, yet five bytes do not fill a cipher block of eight, so the
    // permutation is the only change.
    ScramblerConstants k = RandomConstants(true);
    k.permuteModulus = 1;
    Bytes rec = Of("ABCDE"), expected = Of("AECDB");  // m = 4, h = 2, step 1: swap 1-4 only
    CipherAuditRecord(k, rec.data(), rec.size(), kRecordKey);
    EXPECT_EQ(rec, expected);
    EXPECT_NE(rec, Of("ABCDE"));
}

TEST(AuditScramble, BothSchemesCanBeUndoneForEveryLength)
{
    // hasAuditKey picks the scheme: block cipher with a key, chain without one.
    for (bool withKey : {true, false}) {
        ScramblerConstants k = RandomConstants(withKey);
        // Lengths up to 50 take in records below one block, exact multiples of eight and those
        // with an overlapping tail.
        for (size_t n = 0; n <= 50; ++n) {
            Bytes plain = RandomBytes(n), rec = plain;
            CipherAuditRecord(k, rec.data(), n, kRecordKey);
            audittest::UndoAuditScramble(k, rec.data(), n, kRecordKey);
            ASSERT_EQ(rec, plain) << (withKey ? "block" : "chain") << " scheme, length " << n;
        }
    }
}

TEST(AuditScramble, TheRecordKeyMatters)
{
    for (bool withKey : {true, false}) {
        ScramblerConstants k = RandomConstants(withKey);
        // Differs from kRecordKey in the last character only; the constants and the text are the
        // same for both calls.
        const uint8_t otherKey[8] = {'1', '2', ':', '3', '4', ':', '5', '7'};
        Bytes a = Of("the same audit record text"), b = a;
        CipherAuditRecord(k, a.data(), a.size(), kRecordKey);
        CipherAuditRecord(k, b.data(), b.size(), otherKey);
        EXPECT_NE(a, b) << (withKey ? "block" : "chain");
    }
}

// ---------------------------------------------------------------------------------------------

TEST(CheckLetters, ComputedStoredAndCompared)
{
    // Each letter stands for four bits of the computed byte, counted from 'a': 55 has the halves 3
    // and 7, giving 'd' and 'h'.
    struct Case { const char* digits; const char* letters; } cases[] = {
        {"0000000000000000", "aa"},
        {"0000000000000001", "ab"},
        {"1000000000000000", "dh"},  // 87 -> 247 -> 151 -> 55 = 3*16 + 7
    };
    for (const auto& c : cases) {
        // ComputeCheckLetters writes its result into this array, so it needs a copy that can be
        // changed.
        char letters[2] = {c.letters[0], c.letters[1]};
        EXPECT_EQ(ComputeCheckLetters(c.digits, letters), 1) << c.digits;
        // 'z' can't come out of the computation, since the highest half, 15, gives 'p'. The
        // comparison must fail and the stored letters must replace it.
        char wrong[2] = {'z', 'z'};
        EXPECT_EQ(ComputeCheckLetters(c.digits, wrong), 0) << c.digits;
        EXPECT_EQ(std::string(wrong, 2), c.letters) << "computed letters are stored: " << c.digits;
    }
}

// ---------------------------------------------------------------------------------------------
// Constants file

class ConstantsFile : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/scramblers_test.XXXXXX";
        // mkdtemp replaces the X characters in the array itself, so the template can't be a string
        // constant.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/scramblers.key";
    }
    void TearDown() override
    {
        // Undoes a replaced system call even when an assertion ended the test early, before the
        // files are removed.
        NV_SyscallReset();
        unlink(path_.c_str());
        rmdir((dir_ + "/sub").c_str());
        rmdir(dir_.c_str());
    }
    void Write(const std::string& text, mode_t mode = 0600)
    {
        // A file left read-only by an earlier call could not be opened for writing, so it is
        // removed and made anew. A failed assertion in this helper returns from the helper only;
        // the calling test goes on.
        unlink(path_.c_str());
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
        // The mode given to open is reduced by the umask, which could turn 0660 into 0640. chmod
        // sets exactly the bits the test asks for.
        ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    }
    std::string Text(const ScramblerConstants& k)
    {
        char buf[1024];
        EXPECT_EQ(FormatScramblerConstants(k, buf, sizeof buf), 0);
        return buf;
    }
    NV_RESULT Load(ScramblerConstants* out)
    {
        // Cleared before each load so that a message from an earlier case can't satisfy a later
        // check.
        why_[0] = '\0';
        return LoadScramblerConstants(path_.c_str(), out, why_, sizeof why_);
    }

    std::string dir_, path_;
    char why_[256];
};

TEST_F(ConstantsFile, WrittenConstantsLoadBack)
{
    for (bool withKey : {true, false}) {
        ScramblerConstants k = RandomConstants(withKey);
        // Without the flag the random key bytes mean nothing, so they are wiped before the text is
        // made.
        if (!withKey) std::memset(k.auditKey, 0, sizeof k.auditKey);
        Write(Text(k));
        ScramblerConstants got;
        ASSERT_EQ(Load(&got), 0) << why_;
        // Compares the raw bytes of the members laid out before hasAuditKey; the flag and the key
        // are checked on their own below.
        EXPECT_EQ(0, std::memcmp(&got, &k, offsetof(ScramblerConstants, hasAuditKey)));
        EXPECT_EQ(got.hasAuditKey, withKey);
        if (withKey) {
            EXPECT_EQ(0, std::memcmp(got.auditKey, k.auditKey, 16));
        }
    }
}

TEST_F(ConstantsFile, CommentsBlankLinesCrLfAndReadOnlyModeAreAccepted)
{
    ScramblerConstants k = RandomConstants(false);
    std::string text = "# scrambler constants\n\n", body = Text(k);
    // Only the body gets CR LF. The comment and the blank line keep a plain LF, so one file mixes
    // both line ends.
    for (char c : body) text += (c == '\n') ? std::string("\r\n") : std::string(1, c);
    Write(text, 0400);
    ScramblerConstants got;
    EXPECT_EQ(Load(&got), 0) << why_;
    EXPECT_EQ(got.hostXor, k.hostXor);
    EXPECT_FALSE(got.hasAuditKey);
}

TEST_F(ConstantsFile, MissingFileIsRefusedWithItsName)
{
    ScramblerConstants got;
    // Filled with a non-zero pattern so that the comparison below can tell whether the loader
    // cleared the struct.
    std::memset(&got, 0x77, sizeof got);
    EXPECT_EQ(Load(&got), NV_ENOENT);
    EXPECT_NE(std::string(why_).find(path_), std::string::npos) << why_;
    ScramblerConstants zero{};
    EXPECT_EQ(0, std::memcmp(&got, &zero, sizeof got)) << "nothing half-loaded is left behind";
}

TEST_F(ConstantsFile, FilesOpenToOthersOrNotOursAreRefused)
{
    const std::string text = Text(RandomConstants(true));
    // Each mode gives the group or the others at least one right. 0602 grants writing alone, which
    // is refused like reading.
    for (mode_t mode : {0644, 0640, 0604, 0660, 0602}) {
        Write(text, mode);
        ScramblerConstants got;
        EXPECT_EQ(Load(&got), NV_EACCES) << std::oct << mode;
        EXPECT_FALSE(got.hasAuditKey);
    }

    Write(text);
    // The file is really ours and has mode 0600. Raising the reported user id by one makes only
    // the ownership check fail, as the word "owned" in the message confirms.
    nv_sys.geteuid = [] { return uid_t(getuid() + 1); };
    ScramblerConstants got;
    EXPECT_EQ(Load(&got), NV_EACCES);
    EXPECT_NE(std::string(why_).find("owned"), std::string::npos) << why_;
    // Must come before the directory case, which would otherwise be refused for its owner and
    // prove nothing.
    NV_SyscallReset();

    unlink(path_.c_str());
    // Mode 0700 gives no rights to others, so the refusal can only come from the file type.
    ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
    EXPECT_EQ(Load(&got), NV_EACCES) << "a directory is not a constants file";
    // The unlink in TearDown can't remove a directory.
    rmdir(path_.c_str());
}

TEST_F(ConstantsFile, OversizedFileIsRefused)
{
    // The valid constants are followed by a run of '#' as long as the whole limit, so the total is
    // over it.
    Write(Text(RandomConstants(true)) + std::string(kScramblerConstantsMaxFileSize, '#'));
    ScramblerConstants got;
    EXPECT_EQ(Load(&got), NV_EFBIG);
}

TEST_F(ConstantsFile, MalformedContentsAreRefusedWithoutEchoingValues)
{
    ScramblerConstants k = RandomConstants(true);
    // A fixed value makes the line "host-xor=c7" findable for the replacements and gives a known
    // text to look for in the messages.
    k.hostXor = 0xC7;
    const std::string good = Text(k);
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return t.replace(at, from.size(), to);
    };
    // A replacement ending in a line feed and '#' turns the old value into a comment:
    // "permute-modulus=05" becomes "permute-modulus=00" and then "#05".
    struct Case { const char* what; std::string text; const char* reason; } cases[] = {
        {"unknown name", good + "colour=01\n", "unknown name"},
        {"repeated name", good + "host-xor=c7\n", "twice"},
        {"short value", replace("host-xor=c7", "host-xor=c"), "hexadecimal digits"},
        {"long value", replace("host-xor=c7", "host-xor=c7c7"), "hexadecimal digits"},
        {"not hexadecimal", replace("host-xor=c7", "host-xor=zc"), "not hexadecimal"},
        {"blank around =", replace("host-xor=c7", "host-xor =c7"), "unknown name"},
        {"no =", replace("host-xor=c7", "host-xor c7"), "name=value"},
        {"missing name", replace("host-xor=c7\n", ""), "host-xor missing"},
        {"zero modulus", replace("permute-modulus=", "permute-modulus=00\n#"), "modulus"},
        {"short audit key", replace("audit-key=", "audit-key=00\n#"), "hexadecimal digits"},
        {"empty file", "", "missing"},
    };
    for (const auto& c : cases) {
        Write(c.text);
        ScramblerConstants got;
        EXPECT_EQ(Load(&got), NV_EBADMSG) << c.what;
        EXPECT_NE(std::string(why_).find(c.reason), std::string::npos) << c.what << ": " << why_;
        std::string reason = why_;
        reason.erase(0, path_.size());  // the message starts with the path, which is random
        EXPECT_EQ(reason.find("c7"), std::string::npos) << c.what << ": " << why_;
        // No valid file has modulus 0, so this shows that the struct was cleared on refusal.
        EXPECT_EQ(got.permuteModulus, 0) << c.what;
    }
}

TEST_F(ConstantsFile, FormatRefusesASmallBuffer)
{
    char small[40];
    EXPECT_EQ(FormatScramblerConstants(RandomConstants(true), small, sizeof small), NV_ERANGE);
    // The buffer is emptied on failure, so no half-written constants can be taken for a whole
    // text.
    EXPECT_EQ(small[0], '\0');
}
