/*
 * Carries out one run of a plugin, from its list entry to the sent values. PluginRun splits the
 * comma-separated names and digests, has checkScript bring each file up to date, starts the first
 * file as the entry script, waits for it under a time limit and decodes its standard output
 * according to the report type. Files that are absent or differ from their digest go through
 * downloadScript and writeWhole. Numeric values leave through sendNumeric, which can fall back on
 * the spool, and latencies and failures are recorded in the process-wide statistics under the
 * whole ScriptName.
 */
#include "agent/plugins/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "absl/strings/match.h"
#include "agent/cache/spool.h"
#include "agent/config/config.h"
#include "agent/grpc/transfer.h"
#include "agent/plugins/cmd.h"
#include "agent/plugins/md5.h"
#include "agent/plugins/stats.h"
#include "brantle/log/log.h"
#include "common/file/file.h"
#include "common/http/client.h"
#include "common/text/escape.h"
#include "message/proto3/orvex3/json.h"

namespace agent::plugins {
namespace {

namespace blog = brantle::log;

// Keeps empty fields and returns at least one element: "a,,b" gives three, and an empty string
// gives one empty name. PluginRun relies on this when it takes the first element without testing
// for an empty list.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t c = s.find(',', pos);
    out.push_back(s.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
    if (c == std::string::npos) return out;
    pos = c + 1;
  }
}

// Names, paths and URLs come from the heartbeat service and errors quote them: in a log line,
// their control characters are escaped so that none can end the line or start another.
std::string esc(std::string_view s) { return common::text::EscapeControl(s); }
std::string msg(const absl::Status& s) { return esc(std::string(s.message())); }

// Starts the entry script. A file that some process still holds open for writing cannot be
// executed (ETXTBSY); a child forked elsewhere in the agent at the moment a download closed its
// file holds such a descriptor for an instant, so one failure of that kind is tried again.
absl::Status startScript(Command& cmd, const std::string& abspath) {
  absl::Status st = cmd.Start();
  if (!st.ok() && absl::StrContains(st.message(), std::strerror(ETXTBSY))) {
    // The assignment replaces the whole Command, so stderr capture has to be requested again
    // before the second start. The result of that start is final.
    cmd = Command(abspath, {abspath});
    cmd.CaptureStderr();
    st = cmd.Start();
  }
  return st;
}

// Writes body to dir + filename through a temporary file in dir renamed into place: a run of
// the old file (or a check of it) never sees a half-written one.
absl::Status writeWhole(const std::string& dir, const std::string& filename,
                        const std::string& body) {
  const std::string abspath = dir + filename;
  // The temporary file sits in dir itself because rename can replace a file atomically only within
  // one file system.
  std::string tmp = dir + "." + filename + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    absl::Status st = absl::ErrnoToStatus(errno, "open " + abspath);
    blog::WARNF("[plugins][downloadScript] create script %s failed:%s", esc(filename).c_str(),
                msg(st).c_str());
    return st;
  }
  ::fchmod(fd, 0755);
  // write may take only part of the body, so off advances by what was accepted: if 60 of 100 bytes
  // are taken, the next call offers the last 40. An empty body skips the loop and still yields a
  // file.
  size_t off = 0;
  while (off < body.size()) {
    ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The status is built before close and unlink, which may change errno. A write that returns
      // 0 sets no errno and is reported as EIO.
      absl::Status st = absl::ErrnoToStatus(n < 0 ? errno : EIO, "write " + abspath);
      ::close(fd);
      ::unlink(tmp.c_str());
      blog::WARNF("[plugins][downloadScript] write script %s failed:%s", esc(filename).c_str(),
                  msg(st).c_str());
      return st;
    }
    off += static_cast<size_t>(n);
  }
  // close can report a delayed write error, so it is checked before rename puts the file in place.
  // If either fails, the old script stays as it was.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), abspath.c_str()) != 0) {
    absl::Status st = absl::ErrnoToStatus(errno, "rename " + abspath);
    ::unlink(tmp.c_str());
    blog::WARNF("[plugins][downloadScript] write script %s failed:%s", esc(filename).c_str(),
                msg(st).c_str());
    return st;
  }
  return absl::OkStatus();
}

// Plugins have no queue: a numeric send that fails goes straight to the service's spool, which
// the re-sender delivers, rather than being lost.
void sendNumeric(grpc::MetricValues& values, bool gray) {
  absl::Status s = gray ? grpc::UpdateGary(values) : grpc::Update(values, 0);
  if (s.ok() || !config::Config()->resend.enabled) return;
  // The count grows by the whole batch, health point included, and only when the spool took it.
  if (cache::GlobalSpool().StoreFor(gray, values)) Stats().PluginSpooledNum += values.size();
}

}  // namespace

