// The local spool: batches that could not be delivered are appended to files named by their
// start time (one JSON metric value per line), and one re-sender per directory sends finished
// files again, newest first, in batches of 1000.
//
// Threads: appends come from the send queue's thread (holding the queue's mutex) and from plugin
// runs; writeMu_ serialises every writer, since the file-name choice starts (truncates) a file
// named by the current second and two writers in one second would truncate each other's. Each
// directory is listed by the once-a-second loop and its files are read by its own re-sender
// thread. A file is written only during its first resend.splittime seconds and read only after,
// and the per-name writing flag covers an append still running when that window ends.
// Lock order: the send queue's mutex, then writeMu_, then fileStateMu_.
//
// One job per file: spool_writer.cc appends batches, spool_journal.cc writes and recovers the
// journals, spool_scan.cc expires and lists files, spool_resender.cc reads them back and
// delivers them; spool_files.h holds what they share about the files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "agent/config/config.h"
#include "agent/grpc/transfer.h"
#include "common/random/random.h"
#include "common/time/clock.h"
#include "common/time/second_loop.h"

namespace agent::cache {

using MetricValues = agent::grpc::MetricValues;

// One spool's counters, under the names the statistics endpoint shows. T is
// std::atomic<int64_t> for the live counters and int64_t for a snapshot.
template <class T>
struct SpoolStatsOf {
  T UnmarshalFailedNum{0};  // spool lines that failed to decode when read back
  T DroppedNum{0};          // values given up: nowhere to spool them (no directory, or the
                            // spool file could not be written), or never deliverable
  T UnreadableNum{0};       // entries the re-sender can never read (FIFO, directory, link...)
  T NoRoomNum{0};           // times a spool directory ran out of room
};
using SpoolSnapshot = SpoolStatsOf<int64_t>;
struct SpoolStats : SpoolStatsOf<std::atomic<int64_t>> {
  using Values = SpoolSnapshot;
  SpoolSnapshot Snapshot() const;
};

// A line longer than this is corrupt (a value the agent writes is far shorter).
inline constexpr size_t kMaxSpoolLine = 16 << 20;
// Read errors in a row after which a file is left for this scan.
inline constexpr int kMaxReadErrors = 3;
// Unreadable entries remembered so as to be reported once each.
inline constexpr size_t kMaxUnreadableRemembered = 1024;
inline constexpr int64_t kReadBatch = 1000;
inline constexpr int64_t kWaitTime = 33;  // 5 / 0.15, truncated

// The send queue's journals, one per service (see agent/cache/journal.h): fixed names that are
// not decimal, which the directory scans pass over without a word, as they pass over the names
// a journal is kept under until it is recovered ("<name>.<digits>", "<name>.tmp").
inline constexpr const char* kJournalName = ".inflight";
inline constexpr const char* kGrayJournalName = ".inflight-gray";
bool IsJournalName(const std::string& name);

// Whether two directory settings name one directory (the same path once normalised, or the
// same directory on disk).
bool SameDir(const std::string& a, const std::string& b);

struct SpoolDeps {
  common::time::Clock* clock = nullptr;      // default: the system clock
  common::random::Random* random = nullptr;  // default: the system random source
  grpc::TransferClient* transfer = nullptr;  // default: the gRPC transfer client
};

class Spool {
 public:
  explicit Spool(SpoolDeps deps = {});

  // Appends batch to the current spool file of dataFileAddr. Every failure is logged, and the
  // values it lost are counted in DroppedNum; the first one is returned.
  absl::Status startToStore(const std::string& dataFileAddr, const MetricValues& batch);
  // Appends batch to the spool of one service: resend.datadir, or resend.datadirgray for the
  // gray service. A gray batch is dropped (DroppedNum) when both settings name one directory:
  // that directory is re-sent to the transfer service only, which already has its own copy.
  // False when the batch was dropped so, no directory is configured, or it could not all be
  // written (dropped, logged and counted).
  bool StoreFor(bool gray, const MetricValues& batch);
  // The file to append to, starting a new one when needed; "" on failure. Takes the writer
  // lock, so that no other writer starts (truncates) a file of the same second meanwhile.
  std::string getDataFileName(const std::string& dataDir);
  // Appends pbArr to the file path, as startToStore reports: a file that cannot be opened
  // loses the batch, a failed write (the last one included) or close the values it held.
  absl::Status StoreThroughBuff(const std::string& path, const MetricValues& pbArr);

