// The transaction dispatcher: the dispatch table (every transaction code to its service or to
// the refusal), the shared request fields it reads into the transaction context, the client
// version rule, the steps it hands to other units, and what reaches the services.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "card_tables_fixture.h"
#include "transaction_dispatcher.h"

namespace {

using cardtest::Request;

// Exercises the transaction dispatcher from outside: a test builds a request, Run() puts it in the
// module and calls ObtemParametro, and the checks read the result, the refusal text and code, the
// internal code and the transaction context left behind. Two tests look at the choice of service
// without Run(), and the last one fills the exchange buffer itself. A service override and the
// dispatcher hooks let a test see what the dispatcher hands on. The context, module, override and
// recording globals outlive a single Run(), so a test sets or clears what it depends on before the
// call.
class Dispatch : public cardtest::CardTables {
protected:
    // Runs the dispatcher on the request; the refusal text and code are kept.
    int Run(const std::vector<uint8_t>& m, uint8_t* internal = nullptr)
    {
        // Text and code are zeroed on each run, so a refusal left by an earlier run in the same
        // test cannot satisfy a later check.
        PutRequest(m);
        std::memset(text_, 0, sizeof text_);
        std::memset(code_, 0, sizeof code_);
        uint8_t unused = 0xEE;
        return ObtemParametro(text_, code_, internal ? internal : &unused);
    }
    char text_[kRefusalTextSize];
    char code_[3];
};

// The expected table, written out apart from the dispatcher's own: adding, moving or renaming a
// service means changing it here too. Code 32 is listed with its plain debit service; the fleet
// service depends on a request field and is checked separately.
const std::map<int, std::string> kServices = {
    {16, "ObtemParamCreditoVista"},
    {17, "ObtemParamCreditoDigitado"},
    {18, "ObtemParamPreAutorizacao"},
    {21, "ObtemParamConsultaBins"},
    {22, "ObtemParamAvs"},
    {23, "ObtemParametroConsultaProduto"},
    {32, "ObtemParamDebitoVista"},
    {34, "ObtemParamDebitoPreDatado"},
    {35, "ObtemParamCancelamentoDebito"},
    {39, "ObtemParamConsultaDebito"},
    {40, "ObtemParamDebitoParcelado"},
    {42, "ObtemParamDebitoParceladoTipo"},
    {48, "ObtemParamCreditoTaxa"},
    {50, "ObtemParamCreditoTaxaDigitado"},
    {54, "ObtemParamCancelamentoCredito"},
    {55, "ObtemParamCancelamentoCreditoDigitado"},
    {56, "ObtemParamCredito"},
    {58, "ObtemParamCancelamentoPorNsu"},
    {63, "ObtemParamConsultaCredito"},
    {109, "ObtemParamTrocaSenha"},
    {240, "ObtemParamAdministrativo"},
    {242, "ObtemParamCodigoBarras"},
};

TEST_F(Dispatch, EveryTransactionCodeHasItsServiceOrTheRefusal)
{
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int code = 0; code < 256; ++code) {
        SCOPED_TRACE(code);
        const std::vector<uint8_t> m = Request(uint8_t(code), {"TRN:1"});
        const char* name = nullptr;
        const TransactionService service = ServiceForRequest(m.data(), m.size(), &name);
        const auto it = kServices.find(code);
        if (it != kServices.end()) {
            // ASSERT ends the test at a missing service, before name, which starts as null, is
            // turned into a std::string.
            ASSERT_NE(service, nullptr);
            EXPECT_EQ(std::string(name), it->second);
            EXPECT_EQ(FindDispatchEntry(uint8_t(code)).kind,
                      code == 32 ? DispatchKind::kDebitOrFleet : DispatchKind::kService);
        } else {
            EXPECT_EQ(service, nullptr);
            // Code 99 and a refused code both give a null service; only the kind tells "go on
            // without one" from "refuse".
            EXPECT_EQ(FindDispatchEntry(uint8_t(code)).kind,
                      code == 99 ? DispatchKind::kNoService : DispatchKind::kRefused);
        }
    }
    // The same code 32 goes two ways: FUELCTRL:1 selects the fleet service, FUELCTRL:0 stays with
    // the debit service, as does a request without the field in the loop above.
    const std::vector<uint8_t> fleet = Request(32, {"V:100", "FUELCTRL:1;X"});
    const char* name = nullptr;
    EXPECT_EQ(ServiceForRequest(fleet.data(), fleet.size(), &name), &ObtemParametroFrota);
    EXPECT_STREQ(name, "ObtemParametroFrota");
    const std::vector<uint8_t> noFleet = Request(32, {"FUELCTRL:0"});
    EXPECT_EQ(ServiceForRequest(noFleet.data(), noFleet.size(), &name), &ObtemParamDebitoVista);
    // The length word takes bytes 28 and 29, so 29 bytes cut it in half, and even a code that has
    // a service gets none.
    EXPECT_EQ(ServiceForRequest(fleet.data(), 29, &name), nullptr);  // no whole header
}

