// The bank module's key file: the field-64 key prefix read from an owner-only file, refused when
// the file is missing, open to others, malformed or holds a zero byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "key_material.h"
#include "bank_test_support.h"

namespace {

// Formats a key prefix, writes it with varying content and file mode, and loads it back with
// LoadBankKeyFile. The formatter's own output serves as the good case, which ties writer and
// reader together.
class BankKeys : public banktest::BankTree {};

TEST_F(BankKeys, PrefixRoundTripsAndBadFilesAreRefused)
{
    char text[256];
    ASSERT_EQ(FormatBankKeyFile("XYZ1234", text, sizeof text), 0);
    // Two hexadecimal digits per character: 'X' is 58 and '1' is 31, so seven characters give 14
    // digits.
    EXPECT_STREQ(text, "field64-key-prefix=58595a31323334\n");
    struct Case {
        const char* what;
        std::string content;
        mode_t mode;
        NV_RESULT result;
    } cases[] = {
        {"good", text, 0600, 0},
        {"open to the group", text, 0640, 13},
        {"short value", "field64-key-prefix=58595a313233\n", 0600, 74},
        {"unknown name", "prefix=58595a31323334\n", 0600, 74},
        {"zero byte", "field64-key-prefix=58595a00323334\n", 0600, 74},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteConfig("etc/dravonel.key", c.content);
        ASSERT_EQ(chmod("etc/dravonel.key", c.mode), 0);
        // Dashes are put in first, so zeros after a refusal prove that the loader cleared the
        // buffer.
        char prefix[8] = "-------";
        char why[256] = "";
        EXPECT_EQ(LoadBankKeyFile("etc/dravonel.key", prefix, why, sizeof why), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(prefix, 7), "XYZ1234");
        } else {
            EXPECT_EQ(std::string(prefix, 7), std::string(7, '\0')) << "nothing kept of a refused file";
            EXPECT_EQ(std::string(why).find("58595a"), std::string::npos) << "the reason holds no value";
        }
    }
    unlink("etc/dravonel.key");
    char prefix[8];
    // The reason is optional: a null buffer of size 0 still gives the result.
    EXPECT_EQ(LoadBankKeyFile("etc/dravonel.key", prefix, nullptr, 0), 2);
}

}  // namespace
