// What a run of the agent delivered, told from the requests the test service recorded: every
// value is counted once per copy received, a series is a metric with its tags, and a gap is the
// step between two neighbouring timestamps of one series beyond its own frequency.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "message/proto3/orvex3/orvex3.pb.h"

namespace tools::transfer_sink {

struct SeriesGap {
  std::string series;  // "metric|tags"
  int64_t from = 0;    // the timestamps either side of the gap
  int64_t to = 0;
  int64_t frequency = 0;
};

struct DeliveryAudit {
  int64_t received = 0;    // values, every copy
  int64_t distinct = 0;    // distinct (metric, tags, timestamp, value)
  int64_t duplicates = 0;  // received - distinct
  int64_t series = 0;
  // Slots missing inside each series' own span: (to - from) / frequency - 1 summed over its
  // gaps, for gaps not covered by a pause given to Audit.
  int64_t missingSlots = 0;
  SeriesGap largest;            // the widest step of any series (pauses included)
  SeriesGap widest;             // the widest step outside the pauses
  std::vector<SeriesGap> gaps;  // every step wider than 1.5 frequencies outside the pauses
};

// A window in which the agent did not run: a gap from at most one frequency before `from` to at
// most two after `to` is no loss. A gap elsewhere is a loss or a stall in collecting (a starved
// host skips rounds); telling them apart needs the collectors' own count.
struct Pause {
  int64_t from = 0;
  int64_t to = 0;
};

DeliveryAudit Audit(const std::vector<orvex3::TransferRequest>& updates,
                    const std::vector<Pause>& pauses = {});

std::string Describe(const DeliveryAudit& a);

}  // namespace tools::transfer_sink
