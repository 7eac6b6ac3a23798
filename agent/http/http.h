// The local HTTP API: one server listening on <ip>:<http.listen_port> and on
// 127.0.0.1:<http.listen_port>.
#pragma once

#include "agent/http/server.h"

namespace agent::http {

// The server's settings for a listen port on ip and on 127.0.0.1.
ServerOptions ApiServerOptions(const std::string& ip, int64_t port);

// Nothing when http.enabled is false. Otherwise binds both addresses and serves until the
// process ends; when either address cannot be bound the process ends with status 1 after
// "[ERROR][http][StartHttp] " and the error. Returns once serving (the server's threads are its
// own: one I/O thread and up to four handler threads while there is work).
void StartHttp();

}  // namespace agent::http
