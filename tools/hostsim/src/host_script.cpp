// host_script.cpp - the host simulator's scripted behaviour: rules, their choice for a request
// and the answer a rule gives.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "host_sim.h"

namespace hostsim {

namespace {

// Bits of a request that the host gives back in its answer.
constexpr int kEchoedBits[] = {3, 4, 7, 11, 12, 13, 32, 41, 42, 49, 70, 90};

// Accepts a decimal number only if it uses up the whole text and lies in min to max, both
// included: "12x" fails. A value too large for long is clamped by strtol and then fails the range
// check for the limits used here. On failure *out keeps its old value.
bool ParseInt(const std::string& text, long min, long max, long* out)
{
    // strtol reads an empty text as 0 with nothing left over, so without this test "times=" style
    // options with a zero minimum would pass.
    if (text.empty()) return false;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (*end || v < min || v > max) return false;
    *out = v;
    return true;
}

// %HH escapes; false for a bad escape.
bool Unescape(const std::string& text, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out->push_back(text[i]);
            continue;
        }
        // Both digits must exist: "%41" has size 3 and passes at i = 0, while "%4" has size 2 and
        // is refused.
        if (i + 2 >= text.size()) return false;
        char hex[3] = {text[i + 1], text[i + 2], 0};
        char* end = nullptr;
        const long v = std::strtol(hex, &end, 16);
        // strtol alone would take a sign or a blank as the first character, as in "%+5", so both
        // characters are also checked to be hexadecimal digits.
        if (*end || !std::isxdigit(static_cast<unsigned char>(hex[0])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[1])))
            return false;
        out->push_back(char(v));
        // Skips the two digits; the loop's own step passes the percent sign.
        i += 2;
    }
    return true;
}

// Each condition the rule states must hold. A count of 0 means the rule is used up, and a negative
// count never runs out because Decide lowers positive ones only.
bool Matches(const Rule& rule, const IsoMessage& request)
{
    if (rule.times == 0) return false;
    if (rule.mti != "*" && rule.mti != request.mti) return false;
    if (!rule.processingCode.empty()) {
        const auto it = request.fields.find(3);
        if (it == request.fields.end() || it->second != rule.processingCode) return false;
    }
    // The bit must be present even when the wanted value is empty, so "match=48:" does not match a
    // request without bit 48.
    for (const auto& [bit, value] : rule.match) {
        const auto it = request.fields.find(bit);
        if (it == request.fields.end() || it->second != value) return false;
    }
    return true;
}

// The receipt of an approval in bit 62: 'F', then lines ended by the separator 0x40; the module
// puts the masked card number where "[CARTAO]" stands. The module takes an approved 0210 only
// with a receipt of at least 100 characters (a shorter one leaves the sale to its answer time-out
// and reversal), so these lines stay at least that long.
std::string ApprovalReceipt(const IsoMessage& request, uint32_t reference)
{
    std::string amount = "0,00";
    const auto it = request.fields.find(4);
    if (it != request.fields.end() && !it->second.empty()) {
        std::string digits = it->second;
        const size_t first = digits.find_first_not_of('0');
        // Leading zeros go, then at least three digits are restored so that there is one before
        // the comma: "000000012345" gives "123,45", "000000000005" gives "0,05", and all zeros
        // give "0,00".
        digits = first == std::string::npos ? "0" : digits.substr(first);
        while (digits.size() < 3) digits.insert(0, "0");
        amount = digits.substr(0, digits.size() - 2) + "," + digits.substr(digits.size() - 2);
    }
    char authorisation[16];
    // The remainder keeps the number to five digits: reference 123456 gives "A23456", the same
    // text BuildAnswer puts in bit 38.
    std::snprintf(authorisation, sizeof authorisation, "A%05u", reference % 100000);
    const char sep = 0x40;
    std::string r = "F";
    r += std::string("   COMPROVANTE DO HOST SIMULADO") + sep;
    r += std::string("CARTAO: [CARTAO]") + sep;
    r += "VALOR: R$ " + amount + sep;
    r += std::string("AUTORIZACAO: ") + authorisation + sep;
    // Only a request that carried a PIN block (bit 52) was authorised by the cardholder's PIN.
    r += std::string(request.fields.count(52) != 0 ? "   TRANSACAO AUTORIZADA MEDIANTE SENHA"
                                                   : "   TRANSACAO APROVADA PELO EMISSOR") + sep;
    return r;
}

