#include "agent/toolkits/sys/klog_pattern.h"

#include <optional>
#include <vector>

#include "absl/status/status.h"

namespace agent::toolkits::sys {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The length of a `{n}`, `{n,}` or `{n,m}` quantifier at p[i], or 0 when the brace is a
// literal (`{`, `{x}`, `{,3}` in both engines).
size_t braceQuantifier(std::string_view p, size_t i) {
  size_t j = i + 1;
  const size_t digits = j;
  while (j < p.size() && isDigit(p[j])) ++j;
  if (j == digits) return 0;
  if (j < p.size() && p[j] == ',') {
    ++j;
    while (j < p.size() && isDigit(p[j])) ++j;
  }
  return j < p.size() && p[j] == '}' ? j + 1 - i : 0;
}

// The end of a POSIX class `[:name:]` (or `[.x.]`, `[=x=]`) that starts at p[i] inside a
// bracketed class, or 0 when there is none: PCRE2's own test, which gives up at a `]`.
size_t posixClassEnd(std::string_view p, size_t i) {
  if (i + 1 >= p.size()) return 0;
  const char term = p[i + 1];
  if (term != ':' && term != '.' && term != '=') return 0;
  for (size_t j = i + 2; j + 1 < p.size(); ++j) {
    if (p[j] == '\\' && (p[j + 1] == ']' || p[j + 1] == '\\')) {
      ++j;
    } else if ((p[j] == '[' && p[j + 1] == term) || p[j] == ']') {
      return 0;
    } else if (p[j] == term && p[j + 1] == ']') {
      return j + 2;
    }
  }
  return 0;
}

class Translator {
 public:
  explicit Translator(std::string_view p) : p_(p) { out_.reserve(p.size() + 8); }

  absl::StatusOr<std::string> Run(size_t* errorOffset) {
    absl::Status st = scan();
    if (!st.ok()) {
      if (errorOffset != nullptr) *errorOffset = i_;
      return st;
    }
    return std::move(out_);
  }

 private:
  enum class Prev { kNothing, kAtom, kQuantifier };

  absl::Status scan() {
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (extended_ && isBlank(c)) {
        out_ += c;
        ++i_;
        continue;
      }
      if (extended_ && c == '#') {
        copyUntil('\n');
        continue;
      }
      if (c == '\\') {
        if (absl::Status st = escape(); !st.ok()) return st;
        prev_ = Prev::kAtom;
        continue;
      }
      if (c == '[') {
        if (absl::Status st = bracketClass(); !st.ok()) return st;
        prev_ = Prev::kAtom;
        continue;
      }
      if (c == '(') {
        openGroup();
        continue;
      }
      if (c == ')') {
        if (!scopes_.empty()) {
          extended_ = scopes_.back();
          scopes_.pop_back();
        }
        out_ += c;
        ++i_;
        prev_ = Prev::kAtom;
        continue;
      }
      const size_t q = c == '*' || c == '+' || c == '?' ? 1
                       : c == '{'                       ? braceQuantifier(p_, i_)
                                                        : 0;
      if (q == 0) {
        out_ += c;
        ++i_;
        prev_ = c == '|' ? Prev::kNothing : Prev::kAtom;
        continue;
      }
      if (prev_ == Prev::kQuantifier) {
        return absl::InvalidArgumentError(
            c == '+' ? "nested quantifier '+' (a possessive quantifier is not .NET syntax)"
                     : std::string("nested quantifier '") + c + "'");
      }
      out_.append(p_.substr(i_, q));
      i_ += q;
      // A `?` after a quantifier makes it lazy; it is part of the quantifier, not another one.
      if (i_ < p_.size() && p_[i_] == '?') {
        out_ += '?';
        ++i_;
      }
      // After nothing (`*a`, `(+`) both engines refuse; PCRE2 says so itself.
      if (prev_ == Prev::kAtom) prev_ = Prev::kQuantifier;
    }
    return absl::OkStatus();
  }

  // A backslash and what it escapes, at i_.
  absl::Status escape() {
    if (i_ + 1 >= p_.size()) {  // a trailing backslash: PCRE2 refuses it
      out_ += p_[i_++];
      return absl::OkStatus();
    }
    if (p_[i_ + 1] == 'u') {
      if (i_ + 6 > p_.size() || !isHex(p_[i_ + 2]) || !isHex(p_[i_ + 3]) || !isHex(p_[i_ + 4]) ||
          !isHex(p_[i_ + 5])) {
        return absl::InvalidArgumentError("insufficient hex digits after \\u");
      }
      out_ += "\\x{";
      out_.append(p_.substr(i_ + 2, 4));
      out_ += '}';
      i_ += 6;
      return absl::OkStatus();
    }
    out_.append(p_.substr(i_, 2));
    i_ += 2;
    return absl::OkStatus();
  }

  // A bracketed class from its `[` at i_ through its closing `]`.
  absl::Status bracketClass() {
    out_ += p_[i_++];
    if (i_ < p_.size() && p_[i_] == '^') out_ += p_[i_++];
    if (i_ < p_.size() && p_[i_] == ']') out_ += p_[i_++];  // a first `]` is a member
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == '\\') {
        if (absl::Status st = escape(); !st.ok()) return st;
        continue;
      }
      if (c == '[') {
        if (size_t end = posixClassEnd(p_, i_); end != 0) {
          out_.append(p_.substr(i_, end - i_));
          i_ = end;
          continue;
        }
      }
      out_ += c;
      ++i_;
      if (c == ']') return absl::OkStatus();
    }
    return absl::OkStatus();  // unterminated: PCRE2 reports it
  }

  // A `(` at i_: comments are copied whole; option settings may switch the blank-skipping mode,
  // for the rest of the enclosing group (`(?x)`) or for their own (`(?x:...)`).
  void openGroup() {
    if (p_.substr(i_, 3) == "(?#") {
      copyUntil(')');
      return;
    }
    prev_ = Prev::kNothing;
    scopes_.push_back(extended_);
    out_ += p_[i_++];
    if (i_ >= p_.size() || p_[i_] != '?') return;
    out_ += p_[i_++];
    size_t j = i_;
    bool on = true;
    std::optional<bool> x;
    while (j < p_.size() && std::string_view("imnsx-").find(p_[j]) != std::string_view::npos) {
      if (p_[j] == '-') on = false;
      if (p_[j] == 'x') x = on;
      ++j;
    }
    if (j == i_ || j >= p_.size() || (p_[j] != ')' && p_[j] != ':')) return;
    out_.append(p_.substr(i_, j + 1 - i_));
    i_ = j + 1;
    if (p_[j] == ')') {
      // Settings alone: they are no group, and last until the enclosing group ends.
      scopes_.pop_back();
      if (x) extended_ = *x;
    } else if (x) {
      extended_ = *x;
    }
  }

  // Copies from i_ through the next `end` (or to the end of the pattern).
  void copyUntil(char end) {
    size_t j = p_.find(end, i_);
    j = j == std::string_view::npos ? p_.size() : j + 1;
    out_.append(p_.substr(i_, j - i_));
    i_ = j;
  }

  std::string_view p_;
  size_t i_ = 0;
  std::string out_;
  Prev prev_ = Prev::kNothing;
  bool extended_ = false;
  std::vector<bool> scopes_;  // extended_ outside each open group
};

}  // namespace

absl::StatusOr<std::string> TranslateKeyword(std::string_view pattern, size_t* errorOffset) {
  return Translator(pattern).Run(errorOffset);
}

}  // namespace agent::toolkits::sys