TEST_F(Dispatch, TheDefaultRoutingDispatcherIsThisOne)
{
    EXPECT_EQ(Routing().obtainParameter, &ObtemParametro);
}

TEST_F(Dispatch, UnknownCodesAndServicesNotYetInTheModuleAreRefused)
{
    // Mostly neighbours of codes in the table (15 beside 16, 19 after 18, 241 between 240 and 242)
    // and both ends of the byte, where a wrong bound would show.
    std::vector<int> codes = {0, 15, 19, 64, 100, 241, 243, 255};
    // The credit services are in the module (credit_services_test), so are the pre-authorisations
    // and cancellations (preauth_cancellation_test) and the bar-code services (bill_payment_services_test);
    // the others are stand-ins.
    const auto served = [](int c) {
        // A code left out of this list is expected to be refused. The 12 listed here leave 10 of
        // the 22 in kServices, so 18 codes run below. A service that comes into the module needs
        // its code added here.
        return c == 16 || c == 17 || c == 48 || c == 50 || c == 56 || c == 63 || c == 18 || c == 35 || c == 54 ||
               c == 55 || c == 58 || c == 242;
    };
    for (const auto& s : kServices)
        if (!served(s.first)) codes.push_back(s.first);
    for (int code : codes) {
        SCOPED_TRACE(code);
        // Starts at a value no check expects, so the 0 below proves that the dispatcher wrote it
        // on refusal.
        uint8_t internal = 0xEE;
        EXPECT_EQ(Run(Request(uint8_t(code), {"TRN:1"}), &internal), 0);
        EXPECT_STREQ(text_, "Transacao invalida");
        EXPECT_STREQ(code_, "FF");
        EXPECT_EQ(internal, 0);
        EXPECT_EQ(ResultForRefusalCode(code_), kReplyRefused);
    }
}

TEST_F(Dispatch, Code99GoesOnWithoutAnyService)
{
    int calls = 0;
    // The lambda captures nothing and reaches the local counter through a static pointer. The
    // pointer is assigned on each run of the test; initialised at its declaration, it would keep
    // the address of the first run's counter when the test is repeated.
    static int* s_calls;
    s_calls = &calls;
    SetServiceOverrideForTest([](const uint8_t*, size_t, char*, char*, uint8_t*) {
        ++*s_calls;
        return 0;
    });
    uint8_t internal = 0;
    EXPECT_EQ(Run(Request(99, {}), &internal), 1);
    EXPECT_EQ(internal, 99);
    EXPECT_EQ(Context().TrnCode, 99);
    EXPECT_EQ(calls, 0);
}

// ----- what reaches a service ---------------------------------------------------------------------

struct Seen {
    size_t length = 0;
    uint8_t presetInternal = 0;
    uint8_t trnCode = 0;
    uint16_t version = 0;
};
// Globals because Recording is a plain function and has no object to keep them in. They keep their
// values from test to test, so a test that installs Recording sets the result and internal code
// itself.
Seen g_seen;
int g_serviceResult = 1;
uint8_t g_serviceInternal = 0;  // 0: leave the preset

// Copies the context while the service is being called, which shows that the code and version are
// in place before the service runs, not only after the dispatcher returns.
int Recording(const uint8_t* request, size_t length, char text[kRefusalTextSize], char code[3], uint8_t* internal)
{
    g_seen.length = length;
    g_seen.presetInternal = *internal;
    g_seen.trnCode = Context().TrnCode;
    g_seen.version = Context().InterfaceVersion;
    (void)request;
    if (g_serviceInternal) *internal = g_serviceInternal;
    if (!g_serviceResult) {
        std::snprintf(text, kRefusalTextSize, "Valor invalido");
        // Three bytes: the two characters and their terminator.
        std::memcpy(code, "S4", 3);
    }
    return g_serviceResult;
}

