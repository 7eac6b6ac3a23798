// The local spool: batches that could not be delivered are appended to files named by their
// start time (one JSON metric value per line), and one re-sender per directory sends finished
// files again, newest first, in batches of 1000.
//
// One SpoolDir object per directory is its writer, its scan and its re-sender; the Spool holds
// them and what they share.
//
// Threads: appends come from the send queue's thread (holding the queue's mutex) and from plugin
// runs; the spool's writer lock serialises every writer, since the file-name choice starts
// (truncates) a file named by the current second and two writers in one second would truncate
// each other's. Each directory is listed by the once-a-second loop and its files are read by its
// own re-sender thread. A file is written only during its first resend.splittime seconds and
// read only after, and the per-name writing flag covers an append still running when that
// window ends. Lock order: the send queue's mutex (or a journal's), then the writer lock, then a
// directory's state lock or the file-state lock; the registry of directories (At) is locked
// only while a directory is looked up or made.
//
// One job per file: spool_writer.cc appends batches, journal.cc writes and recovers the
// journals, spool_scan.cc lists and expires files, spool_resender.cc reads them back and
// delivers them; spool_files.h holds what they share about the files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// The settings one spool pass works with: taken from the configuration once where the pass
// starts (a store, a scan, a re-send) and passed down, so that a reload in the middle of a pass
// cannot give it two minds.
struct SpoolSettings {
  int64_t splittime = 0;
  int64_t retentiontime = 0;
  std::string datadir;
  std::string datadirgray;

  static SpoolSettings From(const config::GlobalConfig& cfg);
  // From the current configuration.
  static SpoolSettings Current();
  // Which service a directory's files go to: the gray one for resend.datadirgray, unless it is
  // also resend.datadir; any other directory goes to the transfer service.
  bool ResendsToGray(const std::string& dir) const;
};

class Spool;

// One spool directory: its writer, its scan and its re-sender. Every public method takes the
// locks it needs; none asks its caller to hold one.
class SpoolDir {
 public:
  SpoolDir(Spool& spool, std::string dir, bool gray);
  SpoolDir(const SpoolDir&) = delete;
  SpoolDir& operator=(const SpoolDir&) = delete;

  const std::string& path() const { return dir_; }
  // Whether its files are re-sent to the gray service (chosen once: a reload does not move a
  // directory to the other service).
  bool gray() const { return gray_; }

  // --- The writer ---
  // What a store without giving up wrote, and what it could not.
  struct StoreOutcome {
    absl::Status status;     // the first failure
    int64_t written = 0;     // values whose lines the kernel took
    MetricValues unwritten;  // the others, in order
  };
  // Appends batch to the current spool file, starting a new one when needed, without giving
  // anything up: the caller keeps what could not be written (the send queue holds it, its
  // journal keeps it on disk).
  StoreOutcome Store(const MetricValues& batch, const SpoolSettings& s);
  // Store, giving up what could not be written: every failure is logged, and the values it
  // lost are counted in DroppedNum; the first one is returned.
  absl::Status StoreOrDrop(const MetricValues& batch, const SpoolSettings& s);
  // Appends batch to the file name of this directory, as StoreOrDrop reports: a file that
  // cannot be opened loses the batch, a failed write (the last one included) or close the
  // values it held.
  absl::Status AppendOrDrop(const std::string& name, const MetricValues& batch);
  // The file the next store appends to, starting a new one when needed; "" on failure.
  std::string CurrentFile(const SpoolSettings& s);

  // --- The scan ---
  struct Listing {
    std::vector<int64_t> finished;     // ascending
    std::vector<std::string> names;    // the finished files' names, in the same order (a name
                                       // may have leading zeros)
    std::vector<std::string> expired;  // paths past the retention time
  };
  // Lists the directory as it is at now; deletes nothing.
  Listing List(int64_t now, const SpoolSettings& s);
  // Deletes the expired entries of a listing.
  void Expire(const Listing& listing);
  // List and Expire; the newest finished file is remembered as the spool's LatestFileName.
  Listing Scan(const SpoolSettings& s);

  // --- The re-sender ---
  // Re-sends the file name of this directory; true when it was delivered and deleted.
  bool Resend(const std::string& name, const SpoolSettings& s);
  // One scan with its deliveries, newest first, on the calling thread.
  void ScanOnce(const SpoolSettings& s);
  // Has loop list the directory once a second. When finished files are listed, the
  // directory's own re-sender thread delivers them, newest first; the listing resumes on the
  // first pass at least a second after the delivery ends. The thread sleeps without a timer in
  // between. A second call does nothing.
  void StartResender(common::time::SecondLoop& loop);

  // --- Room and figures ---
  // A directory short of room is a state, not a stream of errors: the first write that fails
  // for lack of room (ENOSPC, EDQUOT, EFBIG) or a journal held back by its reserve logs one
  // ERROR line, and the first success after it (of both users) one line with how long it
  // lasted and the values given up meanwhile.
  enum class RoomUser { kSpool, kJournal };
  void RoomShort(RoomUser who, int err);
  void RoomBack(RoomUser who);
  bool RoomIsShort();
  // Counts values given up for this directory (DroppedNum and its own count).
  void Dropped(int64_t values);

  // What was written to it and given up for it since the start, whether it is short of room,
  // and its spool files now (journals left out; listed on each call).
  struct Figures {
    int64_t spooled = 0;
    int64_t dropped = 0;
    bool noRoom = false;
    int64_t files = 0;
    int64_t bytes = 0;  // apparent sizes (a re-sent file's delivered part is a hole)
  };
  Figures Snapshot();