// The result must fit in 15 characters plus the terminator; the longest format used here, month to
// second, needs 10.
std::string LocalTime(const char* format)
{
    const time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char text[16];
    strftime(text, sizeof text, format, &tm);
    return text;
}

}  // namespace

bool IsMti(const std::string& text)
{
    if (text.size() != 4) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Reads "MTI ACTION [code or delay] [options]", for example "0200 decline 51 times=2
// set=62:AB%40". The rule is built in a local and copied at the very end, so a failure leaves *out
// untouched. When a single-valued option is repeated the last one wins: "late 500 delay=100" waits
// 100 ms.
bool ParseRule(const std::string& text, Rule* out, std::string* why)
{
    auto fail = [&](const std::string& reason) {
        if (why) *why = "rule \"" + text + "\": " + reason;
        return false;
    };
    Rule rule;
    rule.text = text;
    std::istringstream in(text);
    // Words are split at white space, so a blank inside a field value has to be written as %20.
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.size() < 2) return fail("needs an MTI and an action");
    if (words[0] != "*" && !IsMti(words[0])) return fail("MTI must be 4 digits or *");
    rule.mti = words[0];
    size_t i = 1;
    const std::string& action = words[i++];
    long v = 0;
    if (action == "approve") {
        rule.action = Action::Approve;
    } else if (action == "silent") {
        rule.action = Action::Silent;
    } else if (action == "decline") {
        if (i >= words.size()) return fail("decline needs a code");
        rule.action = Action::Decline;
        rule.code = words[i++];
        if (rule.code.size() != 2) return fail("a response code has 2 characters");
        for (char c : rule.code)
            if (!std::isalnum(static_cast<unsigned char>(c))) return fail("a response code has letters or digits");
    } else if (action == "late") {
        // The size test comes first so that words[i++] is read only when a word is left; the step
        // also moves past the number to the options. This action sets just the delay and leaves
        // rule.action at its initial value.
        if (i >= words.size() || !ParseInt(words[i++], 0, 3600000, &v)) return fail("late needs milliseconds");
        rule.delayMs = int(v);
    } else if (action == "twice") {
        rule.copies = 2;
    } else {
        return fail("unknown action " + action);
    }
    for (; i < words.size(); ++i) {
        const std::string& w = words[i];
        const size_t eq = w.find('=');
        // Without an equals sign the key is the whole word and the value is empty, so a bare
        // "times" fails in its number check. The plain flags test eq as well, which makes
        // "plain=1" an unknown option.
        const std::string key = w.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : w.substr(eq + 1);
        if (key == "twice" && eq == std::string::npos) {
            rule.copies = 2;
        } else if (key == "probe") {
            // A bare "probe" means no extra delay. Decide takes any value from 0 up as a wish for
            // a probe, so 0 is not the same as leaving the option out.
            if (eq == std::string::npos) rule.probeDelayMs = 0;
            else if (!ParseInt(value, 0, 3600000, &v)) return fail("probe= needs milliseconds");
            else rule.probeDelayMs = int(v);
        } else if (key == "probe-ref" && eq == std::string::npos) {
            rule.probeReference = true;
        } else if (key == "scramble" && eq == std::string::npos) {
            // This is a three-way setting: 1 forces scrambling, 0 forces it off, and a negative
            // value makes BuildAnswer follow the request's frame.
            rule.scramble = 1;
        } else if (key == "plain" && eq == std::string::npos) {
            rule.scramble = 0;
        } else if (key == "late" || key == "delay") {
            if (!ParseInt(value, 0, 3600000, &v)) return fail(key + "= needs milliseconds");
            rule.delayMs = int(v);
        } else if (key == "copies") {
            if (!ParseInt(value, 1, 100, &v)) return fail("copies= needs 1 to 100");
            rule.copies = int(v);
        } else if (key == "times") {
            if (!ParseInt(value, 1, 1000000, &v)) return fail("times= needs a count");
            rule.times = int(v);
        } else if (key == "proc") {
            if (value.size() != 6) return fail("proc= needs 6 digits");
            for (char c : value)
                if (c < '0' || c > '9') return fail("proc= needs 6 digits");
            rule.processingCode = value;
        } else if (key == "mti") {
            if (!IsMti(value)) return fail("mti= needs 4 digits");
            rule.answerMti = value;
        } else if (key == "kind") {
            if (!ParseInt(value, 0, 127, &v)) return fail("kind= needs 0 to 127");
            rule.kind = int(v);
        } else if (key == "set") {
            // Only the first colon separates, so the value may hold more of them: "set=62:A:B"
            // puts "A:B" in bit 62.
            const size_t colon = value.find(':');
            long bit = 0;
            std::string fieldValue;
            if (colon == std::string::npos || !ParseInt(value.substr(0, colon), 2, 128, &bit) ||
                !Unescape(value.substr(colon + 1), &fieldValue))
                return fail("set= needs BIT:VALUE (bit 2 to 128, %HH escapes)");
            rule.set.emplace_back(int(bit), fieldValue);
        } else if (key == "match") {
            const size_t colon = value.find(':');
            long bit = 0;
            std::string fieldValue;
            if (colon == std::string::npos || !ParseInt(value.substr(0, colon), 2, 128, &bit) ||
                !Unescape(value.substr(colon + 1), &fieldValue))
                return fail("match= needs BIT:VALUE (bit 2 to 128, %HH escapes)");
            // Several match options add up. Two different values for the same bit can never both
            // hold, so such a rule is never chosen.
            rule.match.emplace_back(int(bit), fieldValue);
        } else if (key == "unset") {
            if (!ParseInt(value, 2, 128, &v)) return fail("unset= needs a bit from 2 to 128");
            rule.unset.push_back(int(v));
        } else {
            return fail("unknown option " + w);
        }
    }
    *out = rule;
    return true;
}

