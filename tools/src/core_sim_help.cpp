// The command line of tarvo_core_sim (see core_sim_help.h).
#include "core_sim_help.h"

namespace coresim {

namespace {

// Each row holds a name, a placeholder for its argument (empty when it takes none) and the help
// text. Run() uses these tables only to accept or refuse a name; its own branches read the values
// and check their ranges. A new option therefore needs a row here and a branch there: without the
// row it is refused as unknown, without the branch the run stops with "listed but not handled".
// The defaults and limits in the texts are plain words, so a changed constant must be changed here
// by hand: 45000, for one, is kDefaultReplyWaitMs, (30 + 15) * 1000.
const simcommon::CommandItem kOptions[] = {
    {"--module", "ID", "module id (0 to 1679615); before the first queue step"},
    {"--base", "DIR", "installation base directory, made current (default $TARVO_DIR, else /Tarvo)"},
    {"--key-file", "PATH", "payload-cipher key file (default etc/ipccipher.key)"},
    {"--legacy", "", "legacy queue format of \"legado\" builds (no control messages)"},
    {"--timeout", "MS", "wait for each reply and the console's token (default 45000: past a module's answer time-out)"},
    {"--open-timeout", "MS", "wait for the module's queue and its 4096, or for the console (default 30000)"},
    {"--no-wait-open", "", "do not wait for the module's 4096 (the module already runs)"},
    {"--no-answer", "", "do not answer the module's 4096"},
    {"--replies", "N", "replies awaited after each request step (default 1; registrations not counted)"},
    {"--version", "N", "request header: version (default 768)"},
    {"--type", "N", "request header: message type (default 1)"},
    {"--code", "N", "request header: transaction code (default 1)"},
    {"--terminal-id", "TEXT", "request header: terminal id (default TERM0001)"},
    {"--terminal-number", "NNN", "request header: terminal number (default 001)"},
    {"--nid", "N", "request header: NID (default 1)"},
    {"--reference", "N", "request header: reference word (default 0)"},
    {"--company", "CODE", "request header: company code (default DEMO0001, as tarvo_install's)"},
    {"--field", "TEXT", "a field (TAG:value or positional) for the next request; repeatable"},
    {"--card", "PAN", "card number of --credit and --credit-typed"},
    {"--amount", "CENTS", "amount of --credit and --credit-typed"},
    {"--expiry", "MMYY", "card expiry of --credit and --credit-typed"},
    {"--track2", "TEXT", "card data of --credit (default PAN=YYMM101 from --card and --expiry)"},
    {"--installments", "NN", "instalments of --credit and --credit-typed (default 00)"},
    {"--fee", "CENTS", "fee of --credit and --credit-typed (default empty)"},
    {"--pin-block", "HEX", "PIN block of --credit, --debit, --preauth and --capture (default empty)"},
    {"--family", "corvanet|bank", "request layouts of --debit, --preauth, --capture, --cancel (bank: default for --module 21)"},
    {"--answer-timeout", "S", "company record of --write-company: the module's answer time-out (default 30)"},
    {"--block", "TEXT", "company record of --write-company: the module's 15 characters (default 000000000000001)"},
    {"--pre-dated", "TEXT", "company record of --write-company: 4 bytes at offset 88 (default zeros)"},
};

// Several steps build on what earlier ones left in the Runner. The confirmations and --cancel need
// a 'Z' item of at least 10 characters, from a reply or from --last-z, and end with a usage error
// without it. With --last-z 0315000042 and module 7, the Corvanet --cancel sends the one field
// "031500004207", the module id filling in the missing last two digits; the bank layout sends NSU
// 000042, the byte 0x04 and the date turned round to 1503. --last-z, --operator-messages, --sleep
// and --write-company never set up the queues, so they also run without --module.
const simcommon::CommandItem kSteps[] = {
    {"--open-terminal", "", "request type 1, code 1 (terminal open), then its replies"},
    {"--close-terminal", "", "request type 1, code 2 (terminal close), then its replies"},
    {"--credit", "", "credit sale, card swiped (code 48): amount, track 2, instalments, fee, PIN block"},
    {"--credit-typed", "", "credit sale, card typed (code 50): card, amount, expiry, instalments, fee"},
    {"--debit", "", "debit sale, card swiped (code 32): amount, track 2, PIN block; host frame 0200"},
    {"--preauth", "", "pre-authorisation (code 18, \"0\"): track 2, amount, PIN block; 0100 (bank: 0200)"},
    {"--capture", "", "its capture (code 18, \"3\"; bank: of the last reply's sale); 0220 (bank: 0200)"},
    {"--cancel", "", "cancellation of the last reply's 'Z' sale or --last-z (58; bank: 54 with card, amount); 0400"},
    {"--undo", "", "undo (type 2) of the last request, NID + 1, then its reply; the sale's reversal 0420"},
    {"--confirm", "", "type 128 for the last reply's 'Z' item (date and NSU); no reply awaited"},
    {"--not-confirm", "", "type 129, the same"},
    {"--pending-confirm", "", "type 134 (confirmation of a pending transaction), the same"},
    {"--pending-not-confirm", "", "type 135, the same"},
    {"--last-z", "MMDDNNNNNN", "as if the last reply had carried this 'Z' item (for --confirm)"},
    {"--send", "", "a request from the header options and the --field texts, then its replies"},
    {"--request-file", "FILE", "requests from a file (format in tools/README.md)"},
    {"--send-hex", "HEX", "these bytes as one request, enciphered; no reply awaited"},
    {"--send-plain-hex", "HEX", "these bytes as they are; no reply awaited"},
    {"--control", "CODE", "send 4096 (then await the module's 8192) or 8192"},
    {"--expect-reply", "", "wait for one reply, whatever it answers"},
    {"--listen", "MS", "print every event for MS ms (0: until SIGTERM/SIGINT)"},
    {"--operator-messages", "", "take the module's operator messages off the tree now and print them"},
    {"--sleep", "MS", "pause for MS milliseconds"},
    {"--drop-queue", "", "the core's output queue goes away (to test the module's retries)"},
    {"--write-company", "CODE", "write config/CODE.cnf (688 bytes, owner-only)"},
};

// Only --console-accept and --console-serve wait for a console to connect. The steps that send
// something or hand over the token end with a usage error while none is connected, so one of those
// two has to come first. --console-send-hex is the one row here whose placeholder stands for two
// arguments, which Run() reads one after the other. A LIST such as "1:abc,2:def" gives processes 1
// and 2; a number above 999 or an entry without a colon refuses the whole list.
const simcommon::CommandItem kConsoleSteps[] = {
    {"--console-accept", "", "create the console pipe, wait (--open-timeout) for the console and its token"},
    {"--console-line", "TEXT", "send a console line (message 4)"},
    {"--console-message", "TEXT", "send a message for the operator (message 5)"},
    {"--console-running", "LIST", "send the running-process list (message 3); LIST is NUMBER:NAME,..."},
    {"--console-deactivated", "LIST", "send the deactivated-process list (message 6)"},
    {"--console-send-hex", "CODE HEX", "send one record with this code and payload"},
    {"--console-token", "", "hand the token over and wait (--timeout) for it; prints the request"},
    {"--console-serve", "MS", "pass the token back and forth for MS ms (0: until SIGTERM/SIGINT)"},
    {"--console-disconnect", "", "drop the console's connection"},
};

}  // namespace

// The span refers to the constant array itself, so nothing is copied and it stays valid for the
// whole run. Its length comes from the array, so an added row reaches both the lookup and the help
// without a count to update.
std::span<const simcommon::CommandItem> CoreSimOptions()
{
    return kOptions;
}

std::span<const simcommon::CommandItem> CoreSimSteps()
{
    return kSteps;
}

std::span<const simcommon::CommandItem> CoreSimConsoleSteps()
{
    return kConsoleSteps;
}

// Searches the options first, then the queue steps, then the console steps, and returns the first
// hit. A name must therefore be unique across all three tables, or the later row is never found.
const simcommon::CommandItem* FindCoreSimItem(const std::string& name)
{
    // The list is built from the accessors because its elements must share one type; the arrays
    // themselves have different lengths and could not be listed directly.
    for (std::span<const simcommon::CommandItem> items : {CoreSimOptions(), CoreSimSteps(), CoreSimConsoleSteps()})
        if (const simcommon::CommandItem* item = simcommon::FindCommandItem(items, name)) return item;
    // Run() turns null into "unknown argument" and exit code 1. That includes --help and -h
    // anywhere but in first place, as they have no row in the tables.
    return nullptr;
}

// Run() prints this with exit code 0 for --help or -h as the first argument, and with exit code 1
// when there are no arguments.
std::string CoreSimHelp()
{
    // The -h line is written out, with its column aligned by hand, because it comes from no table.
    // The exit codes repeat the ExitCode values of tarvo_core_sim.cpp and have to change with
    // them. Among the options, --module, --key-file and --legacy must precede the first queue
    // step, since the queues are started once with the settings known by then.
    return "usage: tarvo_core_sim [--module ID] [--base DIR] [options] [steps...]\n"
           "Plays the server core: a module's POS queues (requests in, replies printed) and the\n"
           "operator console's conversation pipe.\n"
           "Options and steps are taken in order: an option applies only to the steps after it\n"
           "(one given after the last step changes nothing).\n"
           "\n"
           "Options:\n"
           "  -h, --help                  print this text and exit (as the first argument)\n" +
           simcommon::CommandItemLines(CoreSimOptions()) +
           "\n"
           "Steps (on the module's POS queues; the queues are set up at the first):\n" +
           simcommon::CommandItemLines(CoreSimSteps()) +
           "\n"
           "Console steps (on the console's pipe; no --module needed):\n" +
           simcommon::CommandItemLines(CoreSimConsoleSteps()) +
           "\n"
           "Exit codes: 0 done; 1 usage or set-up error; 2 time-out (\"no reply in time\"); 3 queue\n"
           "failure; 4 interrupted (Ctrl-C or SIGTERM before the steps were done; --listen 0 and\n"
           "--console-serve 0 end with 0 on it). tools/README.md describes the request file and every\n"
           "output line.\n";
}

}  // namespace coresim
