#!/usr/bin/env bash
# Why common/http loads Debian's OpenSSL flavour of libcurl (libcurl.so.4) rather than the GnuTLS
# one (libcurl-gnutls.so.4): a small program reports its anonymous memory, PSS and RSS at start,
# after dlopen of each library, after curl_global_init and after three https requests to a
# loopback server whose certificate comes from the test CA (SSL_CERT_FILE's role played by
# CURLOPT_CAINFO). Needs gcc, python3 and both runtime packages (libcurl4, libcurl3-gnutls).
#   bench/curl_flavours.sh
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d /tmp/curl-flavours-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

cat >"$work/cost.c" <<'C'
#include <curl/curl.h>
#include <dlfcn.h>
#include <stdio.h>

static void show(const char* what) {
  char line[256];
  long anon = 0, rss = 0, pss = 0;
  FILE* f = fopen("/proc/self/status", "r");
  while (fgets(line, sizeof line, f)) {
    sscanf(line, "RssAnon: %ld", &anon);
    sscanf(line, "VmRSS: %ld", &rss);
  }
  fclose(f);
  f = fopen("/proc/self/smaps_rollup", "r");
  while (fgets(line, sizeof line, f)) sscanf(line, "Pss: %ld", &pss);
  fclose(f);
  printf("  %-16s RssAnon %6ld kB  PSS %6ld kB  RSS %6ld kB\n", what, anon, pss, rss);
}
static size_t sink(char* p, size_t s, size_t n, void* u) { (void)p; (void)u; return s * n; }

int main(int argc, char** argv) {
  show("start");
  void* h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!h) return 1;
  show("dlopen");
  CURLcode (*init)(long) = dlsym(h, "curl_global_init");
  init(CURL_GLOBAL_DEFAULT);
  show("global init");
  CURL* (*easy)(void) = dlsym(h, "curl_easy_init");
  CURLcode (*set)(CURL*, CURLoption, ...) = dlsym(h, "curl_easy_setopt");
  CURLcode (*perform)(CURL*) = dlsym(h, "curl_easy_perform");
  void (*cleanup)(CURL*) = dlsym(h, "curl_easy_cleanup");
  for (int i = 0; i < 3; i++) {
    CURL* c = easy();
    set(c, CURLOPT_URL, argv[2]);
    set(c, CURLOPT_WRITEFUNCTION, sink);
    set(c, CURLOPT_CAINFO, argv[3]);
    CURLcode rc = perform(c);
    if (rc != CURLE_OK) {
      fprintf(stderr, "request failed: %d\n", rc);
      return 2;
    }
    cleanup(c);
  }
  show("3 requests");
  return 0;
}
C
gcc -O2 "$work/cost.c" -o "$work/cost" -ldl

tls=tests/fixtures/tls
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/www"
head -c 10000 /dev/urandom >"$work/www/f"
python3 - "$work/www" "$port" "$tls/server.pem" "$tls/server.key" >/dev/null 2>&1 <<'PY' &
import functools, http.server, ssl, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[3], sys.argv[4])
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
pids+=($!)
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port))" 2>/dev/null && break
  sleep 0.1
done
for lib in libcurl.so.4 libcurl-gnutls.so.4; do
  echo "$lib:"
  "$work/cost" "$lib" "https://127.0.0.1:$port/f" "$PWD/$tls/ca.pem"
done
