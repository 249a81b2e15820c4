// The command line of tarvo_host_sim (see host_sim_help.h).
#include "host_sim_help.h"

namespace hostsim {

namespace {

// Keeps the options, rule actions and rule options of the command line in three tables and builds
// the help text from them. Only the option table is handed out, as a span and through a lookup by
// name, so the names that can be found and the option lines in the help come from one place. The
// two rule tables serve the help text alone. An option's middle column names its value and is
// empty when it takes none.
const simcommon::CommandItem kOptions[] = {
    {"--network", "N", "network, which is the module id (0 to 65535); required"},
    {"--base", "DIR", "installation base directory, made current (default $TARVO_DIR, else /Tarvo)"},
    {"--key-file", "PATH", "payload-cipher key file (default etc/ipccipher.key)"},
    {"--scramblers", "PATH", "host scrambler constants (default etc/scramblers.key)"},
    {"--rule", "TEXT", "one rule (below); repeatable; the first rule that matches a request answers it"},
    {"--script", "FILE", "rules from a file, one a line (blank and '#' lines skipped); repeatable"},
    {"--default", "TEXT", "action for a request no rule matches (default approve)"},
    {"--approve", "", "short for --default approve"},
    {"--silent", "", "short for --default silent (in the bank layout also no sign-on answer)"},
    {"--decline", "CODE", "short for --default \"decline CODE\""},
    {"--late", "MS", "short for --default \"late MS\""},
    {"--twice", "", "short for --default twice"},
    {"--tables", "FILE", "tables for table loads (format in tools/README.md)"},
    {"--no-new-tables", "", "the sign-on answer of --tables says N (no new tables) instead of S"},
    {"--frames", "N", "end once N request frames were handled and their answers sent"},
    {"--until", "MTI", "end once the module sent a request of this MTI and its answer, if any, went out"},
    {"--duration", "MS", "end MS ms after the start, the wait for the module's queue included (exit 2 when --frames or --until was not reached; default no end)"},
    {"--open-timeout", "MS", "wait for the module's queue (default 30000)"},
    {"--verbose", "", "print every field of every request (card data masked)"},
    {"--quiet", "", "no line per frame: only the ready line, discards and errors"},
    {"--probe", "E:NSU:MMDD[:T[:REF]]", "send the host's own probe 0600 about that transaction (REF: bit 127); repeatable"},
    {"--layout", "L0503|bank", "the module's host layout (default L0503; bank implies --verbose)"},
};

// An action's value has its own column because it is written as a separate word, as in "0200
// decline 51" or "* late 500".
const simcommon::CommandItem kActions[] = {
    {"approve", "", "bit 39 \"00\""},
    {"decline", "CODE", "bit 39 CODE (2 letters or digits)"},
    {"silent", "", "no answer"},
    {"late", "MS", "approve, MS ms late"},
    {"twice", "", "approve, two copies"},
};

// Here the value is part of the name, since a rule option is one word such as late=500, and the
// middle column stays empty. One entry may show two spellings, as "copies=N, twice" does, so these
// names are text to display and not keys for matching a rule.
const simcommon::CommandItem kRuleOptions[] = {
    {"late=MS", "", "send the answer MS ms late"},
    {"copies=N, twice", "", "send N (2) copies"},
    {"times=N", "", "the rule answers N requests, then the next matching rule does"},
    {"proc=NNNNNN", "", "match only requests with this processing code (bit 3)"},
    {"match=BIT:VALUE", "", "match only requests whose field BIT holds VALUE (%HH escapes)"},
    {"set=BIT:VALUE", "", "put a field into the answer (%HH escapes)"},
    {"unset=BIT", "", "leave a field out of the answer"},
    {"kind=N", "", "kind of the answer frame (0-127; default the request's)"},
    {"mti=NNNN", "", "the answer's MTI instead of the request's + 10"},
    {"scramble, plain", "", "answer scrambled or not (default as the request came)"},
    {"probe, probe=MS", "", "MS ms after the answer, a probe 0600 about the request's transaction"},
    {"probe-ref", "", "with probe: the probe also carries the answer's host reference (bit 127)"},
};

}  // namespace

// The span points at a static array, so callers may keep it for the whole run, and its length
// follows the table with no count to maintain.
std::span<const simcommon::CommandItem> HostSimOptions()
{
    return kOptions;
}

// Searches the same entries the help prints. -h and --help are not among them, so a caller has to
// deal with those before looking a name up here.
const simcommon::CommandItem* FindHostSimOption(const std::string& name)
{
    return simcommon::FindCommandItem(HostSimOptions(), name);
}

std::string HostSimHelp()
{
    // Fixed text and generated lines form one string, so a new table entry shows up without a
    // change here. The -h line is written by hand because kOptions has no entry for it.
    return "usage: tarvo_host_sim --network N [options] [--rule TEXT]... [--script FILE]\n"
           "Plays the communication driver and the acquirer's host of one network: reads the\n"
           "module's host requests and answers them as the rules say.\n"
           "Options may come in any order and apply to the whole run, which starts once they are\n"
           "read (of --default and its short forms the last counts); the rules are tried in\n"
           "order, those of --rule before those of --script files.\n"
           "\n"
           "Options:\n"
           "  -h, --help                  print this text and exit (as the first argument)\n" +
           simcommon::CommandItemLines(HostSimOptions()) +
           "\n"
           "Rule: \"MTI ACTION [rule options]\", MTI 4 digits or * for any request. Actions:\n" +
           simcommon::CommandItemLines(kActions) +
           "Rule options:\n" +
           simcommon::CommandItemLines(kRuleOptions) +
           "\n"
           "Exit codes: 0 done (also after SIGTERM/SIGINT); 1 usage or set-up error; 2 time-out; 3\n"
           "queue failure. tools/README.md describes every output line.\n";
}

}  // namespace hostsim
