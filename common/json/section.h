// A configuration section: the record's fields plus whether the document held the section.
// Apart from json.h so that readers of a configuration record need no JSON library.
#pragma once

namespace common::json {

template <class T>
struct Section : T {
  bool present = false;
};

}  // namespace common::json
