/*
 * Serves the /debug/pprof/ pages as plain text, from the process's own /proc entries, the
 * allocator's counters and the dynamic symbol table. AddProfilingRoutes wraps each handler in
 * OnlyFromThisHost with the caller's predicate and registers it. The list pages answer from one
 * reading. The profile page compares two readings of the thread stats, and the trace page samples
 * them repeatedly; these two hold their thread while they sleep and share one flag that lets a
 * single one of them run at a time.
 */
#include "agent/http/pprof.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "agent/toolkits/sys/process.h"
#include "common/file/file.h"
#include "common/file/hostroot.h"

namespace agent::http {
namespace {

// True only if the whole of s is a number that fits I. On false, out may still have been changed:
// "7x" stores 7 before the leftover x is noticed, so a caller with a default has to set it again.
template <class I>
bool toNumber(std::string_view s, I& out, int base = 10) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// The pieces of s between any of the separators, empty ones left out.
std::vector<std::string_view> splitAny(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  // The last piece sets pos to s.size() + 1, which ends the loop. The pieces are views into s, so
  // the text behind s must outlive them.
  while (pos <= s.size()) {
    size_t end = s.find_first_of(seps, pos);
    if (end == std::string_view::npos) end = s.size();
    if (end > pos) out.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

constexpr const char* kIndex =
    "/debug/pprof/\n\n"
    "profiles:\n"
    "cmdline       the command line\n"
    "goroutine     every thread with its name, state and CPU ticks\n"
    "threadcreate  the same thread list\n"
    "heap          allocator statistics\n"
    "allocs        the same allocator statistics\n"
    "profile       CPU ticks per thread over ?seconds=N (default 5, at most 60)\n"
    "trace         thread states every 100 ms over ?seconds=N (default 5, at most 60)\n"
    "block         not recorded\n"
    "mutex         not recorded\n"
    "symbol        POST 0xADDR+0xADDR... for the symbol of each address (from this host only)\n";

std::string selfPath(const std::string& rest) {
  return common::file::HostPath("/proc/self/" + rest);
}

// Thread ids in numeric order; empty if the task directory cannot be opened.
std::vector<std::string> threadIds() {
  std::vector<std::string> out;
  DIR* d = opendir(selfPath("task").c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.emplace_back(e->d_name);
  }
  closedir(d);
  // Shorter ids first, then by text, which orders digit strings as numbers: "9" comes before "10",
  // where plain text order would reverse them.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return out;
}

// The threads' stat lines; a thread gone since the listing, or a line that does not parse, is
// left out.
std::map<std::string, toolkits::sys::PidStat> threadStats() {
  std::map<std::string, toolkits::sys::PidStat> out;
  for (const auto& tid : threadIds()) {
    auto text = common::file::ToString(selfPath("task/" + tid + "/stat"));
    if (!text.ok()) continue;
    if (auto st = toolkits::sys::ParsePidStat(*text); st.ok()) out[tid] = *std::move(st);
  }
  return out;
}

// How long a profile or trace runs: "0" gives 1, "600" gives 60, and "abc" or a number too large
// for int gives 5. The upper bound limits how long a request can hold its handler thread.
int secondsParam(const Request& req) {
  int s = 5;
  std::string q = req.Query("seconds");
  // s is set back to 5 because toNumber may have stored the leading digits of a value it refused.
  if (!q.empty() && !toNumber(std::string_view(q), s)) s = 5;
  return std::clamp(s, 1, 60);
}

void cmdline(const Request&, Response& res) {
  auto text = common::file::ToString(selfPath("cmdline"));
  std::string s = text.ok() ? *text : "";
  // The kernel ends each argument with a NUL byte. Only the final one is dropped; those between
  // the arguments stay in the answer.
  if (!s.empty() && s.back() == '\0') s.pop_back();
  res.Text(200, s);
}

void threads(const Request&, Response& res) {
  auto ids = threadIds();
  // Counts the ids listed, so it can exceed the lines that follow when a thread ends before its
  // stat file is read.
  std::string out = "threads: " + std::to_string(ids.size()) + "\n";
  for (const auto& tid : ids) {
    auto text = common::file::ToString(selfPath("task/" + tid + "/stat"));
    if (text.ok()) out += ThreadLine(tid, *text);
  }
  res.Text(200, out);
}

void heap(const Request&, Response& res) {
  struct mallinfo2 mi = mallinfo2();
  char buf[1024];
  std::snprintf(buf, sizeof buf,
                "arena (bytes from the system by brk): %zu\n"
                "ordblks (free chunks): %zu\n"
                "hblks (mapped regions): %zu\n"
                "hblkhd (bytes in mapped regions): %zu\n"
                "uordblks (bytes in use): %zu\n"
                "fordblks (free bytes): %zu\n"
                "keepcost (releasable at the top): %zu\n",
                mi.arena, mi.ordblks, mi.hblks, mi.hblkhd, mi.uordblks, mi.fordblks, mi.keepcost);
  std::string out = buf;
  auto status = common::file::ToString(selfPath("status"));
  if (status.ok()) {
    // The lines are views into *status, which stays alive until the answer is built. If the file
    // cannot be read, the allocator figures are sent alone.
    for (std::string_view line : splitAny(*status, "\n")) {
      if (line.rfind("Vm", 0) == 0 || line.rfind("Rss", 0) == 0 || line.rfind("Threads", 0) == 0) {
        out += std::string(line) + "\n";
      }
    }
  }
  res.Text(200, out);
}

void notRecorded(const Request& req, Response& res) {
  // One handler serves both pages and takes the name from the path: "/debug/pprof/block" gives
  // "block".
  res.Text(200, req.path.substr(req.path.rfind('/') + 1) +
                    ": contention is not recorded by this agent\n");
}

// pprof clients ask for this count before posting addresses and only care whether it is zero.
void symbolCount(const Request&, Response& res) { res.Text(200, "num_symbols: 1\n"); }

// The name of the dynamic symbol that dladdr finds for addr, demangled where possible, or an empty
// string if there is none.
std::string symbolOf(uintptr_t addr) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) return "";
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  // A name that is not a mangled C++ one, such as a C function's, fails to demangle and is used as
  // it stands. The text is copied here because the malloc'ed buffer is freed next; on failure that
  // pointer is null, which free accepts.
  std::string out = status == 0 && demangled ? demangled : info.dli_sname;
  std::free(demangled);
  return out;
}

void symbolLookup(const Request& req, Response& res) {
  std::string out;
  for (std::string_view word : splitAny(req.body, "+ \n")) {
    uint64_t addr = 0;
    std::string_view hex = word;
    // from_chars does not accept a 0x prefix in base 16, so it is cut off first. A bare "0x" is
    // left whole, fails to parse and is skipped.
    if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
    if (!toNumber(hex, addr, 16)) continue;
    std::string name = symbolOf(static_cast<uintptr_t>(addr));
    // The address is echoed as it was sent, so that the client can match answers to its request.
    // Addresses without a symbol get no line.
    if (!name.empty()) out += std::string(word) + " " + name + "\n";
  }
  res.Text(200, out);
}

}  // namespace

std::string ThreadLine(const std::string& tid, std::string_view statText) {
  auto st = toolkits::sys::ParsePidStat(statText);
  if (!st.ok()) return "";
  return tid + " " + st->comm + " " + st->state + " utime=" + std::to_string(st->utime) +
         " stime=" + std::to_string(st->stime) + "\n";
}

// The handlers keep a reference to clock, so it must outlive the router; fromThisHost is copied.
void AddProfilingRoutes(Router& router, common::time::Clock& clock,
                        std::function<bool(const Request&)> fromThisHost) {
  auto local = [fromThisHost](Handler h) { return OnlyFromThisHost(fromThisHost, std::move(h)); };
  // A profile or a trace holds a handler thread for up to a minute: one at a time, so that
  // requests for them cannot take every thread.
  auto running = std::make_shared<std::atomic<bool>>(false);
  auto oneAtATime = [running](Handler h) {
    return [running, h](const Request& req, Response& res) {
      // exchange sets the flag and returns its old value in one step, so of two simultaneous
      // requests just one sees false. A refused request returns before done exists and so cannot
      // clear the flag of the one that is running.
      if (running->exchange(true)) {
        res.Text(503, "another profile or trace is running, try again later\n");
        return;
      }
      // Clears the flag on every way out of h, an exception included; left set, it would refuse
      // all later profiles and traces.
      struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag.store(false); }
      } done{*running};
      h(req, res);
    };
  };
  router.Handle("GET", "/debug/pprof/",
                local([](const Request&, Response& res) { res.Text(200, kIndex); }));
  router.Handle("GET", "/debug/pprof/cmdline", local(cmdline));
  router.Handle("GET", "/debug/pprof/goroutine", local(threads));
  router.Handle("GET", "/debug/pprof/threadcreate", local(threads));
  router.Handle("GET", "/debug/pprof/heap", local(heap));
  router.Handle("GET", "/debug/pprof/allocs", local(heap));
  router.Handle("GET", "/debug/pprof/block", local(notRecorded));
  router.Handle("GET", "/debug/pprof/mutex", local(notRecorded));
  router.Handle("GET", "/debug/pprof/symbol", local(symbolCount));
  router.Handle("POST", "/debug/pprof/symbol", local(symbolLookup), /*readsBody=*/true);
  router.Handle(
      "GET", "/debug/pprof/profile", local(oneAtATime([&clock](const Request& req, Response& res) {
        auto before = threadStats();
        auto start = clock.Monotonic();
        clock.Sleep(std::chrono::seconds(secondsParam(req)));
        // The measured time is reported, not the requested one, since the sleep and the first
        // reading can take longer.
        double secs = std::chrono::duration<double>(clock.Monotonic() - start).count();
        auto after = threadStats();
        char head[96];
        std::snprintf(head, sizeof head,
                      "cpu ticks per thread over %.1f s (tid name user system)\n", secs);
        std::string out = head;
        // Goes by the second reading: a thread that ended in between is missing, and one that
        // started in between counts from 0. A thread at 120 user ticks before and 150 after shows
        // 30.
        for (const auto& [tid, st] : after) {
          auto b = before.find(tid);
          // Signed: a thread id reused between the two readings may show less than before.
          auto u = static_cast<int64_t>(st.utime - (b == before.end() ? 0 : b->second.utime));
          auto s = static_cast<int64_t>(st.stime - (b == before.end() ? 0 : b->second.stime));
          out += tid + " " + st.comm + " " + std::to_string(u) + " " + std::to_string(s) + "\n";
        }
        res.Text(200, out);
      })));
  router.Handle("GET", "/debug/pprof/trace",
                local(oneAtATime([&clock](const Request& req, Response& res) {
                  // Per thread, how many 100 ms samples found it in each state (R running, S
                  // sleeping, D waiting for I/O, ...).
                  std::map<std::string, std::pair<std::string, std::map<char, int>>> seen;
                  auto end = clock.Monotonic() + std::chrono::seconds(secondsParam(req));
                  int samples = 0;
                  // The first sample is taken at once, then one after each sleep. Reading the
                  // stats takes time too, so 5 seconds give about 50 samples or somewhat fewer.
                  while (clock.Monotonic() < end) {
                    for (const auto& [tid, st] : threadStats()) {
                      auto& e = seen[tid];
                      // Overwritten by each sample, so a thread that renames itself is shown under
                      // its latest name.
                      e.first = st.comm;
                      e.second[st.state]++;
                    }
                    ++samples;
                    clock.Sleep(std::chrono::milliseconds(100));
                  }
                  std::string out = "thread states over " + std::to_string(samples) + " samples\n";
                  for (const auto& [tid, e] : seen) {
                    out += tid + " " + e.first;
                    // States come in character order, as in "R=2 S=48". The counts add up to less
                    // than the number of samples for a thread that was not there throughout.
                    for (const auto& [state, n] : e.second)
                      out += std::string(" ") + state + "=" + std::to_string(n);
                    out += "\n";
                  }
                  res.Text(200, out);
                })));
}

}  // namespace agent::http
