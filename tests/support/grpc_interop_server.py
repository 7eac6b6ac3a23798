#!/usr/bin/env python3
"""A gRPC server of the Python grpcio runtime for interoperability tests of the agent's client.

Serves every method with bytes in and bytes out; the request says what to answer:
  "ok ..."            the request itself
  "error CODE TEXT"   fails with status CODE (a number) and message TEXT
  "slow MS ..."       waits MS milliseconds (less if the caller goes), then the request itself
  "big N"             N bytes of "x"
  "deadline"          the milliseconds the call had left when it arrived, as text
Prints "listening on 127.0.0.1:PORT" once it serves, then runs until SIGTERM or SIGINT.
"""
import signal
import sys
import threading
import time
from concurrent import futures

import grpc

CODES = {c.value[0]: c for c in grpc.StatusCode}


def answer(request, context):
    words = request.split(b" ", 2)
    kind = words[0]
    if kind == b"error":
        code = CODES.get(int(words[1]), grpc.StatusCode.UNKNOWN)
        text = words[2].decode("utf-8") if len(words) > 2 else ""
        context.abort(code, text)
    if kind == b"slow":
        end = time.monotonic() + int(words[1]) / 1000.0
        while time.monotonic() < end and context.is_active():
            time.sleep(0.005)
        return request
    if kind == b"deadline":
        return b"%d" % int(context.time_remaining() * 1000)
    if kind == b"big":
        return b"x" * int(words[1])
    return request


class Handler(grpc.GenericRpcHandler):
    def service(self, handler_call_details):
        return grpc.unary_unary_rpc_method_handler(answer)


def main():
    server = grpc.server(
        futures.ThreadPoolExecutor(max_workers=4),
        handlers=[Handler()],
        options=[("grpc.max_send_message_length", -1)],
    )
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print("listening on 127.0.0.1:%d" % port, flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    done.wait()
    server.stop(0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
