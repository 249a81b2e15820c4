// The whole life of a transaction checked against the model of transaction_life_model.h: every
// kind of transaction (credit sale, debit, pre-authorisation, cancellation of today's or of
// yesterday's sale), approved, refused or still unanswered, is walked - with a second terminal
// asking at a time of its own (a second cancellation of the same sale, or a sale of its own) - through
// every sequence of up to three events, of a fault of the log or the link, a restart or a day's
// change and two events and the reversal pass, of the second terminal's request and three events
// of either, through kills at every crash point (the start-up recovery's own included), through
// the sequences of the faults found before and through seeded random walks of up to ten, in the
// module's own code in this process (credit_road_fixture.h: the captured host link, the recorded
// POS link, the log with its faults through the system-call table), in the layout-L0503 and the
// layout-L0502 program. After each step the records, the sale a cancellation cancelled, the host
// frames and the replies are compared with the model, and what must hold whatever the model says
// is judged on the module's own records and frames:
//   - a transaction is reversed at most once; a reversed or undone record (5, 6, 134, 137) the host
//     approved has its one reversal on record, or owed in the retry table where a full disk left it;
//   - a refused transaction is never reversed; nothing the terminal confirmed is reversed;
//   - a sale reads cancelled, marked by one of them, while any approved, unreversed cancellation
//     holds it;
//   - no 0420 leaves after the host's 0430 to it;
//   - confirmations, non-confirmations, the pass and the 0430 get no reply; a request gets one;
//   - at the end of every walk the host's probe answers what the record says; then whatever waits
//     times out, the module restarts and the paced sends run with their retries due, and every
//     transaction has ended: none left in 1, none owing a reversal, none standing with a reversal;
//   - a 0420 the host has not answered goes again at each pass until its retry limit, and again
//     after a restart whose recovery reaches its day; the host's answers are its own account;
//   - a day file of three months ago, with a request and a reversal its run left unanswered, is
//     never touched; the module's day is the walk's clock's;
//   - every record lies in the day file of its own date, and every request, advice and reversal
//     the host got names its record by that date and time (fields 13 and 12), also when midnight
//     passed between the record's insert and the frame's build;
//   - every sale whose approval the terminal got has its receipt row in the reprint store, active
//     once its confirmation went, whatever happened to the batch the host link stored it in (a row
//     the store refused may be missing only where the audit names it).
// The host link's thread keeps the receipts of the answers it takes until nothing more waits for
// it, and stores them together; a terminal's message may take the reprint store before that.
// A restart is the program's own start-up (StartLogAndRecovery) on the walk's clock; the clock
// passes midnight with the module running or stopped for days, or in the middle of a step, at its
// first write to the log; a restart's recovery walk can meet another terminal's request and the
// host's answer to it between its read and its act.
#include "transaction_life_model.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <sqlite3.h>

#include "cancel_marks.h"
#include "corvanet_module.h"
#include "credit_road_fixture.h"
#include "crash_point.h"
#include "host_answer_reply.h"
#include "installed_tree_fixture.h"
#include "kept_answers.h"
#include "kill_points.h"
#include "console_status.h"
#include "log_recovery.h"
#include "log_test_support.h"
#include "module_config.h"
#include "reimpr_cupom_tarvo.h"
#include "request_routing.h"
#include "routing_tables.h"
#include "table_load_fixture.h"
#include "transaction_undo.h"
#include "undo_reach_table.h"

// The model's walks are one translation unit made of the parts below, in this order: the fixture
// of credit_road_fixture.h keeps the frames and replies it captures in this file's own copy, so
// every part that drives or reads the module must see the same one. The order is also the order
// the tests are listed and run in.
//
// The harness: the system-call seams, the events of the alphabet and what each does to the module.
#include "transaction_life_model_plant.h"
// The judge: the module's records and frames read back, compared with the model at each step and
// judged at the end of every walk.
#include "transaction_life_model_judge.h"
// The searches: walks played from snapshots, the exhaustive searches, the kills at each crash point.
#include "transaction_life_model_searches.h"
// The named walks: the sequences of the faults found before, each walked to its end.
#include "transaction_life_model_walks.h"
// The offline sale and the cash withdrawal beside the model's events.
#include "transaction_life_model_offline.h"
// The seeded random walks and a fault at each place of each step.
#include "transaction_life_model_random_walks.h"
// A sale's own terminal beside its cancellation.
#include "transaction_life_model_cancellation.h"
// The walks rooted at the sale's approval: their own alphabet, harness and judge ...
#include "transaction_life_model_approval.h"
// ... their named walks ...
#include "transaction_life_model_approval_walks.h"
// ... and their searches and random walks, in shards.
#include "transaction_life_model_approval_searches.h"
