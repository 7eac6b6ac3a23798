// The send queue's write-ahead journal for one service: every value that enters the queue is
// appended to a file in the service's spool directory (`.inflight`, `.inflight-gray` for the
// gray service) before it can be lost to a crash, and leaves it once the service has it or the
// spool holds it. A start that finds such a file turns its unsettled lines into spool lines.
//
// File layout: a header line "#settled <20 digits>\n" with the byte offset below which every
// line is settled, then one spool line (the JSON form of a value) per value, in queue order.
// Settling is a prefix in that order: batches are sent one after the other, in the order their
// values entered. Settling rewrites the header in place (one small write); when every line is
// settled the file is cut back to its header, and when the settled part outgrows the rest the
// rest is copied to a new file that replaces the old one by rename. A crash at any point leaves
// each unsettled value in a line below no settled mark; values settled but not yet marked are
// sent twice after it, never lost.
//
// Group commit: Add (under the queue's lock) only buffers the line; the flush thread writes what
// was added within kFlushDelay, one write per flush, or at once when kEagerBytes of lines wait
// (a burst, far beyond what collection cycles add in kFlushDelay), which keeps the lines held in
// memory and the writes small. So kill -9 loses no value that entered the queue more than
// kFlushDelay (plus one write) before it. Nothing is synced to the device: a
// power loss can lose what the kernel had not yet written back (usually up to 30 s).
//
// Room: a flush is held back while the file system has less than Reserve() bytes free beyond
// it, so that the journal never takes the spool's last space; what is held back stays in memory
// (at most kMaxPendingBytes of lines; beyond that the oldest are only in the queue's memory) and
// is written once there is room again.
//
// Threads: Add from producers (under the queue's lock), SettleThrough from the sending thread,
// Flush from the flush thread (and once from a stop), Recover at start and from the flush thread.
// mu_ guards the state; the file is appended to outside mu_ by one Flush at a time (writeMu_,
// taken before mu_, keeps them apart; writing_ marks the append), and the header is written under
// mu_.
//
// Buffers: lines are kept in chunks of kChunkBytes (a longer line has one of its own), so that
// the buffer never grows by copying what it holds; a flush gives the chunks it wrote back for
// reuse (at most kFreeChunks kept), so that Add appends into memory already in use rather than
// into fresh pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cache/spool.h"
#include "common/time/clock.h"

namespace agent::cache {

class Journal {
 public:
  static constexpr auto kFlushDelay = std::chrono::milliseconds(250);
  static constexpr size_t kHeaderLen = 30;  // "#settled " + 20 digits + "\n"
  static constexpr uint64_t kCompactAt = 4 << 20;
  static constexpr size_t kMaxPendingBytes = 16 << 20;
  static constexpr size_t kChunkBytes = 256 << 10;
  static constexpr size_t kFreeChunks = 8;
  static constexpr size_t kEagerBytes = 1 << 20;

  Journal() = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  // dir "" leaves the journal off. name is kJournalName or kGrayJournalName.
  void Init(Spool* spool, common::time::Clock* clock, std::string dir, std::string name);
  bool on() const { return spool_ != nullptr && !dir_.empty(); }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

  // The value numbered seq (numbers rise in queue order) as its spool line, '\n' included.
  // True when the lines waiting reach kEagerBytes: a burst, to be written without waiting out
  // kFlushDelay.
  bool Add(uint64_t seq, std::string_view line);
  // Every value numbered up to seq has been delivered, spooled or given up.
  void SettleThrough(uint64_t seq);
  // Writes what was added; true when something is still to be written (no room yet).
  bool Flush();

  // Turns the journals an earlier run left in the directory (the live name, and names kept by
  // a recovery that could not finish: "<name>.<digits>") into spool lines. A file is removed
  // only when all its unsettled lines are stored; otherwise its settled mark records how far
  // it got and it is kept (renamed out of the live journal's way) for a later try. Returns the
  // values stored.
  int64_t Recover();
  // A kept journal waits for a later try.
  bool RecoveryPending();

  struct Snapshot {
    int64_t fileBytes = 0;     // the live file's size
    int64_t heldLines = 0;     // unsettled values written to it
    int64_t pendingLines = 0;  // values added and not yet written
    int64_t unjournaled = 0;   // values never written: held back beyond kMaxPendingBytes
  };
  Snapshot Stats();

 private:
  struct Pending {
    uint64_t seq;
    uint32_t len;
  };
  struct Written {
    uint64_t seq;
    uint64_t end;  // offset after its line
  };
  // Lines in order, in chunks; no line spans two.
  struct Text {
    std::vector<std::string> chunks;
    size_t head = 0;   // bytes of the first chunk already gone
    size_t bytes = 0;  // bytes held, head left out
  };
  // REQUIRES: mu_ held (the free chunks).
  void appendLocked(Text& t, std::string_view line);
  void dropFrontLocked(Text& t, size_t bytes);
  void recycleLocked(Text& t);
  // REQUIRES: mu_ held (all four).
  bool openLocked();
  void applySettleLocked();
  void compactLocked();
  void writeHeaderLocked();
  // Recovers one file; true when it is gone (stored whole, or nothing to do).
  bool recoverFile(const std::string& path, const SpoolSettings& settings, int64_t* stored);
  // The file system has room for bytes more, beyond the spool's reserve.
  bool haveRoom(size_t bytes);

  Spool* spool_ = nullptr;
  common::time::Clock* clock_ = nullptr;
  std::string dir_, name_, path_;

  std::mutex writeMu_;               // one Flush at a time
  Text outText_;                     // guarded by writeMu_: what a flush writes
  std::vector<Pending> spareLines_;  // guarded by writeMu_

  std::mutex mu_;
  int fd_ = -1;                        // guarded by mu_
  bool writing_ = false;               // guarded by mu_: the flush thread is appending
  uint64_t fileSize_ = 0;              // guarded by mu_
  uint64_t settledOff_ = 0;            // guarded by mu_: what the header says
  uint64_t settledSeq_ = 0;            // guarded by mu_
  Text pendingText_;                   // guarded by mu_
  std::vector<std::string> free_;      // guarded by mu_: emptied chunks, for reuse
  std::vector<Pending> pending_;       // guarded by mu_
  std::deque<Written> written_;        // guarded by mu_: unsettled lines in the file
  int64_t unjournaled_ = 0;            // guarded by mu_
  bool recoveryPending_ = false;       // guarded by mu_
  bool short_ = false;                 // guarded by mu_: the last flush failed
  bool openFailed_ = false;            // guarded by mu_
  std::vector<std::string> reported_;  // guarded by mu_: kept files already logged
};

// The room the journal leaves free for the spool on a file system of total bytes.
uint64_t JournalReserve(uint64_t total);

}  // namespace agent::cache