// Rules are tried in the order they were added and the first match wins, so a narrow rule must
// come before a wide one.
bool Script::AddRule(const std::string& text, std::string* why)
{
    Rule rule;
    if (!ParseRule(text, &rule, why)) return false;
    rules_.push_back(rule);
    return true;
}

// The text has no MTI, since "* " is put in front of it: "decline 05" is parsed as "* decline 05".
bool Script::SetDefault(const std::string& text, std::string* why)
{
    Rule rule;
    if (!ParseRule("* " + text, &rule, why)) return false;
    // Decide falls back to the default without calling Matches, so a count could not stop it; any
    // times= is overridden here. For the same reason proc= and match= do not restrict the default.
    rule.times = -1;
    default_ = rule;
    return true;
}

// Stops at the first bad line and reports it as path:line. Rules from the lines before it stay in
// the script.
bool Script::LoadFile(const std::string& path, std::string* why)
{
    std::ifstream in(path);
    if (!in) {
        if (why) *why = "cannot read " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Takes off the carriage return of a file with Windows line ends, which getline leaves in
        // the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        std::string reason;
        if (!AddRule(line.substr(first), &reason)) {
            if (why) *why = path + ":" + std::to_string(number) + ": " + reason;
            return false;
        }
    }
    return true;
}

// Each call moves the script on: it may use up one turn of a rule, the next reference number, the
// next probe trace number and the next table block. The steps run from choosing the rule, through
// the confirmations that get no answer, to the probe and then the answer.
Decision Script::Decide(const IsoMessage& request, const Frame& frame)
{
    Decision d;
    Rule* chosen = &default_;
    // Taken by reference because the count lowered below must be the one stored in rules_.
    for (Rule& r : rules_) {
        if (Matches(r, request)) {
            chosen = &r;
            d.matched = true;
            break;
        }
    }
    // Confirmations (frame kind 1) are advices the host does not answer, unless a rule asks; the
    // bank module's are known by their MTI and only a rule that names it answers them.
    if (layout_ == Layout::Bank && IsBankConfirmation(request.mti) && (!d.matched || chosen->mti == "*")) {
        // A "*" rule that matched is dropped again, and the return comes before the count is
        // lowered, so a confirmation does not use up one of its turns.
        d.silent = true;
        d.matched = false;
        d.rule = "confirmation";
        return d;
    }
    // The mask drops the top bit, so a kind of 0x81 counts as 1 too.
    if (!d.matched && (frame.kind & 0x7F) == 1) {
        d.silent = true;
        d.rule = "confirmation";
        return d;
    }
    // With times=2 the rule serves two requests, going from 2 to 1 to 0, and Matches refuses it
    // from then on.
    if (chosen->times > 0) --chosen->times;
    d.rule = chosen == &default_ ? (default_.text.empty() ? std::string("* approve") : default_.text) : chosen->text;
    // The probe is prepared before the silent case returns, so a rule can leave a request
    // unanswered and still ask about it.
    if (chosen->probeDelayMs >= 0) {
        d.probe = true;
        d.probeMessage = BuildProbe(ProbeTargetOf(request), &probeTrace_);
        // The probe's delay counts from the answer: "late 500 probe=200" sends it after 700 ms. A
        // silent rule has no answer to wait for, so only its probe delay counts.
        d.probeMessage.delayMs = (chosen->action == Action::Silent ? 0 : chosen->delayMs) + chosen->probeDelayMs;
    }
    if (chosen->action == Action::Silent) {
        d.silent = true;
        return d;
    }
    d.answer = BuildAnswer(request, frame, *chosen, &reference_, layout_);
    AddTableAnswer(request, &d.answer);
    // The reference exists only once the answer is built, hence this second step. A declined
    // answer has no bit 127 unless the rule sets one, and the probe then goes without it.
    if (d.probe && chosen->probeReference) {
        const auto ref = d.answer.message.fields.find(127);
        if (ref != d.answer.message.fields.end()) d.probeMessage.message.fields[127] = ref->second;
    }
    return d;
}

