// Fuzz target: the bill codes a terminal sends - bar codes, typed lines, due-date factors and
// date texts - through the checks and conversions of the bill-payment services.
//
// The input's first byte picks nothing; the rest is the terminal's text, copied into a buffer of
// exactly its size (plus the terminator the services give it). Checks: nothing crashes; a typed
// line either becomes a 44-digit bar code or is left byte for byte as it was; a converted bank
// slip line and its widened form give the same bar code; a factor's due date is a valid date;
// only digit texts of 6 or 8 characters are dates.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "bill_payment_checks.h"
#include "nv_fuzz_check.h"

namespace {

bool AllDigits(const char* text, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t selector = data[0];
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    const char* t = text.data();
    const size_t n = std::strlen(t);

    (void)CheckBarCode(t);
    (void)CheckModulo11(t);
    (void)CheckModulo10(t, n, char('0' + selector % 10));
    Require(IsValidDateText(t) == 0 || ((n == 6 || n == 8) && AllDigits(t, n)));

    char line[64] = {};
    std::memcpy(line, t, n < sizeof line - 1 ? n : sizeof line - 1);
    char before[64];
    std::memcpy(before, line, sizeof line);
    if (TypedLineToBarCode(line, sizeof line)) {
        Require(std::strlen(line) == kBarCodeLength && AllDigits(line, kBarCodeLength));
        char again[64] = {};
        std::memcpy(again, before, sizeof before);
        FormatTo47Chars(again);
        Require(TypedLineToBarCode(again, sizeof again) == 1 && std::strcmp(again, line) == 0);
    } else {
        Require(std::memcmp(line, before, sizeof line) == 0);
    }

    char out[9] = "x";
    const int64_t now = int64_t(selector) * 86400 * 97 + 946684800;  // 2000 onwards
    if (DueDateFromFactorAt(now, t, out)) Require(IsValidDateText(out) == 1);
    else Require(out[0] == '\0');
    return 0;
}
