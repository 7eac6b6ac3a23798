// The directory scan: lists a spool directory's finished and expired files, and expires them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/cache/spool.h"
#include "agent/cache/spool_files.h"
#include "brantle/log/log.h"
#include "common/file/file.h"

namespace agent::cache {

namespace blog = brantle::log;

SpoolDir::Listing SpoolDir::List(int64_t now, const SpoolSettings& s) {
  Listing out;
  if (!common::file::IsExist(dir_)) return out;
  std::vector<std::pair<int64_t, std::string>> finished;
  int err = 0;
  std::vector<std::string> names = listSpoolDir(dir_, &err);
  if (err != 0) {
    blog::ERRORF("[cache][getFileNameArr] Find data dir err: %s\n",
                 pathError("open", dir_, err).c_str());
    return out;
  }
  for (const auto& n : names) {
    int64_t v;
    std::string perr;
    if (IsJournalName(n)) continue;
    if (!parseSpoolName(n, &v, &perr)) {
      invalidName("[cache][getFileNameArr]", n, perr);
      continue;
    }
    int64_t diff = now - v;
    const std::string path = dir_ + "/" + n;
    struct stat st;
    const bool isDir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (diff > s.retentiontime) {
      // Retention removes files (a stray link or FIFO too), never a directory.
      if (!isDir) out.expired.push_back(path);
    } else if (!spool_.GetFileState(n) && (diff > s.splittime || diff < 0)) {
      // A name after now was written while the clock was ahead; nothing appends to it any
      // more, so it is finished. It expires like any other once now passes it by the
      // retention time.
      finished.emplace_back(v, n);
    }
  }
  std::sort(finished.begin(), finished.end());
  for (auto& [v, n] : finished) {
    out.finished.push_back(v);
    out.names.push_back(std::move(n));
  }
  return out;
}

void SpoolDir::Expire(const Listing& listing) {
  for (const auto& path : listing.expired) {
    if (::unlink(path.c_str()) != 0) {
      blog::ERRORF("[cache][getFileNameArr]  remove file err: %s\n",
                   pathError("remove", path, errno).c_str());
    }
  }
}

SpoolDir::Listing SpoolDir::Scan(const SpoolSettings& s) {
  Listing l = List(clock().NowUnix(), s);
  Expire(l);
  if (!l.finished.empty()) spool_.LatestFileName_.store(l.finished.back());
  return l;
}

bool Spool::checkLatestFileChange(const SpoolSettings& s) {
  // Only a look: the main directory's own scans apply its retention.
  auto files = At(s.datadir).List(clock_->NowUnix(), s).finished;
  return !files.empty() && files.back() != LatestFileName_.load();
}

}  // namespace agent::cache
