// What the spool's writer, directory scan and re-sender share about its files: how they are
// named, listed, opened for writing and how their lines are written and shown in the log.
// Internal to agent/cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cache/spool.h"

namespace agent::cache {

// A decimal Unix time, digits only, as the spool names files; on failure err is "invalid
// syntax" or "value out of range".
bool parseSpoolName(const std::string& name, int64_t* out, std::string* err);
// The entry names of dir, sorted, "." and ".." left out; err is the errno of a failed open.
std::vector<std::string> listSpoolDir(const std::string& dir, int* err);
// The error text of a failed operation on a path: "<op> <path>: <reason>".
std::string pathError(const char* op, const std::string& path, int err);
bool isRegularFile(const std::string& path);

// The start of a damaged line for a log line: control bytes escaped, the length said when the
// line is cut.
std::string logExcerpt(std::string_view line);
// A line that is JSON null decodes to a value with no metric: damaged, not a value.
bool isNullLine(std::string_view line);
// Why a decoded line is not a value to send ("" when it is one): a value with no metric name
// (null, {}, {"Metric":null}) would reach the service as an empty value.
std::string notAValue(std::string_view line, const MetricValues::value_type& v);

// The part of a spool file already delivered reads as NUL bytes (a hole where the file system
// can punch one, else zeros written over it). Moves fd past it; false on a read error.
bool skipDelivered(int fd, uint64_t* offset);
// Marks [from, end) of a spool file as delivered. False when the file system refused both ways.
bool markDelivered(int fd, uint64_t from, uint64_t end);

// Opens a spool or journal file for writing (flags adds O_APPEND or nothing), making its
// directory when missing; only a regular file is opened (a FIFO would block the writer, a link
// is not followed). -1 with errno set on failure.
int openForWrite(const std::string& path, int flags);
// 0, or the errno of the write that failed (EIO for a write that wrote nothing).
int writeAll(int fd, const char* data, size_t size);
// The same from the start of the file.
int pwriteAll(int fd, const std::string& data);
// Ends a line cut off at the end of the file (the process died, or a write failed, in the
// middle of it), so that the next value is not glued onto it.
void endTornLine(int fd);
// Appends the spool line of v to buf; a value with no JSON form (NaN) is logged and left out
// (false).
bool encodeLine(const MetricValues::value_type& v, std::string& buf);
// encodeLine of every value.
void encodeLines(const MetricValues& values, std::string& buf);

}  // namespace agent::cache
