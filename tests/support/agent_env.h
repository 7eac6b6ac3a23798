// A test environment for the delivery code: a configuration pointing at a test transfer service
// on loopback, the agent log in a temporary directory, and helpers to read it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "agent/config/config.h"
#include "agent/grpc/pool.h"
#include "brantle/log/log.h"
#include "brantle/message/proto/navo/navo.55000.56000.pb.h"
#include "brantle/utils/nameservice/nameservice.h"
#include "tests/support/support.h"
#include "tools/transfer_sink/sink.h"

namespace testsupport {

class AgentEnv {
 public:
  AgentEnv() {
    brantle::log::InitLogger(logDir_.path(), "t_", ".log", 50, "DEBUG");
    agent::config::GlobalConfig cfg;
    cfg.ip = "127.0.0.2";
    cfg.transfer.timeout = 2;
    cfg.transfer.token = "agent-token";
    cfg.heartbeat.timeout = 2;
    cfg.package.size = 1000;
    cfg.package.queuelen = 100;
    cfg.resend.enabled = true;
    cfg.resend.splittime = 60;
    cfg.resend.retentiontime = 3600;
    cfg.resend.datadir = dir_.Join("spool");
    cfg.resend.datadirgray = dir_.Join("spool-gray");
    agent::config::SetConfig(cfg);
    brantle::utils::nameservice::Container().Clear();
    // Idle connections of an earlier test would be reused whatever address a test names.
    for (auto* pool : {&agent::grpc::GGrpcCache(), &agent::grpc::HbsGrpcCache()}) {
      std::vector<std::string> addrs;
      for (const auto& [a, n] : pool->GetConnNums()) addrs.push_back(a);
      pool->ClearConn(addrs);
    }
  }
  // Later lines (threads that outlive the test) go to ./log, not into a removed directory.
  ~AgentEnv() { brantle::log::InitLogger("log", "t_", ".log", 50, "DEBUG"); }

  // Points transfer.addr at the sink.
  void UseTransfer(tools::transfer_sink::TransferSink& sink) {
    std::string addr = sink.Address();
    agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) { c.transfer.addr = addr; });
  }
  // Lists the sinks under a short name, as the name service would.
  static void Register(const std::string& shortName,
                       const std::vector<tools::transfer_sink::TransferSink*>& sinks) {
    std::vector<std::string> names;
    std::vector<nimbra::navo::NameNodeContent> nodes;
    for (auto* s : sinks) {
      names.push_back("/" + shortName + "/" + s->Address());
      nimbra::navo::NameNodeContent n;
      n.set_ip("127.0.0.1");
      n.set_port(static_cast<uint32_t>(s->port()));
      nodes.push_back(n);
    }
    brantle::utils::nameservice::Container().SetNameBatch(shortName, names, nodes);
  }

  std::string Log() {
    brantle::log::FlushLogger(std::chrono::seconds(5));
    return ReadFiles(logDir_.path());
  }
  bool LogHas(const std::string& text) { return Log().find(text) != std::string::npos; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir logDir_;
  TempDir dir_;
};

}  // namespace testsupport
