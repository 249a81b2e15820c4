// Tagged fields: the byte layout, search, duplicates, nesting, removal and malformed lists.
#include <gtest/gtest.h>

#include <string>

#include "gwp_meta.h"

namespace {

// Takes the length from the buffer and not from a terminator, so the whole list is compared, byte
// for byte.
std::string Content(const GWP_BUFFER& b)
{
    return std::string(reinterpret_cast<const char*>(GWP_BufferData(&b)), GWP_BufferDataLen(&b));
}

// gtest builds a new fixture for each test, so each one starts with an empty list, and the
// destructor frees it even after a failed ASSERT.
struct MetaList : testing::Test {
    GWP_BUFFER list = {};
    ~MetaList() override { GWP_BufferFree(&list); }
};

}  // namespace

TEST_F(MetaList, FieldLayout)
{
    // The leading number counts the bytes between the brackets: "1(m)abc" is 4 bytes of tag and 3
    // of value, so 7. GWP_META_UNTIL_NUL has the tag measured; an explicit length does the same
    // job below.
    ASSERT_EQ(GWP_MetaAddField(&list, "m", GWP_META_UNTIL_NUL, "abc", 3), NV_OK);
    EXPECT_EQ(Content(list), "7[1(m)abc]");
    ASSERT_EQ(GWP_MetaAddField(&list, "proto", 5, "", 0), NV_OK);
    EXPECT_EQ(Content(list), "7[1(m)abc]8[5(proto)]");
    const uint8_t* v = nullptr;
    // Starts at 99 so that finding the empty value visibly sets it to 0.
    size_t vl = 99;
    ASSERT_EQ(GWP_MetaFindField(&list, "proto", GWP_META_UNTIL_NUL, &v, &vl), NV_OK);
    EXPECT_EQ(vl, 0u);
    ASSERT_EQ(GWP_MetaFindField(&list, "m", 1, &v, &vl), NV_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), vl), "abc");
    EXPECT_EQ(GWP_MetaFindField(&list, "x", 1, &v, &vl), NV_ENOENT);
}

TEST_F(MetaList, DuplicateTagIsRefusedAndListUnchanged)
{
    ASSERT_EQ(GWP_MetaAddField(&list, "m", 1, "abc", 3), NV_OK);
    EXPECT_EQ(GWP_MetaAddField(&list, "m", 1, "zz", 2), NV_EEXIST);
    EXPECT_EQ(Content(list), "7[1(m)abc]");
    // One past the maximum. The data is only "", so the length has to be refused before any byte
    // is copied.
    EXPECT_EQ(GWP_MetaAddField(&list, "big", 3, "", GWP_META_MAX_LEN + 1), NV_EINVAL);
}

TEST_F(MetaList, NestedFieldsRebuildTheOuterAtTheEnd)
{
    ASSERT_EQ(GWP_MetaAddSubField(&list, "proto", GWP_META_UNTIL_NUL, "GWP", GWP_META_UNTIL_NUL, "", 0), NV_OK);
    ASSERT_EQ(GWP_MetaAddField(&list, "handshake", GWP_META_UNTIL_NUL, "0", 1), NV_OK);
    // The outer field is taken out, extended and appended again, which puts it behind "handshake".
    // Its new length is 8 for "5(proto)", 9 for "6[3(GWP)]" and 8 for "5[1(x)1]", together 25.
    ASSERT_EQ(GWP_MetaAddSubField(&list, "proto", 5, "x", 1, "1", 1), NV_OK);
    EXPECT_EQ(Content(list), "13[9(handshake)0]25[5(proto)6[3(GWP)]5[1(x)1]]");
    EXPECT_EQ(GWP_MetaAddSubField(&list, "proto", 5, "GWP", 3, "", 0), NV_EEXIST);
    const uint8_t* v;
    size_t vl;
    ASSERT_EQ(GWP_MetaFindSubField(&list, "proto", 5, "x", 1, &v, &vl), NV_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), vl), "1");
    EXPECT_EQ(GWP_MetaFindSubField(&list, "proto", 5, "y", 1, &v, &vl), NV_ENOENT);
}

TEST_F(MetaList, RemoveAndReplace)
{
    GWP_MetaAddField(&list, "a", 1, "1", 1);
    GWP_MetaAddField(&list, "b", 1, "2", 1);
    ASSERT_EQ(GWP_MetaRemoveField(&list, "a", 1), NV_OK);
    EXPECT_EQ(Content(list), "5[1(b)2]");
    EXPECT_EQ(GWP_MetaRemoveField(&list, "a", 1), NV_ENOENT);
    // Seven bytes leave out the closing bracket. The new list is checked before the old one is
    // replaced, so the old content stays.
    EXPECT_EQ(GWP_MetaSetFields(&list, "5[1(b)2", 7), NV_EBADMSG);
    EXPECT_EQ(Content(list), "5[1(b)2]");
    ASSERT_EQ(GWP_MetaSetFields(&list, "5[1(c)3]", 8), NV_OK);
    EXPECT_EQ(Content(list), "5[1(c)3]");
}

// Every declared length is held to the bytes present.
TEST(MetaParse, MalformedListsGive74)
{
    const char* bad[] = {
        "7[1(m)abc",      // no ']'
        "8[1(m)abc]",     // N larger than the list
        "99999999999[",   // too many digits
        "7[9(m)abc]",     // tag longer than the content
        "7[1(m]abc)",     // no ')' after the tag
        "[1(m)abc]",      // no length
        "7x1(m)abc]",     // no '['
        "6[1(m)abc]",     // closing byte is not ']'
        "5[1(b)2]x",      // trailing garbage after a whole field
    };
    for (const char* s : bad) EXPECT_EQ(GWP_MetaCheckList(s, std::string(s).size()), NV_EBADMSG) << s;
    EXPECT_EQ(GWP_MetaCheckList("", 0), NV_OK);
    // An empty tag is well formed: "0()" is 3 bytes, with no tag and no value.
    EXPECT_EQ(GWP_MetaCheckList("3[0()]", 6), NV_OK);
}
