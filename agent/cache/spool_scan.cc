// The directory scan: expires old spool files and lists the finished ones.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/cache/spool.h"
#include "agent/cache/spool_files.h"
#include "agent/config/config.h"
#include "brantle/log/log.h"
#include "common/file/file.h"

namespace agent::cache {

namespace blog = brantle::log;

std::vector<int64_t> Spool::getFileNameArr(const std::string& dataDir, int64_t nowTime) {
  std::vector<std::string> expired;
  std::vector<int64_t> out = listFiles(dataDir, nowTime, &expired);
  for (const auto& path : expired) {
    if (::unlink(path.c_str()) != 0) {
      blog::ERRORF("[cache][getFileNameArr]  remove file err: %s\n",
                   pathError("remove", path, errno).c_str());
    }
  }
  return out;
}

std::vector<int64_t> Spool::listFiles(const std::string& dataDir, int64_t nowTime,
                                      std::vector<std::string>* expired) {
  std::vector<int64_t> out;
  if (!common::file::IsExist(dataDir)) return out;
  int err = 0;
  std::vector<std::string> names = listSpoolDir(dataDir, &err);
  if (err != 0) {
    blog::ERRORF("[cache][getFileNameArr] Find data dir err: %s\n",
                 pathError("open", dataDir, err).c_str());
    return out;
  }
  auto cfg = config::Config();
  for (const auto& n : names) {
    int64_t v;
    std::string perr;
    if (IsJournalName(n)) continue;
    if (!parseSpoolName(n, &v, &perr)) {
      invalidName("[cache][getFileNameArr]", dataDir, n, perr);
      continue;
    }
    int64_t diff = nowTime - v;
    const std::string path = dataDir + "/" + n;
    struct stat st;
    const bool isDir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (diff > cfg->resend.retentiontime) {
      // Retention removes files (a stray link or FIFO too), never a directory.
      if (!isDir) expired->push_back(path);
    } else if (!GetFileState(n) && (diff > cfg->resend.splittime || diff < 0)) {
      // A name after now was written while the clock was ahead; nothing appends to it any
      // more, so it is finished. It expires like any other once now passes it by the
      // retention time.
      out.push_back(v);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Spool::checkLatestFileChange() {
  // Only a look: the main directory's own scans apply its retention.
  std::vector<std::string> expired;
  auto files = listFiles(config::Config()->resend.datadir, clock().NowUnix(), &expired);
  return !files.empty() && files.back() != LatestFileName_.load();
}

std::vector<int64_t> Spool::listFinished(const std::string& dataDir) {
  auto files = getFileNameArr(dataDir, clock().NowUnix());
  if (!files.empty()) LatestFileName_.store(files.back());
  return files;
}

}  // namespace agent::cache
