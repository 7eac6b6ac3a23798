// Log cleaning: every 10 minutes, and soon after the logger starts a new file, remove agent log
// files older than log.logretention and thin out the rest to what log.logtotalsize allows.
//
// Threads: CleanLog runs on a thread of its own; it shares only the configuration record and
// the log directory. A file it removes while the logger writes it is created again by the
// logger's next line. The logger calls RequestCleanLog with its file set's lock held, so that
// only sets a flag; the agent's once-a-second loop calls CleanLogIfRequested, which runs the
// pass there (a new file comes once per log.logsize of lines, so that loop rarely pays for it).
// Passes never overlap: a pass holds a lock of its own while it logs (lock order: that lock,
// then the logger's); the logger never takes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/time/clock.h"
#include "common/time/second_loop.h"

namespace agent::cron {

inline constexpr int64_t kMinLogRetention = 3600;  // seconds

// A log file name's place in the sequence the logger writes: prefix, the date as eight
// digits, the file's number within that day, then the suffix. The number is 0 when the text
// between the date and the first "." is not a number.
struct LogSeq {
  std::string date;
  int64_t number = 0;
};
// False for a name without eight digits after the prefix: such a file is only ever removed
// by age.
bool parseLogSeq(const std::string& name, const std::string& prefix, LogSeq* out);

// Of the numbered files, those to remove so that limit files are kept besides the newest:
// counted back from the newest in (date, number) order, a step within one day is the
// difference of the numbers and a step to an earlier day is 1. Empty when no more than limit
// files are given.
std::vector<std::string> logsToThin(const std::vector<std::pair<std::string, LogSeq>>& files,
                                    int64_t limit);

// One pass.
void cleanLog(common::time::Clock* clock = nullptr);
// Asks for a pass: safe from any thread and under any lock (an atomic flag).
void RequestCleanLog();
// Runs one pass when one was asked for since the last call.
void CleanLogIfRequested(common::time::Clock* clock = nullptr);
// Puts a pass on loop: in its next pass and every 600 passes after. Warns once, now, when
// log.logtotalsize leaves no room beyond the newest file.
constexpr int64_t kCleanLogPasses = 600;
void CleanLog(common::time::SecondLoop& loop);

}  // namespace agent::cron