// Accepts "run.sh" and "..a", refuses "a/b" and "..". The length 2 is given to string_view because
// the literal would otherwise end at its NUL, leaving only the slash to search for.
bool IsBareName(const std::string& name) {
  // A NUL would end the name on its way to the system, so the file checked and run would be
  // another than the one the list names.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// The name is appended to url and to dir as it stands, so both must bring their own trailing
// slash. The caller must have passed filename through IsBareName, as checkScript does; the test is
// not repeated here.
absl::Status downloadScript(const std::string& url, const std::string& dir,
                            const std::string& filename, const std::string& checksum) {
  blog::INFOF("[plugins][downloadScript] download script %s from %s", esc(filename).c_str(),
              esc(url).c_str());
  const std::string fileUrl = url + filename;
  common::http::GetOptions opts;
  opts.timeout = kDownloadTimeout;
  opts.maxBody = kMaxScriptSize;
  auto resp = common::http::Get(fileUrl, opts);
  if (!resp.ok()) {
    blog::WARNF("[plugins][downloadScript] http server:%s ,error:%s ", esc(fileUrl).c_str(),
                msg(resp.status()).c_str());
    return resp.status();
  }
  if (resp->status != 200) {
    blog::WARNF("[plugins][downloadScript] download script %s from %s failed",
                esc(filename).c_str(), esc(fileUrl).c_str());
    return absl::UnavailableError("download script failed");
  }
  // Compared before anything is written, so a body with another digest leaves the existing file
  // alone. The match is by exact text: checksum must be in lowercase, as Md5Hex returns it.
  if (Md5Hex(resp->body) != checksum) return absl::DataLossError("download script failed");
  return writeWhole(dir, filename, resp->body);
}

absl::Status checkScript(const std::string& dir, const std::string& filename,
                         const std::string& checksum) {
  if (!IsBareName(filename)) {
    return absl::InvalidArgumentError("script name \"" + filename + "\" is not a bare file name");
  }
  const std::string abspath = dir + filename;
  const std::string wget = config::Config()->plugin.wget;
  int fd = ::open(abspath.c_str(), O_RDONLY | O_CLOEXEC);
  // Only an absent file leads to a download here; another open error, such as a missing
  // permission, ends the check with that error.
  if (fd < 0 && errno != ENOENT) {
    absl::Status st = absl::ErrnoToStatus(errno, "open " + abspath);
    blog::WARN("[plugins][checkScript] open script", esc(filename), "failed:", msg(st));
    return st;
  }
  if (fd < 0) {
    blog::INFOF("[plugins][checkScript] script %s not exists,download it", esc(abspath).c_str());
    absl::Status st = downloadScript(wget, dir, filename, checksum);
    if (!st.ok()) {
      blog::WARNF("[plugins][checkScript] script %s not exists,download it failed:%s",
                  esc(abspath).c_str(), msg(st).c_str());
      return st;
    }
    blog::INFOF("[plugins][checkScript] script %s not exists,download it success",
                esc(abspath).c_str());
  } else {
    common::file::BufReader r(fd, 64 << 10);
    std::string body;
    bool complete = false;
    absl::Status rs;
    // The loop stops at the first status that is not OK, and end of file is one of these. IsEof
    // below tells a complete read from a failed one, so a partly read body is never digested.
    while ((rs = r.ReadPiece(&body, &complete)).ok()) {
    }
    ::close(fd);
    if (!common::file::IsEof(rs)) {
      blog::WARN("[plugins][checkScript] open script", esc(filename), "failed:", msg(rs));
      return rs;
    }
    const std::string sum = Md5Hex(body);
    blog::INFOF("[plugins][checkScript] script %s md5sum: %s, checksum: %s\n",
                esc(filename).c_str(), esc(sum).c_str(), esc(checksum).c_str());
    if (sum != checksum) {
      blog::INFOF("[plugins][checkScript] script %s md5sum is not %s,download it",
                  esc(abspath).c_str(), esc(checksum).c_str());
      absl::Status st = downloadScript(wget, dir, filename, checksum);
      if (!st.ok()) {
        blog::WARN("[plugins][checkScript] download script", esc(filename), "failed:", msg(st));
        return st;
      }
      blog::INFOF("[plugins][checkScript] script %s md5sum error,download it success",
                  esc(abspath).c_str());
    }
  }
  ::chmod(abspath.c_str(), 0755);
  return absl::OkStatus();
}

// PluginRun sends 1 after numeric output was decoded and 0 after a timeout. Other failures produce
// no point, and neither do successful runs of the other report types.
MetricValue generatePluginTimeoutPoint(double pluginTimeoutCheck, const Item& plugin,
                                       int64_t timeStamp) {
  MetricValue v;
  v.set_metric("sys.host.plugin.timeout");
  v.set_endpoint(config::Config()->ip);
  v.set_tags("plugin=" + plugin.metricname());
  v.set_value(pluginTimeoutCheck);
  v.set_timestamp(timeStamp);
  v.set_frequency(plugin.frequency());
  return v;
}

void sendTimeoutPoint(const Item& plugin, common::time::Clock& clock) {
  grpc::MetricValues values;
  *values.Add() = generatePluginTimeoutPoint(0, plugin, clock.NowUnix());
  sendNumeric(values, /*gray=*/false);
}

// The monotonic clock keeps wall clock changes out of the figure. The cast drops the fraction, so
// 1999.7 ms is recorded as 1999.
void updateLatency(common::time::Clock::MonoPoint start, const Item& plugin,
                   common::time::Clock& clock) {
  const int64_t latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic() - start).count();
  Stats().RecordRun(plugin.scriptname(), latency);
  blog::INFOF("[scheduler][updateLatency] run plugin:%s, latency time:%lld\n",
              esc(plugin.scriptname()).c_str(), static_cast<long long>(latency));
}