// Starts again at the first block, because an index into the former set could point past or into
// the middle of the new one.
void Script::SetTables(const TableSet& tables, bool newTables)
{
    tables_ = tables;
    newTables_ = newTables;
    haveTables_ = true;
    nextBlock_ = 0;
}

// Fills bit 48 only for an 0800 request that carries bit 48 and is answered "00". An answer that
// already has the bit, through set=48, is left alone, so a rule can replace the tables.
void Script::AddTableAnswer(const IsoMessage& request, Answer* answer)
{
    const auto b39 = answer->message.fields.find(39);
    const auto b48 = request.fields.find(48);
    if (!haveTables_ || request.mti != "0800" || b48 == request.fields.end() ||
        b39 == answer->message.fields.end() || b39->second != "00" || answer->message.fields.count(48))
        return;
    const std::string& asked = b48->second;
    // The comparison covers just the prefix and is also valid for a shorter text, which simply
    // differs.
    if (asked.compare(0, 2, "LG") == 0) {
        answer->message.fields[48] = "LG" + tables_.version + (newTables_ ? 'S' : 'N');
        nextBlock_ = 0;
    } else if (asked.compare(0, 3, "INA") == 0 && !tables_.blocks.empty()) {
        // After the last block the next request starts over from the first.
        if (nextBlock_ >= tables_.blocks.size()) nextBlock_ = 0;
        answer->message.fields[48] = TableBlock(tables_, nextBlock_);
        ++nextBlock_;
    }
}

// A block is "IN", 'F' for the last block or a blank, the block number from 001, the version, and
// then the records, each as two digits of id, three of length and the data. Record 7 with "ABCDE"
// becomes "07005ABCDE". An index past the end gives an empty text.
std::string TableBlock(const TableSet& set, size_t index)
{
    if (index >= set.blocks.size()) return std::string();
    char head[8];
    std::snprintf(head, sizeof head, "%03zu", (index + 1) % 1000);
    std::string out = std::string("IN") + (index + 1 == set.blocks.size() ? 'F' : ' ') + head + set.version;
    for (const TableRecord& r : set.blocks[index]) {
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%02d%03zu", r.id % 100, r.data.size() % 1000);
        out += prefix + r.data;
    }
    return out;
}

