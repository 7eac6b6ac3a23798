#include "common/text/excerpt.h"

namespace common::text {

void ExcerptBuilder::Append(std::string_view piece) {
  total_ += piece.size();
  if (kept_.size() <= keep_) kept_.append(piece.substr(0, keep_ + 1 - kept_.size()));
}

std::string ExcerptBuilder::Finish() && {
  if (total_ <= keep_) return std::move(kept_);
  size_t cut = keep_;
  // Back to the start of a sequence: at most three continuation bytes precede it.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(kept_[cut]) & 0xC0) == 0x80;
       ++i) {
    --cut;
  }
  kept_.resize(cut);
  kept_ += "... (" + std::to_string(total_ - cut) + " bytes more)";
  return std::move(kept_);
}

std::string LogExcerpt(std::string_view text, size_t keep) {
  ExcerptBuilder b(keep);
  b.Append(text);
  return std::move(b).Finish();
}

}  // namespace common::text