void updateFailedNum(const Item& plugin) { Stats().RecordFailure(plugin.scriptname()); }

std::map<std::string, int64_t> GetCurrentLatencyMap() { return Stats().PluginLatencyMap.Copy(); }
std::map<std::string, int64_t> GetMaxLantencyMap() { return Stats().PluginMaxLatencyMap.Copy(); }
std::map<std::string, int64_t> GetFailedNumMap() { return Stats().PluginFailedLatencyMap.Copy(); }

// Blocks its caller through downloads and the script itself. Failures are logged rather than
// returned, and nothing is retried at this level: the next scheduled run starts again from the
// file checks.
void PluginRun(const Item& plugin, const PluginDeps& deps) {
  common::time::Clock& clock = deps.clock ? *deps.clock : common::time::SystemClock();
  common::random::Random& random = deps.random ? *deps.random : common::random::DefaultRandom();
  const auto start = clock.Monotonic();
  // The destructor records the latency on every return path, so failed runs are measured too, and
  // the figure includes file checks and downloads. plugin and clock are held by reference and must
  // outlive this object.
  struct Latency {
    common::time::Clock::MonoPoint start;
    const Item& plugin;
    common::time::Clock& clock;
    ~Latency() { updateLatency(start, plugin, clock); }
  } latency{start, plugin, clock};

  const int64_t jobId = random.Int(1000);
  auto cfg = config::Config();
  const std::string dir = cfg->plugin.dir;
  // The limit is capped at 2^31 seconds before the conversion, as a huge value times 1000 would
  // overflow the milliseconds. A ScriptTimeout of 5 gives 5000 ms; 0 or a negative one takes the
  // default.
  const auto timeout = plugin.scripttimeout() > 0
                           ? std::chrono::milliseconds(std::chrono::seconds(
                                 std::min<int64_t>(plugin.scripttimeout(), int64_t{1} << 31)))
                           : deps.defaultTimeout;
  const std::vector<std::string> filenameList = splitComma(plugin.scriptname());
  const std::vector<std::string> checksumList = splitComma(plugin.scriptmd5());
  const std::string abspath = dir + filenameList[0];
  // Names and digests pair up by position, so "a.sh,b.sh" with a single digest stops here. Two
  // empty strings pass with one element each, and checkScript then refuses the empty name.
  if (filenameList.size() != checksumList.size()) {
    blog::WARN("[plugins][PluginRun] number of scripts is not equal number of md5sum");
    updateFailedNum(plugin);
    return;
  }
  if (absl::Status st = common::file::EnsureDir(dir); !st.ok()) {
    blog::ERROR("[plugins][PluginRun] check or create plugin dir failed:", msg(st));
    updateFailedNum(plugin);
    return;
  }
  // Every listed file must match before the entry script starts, not just the one executed. The
  // first failure ends the run, but files replaced earlier in the loop stay replaced.
  for (size_t i = 0; i < filenameList.size(); ++i) {
    absl::Status st = checkScript(dir, filenameList[i], checksumList[i]);
    if (!st.ok()) {
      blog::WARN("[plugins][PluginRun] check script", esc(filenameList[i]), "failed:", msg(st));
      updateFailedNum(plugin);
      return;
    }
  }

  Command cmd(abspath, {abspath});
  cmd.CaptureStderr();
  (void)startScript(cmd, abspath);  // a start failure comes back from the wait
  blog::INFOF(
      "[plugins][PluginRun] start exec plugin:%s,jobid:%lld,timeout:%lld", esc(abspath).c_str(),
      static_cast<long long>(jobId),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  auto [err, isTimeout] = CmdRunWithTimeout(cmd, timeout, jobId);
  const std::string errStr = cmd.Stderr();
  // Tested before the timeout flag, so a run that ends with an error sends no health point.
  if (!err.ok()) {
    blog::ERRORF("[plugins][PluginRun] exec plugin:%s failed, error:%s,jobid:%lld",
                 esc(abspath).c_str(), msg(err).c_str(), static_cast<long long>(jobId));
    updateFailedNum(plugin);
    return;
  }
  if (isTimeout) {
    blog::ERRORF("[plugins][PluginRun] exec plugin:%s timeout, killed,jobid:%lld",
                 esc(abspath).c_str(), static_cast<long long>(jobId));
    updateFailedNum(plugin);
    sendTimeoutPoint(plugin, clock);
    return;
  }
  // Output on stderr is logged but does not fail the run; stdout is still handled below.
  if (!errStr.empty()) {
    blog::ERRORF("[plugins][PluginRun] exec plugin:%s stderr, error:%s,jobid:%lld",
                 esc(abspath).c_str(), common::text::LogSafe(errStr).c_str(),
                 static_cast<long long>(jobId));
  }
  const std::string& data = cmd.Stdout();
  switch (plugin.reporttype()) {
    case 2:
      blog::INFOF("[plugins][PluginRun] exec plugin:%s success,jobid:%lld", esc(abspath).c_str(),
                  static_cast<long long>(jobId));
      return;
    case 0: {
      grpc::MetricValues values;
      auto res = common::json::DecodeValue(data, values);
      // Every element counts, also past a mismatch, where decoding stopped keeping them.
      Stats().PluginProcesNum.fetch_add(res.elements);
      // A decode error discards the whole output, including elements decoded before it, and no
      // health point is sent.
      if (!res.ok()) {
        blog::ERRORF("[plugins][PluginRun] json.Unmarshal stdout of %s fail. error:%s stdout: \n%s",
                     esc(abspath).c_str(), msg(res.status).c_str(),
                     common::text::LogSafe(data).c_str());
        updateFailedNum(plugin);
        return;
      }
      const int64_t now = clock.NowUnix();
      // These four fields are overwritten whatever the script printed, and the batch shares one
      // timestamp. The health point is added after the loop, so it keeps its own metric name, and
      // it is not part of the element count taken above.
      for (auto& v : values) {
        v.set_metric(plugin.metricname());
        v.set_endpoint(cfg->ip);
        v.set_timestamp(now);
        v.set_frequency(plugin.frequency());
      }
      *values.Add() = generatePluginTimeoutPoint(1, plugin, now);
      sendNumeric(values, /*gray=*/false);
      // A non-empty gray setting sends the same batch a second time, health point included. Each
      // of the two sends falls back on the spool by itself.
      if (!cfg->transfer.gray.empty()) sendNumeric(values, /*gray=*/true);
      return;
    }
    case 1: {
      grpc::StringValues values;
      auto res = common::json::DecodeValue(data, values);
      if (!res.ok()) {
        blog::ERRORF("[plugins][PluginRun] json.Unmarshal stdout of %s fail. error:%s stdout: \n%s",
                     esc(abspath).c_str(), msg(res.status).c_str(),
                     common::text::LogSafe(data).c_str());
        return;
      }
      const int64_t now = clock.NowUnix();
      // String values get the metric name, endpoint and time but no frequency, and no health point
      // joins them. They do not go through sendNumeric, so its spool fallback does not apply.
      for (auto& v : values) {
        v.set_metric(plugin.metricname());
        v.set_endpoint(cfg->ip);
        v.set_timestamp(now);
      }
      (void)grpc::StringUpdate(values);
      return;
    }
    default:
      blog::WARN("[plugins][PluginRun] plugin.ReportType illegal");
      return;
  }
}

}  // namespace agent::plugins