 private:
  common::time::Clock& clock();
  enum class ReadResult { kDelivered, kSkipped, kFailed };
  // kSkipped: the entry is not a readable regular file, or reading it kept failing.
  ReadResult readFile(const std::string& path, const SpoolSettings& s);
  // Logs (and counts) an entry that cannot be read, once for as long as it stays the same
  // entry; returns kSkipped.
  ReadResult skipUnreadable(const std::string& path, const std::string& why);
  // Delivers the finished files of a listing, newest first.
  void deliverFiles(const Listing& files, const SpoolSettings& s);
  // REQUIRES: the spool's writer lock held (the three of them).
  StoreOutcome storeLocked(const MetricValues& batch, const SpoolSettings& s);
  StoreOutcome appendLocked(const std::string& path, const MetricValues& pbArr);
  std::string getDataFileNameLocked(const SpoolSettings& s);
  // Counts what a giving-up store lost as dropped.
  absl::Status giveUp(const StoreOutcome& out);
  // Logs an entry that is no spool file, once per name.
  void invalidName(const char* where, const std::string& name, const std::string& err);
  // One batch read from a file, cut into requests the service can take, each delivered as a
  // batch of its own; false when one of them could not be delivered.
  // delivered runs once the whole batch is delivered, before the pause that follows it.
  bool deliver(MetricValues& batch, bool last, const SpoolSettings& s,
               const std::function<void()>& delivered = {});
  // Up to three attempts. A batch the service refuses as invalid (INVALID_ARGUMENT, the only
  // answer taken as final) is bisected; the values it still refuses are dropped (DroppedNum)
  // only when it accepted others of the batch. On false, value holds what is left to deliver.
  bool sendData(MetricValues& value);
  // sendData again after random pauses until it succeeds or newer finished data appears.
  bool persistentSend(MetricValues& mvs, int64_t waitTime, const SpoolSettings& s);
  absl::Status attempts(MetricValues& value);
  // Halves of a batch refused with INVALID_ARGUMENT, sent on their own, recursively.
  struct Bisection;
  bool bisect(MetricValues& value);
  void bisectPart(MetricValues& part, Bisection& b);

  Spool& spool_;
  const std::string dir_;
  const bool gray_;

  // Entries already reported as unreadable, by path, with what they were (device, inode, type),
  // so that a new entry under the same name is reported again.
  struct EntryId {
    uint64_t dev = 0, ino = 0;
    uint32_t type = 0;
    bool operator==(const EntryId&) const = default;
  };
  std::mutex unreadableMu_;
  std::map<std::string, EntryId> unreadable_;  // guarded by unreadableMu_

  // Its room state, figures and the invalid names already reported.
  std::mutex stateMu_;
  bool spoolShort_ = false, journalShort_ = false;  // guarded by stateMu_
  int64_t since_ = 0;                               // guarded by stateMu_: Unix second
  int64_t givenUp_ = 0;                             // guarded by stateMu_: since since_
  int64_t spooled_ = 0, dropped_ = 0;               // guarded by stateMu_
  std::vector<std::string> invalid_;                // guarded by stateMu_
};

// The local spool: one SpoolDir per directory, and what they share: the agent's spool counters,
// the start time of the current file (storeTimeStamp, one for both directories), the newest
// finished file a scan saw (LatestFileName, likewise), which files are being written, and the
// writer lock.
class Spool {
 public:
  explicit Spool(SpoolDeps deps = {});
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // The object of dir, made at its first use; its service is chosen then, from the current
  // configuration.
  SpoolDir& At(const std::string& dir);

  using StoreOutcome = SpoolDir::StoreOutcome;
  // Appends batch to the spool of one service: resend.datadir, or resend.datadirgray for the
  // gray service. A gray batch is dropped (DroppedNum) when both settings name one directory:
  // that directory is re-sent to the transfer service only, which already has its own copy.
  // False when the batch was dropped so, no directory is configured, or it could not all be
  // written (dropped, logged and counted).
  bool StoreFor(bool gray, const MetricValues& batch);
  // The same without giving up; nothing is written for a gray batch when both settings name
  // one directory, or when no directory is set (status FailedPrecondition: there is nowhere to
  // keep it).
  StoreOutcome TryStoreFor(bool gray, const MetricValues& batch, const config::GlobalConfig& cfg);

  // Forwarded to At(dir), for the agent's gauges and start-up.
  SpoolDir::Figures Dir(const std::string& dir) { return At(dir).Snapshot(); }
  void FillPointTimmer(const std::string& dataDir, common::time::SecondLoop& loop) {
    At(dataDir).StartResender(loop);
  }

  // Whether newer finished data than the last scan saw is in resend.datadir (a look only: the
  // directory's own scans apply its retention). Any directory's scan moves LatestFileName.
  bool checkLatestFileChange(const SpoolSettings& s);

  void ModifyFileState(const std::string& name, bool writing);
  bool GetFileState(const std::string& name);

  int64_t RandInt(int64_t rangeNum);
  SpoolStats& Statistics() { return stats_; }
  int64_t storeTimeStamp() const { return storeTimeStamp_.load(); }
  int64_t LatestFileName() const { return LatestFileName_.load(); }

 private:
  friend class SpoolDir;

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

  // Serialises the writers of every directory: the file-name choice starts (truncates) a file
  // named by the current second, and storeTimeStamp is shared.
  std::mutex writeMu_;

  std::mutex dirsMu_;
  std::map<std::string, std::unique_ptr<SpoolDir>> dirs_;  // guarded by dirsMu_; never erased
  std::vector<std::string> resentDirs_;  // guarded by dirsMu_: directories with a re-sender
};

// The process-wide spool (its statistics are the agent's).
Spool& GlobalSpool();

// Logs a WARN when the retention is not longer than the split time (every file would then be
// deleted unsent).
void CheckSpoolSettings();

}  // namespace agent::cache