  // What a store without giving up wrote, and what it could not.
  struct StoreOutcome {
    absl::Status status;     // the first failure
    int64_t written = 0;     // values whose lines the kernel took
    MetricValues unwritten;  // the others, in order
  };
  // Appends batch to the current spool file of dir without giving anything up: the caller
  // keeps what could not be written (the send queue holds it, its journal keeps it on disk).
  StoreOutcome StoreIn(const std::string& dir, const MetricValues& batch);
  // StoreIn for the spool of one service, as StoreFor chooses it; nothing is written for a
  // gray batch when both settings name one directory, or when no directory is set (status
  // FailedPrecondition: there is nowhere to keep it).
  StoreOutcome TryStoreFor(bool gray, const MetricValues& batch, const config::GlobalConfig& cfg);

  // A directory short of room is a state, not a stream of errors: the first write that fails
  // for lack of room (ENOSPC, EDQUOT, EFBIG) or a journal held back by its reserve logs one
  // ERROR line, and the first success after it (of both users) one line with how long it
  // lasted and the values given up meanwhile.
  enum class RoomUser { kSpool, kJournal };
  void RoomShort(const std::string& dir, RoomUser who, int err);
  void RoomBack(const std::string& dir, RoomUser who);
  bool RoomIsShort(const std::string& dir);
  // Counts values given up for dir (DroppedNum and the directory's own count).
  void Dropped(const std::string& dir, int64_t values);

  // One directory's figures for gauges: what was written to it and given up for it since the
  // start, whether it is short of room, and its spool files now (journals left out; listed on
  // each call).
  struct DirSnapshot {
    int64_t spooled = 0;
    int64_t dropped = 0;
    bool noRoom = false;
    int64_t files = 0;
    int64_t bytes = 0;  // apparent sizes (a re-sent file's delivered part is a hole)
  };
  DirSnapshot Dir(const std::string& dir);

  void ModifyFileState(const std::string& name, bool writing);
  bool GetFileState(const std::string& name);

  // Deletes expired files; lists the finished ones, ascending.
  std::vector<int64_t> getFileNameArr(const std::string& dataDir, int64_t nowTime);
  // Re-sends one file; true when it was delivered and deleted.
  bool ReadThroughBuff(const std::string& path);
  // Up to three attempts. A batch the service refuses as invalid (INVALID_ARGUMENT, the only
  // answer taken as final) is bisected; the values it still refuses are dropped (DroppedNum)
  // only when it accepted others of the batch. On false, value holds what is left to deliver.
  bool sendData(MetricValues& value, bool gray);
  // sendData again after random pauses until it succeeds or newer finished data appears.
  bool persistentSend(MetricValues& mvs, bool gray, int64_t waitTime);
  bool checkLatestFileChange();

  // One scan of a directory with its deliveries, on the calling thread.
  void ScanOnce(const std::string& dataDir);
  // Has loop list dataDir once a second. When finished files are listed, the directory's own
  // re-sender thread delivers them, newest first; the listing resumes on the first pass at
  // least a second after the delivery ends. The thread sleeps without a timer in between.
  // A second call for a directory already re-sent does nothing.
  void FillPointTimmer(const std::string& dataDir, common::time::SecondLoop& loop);
  // Which service a directory's files go to: the gray one for resend.datadirgray, unless it is
  // also resend.datadir; any other directory goes to the transfer service.
  static bool ResendsToGray(const std::string& dataDir);

  int64_t RandInt(int64_t rangeNum);
  SpoolStats& Statistics() { return stats_; }
  int64_t storeTimeStamp() const { return storeTimeStamp_.load(); }
  int64_t LatestFileName() const { return LatestFileName_.load(); }