// Reads the version line, then the records, with "--" ending a block. *out is replaced only when
// the whole file is good.
bool LoadTableFile(const std::string& path, TableSet* out, std::string* why)
{
    auto fail = [&](int line, const std::string& reason) {
        if (why) *why = path + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + reason;
        return false;
    };
    std::ifstream in(path);
    if (!in) return fail(0, "cannot read the file");
    TableSet set;
    std::string line;
    int number = 0;
    bool haveVersion = false;
    std::vector<TableRecord> block;
    // An empty block is not stored, so repeated "--" lines, or one at the end of the file, add
    // nothing.
    auto close = [&]() {
        if (!block.empty()) set.blocks.push_back(block);
        block.clear();
    };
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (!haveVersion) {
            // Blanks count towards the ten characters, since the line is not trimmed.
            if (line.size() != 10) return fail(number, "the version has 10 characters");
            set.version = line;
            haveVersion = true;
            continue;
        }
        if (line == "--") {
            close();
            continue;
        }
        const size_t blank = line.find(' ');
        long id = 0;
        TableRecord r;
        // The first blank ends the id and later ones belong to the data. The limit of 999 applies
        // to the data after its escapes are decoded, as that is the length TableBlock writes in
        // three digits.
        if (blank == std::string::npos || !ParseInt(line.substr(0, blank), 0, 99, &id) ||
            !Unescape(line.substr(blank + 1), &r.data) || r.data.size() > 999)
            return fail(number, "a record is \"ID DATA\" (id 0 to 99, data with %HH escapes, at most 999 bytes)");
        r.id = int(id);
        block.push_back(r);
    }
    close();
    if (!haveVersion) return fail(0, "no version");
    // The finished text is measured, with 16 characters of heading and 5 before each record, so a
    // block with a single record holds at most 978 bytes of data.
    for (size_t i = 0; i < set.blocks.size(); ++i)
        if (TableBlock(set, i).size() > 999) return fail(0, "block " + std::to_string(i + 1) + " is longer than bit 48");
    *out = set;
    return true;
}

// Chooses which transaction a probe asks about. A request that names an original in bit 90 points
// to that one, otherwise the request itself is meant. Missing fields become empty texts and the
// reference stays empty.
ProbeTarget ProbeTargetOf(const IsoMessage& request)
{
    auto field = [&](int bit) {
        const auto it = request.fields.find(bit);
        return it == request.fields.end() ? std::string() : it->second;
    };
    ProbeTarget t;
    t.establishment = field(42);
    t.terminal = field(41);
    const std::string original = field(90);
    // After the four digits of the original MTI come six of its number and four of its date:
    // "02001234560131" gives nsu "123456" and mmdd "0131".
    if (original.size() >= 14) {
        t.nsu = original.substr(4, 6);
        t.mmdd = original.substr(10, 4);
    } else {
        t.nsu = field(11);
        t.mmdd = field(13);
    }
    return t;
}

bool ParseProbeTarget(const std::string& text, ProbeTarget* out, std::string* why)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1)
        parts.push_back(text.substr(start, colon - start));
    // The loop stores only what stands before a colon, so the last part is added here; empty parts
    // are kept.
    parts.push_back(text.substr(start));
    auto digits = [](const std::string& s) {
        for (char c : s)
            if (c < '0' || c > '9') return false;
        return !s.empty();
    };
    // The number of parts is tested first, which makes the indexing after it valid. The terminal
    // may be empty, so "...:0131::123" gives a reference without a terminal, but a reference that
    // is present needs digits.
    if (parts.size() < 3 || parts.size() > 5 || parts[0].size() != 15 || !digits(parts[1]) || parts[1].size() > 9 ||
        parts[2].size() != 4 || !digits(parts[2]) || (parts.size() >= 4 && parts[3].size() > 8) ||
        (parts.size() == 5 && (!digits(parts[4]) || parts[4].size() > 9))) {
        if (why) *why = "probe \"" + text + "\": ESTABLISHMENT(15):NSU(1-9 digits):MMDD[:TERMINAL[:REFERENCE(1-9 digits)]]";
        return false;
    }
    out->establishment = parts[0];
    out->nsu = parts[1];
    out->mmdd = parts[2];
    out->terminal = parts.size() >= 4 ? parts[3] : std::string();
    out->reference = parts.size() == 5 ? parts[4] : std::string();
    return true;
}

// Builds an 0600 that asks about the target. Bits 7 and 12 carry the present time, while bit 13
// carries the date of the transaction asked about.
Answer BuildProbe(const ProbeTarget& target, uint32_t* trace)
{
    Answer a;
    a.message.mti = "0600";
    a.message.fields[3] = "000000";
    a.message.fields[7] = LocalTime("%m%d%H%M%S");
    char stan[8];
    // The counter is raised before use, so one that starts at 0 gives "000001"; after 999999 the
    // text wraps to "000000". Without a counter the number is 1.
    std::snprintf(stan, sizeof stan, "%06u", (trace ? ++*trace : 1) % 1000000);
    a.message.fields[11] = stan;
    a.message.fields[12] = LocalTime("%H%M%S");
    a.message.fields[13] = target.mmdd;
    if (!target.terminal.empty()) a.message.fields[41] = target.terminal;
    a.message.fields[42] = target.establishment;
    a.message.fields[125] = target.nsu;
    if (!target.reference.empty()) a.message.fields[127] = target.reference;
    // The routing takes exactly six digits, the last ones of a longer number: "123456789" gives
    // "00456789" and "42" gives "00000042". Bit 125 keeps the number as it was given.
    std::string six = target.nsu.size() > 6 ? target.nsu.substr(target.nsu.size() - 6) : target.nsu;
    while (six.size() < 6) six.insert(0, "0");
    a.routing = "00" + six;
    a.kind = 0;
    return a;
}

