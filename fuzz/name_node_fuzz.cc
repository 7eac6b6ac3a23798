// A name node's content as ZooKeeper hands it over (any bytes a peer with write access to the
// path left there), decoded and kept as the name service keeps it, then read back as the
// transfer and heartbeat clients read it.
#include <cstdio>
#include <cstdlib>

#include "brantle/utils/nameservice/nameservice.h"
#include "fuzz/fuzz_support.h"

namespace ns = brantle::utils::nameservice;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog("name_node_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ns::NameNodeContent n;
  if (!n.ParsePartialFromArray(data, static_cast<int>(size))) return 0;
  if (!n.IsInitialized()) {
    (void)n.InitializationErrorString();
    return 0;
  }
  ns::NameNodeContent good;
  good.set_ip("127.0.0.1");
  good.set_port(8433);
  ns::NameContainer c;
  c.SetNameBatch("transferns", {"/svc/transfer/a", "/svc/transfer/b"}, {n, good});
  for (int i = 0; i < 4; ++i) {
    auto one = c.GetName("transferns");
    if (!one.ok()) std::abort();  // two instances are listed
    (void)(one->first + ":" + std::to_string(one->second));
  }
  auto all = c.GetNameBatch("transferns");
  if (!all.ok() || all->size() != 2 || (*all)[0].SerializeAsString() != n.SerializeAsString()) {
    std::fprintf(stderr, "the stored instance differs from the one decoded\n");
    std::abort();
  }
  (void)c.Dump();
  return 0;
}