TEST_F(Dispatch, ServicesGetTheRequestAndNameTheInternalCode)
{
    SetServiceOverrideForTest(Recording);
    struct Case {
        uint8_t code;
        int result;
        uint8_t serviceInternal;
        uint8_t internal;
    } const cases[] = {
        {16, 1, 0, 16},     // the preset: the request's code
        {42, 1, 40, 40},    // code 42 is sent as 40
        {21, 1, 0, 21},     // answered by the service; the road ends on 21
        {48, 0, 0, 0},      // refused by the service: its text and code
    };
    // For code 48 Recording leaves the internal code alone, so the preset 48 can only become 0
    // through the dispatcher, which clears it on a refusal. For code 42 the service sees 42 and
    // its own 40 is what comes out.
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.code));
        g_seen = Seen{};
        g_serviceResult = c.result;
        g_serviceInternal = c.serviceInternal;
        const std::vector<uint8_t> m = Request(c.code, {"V:1000"}, 0x0300);
        uint8_t internal = 0xEE;
        EXPECT_EQ(Run(m, &internal), c.result);
        EXPECT_EQ(internal, c.internal);
        EXPECT_EQ(g_seen.length, m.size());
        EXPECT_EQ(g_seen.presetInternal, c.code);
        EXPECT_EQ(g_seen.trnCode, c.code);
        EXPECT_EQ(g_seen.version, 0x0300);
        if (!c.result) {
            EXPECT_STREQ(text_, "Valor invalido");
            EXPECT_STREQ(code_, "S4");
        }
    }
}

// ----- shared fields ------------------------------------------------------------------------------

TEST_F(Dispatch, PinpadDataTokens)
{
    const std::string serial25 = "ABCDE12345678901234567890";
    // Tokens go by position: serial, version, DeviceData1, DeviceData2, one skipped, DeviceData4,
    // then DeviceData3; an eighth is ignored. The run ends refused (0), yet the context keeps what
    // was read.
    ASSERT_EQ(Run(Request(16, {"DPIN:" + serial25 + ";1.07;" + std::string(25, '1') + ";DEV2X;skip;" +
                                   std::string(30, '4') + ";" + std::string(50, '3') + ";ignored"})),
              0);
    const TransactionContext& ctx = Context();
    // Of 25 characters the last 20 are kept, so "ABCDE" falls away. The version loses its dot and
    // is padded to nine: "1.07" becomes "107" and six blanks.
    EXPECT_STREQ(ctx.PinpadSerial, serial25.substr(5).c_str());
    EXPECT_STREQ(ctx.PinpadVersion, "107      ");
    EXPECT_EQ(std::string(ctx.DeviceData1, sizeof ctx.DeviceData1), std::string(21, '1'));  // full, no terminator
    EXPECT_STREQ(ctx.DeviceData2, "DEV2");
    EXPECT_EQ(std::string(ctx.DeviceData4), std::string(20, '4'));
    // Like DeviceData1, this field is filled to its last byte (43 of the 50 sent) and must be read
    // by its size, not as a C string.
    EXPECT_EQ(std::string(ctx.DeviceData3, sizeof ctx.DeviceData3), std::string(43, '3'));
}

TEST_F(Dispatch, PinpadDataShortAndMissingTokens)
{
    ASSERT_EQ(Run(Request(16, {"DPIN:SN1;7"})), 0);
    const TransactionContext& ctx = Context();
    // A short serial is padded on the right to 20. Tokens that never came leave their fields
    // empty, not blank-filled.
    EXPECT_EQ(std::string(ctx.PinpadSerial), "SN1" + std::string(17, ' '));
    EXPECT_EQ(std::string(ctx.PinpadVersion), "7" + std::string(8, ' '));
    EXPECT_STREQ(ctx.DeviceData1, "");
    EXPECT_STREQ(ctx.DeviceData2, "");

    ClearTransactionContext();
    ASSERT_EQ(Run(Request(16, {"DPIN:" + std::string(40, '9')})), 0);  // cut at 29, its last 20 kept
    EXPECT_EQ(std::string(Context().PinpadSerial), std::string(20, '9'));
}