// The layout matters because the same code can differ: "78" means undone for the bank module but
// cancelled for the other. A code not listed for its layout is read as the host's own refusal.
std::string ProbeAnswerMeaning(const std::string& code, Layout layout)
{
    const bool bank = layout == Layout::Bank;
    if (code == "80") return "not in the module's log";
    if (code == "09") return "sent to the host, its answer still awaited";
    if (code == "77") return "approved, the terminal's confirmation still awaited";
    if (code == (bank ? "78" : "86")) return "undone, not confirmed or failed: it does not stand";
    if (!bank && code == "05") return "undone (a partial voucher approval): it does not stand";
    if (!bank && code == "78") return "cancelled: a confirmed cancellation holds it";
    // The bank module answers a sale that a cancellation marked with the sale's own code.
    if (code == "00")
        return bank ? "approved and confirmed, or cancelled since (the sale's own code)" : "approved and confirmed";
    return "the host's answer to it (declined)";
}

bool IsBankConfirmation(const std::string& mti)
{
    return mti == "0202" || mti == "9202" || mti == "9002" || mti == "9820";
}

// Later steps override earlier ones: echoed bits, time and date, response code, approval data,
// then the rule's set and unset. The approval data follow the rule's action, so "approve
// set=39:51" still carries bits 38 and 127.
Answer BuildAnswer(const IsoMessage& request, const Frame& frame, const Rule& rule, uint32_t* reference, Layout layout)
{
    Answer a;
    a.message.header = request.header;
    a.message.mti = rule.answerMti.empty() ? AnswerMti(request.mti) : rule.answerMti;
    for (int bit : kEchoedBits) {
        const auto it = request.fields.find(bit);
        if (it != request.fields.end()) a.message.fields[bit] = it->second;
    }
    // The host's clock is used only when the request brought no time or date to echo.
    if (!a.message.fields.count(12)) a.message.fields[12] = LocalTime("%H%M%S");
    if (!a.message.fields.count(13)) a.message.fields[13] = LocalTime("%m%d");
    const std::string code = rule.action == Action::Decline ? rule.code : std::string("00");
    a.message.fields[39] = code;
    if (code == "00") {
        // Only an approval takes a new reference number, so declines leave no gaps; without a
        // counter it is 1.
        const uint32_t ref = reference ? ++*reference : 1;
        const std::string& mti = request.mti;
        char text[16];
        if (mti == "0100" || mti == "0200" || mti == "0220" || mti == "9200") {
            std::snprintf(text, sizeof text, "A%05u", ref % 100000);
            a.message.fields[38] = text;
        }
        std::snprintf(text, sizeof text, "%09u", ref % 1000000000);
        a.message.fields[127] = text;
        // A 9200 gets an authorisation code above but no receipt, and the bank layout gets none
        // for any MTI.
        if (layout != Layout::Bank && (mti == "0100" || mti == "0200" || mti == "0220"))
            a.message.fields[62] = ApprovalReceipt(request, ref);
    }
    for (const auto& [bit, value] : rule.set) a.message.fields[bit] = value;
    // Runs after the set options, so a bit named in both ends up absent.
    for (int bit : rule.unset) a.message.fields.erase(bit);

    const bool scramble = rule.scramble < 0 ? (frame.kind & kScrambledBit) != 0 : rule.scramble == 1;
    // The low seven bits come from the request unless the rule gives a kind; the scramble flag is
    // decided on its own and added afterwards.
    const int kind = rule.kind < 0 ? (frame.kind & 0x7F) : rule.kind;
    a.kind = uint8_t(kind | (scramble ? kScrambledBit : 0));
    a.routing = frame.routing;
    a.delayMs = rule.delayMs;
    a.copies = rule.copies;
    return a;
}

}  // namespace hostsim