 private:
  common::time::Clock& clock() { return *clock_; }
  enum class ReadResult { kDelivered, kSkipped, kFailed };
  // kSkipped: the entry is not a readable regular file, or reading it kept failing.
  ReadResult readFile(const std::string& path, bool gray);
  // Logs (and counts) an entry that cannot be read, once for as long as it stays the same
  // entry; returns kSkipped.
  ReadResult skipUnreadable(const std::string& path, const std::string& why);
  // Lists the finished files of dataDir, ascending, and the paths of the expired ones, without
  // deleting anything.
  std::vector<int64_t> listFiles(const std::string& dataDir, int64_t nowTime,
                                 std::vector<std::string>* expired);
  // The finished files of dataDir, ascending; the newest is remembered as LatestFileName_.
  std::vector<int64_t> listFinished(const std::string& dataDir);
  void deliverFiles(const std::string& dataDir, const std::vector<int64_t>& files, bool gray);
  // REQUIRES: writeMu_ held.
  StoreOutcome storeLocked(const std::string& dataFileAddr, const MetricValues& batch);
  StoreOutcome appendLocked(const std::string& path, const MetricValues& pbArr);
  std::string getDataFileNameLocked(const std::string& dataDir);
  // Counts what a giving-up store lost as dropped.
  absl::Status giveUp(const std::string& dir, const StoreOutcome& out);
  // Logs an entry of a spool directory that is no spool file, once per name.
  void invalidName(const char* where, const std::string& dataDir, const std::string& name,
                   const std::string& err);
  // One batch read from a file, cut into requests the service can take, each delivered as a
  // batch of its own; false when one of them could not be delivered.
  // delivered runs once the whole batch is delivered, before the pause that follows it.
  bool deliver(MetricValues& batch, bool gray, bool last,
               const std::function<void()>& delivered = {});
  absl::Status attempts(MetricValues& value, bool gray);
  // Halves of a batch refused with INVALID_ARGUMENT, sent on their own, recursively.
  struct Bisection;
  bool bisect(MetricValues& value, bool gray);
  void bisectPart(MetricValues& part, bool gray, Bisection& b);

  common::time::Clock* clock_;
  common::random::Random* random_;
  grpc::TransferClient* transfer_;
  SpoolStats stats_;
  std::atomic<int64_t> storeTimeStamp_{0};
  std::atomic<int64_t> LatestFileName_{0};

  struct FileStateLock {
    bool IsWriting = false;
    int64_t setAt = 0;
  };
  std::mutex fileStateMu_;
  std::map<std::string, FileStateLock> FileStateMap;  // guarded by fileStateMu_
  int64_t lastSweep_ = 0;                             // guarded by fileStateMu_

  std::mutex writeMu_;  // serialises the writers of spool and journal files

  // Entries already reported as unreadable, by path, with what they were (device, inode, type),
  // so that a new entry under the same name is reported again.
  struct EntryId {
    uint64_t dev = 0, ino = 0;
    uint32_t type = 0;
    bool operator==(const EntryId&) const = default;
  };
  std::mutex unreadableMu_;
  std::map<std::string, EntryId> unreadable_;  // guarded by unreadableMu_

  // Per directory: its room state and the invalid names already reported.
  struct DirState {
    bool spoolShort = false, journalShort = false;
    int64_t since = 0;    // Unix second the state began
    int64_t givenUp = 0;  // values given up since
    int64_t spooled = 0, dropped = 0;
    std::vector<std::string> invalid;
  };
  std::mutex dirMu_;
  std::map<std::string, DirState> dirs_;  // guarded by dirMu_

  std::mutex resentMu_;
  std::vector<std::string> resentDirs_;  // guarded by resentMu_: directories with a re-sender
};

// The process-wide spool (its statistics are the agent's).
Spool& GlobalSpool();

// Logs a WARN when the retention is not longer than the split time (every file would then be
// deleted unsent).
void CheckSpoolSettings();

}  // namespace agent::cache