TEST_F(Dispatch, SpecialDataEchoAndNoOptionalFields)
{
    ASSERT_EQ(Run(Request(16, {"ESPEC:AB", "ECHO:1234567890123"})), 0);
    // Special data is padded to nine characters; the echo is cut at nine but not padded.
    EXPECT_STREQ(Context().SpecialData, "AB       ");
    EXPECT_STREQ(Context().Echo, "123456789");

    ClearTransactionContext();
    ASSERT_EQ(Run(Request(16, {"TRN:16"})), 0);
    const TransactionContext& ctx = Context();
    EXPECT_STREQ(ctx.SpecialData, "");
    EXPECT_STREQ(ctx.Echo, "");
    EXPECT_STREQ(ctx.PinpadSerial, "");
    EXPECT_STREQ(ctx.ClientVersion, "");
    EXPECT_EQ(ClientInterfaceFlag(), 0);
}

TEST_F(Dispatch, ClientVersionRule)
{
    // What the rows pin down: "Cc" or "CC" sets the flag from 106 up, "Cr" sets it outside the
    // top-up environment, "M" from 1.3 up. The version is padded or cut to 15. The detail is what
    // follows the semicolon, cut at 15; an "M" value without a semicolon gives its whole text as
    // detail.
    struct Case {
        const char* value;  // null: no field
        int topUp;
        int flag;
        const char* version;
        const char* detail;
    } const cases[] = {
        {"Cc105", 0, 0, "Cc105          ", ""},
        {"Cc106", 0, 1, "Cc106          ", ""},
        {"CC107", 0, 1, "CC107          ", ""},
        {"cc106", 0, 0, "cc106          ", ""},  // only an upper-case first character is tested
        {"Cr100", 0, 1, "Cr100          ", ""},
        {"Cr100", 1, 0, "Cr100          ", ""},  // top-up environment
        {"M1.3;x", 0, 1, "M1.3           ", "x"},
        {"M1.2;x", 0, 0, "M1.2           ", "x"},
        {"M2.0", 0, 1, "M2.0           ", "M2.0"},
        {"M1.4;0123456789ABCDEFGH", 0, 1, "M1.4           ", "0123456789ABCDE"},
        {"X9", 0, 0, "X9             ", ""},
        {"C0123456789012345678", 0, 0, "C01234567890123", ""},
        {nullptr, 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "none");
        ClearTransactionContext();
        // Set for every row and before Run(), so the one top-up row does not change the result of
        // the rows after it.
        Entry().topUpEnvironment = c.topUp;
        Run(Request(16, c.value ? std::vector<std::string>{std::string("VRSCLI:") + c.value}
                                : std::vector<std::string>{"TRN:1"}));
        EXPECT_EQ(ClientInterfaceFlag(), c.flag);
        EXPECT_STREQ(Context().ClientVersion, c.version);
        EXPECT_STREQ(Context().ClientVersionDetail, c.detail);
    }
}

TEST_F(Dispatch, OldClientInterfaceIsAuditedWithTheTraceOn)
{
    const std::string text = "Interface Cliente L0501 nao habilitada...";
    const auto audited = [&] {
        for (const std::string& t : Audited('\0'))
            if (t == text) return true;
        return false;
    };
    // Version 105 is below the limit of 106, but with the trace off nothing is audited. The run
    // that must leave the message comes last, so the two checks expecting none cannot meet it.
    Run(Request(16, {"VRSCLI:Cc105"}));
    EXPECT_FALSE(audited());
    Module().traceFlag = 1;
    Run(Request(16, {"VRSCLI:Cc106"}));
    EXPECT_FALSE(audited());
    Run(Request(16, {"VRSCLI:Cc105"}));
    EXPECT_TRUE(audited());
}

// ----- steps of other units and module-wide values ------------------------------------------------

size_t g_chipPosition = 0;
// Sets the chip flag itself: finding it at 1 after Run() shows that the dispatcher resets the flag
// before this step, not after it.
int TakeChipSeen(size_t position)
{
    g_chipPosition = position;
    SetChipReadFlag(1);
    return 1;
}
int TratOption1(const uint8_t* request, size_t length)
{
    return FindRequestField(request, length, "TRAT:1", kPosHeaderSize) != nullptr;
}

