// Transactions' lives against the table of transaction_life_model.h: named sequences (the faults
// seen in the field), every sequence of up to three events after a credit sale and of two after
// the other kinds, and seeded random walks over up to three terminals, run through the module's
// own code (reception, answer handling, main-loop pass, undo thread, and the program's own
// start-up for a restart) with the host link captured, the log made to fail on cue (every read,
// every file opening, every write, only the writes of one record, or only the reads made under the module mutex; or, in the place
// sweep, one read or write of the log or one write of the journal at a time, each named by where
// the module makes it) and kills made in a forked child. The clock the test sets is the module's: the walks cross midnight and go on
// days (D+1, D+2, D+5) with their records dated as the clock says; the host may lose its 0430s;
// other terminals may fill the time-out table, its requests' room or its reversals'. Every event offered is played, also one that leaves
// the model's picture as it was. After each step the records (their state, card copy and date),
// the frames, the replies and the host probe's answer are compared with the table; what must hold
// whatever the table says is judged on the module's own log records and frames:
//   - every transaction the host approved (or never answered) ends, once the terminal's last word
//     and the paced sends are done, confirmed or reversed (its 0420 with the card, answered), not
//     both; nothing refused or confirmed is reversed; no 0420 goes after its 0430;
//   - a sale reads cancelled while an approved, unreversed cancellation holds it;
//   - a main-loop pass waits at most once for the link's room, and nothing waits for it with the
//     module mutex held;
//   - a message the protocol answers with nothing gets nothing; a request gets at most one reply;
//   - a transaction is of one day: its record's date is the day file it lies in, and its
//     request's fields 7 and 13 and its 0202's and 0420's field 13 carry that day (a sale built
//     in a day's last second and logged after its midnight too);
//   - a record rewritten under the module mutex was read under it in the same step (the place
//     sweep's counting runs);
//   - once a restart and the answer time-out are past, nothing of the recovery's reach still
//     awaits its answer; what was kept for a later pass is done by the end of the walk, and
//     nothing is left on the paced sender's list;
//   - what a terminal was told refused does not stand approved at the host, and what it was told
//     approved is not reversed unless the terminal gave it up (a pre-authorisation that timed
//     out takes no reversal); a cancellation's original reads cancelled exactly while a
//     cancellation of it stands, and an original awaiting its confirmation ends confirmed.
// The end of every walk is judged twice: after a day of the module's passes with no restart
// (crossing midnight: what the walk left owed must be done by the passes alone), then after an
// ordinary restart two days later.
// Besides the sales, the walks play cancellations (54 of a confirmed sale, 58 of a sale awaiting
// its confirmation, and a new one after either ended), the module's own records logged under the
// terminal (its company's opening anew, a table load), an undo whose search comes after the
// terminal's next request, the chip's refusal at the end, and deaths part way through a write
// (between a record's two parts, inside the journal's write).
// The searches rooted at the sale's approval walk the window while a cancellation of it (its own
// terminal's 58, another terminal's 54) is with the host: the sale's own words there, the host's
// answer after them, kills at every crash point the steps reach. A terminal's word killed at any
// point is finished by the restart (a 128, 129, 135 or 134 takes no reply, so its terminal never
// says it again); a terminal whose latest request had no reply undoes it at the walk's end; every
// walk ends judged against the host's view of each transaction (its probe), and no cancellation
// may stand over a sale the host reversed.
// The searches are split into shards by their first two events, each shard a test of its own.
// A failure names its whole sequence (a walk also its seed) and the line that replays it.
#include <gtest/gtest.h>

#include <chrono>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bank_link_fixture.h"
#include "bank_sale_maker.h"
#include "crash_point.h"
#include "crash_points.h"
#include "exchange_expiry.h"
#include "fault_places.h"
#include "host_load.h"
#include "host_sim.h"
#include "kept_outcomes.h"
#include "kept_requests.h"
#include "leresp.h"
#include "nbibllog.h"
#include "reversal_sequence.h"
#include "nv_memory.h"
#include "nv_syscall.h"
#include "nv_sync.h"
#include "owed_journal.h"
#include "timeout_table.h"
#include "transaction_life_model.h"
#include "tvodravo.h"
#include "utilities.h"
#include "undo.h"

// The model's walks are one translation unit made of the parts below, in this order: the host link
// the fixture captures, the log's fault hooks and the module's clocks are this file's own
// (anonymous-namespace state the module's seams point at), so every part that drives or reads the
// module must see the same ones. The order is also the order the tests are listed and run in.
// Where to add:
//   - a new event: its value in transaction_life_model_events.h, its rows and step in
//     transaction_life_model.cpp, its case in Act() (transaction_life_model_plant.h), and for the
//     searches to draw it, Candidates() (transaction_life_model_searches.h);
//   - a new rule: transaction_life_model_judge.h (Rules() at each step, Judge() at each end);
//   - a new named walk: a row in transaction_life_model_walks.h; one with its own set-up or
//     checks: transaction_life_model_cases.h; a new search: transaction_life_model_searches.h.
//
// The harness: the host link, the log's faults, the clocks, the passes and the restart, and the
// fixture TransactionLife that plays each event of the alphabet on the module.
#include "transaction_life_model_plant.h"
// The judge: the frames, replies and records read back, compared with the table at each step and
// judged at the end of every walk.
#include "transaction_life_model_judge.h"
// The named walks: the sequences of the faults found before, each walked to its end.
#include "transaction_life_model_walks.h"
// The searches: every sequence up to a depth, in shards, the place sweep and the random walks.
#include "transaction_life_model_searches.h"
// The walks of one case each, with a set-up of their own.
#include "transaction_life_model_cases.h"