TEST_F(Dispatch, RequestStartResetsTheModuleWideValuesAndRunsTheHookedSteps)
{
    cardtest::CardTables::SetIssuers({cardtest::Issuer("01")});
    SetChipReadFlag(1);
    SetCurrentIssuer(FindIssuerEntry("01"));
    ASSERT_NE(CurrentIssuer(), nullptr);
    // Neither 0 nor 1, so both a reset and a skipped write would be seen.
    Module().logRecord[0][213] = 7;
    Run(Request(16, {"TRN:1"}));
    EXPECT_EQ(ChipReadFlag(), 0);
    EXPECT_EQ(CurrentIssuer(), nullptr);
    EXPECT_EQ(Module().logRecord[0][213], 0);  // no "TRAT:" unit yet: no cash-back option

    const DispatcherHooks hooks = {TakeChipSeen, TratOption1};
    SetDispatcherHooks(&hooks);
    Run(Request(16, {"TRAT:1", "EMV:9F26"}));
    // The hook gets the start of the fields, just behind the header, and not the place of the EMV
    // field, which comes second here.
    EXPECT_EQ(g_chipPosition, kPosHeaderSize);
    EXPECT_EQ(ChipReadFlag(), 1);
    EXPECT_EQ(Module().logRecord[0][213], 1);
    // With the hook still installed, its 0 must overwrite the 1 left by the request before.
    Run(Request(16, {"TRAT:2"}));
    EXPECT_EQ(Module().logRecord[0][213], 0);
    // Taken off while the local table still exists, so no later request runs these steps.
    SetDispatcherHooks(nullptr);
}

TEST_F(Dispatch, GeneralFieldsFeedTheCardDataSteps)
{
    SetTerminal('1');
    Run(Request(16, {"TCRIP:120", "NUMCRP:00112233", "KSNKC:1=FFFF9876543210E0"}));
    const TransactionContext& ctx = Context();
    EXPECT_EQ(std::string(ctx.CipherKind, 3), "120");
    EXPECT_STREQ(ctx.EncryptedPan, "00112233");
    EXPECT_EQ(ctx.CipherFieldsSeen, 1);
    // Number 1 in the KSNKC field lands in element 0.
    EXPECT_STREQ(ctx.KeySerialNumbers1[0], "FFFF9876543210E0");
}

TEST_F(Dispatch, CardDataOfTheRequestReachesNoTraceOrAudit)
{
    Module().traceFlag = 1;
    SetServiceOverrideForTest(Recording);
    // Both are set again because the service test above ends with a refusing result.
    g_serviceResult = 1;
    g_serviceInternal = 0;
    const std::string pan = "5412751234567890";
    Run(Request(16, {"V:1000", ";" + pan + "=25122010000012300000?", "SENHA:9F3A22C1B0E4D577", "CVV:987",
                     "TCRIP:" + pan, "TR2CRP:" + pan, "VRSCLI:Cc100", "DPIN:" + pan}));
    // Without this check the three below would also pass if nothing had been caught at all.
    EXPECT_FALSE(cardtest::g_caught.empty());  // the TCRIP trace and the client-interface audit
    // Nine digits from the middle of the card number; the first four and last three are not
    // covered by this search. The "987" below occurs in the request only as the CVV value.
    EXPECT_FALSE(AnythingCaughtHolds("751234567"));
    EXPECT_FALSE(AnythingCaughtHolds("9F3A22C1B0E4D577"));
    EXPECT_FALSE(AnythingCaughtHolds("987"));
}

TEST_F(Dispatch, ShortOrMalformedRequestsAreRefusedWithoutReadingPastThem)
{
    CorvanetModule& m = Module();
    std::memset(m.exchange.request, 0, sizeof m.exchange.request);
    m.exchange.requestLength = 10;
    EXPECT_EQ(ObtemParametro(text_, code_, nullptr), 0);
    EXPECT_STREQ(code_, "FF");

    // The length word claims far more than arrived; fields behind the bytes received are not seen.
    std::vector<uint8_t> req = Request(16, {"ECHO:12"});
    // The word claims 2000 bytes, so the hidden field lies inside the claimed length and inside
    // the buffer; only requestLength keeps it out.
    StoreLe16(&req[28], 2000);
    // Taken before the resize, which makes the vector as long as the whole buffer.
    const size_t received = req.size();
    req.resize(sizeof m.exchange.request, 0);
    const char hidden[] = "ECHO:999";
    std::memcpy(&req[received], hidden, sizeof hidden);
    std::memcpy(m.exchange.request, req.data(), req.size());
    m.exchange.requestLength = received;
    ClearTransactionContext();
    ObtemParametro(text_, code_, nullptr);
    EXPECT_STREQ(Context().Echo, "12");
}

}  // namespace
